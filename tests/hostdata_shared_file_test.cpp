// Shared record files: the free chain, the header lock against other processes, the waits and
// the fatal reports, on real files in a temporary directory.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/dos_file.h"
#include "platform/screen.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"
#include "tests/support/lock_holder.h"

namespace {

using testsupport::Filler;

// ---- A small record file ---------------------------------------------------------------------

struct FreeLink {
  uint32_t record;
  uint32_t next;
};

// Header with RecordSize, DataStart, FreeHead; every other byte host filler; records in use have
// Status 00h, the listed free records FFh and their NextFree.
struct RecordFile {
  uint16_t recordSize = 40;
  uint32_t dataStart = 24;
  uint32_t records = 3;
  uint32_t freeHead = 0;
  std::vector<FreeLink> free;
};

RecordFile Records(uint32_t records, uint32_t freeHead = 0, std::vector<FreeLink> free = {},
                   uint16_t recordSize = 40, uint32_t dataStart = 24) {
  RecordFile layout;
  layout.records = records;
  layout.freeHead = freeHead;
  layout.free = std::move(free);
  layout.recordSize = recordSize;
  layout.dataStart = dataStart;
  return layout;
}

uint32_t Position(const RecordFile& layout, uint32_t recordNo) {
  return layout.dataStart + (recordNo - 1) * layout.recordSize;
}

std::vector<uint8_t> BuildRecordFile(const RecordFile& layout) {
  std::vector<uint8_t> bytes(layout.dataStart + layout.records * layout.recordSize);
  for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = Filler(i);
  platform::PutU16Le(&bytes[2], layout.recordSize);
  platform::PutU32Le(&bytes[4], layout.dataStart);
  platform::PutU32Le(&bytes[8], layout.freeHead);
  for (uint32_t r = 1; r <= layout.records; ++r) bytes[Position(layout, r)] = hostdata::kStatusInUse;
  for (const FreeLink& link : layout.free) {
    bytes[Position(layout, link.record)] = hostdata::kStatusFree;
    platform::PutU32Le(&bytes[Position(layout, link.record) + 2], link.next);
  }
  return bytes;
}

// Appends the records first..first+count-1 as growth writes them: Status FFh, byte 1 zero,
// ascending NextFree, the last pointing at lastNext, the rest zero.
void AppendGrowth(std::vector<uint8_t>& bytes, const RecordFile& layout, uint32_t first, uint32_t count,
                  uint32_t lastNext) {
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> record(layout.recordSize, 0);
    record[0] = hostdata::kStatusFree;
    platform::PutU32Le(&record[2], i + 1 < count ? first + i + 1 : lastNext);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
}

void SetFreeHeadBytes(std::vector<uint8_t>& bytes, uint32_t head) { platform::PutU32Le(&bytes[8], head); }

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t r = first; r <= last; ++r) out.push_back(r);
  return out;
}

// ---- Counting the waits ----------------------------------------------------------------------

// A DOS clock whose hundredths jump by 50 on every reading: Delay(9) on it takes exactly three
// readings and no real time. The count lives in shared memory so that a forked child's waits
// are seen by the parent.
class CountingClock : public platform::ClockSource {
 public:
  CountingClock() {
    void* shared = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    reads_ = static_cast<uint32_t*>(shared);
    *reads_ = 0;
  }
  ~CountingClock() override { munmap(reads_, sizeof(uint32_t)); }
  uint16_t BiosClockTicks(bool& midnight) override {
    midnight = false;
    return static_cast<uint16_t>(++*reads_ * 50);
  }
  uint8_t DosHundredths() override { return static_cast<uint8_t>((++*reads_ % 2) * 50); }
  uint32_t BiosTickCounter() override { return ++*reads_ * 50; }
  uint32_t Delays() const { return *reads_ / 3; }

 private:
  uint32_t* reads_;
};

// ---- Another node holding the header lock ----------------------------------------------------

using testsupport::LockHolder;

// What another process gets when it tries the header lock now: 0 or the DOS error code.
int ProbeLock(const std::string& path) {
  testsupport::ChildResult result = testsupport::RunChild([&] {
    platform::Handle handle = platform::kNoHandle;
    if (platform::OpenFile(path, handle) != 0) _exit(99);
    _exit(platform::LockRange(handle, 0, 12));
  });
  return result.exitCode;
}

// ---- Fixture ---------------------------------------------------------------------------------

class HostdataSharedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    hostdata::SharedFileInit();
    hostdata::SkipDelaysForTest(true);   // tests that count or need waits switch it off
    hostdata::ResetLockCallsForTest();
    platform::ClearFaults();
    platform::ScreenReset(false, &screen_);
    file_.path = dir_.File("DATA.SL2");
  }
  void TearDown() override {
    hostdata::CloseShared(file_);
    platform::ClearFaults();
    platform::SetClockSource(nullptr);
    hostdata::LockingEnabled = false;
    hostdata::SkipDelaysForTest(false);
    hostdata::DelayMethod = 1;
  }

  // Writes the file and opens it.
  void Open(const RecordFile& layout) {
    layout_ = layout;
    original_ = BuildRecordFile(layout);
    testsupport::WriteBytes(file_.path, original_);
    ASSERT_TRUE(hostdata::OpenShared(file_));
  }
  // Another process takes the file's lock for good, with locking on; every wait is counted on
  // clock, not waited.
  void HoldForGood(LockHolder& holder, CountingClock& clock) {
    hostdata::LockingEnabled = true;
    platform::SetClockSource(&clock);
    hostdata::SkipDelaysForTest(false);
    hostdata::DelayMethod = 1;
    ASSERT_TRUE(holder.Start(file_.path));
  }
  // What went to the screen so far (plain lines are put out when the screen is restored).
  const std::string& Screen() {
    platform::RestoreTerminal();
    return screen_;
  }
  std::vector<uint8_t> Bytes() const { return testsupport::ReadFileBytes(file_.path); }
  std::vector<uint32_t> Chain() const {
    bool loop = false;
    std::vector<uint32_t> chain = testsupport::FreeChain(file_.path, &loop);
    EXPECT_FALSE(loop);
    return chain;
  }
  // Runs body in a child with the screen going to its standard output.
  testsupport::ChildResult InChild(const std::function<void()>& body) {
    return testsupport::RunChild([&] {
      platform::ScreenInit();   // plain lines on standard output, put out at the end
      body();
    });
  }

  testsupport::TempDir dir_;
  hostdata::SharedFile file_;
  RecordFile layout_;
  std::vector<uint8_t> original_;
  std::string screen_;
};

// ---- Opening ---------------------------------------------------------------------------------

TEST_F(HostdataSharedFile, OpenReadsTheHeader) {
  Open(Records(3, 2, {{2, 0}}));
  EXPECT_TRUE(file_.IsOpen);
  EXPECT_EQ(file_.LockDepth, 0);
  EXPECT_EQ(file_.RecordSize, 40);
  EXPECT_EQ(file_.DataStart, 24u);
  EXPECT_EQ(hostdata::FreeHead(file_), 2u);
  EXPECT_EQ(hostdata::RecordCount(file_), 3u);
  EXPECT_EQ(hostdata::RecordPosition(file_, 1), 24u);
  EXPECT_EQ(hostdata::RecordPosition(file_, 3), 104u);

  // Opened again without a close (the user listing does this): the old handle goes.
  EXPECT_TRUE(hostdata::OpenShared(file_));
  EXPECT_EQ(hostdata::RecordCount(file_), 3u);
  hostdata::CloseShared(file_);
  EXPECT_FALSE(file_.IsOpen);
  hostdata::CloseShared(file_);   // closing twice does nothing
}

TEST_F(HostdataSharedFile, OpenRefusesMissingAndMalformedFiles) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;   // empty: no file at all
    std::string reason;           // the words the failure leaves for its caller to print
  };
  std::vector<uint8_t> good = BuildRecordFile({});
  auto with = [&](uint32_t offset, uint32_t value, int width) {
    std::vector<uint8_t> bytes = good;
    if (width == 2) platform::PutU16Le(&bytes[offset], static_cast<uint16_t>(value));
    else platform::PutU32Le(&bytes[offset], value);
    return bytes;
  };
  const Case cases[] = {
      {"missing", {}, "No such file or directory"},
      {"shorter than its header", std::vector<uint8_t>(good.begin(), good.begin() + 11),
       "it is shorter than its header (11 bytes)"},
      {"RecordSize 0", with(2, 0, 2), "its header is damaged (RecordSize 0)"},
      {"RecordSize smaller than the record prefix", with(2, 5, 2), "its header is damaged (RecordSize 5)"},
      {"DataStart inside the header", with(4, 8, 4), "its header is damaged (DataStart 8)"},
      {"DataStart past the end", with(4, static_cast<uint32_t>(good.size()) + 1, 4),
       "its header is damaged (DataStart " + std::to_string(good.size() + 1) + ")"},
  };
  for (const Case& c : cases) {
    hostdata::SharedFile f;
    f.path = dir_.File(std::string("BAD") + std::to_string(&c - cases) + ".SL2");
    if (!c.bytes.empty()) testsupport::WriteBytes(f.path, c.bytes);
    EXPECT_FALSE(hostdata::OpenShared(f)) << c.what;
    EXPECT_FALSE(f.IsOpen) << c.what;
    EXPECT_EQ(f.handle, platform::kNoHandle) << c.what;
    const std::string name = std::string("BAD") + std::to_string(&c - cases) + ".SL2";
    EXPECT_EQ(hostdata::OpenFailureLine(), "  " + name + ": " + f.path + ": " + c.reason) << c.what;
  }
  EXPECT_EQ(Screen(), "");   // the callers report it in their own words

  // A file that ends where its records begin is sound: it has no records yet.
  hostdata::SharedFile empty;
  empty.path = dir_.File("EMPTY.SL2");
  testsupport::WriteBytes(empty.path, std::vector<uint8_t>(good.begin(), good.begin() + 24));
  ASSERT_TRUE(hostdata::OpenShared(empty));
  EXPECT_EQ(hostdata::RecordCount(empty), 0u);
  hostdata::CloseShared(empty);
}

