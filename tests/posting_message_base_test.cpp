// Tests of the message base files: message ids, the two hash indexes (finding and inserting
// headers), text streams in .MSG, the member tree, and damaged chains stopping with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hostdata/name_tree.h"
#include "platform/screen.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "tests/posting_test_fixture.h"
#include "tests/support/child.h"

namespace {

using postingtest::PostingTest;
using postingtest::SameExcept;
using postingtest::U32;
using testsupport::MakeMessage;
using testsupport::ReadFileBytes;

// The low seven bits of an id belong to r: 1048509824 is a multiple of 128, so adding any r from 0
// to 127 never carries into the date and time bits above it.
TEST(ComputeMessageId, WorkedValues) {
  struct Case {
    uint8_t yy, mo, dd, hh, mi;
    int64_t base;
    // With -1 the id is the packed value with its sign turned, so a larger r brings the id down:
    // 930873344 at r = 0, but 930873217 at r = 127.
    int sign;   // +r or -r
  };
  const std::vector<Case> cases = {
      {94, 12, 31, 23, 59, 1048509824, +1},   // 3E7EFD80h
      {26, 12, 21, 10, 30, 508907264, +1},
      {80, 1, 1, 0, 0, 930873344, -1},        // the packed value is negative
  };
  for (const Case& c : cases) {
    // 0 and 127 are the two ends of the range of r.
    for (uint8_t r : {0, 1, 77, 127}) {
      EXPECT_EQ(posting::MessageIdFor(c.yy, c.mo, c.dd, c.hh, c.mi, r), c.base + c.sign * r)
          << int(c.yy) << "-" << int(c.mo) << "-" << int(c.dd) << " r " << int(r);
    }
  }
  // From a header's PostDate and PostTime, with r from the injected source.
  uint8_t header[posting::kMessageHeaderSize] = {};
  // The time is stored as hour, minute and the date as year, month, day, one byte each. These are
  // the fields of the first case above, so its base value can be reused.
  header[posting::kPostTimeOfs] = 23;
  header[posting::kPostTimeOfs + 1] = 59;
  header[posting::kPostDateOfs] = 94;
  header[posting::kPostDateOfs + 1] = 12;
  header[posting::kPostDateOfs + 2] = 31;
  posting::SetIdRandomSource(postingtest::FixedR);
  EXPECT_EQ(posting::ComputeMessageId(header), 1048509824 + 5);
  // A null source puts the built-in one back. Its r is not known here, so the result can only be
  // held to the 128 ids that share this minute.
  posting::SetIdRandomSource(nullptr);
  int32_t seeded = posting::ComputeMessageId(header);
  EXPECT_GE(seeded, 1048509824);
  EXPECT_LE(seeded, 1048509824 + 127);
}

// Fixture for tests that work on one board named PUBLIC. A test describes the board through
// Public, writes and opens it through Open, then compares the bytes on disk with what the posting
// functions returned.
class MessageBaseTest : public PostingTest {
 public:
  // The three path helpers are public because the damage functions of the last test call them
  // through a MessageBaseTest reference, which protected access would refuse inside a derived test
  // class.
  std::string Hdr() const { return Stem("PUBLIC") + ".HDR"; }
  std::string Msg() const { return Stem("PUBLIC") + ".MSG"; }
  std::string Mbr() const { return Stem("PUBLIC") + ".MBR"; }

