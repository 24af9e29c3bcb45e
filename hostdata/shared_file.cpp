// Shared access to the host's record files: open, the header lock, blocks and records with
// bounded waits, the free-record chain, and the fixed error reports.
//
// Several of the host's nodes keep these files open while we work on them. Every change to a
// file's free chain, from the first read of FreeHead to the last write, is made inside one
// LockFile/UnlockFile bracket: a node that took the lock in between could allocate the record we
// had read as the head, and our write of the header would then hang the chain on a record in use
// or lose the records the node added. Callers that change more (a name tree, a message base)
// bracket the whole change with LockFile/UnlockFile, and everything inside nests under that lock.
// When the lock cannot be had, the change is abandoned before anything is written.
//
// The chain is never trusted. A record is taken off it only when it is marked free and the record
// its NextFree names is either none or another whole record marked free; anything else is a
// damaged chain, reported before a byte is written. Without the second test a chain that loops,
// or runs through a record in use, would leave FreeHead on a record in use for the host's next
// allocation to overwrite.
//
// A file whose length is not a whole number of records ends in the remains of a record that a
// node was appending when it died (or is appending now). Those bytes are no record: they are
// never handed out or linked, and growth puts its new records after them, leaving the partial
// slot as lost free space rather than writing over it.
//
// On Linux every descriptor of a file sees its current size, so a record that another node
// appended is readable at once; ResyncSize only makes the next count ask for the size again and
// never copies bytes (a copy would overwrite whatever another node wrote in between). Under the
// lock the size is asked for once: growth, ours or another node's, happens only under it. The
// nodes only ever append, so a record within the size last seen is in the file: bounds are held
// to that size and the size asked for again only for a record beyond it.
#include "hostdata/shared_file.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hostdata/multitasker.h"
#include "platform/bytes.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"

