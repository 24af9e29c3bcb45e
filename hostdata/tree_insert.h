// Linking a record into one of the host's name trees (name_tree.h), the counterpart of
// TreeDelete: the undo of a deletion puts a user back where the tree's order says.
//
// The record is taken and written whole by the caller first (AllocateRecord, then WriteRecord
// with Status 00h and Left = Right = 0). TreeInsert then searches from Root under the file's lock,
// with the same distrust of links as TreeSearch (a link past the last whole record, or a search
// that enters more records than the file holds, is the program's failure: ReportDamagedFile), and
// writes two things only: the 4-byte link of the record it hangs under (or Root, for an empty
// tree) and Count + 1 in the TreeHeader. A reader on another node sees the record either not yet
// in the tree or linked whole, never half of it.
#pragma once

#include <cstdint>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"

namespace hostdata {

enum class TreeInsertResult {
  kInserted,   // linked; Count is one higher
  kTaken,      // a record with the same key is in the tree already (nothing written)
  kLocked,     // the file's lock could not be had (the LOCK report is on the screen; nothing written)
};

// Links record recordNo under the key compare finds in it. The caller may already hold the
// file's lock (the bracket nests); a caller that checked the key beforehand under the same hold
// of the lock gets kInserted. A record already linked into the tree is found by the search and
// answers kTaken.
TreeInsertResult TreeInsert(SharedFile& f, uint32_t recordNo, KeyCompare compare);

// The link and the count of TreeInsert for a caller that searched for the record's key itself
// and found no match (hit), holding the file's lock from that search to this call: the tree is
// as the search saw it (its Count too, which the hit carries), so neither the search nor the
// TreeHeader's read need be made twice.
void TreeLinkAt(SharedFile& f, uint32_t recordNo, const TreeSearchResult& hit);

}  // namespace hostdata
