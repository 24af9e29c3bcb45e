// The journal's plan of a run (journal.h): the changes and deletions the planning pass finds,
// with the bytes each would write and, for a deletion, the alias record it would delete, written
// to the journal as they are found and committed in one transaction before the walk that makes
// them. A user the decision keeps for a refused ALIAS.SL2 is not deleted, and gets no entry.
//
// The alias record a deletion's entry holds, which the plan and the walk that makes the deletion
// share, is here too.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/decision.h"

namespace run {

// In the planning pass of a run (a dry run plans nothing): the change or deletion decided for the
// user in record recordNo, entered in the plan at once. CommitRunPlan commits the plan.
void PlanUser(const uint8_t* user, uint32_t recordNo, const rules::Decision& decision);
void CommitRunPlan();

// The user's alias record for the entry of the deletion of the user in record recordNo, about
// to be made (empty: no alias, or none in ALIAS.SL2). Where the plan found it, when that record
// is still in use with the very bytes the plan found there and the plan holds the deletion with
// it (the tree links aside): one read instead of a search of the alias tree. Else as a search
// finds it now.
std::vector<uint8_t> AliasRecordForEntry(const uint8_t* user, uint32_t recordNo);

}  // namespace run
