// The free-record chain beside the host's nodes: two processes freeing and allocating on one
// file at once, chains that loop or run through records in use, and a file that ends in a
// partial record. Real files in a temporary directory, real locks between real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/screen.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"

namespace {

using testsupport::Filler;

constexpr uint16_t kRecordSize = 32;
constexpr uint32_t kDataStart = 24;

// One record of a small record file: in use (host filler after Status), or free with NextFree.
struct Slot {
  bool free = false;
  uint32_t next = 0;
};
Slot InUse() { return Slot{}; }
Slot Free(uint32_t next) { return Slot{true, next}; }

// Header, the records, then `partial` bytes of a record that was never finished. Every byte
// the chain does not use is filler, so a stray write shows.
std::vector<uint8_t> ChainFileBytes(uint32_t freeHead, const std::vector<Slot>& records,
                                    const std::vector<uint8_t>& partial = {}) {
  std::vector<uint8_t> bytes(kDataStart + records.size() * kRecordSize);
  for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = Filler(i);
  platform::PutU16Le(&bytes[2], kRecordSize);
  platform::PutU32Le(&bytes[4], kDataStart);
  platform::PutU32Le(&bytes[8], freeHead);
  for (size_t r = 0; r < records.size(); ++r) {
    uint8_t* record = &bytes[kDataStart + r * kRecordSize];
    record[0] = records[r].free ? hostdata::kStatusFree : hostdata::kStatusInUse;
    if (records[r].free) platform::PutU32Le(record + 2, records[r].next);
  }
  bytes.insert(bytes.end(), partial.begin(), partial.end());
  return bytes;
}

uint32_t Position(uint32_t recordNo) { return kDataStart + (recordNo - 1) * kRecordSize; }

class HostdataFreeChain : public ::testing::Test {
 protected:
  void SetUp() override {
    hostdata::SharedFileInit();
    hostdata::SkipDelaysForTest(true);
    platform::ScreenReset(false, &screen_);
    file_.path = dir_.File("DATA.SL2");
  }
  void TearDown() override {
    hostdata::CloseShared(file_);
    hostdata::SkipDelaysForTest(false);
    hostdata::LockingEnabled = false;
    platform::SetClockSource(nullptr);
  }
  void Open(const std::vector<uint8_t>& bytes) {
    hostdata::CloseShared(file_);
    testsupport::WriteBytes(file_.path, bytes);
    ASSERT_TRUE(hostdata::OpenShared(file_));
  }
  std::vector<uint8_t> Bytes() const { return testsupport::ReadFileBytes(file_.path); }
  // Runs body in a child with the screen going to its standard output.
  testsupport::ChildResult InChild(const std::function<void()>& body) {
    return testsupport::RunChild([&] {
      platform::ScreenInit();
      body();
    }, "", 60);
  }

  testsupport::TempDir dir_;
  hostdata::SharedFile file_;
  std::string screen_;
};

// ---- Damaged chains --------------------------------------------------------------------------

// A chain is taken from only while its head is a whole record marked free whose successor is
// none or another whole record marked free. Records that pass are handed out; at the first that
// does not, the program ends with the damage report before it writes a byte, and FreeHead is
// left on a record marked free, never on one in use that the host's next allocation would
// overwrite.
TEST_F(HostdataFreeChain, ADamagedChainIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    uint32_t freeHead;
    std::vector<Slot> records;
    std::vector<uint8_t> partial;
    std::vector<uint32_t> handedOut;   // the allocations that succeed before the refusal
  };
  const std::vector<uint8_t> unfinished = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x42, 0x43, 0x44};
  const Case cases[] = {
      {"loop of two", 2, {InUse(), Free(3), Free(2)}, {}, {2}},
      {"loop of three", 2, {InUse(), Free(3), Free(4), Free(2)}, {}, {2, 3}},
      {"head links to itself", 2, {InUse(), Free(2), InUse()}, {}, {}},
      {"head links to a record in use", 2, {InUse(), Free(1), Free(0)}, {}, {}},
      {"chain runs on through a record in use", 2, {InUse(), Free(3), Free(1)}, {}, {2}},
      {"head links past the end", 2, {InUse(), Free(9), InUse()}, {}, {}},
      {"head links to the partial last record", 2, {InUse(), Free(4), InUse()}, unfinished, {}},
      {"head is the partial last record", 4, {InUse(), InUse(), InUse()}, unfinished, {}},
      {"head in use", 1, {InUse(), Free(0)}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(ChainFileBytes(c.freeHead, c.records, c.partial));
    for (uint32_t expected : c.handedOut) EXPECT_EQ(hostdata::AllocateRecord(file_), expected);
    const std::vector<uint8_t> before = Bytes();

    testsupport::ChildResult result = InChild([&] {
      if (hostdata::AllocateRecord(file_) != 0) std::printf("went on\n");
    });
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find("Damaged free chain in file " + file_.path + "\n"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("went on"), std::string::npos);
    ASSERT_EQ(Bytes(), before);
    // What the allocations before the refusal left: a head marked free.
    const uint32_t head = testsupport::FileFreeHead(before);
    if (!c.handedOut.empty()) {
      EXPECT_EQ(before[Position(head)], hostdata::kStatusFree) << "FreeHead " << head << " is in use";
    }
  }
}

