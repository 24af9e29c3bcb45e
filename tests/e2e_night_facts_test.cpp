// The facts a night depends on beyond the records, end to end: on installations where the mail
// area, the report's subboard or ALIAS.SL2 cannot take what the night sends them, glentaro /DRY
// shows the rows, log lines, counts and report line that the real run then writes, line for
// line; glentcfg /CHECK names what makes the notices impossible and counts no one as notified.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/host_writer.h"
#include "tests/support/kill_points.h"
#include "tests/support/message_reader.h"
#include "tests/support/program_runner.h"

namespace {

using testsupport::Date;
using testsupport::Installation;
using testsupport::Program;
using testsupport::TempDir;

const std::vector<std::string> kNames = {"ALICE", "BOB", "CAROL", "DAVE"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A log line without its "hh:mm".
std::string WithoutTime(const std::string& line) {
  return line.size() >= 5 && line[2] == ':' ? line.substr(5) : line;
}

// The rows of the users, in order, as the screen shows them.
std::vector<std::string> Rows(const std::string& output) {
  std::vector<std::string> rows;
  for (const std::string& line : Lines(output)) {
    for (const std::string& name : kNames) {
      if (line.rfind(name + std::string(28 - name.size(), ' '), 0) == 0) rows.push_back(line);
    }
  }
  return rows;
}

// The lines a dry run says GLENTARO.LOG would get, as the log of the run holds them.
std::vector<std::string> HeldLogLines(const std::string& output) {
  std::vector<std::string> held;
  const std::vector<std::string> lines = Lines(output);
  size_t i = 0;
  while (i < lines.size() && lines[i].find("GLENTARO.LOG would get these lines:") == std::string::npos) ++i;
  // The block begins with the empty line before its start line and ends before the next empty one.
  for (size_t j = i + 1; j < lines.size() && (j == i + 1 || !lines[j].empty()); ++j) held.push_back(WithoutTime(lines[j]));
  return held;
}

std::vector<std::string> LogLines(const std::string& dir) {
  std::vector<std::string> log;
  for (const std::string& line : Lines(testsupport::ReadFileText(dir + "/GLENTARO.LOG"))) log.push_back(WithoutTime(line));
  return log;
}

testsupport::ProgramResult RunIn(Program program, const std::string& dir, std::vector<std::string> args) {
  testsupport::ProgramRun run;
  run.dir = dir;
  run.args = std::move(args);
  return testsupport::RunProgram(program, run);
}

// ALICE expired on A (changed to B, with the day-0 notice A0.TXT), BOB on F (deleted, with his
// alias), CAROL a week before her end on A (A7.TXT), DAVE nothing; MAIL and REPORTS in MSGS.
Installation Night(const std::string& dir, int moreDeletions = 0) {
  Installation inst;
  inst.directory = dir;
  inst.definitions[1].days = 30;
  inst.subboards = {testsupport::MakeSubboard("REPORTS", "MSGS\\", {"SYSOP"}),
                    testsupport::MakeSubboard("MAIL", "MSGS\\", kNames)};
  inst.users = {testsupport::MakeUser("ALICE", 1, "", Date(2026, 12, 1)),
                testsupport::MakeUser("BOB", 6, "ROBIN", Date(2026, 12, 2)),
                testsupport::MakeUser("CAROL", 1, "", Date(2026, 12, 28)),
                testsupport::MakeUser("DAVE", 1, "", Date(2027, 6, 1))};
  for (int i = 0; i < moreDeletions; ++i) {
    inst.users.push_back(testsupport::MakeUser("F " + testsupport::NumberedName(i), 6, "", Date(2026, 12, 1)));
  }
  std::filesystem::create_directory(dir + "/MSGS");
  return inst;
}

void WriteNight(const Installation& inst, const std::string& reportSub = "REPORTS") {
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('B');
  rules.changeTo[5] = testsupport::kDelete;
  rules.reportSub = reportSub;
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(inst.directory + "/GLENTARO.CFG", rules);
  testsupport::WriteNotice(inst.directory + "/A0.TXT", {"Your access has changed."});
  testsupport::WriteNotice(inst.directory + "/A7.TXT", {"Your access ends in a week."});
}

// The night with an ALIAS.SL2 shorter than its header: refused.
void WriteNightAliasRefused(const std::string& dir) {
  WriteNight(Night(dir));
  std::vector<uint8_t> alias = testsupport::ReadFileBytes(dir + "/ALIAS.SL2");
  alias.resize(100);
  testsupport::WriteBytes(dir + "/ALIAS.SL2", alias);
}

// The night with an ALIAS.SL2 whose records cannot hold an alias: refused.
void WriteNightAliasTooSmall(const std::string& dir) {
  WriteNight(Night(dir));
  std::vector<uint8_t> alias = testsupport::ReadFileBytes(dir + "/ALIAS.SL2");
  platform::PutU16Le(alias.data() + 2, 60);   // RecordSize
  testsupport::WriteBytes(dir + "/ALIAS.SL2", alias);
}

TEST(NightFacts, DryRunShowsWhatTheRunDoesWhereMessagesCannotGo) {
  struct Case {
    const char* what;
    void (*prepare)(const std::string& dir);
    std::vector<std::string> args;
    std::string summary;      // the counts both logs end with
    std::string said;         // what a line both logs hold ends with
  } cases[] = {
      {"a sound installation", [](const std::string& dir) { WriteNight(Night(dir)); }, {},
       "4 users visited, 1 changed, 1 deleted, 2 mailed, 0 failed.", "  Sent report to SYSOP on subboard REPORTS."},
      {"no subboard named MAIL",
       [](const std::string& dir) {
         Installation inst = Night(dir);
         inst.subboards[1].name = "MAILBOX";
         WriteNight(inst);
       },
       {}, "4 users visited, 1 changed, 1 deleted, 0 mailed, 2 failed.",
       "  ** Notices not mailed on subboard MAIL: no subboard is named MAIL **"},
      {"MAIL's base files gone",
       [](const std::string& dir) {
         WriteNight(Night(dir));
         std::filesystem::remove(dir + "/MSGS/MAIL.MBR");
       },
       {}, "4 users visited, 1 changed, 1 deleted, 0 mailed, 2 failed.", "/MSGS/MAIL.MBR): No such file or directory **"},
      {"MAIL's base header damaged",
       [](const std::string& dir) {
         WriteNight(Night(dir));
         std::vector<uint8_t> hdr = testsupport::ReadFileBytes(dir + "/MSGS/MAIL.HDR");
         for (int i = 0; i < 4; ++i) hdr[12 + 87 + i] = 0xFF;   // HighNumber -1
         testsupport::WriteBytes(dir + "/MSGS/MAIL.HDR", hdr);
       },
       {}, "4 users visited, 1 changed, 1 deleted, 0 mailed, 2 failed.", "/MSGS/MAIL.HDR): it is damaged (base header) **"},
      {"a hold whose warning MAIL cannot take",
       [](const std::string& dir) {
         Installation inst = Night(dir);
         inst.subboards[1].name = "MAILBOX";
         WriteNight(inst);
         const std::string ini = "[Options]\r\nMinimumNotice=3\r\n";
         testsupport::WriteBytes(dir + "/GLENTARO.INI", std::vector<uint8_t>(ini.begin(), ini.end()));
       },
       {}, "4 users visited, 0 changed, 1 deleted, 0 mailed, 2 failed.",
       "ALICE held for MinimumNotice: no warning was mailed, and MAIL cannot take one now; held until 12-24-26 **"},
      {"no report subboard", [](const std::string& dir) { WriteNight(Night(dir), "NOSUCH"); }, {},
       "4 users visited, 1 changed, 1 deleted, 2 mailed, 0 failed.", "  ** Unable to send report on subboard NOSUCH."},
      {"ALIAS.SL2 refused",
       WriteNightAliasRefused,
       {}, "4 users visited, 1 changed, 0 deleted, 2 mailed, 1 failed.",
       "/ALIAS.SL2: its header is damaged (DataStart 512)"},
      {"ALIAS.SL2 records too small",
       WriteNightAliasTooSmall,
       {}, "4 users visited, 1 changed, 0 deleted, 2 mailed, 1 failed.",
       "/ALIAS.SL2: its header is damaged (RecordSize 60)"},
      {"over the limit, with /YES", [](const std::string& dir) { WriteNight(Night(dir, 30)); }, {"/YES"},
       "34 users visited, 1 changed, 31 deleted, 2 mailed, 0 failed.", "  Sent report to SYSOP on subboard REPORTS."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.prepare(dir.path());
    // Quiet: the rows of the users something happens to, without the banner's pause.
    std::vector<std::string> args = c.args;
    args.push_back("/QUIET");
    std::vector<std::string> dryArgs = args;
    dryArgs.push_back("/DRY");
    const testsupport::ProgramResult dry = RunIn(Program::kGlentaro, dir.path(), dryArgs);
    ASSERT_EQ(dry.exitCode, 0) << dry.output << dry.errors;
    const testsupport::ProgramResult real = RunIn(Program::kGlentaro, dir.path(), args);
    ASSERT_EQ(real.exitCode, 0) << real.output << real.errors;

    EXPECT_EQ(Rows(dry.output), Rows(real.output)) << dry.output << "\n----\n" << real.output;
    EXPECT_FALSE(Rows(real.output).empty()) << real.output;
    // Line for line, the summary and the report line among them; failures go to standard error
    // in both, in the same words.
    const std::vector<std::string> log = LogLines(dir.path());
    EXPECT_EQ(HeldLogLines(dry.output), log) << dry.output;
    EXPECT_EQ(dry.errors, real.errors);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "  " + c.summary);
    const bool reported = std::find(log.begin(), log.end(), "  Sent report to SYSOP on subboard REPORTS.") != log.end();
    EXPECT_EQ(dry.output.find("The report that would be posted") != std::string::npos, reported);
    EXPECT_NE(std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(c.said); }), log.end())
        << c.said;
  }
}

