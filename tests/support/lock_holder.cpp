// Test support: another node holding a file's header lock (see lock_holder.h).
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/dos_file.h"

namespace testsupport {

bool LockHolder::Start(const std::string& path, int holdMs) {
  std::signal(SIGPIPE, SIG_IGN);   // Release may write to a holder that has already gone
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(released_) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    platform::Handle handle = platform::kNoHandle;
    if (platform::OpenFile(path, handle) != 0) _exit(3);
    // As a node does, it asks again while somebody else holds the lock for a moment (a run
    // writing a record), for up to ten seconds.
    int tries = 0;
    while (platform::LockRange(handle, 0, 12) != 0) {
      if (++tries > 10000) _exit(3);
      usleep(1000);
    }
    char byte = 'L';
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    if (holdMs > 0) {
      usleep(static_cast<useconds_t>(holdMs) * 1000);
    } else if (read(go[0], &byte, 1) != 1) {
      _exit(5);
    }
    byte = 'R';
    if (write(released_[1], &byte, 1) != 1) _exit(6);
    platform::UnlockRange(handle, 0, 12);
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  close(released_[1]);
  go_ = go[1];
  char byte = 0;
  const bool locked = read(ready[0], &byte, 1) == 1 && byte == 'L';
  close(ready[0]);
  return locked;
}

bool LockHolder::HasReleased() {
  int flags = fcntl(released_[0], F_GETFL);
  fcntl(released_[0], F_SETFL, flags | O_NONBLOCK);
  char byte = 0;
  bool released = read(released_[0], &byte, 1) == 1;
  fcntl(released_[0], F_SETFL, flags);
  return released;
}

int LockHolder::Release() {
  if (pid_ <= 0) return -1;
  char byte = 'G';
  if (write(go_, &byte, 1) != 1) {
  }   // the holder may be gone already
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  close(go_);
  close(released_[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LockHolder::~LockHolder() {
  if (pid_ > 0) Release();
}

}  // namespace testsupport
