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
#include "hostdata/user_file.h"
#include "platform/bytes.h"

namespace hostdata {

namespace {

// The access fields and Expiration, as WriteUserAccess writes them.
constexpr uint32_t kAccessRevertSize = kExpirationOfs + 3 - kAtrbOfs;
// Status and the two links: ours to set in a restored record; every byte from here on is the
// record's own.
constexpr uint32_t kTreeFieldsSize = kRecordRightOfs + 4;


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
         std::equal(aliasRecord + kTreeFieldsSize, aliasRecord + aliasSize, stored + kTreeFieldsSize);
}

// The restore itself, with USER.SL2's lock held and ALIAS.SL2's too where it is looked at.
UserRestore RestoreLocked(const uint8_t* userRecord, size_t userSize, const uint8_t* aliasRecord, size_t aliasSize,
                          bool lookAtAlias) {
  std::vector<uint8_t> nameKey = KeyFrom(UserFile, userRecord, kUserNameOfs);
  if (TreeSearch(UserFile, nameKey.data(), CompareUserName).answer == 1) return UserRestore::kNameTaken;
  bool keepAlias = false;
  if (lookAtAlias) {
    std::vector<uint8_t> aliasKey = KeyFrom(AliasFile, userRecord, kAliasOfs);
    if (TreeSearch(AliasFile, aliasKey.data(), CompareAlias).answer == 1) {
      // aliasKey now holds the stored alias record.
      if (aliasRecord == nullptr || !IsOurAlias(aliasKey.data(), aliasRecord, aliasSize)) {
        return UserRestore::kAliasTaken;
      }
      keepAlias = true;
    }
  }
  const bool insertAlias = lookAtAlias && aliasRecord != nullptr && !keepAlias;

  // Both records are taken before either is linked: a damaged free chain ends the program here,
  // when nothing is linked yet.
  const uint32_t userNo = AllocateRecord(UserFile);
  if (userNo == 0) return UserRestore::kLocked;
  uint32_t aliasNo = 0;
  if (insertAlias) {
    aliasNo = AllocateRecord(AliasFile);
    if (aliasNo == 0) {
      FreeRecord(UserFile, userNo);
      return UserRestore::kLocked;
    }
  }
  // Under the locks held since the checks, neither insertion can find its key taken; should one
  // all the same (a node that changes a tree without the lock), what was done is undone.
  if (insertAlias) {
    std::vector<uint8_t> alias = FreshRecord(AliasFile, aliasRecord, aliasSize);
    WriteRecord(AliasFile, aliasNo, alias.data());
    TreeInsertResult linked = TreeInsert(AliasFile, aliasNo, CompareAlias);
    if (linked != TreeInsertResult::kInserted) {
      FreeRecord(AliasFile, aliasNo);
      FreeRecord(UserFile, userNo);
      return linked == TreeInsertResult::kTaken ? UserRestore::kAliasTaken : UserRestore::kLocked;
    }
  }
  std::vector<uint8_t> user = FreshRecord(UserFile, userRecord, userSize);
  WriteRecord(UserFile, userNo, user.data());
  TreeInsertResult linked = TreeInsert(UserFile, userNo, CompareUserName);
  if (linked != TreeInsertResult::kInserted) {
    if (insertAlias) {
      std::vector<uint8_t> aliasKey = KeyFrom(AliasFile, userRecord, kAliasOfs);
      uint32_t unlinked = 0;
      if (TreeDelete(AliasFile, aliasKey.data(), CompareAlias, &unlinked)) FreeRecord(AliasFile, unlinked);
    }
    FreeRecord(UserFile, userNo);
    return linked == TreeInsertResult::kTaken ? UserRestore::kNameTaken : UserRestore::kLocked;
  }
  return UserRestore::kRestored;
}

}  // namespace

UserRestore RestoreUser(const uint8_t* userRecord, size_t userSize, const uint8_t* aliasRecord, size_t aliasSize) {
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
  UserRestore result = RestoreLocked(userRecord, userSize, aliasRecord, aliasSize, lookAtAlias);
  if (lookAtAlias) UnlockFile(AliasFile);
  UnlockFile(UserFile);
  return result;
}

AccessRevert RevertUserAccess(uint32_t /*recordNo*/, std::string_view name, const uint8_t* writtenAccess,
                              const uint8_t* beforeAccess, uint32_t* revertedAt) {
  if (revertedAt != nullptr) *revertedAt = 0;
  if (!LockFile(UserFile)) return AccessRevert::kLocked;
  std::vector<uint8_t> key = RecordBuffer(UserFile);
  platform::PutCounted(key.data() + kUserNameOfs, kNameCapacity, name);
  // The user is where the tree says, not wherever a record in use holds the name: a record that
  // was freed keeps its old bytes, and one that a node has just taken off the free chain is in
  // use before the node writes it, so the record the run wrote may look like the user still.
  TreeSearchResult hit = TreeSearch(UserFile, key.data(), CompareUserName);
  const uint32_t at = hit.answer == 1 ? hit.found : 0;   // key now holds the stored record
  AccessRevert result = AccessRevert::kGone;
  if (at != 0) {
    if (revertedAt != nullptr) *revertedAt = at;
    if (std::equal(writtenAccess, writtenAccess + kAccessRevertSize, key.begin() + kAtrbOfs)) {
      WriteBlock(UserFile, beforeAccess, RecordPosition(UserFile, at) + kAtrbOfs, kAccessRevertSize);
      result = AccessRevert::kReverted;
    } else {
      result = AccessRevert::kChangedSince;
    }
  }
  UnlockFile(UserFile);
  return result;
}

}  // namespace hostdata
