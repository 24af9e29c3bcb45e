// Posting one message: the list and mail-chain links of a new header.
#pragma once

#include <cstdint>

namespace posting {

// Fills the thread, base-list and mail fields of the new header (record n, already in both
// indexes), updates the neighbours it joins, and writes the header as record n. The .MBR lock
// is taken here while the addressee's mail chain is changed; .HDR and .MSG are the caller's.
void LinkMessage(uint8_t* header, uint32_t recordNo);

}  // namespace posting