 protected:
  // The returned reference lets a test fill in the messages; that has to happen before Open, which
  // is where the board reaches the disk.
  testsupport::Subboard& Public(const std::vector<std::string>& members = {}) { return AddBoard("PUBLIC", members); }
  void Open() {
    Install();
    ASSERT_TRUE(posting::OpenMessageBase("PUBLIC"));
  }
  // The keys of one index bucket, read from the file.
  std::vector<int32_t> Chain(int index, uint32_t bucket) {
    std::vector<uint8_t> hdr = ReadFileBytes(Hdr());
    std::vector<int32_t> keys;
    uint32_t cur = U32(hdr, (index == 0 ? 140 : 4236) + 4 * bucket);
    // Link 0 ends a chain. The limit of 100 keys ends the walk on a chain that loops, so a bad
    // insert gives a failed comparison instead of a hang.
    while (cur != 0 && keys.size() < 100) {
      std::vector<uint8_t> record = testsupport::ReadRecordBytes(Hdr(), cur);
      keys.push_back(postingtest::I32(record, index == 0 ? 1 : 5));
      cur = U32(record, index == 0 ? 9 : 13);
    }
    return keys;
  }
  // Everything but the number and id is zero, the index links included, so any link found later
  // was set by the insert.
  std::vector<uint8_t> NewHeader(int32_t number, int32_t id) {
    std::vector<uint8_t> header(posting::HeaderRecordSize(), 0);
    posting::SetHeaderField(header.data(), posting::kMessageNumberOfs, number);
    posting::SetHeaderField(header.data(), posting::kMessageIdOfs, id);
    return header;
  }
  // Record numbers start at 1 and the data follows the id index: 4236 + 4096 = 8332. Record 4
  // therefore begins at 8332 + 3 * 256 = 9100.
  static size_t RecordAt(uint32_t recordNo) { return 8332 + (recordNo - 1) * 256; }
};

// Bucket 2 holding 5122, 3074 and 1026 (records 1, 2, 3, in that order).
TEST_F(MessageBaseTest, ChainInsertKeepsTheBucketDescending) {
  // The three numbers leave 2 when divided by 1024 (5122 = 5 * 1024 + 2) and so share a bucket,
  // while the ids 11, 12 and 13 fall into three different buckets.
  Public().messages = {MakeMessage(5122, 11), MakeMessage(3074, 12), MakeMessage(1026, 13)};
  Open();
  // End of the three original records. The byte comparisons below stop here, since the records
  // added by the test lie behind it.
  const size_t oldEnd = RecordAt(4);
  std::vector<uint8_t> before = ReadFileBytes(Hdr());

  // 2050 goes between 3074 and 1026: only 3074's link changes.
  uint32_t n = hostdata::AllocateRecord(posting::Base.headerFile);
  ASSERT_EQ(n, 4u);
  std::vector<uint8_t> header = NewHeader(2050, 21);
  EXPECT_TRUE(posting::ChainInsert(n, posting::kNumberIndex, header.data()));
  EXPECT_EQ(Chain(0, 2), (std::vector<int32_t>{5122, 3074, 2050, 1026}));
  EXPECT_EQ(U32(testsupport::ReadRecordBytes(Hdr(), 4), 9), 3u);
  std::vector<uint8_t> after = ReadFileBytes(Hdr());
  // Bytes 8 to 12 are the file header's FreeHead, which allocating a record moves. The other range
  // is the four-byte number link of record 2.
  EXPECT_TRUE(SameExcept(before, after, {{8, 12}, {RecordAt(2) + 9, RecordAt(2) + 13}}, oldEnd));

  // 6146 becomes the new head: the bucket head changes, no record of the chain does.
  before = after;
  n = hostdata::AllocateRecord(posting::Base.headerFile);
  header = NewHeader(6146, 22);
  EXPECT_TRUE(posting::ChainInsert(n, posting::kNumberIndex, header.data()));
  EXPECT_EQ(Chain(0, 2), (std::vector<int32_t>{6146, 5122, 3074, 2050, 1026}));
  EXPECT_EQ(U32(ReadFileBytes(Hdr()), 140 + 8), n);
  after = ReadFileBytes(Hdr());
  // 148 is the head of bucket 2: 140 + 4 * 2.
  EXPECT_TRUE(SameExcept(before, after, {{8, 12}, {148, 152}}, oldEnd));

  // 2 goes to the end, behind 1026.
  before = after;
  n = hostdata::AllocateRecord(posting::Base.headerFile);
  header = NewHeader(2, 23);
  EXPECT_TRUE(posting::ChainInsert(n, posting::kNumberIndex, header.data()));
  EXPECT_EQ(Chain(0, 2), (std::vector<int32_t>{6146, 5122, 3074, 2050, 1026, 2}));
  EXPECT_EQ(U32(testsupport::ReadRecordBytes(Hdr(), n), 9), 0u);
  after = ReadFileBytes(Hdr());
  EXPECT_TRUE(SameExcept(before, after, {{8, 12}, {RecordAt(3) + 9, RecordAt(3) + 13}}, oldEnd));

  // 3074 clashes: nothing at all is written.
  n = hostdata::AllocateRecord(posting::Base.headerFile);
  // The snapshot is taken after the allocation, which changes the file by itself, so that the
  // comparison covers the refused insert alone.
  before = ReadFileBytes(Hdr());
  header = NewHeader(3074, 24);
  EXPECT_FALSE(posting::ChainInsert(n, posting::kNumberIndex, header.data()));
  EXPECT_EQ(ReadFileBytes(Hdr()), before);

  // The id index is a chain of its own: id 1036 (bucket 12) starts an empty bucket.
  header = NewHeader(7000, 1036);
  // Record n is still in no chain after the refusal and can be used again. 1036 is 1024 + 12, so
  // it lands in the bucket that already holds id 12 of message 3074 and goes in front of it.
  EXPECT_TRUE(posting::ChainInsert(n, posting::kIdIndex, header.data()));
  EXPECT_EQ(Chain(1, 12), (std::vector<int32_t>{1036, 12}));
}

TEST_F(MessageBaseTest, FindHeaderByNumberAndById) {
  // Id 1035 is 1024 + 11 and shares bucket 11 with id 11, so finding it takes a comparison of the
  // whole id and not just of the bucket.
  Public().messages = {MakeMessage(5122, 11), MakeMessage(3074, 1035), MakeMessage(1026, 13)};
  Open();
  std::vector<uint8_t> buffer(posting::HeaderRecordSize());
  EXPECT_EQ(posting::FindHeader(posting::kNumberIndex, 3074, buffer.data()), 2u);
  EXPECT_EQ(buffer, testsupport::ReadRecordBytes(Hdr(), 2));
  EXPECT_EQ(posting::FindHeader(posting::kIdIndex, 1035, buffer.data()), 2u);
  EXPECT_EQ(posting::FindHeader(posting::kIdIndex, 13, buffer.data()), 3u);
  // The absent numbers end the search at different places: 2050 between two entries of bucket 2, 2
  // behind its last entry, 7170 before its head, and 1 in a bucket that is empty.
  for (int32_t absent : {2050, 2, 7170, 1})
    EXPECT_EQ(posting::FindHeader(posting::kNumberIndex, absent, buffer.data()), 0u) << absent;
  // 3074 exists as a number but not as an id, which shows that the two indexes are searched
  // separately.
  EXPECT_EQ(posting::FindHeader(posting::kIdIndex, 3074, buffer.data()), 0u);
}

// InsertHeader settles clashes by moving the number up and the id down, each on its own, until
// both are free. For 42 and 1000 the numbers 42 and 43 are taken, giving 44, and the ids 1000 and
// 999 are taken, giving 998.
TEST_F(MessageBaseTest, InsertHeaderMovesNumbersUpAndIdsDown) {
  Public().messages = {MakeMessage(42, 1000), MakeMessage(43, 999), MakeMessage(7, 500)};
  Open();
  struct Case {
    int32_t number, id, finalNumber, finalId;
  };
  // The cases run against the same open base, so each inserted header stays and counts as taken
  // for the cases after it.
  const std::vector<Case> cases = {
      {42, 1000, 44, 998},   // both clash twice
      {7, 600, 8, 600},      // number only
      {50, 500, 50, 499},    // id only
      {60, 700, 60, 700},    // nothing clashes: written as given
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> header = NewHeader(c.number, c.id);
    uint32_t n = posting::InsertHeader(header.data());
    ASSERT_NE(n, 0u);
    // The final number and id are written into the caller's buffer too, which is how a caller
    // learns what the message was given.
    EXPECT_EQ(posting::HeaderField(header.data(), posting::kMessageNumberOfs), c.finalNumber);
    EXPECT_EQ(posting::HeaderField(header.data(), posting::kMessageIdOfs), c.finalId);
    std::vector<uint8_t> stored = testsupport::ReadRecordBytes(Hdr(), n);
    EXPECT_EQ(stored, header) << c.number;
    std::vector<uint8_t> buffer(posting::HeaderRecordSize());
    EXPECT_EQ(posting::FindHeader(posting::kNumberIndex, c.finalNumber, buffer.data()), n);
    EXPECT_EQ(posting::FindHeader(posting::kIdIndex, c.finalId, buffer.data()), n);
  }
}

TEST_F(MessageBaseTest, TextStreamsAreCutInto250CharacterRecords) {
  // One existing message gives .MSG a text of its own, whose bytes must outlast the writes below.
  Public().messages = {MakeMessage(1, 1)};
  Open();
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool pack;
    std::string stream;
    size_t records;
  };
  // With the carriage return that ends each line, 249 characters fill one record of 250 exactly.
  // Two such lines make 500 and need 2 records; one character more makes 501 and needs a third.
  const std::string a249(249, 'a'), b249(249, 'b');
  const std::vector<Case> cases = {
      {"one empty line", {""}, false, "\r", 1},
      {"exactly 500", {a249, b249}, false, a249 + "\r" + b249 + "\r", 2},
      {"501", {a249, b249 + "c"}, false, a249 + "\r" + b249 + "c\r", 3},
      {"three long lines", {std::string(255, 'x'), std::string(255, 'y'), std::string(255, 'z')}, false,
       std::string(255, 'x') + "\r" + std::string(255, 'y') + "\r" + std::string(255, 'z') + "\r", 4},
      {"packed", {"the", "hello world"}, true, "\x04\x1c\r\x06\x04llo\xf7\x0bld\r", 1},
  };
  // Taken once, before the first case, so the comparisons in the loop cover the original records
  // and leave out those added by earlier cases.
  const size_t hostSize = ReadFileBytes(Msg()).size();
  for (const Case& c : cases) {
    std::vector<uint8_t> before = ReadFileBytes(Msg());
    posting::MessageText text;
    for (const std::string& line : c.lines) posting::AddTextLine(text, line);
    uint32_t first = posting::WriteMessageText(text, c.pack);
    ASSERT_NE(first, 0u) << c.what;
    std::vector<uint8_t> msg = ReadFileBytes(Msg());
    std::string stream, problem;
    std::set<uint32_t> used;
    ASSERT_TRUE(postingtest::ReadTextChain(msg, first, stream, used, problem)) << c.what << ": " << problem;
    EXPECT_EQ(stream, c.stream) << c.what;
    EXPECT_EQ(used.size(), c.records) << c.what;
    // The records that were there keep every byte; the FileHeader's FreeHead moves.
    EXPECT_TRUE(SameExcept(before, msg, {{8, 12}}, hostSize)) << c.what;
    // Writing takes the lock of .MSG by itself and must have given it back by the time it returns.
    EXPECT_EQ(posting::Base.textFile.LockDepth, 0);
  }
  // No lines: nothing written.
  std::vector<uint8_t> before = ReadFileBytes(Msg());
  posting::MessageText empty;
  EXPECT_EQ(posting::WriteMessageText(empty, false), 0u);
  EXPECT_EQ(ReadFileBytes(Msg()), before);
}

