// The host's user file USER.SL2 and alias file ALIAS.SL2: open and close them, read and write
// users by number, find users and aliases by name, and delete a user together with the alias.
//
// Both files are name trees (name_tree.h): USER.SL2 by UserName at offset 17, ALIAS.SL2 by the
// alias at offset 43. Records are read whole, whatever the host's RecordSize; the buffers here
// are never smaller than 256 bytes.
//
// ALIAS.SL2 is optional: when it is missing the host simply has no aliases, and a user whose
// record names an alias is deleted all the same. When it is there but cannot be used, it is
// refused instead, and users with an alias are kept until it can be.
//
// A change of the run writes only the bytes it changes: another node may have hung a new user
// under the record (its links) or changed the host's fields of the user since the walk read it.
#include "hostdata/user_file.h"

#include <algorithm>
#include <cstring>

#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "platform/program.h"

namespace hostdata {

SharedFile UserFile;
SharedFile AliasFile;
std::vector<uint8_t> CurrentUser(256, 0);
TreeWatch UserTreeWatch;

namespace {

constexpr const char* kUserFileName = "USER.SL2";
constexpr const char* kAliasFileName = "ALIAS.SL2";
constexpr size_t kLeastBuffer = 256;
// The alias record's fields end with the alias: 43 + 26.
constexpr uint32_t kMinAliasRecordSize = kAliasOfs + kNameCapacity + 1;

uint8_t AliasHeader[kAliasHeaderSize];
bool AliasRefused = false;
platform::FileFailure AliasRefusal;   // why ALIAS.SL2 was refused at the open
bool ExitStepRegistered = false;

// A key record for the file: the text, cut to 25 characters, as the CountedString at offset.
std::vector<uint8_t> KeyRecord(const SharedFile& f, uint32_t offset, std::string_view text) {
  std::vector<uint8_t> key = RecordBuffer(f);
  platform::PutCounted(key.data() + offset, kNameCapacity, text);
  return key;
}

void CloseAtExit() {
  if (UserFile.IsOpen) CloseUserFiles();
}

}  // namespace

uint8_t CompareUserName(const uint8_t* key, const uint8_t* stored) {
  return CompareCountedField(key, stored, kUserNameOfs, kNameCapacity);
}
uint8_t CompareAlias(const uint8_t* key, const uint8_t* stored) {
  return CompareCountedField(key, stored, kAliasOfs, kNameCapacity);
}

std::vector<uint8_t> RecordBuffer(const SharedFile& f) {
  return std::vector<uint8_t>(std::max<size_t>(f.RecordSize, kLeastBuffer), 0);
}

void UserFileInit() {
  UserFile = SharedFile{};
  AliasFile = SharedFile{};
  AliasRefused = false;
  CurrentUser.assign(kLeastBuffer, 0);
  UserTreeWatch = TreeWatch{};
  if (!ExitStepRegistered) {
    platform::AddExitStep(CloseAtExit);
    ExitStepRegistered = true;
  }
}

bool OpenUserFiles() {
  UserFile.path = DataPath() + kUserFileName;
  if (!OpenShared(UserFile)) return false;
  // A record too small for the fields we read cannot be a user file of the host's: reading
  // through it would mix neighbouring records.
  if (UserFile.RecordSize < kMinUserRecordSize) {
    ReportDamagedFile(UserFile, "file header");
    CloseShared(UserFile);
    return false;
  }
  CurrentUser.assign(std::max<size_t>(UserFile.RecordSize, kLeastBuffer), 0);

  AliasFile.path = DataPath() + kAliasFileName;
  AliasRefused = false;
  AliasRefusal = platform::FileFailure{};
  if (OpenShared(AliasFile)) {
    uint32_t size = 0;
    std::string why;
    if (AliasFile.RecordSize < kMinAliasRecordSize) {
      why = "its header is damaged (RecordSize " + std::to_string(AliasFile.RecordSize) + ")";
    } else if (platform::FileSize(AliasFile.handle, size) != platform::DosError::kNone) {
      why = "its size could not be read";
    } else if (size < kFileHeaderSize + kAliasHeaderSize) {
      why = "it is shorter than its header (" + std::to_string(size) + " bytes)";
    }
    if (why.empty()) {
      ReadBlock(AliasFile, AliasHeader, kFileHeaderSize, kAliasHeaderSize);
    } else {
      CloseShared(AliasFile);
      AliasRefused = true;
      AliasRefusal = platform::DescribePath(AliasFile.path, 0, why);
    }
  } else {
    // Missing means the host keeps no aliases; there but not to be opened is refused, for the
    // reason the open met.
    const platform::FileFailure openFailure = OpenFailure;
    platform::FileAttributes attributes;
    AliasRefused = platform::GetAttributes(AliasFile.path, attributes) == platform::DosError::kNone &&
                   attributes.exists;
    if (AliasRefused) AliasRefusal = openFailure;
  }
  return true;
}

void CloseUserFiles() {
  CloseShared(UserFile);
  if (AliasFile.IsOpen) CloseShared(AliasFile);
}

// A lock of ALIAS.SL2 that gave out during the run refuses the file from then on, as one that
// gave out at the open does.
bool AliasFileRefused() { return AliasRefused || LockGaveOut(AliasFile); }

std::string AliasRefusalLine() { return AliasRefused ? "  " + platform::FailureText("", AliasRefusal) : ""; }

void ReadUser(uint32_t recordNo, uint8_t* buffer) { ReadRecord(UserFile, recordNo, buffer); }

void PutAccess(uint8_t* user, int definition, PackedDate expiration) {
  const uint8_t* values = AccessDefinition(definition);
  std::memcpy(user + kAtrbOfs, values + kDefAtrbOfs, kAccessBlockSize);
  PutPackedDate(user + kExpirationOfs, expiration);
}

UserWrite WriteUserAccess(uint32_t recordNo, const uint8_t* user) {
  // The lock keeps other nodes from unlinking, freeing or reusing the record while we look at
  // it; the bytes written are ours alone, so a node's own writes of the record keep the rest.
  if (!LockFile(UserFile)) return UserWrite::kLocked;
  // A walk's look at the file sees our own write; a change by somebody else before it is not
  // taken for ours.
  const bool watched = UserTreeWatch.epoch != 0;
  if (watched) CheckTreeWatch(UserFile, UserTreeWatch);
  std::vector<uint8_t> stored = RecordBuffer(UserFile);
  UserWrite result = UserWrite::kFailed;
  if (ReadRecord(UserFile, recordNo, stored.data())) {
    result = UserWrite::kGone;
    if (stored[kRecordStatusOfs] == kStatusInUse && CompareUserName(user, stored.data()) == 1) {
      const bool written =
          WriteBlock(UserFile, user + kAtrbOfs, RecordPosition(UserFile, recordNo) + kAtrbOfs, kAccessWriteSize);
      result = written ? UserWrite::kWritten : UserWrite::kFailed;
    }
  }
  if (watched) NoteTreeWatchStamp(UserFile, UserTreeWatch);
  UnlockFile(UserFile);
  return result;
}

uint32_t FindUser(std::string_view name, uint8_t* buffer) {
  std::vector<uint8_t> key = KeyRecord(UserFile, kUserNameOfs, name);
  TreeSearchResult hit = TreeSearch(UserFile, key.data(), CompareUserName);
  if (hit.answer != 1) return 0;
  ReadUser(hit.found, buffer);
  return hit.found;
}

bool UserDeletion::Complete() const {
  return unlinked && freed &&
         (aliasDeletion == AliasDeletion::kNoAlias || aliasDeletion == AliasDeletion::kDeleted);
}

UserDeletion DeleteUser(std::string_view name, TreeWalk* walk) {
  UserDeletion done;
  // While ALIAS.SL2 is refused, a user with an alias stays: deleting the user alone would leave
  // an alias behind that names nobody.
  if (AliasFileRefused()) {
    std::vector<uint8_t> found = RecordBuffer(UserFile);
    if (FindUser(name, found.data()) != 0 && !UserAlias(found.data()).empty()) {
      done.kept = true;
      done.alias = UserAlias(found.data());
      return done;
    }
  }
  // The search that finds the user is the one TreeDelete makes under the file's lock, so the
  // record freed is the one unlinked even while other nodes change the tree. A user that could
  // not be unlinked is left alone: freeing it would put a record still in the tree on the free
  // chain.
  if (!LockFile(UserFile)) {
    done.locked = true;
    return done;
  }
  std::vector<uint8_t> record = KeyRecord(UserFile, kUserNameOfs, name);
  uint32_t recordNo = 0;
  if (walk != nullptr) {
    done.unlinked = TreeDeleteVisited(UserFile, *walk, record.data(), CompareUserName, &recordNo);
  } else {
    done.unlinked = TreeDelete(UserFile, record.data(), CompareUserName, &recordNo);
  }
  // A record that could not be freed is lost space, never a reason to leave the alias behind.
  // The unlink's writes never touch the record unlinked: record still holds its bytes.
  if (done.unlinked) done.freed = FreeRecord(UserFile, recordNo, record.data());
  // The file as our unlink and free left it, still under the lock.
  if (walk != nullptr && walk->watch != nullptr) NoteTreeWatch(UserFile, *walk->watch);
  UnlockFile(UserFile);
  if (!done.unlinked) return done;
  done.alias = UserAlias(record.data());
  if (!done.alias.empty()) done.aliasDeletion = DeleteAlias(done.alias);
  return done;
}

uint32_t UserTreeRoot() { return TreeRoot(UserFile); }

uint32_t FindAlias(std::string_view alias, uint8_t* buffer) {
  if (!AliasFile.IsOpen) return 0;
  std::vector<uint8_t> key = KeyRecord(AliasFile, kAliasOfs, alias);
  TreeSearchResult hit = TreeSearch(AliasFile, key.data(), CompareAlias);
  if (hit.answer != 1) return 0;
  std::vector<uint8_t> record = RecordBuffer(AliasFile);
  ReadRecord(AliasFile, hit.found, record.data());
  std::copy(record.begin(), record.begin() + kAliasRecordBuffer, buffer);
  return hit.found;
}

AliasDeletion DeleteAlias(std::string_view alias) {
  if (!AliasFile.IsOpen) return AliasRefused ? AliasDeletion::kLeft : AliasDeletion::kNotFound;
  if (!LockFile(AliasFile)) return AliasDeletion::kLeft;
  std::vector<uint8_t> key = KeyRecord(AliasFile, kAliasOfs, alias);
  uint32_t recordNo = 0;
  AliasDeletion result = AliasDeletion::kNotFound;
  if (TreeDelete(AliasFile, key.data(), CompareAlias, &recordNo)) {
    result = FreeRecord(AliasFile, recordNo, key.data()) ? AliasDeletion::kDeleted : AliasDeletion::kNotFreed;
  }
  UnlockFile(AliasFile);
  return result;
}

std::string UserName(const uint8_t* user) { return platform::GetCounted(user + kUserNameOfs, kNameCapacity); }
std::string UserAlias(const uint8_t* user) { return platform::GetCounted(user + kAliasOfs, kNameCapacity); }

}  // namespace hostdata