// ---- The free chain --------------------------------------------------------------------------

TEST_F(HostdataSharedFile, AllocateOnANewFileAddsSixteenRecords) {
  Open(Records(3));
  EXPECT_EQ(hostdata::AllocateRecord(file_), 4u);

  std::vector<uint8_t> expected = original_;
  SetFreeHeadBytes(expected, 5);
  AppendGrowth(expected, layout_, 4, 16, 0);
  expected[Position(layout_, 4)] = hostdata::kStatusInUse;   // taken: the caller writes it next
  EXPECT_EQ(Bytes(), expected);
  EXPECT_EQ(Chain(), Range(5, 19));
  EXPECT_EQ(hostdata::RecordCount(file_), 19u);
  EXPECT_EQ(hostdata::FreeHead(file_), 5u);

  // The next ones come off the chain in order without growing the file.
  EXPECT_EQ(hostdata::AllocateRecord(file_), 5u);
  EXPECT_EQ(hostdata::AllocateRecord(file_), 6u);
  EXPECT_EQ(Chain(), Range(7, 19));
  EXPECT_EQ(hostdata::RecordCount(file_), 19u);
}

TEST_F(HostdataSharedFile, TakingTheLastFreeRecordAddsSixteenMore) {
  Open(Records(3, 2, {{2, 0}}));
  EXPECT_EQ(hostdata::AllocateRecord(file_), 2u);

  std::vector<uint8_t> expected = original_;
  expected[Position(layout_, 2)] = hostdata::kStatusInUse;   // the rest of the record as it was
  SetFreeHeadBytes(expected, 4);
  AppendGrowth(expected, layout_, 4, 16, 0);
  EXPECT_EQ(Bytes(), expected);
  EXPECT_EQ(Chain(), Range(4, 19));
}

