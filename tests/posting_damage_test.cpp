// Tests of posting into damaged message bases: a base damaged anywhere a posting would walk or
// change is refused before anything is written, with one line naming the file and the damage,
// and the program goes on; damage where the posting does not go does not stop it; a partial last
// record (a node that died while growing a file) is never handed out or linked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/screen.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "tests/posting_test_fixture.h"
#include "tests/support/child.h"

namespace {

using postingtest::PostingTest;
using postingtest::U32;
using testsupport::MakeMessage;
using testsupport::ReadFileBytes;

constexpr int32_t kIdAt1030 = 508907264 + 5;   // 21 Dec 2026 10:30 with r = 5
const std::vector<std::string> kLines = {"Hello", std::string(300, 'x')};   // two text records
const std::string kStream = "Hello\r" + std::string(255, 'x') + "\r";

void PatchU32(const std::string& path, size_t offset, uint32_t value) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  platform::PutU32Le(&bytes[offset], value);
  testsupport::WriteBytes(path, bytes);
}
void PatchU16(const std::string& path, size_t offset, uint16_t value) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  platform::PutU16Le(&bytes[offset], value);
  testsupport::WriteBytes(path, bytes);
}
void PatchByte(const std::string& path, size_t offset, uint8_t value) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes[offset] = value;
  testsupport::WriteBytes(path, bytes);
}
// File offset of field offset in record recordNo of a record file.
size_t RecordAt(const std::string& path, uint32_t recordNo, uint32_t offset = 0) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  return testsupport::FileDataStart(bytes) + (recordNo - 1) * testsupport::FileRecordSize(bytes) + offset;
}
// Appends count free records chained in ascending order, the last one's NextFree lastNext, and
// makes the first the FreeHead. The first record's number.
uint32_t AppendFree(const std::string& path, uint32_t count, uint32_t lastNext) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  const uint32_t first = testsupport::FileRecordCount(bytes) + 1;
  const uint16_t size = testsupport::FileRecordSize(bytes);
  for (uint32_t k = 0; k < count; ++k) {
    std::vector<uint8_t> record(size, 0);
    record[0] = 0xFF;
    platform::PutU32Le(&record[2], k + 1 < count ? first + k + 1 : lastNext);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  platform::PutU32Le(&bytes[8], first);
  testsupport::WriteBytes(path, bytes);
  return first;
}
void AppendPartial(const std::string& path, size_t length, uint8_t fill) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes.insert(bytes.end(), length, fill);
  testsupport::WriteBytes(path, bytes);
}

class DamageTest : public PostingTest {
 public:
  std::string Hdr() const { return Stem("MAIL") + ".HDR"; }
  std::string Msg() const { return Stem("MAIL") + ".MSG"; }
  std::string Mbr() const { return Stem("MAIL") + ".MBR"; }

 protected:
  // MAIL with members JOHN DOE (record 1, the tree's root) and ANNA (record 2, its left);
  // messages 1 to JOHN DOE, 2 to nobody, 3 to ANNA in header records 1..3.
  void InstallBase(const std::vector<testsupport::Message>& messages = {}) {
    inst.subboards.clear();
    AddBoard("MAIL", {"JOHN DOE", "ANNA"}).messages =
        messages.empty() ? std::vector<testsupport::Message>{MakeMessage(1, 1000, "JOHN DOE"), MakeMessage(2, 2000),
                                                              MakeMessage(3, 3000, "ANNA")}
                         : messages;
    Install();
  }
  std::vector<std::vector<uint8_t>> Files() const { return {ReadFileBytes(Hdr()), ReadFileBytes(Msg()), ReadFileBytes(Mbr())}; }
};

