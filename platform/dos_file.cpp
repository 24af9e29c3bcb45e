// Files as DOS offers them, on Linux: handles are file descriptors, errors are DOS codes, paths
// are DOS paths mapped onto Linux directories, byte-range locks are open-file-description locks.
//
// Why OFD locks: a classic fcntl lock belongs to the process, and closing *any* descriptor of a
// file drops all of the process's locks on it. The record layer's size resync opens and closes a
// second handle on a file while it holds that file's header lock, so with classic locks the
// header lock would silently vanish. An OFD lock belongs to the open file description (our
// handle) and ends only when that handle is closed.
//
// A handle's access mode (read-only or read/write) is noted when it is opened here, so that a
// lock knows which kind of lock the handle can take without asking the kernel each time.
//
// Read-only files: DOS refuses to open a file for writing, to create over it or to erase it when
// its read-only attribute is set. Here the attribute is "no write permission bit at all", and it
// is honoured even for root, who would otherwise be let through by the kernel.

#include "platform/dos_file.h"
#include "platform/error_text.h"
#include "platform/file_safety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// What a call was doing when errno was set: a few errno values mean something else to DOS
// depending on it (EIO is a read fault or a write fault, EACCES on a lock is a lock violation).
enum class Doing { kAny, kRead, kWrite, kLock };

struct ErrnoMapping {
  int err;
  Doing doing;  // kAny: whatever the call was doing, unless a more specific row comes first
  uint16_t code;
};

// The one table of the system from errno to DOS error codes. Rows for a specific kind of call
// come before the kAny row of the same errno.
constexpr ErrnoMapping kErrnoTable[] = {
    {ENOENT, Doing::kAny, DosError::kFileNotFound},
    {ENOTDIR, Doing::kAny, DosError::kPathNotFound},
    {ENAMETOOLONG, Doing::kAny, DosError::kPathNotFound},
    {ELOOP, Doing::kAny, DosError::kPathNotFound},
    {EMFILE, Doing::kAny, DosError::kTooManyOpenFiles},
    {ENFILE, Doing::kAny, DosError::kTooManyOpenFiles},
    {EAGAIN, Doing::kLock, DosError::kLockViolation},
    {EACCES, Doing::kLock, DosError::kLockViolation},
    {EDEADLK, Doing::kLock, DosError::kLockViolation},
    {ENOLCK, Doing::kLock, 36},  // the lock table is full: "sharing buffer exceeded"
    {EINVAL, Doing::kLock, 1},   // no byte-range locks on this file system: "invalid function"
    {EOPNOTSUPP, Doing::kLock, 1},
    {ENOSYS, Doing::kLock, 1},
    {EACCES, Doing::kAny, DosError::kAccessDenied},
    {EPERM, Doing::kAny, DosError::kAccessDenied},
    {EISDIR, Doing::kAny, DosError::kAccessDenied},
    {ENOTEMPTY, Doing::kAny, DosError::kAccessDenied},
    {EEXIST, Doing::kAny, DosError::kFileExists},
    {EBADF, Doing::kAny, DosError::kInvalidHandle},
    {EROFS, Doing::kAny, DosError::kWriteProtected},
    {ETXTBSY, Doing::kAny, DosError::kSharingViolation},
    {EBUSY, Doing::kAny, DosError::kSharingViolation},
    {ENOSPC, Doing::kAny, DosError::kDiskFull},
    {EDQUOT, Doing::kAny, DosError::kDiskFull},
    {EFBIG, Doing::kAny, DosError::kDiskFull},
    {EXDEV, Doing::kAny, 17},  // "not same device"
    {EPIPE, Doing::kAny, DosError::kWriteFault},
    {EIO, Doing::kRead, DosError::kReadFault},
    {EIO, Doing::kAny, DosError::kWriteFault},
};

constexpr uint16_t kGeneralFailure = 31;

uint16_t MapErrno(int err, Doing doing) {
  for (const ErrnoMapping& row : kErrnoTable) {
    if (row.err == err && (row.doing == doing || row.doing == Doing::kAny)) return row.code;
  }
  if (doing == Doing::kRead) return DosError::kReadFault;
  if (doing == Doing::kWrite) return DosError::kWriteFault;
  return kGeneralFailure;
}