// ---- A partial last record -------------------------------------------------------------------

// A node died while appending: the file holds 3 records and part of a fourth. The part is no
// record: it is not counted or freed, and growth starts at slot 5, leaving its bytes as they are
// (slot 4 is lost free space). Peek names the record growth will hand out.
TEST_F(HostdataFreeChain, GrowthGoesPastAPartialLastRecord) {
  for (uint32_t partialSize : {1u, 6u, static_cast<uint32_t>(kRecordSize - 1)}) {
    SCOPED_TRACE("partial record of " + std::to_string(partialSize) + " bytes");
    std::vector<uint8_t> partial(partialSize);
    for (uint32_t i = 0; i < partialSize; ++i) partial[i] = static_cast<uint8_t>(0xA0 + i);
    partial[0] = hostdata::kStatusFree;   // it even looks free
    const std::vector<uint8_t> original = ChainFileBytes(0, {InUse(), InUse(), InUse()}, partial);
    Open(original);
    EXPECT_EQ(hostdata::RecordCount(file_), 3u);
    EXPECT_FALSE(hostdata::FreeRecord(file_, 4));
    EXPECT_EQ(hostdata::PeekNextRecord(file_), 5u);
    ASSERT_EQ(Bytes(), original);

    EXPECT_EQ(hostdata::AllocateRecord(file_), 5u);
    std::vector<uint8_t> expected = original;
    platform::PutU32Le(&expected[8], 6);
    expected.resize(Position(5), 0);   // the rest of slot 4 was never written
    for (uint32_t r = 5; r <= 20; ++r) {
      std::vector<uint8_t> record(kRecordSize, 0);
      record[0] = r == 5 ? hostdata::kStatusInUse : hostdata::kStatusFree;
      platform::PutU32Le(&record[2], r < 20 ? r + 1 : 0);
      expected.insert(expected.end(), record.begin(), record.end());
    }
    EXPECT_EQ(Bytes(), expected);
    EXPECT_EQ(testsupport::FreeChain(file_.path), (std::vector<uint32_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                                          17, 18, 19, 20}));
  }
  EXPECT_EQ(screen_, "");
}

// Records another node appended after we last saw the file's size are whole records of it: a
// record beyond the size seen makes us ask for the size again before it is refused.
TEST_F(HostdataFreeChain, RecordsAnotherNodeAppendedAreFreedAndHandedOut) {
  Open(ChainFileBytes(0, {InUse(), InUse(), InUse()}));
  EXPECT_EQ(hostdata::RecordCount(file_), 3u);
  // The other node grows the file by two records and frees the first of them.
  testsupport::WriteBytes(file_.path, ChainFileBytes(4, {InUse(), InUse(), InUse(), Free(0), InUse()}));
  EXPECT_TRUE(hostdata::FreeRecord(file_, 5));
  EXPECT_FALSE(hostdata::FreeRecord(file_, 6));
  EXPECT_EQ(testsupport::FreeChain(file_.path), (std::vector<uint32_t>{5, 4}));
  EXPECT_EQ(hostdata::AllocateRecord(file_), 5u);
  EXPECT_EQ(hostdata::AllocateRecord(file_), 4u);
  EXPECT_EQ(screen_, "");
}

// ---- Two nodes at once -----------------------------------------------------------------------

