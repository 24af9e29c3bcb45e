// Test support, preloaded into glentaro (LD_PRELOAD) by the kill tests: it counts the process's
// writes to regular files (the host's files, GLENTARO.LOG, GLENTARO.DB and its WAL), and either
// kills the process with SIGKILL in place of a chosen one, makes a chosen one (or a chosen read)
// fail, or notes every one in a trace, so that a test can choose its points by what each write is.
//
//   GLENTARO_KILL_AT_WRITE=N    SIGKILL instead of the Nth write (1-based); nothing of it is
//                               written, and no exit step runs
//   GLENTARO_WRITE_TRACE=path   one line per write: "<file name> <offset> <size> <mark>", the mark
//                               "c" for the frame header of an SQLite WAL frame that ends a commit,
//                               else "-"
//   GLENTARO_FAIL_AT_WRITE=N    the Nth write fails with EIO instead of being made (a disk that
//                               gave out), and the program goes on to its own end
//   GLENTARO_FAIL_READ=NAME:N   the Nth read of a file named NAME (read, pread) fails with EIO
//
// Writes to the standard streams (fd 0..2) and to anything but a regular file are not counted.
// Only what libc offers the program is wrapped: write, pwrite, pwrite64 and writev.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);

long writesSeen = 0;
long killAt = -1;         // -1: not read yet; 0: never
long failAt = 0;
char failReadName[256] = "";
long failReadAt = 0;
long readsSeen = 0;
int traceFd = -1;

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void Configure() {
  if (killAt >= 0) return;
  const char* at = std::getenv("GLENTARO_KILL_AT_WRITE");
  killAt = at != nullptr ? std::atol(at) : 0;
  const char* fail = std::getenv("GLENTARO_FAIL_AT_WRITE");
  failAt = fail != nullptr ? std::atol(fail) : 0;
  const char* failRead = std::getenv("GLENTARO_FAIL_READ");
  const char* colon = failRead != nullptr ? std::strrchr(failRead, ':') : nullptr;
  if (colon != nullptr && static_cast<size_t>(colon - failRead) < sizeof failReadName) {
    std::memcpy(failReadName, failRead, static_cast<size_t>(colon - failRead));
    failReadName[colon - failRead] = '\0';
    failReadAt = std::atol(colon + 1);
  }
  const char* trace = std::getenv("GLENTARO_WRITE_TRACE");
  if (trace != nullptr && *trace != '\0') traceFd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// The name of the file open on fd, without its directory, into path.
const char* FileName(int fd, char (&path)[512]) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::strcpy(path, "?");
  const ssize_t got = readlink(link, path, sizeof path - 1);
  if (got > 0) path[got] = '\0';
  const char* name = std::strrchr(path, '/');
  return name != nullptr ? name + 1 : path;
}

// Counts a write that is about to be made; kills the process when it is the chosen one. True
// when the write is to fail instead.
bool Before(int fd, const void* bytes, size_t size, long long offset) {
  Configure();
  if (fd <= 2 || fd == traceFd) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  ++writesSeen;
  if (traceFd >= 0) {
    char path[512];
    const char* name = FileName(fd, path);
    const size_t nameLength = std::strlen(name);
    const auto* frame = static_cast<const unsigned char*>(bytes);
    const bool commit = nameLength > 4 && std::strcmp(name + nameLength - 4, "-wal") == 0 && size == 24 &&
                        (frame[4] | frame[5] | frame[6] | frame[7]) != 0;
    char line[640];
    const int length = std::snprintf(line, sizeof line, "%s %lld %zu %s\n", name, offset, size, commit ? "c" : "-");
    Next<WriteFn>("write")(traceFd, line, static_cast<size_t>(length));
  }
  if (killAt > 0 && writesSeen == killAt) kill(getpid(), SIGKILL);
  return failAt > 0 && writesSeen == failAt;
}

// Counts a read of the file named in GLENTARO_FAIL_READ; true when it is the one to fail.
bool ReadFails(int fd) {
  Configure();
  if (failReadAt <= 0 || fd <= 2) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char path[512];
  if (std::strcmp(FileName(fd, path), failReadName) != 0) return false;
  return ++readsSeen == failReadAt;
}

using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

// A write or read made to fail: EIO, as a disk that gave out answers.
ssize_t Failed() {
  errno = EIO;
  return -1;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t size) {
  if (Before(fd, bytes, size, static_cast<long long>(lseek(fd, 0, SEEK_CUR)))) return Failed();
  return Next<WriteFn>("write")(fd, bytes, size);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  if (Before(fd, bytes, size, static_cast<long long>(offset))) return Failed();
  return Next<PwriteFn>("pwrite")(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
  if (Before(fd, bytes, size, static_cast<long long>(offset))) return Failed();
  return Next<PwriteFn>("pwrite64")(fd, bytes, size, offset);
}

ssize_t read(int fd, void* bytes, size_t size) {
  if (ReadFails(fd)) return Failed();
  return Next<ReadFn>("read")(fd, bytes, size);
}

ssize_t pread(int fd, void* bytes, size_t size, off_t offset) {
  if (ReadFails(fd)) return Failed();
  return Next<PreadFn>("pread")(fd, bytes, size, offset);
}

ssize_t pread64(int fd, void* bytes, size_t size, off_t offset) {
  if (ReadFails(fd)) return Failed();
  return Next<PreadFn>("pread64")(fd, bytes, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += parts[i].iov_len;
  if (Before(fd, count > 0 ? parts[0].iov_base : nullptr, size, static_cast<long long>(lseek(fd, 0, SEEK_CUR)))) {
    return Failed();
  }
  return Next<WritevFn>("writev")(fd, parts, count);
}

}  // extern "C"
