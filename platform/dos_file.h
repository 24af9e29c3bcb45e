// Files as DOS offers them, on Linux: handles, DOS error codes, DOS paths, byte-range locks.
//
// Everything above this layer speaks DOS terms. A path is a DOS path as the host's files hold it
// ("C:\BBS\USER.SL2", "MSGS\MAIL.HDR", "USER.SL2") or a Linux path that begins with "/":
//   - "\" is a separator (so is "/");
//   - a drive letter "X:" maps to the directory named by the environment variable GLENTARO_DRIVE_X;
//     a path on a drive that is not mapped is simply not found (error 3);
//   - "X:NAME" without a backslash is relative to the drive's mapped directory;
//   - a path without a drive is relative to the current directory; one that begins with "\" or
//     "/" is a Linux path from the root as it stands (a sysop may set SLBBS to one);
//   - each component is matched case-insensitively when the exact name does not exist, as DOS
//     does (DOS emulators often keep names in lower case); a new file gets the name as given.
//
// Errors are DOS error codes, mapped from errno in one table (dos_file.cpp):
//   2 file not found, 3 path not found, 4 too many open files, 5 access denied, 6 invalid handle,
//   19 write protected, 29 write fault, 30 read fault, 32 sharing violation, 33 lock violation,
//   39 disk full (ENOSPC), 80 file exists.
//
// Locks are open-file-description locks (F_OFD_SETLK): they belong to the handle, not the
// process, so closing some other handle of the same file does not drop them, and a lock held
// through another handle, in this process or another, answers lock violation (33) at once.
// Waiting and retrying belong to the layer above.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Handle = int;                 // a DOS file handle; kNoHandle when closed
constexpr Handle kNoHandle = -1;

namespace DosError {
constexpr uint16_t kNone = 0;
constexpr uint16_t kInvalidFunction = 1;
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidHandle = 6;
constexpr uint16_t kWriteProtected = 19;
constexpr uint16_t kWriteFault = 29;
constexpr uint16_t kReadFault = 30;
constexpr uint16_t kSharingViolation = 32;
constexpr uint16_t kLockViolation = 33;
constexpr uint16_t kDiskFull = 39;
constexpr uint16_t kFileExists = 80;
}  // namespace DosError

// The DOS error code for an errno value (the one table of the system).
uint16_t DosErrorFromErrno(int err);

// The Linux path a DOS path names. Components that exist are found case-insensitively; the
// rest are kept as given. Answers false (with the DOS error) when the drive is not mapped.
bool ResolvePath(std::string_view dosPath, std::string& linuxPath, uint16_t& error);

// Whether a symbolic link at the end of a path is followed: always (the host's files, which the
// sysop may keep anywhere), or only as file_safety.h allows, for the files the programs keep
// themselves and the notice files they mail. A link refused answers kAccessDenied, with
// LastFileFailure naming it and why; nothing is opened or created at its target.
enum class Links { kFollow, kOwnOnly };

// Opens an existing file for reading and writing, shared (deny-none). Never creates. While
// writes are refused (SetWritesRefused) it opens for reading only: nothing will be written, and
// an account that may only read the file can still use it.
uint16_t OpenFile(std::string_view dosPath, Handle& handle, Links links = Links::kFollow);
// Opens an existing file for reading only (rule file, notice files fall back to this when the
// file is read-only).
uint16_t OpenFileReadOnly(std::string_view dosPath, Handle& handle, Links links = Links::kFollow);
// Creates a file, truncating an existing one (DOS create). A file made new gets the mode of
// file_safety.h's NewFileMode.
uint16_t CreateFile(std::string_view dosPath, Handle& handle, Links links = Links::kFollow);
// Creates a new file; an existing one answers kFileExists and is left alone.
uint16_t CreateNewFile(std::string_view dosPath, Handle& handle, Links links = Links::kFollow);