// The clock of the racing nodes: ticks of a tenth of a millisecond, so that a Delay(9) between
// two lock attempts lasts about a millisecond and the 46 attempts outlast any change of the chain
// (growth included, with its commit) by far while the test stays fast.
class FastClock : public platform::ClockSource {
 public:
  uint16_t BiosClockTicks(bool& midnight) override {
    midnight = false;
    return static_cast<uint16_t>(BiosTickCounter());
  }
  uint8_t DosHundredths() override { return static_cast<uint8_t>((BiosTickCounter() / 100) % 100); }
  uint32_t BiosTickCounter() override {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count() / 100);
  }
};

constexpr int kCycles = 400;
constexpr int kInitialRecords = 8;   // the host's records, never touched by the nodes
constexpr int kAttempts = 200;       // a change abandoned for want of the lock is made again

// What a node writes into a record it holds: Status 00h, its tag in byte 1 and in the host
// bytes, a serial number at 6. Another node's write over it shows as a wrong tag or serial.
std::vector<uint8_t> NodeRecord(uint8_t tag, uint32_t serial) {
  std::vector<uint8_t> record(kRecordSize, tag);
  record[0] = hostdata::kStatusInUse;
  platform::PutU32Le(&record[6], serial);
  return record;
}

// One node: kCycles times it allocates a record and writes it; every other cycle it frees one of
// its records, picked at random, after checking that it is still its own. At the end it checks
// every record it holds and writes their numbers to ownedPath. Exit codes: 0 all well, 3 open
// failed, 4 the lock never came, 5 a record of ours was overwritten, 6 freeing was refused.
int RunNode(const std::string& path, uint8_t tag, int startFd, const std::string& ownedPath) {
  hostdata::SharedFileInit();
  hostdata::LockingEnabled = true;
  hostdata::SkipDelaysForTest(false);
  FastClock clock;
  platform::SetClockSource(&clock);
  hostdata::DelayMethod = 2;
  char go = 0;
  if (read(startFd, &go, 1) != 1) return 3;
  hostdata::SharedFile f;
  f.path = path;
  if (!hostdata::OpenShared(f)) return 3;

  std::map<uint32_t, uint32_t> held;   // record -> serial
  std::vector<uint8_t> record(kRecordSize);
  uint32_t random = tag * 2654435761u;
  auto stillOurs = [&](uint32_t recordNo, uint32_t serial) {
    hostdata::ReadRecord(f, recordNo, record.data());
    return record == NodeRecord(tag, serial);
  };
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    uint32_t recordNo = 0;
    for (int attempt = 0; recordNo == 0; ++attempt) {
      if (attempt == kAttempts) return 4;
      recordNo = hostdata::AllocateRecord(f);
    }
    if (held.count(recordNo) != 0) return 5;   // handed out twice
    const uint32_t serial = static_cast<uint32_t>(cycle + 1);
    std::vector<uint8_t> mine = NodeRecord(tag, serial);
    hostdata::WriteRecord(f, recordNo, mine.data());
    held[recordNo] = serial;

    if (cycle % 2 == 1) {
      random = random * 1103515245u + 12345u;
      auto victim = held.begin();
      std::advance(victim, (random >> 8) % held.size());
      if (!stillOurs(victim->first, victim->second)) return 5;
      bool freed = false;
      for (int attempt = 0; !freed; ++attempt) {
        if (attempt == kAttempts) return 6;
        freed = hostdata::FreeRecord(f, victim->first);
      }
      held.erase(victim);
    }
  }
  std::string owned;
  for (const auto& [recordNo, serial] : held) {
    if (!stillOurs(recordNo, serial)) return 5;
    owned += std::to_string(recordNo) + " " + std::to_string(serial) + "\n";
  }
  hostdata::CloseShared(f);
  FILE* out = std::fopen(ownedPath.c_str(), "w");
  if (out == nullptr) return 3;
  std::fputs(owned.c_str(), out);
  std::fclose(out);
  return 0;
}

// Forks a node with its output in outputPath.
pid_t StartNode(const std::string& path, uint8_t tag, int startFd, const std::string& ownedPath,
                const std::string& outputPath) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
      close(out);
    }
    platform::ScreenInit();
    int code = RunNode(path, tag, startFd, ownedPath);
    platform::RestoreTerminal();
    std::fflush(stdout);
    _exit(code);
  }
  return pid;
}

