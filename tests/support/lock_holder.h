// Test support: another node holding a file's header lock, in a process of its own.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// A child process that locks the 12-byte header region of a file through its own handle, as a
// host node does. Start forks it and returns once the lock is held (false when it could not be
// taken within ten seconds); it keeps the lock until Release, or for holdMs when that is above
// 0, writing that it lets go just before it does.
class LockHolder {
 public:
  LockHolder() = default;
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder();

  bool Start(const std::string& path, int holdMs = 0);
  // True when the holder has already written that it lets go (a look that does not wait).
  bool HasReleased();
  // Lets the holder go and waits for its end: its exit code, -1 when it was not running.
  int Release();

 private:
  pid_t pid_ = 0;
  int go_ = -1;
  int released_[2] = {-1, -1};
};

}  // namespace testsupport