// Over the limit without /YES the run stops before any change where the dry run says it would,
// with the same lines; the dry run goes on to show the night /YES would make.
TEST(NightFacts, LimitStopsTheRunWhereTheDryRunSaysSo) {
  TempDir dir;
  WriteNight(Night(dir.path(), 30));
  const testsupport::ProgramResult dry = RunIn(Program::kGlentaro, dir.path(), {"/QUIET", "/DRY"});
  ASSERT_EQ(dry.exitCode, 0) << dry.output << dry.errors;
  const testsupport::ProgramResult real = RunIn(Program::kGlentaro, dir.path(), {"/QUIET"});
  EXPECT_EQ(real.exitCode, 3) << real.output << real.errors;
  EXPECT_EQ(dry.errors, real.errors);
  EXPECT_TRUE(Rows(real.output).empty()) << real.output;
  const std::vector<std::string> log = LogLines(dir.path());
  const std::vector<std::string> held = HeldLogLines(dry.output);
  ASSERT_LT(log.size(), held.size()) << dry.output;
  EXPECT_EQ(std::vector<std::string>(held.begin(), held.begin() + static_cast<long>(log.size())), log);
  EXPECT_EQ(log.back(), "  ** Stopped: tonight would delete 31 of 34 users; run with /YES to go ahead **");
}