namespace hostdata {

bool LockingEnabled = false;
bool DeclineAfterLockTimeout = false;
platform::FileFailure OpenFailure;

namespace {

// The DOS version the layer runs under, as DOS reports it (major, minor). Linux offers every
// service this layer needs, as DOS 7.10 did.
uint8_t DosMajor = 7;
uint8_t DosMinor = 10;

constexpr int kLockAttempts = 46;
constexpr int kBlockAttempts = 121;    // first try and 120 waits
constexpr int16_t kRetryTicks = 9;     // about half a second

uint32_t LockCalls = 0;
uint32_t UnlockCalls = 0;
int32_t LockWaitTicks = 0;
std::vector<LockedOutFile> LockedOut;
uint32_t StepNumber = 1;

LockedOutFile* FindLockedOut(const SharedFile& f) {
  if (!DeclineAfterLockTimeout) return nullptr;
  for (LockedOutFile& file : LockedOut) {
    if (file.path == f.path) return &file;
  }
  return nullptr;
}

// The file's own name in a DOS or Linux path: what a person sees in the waiting line.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("\\/:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Counts one wait of kRetryTicks for another node; the wait that reaches kWaitShownTicks shows
// (and logs) once what is waited for. The count is in ticks, not read from a clock, so the
// line comes after the same number of waits on every clock and in tests without delays.
void CountWait(int32_t& ticks, const std::string& fileName, const char* what) {
  const bool shownBefore = ticks >= kWaitShownTicks;
  ticks += kRetryTicks;
  if (shownBefore || ticks < kWaitShownTicks || fileName.empty()) return;
  const std::string line = "Waiting for " + BaseName(fileName) + ": another node holds " + what;
  if (platform::WhereX() != 1) platform::WriteLn();
  platform::Write(line);
  platform::WriteLn();
  platform::LogFailure(line);
}

// Whole seconds of a number of ticks.
int32_t TickSeconds(int32_t ticks) { return static_cast<int32_t>((static_cast<int64_t>(ticks) * 10 + 91) / 182); }

bool WaitedOut(uint16_t code) {
  return code == platform::DosError::kAccessDenied || code == platform::DosError::kLockViolation;
}

// Reads the 6-byte prefix of a record (Status, one byte, NextFree).
bool ReadPrefix(SharedFile& f, uint32_t recordNo, uint8_t* prefix) {
  return ReadBlock(f, prefix, RecordPosition(f, recordNo), kRecordPrefixSize);
}
bool WritePrefix(SharedFile& f, uint32_t recordNo, const uint8_t* prefix) {
  return WriteBlock(f, prefix, RecordPosition(f, recordNo), kRecordPrefixSize);
}

uint32_t CurrentSize(SharedFile& f) {
  if (f.LockDepth > 0 && f.SizeKnown) return f.KnownSize;
  uint32_t size = 0;
  uint16_t code = platform::FileSize(f.handle, size);
  if (code != 0) ReportFileError(f, "READ", code);
  if (code == 0) f.SizeSeen = size;
  if (code == 0 && f.LockDepth > 0) {
    f.SizeKnown = true;
    f.KnownSize = size;
  }
  return size;
}

// Takes the head of the free chain, recordNo, off the chain: its Status becomes 00h and the
// header's FreeHead its successor. Called under the file's lock with a fresh header copy. The
// head must be a whole record marked free, and its successor none or another whole record
// marked free (not the head itself); otherwise the chain is damaged, which ends the program, and
// nothing is written. record, when given (RecordSize bytes, Status 00h), is written whole in
// place of the mark. False then, or when a read or write failed.
bool TakeFreeHead(SharedFile& f, uint32_t recordNo, const uint8_t* record) {
  uint8_t prefix[kRecordPrefixSize];
  if (recordNo == 0 || !RecordInFile(f, recordNo) || !ReadPrefix(f, recordNo, prefix) ||
      prefix[kRecordStatusOfs] != kStatusFree) {
    ReportDamagedFile(f, "free chain");
    return false;
  }
  const uint32_t next = platform::GetU32Le(prefix + kRecordNextFreeOfs);
  if (next != 0) {
    uint8_t nextPrefix[kRecordPrefixSize];
    if (next == recordNo || !RecordInFile(f, next) || !ReadPrefix(f, next, nextPrefix) ||
        nextPrefix[kRecordStatusOfs] != kStatusFree) {
      ReportDamagedFile(f, "free chain");
      return false;
    }
  }
  // The header lets go of the record before its mark changes: a write that fails between the two
  // leaves a free record that nothing points at (lost space), never a FreeHead naming a record in
  // use, and a failed header write leaves the file as it was.
  SetFreeHead(f, next);
  if (!WriteHeader(f)) return false;
  if (record != nullptr) return WriteRecord(f, recordNo, record);
  prefix[kRecordStatusOfs] = kStatusInUse;
  return WritePrefix(f, recordNo, prefix);
}

}  // namespace

// The number of the first record that would begin at or beyond the end of the file: where
// growth writes. A partial last record lies before it and is left alone.
uint32_t FirstSlotPastEnd(SharedFile& f) {
  uint32_t size = CurrentSize(f);
  if (f.RecordSize == 0 || size <= f.DataStart) return 1;
  uint32_t bytes = size - f.DataStart;
  uint32_t slots = bytes / f.RecordSize + (bytes % f.RecordSize != 0 ? 1 : 0);
  return slots + 1;
}

uint32_t FreeHead(const SharedFile& f) { return platform::GetU32Le(f.header + kHeaderFreeHeadOfs); }
void SetFreeHead(SharedFile& f, uint32_t recordNo) {
  platform::PutU32Le(f.header + kHeaderFreeHeadOfs, recordNo);
}

void SharedFileInit() {
  DosMajor = 7;
  DosMinor = 10;
  LockingEnabled = false;
  DeclineAfterLockTimeout = false;
  LockedOut.clear();
  StepNumber = 1;
}

void NextStep() { ++StepNumber; }

bool LockGaveOut(const SharedFile& f) { return FindLockedOut(f) != nullptr; }

bool DeclineStep(const SharedFile& f) {
  LockedOutFile* file = FindLockedOut(f);
  if (file == nullptr) return false;
  if (file->lastStep != StepNumber) ++file->steps;
  file->lastStep = StepNumber;
  return true;
}

const std::vector<LockedOutFile>& LockedOutFiles() { return LockedOut; }

bool ReportShareError(uint16_t code) {
  const char* message = nullptr;
  switch (code) {
    case 1: message = "Share not detected.  Load SHARE.EXE or equivalent."; break;
    case 6: message = "Invalid file handle"; break;
    case 36: message = "SHARE buffer overflow"; break;
    default: return false;   // the caller waits and tries again
  }
  platform::Failure failure;
  failure.kind = platform::FailureKind::kShare;
  failure.file.code = code;
  failure.what = message;
  platform::NoteFailure(failure);
  return true;
}

uint16_t LockRegion(int op, platform::Handle handle, uint32_t offset, uint32_t length) {
  return LockRegion(op, handle, offset, length, std::string());
}

int32_t LastLockWaitTicks() { return LockWaitTicks; }

uint16_t LockRegion(int op, platform::Handle handle, uint32_t offset, uint32_t length,
                    const std::string& fileName) {
  LockWaitTicks = 0;
  if (!LockingEnabled) return 0;
  if (DosMajor < 3 || (DosMajor == 3 && DosMinor < 30)) {
    platform::Failure failure;
    failure.kind = platform::FailureKind::kDosVersion;
    failure.file.code = platform::DosError::kInvalidFunction;
    platform::NoteFailure(failure);
    return platform::DosError::kInvalidFunction;
  }
  if (op == 0) {
    ++LockCalls;
  } else {
    ++UnlockCalls;
  }
  uint16_t result = 0;
  int failures = 0;
  do {
    result = op == 0 ? platform::LockRange(handle, offset, length)
                     : platform::UnlockRange(handle, offset, length);
    if (result != 0) {
      if (ReportShareError(result)) return result;
      Delay(kRetryTicks);
      CountWait(LockWaitTicks, fileName, "its lock");
      ++failures;
    }
  } while (result != 0 && failures < kLockAttempts);
  return result;
}

bool LockFile(SharedFile& f) {
  if (f.LockDepth > 0) {
    ++f.LockDepth;
    return true;
  }
  // A lock that gave out earlier in the run is not waited for again; the caller abandons its
  // step as after any refused lock. After the program's failure nothing is written that a lock
  // would be needed for, and no node is waited for.
  if (platform::FailurePending() || DeclineStep(f)) return false;
  uint16_t code = LockRegion(0, f.handle, 0, kFileHeaderSize, f.path);
  if (code == 0) {
    f.LockDepth = 1;
    f.HeldHeadSize = 0;
    f.SizeKnown = false;   // another node may have grown the file since our last hold
    return true;
  }
  if (DeclineAfterLockTimeout) LockedOut.push_back(LockedOutFile{f.path, LockWaitTicks, 0, StepNumber});
  ReportFileError(f, "LOCK", code);
  return false;
}

bool TryLockFile(SharedFile& f) {
  if (f.LockDepth > 0) {
    ++f.LockDepth;
    return true;
  }
  if (LockGaveOut(f)) return false;
  if (LockingEnabled) {
    // Where the lock needs a DOS that has none, the waiting LockFile says so.
    if (DosMajor < 3 || (DosMajor == 3 && DosMinor < 30)) return false;
    ++LockCalls;
    if (platform::LockRange(f.handle, 0, kFileHeaderSize) != 0) return false;
  }
  f.LockDepth = 1;
  f.HeldHeadSize = 0;
  f.SizeKnown = false;
  return true;
}

void UnlockFile(SharedFile& f) {
  if (f.LockDepth <= 0) return;
  --f.LockDepth;
  if (f.LockDepth > 0) return;
  f.SizeKnown = false;
  f.HeldHeadSize = 0;
  uint16_t code = LockRegion(1, f.handle, 0, kFileHeaderSize, f.path);
  if (code != 0) ReportFileError(f, "UNLOCK", code);
}

bool ReadBlock(SharedFile& f, void* buffer, uint32_t position, uint32_t count) {
  // After a failure that ends the program every read fails: what it would find is not used.
  if (platform::FailurePending()) {
    std::fill_n(static_cast<uint8_t*>(buffer), count, uint8_t{0});
    return false;
  }
  if (f.LockDepth > 0 && count <= f.HeldHeadSize && position <= f.HeldHeadSize - count) {
    std::copy_n(f.heldHead + position, count, static_cast<uint8_t*>(buffer));
    return true;
  }
  bool first = true;
  int waits = 0;
  int32_t waitedTicks = 0;
  uint16_t code = 0;
  bool again = false;
  do {
    uint32_t moved = 0;
    code = platform::ReadAt(f.handle, buffer, position, count, moved);
    if (code == 0 && moved < count) code = kShortRead;
    again = false;
    if (code == kShortRead && first) {
      ResyncSize(f);
      again = true;
    }
    if (WaitedOut(code)) {
      Delay(kRetryTicks);
      CountWait(waitedTicks, f.path, "a record of it locked");
      ++waits;
    }
    first = false;
  } while (again || (WaitedOut(code) && waits < kBlockAttempts));
  if (code == 0) return true;
  ReportFileError(f, "READ", code);
  std::fill_n(static_cast<uint8_t*>(buffer), count, uint8_t{0});
  return false;
}

bool WriteBlock(SharedFile& f, const void* buffer, uint32_t position, uint32_t count) {
  // After a failure that ends the program nothing more is written: the next run settles what
  // the journal says was intended from what the files show, as after a kill.
  if (platform::FailurePending()) return false;
  int waits = 0;
  int32_t waitedTicks = 0;
  uint16_t code = 0;
  do {
    uint32_t moved = 0;
    code = platform::WriteAt(f.handle, buffer, position, count, moved);
    // A short write is a full disk: reported at once, never waited for.
    if (code == 0 && moved < count) code = kShortWrite;
    if (WaitedOut(code)) {
      Delay(kRetryTicks);
      CountWait(waitedTicks, f.path, "a record of it locked");
      ++waits;
    }
  } while (WaitedOut(code) && waits < kBlockAttempts);
  if (code != 0) {
    // What a failed write left in the headers is not known.
    f.HeldHeadSize = 0;
    ReportFileError(f, "WRITE", code);
    return false;
  }
  if (f.SizeKnown && position + count > f.KnownSize) f.KnownSize = position + count;
  if (position + count > f.SizeSeen && f.SizeSeen != 0) f.SizeSeen = position + count;
  if (position < f.HeldHeadSize) {
    const uint32_t end = std::min(f.HeldHeadSize, position + count);
    std::copy(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + (end - position),
              f.heldHead + position);
  }
  return true;
}

bool ReadHeader(SharedFile& f) {
  if (!LockFile(f)) return false;
  const bool read = ReadBlock(f, f.header, 0, kFileHeaderSize);
  UnlockFile(f);
  return read;
}

bool WriteHeader(SharedFile& f) {
  uint8_t copy[kFileHeaderSize];
  for (uint32_t i = 0; i < kFileHeaderSize; ++i) copy[i] = f.header[i];
  if (!LockFile(f)) return false;
  const bool written = WriteBlock(f, copy, 0, kFileHeaderSize);
  UnlockFile(f);
  return written;
}

bool OpenShared(SharedFile& f) {
  f.IsOpen = false;
  if (f.handle != platform::kNoHandle) {
    // A lock held through the old handle ends with it.
    platform::CloseFile(f.handle);
    f.LockDepth = 0;
  }
  if (platform::OpenFile(f.path, f.handle) != 0) {
    f.handle = platform::kNoHandle;
    OpenFailure = platform::LastFileFailure();
    return false;
  }
  f.IsOpen = true;
  f.LockDepth = 0;
  f.SizeKnown = false;
  f.SizeSeen = 0;
  f.HeldHeadSize = 0;
  // A file too short for its header, whose header could not be read under the lock, whose
  // records could not hold the 6-byte prefix, or whose header would put records on top of it or
  // beyond the end of the file, is not opened: going on would read and write records at places
  // that are not records.
  uint32_t size = 0;
  bool usable = platform::FileSize(f.handle, size) == 0;
  if (!usable) {
    NoteOpenFailure(f.path, platform::DosError::kReadFault, "its size could not be read");
  } else if (size < kFileHeaderSize) {
    usable = false;
    NoteOpenFailure(f.path, kShortRead,
                    "it is shorter than its header (" + std::to_string(size) + " bytes)");
  } else if (!ReadHeader(f)) {
    usable = false;
    // A lock declined without a wait is described by the wait that gave out, so that the
    // failure reads the same every time.
    const LockedOutFile* lockedOut = FindLockedOut(f);
    const int32_t ticks = lockedOut != nullptr ? lockedOut->ticks : LockWaitTicks;
    NoteOpenFailure(f.path, platform::DosError::kLockViolation,
                    "locked by another node for " + std::to_string(TickSeconds(ticks)) + " seconds");
  } else {
    f.RecordSize = platform::GetU16Le(f.header + kHeaderRecordSizeOfs);
    f.DataStart = platform::GetU32Le(f.header + kHeaderDataStartOfs);
    if (f.RecordSize < kRecordPrefixSize) {
      usable = false;
      NoteOpenFailure(f.path, 0, "its header is damaged (RecordSize " + std::to_string(f.RecordSize) + ")");
    } else if (f.DataStart < kFileHeaderSize || f.DataStart > size) {
      usable = false;
      NoteOpenFailure(f.path, 0, "its header is damaged (DataStart " + std::to_string(f.DataStart) + ")");
    }
  }
  if (!usable) {
    platform::CloseFile(f.handle);
    f.IsOpen = false;
    f.LockDepth = 0;
    return false;
  }
  return true;
}

void CloseShared(SharedFile& f) {
  f.SizeKnown = false;
  f.SizeSeen = 0;
  f.HeldHeadSize = 0;
  if (!f.IsOpen) return;
  if (f.LockDepth > 0) {
    f.LockDepth = 1;
    UnlockFile(f);
  }
  platform::CloseFile(f.handle);
  f.LockDepth = 0;
  f.IsOpen = false;
}

uint32_t RecordPosition(const SharedFile& f, uint32_t recordNo) {
  return (recordNo - 1) * static_cast<uint32_t>(f.RecordSize) + f.DataStart;
}

uint32_t RecordCount(SharedFile& f) {
  uint32_t size = CurrentSize(f);
  if (f.RecordSize == 0 || size <= f.DataStart) return 0;
  return (size - f.DataStart) / f.RecordSize;
}

uint32_t RecordCountSeen(SharedFile& f) {
  if (f.SizeSeen == 0 || (f.LockDepth > 0 && f.SizeKnown)) return RecordCount(f);
  if (f.RecordSize == 0 || f.SizeSeen <= f.DataStart) return 0;
  return (f.SizeSeen - f.DataStart) / f.RecordSize;
}

bool RecordInFile(SharedFile& f, uint32_t recordNo) {
  if (recordNo <= RecordCountSeen(f)) return true;
  ResyncSize(f);
  return recordNo <= RecordCount(f);
}

bool ReadRecord(SharedFile& f, uint32_t recordNo, uint8_t* buffer) {
  return ReadBlock(f, buffer, RecordPosition(f, recordNo), f.RecordSize);
}

bool WriteRecord(SharedFile& f, uint32_t recordNo, const uint8_t* buffer) {
  return WriteBlock(f, buffer, RecordPosition(f, recordNo), f.RecordSize);
}

uint32_t AllocateRecord(SharedFile& f, const uint8_t* record) {
  // One bracket from the first read of FreeHead to the last write: the header reads and writes
  // inside, and the growth, nest under it.
  if (!LockFile(f)) return 0;
  bool taken = ReadHeader(f);
  uint32_t recordNo = FreeHead(f);
  if (taken && recordNo != 0) taken = TakeFreeHead(f, recordNo, record);
  if (taken && FreeHead(f) == 0) taken = AddFreeRecords(f, kGrowRecords);
  if (taken && recordNo == 0) {
    // The chain was empty: take the first of the records just added.
    taken = ReadHeader(f);
    recordNo = FreeHead(f);
    taken = taken && TakeFreeHead(f, recordNo, record);
  }
  UnlockFile(f);
  return taken ? recordNo : 0;
}

bool AddFreeRecords(SharedFile& f, uint32_t count) {
  if (count == 0) return true;
  uint32_t recordSize = f.RecordSize;
  std::vector<uint8_t> buffer(static_cast<size_t>(count) * recordSize, 0);
  if (!LockFile(f)) return false;
  ResyncSize(f);
  if (!ReadHeader(f)) {
    UnlockFile(f);
    return false;
  }
  const uint32_t first = FirstSlotPastEnd(f);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* record = buffer.data() + static_cast<size_t>(i) * recordSize;
    record[kRecordStatusOfs] = kStatusFree;
    platform::PutU32Le(record + kRecordNextFreeOfs, i + 1 < count ? first + i + 1 : FreeHead(f));
  }
  // The new records reach the disk before the header points at them.
  bool added = WriteBlock(f, buffer.data(), RecordPosition(f, first), static_cast<uint32_t>(buffer.size()));
  if (added) {
    CommitFile(f);
    SetFreeHead(f, first);
    added = WriteHeader(f);
  }
  UnlockFile(f);
  return added;
}