// Reads or writes count bytes at position; moved receives the count actually transferred
// (EINTR is retried and partial transfers are continued until all of it or end of file/error).
uint16_t ReadAt(Handle handle, void* buffer, uint32_t position, uint32_t count, uint32_t& moved);
uint16_t WriteAt(Handle handle, const void* buffer, uint32_t position, uint32_t count, uint32_t& moved);
uint16_t FileSize(Handle handle, uint32_t& size);
// Reads a whole existing file, opened for reading only, into contents; the DOS error of the
// open or the read (LastFileFailure says why), 0 when all of it arrived.
uint16_t ReadWholeFile(std::string_view dosPath, std::string& contents, Links links = Links::kFollow);
uint16_t CommitFile(Handle handle);  // fsync
void CloseFile(Handle& handle);      // ignores errors; handle becomes kNoHandle

uint16_t EraseFile(std::string_view dosPath);
// Renames from over to (replacing to), as one step of the file system.
uint16_t RenameFile(std::string_view fromDosPath, std::string_view toDosPath);

struct FileAttributes {
  bool exists = false;
  bool directory = false;
  bool readOnly = false;
  uint32_t size = 0;
};
uint16_t GetAttributes(std::string_view dosPath, FileAttributes& attributes);

// Why a file could not be used, as a person needs it to act: the DOS path the file was asked for
// by, the Linux path it resolved to (empty when it resolved to none: the drive is not mapped),
// the DOS error and the reason in words (errno's words, or what the layer above found wrong).
// The layer that saw the failure fills it; the one place that prints it turns it into a line.
struct FileFailure {
  std::string dosPath;
  std::string linuxPath;
  uint16_t code = 0;
  std::string reason;
};

// The failure of the last call that failed of OpenFile, OpenFileReadOnly, CreateFile,
// CreateNewFile, GetAttributes, EraseFile, RenameFile, ReadAt and WriteAt (the two last leave the paths empty: a handle
// has none). An injected fault leaves it as it was: it has no reason of its own.
const FileFailure& LastFileFailure();
// Records a failure found by the checks of file_safety.h, for LastFileFailure; answers code.
uint16_t NoteFileFailure(std::string_view dosPath, const std::string& linuxPath, uint16_t code, std::string reason);
// A failure record for a path, with the reason as given (for failures found above this layer:
// a damaged header, a lock held elsewhere). The Linux path is resolved here.
FileFailure DescribePath(std::string_view dosPath, uint16_t code, std::string_view reason);
// "NAME: C:\BBS\USER.SL2 (/srv/bbs/USER.SL2): No such file or directory"; the Linux path only
// where it differs, and "... is on drive C:, which no GLENTARO_DRIVE_C maps" for an unmapped drive.
// NAME is the file's own name, taken from the DOS path when empty.
std::string FailureText(std::string_view name, const FileFailure& failure);

// Byte-range lock and unlock on a handle: 0, or kLockViolation when held elsewhere. (1 "invalid
// function" when the file system has no byte-range locks, 36 when the lock table is full.)
// Locks are advisory: reads and writes through other handles are not refused.
uint16_t LockRange(Handle handle, uint32_t offset, uint32_t length);
uint16_t UnlockRange(Handle handle, uint32_t offset, uint32_t length);

// The dry run's guard: while on, every write, create, erase and rename of a file answers
// kWriteProtected (19) and changes nothing; reading, and the locks a read needs, stay allowed. A
// write path that a dry run should have left out then fails loudly instead of changing a file.
void SetWritesRefused(bool refused);
bool WritesRefused();

// Fault injection for tests: the nth call (1-based, counted from this call) of the given kind
// answers code instead of doing its work, once or from then on. Partial writes are injected as
// kShortWrite: the write stores half of what was asked and reports success with the short count.
// Kinds: kRead ReadAt, kWrite and kShortWrite WriteAt (both count every write), kLock LockRange,
// kUnlock UnlockRange, kCommit CommitFile, kOpen OpenFile and OpenFileReadOnly, kCreate
// CreateFile and CreateNewFile.
// A kWrite fault of code kFaultKill kills the process (SIGKILL) at that write, before it is made.
enum class FaultKind { kRead, kWrite, kLock, kCommit, kOpen, kCreate, kShortWrite, kUnlock };
constexpr uint16_t kFaultKill = 0xFFFF;
void InjectFault(FaultKind kind, int nth, uint16_t code, bool persistent = false);
void ClearFaults();

}  // namespace platform