TEST_F(MessageBaseTest, FindMemberInUpperCaseCutTo25) {
  // Members get their record numbers in the order of this list, whatever their place in the tree.
  // The third name is exactly 25 characters long.
  Public({"SMITH", "JONES", "BARTHOLOMEW VANDERWALKERS", "ADAMS"});
  Open();
  std::vector<uint8_t> buffer(posting::MemberRecordSize());
  struct Case {
    const char* name;
    uint32_t record;
  };
  // Apart from case and the cut to 25 the name must match whole: a shorter name such as SMIT is
  // not found, and a trailing blank counts as part of the name.
  const std::vector<Case> cases = {
      {"smith", 1}, {"SMITH", 1}, {"Jones", 2}, {"adams", 4},
      {"Bartholomew Vanderwalkersons", 3},   // cut to 25 before the comparison
      {"SMIT", 0}, {"SMITH ", 0}, {"NOBODY", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posting::FindMember(c.name, buffer.data()), c.record) << c.name;
    if (c.record != 0) {
      EXPECT_EQ(buffer, testsupport::ReadRecordBytes(Mbr(), c.record)) << c.name;
    }
  }
  // WriteMember writes the record back; record 0 is nothing.
  std::vector<uint8_t> before = ReadFileBytes(Mbr());
  ASSERT_EQ(posting::FindMember("JONES", buffer.data()), 2u);
  // The buffer still holds the record as FindMember read it, so writing it back must leave the
  // file the same byte for byte.
  posting::WriteMember(buffer.data(), 2);
  posting::WriteMember(buffer.data(), 0);
  EXPECT_EQ(ReadFileBytes(Mbr()), before);
}

