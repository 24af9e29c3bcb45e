// The journal's plan of a run (journal.h): the changes and deletions the counting walk finds,
// with the bytes each would write and, for a deletion, the alias record it would delete, entered
// in one commit before the walk that makes them.
//
// The pieces of a change and a deletion that the plan and the walk that makes them share are
// here too: whether a deletion gets an entry, and the alias record a deletion's entry holds.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/decision.h"

namespace run {

// In the counting walk: the change or deletion decided for the user in record recordNo (nothing
// in a dry run). CommitRunPlan then finds the alias records of the deletions (one walk of the
// alias tree when that reads less than a search for each) and enters the plan, in one commit.
void PlanUser(const uint8_t* user, uint32_t recordNo, const rules::Decision& decision);
void CommitRunPlan();

// A user who is kept (the user has an alias and ALIAS.SL2 was refused) is not deleted, and gets
// no entry.
bool DeletionJournaled(const uint8_t* user);

// The user's alias record for the entry of the deletion of the user in record recordNo, about
// to be made (empty: no alias, or none in ALIAS.SL2). Where the plan found it, when that record
// is still in use with the very bytes the plan found there (the tree links aside): one read
// instead of a search of the alias tree. Else as a search finds it now.
std::vector<uint8_t> AliasRecordForEntry(const uint8_t* user, uint32_t recordNo);

}  // namespace run