// The node's exit code, -1 when it died of a signal or did not end within a minute (then it is
// killed: a hang is a failure, not a wait).
int EndNode(pid_t pid) {
  int status = 0;
  for (int waited = 0; waited < 6000; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    platform::SleepMilliseconds(10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::map<uint32_t, uint32_t> ReadOwned(const std::string& path) {
  std::map<uint32_t, uint32_t> owned;
  FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) return owned;
  unsigned recordNo = 0, serial = 0;
  while (std::fscanf(in, "%u %u", &recordNo, &serial) == 2) owned[recordNo] = serial;
  std::fclose(in);
  return owned;
}

// Two nodes free and allocate on one file as fast as they can, each change of the chain under
// the header lock. Afterwards every whole record is exactly one of: the host's, one node's (with
// that node's bytes), or on the free chain (marked free); the chain does not loop and nothing is
// lost. A chain change that let go of the lock in the middle would hand a record out twice, hang
// the chain on a record in use, or lose records.
TEST_F(HostdataFreeChain, TwoNodesFreeingAndAllocatingAtOnceKeepTheChainWhole) {
  std::vector<Slot> records(kInitialRecords, InUse());
  const std::vector<uint8_t> original = ChainFileBytes(0, records);
  testsupport::WriteBytes(file_.path, original);

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  const uint8_t tags[2] = {0x11, 0x22};
  pid_t nodes[2];
  for (int i = 0; i < 2; ++i) {
    nodes[i] = StartNode(file_.path, tags[i], start[0], dir_.File("OWNED" + std::to_string(i)),
                         dir_.File("NODE" + std::to_string(i) + ".OUT"));
    ASSERT_GT(nodes[i], 0);
  }
  close(start[0]);
  ASSERT_EQ(write(start[1], "gg", 2), 2);   // both nodes start together
  close(start[1]);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(EndNode(nodes[i]), 0) << "node " << i << ": "
                                    << testsupport::ReadFileText(dir_.File("NODE" + std::to_string(i) + ".OUT"));
  }

  const std::vector<uint8_t> bytes = Bytes();
  ASSERT_EQ((bytes.size() - kDataStart) % kRecordSize, 0u) << "the file ends in a partial record";
  const uint32_t count = testsupport::FileRecordCount(bytes);
  EXPECT_TRUE(std::equal(original.begin() + kDataStart, original.end(), bytes.begin() + kDataStart))
      << "a record of the host's was written";

  std::map<uint32_t, std::string> whose;   // every record accounted for, once
  for (uint32_t r = 1; r <= kInitialRecords; ++r) whose[r] = "host";
  for (int i = 0; i < 2; ++i) {
    for (const auto& [recordNo, serial] : ReadOwned(dir_.File("OWNED" + std::to_string(i)))) {
      ASSERT_TRUE(recordNo >= 1 && recordNo <= count) << recordNo;
      EXPECT_EQ(whose.count(recordNo), 0u) << "record " << recordNo << " held twice";
      whose[recordNo] = "node " + std::to_string(i);
      std::vector<uint8_t> stored(bytes.begin() + Position(recordNo), bytes.begin() + Position(recordNo) + kRecordSize);
      EXPECT_EQ(stored, NodeRecord(tags[i], serial)) << "record " << recordNo;
    }
  }
  bool loop = false;
  const std::vector<uint32_t> chain = testsupport::FreeChain(file_.path, &loop);
  EXPECT_FALSE(loop);
  for (uint32_t recordNo : chain) {
    ASSERT_TRUE(recordNo >= 1 && recordNo <= count) << recordNo;
    EXPECT_EQ(whose.count(recordNo), 0u) << "record " << recordNo << " on the chain and " << whose[recordNo];
    whose[recordNo] = "chain";
    EXPECT_EQ(bytes[Position(recordNo)], hostdata::kStatusFree) << "record " << recordNo;
  }
  EXPECT_EQ(whose.size(), count) << "records lost to the chain";
  // Each node holds half of what it allocated; the rest went back to the chain.
  EXPECT_EQ(whose.size() - chain.size(), kInitialRecords + 2u * (kCycles / 2));
}

}  // namespace