TEST_F(MessageBaseTest, OpenUsesTheCallersNameAndKeepsEight) {
  AddBoard("PUBLICAT").writeBase = false;   // found by prefix, but the files are named as asked
  Install();
  EXPECT_FALSE(posting::OpenMessageBase("PUBLIC"));   // PUBLIC.HDR does not exist
  EXPECT_FALSE(posting::Base.headerFile.IsOpen);
  // Only the files are added here. The installation still lists PUBLICAT alone, so the next open
  // succeeds through that board but with files named PUBLIC.
  testsupport::WriteMessageBase(dir.path(), testsupport::MakeSubboard("PUBLIC", BaseDir()));
  EXPECT_TRUE(posting::OpenMessageBase("PUBLIC"));
  EXPECT_EQ(posting::Base.headerFile.path, Stem("PUBLIC") + ".HDR");
  EXPECT_EQ(posting::Base.name, "PUBLIC");
  posting::CloseMessageBase();
  posting::CloseMessageBase();   // safe on a closed base
  EXPECT_FALSE(posting::Base.memberFile.IsOpen);
  EXPECT_FALSE(posting::OpenMessageBase("NOSUCH"));

  // A missing .MBR: the open fails, the files that opened stay open until the next close.
  std::remove((Stem("PUBLIC") + ".MBR").c_str());
  EXPECT_FALSE(posting::OpenMessageBase("PUBLIC"));
  EXPECT_TRUE(posting::Base.textFile.IsOpen);
  posting::CloseMessageBase();
  EXPECT_FALSE(posting::Base.headerFile.IsOpen);
}