TEST_F(HostdataSharedFile, FreeThenAllocateGivesTheRecordBack) {
  Open(Records(4, 3, {{3, 4}, {4, 0}}));
  EXPECT_TRUE(hostdata::FreeRecord(file_, 1));

  std::vector<uint8_t> expected = original_;
  expected[Position(layout_, 1)] = hostdata::kStatusFree;    // byte 1 and the rest left as found
  platform::PutU32Le(&expected[Position(layout_, 1) + 2], 3);
  SetFreeHeadBytes(expected, 1);
  EXPECT_EQ(Bytes(), expected);
  EXPECT_EQ(Chain(), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(hostdata::PeekNextRecord(file_), 1u);

  EXPECT_EQ(hostdata::AllocateRecord(file_), 1u);
  EXPECT_EQ(Chain(), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(testsupport::FileFreeHead(Bytes()), 3u);
  EXPECT_EQ(hostdata::RecordCount(file_), 4u);
}

TEST_F(HostdataSharedFile, FreeThenAllocateOnAnEmptyChainGrowsAgain) {
  Open(Records(3));
  EXPECT_TRUE(hostdata::FreeRecord(file_, 2));
  EXPECT_EQ(Chain(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(hostdata::AllocateRecord(file_), 2u);
  EXPECT_EQ(Chain(), Range(4, 19));
  EXPECT_EQ(hostdata::RecordCount(file_), 19u);
}

TEST_F(HostdataSharedFile, PeekNextRecordTakesNothing) {
  Open(Records(3));
  EXPECT_EQ(hostdata::PeekNextRecord(file_), 4u);
  EXPECT_EQ(Bytes(), original_);
  hostdata::SharedFile chained;
  chained.path = dir_.File("CHAINED.SL2");
  std::vector<uint8_t> bytes = BuildRecordFile(Records(5, 3, {{3, 1}, {1, 0}}));
  testsupport::WriteBytes(chained.path, bytes);
  ASSERT_TRUE(hostdata::OpenShared(chained));
  EXPECT_EQ(hostdata::PeekNextRecord(chained), 3u);
  EXPECT_EQ(testsupport::ReadFileBytes(chained.path), bytes);
  hostdata::CloseShared(chained);
}

TEST_F(HostdataSharedFile, FreeRecordRefusesWhatWouldBreakTheChain) {
  Open(Records(4, 3, {{3, 0}}));
  EXPECT_FALSE(hostdata::FreeRecord(file_, 0));
  EXPECT_FALSE(hostdata::FreeRecord(file_, 5));   // past the end
  EXPECT_FALSE(hostdata::FreeRecord(file_, 3));   // already free: the chain would loop
  EXPECT_EQ(Bytes(), original_);
}

TEST_F(HostdataSharedFile, AFreeHeadThatIsNoFreeRecordIsADamagedChain) {
  struct Case {
    const char* what;
    RecordFile layout;
  };
  const Case cases[] = {
      {"head in use", Records(3, 2)},
      {"head past the end", Records(3, 9)},
  };
  for (const Case& c : cases) {
    Open(c.layout);
    testsupport::ChildResult result = InChild([&] { hostdata::AllocateRecord(file_); });
    EXPECT_EQ(result.exitCode, 2) << c.what;
    EXPECT_NE(result.output.find("Damaged free chain in file " + file_.path), std::string::npos)
        << c.what << ": " << result.output;
    EXPECT_EQ(Bytes(), original_) << c.what;
    hostdata::CloseShared(file_);
  }
}

TEST_F(HostdataSharedFile, RecordsLargerThan256BytesAreReadAndWrittenWhole) {
  Open(Records(2, 0, {}, 300, 40));
  std::vector<uint8_t> record(300);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7 + 1);
  hostdata::WriteRecord(file_, 2, record.data());

  std::vector<uint8_t> expected = original_;
  std::copy(record.begin(), record.end(), expected.begin() + Position(layout_, 2));
  EXPECT_EQ(Bytes(), expected);
  std::vector<uint8_t> back(300, 0);
  hostdata::ReadRecord(file_, 2, back.data());
  EXPECT_EQ(back, record);

  EXPECT_EQ(hostdata::AllocateRecord(file_), 3u);
  EXPECT_EQ(Bytes().size(), 40u + 18 * 300);
  EXPECT_EQ(Chain(), Range(4, 18));
}

// ---- Another process appends -----------------------------------------------------------------

TEST_F(HostdataSharedFile, ARecordAppendedByAnotherProcessIsRead) {
  Open(Records(3));
  std::vector<uint8_t> record(layout_.recordSize, 0x5A);
  record[0] = hostdata::kStatusInUse;
  testsupport::ChildResult result = testsupport::RunChild([&] {
    hostdata::SharedFile other;
    other.path = file_.path;
    if (!hostdata::OpenShared(other)) _exit(5);
    hostdata::WriteRecord(other, 4, record.data());
    hostdata::CloseShared(other);
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;

  EXPECT_EQ(hostdata::RecordCount(file_), 4u);
  std::vector<uint8_t> back(layout_.recordSize, 0);
  hostdata::ReadRecord(file_, 4, back.data());
  EXPECT_EQ(back, record);
  EXPECT_EQ(hostdata::PeekNextRecord(file_), 5u);
  EXPECT_EQ(hostdata::AllocateRecord(file_), 5u);
  EXPECT_EQ(Chain(), Range(6, 20));
}

// ---- Waits and fatal errors on reads and writes ----------------------------------------------

TEST_F(HostdataSharedFile, PassingErrorsAreWaitedOutOrRetried) {
  Open(Records(3));
  struct Case {
    const char* what;
    platform::FaultKind kind;
    uint16_t code;
    uint32_t delays;
  };
  const Case cases[] = {
      {"lock violation on a read", platform::FaultKind::kRead, 33, 1},
      {"access denied on a read", platform::FaultKind::kRead, 5, 1},
      {"access denied on a write", platform::FaultKind::kWrite, 5, 1},
      {"lock violation on a write", platform::FaultKind::kWrite, 33, 1},
      {"short read, once", platform::FaultKind::kRead, 100, 0},
  };
  std::vector<uint8_t> record(layout_.recordSize, 0x33);
  for (const Case& c : cases) {
    CountingClock clock;
    platform::SetClockSource(&clock);
    hostdata::SkipDelaysForTest(false);
    hostdata::DelayMethod = 1;
    platform::InjectFault(c.kind, 1, c.code);
    std::vector<uint8_t> back(layout_.recordSize, 0);
    if (c.kind == platform::FaultKind::kWrite) {
      hostdata::WriteRecord(file_, 2, record.data());
      hostdata::ReadRecord(file_, 2, back.data());
      EXPECT_EQ(back, record) << c.what;
    } else {
      hostdata::ReadRecord(file_, 1, back.data());
      EXPECT_EQ(back, std::vector<uint8_t>(original_.begin() + 24, original_.begin() + 64)) << c.what;
    }
    EXPECT_EQ(clock.Delays(), c.delays) << c.what;
    platform::SetClockSource(nullptr);
    platform::ClearFaults();
  }
  EXPECT_EQ(Screen(), "");
}

TEST_F(HostdataSharedFile, FailuresThatCannotBeWaitedOutEndTheProgram) {
  Open(Records(3));
  enum Op { kReadRecord1, kWriteRecord1, kReadRecord4 };
  struct Case {
    const char* what;
    Op op;
    platform::FaultKind kind;
    uint16_t code;
    const char* line;
    uint32_t delays;
  };
  const Case cases[] = {
      {"short write", kWriteRecord1, platform::FaultKind::kShortWrite, 0, "WRITE Error 101", 0},
      {"read fault", kReadRecord1, platform::FaultKind::kRead, 30, "READ Error 30", 0},
      {"disk full", kWriteRecord1, platform::FaultKind::kWrite, 39, "WRITE Error 39", 0},
      {"lock violation for good", kReadRecord1, platform::FaultKind::kRead, 33, "READ Error 33", 121},
      {"access denied for good", kWriteRecord1, platform::FaultKind::kWrite, 5, "WRITE Error 5", 121},
      {"short read again after the resync", kReadRecord1, platform::FaultKind::kRead, 100, "READ Error 100", 0},
      {"past the end", kReadRecord4, platform::FaultKind::kRead, 0, "READ Error 100", 0},
  };
  for (const Case& c : cases) {
    CountingClock clock;
    testsupport::ChildResult result = InChild([&] {
      platform::SetClockSource(&clock);
      hostdata::SkipDelaysForTest(false);
      hostdata::DelayMethod = 1;
      if (c.code != 0 || c.kind == platform::FaultKind::kShortWrite) platform::InjectFault(c.kind, 1, c.code, true);
      std::vector<uint8_t> buffer(layout_.recordSize, 0x44);
      bool done = false;
      switch (c.op) {
        case kReadRecord1: done = hostdata::ReadRecord(file_, 1, buffer.data()); break;
        case kWriteRecord1: done = hostdata::WriteRecord(file_, 1, buffer.data()); break;
        case kReadRecord4: done = hostdata::ReadRecord(file_, 4, buffer.data()); break;
      }
      // The failure is kept: every read and write after it fails at once, without a wait.
      platform::ClearFaults();
      const uint32_t waited = clock.Delays();
      done = done || hostdata::ReadRecord(file_, 2, buffer.data()) || hostdata::WriteRecord(file_, 2, buffer.data());
      if (done || clock.Delays() != waited) std::printf("went on\n");
    });
    EXPECT_EQ(result.exitCode, 2) << c.what << ": " << result.output;
    EXPECT_NE(result.output.find(std::string(c.line) + " on file " + file_.path + "\n"), std::string::npos)
        << c.what << ": " << result.output;
    EXPECT_EQ(result.output.find("went on"), std::string::npos) << c.what;
    EXPECT_EQ(clock.Delays(), c.delays) << c.what;
  }
}

// ---- The header lock -------------------------------------------------------------------------

TEST_F(HostdataSharedFile, NestedLocksMakeOneLockAndOneUnlockCall) {
  Open(Records(3, 2, {{2, 0}}));
  hostdata::LockingEnabled = true;
  hostdata::ResetLockCallsForTest();

  ASSERT_TRUE(hostdata::LockFile(file_));
  ASSERT_TRUE(hostdata::LockFile(file_));
  ASSERT_TRUE(hostdata::LockFile(file_));
  EXPECT_EQ(file_.LockDepth, 3);
  EXPECT_TRUE(hostdata::ReadHeader(file_));
  EXPECT_TRUE(hostdata::WriteHeader(file_));
  EXPECT_EQ(hostdata::AllocateRecord(file_), 2u);   // grows the file, all under the one lock
  EXPECT_TRUE(hostdata::FreeRecord(file_, 1));
  EXPECT_EQ(hostdata::LockCallsForTest(), 1u);
  EXPECT_EQ(hostdata::UnlockCallsForTest(), 0u);
  EXPECT_EQ(ProbeLock(file_.path), 33);

  hostdata::UnlockFile(file_);
  hostdata::UnlockFile(file_);
  EXPECT_EQ(file_.LockDepth, 1);
  EXPECT_EQ(hostdata::UnlockCallsForTest(), 0u);
  EXPECT_EQ(ProbeLock(file_.path), 33);
  hostdata::UnlockFile(file_);
  EXPECT_EQ(file_.LockDepth, 0);
  EXPECT_EQ(hostdata::LockCallsForTest(), 1u);
  EXPECT_EQ(hostdata::UnlockCallsForTest(), 1u);
  EXPECT_EQ(ProbeLock(file_.path), 0);

  hostdata::UnlockFile(file_);   // one too many: nothing happens
  EXPECT_EQ(file_.LockDepth, 0);
  EXPECT_EQ(hostdata::UnlockCallsForTest(), 1u);
  std::vector<uint32_t> chain = {1};
  for (uint32_t r = 4; r <= 19; ++r) chain.push_back(r);
  EXPECT_EQ(Chain(), chain);
  EXPECT_EQ(Screen(), "");
}

TEST_F(HostdataSharedFile, CloseAtDepthThreeUnlocksOnce) {
  Open(Records(3));
  hostdata::LockingEnabled = true;
  hostdata::ResetLockCallsForTest();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hostdata::LockFile(file_));
  hostdata::CloseShared(file_);
  EXPECT_EQ(hostdata::LockCallsForTest(), 1u);
  EXPECT_EQ(hostdata::UnlockCallsForTest(), 1u);
  EXPECT_FALSE(file_.IsOpen);
  EXPECT_EQ(file_.LockDepth, 0);
  EXPECT_EQ(ProbeLock(file_.path), 0);
}

TEST_F(HostdataSharedFile, WithoutLockingNoLockCallIsMade) {
  Open(Records(3));
  LockHolder holder;
  ASSERT_TRUE(holder.Start(file_.path));
  hostdata::LockingEnabled = false;
  EXPECT_TRUE(hostdata::LockFile(file_));
  hostdata::UnlockFile(file_);
  EXPECT_EQ(hostdata::AllocateRecord(file_), 4u);
  EXPECT_TRUE(hostdata::FreeRecord(file_, 1));
  EXPECT_EQ(hostdata::LockCallsForTest(), 0u);
  EXPECT_EQ(hostdata::UnlockCallsForTest(), 0u);
  EXPECT_EQ(Screen(), "");
}

TEST_F(HostdataSharedFile, ALockHeldForASecondIsWaitedFor) {
  Open(Records(3));
  hostdata::LockingEnabled = true;
  hostdata::SkipDelaysForTest(false);
  hostdata::DelayMethod = 1;   // the real DOS clock: this test waits about a second
  LockHolder holder;
  ASSERT_TRUE(holder.Start(file_.path, 1000));
  EXPECT_EQ(hostdata::AllocateRecord(file_), 4u);
  EXPECT_EQ(Chain(), Range(5, 19));
  EXPECT_EQ(Screen(), "");
  EXPECT_EQ(file_.LockDepth, 0);
}

TEST_F(HostdataSharedFile, ALockHeldForGoodAbandonsTheChange) {
  Open(Records(4, 3, {{3, 0}}));
  CountingClock clock;
  LockHolder holder;
  HoldForGood(holder, clock);
  // 46 waits of 9 ticks: the line that names the file waited for comes once, before the report.
  const std::string line = "Waiting for DATA.SL2: another node holds its lock\nLOCK Error 33 on file " + file_.path + "\n";

  EXPECT_EQ(hostdata::AllocateRecord(file_), 0u);
  EXPECT_EQ(clock.Delays(), 46u);   // 46 attempts, a wait after each
  EXPECT_EQ(Screen(), line);
  EXPECT_EQ(file_.LockDepth, 0);

  EXPECT_FALSE(hostdata::FreeRecord(file_, 1));
  EXPECT_FALSE(hostdata::AddFreeRecords(file_, 16));
  EXPECT_EQ(hostdata::PeekNextRecord(file_), 0u);
  EXPECT_FALSE(hostdata::LockFile(file_));
  hostdata::SetFreeHead(file_, 1);
  EXPECT_FALSE(hostdata::WriteHeader(file_));   // writes nothing
  EXPECT_FALSE(hostdata::ReadHeader(file_));    // keeps the copy
  EXPECT_EQ(hostdata::FreeHead(file_), 1u);
  EXPECT_EQ(Bytes(), original_);

  // A file whose header cannot be read is not opened.
  hostdata::SharedFile other;
  other.path = file_.path;
  EXPECT_FALSE(hostdata::OpenShared(other));
  EXPECT_FALSE(other.IsOpen);
  // 46 waits of 9 ticks, counted, not timed.
  EXPECT_EQ(hostdata::OpenFailureLine(), "  DATA.SL2: " + file_.path + ": locked by another node for 23 seconds");

  std::string expectedScreen;
  for (int i = 0; i < 8; ++i) expectedScreen += line;
  EXPECT_EQ(Screen(), expectedScreen);

  holder.Release();
  hostdata::ReadHeader(file_);
  EXPECT_EQ(hostdata::AllocateRecord(file_), 3u);
  EXPECT_EQ(Chain(), Range(5, 20));
}

// In the expiration run a lock held for the whole of its waits is waited for once: every later
// step that needs the file, through the same SharedFile or another opened on the same path, is
// declined at once, without a report, and counted once however often it asks; even once the
// node lets go, for the rest of the run. Another file's lock is waited for as before.
TEST_F(HostdataSharedFile, ALockThatGaveOutIsDeclinedAtOnceForTheRestOfTheRun) {
  Open(Records(4, 3, {{3, 0}}));
  hostdata::DeclineAfterLockTimeout = true;
  CountingClock clock;
  LockHolder holder;
  HoldForGood(holder, clock);

  EXPECT_EQ(hostdata::AllocateRecord(file_), 0u);
  EXPECT_EQ(clock.Delays(), 46u);
  EXPECT_TRUE(hostdata::LockGaveOut(file_));
  EXPECT_FALSE(hostdata::FreeRecord(file_, 1));   // in the step that met the lock: no later step
  hostdata::NextStep();
  EXPECT_FALSE(hostdata::AddFreeRecords(file_, 16));
  EXPECT_FALSE(hostdata::LockFile(file_));        // the same step asks again: counted once
  hostdata::NextStep();
  hostdata::SharedFile other;
  other.path = file_.path;
  EXPECT_FALSE(hostdata::OpenShared(other));
  // Said as the wait that gave out said it, so that a cause logged once stays one cause.
  EXPECT_EQ(hostdata::OpenFailureLine(), "  DATA.SL2: " + file_.path + ": locked by another node for 23 seconds");
  hostdata::NextStep();
  EXPECT_TRUE(hostdata::DeclineStep(file_));
  EXPECT_EQ(clock.Delays(), 46u) << "no declined step waits";
  EXPECT_EQ(hostdata::LockCallsForTest(), 1u);
  EXPECT_EQ(Screen(), "Waiting for DATA.SL2: another node holds its lock\nLOCK Error 33 on file " + file_.path + "\n");
  ASSERT_EQ(hostdata::LockedOutFiles().size(), 1u);
  EXPECT_EQ(hostdata::LockedOutFiles()[0].path, file_.path);
  EXPECT_EQ(hostdata::LockedOutFiles()[0].steps, 3u);
  EXPECT_EQ(Bytes(), original_);

  holder.Release();
  EXPECT_FALSE(hostdata::LockFile(file_));
  testsupport::WriteBytes(dir_.File("OTHER.SL2"), original_);
  hostdata::SharedFile free;
  free.path = dir_.File("OTHER.SL2");
  EXPECT_FALSE(hostdata::DeclineStep(free));
  ASSERT_TRUE(hostdata::OpenShared(free));
  EXPECT_EQ(hostdata::AllocateRecord(free), 3u);
  hostdata::CloseShared(free);

  // The start of the next run forgets it.
  hostdata::SharedFileInit();
  hostdata::LockingEnabled = true;
  EXPECT_FALSE(hostdata::LockGaveOut(file_));
  EXPECT_TRUE(hostdata::LockedOutFiles().empty());
}

// Each change of the free chain holds the lock once, from its first header read to its last
// write: a lock that is lost after the first attempt cannot cut one in half. The changes that
// follow cannot have the lock at all and leave the file exactly as they found it.
TEST_F(HostdataSharedFile, EachChainChangeHoldsTheLockOnceOrChangesNothing) {
  Open(Records(4, 3, {{3, 4}, {4, 0}}));
  hostdata::LockingEnabled = true;
  hostdata::ResetLockCallsForTest();
  platform::InjectFault(platform::FaultKind::kLock, 2, 33, true);   // every lock call after the first fails
  EXPECT_EQ(hostdata::AllocateRecord(file_), 3u);
  std::vector<uint8_t> taken = original_;
  taken[Position(layout_, 3)] = hostdata::kStatusInUse;
  SetFreeHeadBytes(taken, 4);
  EXPECT_EQ(Bytes(), taken);
  EXPECT_EQ(hostdata::UnlockCallsForTest(), 1u);

  EXPECT_FALSE(hostdata::FreeRecord(file_, 1));
  EXPECT_EQ(hostdata::AllocateRecord(file_), 0u);
  EXPECT_FALSE(hostdata::AddFreeRecords(file_, 16));
  EXPECT_EQ(hostdata::PeekNextRecord(file_), 0u);
  EXPECT_EQ(Bytes(), taken);
  EXPECT_EQ(file_.LockDepth, 0);
  EXPECT_EQ(hostdata::LockCallsForTest(), 5u);
  EXPECT_EQ(hostdata::UnlockCallsForTest(), 1u);
  std::string lockLines;
  for (int i = 0; i < 4; ++i) {
    lockLines += "Waiting for DATA.SL2: another node holds its lock\nLOCK Error 33 on file " + file_.path + "\n";
  }
  EXPECT_EQ(Screen(), lockLines);
  platform::ClearFaults();

  // With the lock back, freeing links the record in front of the chain that is really there.
  EXPECT_TRUE(hostdata::FreeRecord(file_, 1));
  EXPECT_EQ(Chain(), (std::vector<uint32_t>{1, 4}));
}

TEST_F(HostdataSharedFile, ARefusedUnlockIsReportedAndTheProgramGoesOn) {
  Open(Records(3));
  hostdata::LockingEnabled = true;
  ASSERT_TRUE(hostdata::LockFile(file_));
  platform::InjectFault(platform::FaultKind::kUnlock, 1, 33, true);
  hostdata::UnlockFile(file_);
  EXPECT_EQ(file_.LockDepth, 0);
  EXPECT_EQ(Screen(), "Waiting for DATA.SL2: another node holds its lock\nUNLOCK Error 33 on file " + file_.path + "\n");
  platform::ClearFaults();
}

// The line about a wait comes once, when the waits reach two seconds of clock ticks (four waits
// of 9 ticks), and not at all for a shorter wait; the lock then taken is the lock as before.
TEST_F(HostdataSharedFile, AWaitOfTwoSecondsSaysWhichFileIsWaitedFor) {
  Open(Records(3));
  hostdata::LockingEnabled = true;
  struct Case {
    int failures;
    bool shown;
  };
  for (const Case c : {Case{3, false}, Case{4, true}, Case{10, true}}) {
    screen_.clear();
    for (int nth = 1; nth <= c.failures; ++nth) platform::InjectFault(platform::FaultKind::kLock, nth, 33);
    ASSERT_TRUE(hostdata::LockFile(file_)) << c.failures;
    EXPECT_EQ(hostdata::LastLockWaitTicks(), 9 * c.failures);
    EXPECT_EQ(Screen(), c.shown ? "Waiting for DATA.SL2: another node holds its lock\n" : "") << c.failures;
    hostdata::UnlockFile(file_);
    platform::ClearFaults();
  }
}

// A locked record waited on by a read says so once, too, and the read then goes on.
TEST_F(HostdataSharedFile, AWaitForALockedRecordSaysSoOnce) {
  Open(Records(3));
  for (int nth = 1; nth <= 6; ++nth) platform::InjectFault(platform::FaultKind::kRead, nth, 33);
  uint8_t prefix[hostdata::kRecordPrefixSize];
  hostdata::ReadBlock(file_, prefix, hostdata::RecordPosition(file_, 1), sizeof prefix);
  EXPECT_EQ(Screen(), "Waiting for DATA.SL2: another node holds a record of it locked\n");
  platform::ClearFaults();
}


TEST_F(HostdataSharedFile, FileSharingThatCannotWorkEndsTheProgram) {
  Open(Records(3));
  struct Case {
    uint16_t code;
    const char* message;
  };
  const Case cases[] = {
      {1, "Share not detected.  Load SHARE.EXE or equivalent."},
      {6, "Invalid file handle"},
      {36, "SHARE buffer overflow"},
  };
  for (const Case& c : cases) {
    testsupport::ChildResult result = InChild([&] {
      hostdata::LockingEnabled = true;
      platform::InjectFault(platform::FaultKind::kLock, 1, c.code);
      platform::Write("half a line");
      if (hostdata::AllocateRecord(file_) != 0) std::printf("went on\n");
    });
    EXPECT_EQ(result.exitCode, 2) << c.code;
    EXPECT_NE(result.output.find(std::string("half a line\n") + c.message + "\n"), std::string::npos)
        << c.code << ": " << result.output;
    EXPECT_EQ(result.output.find("went on"), std::string::npos);
  }
  EXPECT_EQ(Bytes(), original_);
}

}  // namespace