std::string Join(const std::string& dir, std::string_view name);

// ---- Failure records -------------------------------------------------------------------------

FileFailure lastFailure;

std::string ErrnoWords(int err) { return std::strerror(err); }

// Records why a call on a path failed and answers its DOS code.
// A relative Linux path is made whole: the person reading it is not in the program's directory.
std::string WholePath(const std::string& linuxPath) {
  if (linuxPath.empty() || linuxPath[0] == '/') return linuxPath;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return linuxPath;
  return Join(cwd, linuxPath);
}

uint16_t Failed(std::string_view dosPath, const std::string& linuxPath, uint16_t code, std::string reason) {
  lastFailure.dosPath = std::string(dosPath);
  lastFailure.linuxPath = WholePath(linuxPath);
  lastFailure.code = code;
  lastFailure.reason = std::move(reason);
  return code;
}

std::string UnmappedDriveWords(std::string_view dosPath) {
  const char drive = dosPath.empty() ? '?' : (dosPath[0] >= 'a' && dosPath[0] <= 'z' ? static_cast<char>(dosPath[0] - 32) : dosPath[0]);
  return std::string("is on drive ") + drive + ":, which no GLENTARO_DRIVE_" + drive + " maps";
}

// ---- Fault injection -------------------------------------------------------------------------

struct Fault {
  FaultKind kind;
  int nth;
  uint16_t code;
  bool persistent;
  int calls;  // calls of this kind since the fault was injected
};
std::vector<Fault> faults;

