// The words of DOS error codes, in one table. They are said as a Linux user knows them: a DOS
// "path not found" is a directory that is not there, "access denied" is the permission the
// file system refused.
#include "platform/error_text.h"

#include "platform/dos_file.h"

namespace platform {

namespace {

struct ErrorWords {
  uint16_t code;
  const char* words;
};

constexpr ErrorWords kErrorWords[] = {
    {1, "the file system has no byte-range locks"},
    {DosError::kFileNotFound, "no such file"},
    {DosError::kPathNotFound, "no such directory"},
    {DosError::kTooManyOpenFiles, "too many open files"},
    {DosError::kAccessDenied, "permission denied"},
    {DosError::kInvalidHandle, "invalid handle"},
    {17, "not on the same file system"},
    {DosError::kWriteProtected, "read-only"},
    {DosError::kWriteFault, "write fault"},
    {DosError::kReadFault, "read fault"},
    {31, "general failure"},
    {DosError::kSharingViolation, "the file is in use"},
    {DosError::kLockViolation, "locked by another program"},
    {36, "too many locks"},
    {DosError::kDiskFull, "disk full"},
    {DosError::kFileExists, "the file already exists"},
    {100, "the file ended early"},
    {101, "the disk took less than was written (disk full?)"},
};

}  // namespace

std::string DosErrorText(uint16_t code) {
  for (const ErrorWords& row : kErrorWords) {
    if (row.code == code) return row.words;
  }
  return "DOS error " + std::to_string(code);
}

}  // namespace platform