// A SUBBOARD.SL2 whose records cannot hold a subboard ends the run and its dry run before the
// walk, as a damaged host file does; glentcfg /CHECK names it and goes on.
TEST(NightFacts, SubboardFileTooSmallEndsTheRunBeforeAnyChange) {
  TempDir dir;
  Installation inst = Night(dir.path());
  inst.subboardRecordSize = 50;
  WriteNight(inst);
  const std::vector<uint8_t> users = testsupport::ReadFileBytes(dir.File("USER.SL2"));
  for (const char* dry : {"/DRY", ""}) {
    SCOPED_TRACE(dry);
    std::vector<std::string> args = {"/QUIET"};
    if (*dry != 0) args.push_back(dry);
    const testsupport::ProgramResult run = RunIn(Program::kGlentaro, dir.path(), args);
    EXPECT_EQ(run.exitCode, 2) << run.output << run.errors;
    EXPECT_NE(run.errors.find("Damaged subboard file in file SUBBOARD.SL2"), std::string::npos) << run.errors;
    EXPECT_EQ(testsupport::ReadFileBytes(dir.File("USER.SL2")), users);
  }
  const testsupport::ProgramResult check = RunIn(Program::kGlentcfg, dir.path(), {"/CHECK"});
  EXPECT_EQ(check.exitCode, 4) << check.output << check.errors;
  EXPECT_NE(check.output.find("  No notice can be mailed tonight: SUBBOARD.SL2: " + dir.File("SUBBOARD.SL2") +
                              ": it is damaged (subboard file)\n"),
            std::string::npos)
      << check.output;
}