// Damage met by the walks themselves (a posting checks first, posting_damage_test.cpp) stops
// with a message naming the file instead of hanging or writing on.
TEST_F(MessageBaseTest, DamagedChainsAreReportedNotFollowed) {
  // One kind of damage: the board to build, the function that damages its files, and the call that
  // must then run into the damage.
  struct Case {
    const char* what;
    std::vector<std::string> members;
    std::vector<testsupport::Message> messages;
    std::function<void(MessageBaseTest&)> damage;
    std::function<void()> action;
    std::string file;   // the extension named in the report
  };
  // Overwrites one 32-bit field of a record. The start of the data and the record size come from
  // the file itself, so the same helper serves .HDR and .MBR.
  auto patchRecord = [](const std::string& path, uint32_t recordNo, uint32_t offset, uint32_t value) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    size_t at = testsupport::FileDataStart(bytes) + (recordNo - 1) * testsupport::FileRecordSize(bytes);
    platform::PutU32Le(&bytes[at + offset], value);
    testsupport::WriteBytes(path, bytes);
  };
  // 1026 belongs to bucket 2 and is smaller than 3074 and 2050, so the search passes both and has
  // to follow the damaged link of record 2.
  auto findNumber = [] {
    std::vector<uint8_t> buffer(posting::HeaderRecordSize());
    posting::FindHeader(posting::kNumberIndex, 1026, buffer.data());
  };
  const std::vector<Case> cases = {
      {"number chain loops (FindHeader)", {}, {MakeMessage(3074, 1), MakeMessage(2050, 2)},
       [&](MessageBaseTest& t) { patchRecord(t.Hdr(), 2, 9, 1); }, findNumber, ".HDR"},
      {"number chain runs past the end", {}, {MakeMessage(3074, 1), MakeMessage(2050, 2)},
       [&](MessageBaseTest& t) { patchRecord(t.Hdr(), 2, 9, 999); }, findNumber, ".HDR"},
      {"member tree loops", {"MARY", "BOB"}, {},
       [&](MessageBaseTest& t) { patchRecord(t.Mbr(), 2, 1, 1); },   // BOB's Left back to MARY
       [] {
         std::vector<uint8_t> buffer(posting::MemberRecordSize());
         // ALICE sorts before BOB, so the search goes left from BOB and is led back to MARY, from
         // where it would go round without end.
         posting::FindMember("ALICE", buffer.data());
       },
       ".MBR"},
      {"free chain of .MSG loops", {}, {},
       [&](MessageBaseTest& t) {
         // Two free records after the texts, chained into each other.
         std::vector<uint8_t> bytes = ReadFileBytes(t.Msg());
         uint32_t count = testsupport::FileRecordCount(bytes);
         for (uint32_t k = 0; k < 2; ++k) {
           std::vector<uint8_t> record(256, 0);
           record[0] = 0xFF;
           // For k = 0 this is record count + 1 pointing to count + 2; for k = 1 it is record
           // count + 2 pointing back to count + 1.
           platform::PutU32Le(&record[2], count + 2 - k);
           bytes.insert(bytes.end(), record.begin(), record.end());
         }
         platform::PutU32Le(&bytes[8], count + 1);
         testsupport::WriteBytes(t.Msg(), bytes);
       },
       [] {
         posting::MessageText text;
         // Four lines of 200 characters and their carriage returns make 804 characters, which need
         // four records. The free chain has only two, so the writer comes round to one it has
         // already used.
         for (int i = 0; i < 4; ++i) posting::AddTextLine(text, std::string(200, 'a' + i));
         posting::WriteMessageText(text, false);
       },
       ".MSG"},
  };
  for (const Case& c : cases) {
    inst.subboards.clear();
    Public(c.members).messages = c.messages;
    Install();
    // The damage has to come after Install, which writes the files, and before the child opens
    // them.
    c.damage(*this);
    // The expected reaction ends the process, so the action runs in a child. The limit of 30 turns
    // a walk that never ends into a failed check.
    testsupport::ChildResult child = testsupport::RunChild(
        [&] {
          platform::ScreenInit();   // plain lines on the captured output
          // Code 9 tells a failed open apart from the 2 that the report of damage exits with.
          if (!posting::OpenMessageBase("PUBLIC")) _exit(9);
          c.action();
        },
        "", 30);
    EXPECT_FALSE(child.timedOut) << c.what;
    EXPECT_EQ(child.exitCode, 2) << c.what << ": " << child.output;
    EXPECT_NE(child.output.find("in file " + Stem("PUBLIC") + c.file), std::string::npos)
        << c.what << ": [" << child.output << "]";
    hostdata::CloseUserFiles();
  }
}

}  // namespace
