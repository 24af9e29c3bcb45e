// The journal's plan of a run, entered as the planning pass finds it (see journal_plan.h).
#include "run/journal_plan.h"

#include <algorithm>
#include <string>
#include <vector>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "run/journal.h"

namespace run {

namespace {

// The user's alias record as ALIAS.SL2 holds it now (empty: no alias, or none found), and its
// record number.
std::vector<uint8_t> AliasRecordOf(const uint8_t* user, uint32_t* foundAt = nullptr) {
  std::vector<uint8_t> alias;
  const std::string aliasName = hostdata::UserAlias(user);
  if (aliasName.empty()) return alias;
  uint8_t found[hostdata::kAliasRecordBuffer];
  const uint32_t aliasNo = hostdata::FindAlias(aliasName, found);
  if (foundAt != nullptr) *foundAt = aliasNo;
  if (aliasNo != 0) {
    alias.resize(hostdata::AliasFile.RecordSize);
    if (alias.size() <= sizeof found) {
      std::copy(found, found + alias.size(), alias.begin());
    } else if (!hostdata::ReadRecord(hostdata::AliasFile, aliasNo, alias.data())) {
      alias.clear();   // the failure ends the run before anything is made of it
    }
  }
  return alias;
}

}  // namespace

// The record at the plan's place is the one the deletion takes out unless a node deleted the
// alias and added it again meanwhile, and then took the old record back off the free chain
// without writing it yet: a stretch of a node's work between two of its writes. The entry would
// then hold the alias record as the plan found it, of the same alias and the same user.
std::vector<uint8_t> AliasRecordForEntry(const uint8_t* user, uint32_t recordNo) {
  uint32_t aliasNo = 0;
  const std::vector<uint8_t>* planned = PlannedAliasRecord(user, recordNo, aliasNo);
  if (planned != nullptr && hostdata::AliasFile.IsOpen && aliasNo <= hostdata::RecordCount(hostdata::AliasFile) &&
      planned->size() >= hostdata::kTreeFieldsEnd) {
    const std::vector<uint8_t> expected = *planned;
    std::vector<uint8_t> now = hostdata::RecordBuffer(hostdata::AliasFile);
    const bool read = hostdata::ReadRecord(hostdata::AliasFile, aliasNo, now.data());
    now.resize(hostdata::AliasFile.RecordSize);
    if (read && now.size() == expected.size() && now[hostdata::kRecordStatusOfs] == hostdata::kStatusInUse &&
        hostdata::SameBesideTreeFields(expected.data(), now.data(), now.size()) &&
        hostdata::CompareAlias(user, now.data()) == 1) {
      return now;
    }
  }
  return AliasRecordOf(user);
}

void PlanUser(const uint8_t* user, uint32_t recordNo, const rules::Decision& decision) {
  const bool change = decision.action == rules::Action::kChange;
  const bool deletion = decision.action == rules::Action::kDelete && !decision.keptForAlias;
  // Most users have no entry: their record is not copied.
  if (!change && !deletion) return;
  const size_t recordSize = hostdata::UserFile.RecordSize;
  std::vector<uint8_t> record(user, user + recordSize);
  if (change) {
    // Only the bytes a change writes are entered beside the record.
    std::vector<uint8_t> changed = record;
    hostdata::PutAccess(changed.data(), decision.target, decision.newExpiration);
    const auto access = changed.begin() + hostdata::kAtrbOfs;
    PlanJournalChange(hostdata::UserName(user), recordNo, std::move(record),
                      std::vector<uint8_t>(access, access + hostdata::kAccessWriteSize));
  } else {
    uint32_t aliasNo = 0;
    std::vector<uint8_t> alias = AliasRecordOf(user, &aliasNo);
    PlanJournalDelete(hostdata::UserName(user), recordNo, std::move(record), std::move(alias), aliasNo);
  }
}

void CommitRunPlan() { CommitJournalPlan(); }

}  // namespace run
