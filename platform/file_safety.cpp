// The modes, links and owners of the files the programs make and write (see file_safety.h).
#include "platform/file_safety.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// The longest chain of links followed, as the kernel's own limit.
constexpr int kMostLinks = 40;

// The end of every refusal's words.
constexpr const char* kNotFollowed = " or to root: not followed";

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string OwnerName(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string ModeText(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", mode & 0777);
  return text;
}

// The bits of the file open as model, for a file that must be no more open than it; the owner
// keeps reading and writing whatever the model's own mode.
struct Model {
  uint32_t bits = 0600;
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
};

Model ModelOf(Handle model) {
  Model found;
  struct stat st;
  if (model < 0 || fstat(model, &st) != 0) return found;
  found.bits = (st.st_mode & 0666 & ~0002u) | 0600;
  found.owner = st.st_uid;
  found.group = st.st_gid;
  return found;
}

// Makes the missing file empty with the model's bits (the umask does not apply: the bits are
// the model's) and its group where this process may set it. Root gives it the model's owner as
// well: a run as root once must not leave a journal that the BBS's own account cannot write.
// Answers the errno, 0 when made.
int CreatePrivate(const std::string& path, const Model& model) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, model.bits);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  fchmod(fd, model.bits);
  const uid_t owner = geteuid() == 0 ? model.owner : static_cast<uid_t>(-1);
  // A group this process is no member of is refused by the kernel: the file keeps ours.
  if (model.group != static_cast<gid_t>(-1) && fchown(fd, owner, model.group) != 0) {
    // left with ours
  }
  close(fd);
  return 0;
}

}  // namespace

uint32_t NewFileMode(const std::string& linuxPath) {
  struct stat st;
  if (stat(DirectoryOf(linuxPath).c_str(), &st) != 0) return 0644;
  return (0666 & st.st_mode & ~0002u) | 0600;
}

bool FollowOwnLinks(const std::string& linuxPath, std::string& target, std::string& why) {
  std::string current = linuxPath;
  for (int links = 0; links < kMostLinks; ++links) {
    struct stat link;
    if (lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      target = current;
      return true;
    }
    const std::string dir = DirectoryOf(current);
    struct stat owner;
    char to[4096];
    const ssize_t size = readlink(current.c_str(), to, sizeof to - 1);
    if (stat(dir.c_str(), &owner) != 0 || size < 0) {
      why = std::string("it is a symbolic link that cannot be looked at: ") + std::strerror(errno);
      return false;
    }
    const std::string next(to, static_cast<size_t>(size));
    if (link.st_uid != owner.st_uid && link.st_uid != 0) {
      why = "it is a symbolic link to " + next + " that belongs to " + OwnerName(link.st_uid) +
            ", not to the directory's owner " + OwnerName(owner.st_uid) + kNotFollowed;
      if (current != linuxPath) why = "its chain of links has " + current + ", " + why.substr(6);
      return false;
    }
    current = !next.empty() && next[0] == '/' ? next : dir + "/" + next;
  }
  why = std::strerror(ELOOP);
  return false;
}

void KeepNoWiderThan(std::string_view dosPath, Handle handle) {
  std::string path;
  uint16_t code = DosError::kNone;
  struct stat old, made;
  if (!ResolvePath(dosPath, path, code) || stat(path.c_str(), &old) != 0 || fstat(handle, &made) != 0) return;
  const mode_t narrower = made.st_mode & old.st_mode & 0777;
  if (narrower != (made.st_mode & 0777)) fchmod(handle, narrower | 0600);
}

bool IsLinkRefusal(const FileFailure& failure) {
  return failure.code == DosError::kAccessDenied && failure.reason.ends_with(kNotFollowed);
}

uint16_t OwnFilePath(std::string_view dosPath, std::string& linuxPath) {
  std::string path;
  uint16_t code = DosError::kNone;
  if (!ResolvePath(dosPath, path, code)) return NoteFileFailure(dosPath, "", code, "");
  std::string why;
  if (!FollowOwnLinks(path, linuxPath, why)) return NoteFileFailure(dosPath, path, DosError::kAccessDenied, why);
  return DosError::kNone;
}

uint16_t PreparePrivateFile(const std::string& linuxPath, Handle model, Missing missing, PrivateFile& file) {
  file = PrivateFile{};
  std::string why;
  if (!FollowOwnLinks(linuxPath, file.path, why)) {
    return NoteFileFailure(linuxPath, linuxPath, DosError::kAccessDenied, why);
  }
  const Model like = ModelOf(model);
  const uint32_t bits = like.bits;
  struct stat st;
  if (lstat(file.path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT && missing == Missing::kFine) return DosError::kNone;
    if (err == ENOENT && missing == Missing::kCreate) {
      err = CreatePrivate(file.path, like);
      if (err == 0) return DosError::kNone;
    } else if (err == ENOENT) {
      // Made by SQLite when it is needed: the directory must take it.
      const std::string dir = DirectoryOf(file.path);
      if (access(dir.c_str(), W_OK | X_OK) == 0) return DosError::kNone;
      err = errno;
      char cwd[4096];
      const std::string where = dir != "." ? dir : getcwd(cwd, sizeof cwd) != nullptr ? cwd : dir;
      return NoteFileFailure(linuxPath, file.path, DosErrorFromErrno(err),
                             std::string(std::strerror(err)) + " (it cannot be made in " + where + ")");
    }
    return NoteFileFailure(linuxPath, file.path, DosErrorFromErrno(err), std::strerror(err));
  }
  file.exists = true;
  if (S_ISDIR(st.st_mode)) return NoteFileFailure(linuxPath, file.path, DosError::kAccessDenied, "it is a directory");
  if ((st.st_mode & 0222) == 0) {
    return NoteFileFailure(linuxPath, file.path, DosError::kWriteProtected, "it is read-only (no write permission at all)");
  }
  int fd;
  do {
    fd = open(file.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return NoteFileFailure(linuxPath, file.path, DosErrorFromErrno(err),
                           std::string(std::strerror(err)) + " (it belongs to " + OwnerName(st.st_uid) + ", mode " +
                               ModeText(st.st_mode) + ")");
  }
  const uint32_t mode = st.st_mode & 0777;
  if ((mode & ~bits) != 0 && fchmod(fd, mode & bits) == 0) {
    file.narrowed = true;
    file.modeBefore = mode;
    file.modeAfter = mode & bits;
  }
  close(fd);
  return DosError::kNone;
}

bool WritableByEveryone(std::string_view dosPath, std::string& linuxPath) {
  uint16_t code = DosError::kNone;
  if (!ResolvePath(dosPath, linuxPath, code)) return false;
  if (linuxPath.empty() || linuxPath == ".") {
    char cwd[4096];
    linuxPath = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  } else {
    linuxPath = DescribePath(dosPath, 0, "").linuxPath;
  }
  struct stat st;
  return stat(linuxPath.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

}  // namespace platform
