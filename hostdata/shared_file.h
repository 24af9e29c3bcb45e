// Shared access to the host's record files, while the host's own nodes use them too.
//
// Record file layout (little-endian):
//   OFFSET SIZE FIELD
//        0    2 -           not interpreted; written back as last read
//        2    2 RecordSize  bytes per record
//        4    4 DataStart   byte offset of record 1
//        8    4 FreeHead    first record of the free chain, 0 when empty
//       12    . owner's     (name-tree files keep their TreeHeader here)
//   DataStart   records 1, 2, ...: record n at (n - 1) * RecordSize + DataStart
//
// First 6 bytes of every record: Status (00h in use, FFh free), one byte left as found, and in a
// free record NextFree (32 bits), the next record of the free chain.
//
// A file whose size is not a whole number of records ends in a partial record (a node died while
// appending, or is appending now); it is not counted, handed out, linked or written over.
//
// The one lock of a file is its 12-byte header region, counted per SharedFile so that nested use
// does not release it early. Locks are taken only on multinode installations (LockingEnabled).
// Every change to the free chain holds it from its first header read to its last write.
// Read and write failures that cannot be waited out, a damaged file and unusable file sharing are
// kept as the program's failure (platform/failure.h: "READ Error 5 on file C:\BBS\USER.SL2",
// exit code 2, ended by the program's driver); from then on the layer writes nothing and every
// read fails. Lock failures are reported and the change that needed the lock is abandoned as a
// whole, before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos_file.h"