// Counts one call of the kind; true (with the code) when an injected fault answers it.
bool FaultAnswers(FaultKind kind, uint16_t& code) {
  bool fired = false;
  for (size_t i = 0; i < faults.size();) {
    Fault& fault = faults[i];
    if (fault.kind != kind) {
      ++i;
      continue;
    }
    ++fault.calls;
    bool hit = fault.persistent ? fault.calls >= fault.nth : fault.calls == fault.nth;
    if (hit && !fired) {
      fired = true;
      code = fault.code;
    }
    if (hit && !fault.persistent) {
      faults.erase(faults.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return fired;
}

// FaultAnswers, at no cost beyond a look at the list while no fault is injected (every read and
// write of the run asks).
inline bool FaultFires(FaultKind kind, uint16_t& code) { return !faults.empty() && FaultAnswers(kind, code); }

// ---- DOS paths ---------------------------------------------------------------------------------

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

bool Exists(const std::string& linuxPath) {
  struct stat st;
  return lstat(linuxPath.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The entry of dir whose name equals name ignoring case; of several, the smallest name, so the
// answer does not depend on the order the directory happens to list them in.
bool FindIgnoringCase(const std::string& dir, std::string_view name, std::string& found) {
  DIR* stream = opendir(dir.empty() ? "." : dir.c_str());
  if (stream == nullptr) return false;
  bool any = false;
  while (struct dirent* entry = readdir(stream)) {
    std::string_view entryName(entry->d_name);
    if (SameNameIgnoringCase(entryName, name) && (!any || entryName < found)) {
      found = std::string(entryName);
      any = true;
    }
  }
  closedir(stream);
  return any;
}

// The DOS code for a failed call on a path: ENOENT is "path not found" when the directory the
// name lies in does not exist either.
uint16_t PathError(int err, const std::string& linuxPath, Doing doing = Doing::kAny) {
  if (err == ENOENT) {
    size_t slash = linuxPath.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      struct stat st;
      std::string dir = linuxPath.substr(0, slash);
      if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DosError::kPathNotFound;
    }
  }
  return MapErrno(err, doing);
}

// The read-only attribute: no write permission bit set at all.
bool ReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// DOS keeps no time of last access, and nothing here or in the host reads one. Without
// O_NOATIME a read of a record soon after a write of the same file stamps the access time anew,
// an inode update for each of the many small reads of a file that is being written. The kernel
// allows it only to the file's owner (or a privileged process): for anybody else the file is
// opened as usual.
int OpenRetryingInterrupts(const std::string& path, int flags, mode_t mode = 0) {
  const auto openWith = [&](int extra) {
    int fd;
    do {
      fd = open(path.c_str(), flags | O_CLOEXEC | extra, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  const int fd = openWith(O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  return openWith(0);
}

// The access modes of the handles opened here, by descriptor: known, and if so read-only. A
// handle that came from elsewhere (or lies beyond the table) is asked for its mode instead.
constexpr int kModeTableSize = 1024;
bool modeKnown[kModeTableSize] = {};
bool modeReadOnly[kModeTableSize] = {};

void NoteMode(int fd, int flags) {
  if (fd < 0 || fd >= kModeTableSize) return;
  modeKnown[fd] = true;
  modeReadOnly[fd] = (flags & O_ACCMODE) == O_RDONLY;
}

void ForgetMode(int fd) {
  if (fd >= 0 && fd < kModeTableSize) modeKnown[fd] = false;
}

// Whether the handle was opened for reading only; false with the DOS error when its mode
// cannot be had.
bool ReadOnlyHandle(Handle handle, bool& readOnly, uint16_t& code) {
  code = DosError::kNone;
  if (handle < kModeTableSize && modeKnown[handle]) {
    readOnly = modeReadOnly[handle];
    return true;
  }
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0) {
    code = MapErrno(errno, Doing::kAny);
    return false;
  }
  readOnly = (flags & O_ACCMODE) == O_RDONLY;
  return true;
}

// The Linux path a DOS path names, with a link at its end held to the rule of file_safety.h
// when asked for (flags then take O_NOFOLLOW: the path is the end of the chain).
uint16_t ResolveForUse(std::string_view dosPath, Links links, std::string& path, int& flags) {
  uint16_t code = 0;
  if (!ResolvePath(dosPath, path, code)) return Failed(dosPath, "", code, UnmappedDriveWords(dosPath));
  if (links == Links::kFollow) return DosError::kNone;
  std::string target, why;
  if (!FollowOwnLinks(path, target, why)) return Failed(dosPath, path, DosError::kAccessDenied, why);
  path = target;
  flags |= O_NOFOLLOW;
  return DosError::kNone;
}

// Opens an existing file; refuses directories, and read-only files when writing is asked for.
uint16_t OpenExisting(std::string_view dosPath, int flags, Links links, Handle& handle) {
  handle = kNoHandle;
  uint16_t code = 0;
  if (FaultFires(FaultKind::kOpen, code)) return code;
  std::string path;
  if ((code = ResolveForUse(dosPath, links, path, flags)) != DosError::kNone) return code;
  int fd = OpenRetryingInterrupts(path, flags);
  if (fd < 0) {
    const int err = errno;
    return Failed(dosPath, path, PathError(err, path), ErrnoWords(err));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Failed(dosPath, path, MapErrno(err, Doing::kAny), ErrnoWords(err));
  }
  if (S_ISDIR(st.st_mode) || ((flags & O_ACCMODE) != O_RDONLY && ReadOnlyMode(st.st_mode))) {
    close(fd);
    return Failed(dosPath, path, DosError::kAccessDenied,
                  S_ISDIR(st.st_mode) ? "it is a directory" : "it is read-only (no write permission at all)");
  }
  NoteMode(fd, flags);
  handle = fd;
  return DosError::kNone;
}

uint16_t Create(std::string_view dosPath, int flags, Links links, Handle& handle) {
  handle = kNoHandle;
  uint16_t code = 0;
  if (FaultFires(FaultKind::kCreate, code)) return code;
  std::string path;
  if ((code = ResolveForUse(dosPath, links, path, flags)) != DosError::kNone) return code;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (flags & O_EXCL) return Failed(dosPath, path, DosError::kFileExists, ErrnoWords(EEXIST));
    if (S_ISDIR(st.st_mode)) return Failed(dosPath, path, DosError::kAccessDenied, "it is a directory");
    if (ReadOnlyMode(st.st_mode)) {
      return Failed(dosPath, path, DosError::kAccessDenied, "it is read-only (no write permission at all)");
    }
  }
  int fd = OpenRetryingInterrupts(path, flags, NewFileMode(path));
  if (fd < 0) {
    const int err = errno;
    return Failed(dosPath, path, PathError(err, path), ErrnoWords(err));
  }
  NoteMode(fd, flags);
  handle = fd;
  return DosError::kNone;
}

bool FcntlLock(Handle handle, short type, uint32_t offset, uint32_t length, uint16_t& code) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for OFD locks
  int result;
  do {
    result = fcntl(handle, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  code = result == 0 ? DosError::kNone : MapErrno(errno, Doing::kLock);
  return result == 0;
}

}  // namespace

uint16_t DosErrorFromErrno(int err) { return MapErrno(err, Doing::kAny); }

bool ResolvePath(std::string_view dosPath, std::string& linuxPath, uint16_t& error) {
  error = DosError::kNone;
  std::string current;  // "" is the current directory
  std::string_view rest = dosPath;
  if (rest.size() >= 2 && rest[1] == ':' && AsciiUpper(rest[0]) >= 'A' && AsciiUpper(rest[0]) <= 'Z') {
    std::string variable = std::string("GLENTARO_DRIVE_") + AsciiUpper(rest[0]);
    const char* dir = std::getenv(variable.c_str());
    if (dir == nullptr || *dir == '\0') {
      linuxPath.clear();
      error = DosError::kPathNotFound;
      return false;
    }
    current = dir;
    // "X:NAME" and "X:\NAME" both name NAME in the drive's directory: the drive has no current
    // directory of its own here.
    rest.remove_prefix(2);
  } else if (!rest.empty() && IsSeparator(rest[0])) {
    current = "/";  // a Linux path as it stands (a leading backslash means the same root)
  }

  // Each component: the exact name when it exists, else an entry that matches it ignoring case,
  // else the name as given (a file about to be created, or a path that is not there).
  bool parentExists = true;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty()) continue;
    std::string exact = Join(current, component);
    if (parentExists && !Exists(exact) && component != "." && component != "..") {
      std::string found;
      if (FindIgnoringCase(current, component, found)) {
        current = Join(current, found);
        continue;
      }
      parentExists = false;
    }
    current = exact;
  }
  linuxPath = current;
  return true;
}

namespace {
bool writesRefused = false;
}  // namespace

uint16_t OpenFile(std::string_view dosPath, Handle& handle, Links links) {
  return OpenExisting(dosPath, writesRefused ? O_RDONLY : O_RDWR, links, handle);
}

uint16_t OpenFileReadOnly(std::string_view dosPath, Handle& handle, Links links) {
  return OpenExisting(dosPath, O_RDONLY, links, handle);
}

void SetWritesRefused(bool refused) { writesRefused = refused; }
bool WritesRefused() { return writesRefused; }

uint16_t CreateFile(std::string_view dosPath, Handle& handle, Links links) {
  if (writesRefused) return DosError::kWriteProtected;
  return Create(dosPath, O_RDWR | O_CREAT | O_TRUNC, links, handle);
}

uint16_t CreateNewFile(std::string_view dosPath, Handle& handle, Links links) {
  if (writesRefused) return DosError::kWriteProtected;
  return Create(dosPath, O_RDWR | O_CREAT | O_EXCL, links, handle);
}

uint16_t ReadAt(Handle handle, void* buffer, uint32_t position, uint32_t count, uint32_t& moved) {
  moved = 0;
  uint16_t code = 0;
  if (FaultFires(FaultKind::kRead, code)) return code;
  if (handle < 0) return DosError::kInvalidHandle;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (moved < count) {
    ssize_t got = pread(handle, bytes + moved, count - moved, static_cast<off_t>(position) + moved);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Failed("", "", MapErrno(err, Doing::kRead), ErrnoWords(err));
    }
    if (got == 0) break;  // end of file: the caller sees moved < count
    moved += static_cast<uint32_t>(got);
  }
  return DosError::kNone;
}

uint16_t WriteAt(Handle handle, const void* buffer, uint32_t position, uint32_t count, uint32_t& moved) {
  moved = 0;
  uint16_t code = 0;
  bool failed = FaultFires(FaultKind::kWrite, code);
  uint16_t ignored = 0;
  bool cutShort = FaultFires(FaultKind::kShortWrite, ignored);
  // A kill at this write, for the tests of what a kill -9 leaves: nothing more happens.
  if (failed && code == kFaultKill) raise(SIGKILL);
  if (failed) return code;
  if (writesRefused) return DosError::kWriteProtected;
  if (handle < 0) return DosError::kInvalidHandle;
  uint32_t wanted = cutShort ? count / 2 : count;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (moved < wanted) {
    ssize_t put = pwrite(handle, bytes + moved, wanted - moved, static_cast<off_t>(position) + moved);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Failed("", "", MapErrno(err, Doing::kWrite), ErrnoWords(err));
    }
    if (put == 0) return Failed("", "", DosError::kDiskFull, DosErrorText(DosError::kDiskFull));
    moved += static_cast<uint32_t>(put);
  }
  return DosError::kNone;
}

uint16_t FileSize(Handle handle, uint32_t& size) {
  size = 0;
  if (handle < 0) return DosError::kInvalidHandle;
  // The end's offset is the size, asked in the cheapest call there is (the lock of a host file
  // asks it every time); every read and write names its position, so the offset it leaves is
  // used by nothing.
  const off_t end = lseek(handle, 0, SEEK_END);
  if (end < 0) return MapErrno(errno, Doing::kAny);
  size = end > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
  return DosError::kNone;
}

uint16_t ReadWholeFile(std::string_view dosPath, std::string& contents, Links links) {
  contents.clear();
  Handle handle = kNoHandle;
  uint16_t error = OpenFileReadOnly(dosPath, handle, links);
  uint32_t size = 0;
  if (error == DosError::kNone) error = FileSize(handle, size);
  uint32_t moved = 0;
  if (error == DosError::kNone && size > 0) {
    contents.resize(size);
    error = ReadAt(handle, contents.data(), 0, size, moved);
  }
  CloseFile(handle);
  contents.resize(error == DosError::kNone ? moved : 0);
  return error;
}

uint16_t CommitFile(Handle handle) {
  uint16_t code = 0;
  if (FaultFires(FaultKind::kCommit, code)) return code;
  if (handle < 0) return DosError::kInvalidHandle;
  if (fsync(handle) != 0) {
    // A terminal, pipe or special file has nothing to commit.
    if (errno == EINVAL || errno == EROFS) return DosError::kNone;
    return MapErrno(errno, Doing::kWrite);
  }
  return DosError::kNone;
}

void CloseFile(Handle& handle) {
  ForgetMode(handle);
  if (handle >= 0) close(handle);  // not retried on EINTR: the descriptor is gone either way
  handle = kNoHandle;
}

uint16_t EraseFile(std::string_view dosPath) {
  if (writesRefused) return DosError::kWriteProtected;
  std::string path;
  uint16_t code = 0;
  if (!ResolvePath(dosPath, path, code)) return Failed(dosPath, "", code, UnmappedDriveWords(dosPath));
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Failed(dosPath, path, PathError(err, path), ErrnoWords(err));
  }
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && ReadOnlyMode(st.st_mode))) {
    return DosError::kAccessDenied;
  }
  if (unlink(path.c_str()) != 0) {
    const int err = errno;
    return Failed(dosPath, path, PathError(err, path), ErrnoWords(err));
  }
  return DosError::kNone;
}

