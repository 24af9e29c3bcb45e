// The size and change time of an open file (see file_stamp.h).
#include "platform/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

uint16_t GetFileStamp(Handle handle, FileStamp& stamp) {
  stamp = FileStamp{};
  if (handle < 0) return DosError::kInvalidHandle;
  struct stat st;
  if (fstat(handle, &st) != 0) return DosErrorFromErrno(errno);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.changedSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  stamp.changedNanoseconds = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return DosError::kNone;
}

}  // namespace platform
