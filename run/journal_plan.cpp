// The journal's plan of a run, gathered in the counting walk (see journal_plan.h).
#include "run/journal_plan.h"

#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "run/journal.h"
#include "run/run_driver.h"

namespace run {

namespace {

// The user's alias record as ALIAS.SL2 holds it now (empty: no alias, or none found), and its
// record number.
std::vector<uint8_t> AliasRecordOf(const uint8_t* user, uint32_t* foundAt = nullptr) {
  std::vector<uint8_t> alias;
  const std::string aliasName = hostdata::UserAlias(user);
  if (!aliasName.empty()) {
    uint8_t found[hostdata::kAliasRecordBuffer];
    const uint32_t aliasNo = hostdata::FindAlias(aliasName, found);
    if (foundAt != nullptr) *foundAt = aliasNo;
    if (aliasNo != 0) {
      alias.resize(hostdata::AliasFile.RecordSize);
      hostdata::ReadRecord(hostdata::AliasFile, aliasNo, alias.data());
    }
  }
  return alias;
}


struct PlannedUser {
  bool deletion = false;
  uint32_t recordNo = 0;
  std::vector<uint8_t> record;   // as the walk read it
  std::vector<uint8_t> more;     // a change's bytes written, a deletion's alias record
  uint32_t aliasNo = 0;          // where the alias record was
};
std::vector<PlannedUser> plannedUsers;

// The alias records of the planned deletions, by the user's record number: where each was, and
// its bytes.
struct PlannedAlias {
  uint32_t aliasNo = 0;
  std::vector<uint8_t> record;
};
std::unordered_map<uint32_t, PlannedAlias> plannedAliases;

struct AliasMatch {
  std::vector<PlannedUser*> wanted;   // in the alias tree's order
  size_t next = 0;
};

void MatchAlias(uint8_t* stored, uint32_t recordNo, void* context) {
  AliasMatch& match = *static_cast<AliasMatch*>(context);
  while (match.next < match.wanted.size()) {
    PlannedUser& p = *match.wanted[match.next];
    const uint8_t answer = hostdata::CompareAlias(p.record.data(), stored);
    if (answer == 2) return;   // wanted after this one: the walk goes on
    if (answer == 1) {
      p.more.assign(stored, stored + hostdata::AliasFile.RecordSize);
      p.aliasNo = recordNo;
    }
    ++match.next;              // found, or not in the tree
  }
}

// The alias records of the planned deletions, as FindAlias would find them. Many of them are
// read in one walk of the alias tree, merged in order with the wanted aliases (each record read
// twice, however many are wanted), a few by a search each (a search reads a record per level).
// The plan is a guess only: the change itself compares the alias record as it reads it then.
void FindPlannedAliases() {
  AliasMatch match;
  for (PlannedUser& p : plannedUsers) {
    if (p.deletion && !hostdata::UserAlias(p.record.data()).empty()) match.wanted.push_back(&p);
  }
  if (match.wanted.empty() || !hostdata::AliasFile.IsOpen) return;
  uint8_t treeHeader[hostdata::kTreeHeaderSize];
  hostdata::ReadTreeHeader(hostdata::AliasFile, treeHeader);
  const uint32_t aliases = platform::GetU32Le(treeHeader + hostdata::kTreeCountOfs);
  const uint64_t searchReads = uint64_t{match.wanted.size()} * (std::bit_width(aliases) + 1);
  if (searchReads <= 2 * uint64_t{aliases}) {
    for (PlannedUser* p : match.wanted) p->more = AliasRecordOf(p->record.data(), &p->aliasNo);
    return;
  }
  // The user records hold the alias at the alias records' offset: a user record is a key.
  std::stable_sort(match.wanted.begin(), match.wanted.end(), [](const PlannedUser* a, const PlannedUser* b) {
    return hostdata::CompareAlias(a->record.data(), b->record.data()) == 0;
  });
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
  const auto planned = plannedAliases.find(recordNo);
  if (planned != plannedAliases.end() && hostdata::AliasFile.IsOpen &&
      planned->second.aliasNo <= hostdata::RecordCount(hostdata::AliasFile)) {
    const std::vector<uint8_t>& expected = planned->second.record;
    std::vector<uint8_t> now = hostdata::RecordBuffer(hostdata::AliasFile);
    hostdata::ReadRecord(hostdata::AliasFile, planned->second.aliasNo, now.data());
    now.resize(hostdata::AliasFile.RecordSize);
    if (now.size() == expected.size() && now[hostdata::kRecordStatusOfs] == hostdata::kStatusInUse &&
        hostdata::SameBesideTreeFields(expected.data(), now.data(), now.size()) &&
        hostdata::CompareAlias(user, now.data()) == 1) {
      return now;
    }
  }
  return AliasRecordOf(user);
}

void PlanUser(const uint8_t* user, uint32_t recordNo, const rules::Decision& decision) {
  const size_t recordSize = hostdata::UserFile.RecordSize;
  PlannedUser planned;
  if (decision.action == rules::Action::kChange) {
    // The record changed in a buffer kept from user to user: only the bytes written are kept.
    static std::vector<uint8_t> changed;
    changed.assign(user, user + recordSize);
    hostdata::PutAccess(changed.data(), decision.target, decision.newExpiration);
    const auto access = changed.begin() + hostdata::kAtrbOfs;
    planned.more.assign(access, access + hostdata::kAccessWriteSize);
    planned.record.assign(user, user + recordSize);
  } else if (decision.action == rules::Action::kDelete && !decision.keptForAlias) {
    planned.deletion = true;
    planned.record.assign(user, user + recordSize);
  } else {
    return;
  }
  planned.recordNo = recordNo;
  plannedUsers.push_back(std::move(planned));
}

void CommitRunPlan() {
  FindPlannedAliases();
  plannedAliases.clear();
  ReserveJournalPlan(plannedUsers.size());
  // The records and bytes go over to the journal's plan as they are, not copied.
  for (PlannedUser& p : plannedUsers) {
    std::string name = hostdata::UserName(p.record.data());
    if (p.deletion && p.aliasNo != 0 && p.more.size() >= hostdata::kTreeFieldsEnd) {
      plannedAliases[p.recordNo] = PlannedAlias{p.aliasNo, p.more};
    }
    if (p.deletion) {
      PlanJournalDelete(std::move(name), p.recordNo, std::move(p.record), std::move(p.more));
    } else {
      PlanJournalChange(std::move(name), p.recordNo, std::move(p.record), std::move(p.more));
    }
  }
  plannedUsers.clear();
  plannedUsers.shrink_to_fit();
  CommitJournalPlan();
}

}  // namespace run
