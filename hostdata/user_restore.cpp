// RestoreUser and RevertUserAccess: the undo of a deletion and of a change, against USER.SL2 and
// ALIAS.SL2 as other nodes use them meanwhile.
//
// Every check is made under the lock that the change is then made under, so what was found is
// still so when it is written: a name found free cannot be taken by a node before our record is
// linked, and access fields found as the run wrote them cannot be changed by a node before we
// write the old ones back (the host changes a user's fields in place, under no lock, so a node's
// write can still land after ours; the last writer wins, as with every change of the run).
#include "hostdata/user_restore.h"

#include <algorithm>
#include <string>
#include <vector>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/tree_insert.h"
#include "hostdata/tree_repair.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"

namespace hostdata {

namespace {

// The access fields and Expiration, as WriteUserAccess writes them.
constexpr uint32_t kAccessRevertSize = kExpirationOfs + 3 - kAtrbOfs;


// The record as it goes into the file: the given bytes, in use, linked to nothing.
std::vector<uint8_t> FreshRecord(const SharedFile& f, const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> record = RecordBuffer(f);
  std::copy(bytes, bytes + size, record.begin());
  record[kRecordStatusOfs] = kStatusInUse;
  platform::PutU32Le(record.data() + kRecordLeftOfs, 0);
  platform::PutU32Le(record.data() + kRecordRightOfs, 0);
  return record;
}

// A key record for a TreeSearch: the field of the given record at offset, in a buffer of the
// file's size (TreeSearch copies a stored record over it on a match).
std::vector<uint8_t> KeyFrom(const SharedFile& f, const uint8_t* record, uint32_t offset) {
  std::vector<uint8_t> key = RecordBuffer(f);
  std::copy(record + offset, record + offset + kNameCapacity + 1, key.begin() + offset);
  return key;
}

// The alias record that an interrupted deletion or restore left behind: in use, and from the
// tree fields on the very bytes we are about to restore.
bool IsOurAlias(const uint8_t* stored, const uint8_t* aliasRecord, size_t aliasSize) {
  return stored[kRecordStatusOfs] == kStatusInUse &&
         std::equal(aliasRecord + kTreeFieldsEnd, aliasRecord + aliasSize, stored + kTreeFieldsEnd);
}

// Takes a record off the free chain for bytes (size bytes) and writes them there, in use and
// linked to nothing, in the one write that takes the record's mark off the chain (under the
// file's lock, after the header has let go of it). A program stopped anywhere on the way leaves
// either a record marked free that no chain holds (lost space) or one that holds the user's
// bytes and no tree links: the next undo knows both for what they are (RepairCutOffRestores).
// 0: the lock failed.
uint32_t PlaceRecord(SharedFile& f, const uint8_t* bytes, size_t size) {
  const std::vector<uint8_t> record = FreshRecord(f, bytes, size);
  return AllocateRecord(f, record.data());
}

// The restore itself, with USER.SL2's lock held and ALIAS.SL2's too where it is looked at. One
// search of each tree: the place a search finds for a key that is not there stays the place to
// link it at while the lock is held.
UserRestore RestoreLocked(const uint8_t* userRecord, size_t userSize, const uint8_t* aliasRecord, size_t aliasSize,
                          bool lookAtAlias, uint8_t* storedUser) {
  std::vector<uint8_t> nameKey = KeyFrom(UserFile, userRecord, kUserNameOfs);
  const TreeSearchResult userHit = TreeSearch(UserFile, nameKey.data(), CompareUserName);
  if (userHit.answer == 1) {
    if (storedUser != nullptr) std::copy(nameKey.begin(), nameKey.begin() + UserFile.RecordSize, storedUser);
    return UserRestore::kNameTaken;
  }
  bool keepAlias = false;
  TreeSearchResult aliasHit;
  if (lookAtAlias) {
    std::vector<uint8_t> aliasKey = KeyFrom(AliasFile, userRecord, kAliasOfs);
    aliasHit = TreeSearch(AliasFile, aliasKey.data(), CompareAlias);
    if (aliasHit.answer == 1) {
      // aliasKey now holds the stored alias record.
      if (aliasRecord == nullptr || !IsOurAlias(aliasKey.data(), aliasRecord, aliasSize)) {
        return UserRestore::kAliasTaken;
      }
      keepAlias = true;
    }
  }
  const bool insertAlias = lookAtAlias && aliasRecord != nullptr && !keepAlias;

  // Both records are placed before either is linked: a damaged free chain ends the program here,
  // when nothing is linked yet.
  uint32_t aliasNo = 0;
  if (insertAlias) {
    aliasNo = PlaceRecord(AliasFile, aliasRecord, aliasSize);
    if (aliasNo == 0) return UserRestore::kLocked;
  }
  const uint32_t userNo = PlaceRecord(UserFile, userRecord, userSize);
  if (userNo == 0) {
    if (aliasNo != 0) FreeRecord(AliasFile, aliasNo);
    return UserRestore::kLocked;
  }
  if (insertAlias) TreeLinkAt(AliasFile, aliasNo, aliasHit);
  TreeLinkAt(UserFile, userNo, userHit);
  return UserRestore::kRestored;
}

}  // namespace

UserRestore RestoreUser(const uint8_t* userRecord, size_t userSize, const uint8_t* aliasRecord, size_t aliasSize,
                        uint8_t* storedUser) {
  if (!UserFile.IsOpen || userRecord == nullptr || userSize != UserFile.RecordSize) return UserRestore::kBadRecord;
  const bool hasAlias = !UserAlias(userRecord).empty();
  if (!hasAlias) aliasRecord = nullptr;   // nothing to put back for a user without alias
  // A refused ALIAS.SL2 may hold the alias for someone else, and we cannot look.
  if (hasAlias && AliasFileRefused()) return UserRestore::kNoAliasFile;
  if (aliasRecord != nullptr) {
    if (!AliasFile.IsOpen) return UserRestore::kNoAliasFile;
    // The alias record must be this user's alias of this user.
    if (aliasSize != AliasFile.RecordSize || CompareAlias(userRecord, aliasRecord) != 1 ||
        CompareUserName(userRecord, aliasRecord) != 1) {
      return UserRestore::kBadRecord;
    }
  }
  const bool lookAtAlias = hasAlias && AliasFile.IsOpen;
  if (!LockFile(UserFile)) return UserRestore::kLocked;
  if (lookAtAlias && !LockFile(AliasFile)) {
    UnlockFile(UserFile);
    return UserRestore::kLocked;
  }
  UserRestore result = RestoreLocked(userRecord, userSize, aliasRecord, aliasSize, lookAtAlias, storedUser);
  if (lookAtAlias) UnlockFile(AliasFile);
  UnlockFile(UserFile);
  return result;
}

AccessRevert RevertUserAccessIf(uint32_t recordNo, std::string_view name, const uint8_t* beforeAccess,
                                bool recordNoTrusted, RevertLook look, void* context, uint32_t* revertedAt) {
  if (revertedAt != nullptr) *revertedAt = 0;
  if (!LockFile(UserFile)) return AccessRevert::kLocked;
  std::vector<uint8_t> key = RecordBuffer(UserFile);
  platform::PutCounted(key.data() + kUserNameOfs, kNameCapacity, name);
  uint32_t at = 0;
  std::vector<uint8_t> stored = RecordBuffer(UserFile);
  // The record the run wrote, when nothing since can have moved the user: in use, of the name.
  if (recordNoTrusted && recordNo != 0 && RecordInFile(UserFile, recordNo)) {
    ReadRecord(UserFile, recordNo, stored.data());
    if (stored[kRecordStatusOfs] == kStatusInUse && CompareUserName(key.data(), stored.data()) == 1) at = recordNo;
  }
  if (at == 0) {
    // The user is where the tree says, not wherever a record in use holds the name: a record that
    // was freed keeps its old bytes, and one that a node has just taken off the free chain is in
    // use before the node writes it, so the record the run wrote may look like the user still.
    TreeSearchResult hit = TreeSearch(UserFile, key.data(), CompareUserName);
    at = hit.answer == 1 ? hit.found : 0;   // key now holds the stored record
    stored.swap(key);
  }
  AccessRevert result = AccessRevert::kGone;
  if (at != 0) {
    if (revertedAt != nullptr) *revertedAt = at;
    if (look(stored.data(), at, context)) {
      WriteBlock(UserFile, beforeAccess, RecordPosition(UserFile, at) + kAtrbOfs, kAccessRevertSize);
      result = AccessRevert::kReverted;
    } else {
      result = AccessRevert::kChangedSince;
    }
  } else {
    look(nullptr, 0, context);
  }
  UnlockFile(UserFile);
  return result;
}

namespace {

bool HoldsWritten(const uint8_t* stored, uint32_t /*at*/, void* context) {
  const auto* writtenAccess = static_cast<const uint8_t*>(context);
  return stored != nullptr && std::equal(writtenAccess, writtenAccess + kAccessRevertSize, stored + kAtrbOfs);
}

}  // namespace

AccessRevert RevertUserAccess(uint32_t recordNo, std::string_view name, const uint8_t* writtenAccess,
                              const uint8_t* beforeAccess, uint32_t* revertedAt) {
  return RevertUserAccessIf(recordNo, name, beforeAccess, false, HoldsWritten,
                            const_cast<uint8_t*>(writtenAccess), revertedAt);
}

namespace {

// A cut-off restore's strays: its own records, and records lost marked free, go on the chain.
struct RestoreStrays {
  RecordOfOurs isOurs = nullptr;
  void* context = nullptr;
};

Stray RestoreStray(const uint8_t* record, size_t size, void* context) {
  const RestoreStrays& strays = *static_cast<const RestoreStrays*>(context);
  return record[kRecordStatusOfs] == kStatusFree || strays.isOurs(record, size, strays.context) ? Stray::kFree
                                                                                                : Stray::kLeave;
}

}  // namespace

TreeRepair RepairCutOffRestores(SharedFile& f, uint32_t keyOffset, KeyCompare compare, RecordOfOurs isOurs,
                                void* context) {
  TreeRepair repair;
  RestoreStrays strays{isOurs, context};
  RepairStrays(f, keyOffset, compare, RestoreStray, &strays, repair);
  return repair;
}

}  // namespace hostdata