// Set A's notified count tonight, from /CHECK's impact table.
int NotifiedTonight(const std::string& output, char set) {
  bool inTable = false;
  for (const std::string& line : Lines(output)) {
    if (line.rfind("Set Rule", 0) == 0) inTable = true;
    if (!inTable || line.size() < 16 || line[0] != set) continue;
    std::istringstream numbers(line.substr(16));
    int n[7] = {};
    for (int& value : n) numbers >> value;
    return n[6];
  }
  return -1;
}

TEST(NightFacts, CheckNamesWhatCannotTakeTheNightsMessages) {
  struct Case {
    const char* what;
    void (*prepare)(const std::string& dir);
    std::string finding;   // the finding beside F's rule, which deletes a quarter of the users: "" none
    int notified;          // A's users notified tonight
  } cases[] = {
      {"a sound installation", [](const std::string& dir) { WriteNight(Night(dir)); }, "", 2},
      {"no subboard named MAIL",
       [](const std::string& dir) {
         Installation inst = Night(dir);
         inst.subboards.pop_back();
         WriteNight(inst);
       },
       "  No notice can be mailed tonight: SUBBOARD.SL2: @/SUBBOARD.SL2: names no subboard MAIL", 0},
      {"MAIL's base header damaged",
       [](const std::string& dir) {
         WriteNight(Night(dir));
         std::vector<uint8_t> hdr = testsupport::ReadFileBytes(dir + "/MSGS/MAIL.HDR");
         for (int i = 0; i < 4; ++i) hdr[12 + 87 + i] = 0xFF;
         testsupport::WriteBytes(dir + "/MSGS/MAIL.HDR", hdr);
       },
       "  No notice can be mailed tonight: MAIL.HDR: MSGS\\MAIL.HDR (@/MSGS/MAIL.HDR): it is damaged (base header)", 0},
      {"no report subboard", [](const std::string& dir) { WriteNight(Night(dir), "NOSUCH"); },
       "  The report cannot be posted on subboard NOSUCH tonight: SUBBOARD.SL2: @/SUBBOARD.SL2: names no subboard NOSUCH",
       2},
      {"ALIAS.SL2 refused",
       WriteNightAliasRefused,
       "  ALIAS.SL2 cannot be used tonight, so users with an alias are not deleted: ALIAS.SL2: @/ALIAS.SL2: its header "
       "is damaged (DataStart 512)", 2},
      {"ALIAS.SL2 records too small",
       WriteNightAliasTooSmall,
       "  ALIAS.SL2 cannot be used tonight, so users with an alias are not deleted: ALIAS.SL2: @/ALIAS.SL2: its header "
       "is damaged (RecordSize 60)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.prepare(dir.path());
    const testsupport::ProgramResult check = RunIn(Program::kGlentcfg, dir.path(), {"/CHECK"});
    EXPECT_EQ(check.exitCode, 4) << check.output << check.errors;
    std::string finding = c.finding;
    if (const size_t at = finding.find('@'); at != std::string::npos) finding.replace(at, 1, dir.path());
    const std::vector<std::string> lines = Lines(check.output);
    ASSERT_GE(lines.size(), 2u) << check.output;
    EXPECT_EQ(lines[0], finding.empty() ? "Rule checks of GLENTARO.CFG: 1 finding" : "Rule checks of GLENTARO.CFG: 2 findings");
    if (!finding.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), finding), lines.end()) << check.output;
    }
    EXPECT_EQ(NotifiedTonight(check.output, 'A'), c.notified) << check.output;
  }
}

