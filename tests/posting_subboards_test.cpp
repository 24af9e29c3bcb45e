// Tests of the subboard directory: loading SUBBOARD.SL2 in the host's tree order and the two
// lookup passes of FindSubboard.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/screen.h"
#include "posting/subboards.h"
#include "tests/posting_test_fixture.h"
#include "tests/support/child.h"

namespace {

using postingtest::PostingTest;

class SubboardTest : public PostingTest {
 protected:
  std::vector<std::string> ListNames() {
    std::vector<std::string> names;
    for (const posting::SubboardInfo& node : posting::SubboardList()) names.push_back(node.SubboardName);
    return names;
  }
  std::string Found(const std::string& name) {
    const posting::SubboardInfo* node = posting::FindSubboard(name);
    return node ? posting::SubboardName(*node) : "(none)";
  }
  // Rewrites the name of record recordNo of SUBBOARD.SL2 in place.
  void RenameRecord(uint32_t recordNo, const std::string& name) {
    std::string path = dir.File("SUBBOARD.SL2");
    std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
    size_t at = testsupport::FileDataStart(bytes) + (recordNo - 1) * testsupport::FileRecordSize(bytes);
    platform::PutCounted(&bytes[at + 17], 8, name);
    testsupport::WriteBytes(path, bytes);
  }
};

TEST_F(SubboardTest, ListFollowsTheTreeInNameOrder) {
  for (const char* name : {"MAIL", "PUBLIC", "AMAIL", "MAILX", "B"}) AddBoard(name).writeBase = false;
  inst.subboards[1].baseDir = "D:\\MSGS\\PUBLIC\\";
  Install();
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"AMAIL", "B", "MAIL", "MAILX", "PUBLIC"}));
  EXPECT_EQ(posting::SubboardList()[4].BaseDir, "D:\\MSGS\\PUBLIC\\");
  EXPECT_EQ(posting::SubboardList()[2].BaseDir, BaseDir());

  posting::LoadSubboardList();   // a reload replaces the list, it does not add to it
  EXPECT_EQ(ListNames().size(), 5u);
  posting::FreeSubboardList();
  EXPECT_TRUE(posting::SubboardList().empty());
}

TEST_F(SubboardTest, FindSubboardPrefixThenSubstring) {
  for (const char* name : {"MAIL", "PUBLIC", "AMAIL", "MAILX"}) AddBoard(name).writeBase = false;
  Install();
  struct Case {
    std::string sought, expected;
  };
  const std::vector<Case> cases = {
      {"MAIL", "MAIL"},        // exact
      {"MAI", "MAIL"},         // first prefix match in list order
      {"MAILX", "MAILX"},
      {"AIL", "AMAIL"},        // no prefix match: first node containing it
      {"LIC", "PUBLIC"},
      {"mail", "(none)"},      // case counts
      {"", "AMAIL"},           // an empty name matches the first node
      {"MAILXYZ12", "(none)"}, // longer than every name
      {"X", "MAILX"},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.sought), c.expected) << c.sought;
}

TEST_F(SubboardTest, ExactMatchReplacesAnEarlierPrefixMatch) {
  // Written as MAIL (root) and MAILX (its right child), then renamed so that the walk meets
  // MAILX first: the list keeps the host's order, whatever it is.
  AddBoard("MAIL").writeBase = false;
  AddBoard("MAILX").writeBase = false;
  Install();
  RenameRecord(1, "MAILX");
  RenameRecord(2, "MAIL");
  posting::LoadSubboardList();
  ASSERT_EQ(ListNames(), (std::vector<std::string>{"MAILX", "MAIL"}));
  EXPECT_EQ(Found("MAIL"), "MAIL");
  EXPECT_EQ(Found("MAI"), "MAILX");
}

TEST_F(SubboardTest, EmptyTreeOrMissingFileGivesAnEmptyList) {
  Install();   // no subboards: Root 0
  EXPECT_TRUE(posting::SubboardList().empty());
  EXPECT_EQ(posting::FindSubboard("MAIL"), nullptr);
  EXPECT_FALSE(posting::OpenMessageBase("MAIL"));

  AddBoard("MAIL").writeBase = false;
  testsupport::WriteSubboards(inst);
  posting::LoadSubboardList();
  EXPECT_EQ(ListNames().size(), 1u);
  std::remove(dir.File("SUBBOARD.SL2").c_str());
  // The earlier list goes, nothing is reported.
  EXPECT_EQ(posting::LoadSubboardList(), posting::SubboardLoad::kNotOpened);
  EXPECT_TRUE(posting::SubboardList().empty());
}

// Records too small for a subboard's fields: the load says so and the program goes on, with an
// empty list whose look-ups name the damage; the next sound load reads the list again.
TEST_F(SubboardTest, RecordsTooSmallAreDamageTheLoadAnswers) {
  inst.subboardRecordSize = 50;
  Install();
  EXPECT_EQ(posting::LoadSubboardList(), posting::SubboardLoad::kDamaged);
  EXPECT_TRUE(posting::SubboardList().empty());
  EXPECT_EQ(posting::FindSubboard("MAIL"), nullptr);
  EXPECT_EQ(hostdata::OpenFailureLine(),
            "  SUBBOARD.SL2: " + dir.File("SUBBOARD.SL2") + ": it is damaged (subboard file)");
  EXPECT_FALSE(posting::OpenMessageBase("MAIL"));

  inst.subboardRecordSize = 128;
  AddBoard("MAIL").writeBase = false;
  testsupport::WriteSubboards(inst);
  EXPECT_EQ(posting::LoadSubboardList(), posting::SubboardLoad::kLoaded);
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"MAIL"}));
}

// A fixture of records too small for a subboard's fields never spills a field into the next
// record: the writer refuses it.
TEST_F(SubboardTest, WriterRefusesAFieldPastTheRecordsEnd) {
  inst.subboardRecordSize = 50;
  AddBoard("MAIL").baseDir = "MSGS\\A LONG PATH\\OF MANY\\PARTS\\";
  AddBoard("ZED").writeBase = false;
  EXPECT_DEATH(testsupport::WriteSubboards(inst), "subboard BaseDir .* does not fit a record of 50 bytes");
}

TEST_F(SubboardTest, LoopingTreeIsReportedAsDamaged) {
  AddBoard("MAIL").writeBase = false;
  AddBoard("AMAIL").writeBase = false;   // left child of MAIL
  Install();
  std::string path = dir.File("SUBBOARD.SL2");
  std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
  size_t at = testsupport::FileDataStart(bytes) + testsupport::FileRecordSize(bytes);   // record 2
  platform::PutU32Le(&bytes[at + 1], 1);   // AMAIL's Left back to the root
  testsupport::WriteBytes(path, bytes);
  testsupport::ChildResult child = testsupport::RunChild(
      [] {
        platform::ScreenInit();   // plain lines on the captured output
        posting::LoadSubboardList();
      }, "", 30);
  EXPECT_FALSE(child.timedOut);
  EXPECT_EQ(child.exitCode, 2);
  EXPECT_NE(child.output.find("in file " + path), std::string::npos) << "[" << child.output << "]";
}

}  // namespace