uint16_t RenameFile(std::string_view fromDosPath, std::string_view toDosPath) {
  if (writesRefused) return DosError::kWriteProtected;
  std::string from, to;
  uint16_t code = 0;
  if (!ResolvePath(fromDosPath, from, code)) return Failed(fromDosPath, "", code, UnmappedDriveWords(fromDosPath));
  if (!ResolvePath(toDosPath, to, code)) return Failed(toDosPath, "", code, UnmappedDriveWords(toDosPath));
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) {
    const int err = errno;
    return Failed(fromDosPath, from, PathError(err, from), ErrnoWords(err));
  }
  if (rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return Failed(toDosPath, to, PathError(err, to), ErrnoWords(err));
  }
  return DosError::kNone;
}

uint16_t GetAttributes(std::string_view dosPath, FileAttributes& attributes) {
  attributes = FileAttributes{};
  std::string path;
  uint16_t code = 0;
  if (!ResolvePath(dosPath, path, code)) return Failed(dosPath, "", code, UnmappedDriveWords(dosPath));
  if (path.empty()) return Failed(dosPath, path, DosError::kFileNotFound, "no file is named");
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Failed(dosPath, path, PathError(err, path), ErrnoWords(err));
  }
  attributes.exists = true;
  attributes.directory = S_ISDIR(st.st_mode);
  attributes.readOnly = ReadOnlyMode(st.st_mode) || access(path.c_str(), W_OK) != 0;
  attributes.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
  return DosError::kNone;
}

