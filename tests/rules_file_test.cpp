// The rule file GLENTARO.CFG: loading by size, saving byte for byte, a fresh file, and a failing
// save that leaves the old file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_file.h"
#include "platform/error_text.h"
#include "rules/rule_file.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::WriteBytes;

// LoadRules and SaveRules take no path, so each test moves into a directory of its own, dir_, and
// moves back afterwards. The tests reach the same file from outside through Path(), which gives
// its full name.
class RulesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    // getcwd with a null buffer allocates the string itself, so it is copied into oldDir_ before
    // being freed.
    oldDir_ = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT skips its own clean-up: a fault still armed would
    // strike the next test, and a directory left at 0555 could not be emptied. The working
    // directory is left last, before dir_ is destroyed with the fixture.
    platform::ClearFaults();
    chmod(dir_.path().c_str(), 0755);
    EXPECT_EQ(chdir(oldDir_.c_str()), 0);
  }
  std::string Path(const char* name) const { return dir_.File(name); }

  // 256 bytes that differ from any fresh file: odd signature and marks, filler in Reserved.
  static std::vector<uint8_t> OddRecord() {
    std::vector<uint8_t> bytes(256);
    // Steps of 7 modulo 256 go through each byte value once, so a shifted or swapped byte shows:
    // index 0 gives 3, index 36 gives 255, index 37 wraps to 6.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    bytes[0] = 5;   // signature of length 5
    bytes[9] = 0x41;
    bytes[10] = 0x99;
    return bytes;
  }

  testsupport::TempDir dir_;
  std::string oldDir_;
};

TEST_F(RulesFile, LoadNeedsTheWhole256Bytes) {
  struct Case {
    size_t size;
    bool loads;
  };
  const Case cases[] = {{0, false}, {255, false}, {256, true}, {300, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.size);
    // Byte 0 comes out as 0x5A, not the 8 of a fresh file: size decides whether a file loads, not
    // its signature.
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<uint8_t>(i ^ 0x5A);
    WriteBytes(Path("GLENTARO.CFG"), bytes);
    rules::RuleConfig config;
    EXPECT_EQ(rules::LoadRules(config), c.loads) << c.size;
    if (c.loads) {
      EXPECT_EQ(std::memcmp(config.bytes, bytes.data(), 256), 0) << c.size;
    }
  }
  unlink(Path("GLENTARO.CFG").c_str());
  rules::RuleConfig config;
  EXPECT_FALSE(rules::LoadRules(config));
}

TEST_F(RulesFile, ReadOnlyFileStillLoads) {
  std::vector<uint8_t> bytes = OddRecord();
  WriteBytes(Path("GLENTARO.CFG"), bytes);
  chmod(Path("GLENTARO.CFG").c_str(), 0444);
  rules::RuleConfig config;
  EXPECT_TRUE(rules::LoadRules(config));
  EXPECT_EQ(std::memcmp(config.bytes, bytes.data(), 256), 0);
}

TEST_F(RulesFile, SaveKeepsEveryByteButTheFormatMark) {
  std::vector<uint8_t> bytes = OddRecord();
  WriteBytes(Path("GLENTARO.CFG"), bytes);
  rules::RuleConfig config;
  ASSERT_TRUE(rules::LoadRules(config));
  uint16_t error = 0;
  ASSERT_TRUE(rules::SaveRules(config, error));
  EXPECT_EQ(config.bytes[10], 15);   // set in the caller's record
  std::vector<uint8_t> expected = bytes;
  expected[10] = 15;
  EXPECT_EQ(ReadFileBytes(Path("GLENTARO.CFG")), expected);
  // access answers 0 for a name that exists, so nonzero means that no GLENTARO.$$$ stays behind
  // after the save.
  EXPECT_NE(access(Path("GLENTARO.$$$").c_str(), F_OK), 0);
}

TEST_F(RulesFile, FieldsThroughTheAccessors) {
  rules::RuleConfig config;
  uint16_t error = 0;
  ASSERT_TRUE(rules::CreateRules(config, error));
  rules::SetChangeTo(config, 1, 3);
  rules::SetChangeTo(config, 25, rules::kTargetDelete);
  rules::SetUnknownChangeTo(config, 27);
  rules::SetReportSub(config, "SYSOP");
  rules::SetReportAddressee(config, "THE SYSOP");
  ASSERT_TRUE(rules::SaveRules(config, error));

  // The expected file is built by testsupport rather than with the accessors, so a setter and
  // getter that agree on a wrong offset are still caught. The accessors count sets from 1 and this
  // array from 0: set 25 is changeTo[24], and kTargetDelete is stored as 26.
  testsupport::Rules expectedRules;
  expectedRules.changeTo[0] = 3;
  expectedRules.changeTo[24] = 26;
  expectedRules.unknownChangeTo = 27;
  expectedRules.reportSub = "SYSOP";
  expectedRules.reportAddressee = "THE SYSOP";
  EXPECT_EQ(ReadFileBytes(Path("GLENTARO.CFG")), testsupport::RuleBytes(expectedRules));

  rules::RuleConfig loaded;
  ASSERT_TRUE(rules::LoadRules(loaded));
  EXPECT_EQ(rules::ChangeTo(loaded, 1), 3);
  EXPECT_EQ(rules::ChangeTo(loaded, 25), 26);
  EXPECT_EQ(rules::UnknownChangeTo(loaded), 27);
  EXPECT_EQ(rules::ReportSub(loaded), "SYSOP");
  EXPECT_EQ(rules::ReportAddressee(loaded), "THE SYSOP");
}

