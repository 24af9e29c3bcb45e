// glentaro /READ end to end: the report a run has just posted, read back at a Linux prompt,
// is the text the run meant to post (as its dry run showed it), in plain output and in a real
// terminal, a page at a time; and reading changes no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run/run_log.h"
#include "tests/support/host_writer.h"
#include "tests/support/lock_holder.h"
#include "tests/support/program_runner.h"
#include "tests/support/tmux_pane.h"

namespace {

using testsupport::Program;
using testsupport::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

testsupport::ProgramResult RunAt(const std::string& dir, std::vector<std::string> args) {
  testsupport::ProgramRun run;
  run.dir = dir;
  run.args = std::move(args);
  return testsupport::RunProgram(Program::kGlentaro, run);
}

std::map<std::string, std::vector<uint8_t>> Files(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = testsupport::ReadFileBytes(entry.path().string());
  }
  return files;
}

class ReadTest : public ::testing::Test {
 protected:
  // Thirty users of A expired and changed to B: a report longer than a terminal's page, posted
  // packed on SYSOP.
  void SetUp() override {
    testsupport::Installation& inst = inst_;
    inst.directory = dir_.path();
    for (int i = 1; i <= 30; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "USER %02d", i);
      inst.users.push_back(testsupport::MakeUser(name, 1, "", testsupport::Date(2026, 12, 1 + i % 20)));
    }
    testsupport::Subboard sysop = testsupport::MakeSubboard("SYSOP", "MSGS\\", {"SYSOP"});
    sysop.packText = true;
    inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\"), sysop};
    testsupport::WriteInstallation(inst);
    testsupport::Rules rules;
    rules.changeTo[0] = testsupport::Target('B');
    rules.reportSub = "SYSOP";
    rules.reportAddressee = "SYSOP";
    testsupport::WriteRules(dir_.File("GLENTARO.CFG"), rules);

    // What the run means to post, as its dry run shows it; then the run posts it.
    const testsupport::ProgramResult dry = RunAt(dir_.path(), {"/DRY", "/QUIET"});
    ASSERT_EQ(dry.exitCode, 0) << dry.output << dry.errors;
    bool inReport = false;
    for (const std::string& line : Lines(dry.output)) {
      if (line == "The report that would be posted to SYSOP on subboard SYSOP:") {
        inReport = true;
      } else if (inReport && line.empty()) {
        break;
      } else if (inReport) {
        meant_.push_back(run::WithoutColourCodes(line.substr(2)));
      }
    }
    ASSERT_GT(meant_.size(), 30u) << dry.output;
    ASSERT_EQ(RunAt(dir_.path(), {"/QUIET"}).exitCode, 0);
  }
  TempDir dir_;
  testsupport::Installation inst_;
  std::vector<std::string> meant_;
};

TEST_F(ReadTest, TheReportJustPostedReadsAsTheRunMeantIt) {
  const auto before = Files(dir_.path());
  const testsupport::ProgramResult list = RunAt(dir_.path(), {"/read=sysop"});
  ASSERT_EQ(list.exitCode, 0) << list.errors;
  EXPECT_EQ(Lines(list.output),
            (std::vector<std::string>{
                "Subboard SYSOP: the newest 1 message, newest first",
                "Number  Date      From                  To                    Subject",
                "     1  12-21-26  GLENTARO              SYSOP                 Glentaro v1.00 Report of Changes.",
            }));

  const testsupport::ProgramResult shown = RunAt(dir_.path(), {"/READ=SYSOP:1"});
  ASSERT_EQ(shown.exitCode, 0) << shown.errors;
  std::vector<std::string> want = {"Message 1 on SYSOP, posted 12-21-26 10:30", "From:    GLENTARO", "To:      SYSOP",
                                   "Subject: Glentaro v1.00 Report of Changes.", ""};
  want.insert(want.end(), meant_.begin(), meant_.end());
  EXPECT_EQ(Lines(shown.output), want);

  struct Refused {
    const char* arg;
    std::string says;
  } refused[] = {
      {"/READ=SYSOP:2", "subboard SYSOP holds no message 2"},
      {"/READ=NOSUCH", "names no subboard NOSUCH"},
      {"/READ=SYSOP:x", "/READ= takes a subboard, or SUB:N"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.arg);
    const testsupport::ProgramResult result = RunAt(dir_.path(), {r.arg});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find(r.says), std::string::npos) << result.errors;
  }
  EXPECT_EQ(Files(dir_.path()), before) << "reading changed a file";
}

TEST_F(ReadTest, OnATerminalAPageAtATime) {
  if (!testsupport::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
  testsupport::TmuxPane pane("unset SLBBS; " + testsupport::ProgramPath(Program::kGlentaro) +
                                 " /READ=SYSOP:1; echo EXIT=$?; sleep 600",
                             dir_.path());
  ASSERT_TRUE(pane.WaitFor("-- More: Enter or Space for the next page, Q to stop --")) << pane.Capture();
  std::vector<std::string> rows = Lines(pane.Capture());
  // The page: the message's five head lines and the first of its text, 24 rows in all.
  ASSERT_GE(rows.size(), 25u);
  EXPECT_EQ(rows[0], "Message 1 on SYSOP, posted 12-21-26 10:30");
  // (The terminal keeps no blanks at the ends of its rows.)
  for (size_t i = 5; i < 24; ++i) EXPECT_EQ(rows[i], meant_[i - 5].substr(0, meant_[i - 5].find_last_not_of(' ') + 1)) << i;
  EXPECT_EQ(pane.Capture().find(meant_.back()), std::string::npos);
  pane.Type(" ");
  ASSERT_TRUE(pane.WaitFor("EXIT=0")) << pane.Capture();
  EXPECT_NE(pane.Capture().find(meant_.back()), std::string::npos) << pane.Capture();
}

// On a multinode host a node posting holds the base's header lock: the reader waits for it and
// never reads a message half posted.
TEST_F(ReadTest, WaitsForANodeHoldingTheBase) {
  inst_.nodeCount = 2;
  testsupport::WriteConfig(inst_);
  testsupport::LockHolder holder;
  ASSERT_TRUE(holder.Start(dir_.File("MSGS/SYSOP.HDR"), 1000));
  const testsupport::ProgramResult shown = RunAt(dir_.path(), {"/READ=SYSOP:1"});
  EXPECT_TRUE(holder.HasReleased()) << "the reader read while the base was locked";
  ASSERT_EQ(shown.exitCode, 0) << shown.errors;
  const std::vector<std::string> lines = Lines(shown.output);
  ASSERT_EQ(lines.size(), meant_.size() + 5) << shown.output;
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), meant_);
}

}  // namespace