uint16_t LockRange(Handle handle, uint32_t offset, uint32_t length) {
  uint16_t code = 0;
  if (FaultFires(FaultKind::kLock, code)) return code;
  if (handle < 0) return DosError::kInvalidHandle;
  if (length == 0) return DosError::kNone;  // fcntl would take a length of 0 as "to the end"
  // A write lock needs a handle open for writing; a read-only handle takes a read lock, which
  // still keeps every writer's lock out.
  bool readOnly = false;
  if (!ReadOnlyHandle(handle, readOnly, code)) return code;
  short type = readOnly ? F_RDLCK : F_WRLCK;
  FcntlLock(handle, type, offset, length, code);
  return code;
}

uint16_t UnlockRange(Handle handle, uint32_t offset, uint32_t length) {
  uint16_t code = 0;
  if (FaultFires(FaultKind::kUnlock, code)) return code;
  if (handle < 0) return DosError::kInvalidHandle;
  if (length == 0) return DosError::kNone;
  FcntlLock(handle, F_UNLCK, offset, length, code);
  return code;
}

const FileFailure& LastFileFailure() { return lastFailure; }

uint16_t NoteFileFailure(std::string_view dosPath, const std::string& linuxPath, uint16_t code, std::string reason) {
  if (reason.empty() && linuxPath.empty()) reason = UnmappedDriveWords(dosPath);
  return Failed(dosPath, linuxPath, code, std::move(reason));
}