TEST_F(RulesFile, CreateWritesTheFreshRecordOverAnOldFile) {
  // Longer than a record and filled with 0xEE, so bytes of the old file left in place or past the
  // end would show.
  WriteBytes(Path("GLENTARO.CFG"), std::vector<uint8_t>(300, 0xEE));
  rules::RuleConfig config;
  std::memset(config.bytes, 0x77, sizeof config.bytes);
  uint16_t error = 0;
  ASSERT_TRUE(rules::CreateRules(config, error));
  std::vector<uint8_t> expected = {8, 'G', 'L', 'E', 'N', 'T', 'A', 'R', 'O', 26, 15};
  expected.resize(256, 0);
  EXPECT_EQ(ReadFileBytes(Path("GLENTARO.CFG")), expected);
  EXPECT_EQ(std::memcmp(config.bytes, expected.data(), 256), 0);
}

// Each failure answers its own reason, which the editor puts into words for the sysop.
TEST_F(RulesFile, FailedSaveLeavesTheOldFileAsItWas) {
  struct Case {
    const char* what;
    platform::FaultKind kind;
    uint16_t code;
    uint16_t reason;   // the error SaveRules answers
    const char* words;
  };
  // The short write is injected with code 0, so its reason 101 has to come from the saving code
  // and not from DOS.
  const Case cases[] = {
      {"write fails", platform::FaultKind::kWrite, platform::DosError::kDiskFull, 39, "disk full"},
      {"short write", platform::FaultKind::kShortWrite, 0, 101, "the disk took less than was written (disk full?)"},
      {"commit fails", platform::FaultKind::kCommit, platform::DosError::kWriteFault, 29, "write fault"},
      {"create fails", platform::FaultKind::kCreate, platform::DosError::kAccessDenied, 5, "permission denied"},
      {"no directory", platform::FaultKind::kCreate, platform::DosError::kPathNotFound, 3, "no such directory"},
  };
  const std::vector<uint8_t> old = OddRecord();
  for (const Case& c : cases) {
    WriteBytes(Path("GLENTARO.CFG"), old);
    rules::RuleConfig config;
    std::memset(config.bytes, 0x11, sizeof config.bytes);
    // The fault strikes the first operation of its kind. In the write and commit cases the save is
    // already under way, so the old file survives only if it is replaced after a complete write.
    platform::InjectFault(c.kind, 1, c.code);
    uint16_t error = 0;
    EXPECT_FALSE(rules::SaveRules(config, error)) << c.what;
    EXPECT_EQ(error, c.reason) << c.what;
    EXPECT_EQ(platform::DosErrorText(error), c.words) << c.what;
    platform::ClearFaults();
    EXPECT_EQ(ReadFileBytes(Path("GLENTARO.CFG")), old) << c.what;
    EXPECT_NE(access(Path("GLENTARO.$$$").c_str(), F_OK), 0) << c.what;
  }
}

TEST_F(RulesFile, SaveInAnUnwritableDirectoryFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const std::vector<uint8_t> old = OddRecord();
  WriteBytes(Path("GLENTARO.CFG"), old);
  // 0555 forbids new names in the directory but leaves the old file itself writable, so the save
  // fails only because it needs to put a new file beside the old one.
  chmod(dir_.path().c_str(), 0555);
  rules::RuleConfig config;
  uint16_t error = 0;
  EXPECT_FALSE(rules::SaveRules(config, error));
  EXPECT_EQ(error, platform::DosError::kAccessDenied);
  chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(ReadFileBytes(Path("GLENTARO.CFG")), old);
}