// A second run on the same day: the notices the first one mailed are facts read before the walk,
// so /CHECK counts no one as notified again tonight, and /DRY shows the rows and log lines the
// rerun then writes, mailing nothing.
TEST(NightFacts, SecondRunOfTheDayForeseesTheNoticesMailedAlready) {
  TempDir dir;
  WriteNight(Night(dir.path()));
  const testsupport::ProgramResult first = RunIn(Program::kGlentaro, dir.path(), {"/QUIET"});
  ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
  const testsupport::ProgramResult check = RunIn(Program::kGlentcfg, dir.path(), {"/CHECK"});
  EXPECT_EQ(NotifiedTonight(check.output, 'A'), 0) << check.output;

  const size_t logged = LogLines(dir.path()).size();
  const testsupport::ProgramResult dry = RunIn(Program::kGlentaro, dir.path(), {"/QUIET", "/DRY"});
  ASSERT_EQ(dry.exitCode, 0) << dry.output << dry.errors;
  const testsupport::ProgramResult rerun = RunIn(Program::kGlentaro, dir.path(), {"/QUIET"});
  ASSERT_EQ(rerun.exitCode, 0) << rerun.output << rerun.errors;
  EXPECT_EQ(Rows(dry.output), Rows(rerun.output)) << dry.output << "\n----\n" << rerun.output;
  const std::vector<std::string> rows = Rows(rerun.output);
  EXPECT_NE(std::find_if(rows.begin(), rows.end(),
                         [](const std::string& row) { return row.rfind("CAROL", 0) == 0 && row.ends_with("Notified today"); }),
            rows.end())
      << rerun.output;
  const std::vector<std::string> log = LogLines(dir.path());
  EXPECT_EQ(HeldLogLines(dry.output), std::vector<std::string>(log.begin() + static_cast<long>(logged), log.end()));
  EXPECT_NE(dry.output.find("No notice would be mailed."), std::string::npos) << dry.output;
  EXPECT_EQ(log[log.size() - 2], "  3 users visited, 0 changed, 0 deleted, 0 mailed, 0 failed.");
}

// One integer from a query of the journal.
int64_t JournalNumber(const std::string& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2((dir + "/GLENTARO.DB").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW) {
      value = sqlite3_column_int64(query, 0);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return value;
}

// A run killed while it mailed a notice, then a SUBBOARD.SL2 whose records cannot hold a
// subboard: the next run ends before its walk and settles nothing of the cut-off run, which the
// directory cannot show; once the directory is whole again, the run after it settles the
// cut-off run, and each notice is in MAIL once.
TEST(NightFacts, DamagedDirectoryLeavesACutOffRunForARunThatCanReadIt) {
  TempDir dir;
  WriteNight(Night(dir.path()));
  testsupport::ProgramRun night;
  night.dir = dir.path();
  night.args = {"/QUIET"};
  const std::vector<testsupport::TracedWrite> writes = testsupport::TraceRun(night);
  const long at = testsupport::FirstWrite(writes, [](const testsupport::TracedWrite& w) { return w.file == "MAIL.MSG"; });
  ASSERT_NE(at, 0);
  // The trace ran a whole night: the installation again, then the night cut off.
  std::filesystem::remove(dir.File("GLENTARO.DB"));
  std::filesystem::remove_all(dir.File("MSGS"));
  WriteNight(Night(dir.path()));
  ASSERT_EQ(testsupport::RunKilledAt(night, at).signal, SIGKILL);
  const std::string unsettled = "SELECT count(*) FROM entries WHERE kind = 'notice' AND settled IS NULL";
  const int64_t left = JournalNumber(dir.path(), unsettled);
  ASSERT_GT(left, 0);

  std::vector<uint8_t> directory = testsupport::ReadFileBytes(dir.File("SUBBOARD.SL2"));
  const std::vector<uint8_t> whole = directory;
  directory[2] = 50;   // RecordSize
  directory[3] = 0;
  testsupport::WriteBytes(dir.File("SUBBOARD.SL2"), directory);
  const testsupport::ProgramResult damaged = RunIn(Program::kGlentaro, dir.path(), {"/QUIET"});
  EXPECT_EQ(damaged.exitCode, 2) << damaged.output << damaged.errors;
  EXPECT_NE(damaged.errors.find("Damaged subboard file in file SUBBOARD.SL2"), std::string::npos) << damaged.errors;
  EXPECT_EQ(JournalNumber(dir.path(), unsettled), left);

  testsupport::WriteBytes(dir.File("SUBBOARD.SL2"), whole);
  const testsupport::ProgramResult next = RunIn(Program::kGlentaro, dir.path(), {"/QUIET"});
  EXPECT_EQ(next.exitCode, 0) << next.output << next.errors;
  EXPECT_EQ(JournalNumber(dir.path(), unsettled), 0);
  std::multiset<std::string> to;
  for (const testsupport::StoredMessage& m : testsupport::ReadBaseMessages(dir.File("MSGS/MAIL"))) to.insert(m.to);
  EXPECT_EQ(to, (std::multiset<std::string>{"ALICE", "CAROL"}));
}

}  // namespace