FileFailure DescribePath(std::string_view dosPath, uint16_t code, std::string_view reason) {
  FileFailure failure;
  failure.dosPath = std::string(dosPath);
  uint16_t ignored = 0;
  if (!ResolvePath(dosPath, failure.linuxPath, ignored)) failure.linuxPath.clear();
  failure.linuxPath = WholePath(failure.linuxPath);
  failure.code = code;
  failure.reason = std::string(reason);
  return failure;
}

std::string FailureText(std::string_view name, const FileFailure& failure) {
  std::string text;
  if (name.empty()) {
    size_t slash = failure.dosPath.find_last_of("\\/:");
    name = slash == std::string::npos ? std::string_view(failure.dosPath)
                                      : std::string_view(failure.dosPath).substr(slash + 1);
  }
  text = std::string(name) + ":";
  // A bare name says nothing that the Linux path does not say better.
  const bool bareName = failure.dosPath == name && !failure.linuxPath.empty();
  if (!failure.dosPath.empty() && !bareName) text += " " + failure.dosPath;
  // An unmapped drive resolves to nothing: its reason reads on from the DOS path.
  if (failure.linuxPath.empty() && !failure.dosPath.empty() && failure.reason.rfind("is on drive", 0) == 0) {
    return text + " " + failure.reason;
  }
  if (!failure.linuxPath.empty() && failure.linuxPath != failure.dosPath) {
    text += failure.dosPath.empty() || bareName ? " " + failure.linuxPath : " (" + failure.linuxPath + ")";
  }
  return text + ": " + (failure.reason.empty() ? DosErrorText(failure.code) : failure.reason);
}

void InjectFault(FaultKind kind, int nth, uint16_t code, bool persistent) {
  faults.push_back(Fault{kind, nth < 1 ? 1 : nth, code, persistent, 0});
}

void ClearFaults() { faults.clear(); }

}  // namespace platform
