// Tests of posting a message: numbering, ids, the base list, mail chains (by name and by alias),
// what is left alone, and the locks that cannot be had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "posting/message_base.h"
#include "posting/posting.h"
#include "tests/posting_test_fixture.h"
#include "tests/support/child.h"

namespace {

using postingtest::I32;
using postingtest::PostingTest;
using postingtest::SameExcept;
using postingtest::U32;
using testsupport::MakeMessage;
using testsupport::ReadFileBytes;
using testsupport::ReadRecordBytes;

constexpr int32_t kIdAt1030 = 508907264 + 5;   // 21 Dec 2026 10:30 with r = 5

class SaveMessageTest : public PostingTest {
 protected:
  std::string Hdr(const std::string& base = "MAIL") const { return Stem(base) + ".HDR"; }
  std::string Msg(const std::string& base = "MAIL") const { return Stem(base) + ".MSG"; }
  std::string Mbr(const std::string& base = "MAIL") const { return Stem(base) + ".MBR"; }
  void Open(const std::string& base = "MAIL") {
    Install();
    ASSERT_TRUE(posting::OpenMessageBase(base));
  }
  int32_t BaseValue(uint32_t offset, const std::string& base = "MAIL") {
    return I32(ReadFileBytes(Hdr(base)), 12 + offset);
  }
  std::vector<uint8_t> Member(uint32_t recordNo, const std::string& base = "MAIL") {
    return ReadRecordBytes(Mbr(base), recordNo);
  }
  void ExpectValid(const std::string& base = "MAIL") {
    postingtest::BaseCheck check = postingtest::CheckBase(Stem(base));
    EXPECT_TRUE(check.valid) << base << ": " << check.problem;
  }
};

TEST_F(SaveMessageTest, FirstAndSecondMessageInAnEmptyBase) {
  AddBoard("MAIL");
  Open();
  const std::vector<uint8_t> hdrBefore = ReadFileBytes(Hdr());

  std::vector<uint8_t> first;
  const std::string longSubject(45, 's');
  uint32_t n1 = Post("", {"Hello", "world"}, longSubject, &first);
  ASSERT_NE(n1, 0u);
  std::vector<uint8_t> stored = ReadRecordBytes(Hdr(), n1);
  EXPECT_EQ(stored, first);   // the caller's header is the one stored
  EXPECT_EQ(stored[0], 0);
  EXPECT_EQ(I32(stored, posting::kMessageNumberOfs), 1);
  EXPECT_EQ(I32(stored, posting::kMessageIdOfs), kIdAt1030);
  EXPECT_EQ(testsupport::CountedAt(stored, posting::kFromNameOfs), "GLENTARO");
  EXPECT_EQ(testsupport::CountedAt(stored, posting::kToNameOfs), "");
  EXPECT_EQ(testsupport::CountedAt(stored, posting::kSubjectOfs, 40), std::string(40, 's'));
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 122, stored.begin() + 127), (std::vector<uint8_t>{10, 30, 26, 12, 21}));
  EXPECT_EQ(I32(stored, posting::kPrevNumberOfs), 0);
  EXPECT_EQ(I32(stored, posting::kNextNumberOfs), 0);
  EXPECT_EQ(I32(stored, posting::kThreadRootOfs), kIdAt1030);
  EXPECT_EQ(I32(stored, posting::kLastReplyOfs), kIdAt1030);
  EXPECT_EQ(I32(stored, posting::kReplyCountOfs), 0);
  EXPECT_EQ(BaseValue(posting::kMessageCountOfs), 1);
  EXPECT_EQ(BaseValue(posting::kHighNumberOfs), 1);
  EXPECT_EQ(BaseValue(posting::kFirstNumberOfs), 1);
  EXPECT_EQ(BaseValue(posting::kLastNumberOfs), 1);

  // Second message in the same minute with the same r: the id clashes and moves down.
  uint32_t n2 = Post("", {"Again"});
  ASSERT_NE(n2, 0u);
  std::vector<uint8_t> second = ReadRecordBytes(Hdr(), n2);
  EXPECT_EQ(I32(second, posting::kMessageNumberOfs), 2);
  EXPECT_EQ(I32(second, posting::kMessageIdOfs), kIdAt1030 - 1);
  EXPECT_EQ(I32(second, posting::kPrevNumberOfs), 1);
  first = ReadRecordBytes(Hdr(), n1);
  EXPECT_EQ(I32(first, posting::kNextNumberOfs), 2);
  EXPECT_EQ(U32(first, posting::kNextRecordOfs), n2);
  EXPECT_EQ(BaseValue(posting::kFirstNumberOfs), 1);
  EXPECT_EQ(BaseValue(posting::kLastNumberOfs), 2);
  EXPECT_EQ(BaseValue(posting::kMessageCountOfs), 2);

  postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
  ASSERT_TRUE(check.valid) << check.problem;
  EXPECT_EQ(check.baseList, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(check.headers[0].text, "Hello\rworld\r");
  // The host's part of the base header is written back as read.
  std::vector<uint8_t> hdrAfter = ReadFileBytes(Hdr());
  EXPECT_TRUE(SameExcept(hdrBefore, hdrAfter, {{8, 12}, {12 + 83, 12 + 99}, {140, 8332}}, 8332));
}