namespace hostdata {

constexpr uint32_t kFileHeaderSize = 12;
constexpr uint32_t kHeaderRecordSizeOfs = 2;
constexpr uint32_t kHeaderDataStartOfs = 4;
constexpr uint32_t kHeaderFreeHeadOfs = 8;

constexpr uint32_t kRecordStatusOfs = 0;
constexpr uint32_t kRecordNextFreeOfs = 2;
constexpr uint32_t kRecordPrefixSize = 6;
constexpr uint8_t kStatusInUse = 0x00;
constexpr uint8_t kStatusFree = 0xFF;

// Error codes beyond DOS's: a read or write that moved fewer bytes than asked for.
constexpr uint16_t kShortRead = 100;
constexpr uint16_t kShortWrite = 101;

// The most bytes at the start of a file kept as read under the lock (SharedFile::heldHead).
constexpr uint32_t kHeldHeadCapacity = 32;

struct SharedFile {
  platform::Handle handle = platform::kNoHandle;
  std::string path;          // as named; printed in error reports
  bool IsOpen = false;
  int16_t LockDepth = 0;
  uint16_t RecordSize = 0;
  uint32_t DataStart = 0;
  uint8_t header[kFileHeaderSize] = {};  // last copy read by ReadHeader or written by WriteHeader
  // The file's size as first asked for under the lock held now, and grown by our own writes
  // since: while we hold the lock no other node grows the file, so it is asked for once per
  // hold. Forgotten when the lock is let go and at every ResyncSize.
  bool SizeKnown = false;
  uint32_t KnownSize = 0;
  // The file's size as last asked for, under the lock or not, or grown by our own writes since
  // (0: never asked). The host's nodes only ever append to the file, so every record within it
  // is still there: a record number within it needs no fresh look at the size.
  uint32_t SizeSeen = 0;
  // The first HeldHeadSize bytes of the file (the headers) as read under the lock held now, with
  // our own writes since: while we hold the lock nobody else writes them, so reading them again
  // in this hold reads what is kept here. Forgotten when the lock is let go or taken anew, and
  // after a write that failed.
  uint32_t HeldHeadSize = 0;
  uint8_t heldHead[kHeldHeadCapacity] = {};
};

uint32_t FreeHead(const SharedFile& f);
void SetFreeHead(SharedFile& f, uint32_t recordNo);

extern bool LockingEnabled;   // NodeCount > 1

// Why the last host file that could not be opened was not: filled where the open failed
// (OpenShared, OpenHostFiles, OpenUserFiles, and the message base and subboard look-ups above),
// printed by the program that reports the failure, as the line after its own message.
extern platform::FileFailure OpenFailure;
// "  USER.SL2: C:\BBS\DATA\USER.SL2 (/srv/bbs/data/USER.SL2): No such file or directory".
std::string OpenFailureLine();
// Records a failure found above the platform layer (a damaged header, a lock held elsewhere).
void NoteOpenFailure(const std::string& dosPath, uint16_t code, const std::string& reason);

// The waits for another node, in clock ticks, after which one line says which file is waited
// for (about two seconds: 18.2 ticks a second).
constexpr int32_t kWaitShownTicks = 36;

// Start-up of the layer: reads the DOS version, LockingEnabled := false.
void SharedFileInit();

// Opens an existing file shared and reads its header. Answers false, printing nothing, when the
// file cannot be opened; also when its header could not be read under the lock (the LOCK report
// is on the screen), or the file is too short for its FileHeader, its RecordSize is below the
// 6-byte record prefix, or its DataStart lies inside the FileHeader or past the end of the file.
bool OpenShared(SharedFile& f);
void CloseShared(SharedFile& f);

// False, without a wait, after the program's failure: nothing is written then.
bool LockFile(SharedFile& f);
// LockFile without a wait: one try, nothing reported, false when another node holds the lock
// (or it gave out earlier in the run). For work that has another way to go without the lock.
bool TryLockFile(SharedFile& f);
void UnlockFile(SharedFile& f);

// One wait per file and run. While DeclineAfterLockTimeout is on (the expiration run turns it
// on; the editor, whose operator may try again at once, leaves it off), a file whose lock was
// waited for in vain once is not waited for again: every later LockFile of it (by its path)
// answers false at once, without a report, and counts the step left undone. A node that holds
// a lock for the whole of the waits is taken to be stuck for the rest of the run, which would
// otherwise wait again for every user that needs the file. A step is what the run does between
// two calls of NextStep (for one user, or the report): a step that asks for the file several
// times counts once.
extern bool DeclineAfterLockTimeout;
struct LockedOutFile {
  std::string path;      // as named: "MSGS\MAIL.MBR"
  int32_t ticks = 0;     // what the wait that gave out lasted
  uint32_t steps = 0;    // the steps declined since (the one whose wait gave out is not one)
  uint32_t lastStep = 0; // the step last counted (or the one whose wait gave out)
};
// The run's next step begins.
void NextStep();
// Whether f's lock gave out earlier in this run (and is declined from then on).
bool LockGaveOut(const SharedFile& f);
// A step that needs f, declined before it begins when f's lock gave out earlier in this run:
// counted, and true. False (nothing counted) when the step may go ahead.
bool DeclineStep(const SharedFile& f);
// The files whose lock gave out, in the order it happened.
const std::vector<LockedOutFile>& LockedOutFiles();
// The DOS lock call (op 0 lock, 1 unlock) with its 46 attempts and the waits between them. Once
// the waits reach kWaitShownTicks, one line on the screen (and in the log, where there is one)
// says that fileName is waited for: "Waiting for USER.SL2: another node holds its lock".
uint16_t LockRegion(int op, platform::Handle handle, uint32_t offset, uint32_t length);
uint16_t LockRegion(int op, platform::Handle handle, uint32_t offset, uint32_t length,
                    const std::string& fileName);
// The ticks the last LockRegion call waited.
int32_t LastLockWaitTicks();
// Codes 1 (file sharing not loaded), 6 and 36 are kept as the program's failure (true); any other
// code is one to wait out (false).
bool ReportShareError(uint16_t code);

// True on success. A failure is kept as the program's failure (false; a failed read leaves the
// buffer zeroed); after one, no block is read or written any more.
bool ReadBlock(SharedFile& f, void* buffer, uint32_t position, uint32_t count);
bool WriteBlock(SharedFile& f, const void* buffer, uint32_t position, uint32_t count);

// 12 bytes at offset 0, each under its own LockFile/UnlockFile. False when the lock could not be
// had: ReadHeader then keeps the previous copy, WriteHeader writes nothing.
bool ReadHeader(SharedFile& f);
bool WriteHeader(SharedFile& f);

uint32_t RecordPosition(const SharedFile& f, uint32_t recordNo);
// The number of the first record that would begin at or beyond the end of the file, where
// growth writes (a partial last record lies before it), with the size known under the lock.
uint32_t FirstSlotPastEnd(SharedFile& f);
// The records AllocateRecord adds to the free chain at the end of the file when it runs empty.
constexpr uint32_t kGrowRecords = 16;
// The whole records the file holds now; a partial last record is not one of them.
uint32_t RecordCount(SharedFile& f);
// Whether recordNo (1 and up) is a whole record of the file: within the size last seen, or else
// within the size asked for anew.
bool RecordInFile(SharedFile& f, uint32_t recordNo);
// The whole records within the size last seen (asked for when none was seen yet): no more than
// the file holds now, and a bound to refresh with RecordCount after ResyncSize when a record
// beyond it is wanted.
uint32_t RecordCountSeen(SharedFile& f);

// RecordSize bytes; the buffer must hold at least RecordSize bytes. No lock taken. As ReadBlock.
bool ReadRecord(SharedFile& f, uint32_t recordNo, uint8_t* buffer);
bool WriteRecord(SharedFile& f, uint32_t recordNo, const uint8_t* buffer);

// The first record of the free chain, taken off it with its Status set to 00h (the caller then
// writes the whole record); the chain grows by 16 records whenever it runs empty. All of it
// under one hold of the lock; 0 when the lock could not be had (nothing changed). The head must
// be a whole record marked free whose NextFree is 0 or names another whole record marked free;
// any other chain (one that loops, runs through a record in use or past the last whole record)
// is a damaged "free chain" (the program's failure) and 0, before anything is written.
// record, when given (RecordSize bytes, Status 00h), is the record's content: it is written
// whole where the mark alone would be, one write for the two.
uint32_t AllocateRecord(SharedFile& f, const uint8_t* record = nullptr);
// The number AllocateRecord would hand out, without taking it; 0 on a lock failure.
uint32_t PeekNextRecord(SharedFile& f);
// Puts the record at the front of the free chain, under one hold of the lock. False, changing
// nothing, for record 0, a record beyond the last whole one, a record already marked free, or
// when the lock could not be had. heldRecord, when given, is the record as read under the hold of
// the lock the caller is in now, and stands for its bytes in the file.
bool FreeRecord(SharedFile& f, uint32_t recordNo, const uint8_t* heldRecord = nullptr);
// Grows the file by count free records, chained in ascending order in front of the old chain.
// The first new record is the first whole slot past the end of the file, so the bytes of a
// partial last record stay as they are (that slot is lost free space). False on a lock failure.
bool AddFreeRecords(SharedFile& f, uint32_t count);
void ResyncSize(SharedFile& f);
// The size just asked for by other means (a stamp of the file): the size last seen, and while
// the lock is held the size known for the rest of the hold.
void NoteSizeUnderLock(SharedFile& f, uint64_t size);
// The headers just read under the lock held now (count bytes at offset 0, no more than
// kHeldHeadCapacity): reads of them later in this hold take them from here. Nothing when the
// lock is not held.
void NoteHeadUnderLock(SharedFile& f, const uint8_t* bytes, uint32_t count);
void CommitFile(SharedFile& f);

// "LOCK"/"UNLOCK"/"READ"/"WRITE" " Error " code " on file " path. READ and WRITE are kept as the
// program's failure, which ends it with "** READ Error 5 on file ... -- Terminating **" as its
// last words; a LOCK or UNLOCK report, after which the program goes on, is shown and logged.
// Nothing is reported after the program's failure: what fails then follows from it.
void ReportFileError(SharedFile& f, const char* kind, uint16_t code);
// A damaged file (a tree or chain whose links loop or point past its end, a record size too
// small for the fields read): "Damaged <what> in file <path>", kept as the program's failure
// (exit code 2). The caller gives up what it was doing.
void ReportDamagedFile(const SharedFile& f, const char* what);
// The same line, and the program goes on: for a change that is refused as a whole, which its
// caller then reports.
void ShowDamagedFile(const SharedFile& f, const char* what);

// For tests: how many LockRegion calls reached the platform's lock call (op 0) and unlock call
// (op 1) since the last reset. Calls made while LockingEnabled is false are not counted.
uint32_t LockCallsForTest();
uint32_t UnlockCallsForTest();
void ResetLockCallsForTest();

}  // namespace hostdata