uint32_t PeekNextRecord(SharedFile& f) {
  // Under the lock so that FreeHead and the file's end belong to the same moment.
  if (!LockFile(f)) return 0;
  const bool read = ReadHeader(f);
  uint32_t recordNo = FreeHead(f);
  if (recordNo == 0) {
    ResyncSize(f);
    recordNo = FirstSlotPastEnd(f);
  }
  UnlockFile(f);
  return read ? recordNo : 0;
}

bool FreeRecord(SharedFile& f, uint32_t recordNo, const uint8_t* heldRecord) {
  if (recordNo == 0) return false;
  if (!LockFile(f)) return false;
  bool freed = false;
  // A record beyond the last whole one is none of ours to free.
  if (ReadHeader(f) && RecordInFile(f, recordNo)) {
    uint8_t prefix[kRecordPrefixSize];
    if (heldRecord != nullptr) {
      std::copy(heldRecord, heldRecord + kRecordPrefixSize, prefix);
    } else if (!ReadPrefix(f, recordNo, prefix)) {
      prefix[kRecordStatusOfs] = kStatusFree;   // nothing to go on: left alone
    }
    // A record already marked free is on the chain (or lost to it); chaining it again would
    // make the chain run in a circle.
    if (prefix[kRecordStatusOfs] != kStatusFree) {
      // The record is marked and linked before the header points at it: a stop between the two
      // writes loses one record rather than leaving the chain running through a record in use.
      prefix[kRecordStatusOfs] = kStatusFree;
      platform::PutU32Le(prefix + kRecordNextFreeOfs, FreeHead(f));
      if (WritePrefix(f, recordNo, prefix)) {
        SetFreeHead(f, recordNo);
        freed = WriteHeader(f);
      }
    }
  }
  UnlockFile(f);
  return freed;
}

