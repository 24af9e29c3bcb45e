// The planning pass: every user of USER.SL2's tree visited once before the walk, so that the run
// can count tonight's changes and deletions (the limit on mass action), enter its plan in the
// journal and count the nights ahead, before anyone is changed.
//
// None of that needs the tree's order, so the pass reads USER.SL2 in the order the file holds
// its records, in large blocks: a fraction of what a walk costs, which reads one record at a time
// and most of them twice. Which records are the tree's users is told from the links alone, under
// USER.SL2's lock (no node links or unlinks a record meanwhile), in a first pass over the file:
//   - a record is in use when its Status is 00h; every link of a record in use points at a record
//     in use, within the file, and no record is pointed at twice;
//   - every record in use but the root is pointed at, the root is not, and the tree header's
//     Count is the number of records in use.
// Then every record in use is in the tree: it has one parent, the links number one fewer than
// the records, and Count leaves no room for records apart from the tree. A record in neither the
// tree nor the free chain (a node's deletion between its unlinking and its freeing, a record
// taken off the free chain and not yet linked, one lost to a crash) fails the check. The second
// pass visits every record that is in use in both.
//
// When the check fails, or the lock cannot be had at once, the users are visited by a walk of
// the tree as the run's walk makes it, which also finds a damaged tree before anything is changed.
// A tree whose links are sound but whose names are out of order passes the check; the run's walk
// finds it (ending the run as a damaged file does) at the first record out of order.
#pragma once

#include <cstdint>

#include "hostdata/name_tree.h"

namespace run {

// Visits every user of the tree whose root is root (read before the call; 0: none) once, in no
// particular order, with the record in a buffer of at least the file's RecordSize bytes.
void VisitTreeUsers(uint32_t root, hostdata::TreeVisit visit, void* context);

// For tests: whether the last VisitTreeUsers read the file in its own order (else it walked).
bool VisitedInFileOrderForTest();

}  // namespace run
