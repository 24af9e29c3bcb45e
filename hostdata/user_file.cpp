// The host's user file USER.SL2 and alias file ALIAS.SL2: open and close them, read and write
// users by number, find users and aliases by name, and delete a user together with the alias.
//
// Both files are name trees (name_tree.h): USER.SL2 by UserName at offset 17, ALIAS.SL2 by the
// alias at offset 43. Records are read and written whole, whatever the host's RecordSize, so no
// host byte is ever cut off; the buffers here are never smaller than 256 bytes.
//
// ALIAS.SL2 is optional: when it is missing the host simply has no aliases. A user whose record
// names an alias can still be deleted then; DeleteUser answers false, as it does when the alias
// is not found, instead of reading a file that was never opened.
#include "hostdata/user_file.h"

#include <algorithm>

#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "platform/bytes.h"
#include "platform/program.h"

namespace hostdata {

SharedFile UserFile;
SharedFile AliasFile;
std::vector<uint8_t> CurrentUser(256, 0);

namespace {

constexpr const char* kUserFileName = "USER.SL2";
constexpr const char* kAliasFileName = "ALIAS.SL2";
constexpr size_t kLeastBuffer = 256;
// The alias record's fields end with the alias: 43 + 26.
constexpr uint32_t kMinAliasRecordSize = kAliasOfs + kNameCapacity + 1;

uint8_t AliasHeader[kAliasHeaderSize];
bool ExitStepRegistered = false;

uint8_t CompareUserName(const uint8_t* key, const uint8_t* stored) {
  return CompareCountedField(key, stored, kUserNameOfs, kNameCapacity);
}
uint8_t CompareAlias(const uint8_t* key, const uint8_t* stored) {
  return CompareCountedField(key, stored, kAliasOfs, kNameCapacity);
}

std::vector<uint8_t> RecordBuffer(const SharedFile& f) {
  return std::vector<uint8_t>(std::max<size_t>(f.RecordSize, kLeastBuffer), 0);
}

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

void UserFileInit() {
  UserFile = SharedFile{};
  AliasFile = SharedFile{};
  CurrentUser.assign(kLeastBuffer, 0);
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
  if (UserFile.RecordSize < kMinUserRecordSize) ReportDamagedFile(UserFile, "file header");
  CurrentUser.assign(std::max<size_t>(UserFile.RecordSize, kLeastBuffer), 0);

  AliasFile.path = DataPath() + kAliasFileName;
  if (OpenShared(AliasFile)) {
    if (AliasFile.RecordSize < kMinAliasRecordSize) ReportDamagedFile(AliasFile, "file header");
    ReadBlock(AliasFile, AliasHeader, kFileHeaderSize, kAliasHeaderSize);
  }
  return true;
}

void CloseUserFiles() {
  CloseShared(UserFile);
  if (AliasFile.IsOpen) CloseShared(AliasFile);
}

void ReadUser(uint32_t recordNo, uint8_t* buffer) { ReadRecord(UserFile, recordNo, buffer); }

void WriteUser(uint32_t recordNo, const uint8_t* buffer) { WriteRecord(UserFile, recordNo, buffer); }

uint32_t FindUser(std::string_view name, uint8_t* buffer) {
  std::vector<uint8_t> key = KeyRecord(UserFile, kUserNameOfs, name);
  TreeSearchResult hit = TreeSearch(UserFile, key.data(), CompareUserName);
  if (hit.answer != 1) return 0;
  ReadUser(hit.found, buffer);
  return hit.found;
}

bool DeleteUser(std::string_view name) {
  // The search that finds the user is the one TreeDelete makes under the file's lock, so the
  // record freed is the one unlinked even while other nodes change the tree. A user that could
  // not be unlinked (not found, or the lock was not to be had) is left alone: freeing it would
  // put a record still in the tree on the free chain.
  std::vector<uint8_t> record = KeyRecord(UserFile, kUserNameOfs, name);
  uint32_t recordNo = 0;
  if (!TreeDelete(UserFile, record.data(), CompareUserName, &recordNo)) return false;
  const std::string alias = UserAlias(record.data());
  if (!FreeRecord(UserFile, recordNo)) return false;
  if (alias.empty()) return true;
  return DeleteAlias(alias);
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

bool DeleteAlias(std::string_view alias) {
  if (!AliasFile.IsOpen) return false;
  std::vector<uint8_t> key = KeyRecord(AliasFile, kAliasOfs, alias);
  uint32_t recordNo = 0;
  if (!TreeDelete(AliasFile, key.data(), CompareAlias, &recordNo)) return false;
  return FreeRecord(AliasFile, recordNo);
}

std::string UserName(const uint8_t* user) { return platform::GetCounted(user + kUserNameOfs, kNameCapacity); }
std::string UserAlias(const uint8_t* user) { return platform::GetCounted(user + kAliasOfs, kNameCapacity); }

}  // namespace hostdata
