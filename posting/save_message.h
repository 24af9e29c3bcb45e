// Posting one message: the list and mail-chain links of a new header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "posting/message_base.h"

namespace posting {

// Fills the thread, base-list and mail fields of a header that is in both indexes as record n,
// writes it as record n, and then points its neighbours at it: the base list's last message,
// the addressee's newest mail and the member record (the mail chain only when mailLocked, the
// .MBR lock being the caller's, as are .HDR and .MSG). The header is written before anything
// points at it, and linking a message that is already partly linked finishes the job, so a
// posting that ended half-way is completed by the next one.
void LinkMessage(uint8_t* header, uint32_t recordNo, bool mailLocked);

// The member the addressee names: by name, or in "MAIL" (and in bases that ask for it) by the
// user name of the alias the addressee is. Its record number with the record in member, 0 none.
uint32_t FindAddressee(const std::string& toName, uint8_t* member);

// A header entered by number but missing from the base list: a posting stopped between
// entering it and writing the BaseHeader.
struct Unlinked {
  uint32_t recordNo = 0;
  std::vector<uint8_t> header;
};
// The headers numbered above HighNumber that are not in the base list, in number order. False
// when an index is damaged (shown). places, when given, receives the number a new message gets
// and its place in NumberIndex.
bool FindUnlinked(std::vector<Unlinked>& unlinked, HeaderPlaces* places = nullptr);
// Links a header that a stopped posting left out of the base list, and counts it (the locks of
// .HDR and .MSG, and of .MBR when mailLocked, are the caller's).
void CompleteMessage(const Unlinked& message, bool mailLocked);

// What the messages of a batch are about to write, foreseen under the locks, after the checks of
// the first of them and before its first write: as far as the free chains soundly go, each
// message's records are those AllocateRecord will hand out after the messages before it took
// theirs. The intent hook (when one is set) has them before Foresee returns.
struct ForeseenBatch {
  size_t first = 0;
  // Per message foreseen (first, first + 1, ...): the heads of the .HDR and .MSG free chains and
  // the first slots past their ends that its allocations start from.
  std::vector<std::array<uint32_t, 4>> start;
};
// streams[i] and headers[i] are message i's text stream and header; messages first.. are
// foreseen (first itself always, its free chains having been checked).
void Foresee(const std::vector<std::string>& streams, const std::vector<const uint8_t*>& headers, size_t first,
             ForeseenBatch& foreseen);
// Whether message i was foreseen and the base is still as foreseen for it (no hook: always).
bool AsForeseen(const ForeseenBatch& foreseen, size_t i);

}  // namespace posting
