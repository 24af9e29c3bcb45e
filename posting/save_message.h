// Posting one message: the list and mail-chain links of a new header.
#pragma once

#include <cstdint>

namespace posting {

// Fills the thread, base-list and mail fields of a header that is in both indexes as record n,
// writes it as record n, and then points its neighbours at it: the base list's last message,
// the addressee's newest mail and the member record (the mail chain only when mailLocked, the
// .MBR lock being the caller's, as are .HDR and .MSG). The header is written before anything
// points at it, and linking a message that is already partly linked finishes the job, so a
// posting that ended half-way is completed by the next one.
void LinkMessage(uint8_t* header, uint32_t recordNo, bool mailLocked);

}  // namespace posting
