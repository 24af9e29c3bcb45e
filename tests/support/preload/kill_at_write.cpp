// Test support, preloaded into glentaro (LD_PRELOAD) by the kill tests: it counts the process's
// writes to regular files (the host's files, GLENTARO.LOG, GLENTARO.DB and its WAL), and either
// kills the process with SIGKILL in place of a chosen one, or notes every one in a trace, so that
// a test can choose its kill points by what each write is.
//
//   GLENTARO_KILL_AT_WRITE=N    SIGKILL instead of the Nth write (1-based); nothing of it is
//                               written, and no exit step runs
//   GLENTARO_WRITE_TRACE=path   one line per write: "<file name> <offset> <size> <mark>", the mark
//                               "c" for the frame header of an SQLite WAL frame that ends a commit,
//                               else "-"
//
// Writes to the standard streams (fd 0..2) and to anything but a regular file are not counted.
// Only what libc offers the program is wrapped: write, pwrite, pwrite64 and writev.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);

long writesSeen = 0;
long killAt = -1;         // -1: not read yet; 0: never
int traceFd = -1;

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void Configure() {
  if (killAt >= 0) return;
  const char* at = std::getenv("GLENTARO_KILL_AT_WRITE");
  killAt = at != nullptr ? std::atol(at) : 0;
  const char* trace = std::getenv("GLENTARO_WRITE_TRACE");
  if (trace != nullptr && *trace != '\0') traceFd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Counts a write that is about to be made; kills the process when it is the chosen one.
void Before(int fd, const void* bytes, size_t size, long long offset) {
  Configure();
  if (fd <= 2 || fd == traceFd) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  ++writesSeen;
  if (traceFd >= 0) {
    char link[64];
    char path[512] = "?";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, path, sizeof path - 1);
    if (got > 0) path[got] = '\0';
    const char* name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    const size_t nameLength = std::strlen(name);
    const auto* frame = static_cast<const unsigned char*>(bytes);
    const bool commit = nameLength > 4 && std::strcmp(name + nameLength - 4, "-wal") == 0 && size == 24 &&
                        (frame[4] | frame[5] | frame[6] | frame[7]) != 0;
    char line[640];
    const int length = std::snprintf(line, sizeof line, "%s %lld %zu %s\n", name, offset, size, commit ? "c" : "-");
    Next<WriteFn>("write")(traceFd, line, static_cast<size_t>(length));
  }
  if (killAt > 0 && writesSeen == killAt) kill(getpid(), SIGKILL);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t size) {
  Before(fd, bytes, size, static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
  return Next<WriteFn>("write")(fd, bytes, size);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  Before(fd, bytes, size, static_cast<long long>(offset));
  return Next<PwriteFn>("pwrite")(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
  Before(fd, bytes, size, static_cast<long long>(offset));
  return Next<PwriteFn>("pwrite64")(fd, bytes, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += parts[i].iov_len;
  Before(fd, count > 0 ? parts[0].iov_base : nullptr, size, static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
  return Next<WritevFn>("writev")(fd, parts, count);
}

}  // extern "C"