// A directory in the rule file's place is neither replaced nor taken for a file.
TEST_F(RulesFile, DirectoryInThePlaceOfTheFileIsRefused) {
  ASSERT_EQ(mkdir(Path("GLENTARO.CFG").c_str(), 0755), 0);
  rules::RuleConfig config;
  uint16_t error = 0;
  EXPECT_FALSE(rules::SaveRules(config, error));
  EXPECT_EQ(error, platform::DosError::kAccessDenied);
  struct stat st;
  ASSERT_EQ(stat(Path("GLENTARO.CFG").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(access(Path("GLENTARO.$$$").c_str(), F_OK), 0);
}

TEST_F(RulesFile, ReadOnlyFileIsNotReplaced) {
  const std::vector<uint8_t> old = OddRecord();
  WriteBytes(Path("GLENTARO.CFG"), old);
  // Replacing a name by rename needs write permission on the directory alone, so the host would
  // allow it here. SaveRules has to look at the file's own mode to refuse, and is expected to do
  // so for root as well, since this test has no root skip.
  chmod(Path("GLENTARO.CFG").c_str(), 0444);
  rules::RuleConfig config;
  uint16_t error = 0;
  EXPECT_FALSE(rules::SaveRules(config, error));
  EXPECT_EQ(error, platform::DosError::kWriteProtected);
  EXPECT_EQ(platform::DosErrorText(error), "read-only");
  EXPECT_EQ(ReadFileBytes(Path("GLENTARO.CFG")), old);
  // Creating over it must erase it first, which DOS refuses: the program ends with error 5,
  // saying why.
  testsupport::ChildResult child = testsupport::RunChild([] {
    // CreateRules ends the process here instead of answering an error, so it runs in a child;
    // otherwise the test program itself would end.
    rules::RuleConfig fresh;
    uint16_t createError = 0;
    rules::CreateRules(fresh, createError);
  });
  EXPECT_EQ(child.exitCode, platform::DosError::kAccessDenied) << child.output;
  EXPECT_NE(child.output.find("I/O error 5 erasing GLENTARO.CFG (read-only)"), std::string::npos) << child.output;
  EXPECT_EQ(ReadFileBytes(Path("GLENTARO.CFG")), old);
}

}  // namespace

// GLENTARO.CFG kept elsewhere through a link: saved where the link leads, the link kept, when
// the directory's owner (or root) made it; refused with the reason, and nothing written at its
// target, when another user made it (made here only as root: lchown).
TEST_F(RulesFile, SaveThroughALinkOnlyOfTheDirectorysOwner) {
  struct Case {
    const char* what;
    int owner;   // -1: the running user's
    bool saved;
  } cases[] = {{"the directory owner's link", -1, true}, {"another user's link", 65534, false}};
  for (const Case& c : cases) {
    // The case of the user's own link comes first, so it has run before this skip can end the
    // test.
    if (c.owner >= 0 && geteuid() != 0) GTEST_SKIP() << "a link of another owner can be made only as root (lchown)";
    SCOPED_TRACE(c.what);
    testsupport::TempDir elsewhere;
    const std::string target = elsewhere.File("GLENTARO.CFG");
    WriteBytes(target, OddRecord());
    // symlink fails on an existing name, so the link of the previous pass goes first.
    unlink(Path("GLENTARO.CFG").c_str());
    ASSERT_EQ(symlink(target.c_str(), Path("GLENTARO.CFG").c_str()), 0);
    if (c.owner >= 0) {
      // lchown changes the link itself; chown would follow it and change the owner of the target.
      ASSERT_EQ(lchown(Path("GLENTARO.CFG").c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(c.owner)), 0);
    }
    rules::RuleConfig rules;
    // Loading goes through either link; the owner matters for saving alone.
    ASSERT_TRUE(rules::LoadRules(rules));
    rules::SetReportSub(rules, "NEWSUB");
    uint16_t error = 0;
    EXPECT_EQ(rules::SaveRules(rules, error), c.saved);
    struct stat st;
    // lstat looks at the link, where stat would follow it and report the target.
    ASSERT_EQ(lstat(Path("GLENTARO.CFG").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    // The caller's record keeps the new value even when the save is refused.
    EXPECT_EQ(rules::ReportSub(rules), "NEWSUB");
    rules::RuleConfig stored;
    std::memcpy(stored.bytes, ReadFileBytes(target).data(), rules::kRuleSize);
    if (c.saved) {
      EXPECT_EQ(rules::ReportSub(stored), "NEWSUB");
    } else {
      EXPECT_EQ(ReadFileBytes(target), OddRecord());
      EXPECT_NE(rules::RuleSaveFailureWords().find("symbolic link to " + target), std::string::npos)
          << rules::RuleSaveFailureWords();
    }
    EXPECT_NE(access(Path("GLENTARO.$$$").c_str(), F_OK), 0);
    EXPECT_NE(access(elsewhere.File("GLENTARO.$$$").c_str(), F_OK), 0);
  }
}

// A saved GLENTARO.CFG is no more open than the one it replaces, nor than the umask and the
// directory give a new file.
TEST_F(RulesFile, SaveKeepsTheModeNoWider) {
  // With umask 027 a new file gets 0666 & ~027 = 0640, and the old mode can only take bits away
  // from that: 0666 & 0640 = 0640, while 0604 & 0640 = 0600 drops the read bit for others.
  struct Case {
    uint32_t before;   // 0: no file yet
    uint32_t after;
  } cases[] = {{0, 0640}, {0600, 0600}, {0640, 0640}, {0666, 0640}, {0604, 0600}};
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // The umask belongs to the whole process, so the old one is kept and put back after the loop.
  const mode_t old = umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.before);
    unlink(Path("GLENTARO.CFG").c_str());
    if (c.before != 0) {
      WriteBytes(Path("GLENTARO.CFG"), OddRecord());
      ASSERT_EQ(chmod(Path("GLENTARO.CFG").c_str(), c.before), 0);
    }
    rules::RuleConfig rules{};
    uint16_t error = 0;
    ASSERT_TRUE(rules::SaveRules(rules, error)) << error;
    struct stat st;
    ASSERT_EQ(stat(Path("GLENTARO.CFG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << std::oct << (st.st_mode & 0777);
  }
  umask(old);
}
