// The journal's plan of a run, entered as the planning pass finds it (see journal_plan.h).
#include "run/journal_plan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <vector>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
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

// The planned deletions of users with an alias, whose alias records are looked up once the pass
// is done: the alias (the user record's bytes at the alias records' key offset) and the plan's
// row. A few are searched for; many are found in one walk of the alias tree, merged in order
// (each record read twice, however many are wanted), for a search reads a record per level and
// the tree may be as deep as it has aliases.
struct WantedAlias {
  std::array<uint8_t, hostdata::kNameCapacity + 1> alias{};
  int64_t planRow = 0;
};
std::vector<WantedAlias> wantedAliases;

// The wanted alias as a key of the alias tree's comparison: at the alias records' key offset.
using AliasKey = std::array<uint8_t, hostdata::kAliasOfs + hostdata::kNameCapacity + 1>;
const uint8_t* KeyOf(const WantedAlias& wanted, AliasKey& key) {
  std::copy(wanted.alias.begin(), wanted.alias.end(), key.begin() + hostdata::kAliasOfs);
  return key.data();
}
AliasKey keyA{}, keyB{};

struct AliasMatch {
  size_t next = 0;
};

void MatchAlias(uint8_t* stored, uint32_t recordNo, void* context) {
  AliasMatch& match = *static_cast<AliasMatch*>(context);
  while (match.next < wantedAliases.size()) {
    const WantedAlias& wanted = wantedAliases[match.next];
    const uint8_t answer = hostdata::CompareAlias(KeyOf(wanted, keyA), stored);
    if (answer == 2) return;   // wanted after this one: the walk goes on
    if (answer == 1) {
      PlanJournalAlias(wanted.planRow, std::vector<uint8_t>(stored, stored + hostdata::AliasFile.RecordSize),
                       recordNo);
    }
    ++match.next;              // found, or not in the tree
  }
}

void FindPlannedAliases() {
  if (wantedAliases.empty() || !hostdata::AliasFile.IsOpen) return;
  uint8_t treeHeader[hostdata::kTreeHeaderSize] = {};
  hostdata::ReadTreeHeader(hostdata::AliasFile, treeHeader);
  const uint32_t aliases = platform::GetU32Le(treeHeader + hostdata::kTreeCountOfs);
  const uint64_t searchReads = uint64_t{wantedAliases.size()} * (std::bit_width(aliases) + 1);
  if (searchReads <= 2 * uint64_t{aliases}) {
    for (const WantedAlias& wanted : wantedAliases) {
      uint32_t aliasNo = 0;
      const std::vector<uint8_t> alias = AliasRecordOf(KeyOf(wanted, keyA), &aliasNo);
      PlanJournalAlias(wanted.planRow, alias, aliasNo);
    }
    return;
  }
  std::stable_sort(wantedAliases.begin(), wantedAliases.end(), [](const WantedAlias& a, const WantedAlias& b) {
    return hostdata::CompareAlias(KeyOf(a, keyA), KeyOf(b, keyB)) == 0;
  });
  AliasMatch match;
  std::vector<uint8_t> buffer = hostdata::RecordBuffer(hostdata::AliasFile);
  hostdata::WalkTree(hostdata::AliasFile, hostdata::TreeRoot(hostdata::AliasFile), hostdata::kAliasOfs,
                     hostdata::kNameCapacity, buffer.data(), MatchAlias, &match);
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
    const bool hasAlias = !hostdata::UserAlias(user).empty();
    const int64_t planRow = PlanJournalDelete(hostdata::UserName(user), recordNo, std::move(record), {}, 0);
    if (hasAlias && planRow != 0) {
      WantedAlias& wanted = wantedAliases.emplace_back();
      std::copy(user + hostdata::kAliasOfs, user + hostdata::kAliasOfs + hostdata::kNameCapacity + 1,
                wanted.alias.begin());
      wanted.planRow = planRow;
    }
  }
}

void CommitRunPlan() {
  FindPlannedAliases();
  wantedAliases.clear();
  wantedAliases.shrink_to_fit();
  CommitJournalPlan();
}

}  // namespace run
