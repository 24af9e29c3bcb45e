// What a file looks like from outside, for noticing that somebody wrote it: its size and the
// time of its last change (status change, which every write moves on).
//
// On Linux since 6.13, on the local file systems that keep fine-grained change times (ext4, xfs,
// btrfs, tmpfs), the first change after somebody asked for the time gets a time of its own: a
// stamp taken, then any write by any process, then a second stamp, never compare equal. Where
// the file system keeps coarse times, writes within the same tick of its clock (a few
// milliseconds) can leave the time as it was; callers that rely on the stamp compare more than it.
#pragma once

#include <cstdint>

#include "platform/dos_file.h"

namespace platform {

struct FileStamp {
  uint64_t size = 0;
  int64_t changedSeconds = 0;
  int64_t changedNanoseconds = 0;
};

inline bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.changedSeconds == b.changedSeconds && a.changedNanoseconds == b.changedNanoseconds;
}

// The stamp of an open file; a DOS error code when it cannot be had (the stamp is then zero).
uint16_t GetFileStamp(Handle handle, FileStamp& stamp);

}  // namespace platform
