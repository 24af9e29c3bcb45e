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

#include "hostdata/dates.h"
#include "hostdata/name_tree.h"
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
// The access fields and Expiration, 202..217: all that a change of the run writes.
constexpr uint32_t kAccessWriteSize = kExpirationOfs + 3 - kAtrbOfs;
constexpr uint32_t kAccessBlockSize = 13;       // Atrb .. Sessn, as in an AccessDefinition
constexpr uint32_t kMinUserRecordSize = 218;    // the fields above must fit
constexpr uint32_t kAliasHeaderSize = 256;
constexpr uint32_t kAliasRecordBuffer = 256;     // what FindAlias hands back of an alias record

extern SharedFile UserFile;
extern SharedFile AliasFile;
// The record the run and the listing read users into; sized to USER.SL2's RecordSize (at least
// 256 bytes) by OpenUserFiles.
extern std::vector<uint8_t> CurrentUser;
// What USER.SL2 looked like when we last held its lock, for the run's walk, whose deletions use
// the parent the walk knows (name_tree.h). WriteUserAccess and DeleteUser keep it up to date
// once a walk has taken its first look.
extern TreeWatch UserTreeWatch;

// Start-up: both files closed; registers the exit step that closes them.
void UserFileInit();
// True when USER.SL2 is open. A USER.SL2 whose RecordSize cannot hold the fields above (below
// 218) is the program's failure (false): "Damaged file header in file <path>", exit code 2.
// A missing ALIAS.SL2 means the host keeps no aliases. An ALIAS.SL2 that is there but cannot be
// used (its header damaged or too small for the alias field, the file shorter than its header,
// its lock held elsewhere) is refused: it stays closed and AliasFileRefused answers true, so
// that no user with an alias is deleted while the alias could not be deleted with it. So is an
// ALIAS.SL2 whose lock gave out later in the run (LockGaveOut), from then on.
bool OpenUserFiles();
void CloseUserFiles();
bool AliasFileRefused();
// Why ALIAS.SL2 was refused at the open, as the line below the one that says so:
// "  ALIAS.SL2: C:\BBS\ALIAS.SL2 (/srv/bbs/ALIAS.SL2): it is shorter than its header (100 bytes)";
// "" when it was not (a lock that gave out later is said by its own LOCK line).
std::string AliasRefusalLine();

void ReadUser(uint32_t recordNo, uint8_t* buffer);

// Puts the access values of definition (1..25) and the expiration into the record in memory:
// the bytes WriteUserAccess stores.
void PutAccess(uint8_t* user, int definition, PackedDate expiration);

// What WriteUserAccess did.
enum class UserWrite {
  kWritten,   // the access fields and Expiration are stored
  kGone,      // the record no longer holds this user (another node deleted or replaced it)
  kLocked,    // the file's lock could not be had (reported); nothing written
  kFailed,    // the record's read or the write failed: the program's failure, kept
              // (platform/failure.h); what the record holds now is not known
};
// Stores the access fields and Expiration (bytes 202..217) of user into record recordNo, and
// nothing else: Status, the tree links and every byte of the host's stay as they are in the
// file, since a node may have hung a new user under this record or changed the user meanwhile.
// Under the file's lock the record is first read again: it must still be in use and hold the
// same UserName.
UserWrite WriteUserAccess(uint32_t recordNo, const uint8_t* user);
// Record number (0 = not found, buffer unchanged); the name is cut to 25 characters. When found
// the record is read into buffer, which holds RecordSize bytes (CurrentUser does).
uint32_t FindUser(std::string_view name, uint8_t* buffer);
// What DeleteUser did, step by step.
enum class AliasDeletion {
  kNoAlias,        // the user has none
  kDeleted,        // unlinked from ALIAS.SL2 and freed
  kNotFreed,       // unlinked from ALIAS.SL2, but its record could not be freed
  kNotFound,       // ALIAS.SL2 does not hold it (or there is no ALIAS.SL2)
  kLeft,           // still in ALIAS.SL2: its lock could not be had, or ALIAS.SL2 was refused
};
struct UserDeletion {
  bool kept = false;       // not even tried: the user has an alias and ALIAS.SL2 was refused
  bool locked = false;     // not tried: USER.SL2's lock could not be had (reported)
  bool unlinked = false;   // out of the user tree; false and not locked: not in the tree
  bool freed = false;      // its record is on the free chain
  std::string alias;       // the user's alias, "" for none
  AliasDeletion aliasDeletion = AliasDeletion::kNoAlias;
  // Everything done: the user out of the tree and freed, the alias (if any) deleted.
  bool Complete() const;
};
// Unlinks and frees the user, then deletes the user's alias. Each step that can be done is done
// even when an earlier one fell short (a record that could not be freed still has its alias
// deleted); the answer says what happened. A user who is not in the tree, or whose file lock
// could not be had, is not unlinked and nothing changes. The user is unlinked and freed under
// one hold of USER.SL2's lock, the alias afterwards under ALIAS.SL2's.
//
// From inside a walk with parents (walk given, the user being the record visited), the unlink
// uses the parent the walk knows when that is proved under the lock, and otherwise searches for
// the name from the root; the files end the same either way.
UserDeletion DeleteUser(std::string_view name, TreeWalk* walk = nullptr);
uint32_t UserTreeRoot();
// Record number (0 = not found, also when ALIAS.SL2 is not open); when found, the first 256
// bytes of the alias record (kAliasRecordBuffer) are copied into buffer.
uint32_t FindAlias(std::string_view alias, uint8_t* buffer);
// Unlinks and frees the alias (kDeleted); see AliasDeletion for the other answers.
AliasDeletion DeleteAlias(std::string_view alias);

// The name trees' key comparisons: UserName at 17 in USER.SL2, the alias at 43 in ALIAS.SL2.
uint8_t CompareUserName(const uint8_t* key, const uint8_t* stored);
uint8_t CompareAlias(const uint8_t* key, const uint8_t* stored);
// A zeroed buffer for one record of the file, never smaller than 256 bytes.
std::vector<uint8_t> RecordBuffer(const SharedFile& f);

std::string UserName(const uint8_t* user);
std::string UserAlias(const uint8_t* user);

}  // namespace hostdata
