// The journal's plan of a run, entered as the planning pass finds it (see journal_plan.h).
#include "run/journal_plan.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// The planned deletions' alias records. They are searched for in ALIAS.SL2's tree while the
// searches have read no more records than half the tree holds; past them (a search reads a
// record per level, and the tree may be as deep as it has aliases) the tree is walked once, into
// an index of where each alias's record is by a hash of the alias (eight bytes an alias, made at
// most once a night), and each planned deletion's alias record is read where the index says, and
// taken when it is of the user's alias. However many deletions a night plans, the records read
// for their aliases stay within a few times the tree's.
struct AliasIndex {
  bool counted = false;
  uint64_t aliases = 0;   // the tree's Count, as the first search found it
  bool made = false;
  uint64_t searchReads = 0;
  std::vector<uint64_t> byHash;   // the hash's 32 bits above the record number
};
AliasIndex aliasIndex;

// The hash of the alias in a user or alias record (at the alias records' key offset), as the
// tree compares it, in the 32 bits above a record number.
uint64_t AliasHash(const uint8_t* record) {
  const uint8_t length = std::min<uint8_t>(record[hostdata::kAliasOfs], hostdata::kNameCapacity);
  const size_t hash = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(record + hostdata::kAliasOfs + 1), length));
  return (uint64_t{static_cast<uint32_t>(hash ^ (uint64_t{hash} >> 32))}) << 32;
}

void IndexAlias(uint8_t* stored, uint32_t recordNo, void*) { aliasIndex.byHash.push_back(AliasHash(stored) | recordNo); }

// The index of the alias tree, made when the searches so far have read their share.
bool UseAliasIndex() {
  if (aliasIndex.made) return true;
  if (!aliasIndex.counted) {
    uint8_t treeHeader[hostdata::kTreeHeaderSize] = {};
    hostdata::ReadTreeHeader(hostdata::AliasFile, treeHeader);
    aliasIndex.aliases = platform::GetU32Le(treeHeader + hostdata::kTreeCountOfs);
    aliasIndex.counted = true;
  }
  if (2 * aliasIndex.searchReads <= aliasIndex.aliases) return false;
  aliasIndex.made = true;
  std::vector<uint8_t> buffer = hostdata::RecordBuffer(hostdata::AliasFile);
  hostdata::WalkTree(hostdata::AliasFile, hostdata::TreeRoot(hostdata::AliasFile), hostdata::kAliasOfs,
                     hostdata::kNameCapacity, buffer.data(), IndexAlias, nullptr);
  std::sort(aliasIndex.byHash.begin(), aliasIndex.byHash.end());
  return true;
}

// The alias record of the user whose deletion is planned (empty: no alias, or none found), and
// where it is.
std::vector<uint8_t> PlannedAliasRecord(const uint8_t* user, uint32_t& aliasNo) {
  aliasNo = 0;
  if (hostdata::UserAlias(user).empty() || !hostdata::AliasFile.IsOpen) return {};
  std::vector<uint8_t> alias = hostdata::RecordBuffer(hostdata::AliasFile);
  if (!UseAliasIndex()) {
    std::copy(user + hostdata::kAliasOfs, user + hostdata::kAliasOfs + hostdata::kNameCapacity + 1,
              alias.begin() + hostdata::kAliasOfs);
    const hostdata::TreeSearchResult hit = hostdata::TreeSearch(hostdata::AliasFile, alias.data(), hostdata::CompareAlias);
    aliasIndex.searchReads += hit.reads;
    if (hit.answer != 1) return {};
    aliasNo = hit.found;
    alias.resize(hostdata::AliasFile.RecordSize);
    return alias;
  }
  const uint64_t hash = AliasHash(user);
  for (auto at = std::lower_bound(aliasIndex.byHash.begin(), aliasIndex.byHash.end(), hash);
       at != aliasIndex.byHash.end() && (*at & ~uint64_t{0xFFFFFFFF}) == hash; ++at) {
    const auto found = static_cast<uint32_t>(*at);
    if (!hostdata::ReadRecord(hostdata::AliasFile, found, alias.data())) return {};
    if (hostdata::CompareAlias(user, alias.data()) == 1) {
      aliasNo = found;
      alias.resize(hostdata::AliasFile.RecordSize);
      return alias;
    }
  }
  return {};
}

}  // namespace

// The record at the plan's place is the one the deletion takes out unless a node deleted the
// alias and added it again meanwhile, and then took the old record back off the free chain
// without writing it yet: a stretch of a node's work between two of its writes. The entry would
// then hold the alias record as the plan found it, of the same alias and the same user.
std::vector<uint8_t> AliasRecordForEntry(const uint8_t* user, uint32_t recordNo) {
  const size_t recordSize = hostdata::UserFile.RecordSize;
  const uint32_t aliasNo = PlannedAliasNo(user, recordSize, recordNo);
  if (aliasNo != 0 && hostdata::AliasFile.IsOpen && hostdata::RecordInFile(hostdata::AliasFile, aliasNo)) {
    std::vector<uint8_t> now = hostdata::RecordBuffer(hostdata::AliasFile);
    const bool read = hostdata::ReadRecord(hostdata::AliasFile, aliasNo, now.data());
    now.resize(hostdata::AliasFile.RecordSize);
    if (read && now.size() >= hostdata::kTreeFieldsEnd && now[hostdata::kRecordStatusOfs] == hostdata::kStatusInUse &&
        hostdata::CompareAlias(user, now.data()) == 1 &&
        PlanHoldsDeletion(hostdata::UserName(user), recordNo, user, recordSize, now.data(), now.size())) {
      return now;
    }
  }
  return AliasRecordOf(user);
}

void PlanUser(const uint8_t* user, uint32_t recordNo, const rules::Decision& decision) {
  const bool change = decision.action == rules::Action::kChange;
  const bool deletion = decision.action == rules::Action::kDelete && !decision.keptForAlias;
  // Most users have no entry: their record is not copied. The copies' buffers serve every user.
  if (!change && !deletion) return;
  static std::vector<uint8_t> record, access;
  record.assign(user, user + hostdata::UserFile.RecordSize);
  if (change) {
    // Only the bytes a change writes are entered beside the record.
    hostdata::PutAccess(record.data(), decision.target, decision.newExpiration);
    access.assign(record.begin() + hostdata::kAtrbOfs, record.begin() + hostdata::kAtrbOfs + hostdata::kAccessWriteSize);
    record.assign(user, user + hostdata::UserFile.RecordSize);
    PlanJournalChange(hostdata::UserName(user), recordNo, record, access);
  } else {
    uint32_t aliasNo = 0;
    const std::vector<uint8_t> alias = PlannedAliasRecord(user, aliasNo);
    PlanJournalDelete(hostdata::UserName(user), recordNo, record, alias, aliasNo);
  }
}

void CommitRunPlan() {
  aliasIndex = AliasIndex();
  CommitJournalPlan();
}

}  // namespace run