TEST_F(SaveMessageTest, NumberAboveAnIndexedOneWhenHighNumberLagsBehind) {
  AddBoard("MAIL").messages = {MakeMessage(40, 10), MakeMessage(42, 20)};
  testsupport::WriteInstallation(inst);
  std::vector<uint8_t> hdr = ReadFileBytes(Hdr());
  platform::PutU32Le(&hdr[12 + posting::kHighNumberOfs], 41);
  testsupport::WriteBytes(Hdr(), hdr);
  Open();
  std::vector<uint8_t> header;
  uint32_t n = Post("", {"x"}, "Notice", &header);
  ASSERT_NE(n, 0u);
  EXPECT_EQ(I32(header, posting::kMessageNumberOfs), 43);
  EXPECT_EQ(BaseValue(posting::kHighNumberOfs), 43);
  EXPECT_EQ(I32(header, posting::kPrevNumberOfs), 42);
  EXPECT_EQ(I32(ReadRecordBytes(Hdr(), 2), posting::kNextNumberOfs), 43);
  ExpectValid();
}

TEST_F(SaveMessageTest, MailChainsOfMembers) {
  AddBoard("MAIL", {"JOHN DOE", "ANNA"});
  Open();
  ASSERT_NE(Post("john doe", {"first"}), 0u);   // found in upper case
  std::vector<uint8_t> john = Member(1);
  EXPECT_EQ(I32(john, posting::kFirstMailOfs), 1);
  EXPECT_EQ(I32(john, posting::kLastMailOfs), 1);
  std::vector<uint8_t> mail1 = ReadRecordBytes(Hdr(), 1);
  EXPECT_EQ(I32(mail1, posting::kPrevMailOfs), 0);
  EXPECT_EQ(I32(mail1, posting::kNextMailOfs), 0);

  uint32_t n2 = Post("JOHN DOE", {"second"});
  ASSERT_NE(n2, 0u);
  ASSERT_NE(Post("ANNA", {"other"}), 0u);
  john = Member(1);
  EXPECT_EQ(I32(john, posting::kFirstMailOfs), 1);
  EXPECT_EQ(I32(john, posting::kLastMailOfs), 2);
  mail1 = ReadRecordBytes(Hdr(), 1);
  EXPECT_EQ(I32(mail1, posting::kNextMailOfs), 2);
  EXPECT_EQ(U32(mail1, posting::kNextMailRecordOfs), n2);
  EXPECT_EQ(I32(ReadRecordBytes(Hdr(), n2), posting::kPrevMailOfs), 1);

  postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
  ASSERT_TRUE(check.valid) << check.problem;
  EXPECT_EQ(check.mail["JOHN DOE"], (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(check.mail["ANNA"], (std::vector<int32_t>{3}));
}

// A base with the host's own messages and mail: everything we do not own stays as it was.
TEST_F(SaveMessageTest, HostBytesSurviveAPosting) {
  testsupport::Subboard& board = AddBoard("MAIL", {"JOHN DOE", "ANNA"});
  board.messages = {MakeMessage(7, 300, "JOHN DOE"), MakeMessage(5, 200, "ANNA"), MakeMessage(9, 400)};
  board.messages[0].lines = {std::string(300, 'q')};
  Open();
  const std::vector<uint8_t> hdr = ReadFileBytes(Hdr()), msg = ReadFileBytes(Msg()), mbr = ReadFileBytes(Mbr());
  uint32_t n = Post("JOHN DOE", {"mail"});
  ASSERT_EQ(n, 4u);
  auto at = [](uint32_t recordNo, uint32_t offset) { return size_t{8332} + (recordNo - 1) * 256 + offset; };
  // Newest of the list (9, record 3) points on; John's last mail (7, record 1) points on; the
  // buckets of number 10 and of the new id gain their head.
  const uint32_t idBucket = static_cast<uint32_t>(kIdAt1030) % 1024;
  EXPECT_TRUE(SameExcept(hdr, ReadFileBytes(Hdr()),
                         {{8, 12},
                          {12 + 83, 12 + 99},
                          {140 + 4 * 10, 140 + 4 * 11},
                          {4236 + 4 * idBucket, 4236 + 4 * idBucket + 4},
                          {at(3, 202), at(3, 206)},
                          {at(3, 236), at(3, 240)},
                          {at(1, 230), at(1, 234)},
                          {at(1, 240), at(1, 244)}},
                         hdr.size()));
  EXPECT_TRUE(SameExcept(msg, ReadFileBytes(Msg()), {{8, 12}}, msg.size()));
  const size_t johnLastMail = 128 + 57;   // record 1 of .MBR
  EXPECT_TRUE(SameExcept(mbr, ReadFileBytes(Mbr()), {{johnLastMail, johnLastMail + 4}}, mbr.size()));
  EXPECT_EQ(ReadFileBytes(Mbr()).size(), mbr.size());

  postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
  ASSERT_TRUE(check.valid) << check.problem;
  EXPECT_EQ(check.baseList, (std::vector<int32_t>{5, 7, 9, 10}));
  EXPECT_EQ(check.mail["JOHN DOE"], (std::vector<int32_t>{7, 10}));
  EXPECT_EQ(check.mail["ANNA"], (std::vector<int32_t>{5}));
}

TEST_F(SaveMessageTest, AliasIsLookedUpInMailAndWhereTheBaseAsks) {
  inst.users = {testsupport::MakeUser("JOHN DOE", 1, "SPARROW"), testsupport::MakeUser("ANNA", 2)};
  struct Case {
    const char* base;
    bool aliasLookup;
    bool linked;
  };
  const std::vector<Case> cases = {{"MAIL", false, true}, {"PUBLIC", false, false}, {"LOCAL", true, true}};
  for (const Case& c : cases) AddBoard(c.base, {"JOHN DOE"}).aliasLookup = c.aliasLookup;
  Install();
  for (const Case& c : cases) {
    ASSERT_TRUE(posting::OpenMessageBase(c.base)) << c.base;
    std::vector<uint8_t> mbr = ReadFileBytes(Mbr(c.base));
    std::vector<uint8_t> header;
    ASSERT_NE(Post("SPARROW", {"by alias"}, "Notice", &header), 0u) << c.base;
    EXPECT_EQ(I32(Member(1, c.base), posting::kLastMailOfs), c.linked ? 1 : 0) << c.base;
    if (!c.linked) {
      EXPECT_EQ(ReadFileBytes(Mbr(c.base)), mbr) << c.base;
    }
    EXPECT_EQ(testsupport::CountedAt(header, posting::kToNameOfs), "SPARROW") << c.base;
    ExpectValid(c.base);
  }
}

TEST_F(SaveMessageTest, NoMemberNoMailChain) {
  AddBoard("MAIL", {"JOHN DOE"});
  Open();
  for (const char* to : {"", "NOBODY"}) {
    std::vector<uint8_t> mbr = ReadFileBytes(Mbr());
    std::vector<uint8_t> header;
    uint32_t n = Post(to, {"text"}, "Notice", &header);
    ASSERT_NE(n, 0u) << to;
    EXPECT_EQ(ReadFileBytes(Mbr()), mbr) << to;   // .MBR untouched, byte for byte
    EXPECT_EQ(I32(header, posting::kPrevMailOfs), 0) << to;
    EXPECT_EQ(I32(header, posting::kNextMailOfs), 0) << to;
    EXPECT_EQ(U32(header, posting::kNextMailRecordOfs), 0u) << to;
  }
  ExpectValid();
}

TEST_F(SaveMessageTest, EmptyTextStoresNothing) {
  AddBoard("MAIL", {"JOHN DOE"}).messages = {MakeMessage(3, 3, "JOHN DOE")};
  Open();
  const std::vector<uint8_t> hdr = ReadFileBytes(Hdr()), msg = ReadFileBytes(Msg()), mbr = ReadFileBytes(Mbr());
  std::vector<uint8_t> header;
  EXPECT_EQ(Post("JOHN DOE", {}, "Notice", &header), 0u);
  EXPECT_EQ(ReadFileBytes(Hdr()), hdr);
  EXPECT_EQ(ReadFileBytes(Msg()), msg);
  EXPECT_EQ(ReadFileBytes(Mbr()), mbr);
  EXPECT_EQ(posting::Base.headerFile.LockDepth, 0);
  EXPECT_EQ(posting::Base.textFile.LockDepth, 0);
}

// A packed base stores packed lines; an unpacked base stores every line as given, but for the
// bytes no stored text may hold (the mark bytes 1 and 2 of the packed form among them).
TEST_F(SaveMessageTest, PackedBaseStoresPackedLines) {
  AddBoard("MAIL").packText = true;
  AddBoard("PUBLIC");
  Install();
  const std::vector<std::string> lines = {"the", "aaaaab", "", std::string("a\x01" "b\x02", 4)};
  struct Case {
    const char* base;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {"MAIL", std::string("\x04\x1c\r\x01\x05" "ab\r\ra?b?\r")},
      {"PUBLIC", std::string("the\raaaaab\r\ra?b?\r")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(posting::OpenMessageBase(c.base));
    ASSERT_NE(Post("", lines), 0u);
    postingtest::BaseCheck check = postingtest::CheckBase(Stem(c.base));
    ASSERT_TRUE(check.valid) << check.problem;
    EXPECT_EQ(check.headers[0].text, c.stream) << c.base;
  }
}

// Text from the user file (the report) or from a notice file may hold bytes that a reader acts
// on: none of them reaches a stored message, packed or not. Bytes 0, 1, 2, 7, 8, 10, 12, 13, 26
// and 27 anywhere, and 4 and 6 (the packed form's flag bytes) at the start of a line, become
// '?'; other control bytes stay (and keep the packing from replacing letter groups).
TEST_F(SaveMessageTest, ControlBytesNeverReachTheStoredText) {
  AddBoard("MAIL").packText = true;
  AddBoard("PUBLIC");
  Install();
  const std::string every("\x00\x01\x02\x07\x08\x0a\x0c\x0d\x1a\x1b", 10);
  struct Case {
    const char* what;
    std::string line;
    std::string unpacked;   // as stored in PUBLIC
    std::string packed;     // as stored in MAIL
  };
  const std::vector<Case> cases = {
      {"each of them", "x" + every + "y", "x??????????y", "x\x01\x0a?y"},   // a run of ten '?' 
      {"4 and 6 at the start", "\x04" "ab\x06", "?ab\x06", "?ab\x06"},
      {"6 at the start, 4 inside", "\x06" "a\x04", "?a\x04", "?a\x04"},
      {"a name with a BEL", "JOHN\x07 DOE", "JOHN? DOE", "\x02JOHN?\xc4OE"},
      {"a tab and ESC", "a\tb\x1b", "a\tb?", "a\tb?"},
  };
  for (const bool packed : {false, true}) {
    const char* base = packed ? "MAIL" : "PUBLIC";
    ASSERT_TRUE(posting::OpenMessageBase(base));
    for (const Case& c : cases) {
      ASSERT_NE(Post("", {c.line, "end"}, c.what), 0u) << c.what;
      postingtest::BaseCheck check = postingtest::CheckBase(Stem(base));
      ASSERT_TRUE(check.valid) << check.problem;
      // "end" packs to the flag 4 and "en" as 22.
      const std::string expected = packed ? c.packed + "\r\x04\x16" "d\r" : c.unpacked + "\rend\r";
      EXPECT_EQ(check.headers.back().text, expected) << base << ": " << c.what;
    }
  }
}

TEST_F(SaveMessageTest, LongestTextReadsBack) {
  AddBoard("MAIL");
  Open();
  std::unique_ptr<posting::MessageText> text = posting::NewMessageText();
  std::string expected;
  for (int i = 0; i < posting::kMaxTextLines; ++i) {
    std::string line = std::to_string(i) + std::string(300, static_cast<char>('A' + i % 26));
    ASSERT_TRUE(posting::AddTextLine(*text, line));
    expected += line.substr(0, 255) + "\r";
  }
  EXPECT_FALSE(posting::AddTextLine(*text, "line 401"));
  EXPECT_EQ(text->count, posting::kMaxTextLines);
  uint8_t header[posting::kMessageHeaderSize] = {};
  posting::FillMessageHeader(header, "GLENTARO", "", "Long");
  ASSERT_NE(posting::SaveMessage(*text, header), 0u);
  posting::FreeMessageText(text);
  EXPECT_EQ(text, nullptr);
  postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
  ASSERT_TRUE(check.valid) << check.problem;
  EXPECT_EQ(check.headers[0].text, expected);
}

// Locking on (more than one node): a lock held by another process for longer than the waits
// last. With .HDR or .MSG nothing is stored; with .MBR the message is stored outside any chain.
TEST_F(SaveMessageTest, LockThatCannotBeHad) {
  AddBoard("MAIL", {"JOHN DOE"}).messages = {MakeMessage(1, 1, "JOHN DOE")};
  Open();
  hostdata::LockingEnabled = true;
  struct Case {
    const char* extension;
    bool stored;
  };
  for (const Case& c : std::vector<Case>{{".HDR", false}, {".MSG", false}, {".MBR", true}}) {
    const std::vector<uint8_t> hdr = ReadFileBytes(Hdr()), msg = ReadFileBytes(Msg()), mbr = ReadFileBytes(Mbr());
    postingtest::LockHolder holder;
    ASSERT_TRUE(holder.Start(Stem("MAIL") + c.extension));
    std::vector<uint8_t> header;
    uint32_t n = Post("JOHN DOE", {"text"}, "Notice", &header);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(posting::Base.headerFile.LockDepth, 0) << c.extension;
    EXPECT_EQ(posting::Base.textFile.LockDepth, 0) << c.extension;
    EXPECT_EQ(posting::Base.memberFile.LockDepth, 0) << c.extension;
    EXPECT_EQ(ReadFileBytes(Mbr()), mbr) << c.extension;
    if (!c.stored) {
      EXPECT_EQ(n, 0u) << c.extension;
      EXPECT_EQ(ReadFileBytes(Hdr()), hdr) << c.extension;
      EXPECT_EQ(ReadFileBytes(Msg()), msg) << c.extension;
    } else {
      EXPECT_NE(n, 0u);
      EXPECT_EQ(I32(header, posting::kPrevMailOfs), 0);
      postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
      EXPECT_TRUE(check.valid) << check.problem;
      EXPECT_EQ(check.baseList, (std::vector<int32_t>{1, 2}));
      EXPECT_EQ(check.mail["JOHN DOE"], (std::vector<int32_t>{1}));
    }
  }
}

TEST(MessageText, LinesAreCopiesCutTo255) {
  std::unique_ptr<posting::MessageText> text = posting::NewMessageText();
  std::string line(300, 'x');
  ASSERT_TRUE(posting::AddTextLine(*text, line));
  line[0] = 'y';   // the caller's buffer may be reused
  ASSERT_TRUE(posting::AddTextLine(*text, ""));
  EXPECT_EQ(text->count, 2);
  EXPECT_EQ(text->lines[0], std::string(255, 'x'));
  EXPECT_EQ(text->lines[1], "");
  posting::ClearMessageText(*text);
  EXPECT_EQ(text->count, 0);
  EXPECT_TRUE(text->lines.empty());
}

}  // namespace

namespace {

// Postings of one minute with the same r: each id is the highest free one below the computed
// id, also when another process has taken ids meanwhile.
TEST_F(SaveMessageTest, IdsOfOneMinuteGoDownPastEveryTakenId) {
  AddBoard("MAIL").messages = {MakeMessage(1, kIdAt1030 - 3)};
  Open();
  std::vector<int32_t> ids;
  auto postOne = [&] {
    std::vector<uint8_t> header;
    EXPECT_NE(Post("", {"x"}, "Notice", &header), 0u);
    ids.push_back(I32(header, posting::kMessageIdOfs));
  };
  for (int i = 0; i < 4; ++i) postOne();
  // Another process posts twice in the same minute.
  testsupport::ChildResult child = testsupport::RunChild([this] {
    posting::CloseMessageBase();
    if (!posting::OpenMessageBase("MAIL")) _exit(9);
    for (int i = 0; i < 2; ++i)
      if (Post("", {"y"}) == 0) _exit(10);
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  for (int i = 0; i < 150; ++i) postOne();
  ASSERT_EQ(ids.size(), 154u);
  std::vector<int32_t> expected = {kIdAt1030, kIdAt1030 - 1, kIdAt1030 - 2, kIdAt1030 - 4};
  for (int32_t id = kIdAt1030 - 7; expected.size() < ids.size(); --id) expected.push_back(id);   // -5, -6: the child's
  EXPECT_EQ(ids, expected);
  ExpectValid();
}

}  // namespace