// Every structure a posting walks or changes, damaged in turn: the posting is refused whole and
// says where, the files keep every byte, and the program goes on.
TEST_F(DamageTest, DamageOnThePostingsWayIsRefusedWithNothingWritten) {
  struct Case {
    const char* what;
    std::function<void(DamageTest&)> damage;   // before the base is opened
    std::string to;                            // addressee of the posting
    std::string file;                          // the file the line names
    std::string damaged;                       // what it says is damaged
    std::vector<testsupport::Message> messages = {};
    std::function<void(DamageTest&)> afterOpen = nullptr;   // damage done while the base is open
  };
  const uint32_t idBucket = static_cast<uint32_t>(kIdAt1030) % 1024;
  const std::vector<Case> cases = {
      {"FreeHead of .HDR past the end", [](DamageTest& t) { PatchU32(t.Hdr(), 8, 99); }, "", ".HDR", "free chain"},
      {"FreeHead of .HDR on a message", [](DamageTest& t) { PatchU32(t.Hdr(), 8, 2); }, "", ".HDR", "free chain"},
      {"the free .HDR record taken links to a message", [](DamageTest& t) { AppendFree(t.Hdr(), 1, 2); }, "", ".HDR",
       "free chain"},
      {".MSG free chain past the end within the records taken", [](DamageTest& t) { AppendFree(t.Msg(), 1, 99); },
       "", ".MSG", "free chain"},
      {".MSG free chain into a partial last record",
       [](DamageTest& t) {
         uint32_t first = AppendFree(t.Msg(), 1, 0);
         PatchU32(t.Msg(), RecordAt(t.Msg(), first, 2), first + 1);
         AppendPartial(t.Msg(), 100, 0xFF);
       },
       "", ".MSG", "free chain"},
      {".MSG free chain loops within the records taken",
       [](DamageTest& t) {
         uint32_t first = AppendFree(t.Msg(), 2, 0);
         PatchU32(t.Msg(), RecordAt(t.Msg(), first + 1, 2), first);
       },
       "", ".MSG", "free chain"},
      {"bucket of the new number holds a header of another bucket",
       [](DamageTest& t) { PatchU32(t.Hdr(), 140 + 4 * 4, 1); }, "", ".HDR", "message index"},
      {"number chain of the new number loops",
       [](DamageTest& t) {
         PatchU32(t.Hdr(), RecordAt(t.Hdr(), 2, posting::kNumberLinkOfs), 1);   // 2050 back to 3074
         PatchU32(t.Hdr(), 12 + posting::kHighNumberOfs, 1025);                  // the next number is 1026
       },
       "", ".HDR", "message index", {MakeMessage(3074, 1), MakeMessage(2050, 2)}},
      {"bucket of LastNumber loops",
       [](DamageTest& t) { PatchU32(t.Hdr(), RecordAt(t.Hdr(), 3, posting::kNumberLinkOfs), 3); }, "", ".HDR",
       "message index"},
      {"bucket of the new id runs past the end", [=](DamageTest& t) { PatchU32(t.Hdr(), 4236 + 4 * idBucket, 99); },
       "", ".HDR", "message index"},
      {"an index names a header marked free", [](DamageTest& t) { PatchByte(t.Hdr(), RecordAt(t.Hdr(), 3), 0xFF); },
       "", ".HDR", "message index"},
      {"bucket of the member's newest mail runs past the end",
       [](DamageTest& t) { PatchU32(t.Hdr(), RecordAt(t.Hdr(), 1, posting::kNumberLinkOfs), 99); }, "JOHN DOE",
       ".HDR", "message index"},
      {".MBR root past the end", [](DamageTest& t) { PatchU32(t.Mbr(), 12, 99); }, "JOHN DOE", ".MBR", "name tree"},
      {".MBR search path loops",
       [](DamageTest& t) { PatchU32(t.Mbr(), RecordAt(t.Mbr(), 2, 5), 1); },   // ANNA's Right back to the root
       "BOB", ".MBR", "name tree"},
      {".MBR record on the search path marked free", [](DamageTest& t) { PatchByte(t.Mbr(), RecordAt(t.Mbr(), 2), 0xFF); },
       "BOB", ".MBR", "name tree"},
      {"header records too small", [](DamageTest& t) { PatchU16(t.Hdr(), 2, 128); }, "", ".HDR", "file header"},
      {"text records too small", [](DamageTest& t) { PatchU16(t.Msg(), 2, 128); }, "", ".MSG", "file header"},
      {"member records too small", [](DamageTest& t) { PatchU16(t.Mbr(), 2, 32); }, "", ".MBR", "file header"},
      {".HDR DataStart changed while the base was open", [](DamageTest&) {}, "", ".HDR", "file header", {},
       [](DamageTest& t) { PatchU32(t.Hdr(), 4, 8332 + 256); }},
      {"HighNumber below 0", [](DamageTest& t) { PatchU32(t.Hdr(), 12 + posting::kHighNumberOfs, 0xFFFFFFF0u); }, "",
       ".HDR", "base header"},
  };
  for (const Case& c : cases) {
    InstallBase(c.messages);
    c.damage(*this);
    std::vector<std::vector<uint8_t>> expected = Files();
    testsupport::ChildResult child = testsupport::RunChild(
        [&] {
          platform::ScreenInit();   // plain lines on the captured output
          if (posting::OpenMessageBase("MAIL")) {
            if (c.afterOpen) c.afterOpen(*this);
            platform::WriteLn("answer " + std::to_string(Post(c.to, kLines)));
          }
          posting::CloseMessageBase();
          platform::WriteLn("went on");
          platform::RestoreTerminal();   // plain output: the rows still on the screen go out
        },
        "", 30);
    EXPECT_EQ(child.exitCode, 0) << c.what << ": " << child.output;
    const std::string line = "Damaged " + c.damaged + " in file " + Stem("MAIL") + c.file + "\n";
    const size_t at = child.output.find(line);
    EXPECT_NE(at, std::string::npos) << c.what << ": [" << child.output << "]";
    if (at != std::string::npos) {
      EXPECT_EQ(child.output.find("Damaged", at + 1), std::string::npos) << c.what << ": one line only";
    }
    EXPECT_EQ(child.output.find("answer "), child.output.find("answer 0")) << c.what << ": " << child.output;
    EXPECT_NE(child.output.find("went on"), std::string::npos) << c.what;
    const std::vector<std::vector<uint8_t>> after = Files();
    hostdata::CloseUserFiles();
    if (c.afterOpen) {
      // The same installation again, with the damage the child did while the base was open.
      InstallBase(c.messages);
      c.damage(*this);
      c.afterOpen(*this);
      expected = Files();
      hostdata::CloseUserFiles();
    }
    for (size_t f = 0; f < after.size(); ++f) EXPECT_TRUE(after[f] == expected[f]) << c.what << ": file " << f << " changed";
  }
}

