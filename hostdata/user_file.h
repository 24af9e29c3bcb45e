// The host's user file USER.SL2 and alias file ALIAS.SL2, both name trees in DataPath.
//
// USER.SL2 record, as far as Glentaro reads it (little-endian); the file's RecordSize is the
// host's, and every other byte is written back exactly as read:
//   OFFSET SIZE FIELD
//        0    1 Status      00h in use, FFh free
//        1    4 Left        name tree
//        5    4 Right       name tree
//       17   26 UserName    CountedString[25], key of the tree
//       43   26 Alias       CountedString[25], "" for none
//      202    4 Atrb        flags A..Y
//      206    2 Msg   208 2 File   210 1 Ratio   211 2 Time   213 2 Sessn
//      215    3 Expiration  PackedDate, all zero = never
// ALIAS.SL2 record: Status, Left, Right as above; 17 the user's name, 43 the alias (the key).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostdata/shared_file.h"

namespace hostdata {

constexpr uint32_t kUserNameOfs = 17;
constexpr uint32_t kAliasOfs = 43;
constexpr uint32_t kNameCapacity = 25;
constexpr uint32_t kAtrbOfs = 202;
constexpr uint32_t kMsgOfs = 206;
constexpr uint32_t kFileOfs = 208;
constexpr uint32_t kRatioOfs = 210;
constexpr uint32_t kTimeOfs = 211;
constexpr uint32_t kSessnOfs = 213;
constexpr uint32_t kExpirationOfs = 215;
constexpr uint32_t kAccessBlockSize = 13;       // Atrb .. Sessn, as in an AccessDefinition
constexpr uint32_t kMinUserRecordSize = 218;    // the fields above must fit
constexpr uint32_t kAliasHeaderSize = 256;

extern SharedFile UserFile;
extern SharedFile AliasFile;
// The record the run and the listing read users into; sized to USER.SL2's RecordSize (at least
// 256 bytes) by OpenUserFiles.
extern std::vector<uint8_t> CurrentUser;

// Start-up: both files closed; registers the exit step that closes them.
void UserFileInit();
// True when USER.SL2 is open. A missing ALIAS.SL2 is accepted silently. A USER.SL2 whose
// RecordSize cannot hold the fields above is reported as damaged.
bool OpenUserFiles();
void CloseUserFiles();

void ReadUser(uint32_t recordNo, uint8_t* buffer);
void WriteUser(uint32_t recordNo, const uint8_t* buffer);
// Record number (0 = not found); when found the record is read into buffer (RecordSize bytes).
uint32_t FindUser(std::string_view name, uint8_t* buffer);
// Unlinks and frees the user, then the user's alias. False when the user was not found, the
// alias was not found or ALIAS.SL2 is not open, or a lock failure abandoned the deletion.
bool DeleteUser(std::string_view name);
uint32_t UserTreeRoot();
uint32_t FindAlias(std::string_view alias, uint8_t* buffer);
bool DeleteAlias(std::string_view alias);

std::string UserName(const uint8_t* user);
std::string UserAlias(const uint8_t* user);

}  // namespace hostdata