void ResyncSize(SharedFile& f) {
  // Every descriptor already sees the current size: forgetting the size known under the lock
  // is all that is left to do, and the next count asks again.
  f.SizeKnown = false;
}

void NoteSizeUnderLock(SharedFile& f, uint64_t size) {
  if (size > UINT32_MAX) return;
  f.SizeSeen = static_cast<uint32_t>(size);
  if (f.LockDepth <= 0) return;
  f.SizeKnown = true;
  f.KnownSize = static_cast<uint32_t>(size);
}

void NoteHeadUnderLock(SharedFile& f, const uint8_t* bytes, uint32_t count) {
  if (f.LockDepth <= 0 || count > kHeldHeadCapacity) return;
  std::copy_n(bytes, count, f.heldHead);
  f.HeldHeadSize = count;
}

void CommitFile(SharedFile& f) { (void)platform::CommitFile(f.handle); }

void ReportFileError(SharedFile& f, const char* kind, uint16_t code) {
  // After a failure that ends the program, whatever fails is a consequence of it.
  if (platform::FailurePending()) return;
  const std::string k = kind;
  if (k == "READ" || k == "WRITE") {
    platform::NoteFailure(platform::FileError(k == "READ" ? platform::FailureKind::kRead : platform::FailureKind::kWrite,
                                              f.path, code));
    return;
  }
  const std::string line = k + " Error " + std::to_string(code) + " on file " + f.path;
  platform::WriteFailureLine(line);
  // The change that needed the lock is abandoned and the program goes on: the log keeps why.
  platform::LogFailure("** " + line + " **");
}

void ShowDamagedFile(const SharedFile& f, const char* what) {
  if (platform::FailurePending()) return;   // what the reads after the failure found
  if (platform::WhereX() != 1) platform::WriteLn();
  const std::string line = std::string("Damaged ") + what + " in file " + f.path;
  platform::WriteFailureLine(line);
  platform::LogFailure("** " + line + " **");
}

void ReportDamagedFile(const SharedFile& f, const char* what) {
  platform::NoteFailure(platform::Damage(f.path, what));
}

void NoteOpenFailure(const std::string& dosPath, uint16_t code, const std::string& reason) {
  OpenFailure = platform::DescribePath(dosPath, code, reason);
}

std::string OpenFailureLine() {
  return "  " + platform::FailureText("", OpenFailure);
}

uint32_t LockCallsForTest() { return LockCalls; }
uint32_t UnlockCallsForTest() { return UnlockCalls; }
void ResetLockCallsForTest() {
  LockCalls = 0;
  UnlockCalls = 0;
}

}  // namespace hostdata