// Damage where the posting does not go stops nothing: the message is stored and linked, and the
// damage is left for the host's own tools (the checker still sees it).
TEST_F(DamageTest, DamageOffThePostingsWayDoesNotStopIt) {
  struct Case {
    const char* what;
    std::function<void(DamageTest&)> damage;
    std::string to;
    std::string problemLeft;   // what the checker still finds afterwards (its start)
  };
  const std::vector<Case> cases = {
      {".MBR root past the end, message to nobody", [](DamageTest& t) { PatchU32(t.Mbr(), 12, 99); }, "",
       "member tree: link to record 99 past the end"},
      {".MSG free chain damaged beyond the records taken", [](DamageTest& t) { AppendFree(t.Msg(), 3, 99); }, "",
       ".MSG: free chain past the last whole record"},
      {"a bucket the posting does not walk",
       [](DamageTest& t) { PatchU32(t.Hdr(), RecordAt(t.Hdr(), 1, posting::kNumberLinkOfs), 99); }, "ANNA",
       "index link to a record not in use"},
  };
  for (const Case& c : cases) {
    InstallBase();
    c.damage(*this);
    const std::vector<uint8_t> mbr = ReadFileBytes(Mbr());
    ASSERT_TRUE(posting::OpenMessageBase("MAIL")) << c.what;
    std::vector<uint8_t> header;
    EXPECT_NE(Post(c.to, kLines, "Notice", &header), 0u) << c.what;
    posting::CloseMessageBase();
    postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
    EXPECT_EQ(check.problem.substr(0, c.problemLeft.size()), c.problemLeft) << c.what << ": " << check.problem;
    EXPECT_EQ(check.baseList, (std::vector<int32_t>{1, 2, 3, 4})) << c.what;
    EXPECT_EQ(check.headers.back().text, kStream) << c.what;
    if (c.to.empty()) {
      EXPECT_EQ(ReadFileBytes(Mbr()), mbr) << c.what;
    } else {
      EXPECT_EQ(check.mail[c.to], (std::vector<int32_t>{3, 4})) << c.what;
    }
    hostdata::CloseUserFiles();
  }
}

// A file that ends in a partial record, as a node leaves it that died while it grew the file:
// postings never hand the partial record out or link it, every text reads back, and the answer
// of every SaveMessage is a message in the base.
TEST_F(DamageTest, PartialLastRecordIsNeverHandedOutOrLinked) {
  struct Case {
    const char* extension;
    size_t partial;        // bytes of the partial record
    uint32_t freeBefore;   // free records chained in front of it
  };
  std::vector<Case> cases;
  for (const char* extension : {".HDR", ".MSG"})
    for (size_t partial : {1, 100, 255})
      for (uint32_t freeBefore : {0u, 2u}) cases.push_back({extension, partial, freeBefore});
  for (const Case& c : cases) {
    const std::string what = std::string(c.extension) + " partial " + std::to_string(c.partial) + " after " +
                             std::to_string(c.freeBefore) + " free";
    InstallBase();
    const std::string path = Stem("MAIL") + c.extension;
    if (c.freeBefore > 0) AppendFree(path, c.freeBefore, 0);
    // A record begun with its free mark (zeros would look like a header or text in use).
    AppendPartial(path, c.partial, 0xFF);
    const uint32_t partialRecord = testsupport::FileRecordCount(ReadFileBytes(path)) + 1;
    ASSERT_TRUE(posting::OpenMessageBase("MAIL"));
    std::vector<std::string> subjects, bodies;
    for (int i = 0; i < 20; ++i) {   // enough to grow both files more than once
      subjects.push_back("S" + std::to_string(i));
      bodies.push_back(std::string(200 + 2 * i, static_cast<char>('a' + i)));
      ASSERT_NE(Post(i % 2 ? "ANNA" : "", {subjects[i], bodies[i]}, subjects[i]), 0u) << what;
    }
    posting::CloseMessageBase();
    postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
    ASSERT_TRUE(check.valid) << what << ": " << check.problem;
    ASSERT_EQ(check.baseList.size(), 23u) << what;
    for (const postingtest::Header& h : check.headers) {
      if (c.extension == std::string(".HDR")) {
        EXPECT_NE(h.record, partialRecord) << what;
      }
      if (h.number <= 3) continue;
      const int i = h.number - 4;
      EXPECT_EQ(h.subject, subjects[i]) << what;
      EXPECT_EQ(h.text, subjects[i] + "\r" + bodies[i] + "\r") << what;
    }
    if (c.extension == std::string(".MSG")) {
      EXPECT_EQ(check.textRecords.count(partialRecord), 0u) << what;
    }
    hostdata::CloseUserFiles();
  }
}

}  // namespace
