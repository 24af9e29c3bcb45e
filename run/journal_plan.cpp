// The journal's plan of a run, entered as the planning pass finds it (see journal_plan.h).
#include "run/journal_plan.h"

#include <string>
#include <vector>

#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "run/journal.h"

namespace run {

std::vector<uint8_t> AliasRecordForEntry(const uint8_t* user) {
  std::vector<uint8_t> alias;
  const std::string aliasName = hostdata::UserAlias(user);
  if (aliasName.empty()) return alias;
  uint8_t found[hostdata::kAliasRecordBuffer];
  const uint32_t aliasNo = hostdata::FindAlias(aliasName, found);
  if (aliasNo != 0) {
    alias.resize(hostdata::AliasFile.RecordSize);
    hostdata::ReadRecord(hostdata::AliasFile, aliasNo, alias.data());
  }
  return alias;
}

void PlanUser(const uint8_t* user, uint32_t recordNo, const rules::Decision& decision) {
  const size_t recordSize = hostdata::UserFile.RecordSize;
  std::vector<uint8_t> record(user, user + recordSize);
  if (decision.action == rules::Action::kChange) {
    // Only the bytes a change writes are entered beside the record.
    std::vector<uint8_t> changed = record;
    hostdata::PutAccess(changed.data(), decision.target, decision.newExpiration);
    const auto access = changed.begin() + hostdata::kAtrbOfs;
    PlanJournalChange(hostdata::UserName(user), recordNo, std::move(record),
                      std::vector<uint8_t>(access, access + hostdata::kAccessWriteSize));
  } else if (decision.action == rules::Action::kDelete && !decision.keptForAlias) {
    PlanJournalDelete(hostdata::UserName(user), recordNo, std::move(record), AliasRecordForEntry(user));
  }
}

void CommitRunPlan() { CommitJournalPlan(); }

}  // namespace run
