// glentaro end to end: the real program on generated installations, its date fixed by
// libfaketime, its screen output going to a file (plain lines) or a pipe.
//
// What is checked: the user file byte for byte after the run, the name trees and free chains
// after deletions, GLENTARO.LOG line by line (the times aside), the messages posted into the
// message bases read back from the files, the exit codes of every failure path, and a Ctrl-Break
// in the middle of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostdata/dates.h"
#include "tests/support/host_writer.h"
#include "tests/support/message_reader.h"
#include "tests/support/program_runner.h"
#include "tests/support/tmux_pane.h"

namespace {

using testsupport::Date;
using testsupport::Installation;
using testsupport::ReadFileBytes;
using testsupport::Target;
using testsupport::TempDir;
using testsupport::User;

constexpr const char* kToday = "2026-12-21 10:30:00";

std::string ProgramPath() { return testsupport::ProgramPath(testsupport::Program::kGlentaro); }

struct RunResult {
  int exitCode = -1;
  std::string output;   // standard output, and standard error unless split
  std::string errors;   // standard error of a split run
};

// Runs glentaro in dir (standard error in a capture of its own when splitErrors).
RunResult RunGlentaro(const std::string& dir, const std::string& when = kToday,
                      const std::vector<std::string>& args = {}, bool splitErrors = false) {
  testsupport::ProgramRun run;
  run.dir = dir;
  run.when = when;
  run.args = args;
  run.splitErrors = splitErrors;
  const testsupport::ProgramResult ran = testsupport::RunProgram(testsupport::Program::kGlentaro, run);
  return RunResult{ran.exitCode, ran.output, ran.errors};
}

// ---- Expected texts ---------------------------------------------------------------------------

std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string Column(int k) {
  if (k == 0) return "? --Unknown--         ";
  return std::string(1, static_cast<char>('A' + k - 1)) + " " + Pad(std::string("Level ") + static_cast<char>('A' + k - 1), 20);
}

std::string DateShown(hostdata::PackedDate d) {
  char text[16];
  std::snprintf(text, sizeof text, "%2d-%02d-%02d", d.month, d.day, d.year);
  return text;
}

// A user log line without its time.
std::string UserLine(const std::string& name, int k, hostdata::PackedDate expiration, const std::string& word) {
  return "  " + Pad(name, 28) + Column(k) + Pad(DateShown(expiration), 14) + word;
}

// The colour codes of the default colours: date 14, notify 11, delete 12, change 10.
std::string ReportLine(const std::string& name, int k, hostdata::PackedDate expiration, const std::string& word) {
  std::string colour = word == "Delete" ? "\\lr" : word == "Notify" ? "\\lc" : "\\lg";
  return "  " + Pad(name, 30) + Column(k) + "\\ye" + Pad(DateShown(expiration), 14) + colour + word + "\\no";
}

const std::vector<std::string> kReportHeader = {
    "\\lbGlentaro \\lrv1.00  \\wh--  \\lbStatus Report", "",
    "\\bl\\iv\\wh UserName                    Access Definition        Expiration    Action   \\no", ""};
const std::vector<std::string> kReportFooter = {"\\wh", "--- \\lbGlentaro \\lrv1.00\\no"};

// GLENTARO.LOG as lines (CR LF), with the leading "hh:mm" of every line taken off.
std::vector<std::string> LogLines(const std::string& dir, bool keepTimes = false, bool keepSummary = false) {
  std::vector<uint8_t> bytes = ReadFileBytes(dir + "/GLENTARO.LOG");
  std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back("<no CR LF>" + text.substr(pos));
      break;
    }
    std::string line = text.substr(pos, end - pos);
    if (!keepTimes && line.size() >= 5 && line[2] == ':' && isdigit(line[0]) && isdigit(line[4])) line.erase(0, 5);
    // The summary line has tests of its own (SummaryCountsWhatWasDone).
    if (!keepSummary && line.find(" users visited, ") != std::string::npos) {
      pos = end + 2;
      continue;
    }
    lines.push_back(line);
    pos = end + 2;
  }
  return lines;
}

std::vector<std::string> RunBlock(const std::string& date, const std::vector<std::string>& events,
                                  const std::vector<std::string>& closing = {}) {
  std::vector<std::string> lines = {"", "  " + date + "   ----------   Glentaro v.1.00  Startup",
                                    "  Running under Dos."};
  lines.insert(lines.end(), events.begin(), events.end());
  lines.insert(lines.end(), closing.begin(), closing.end());
  lines.push_back("  Normal Termination.  Glentaro Shutdown.");
  return lines;
}

// ---- Reading posted messages back -------------------------------------------------------------

using PostedMessage = testsupport::StoredMessage;

// Every message of the base in header record order, text read back through the .MSG chain.
std::vector<PostedMessage> ReadMessages(const std::string& stem) { return testsupport::ReadBaseMessages(stem); }

// ---- Installations ----------------------------------------------------------------------------

// Every definition 0 days but B (30), C (365) and D (0); K holds the same access values as J.
Installation BaseInstallation(const std::string& dir) {
  Installation inst;
  inst.directory = dir;
  inst.definitions[1].days = 30;
  inst.definitions[2].days = 365;
  inst.definitions[10].access = inst.definitions[9].access;
  return inst;
}

User U(const std::string& name, int definition, hostdata::PackedDate expiration = {}) {
  return testsupport::MakeUser(name, definition, "", expiration);
}

testsupport::Subboard Board(const std::string& name, const std::string& baseDir, std::vector<std::string> members) {
  testsupport::Subboard board;
  board.name = name;
  board.baseDir = baseDir;
  board.members = std::move(members);
  return board;
}

testsupport::Access UnknownAccess();

User UnknownUser(const std::string& name, hostdata::PackedDate expiration) {
  User user = U(name, 0, expiration);
  user.access = UnknownAccess();
  return user;
}

testsupport::Access UnknownAccess() {
  testsupport::Access access;
  access.atrbBytes = std::array<uint8_t, 4>{0x80, 0x01, 0x00, 0x80};
  access.msg = 999;
  access.file = 998;
  access.time = 997;
  return access;
}

testsupport::Rules StandardRules() {
  testsupport::Rules rules;
  rules.changeTo[0] = Target('B');    // A -> B
  rules.changeTo[2] = Target('C');    // C -> C: renewal
  rules.changeTo[4] = Target('D');    // E -> D, no expiration
  rules.changeTo[5] = testsupport::kDelete;   // F: delete
  rules.changeTo[6] = 27;             // G: not a target, no action
  rules.changeTo[9] = testsupport::kDelete;   // J: never used, K wins
  rules.changeTo[10] = Target('B');   // K -> B
  rules.unknownChangeTo = Target('C');
  return rules;
}

std::vector<uint8_t> Record(const std::string& path, uint32_t n) { return testsupport::ReadRecordBytes(path, n); }

std::vector<uint8_t> AccessBytes(const Installation& inst, int k) {
  // The 13 access bytes of definition k as CONFIG.SL2 holds them.
  std::vector<uint8_t> config = ReadFileBytes(inst.directory + "/CONFIG.SL2");
  size_t at = 1133 + 39 * static_cast<size_t>(k) + 23;
  return std::vector<uint8_t>(config.begin() + at, config.begin() + at + 13);
}

class Glentaro : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

// ---- The expiration decision, checked in the files ---------------------------------------------

TEST_F(Glentaro, ChangesOnlyTheAccessFieldsAndExpirationOfExpiredUsers) {
  Installation inst = BaseInstallation(dir_.path());
  inst.users = {
      UnknownUser("JUDY", Date(2026, 12, 20)),
      U("ALICE", 1, Date(2026, 12, 21)),   // expires today
      U("BOB", 1, Date(2026, 12, 22)),
      U("CAROL", 1, Date(2027, 1, 5)),
      U("DAVE", 1),                                       // never expires
      U("ERIN", 3, Date(2026, 12, 1)),      // renewed
      U("FRANK", 5, Date(2026, 11, 30)),    // to D, 0 days
      U("HEIDI", 7, Date(2026, 1, 1)),      // rule 27
      U("IVAN", 8, Date(2025, 6, 1)),       // rule 0
      U("KIM", 10, Date(2026, 12, 1)),      // J = K: K wins
      U("ZED", 2, Date(2000, 1, 1)),        // B, no rule
  };
  inst.userFreeRecords = 2;
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  const std::string userPath = Path("USER.SL2");
  const std::vector<uint8_t> before = ReadFileBytes(userPath);

  RunResult run = RunGlentaro(dir_.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // Record n, the definition it is changed to and the new expiration (nullopt: unchanged).
  struct Expect {
    uint32_t record;
    int target;
    hostdata::PackedDate expiration;
  };
  const Expect changed[] = {
      {1, 3, Date(2027, 12, 21)},   // JUDY: unknown -> C, 365 days
      {2, 2, Date(2027, 1, 20)},    // ALICE: A -> B, 30 days
      {6, 3, Date(2027, 12, 21)},   // ERIN: renewed
      {7, 4, Date(0, 0, 0)},        // FRANK: D has 0 days
      {10, 2, Date(2027, 1, 20)},   // KIM
  };
  std::vector<uint8_t> expected = before;
  const uint32_t recordSize = testsupport::FileRecordSize(before);
  const uint32_t dataStart = testsupport::FileDataStart(before);
  for (const Expect& e : changed) {
    size_t at = dataStart + (e.record - 1) * recordSize;
    std::vector<uint8_t> access = AccessBytes(inst, e.target);
    std::copy(access.begin(), access.end(), expected.begin() + at + 202);
    expected[at + 215] = e.expiration.year;
    expected[at + 216] = e.expiration.month;
    expected[at + 217] = e.expiration.day;
  }
  const std::vector<uint8_t> after = ReadFileBytes(userPath);
  ASSERT_EQ(after.size(), expected.size());
  for (size_t i = 0; i < after.size(); ++i) {
    ASSERT_EQ(after[i], expected[i]) << "USER.SL2 byte " << i << " (record "
                                     << (i >= dataStart ? (i - dataStart) / recordSize + 1 : 0) << ")";
  }

  const std::vector<std::string> expectedLog = RunBlock(
      "12-21-26",
      {
          UserLine("ALICE", 1, Date(2026, 12, 21), "Change B"),
          UserLine("ERIN", 3, Date(2026, 12, 1), "Change C"),
          UserLine("FRANK", 5, Date(2026, 11, 30), "Change D"),
          UserLine("JUDY", 0, Date(2026, 12, 20), "Change C"),
          UserLine("KIM", 11, Date(2026, 12, 1), "Change B"),
      });
  EXPECT_EQ(LogLines(dir_.path()), expectedLog);
  // The layout once literally, so the helpers above cannot drift with the program.
  EXPECT_EQ(LogLines(dir_.path())[3], "  ALICE                       A Level A             12-21-26      Change B");

  // Every user has one row, in name order, on the plain screen output.
  std::vector<std::string> names = {"ALICE", "BOB", "CAROL", "DAVE", "ERIN", "FRANK",
                                    "HEIDI", "IVAN", "JUDY", "KIM", "ZED"};
  size_t searchFrom = 0;
  for (const std::string& name : names) {
    std::string rowStart = "\n" + Pad(name, 28);
    size_t at = run.output.find(rowStart, searchFrom);
    ASSERT_NE(at, std::string::npos) << name << "\n" << run.output;
    EXPECT_EQ(run.output.find(rowStart, at + 1), std::string::npos) << name << " shown twice";
    searchFrom = at + 1;
  }
  EXPECT_NE(run.output.find(Pad("HEIDI", 28) + Column(7) + " 1-01-26" + "              None"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(Pad("ALICE", 28) + Column(1) + "12-21-26" + "            Change B"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << "escape sequences in plain output";
}

TEST_F(Glentaro, FirstAndSecondRunAppendToTheLog) {
  Installation inst = BaseInstallation(dir_.path());
  inst.users = {U("ALICE", 1, Date(2026, 12, 21)),
                U("BOB", 1, Date(2026, 12, 22))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());

  ASSERT_EQ(RunGlentaro(dir_.path()).exitCode, 0);
  std::vector<std::string> first = RunBlock("12-21-26", {UserLine("ALICE", 1, Date(2026, 12, 21), "Change B")});
  EXPECT_EQ(LogLines(dir_.path()), first);

  ASSERT_EQ(RunGlentaro(dir_.path(), "2026-12-22 23:59:00").exitCode, 0);
  std::vector<std::string> both = first;
  std::vector<std::string> second = RunBlock("12-22-26", {UserLine("BOB", 1, Date(2026, 12, 22), "Change B")});
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(LogLines(dir_.path()), both);
  // The times are the run's own.
  EXPECT_EQ(LogLines(dir_.path(), true)[1].substr(0, 7), "10:30  ");
}

TEST_F(Glentaro, StartLineDateHasNoLeadingZeros) {
  Installation inst = BaseInstallation(dir_.path());
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  ASSERT_EQ(RunGlentaro(dir_.path(), "2001-01-05 07:05:00").exitCode, 0);
  std::vector<std::string> lines = LogLines(dir_.path(), true);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "07:05  1-5-1   ----------   Glentaro v.1.00  Startup");
  EXPECT_EQ(LogLines(dir_.path()), RunBlock("1-5-1", {}));
}

TEST_F(Glentaro, DatesAcrossTheYear2000) {
  // On 31 December 1999 a user is renewed by one day into 1 January 2000 (year byte 0); the
  // next day's run finds that real date expired.
  Installation inst = BaseInstallation(dir_.path());
  inst.definitions[0].days = 1;
  inst.users = {U("OLD", 1, Date(1999, 12, 31)),
                U("NEWER", 1, Date(2000, 1, 2))};
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = Target('A');
  testsupport::WriteRules(Path("GLENTARO.CFG"), rules);

  ASSERT_EQ(RunGlentaro(dir_.path(), "1999-12-31 22:00:00").exitCode, 0);
  std::vector<uint8_t> old = Record(Path("USER.SL2"), 1);
  EXPECT_EQ(old[215], 0);
  EXPECT_EQ(old[216], 1);
  EXPECT_EQ(old[217], 1);
  ASSERT_EQ(RunGlentaro(dir_.path(), "2000-01-01 22:00:00").exitCode, 0);
  std::vector<std::string> log = LogLines(dir_.path());
  std::vector<std::string> expected = RunBlock("12-31-99", {UserLine("OLD", 1, Date(1999, 12, 31), "Change A")});
  std::vector<std::string> second = RunBlock("1-1-0", {UserLine("OLD", 1, Date(2000, 1, 1), "Change A")});
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(log, expected);
  old = Record(Path("USER.SL2"), 1);
  EXPECT_EQ(old[215], 0);
  EXPECT_EQ(old[216], 1);
  EXPECT_EQ(old[217], 2);
}

// ---- Deletions --------------------------------------------------------------------------------

struct DeletionCase {
  const char* what;
  bool sortedInsert;   // users inserted in name order: a tree as deep as it has users
};

class GlentaroDeletion : public Glentaro, public ::testing::WithParamInterface<DeletionCase> {};

TEST_P(GlentaroDeletion, DeletingDuringTheWalkNeitherSkipsNorRepeats) {
  Installation inst = BaseInstallation(dir_.path());
  // 600 users; every third is of F (deleted, some with an alias), the rest of H (left alone).
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "USER %04d", i);
    names.push_back(name);
  }
  std::vector<std::string> order = names;
  if (!GetParam().sortedInsert) {
    // A balanced insert order: middles first.
    order.clear();
    std::vector<std::pair<int, int>> ranges = {{0, 600}};
    while (!ranges.empty()) {
      std::vector<std::pair<int, int>> next;
      for (auto [lo, hi] : ranges) {
        if (lo >= hi) continue;
        int mid = (lo + hi) / 2;
        order.push_back(names[mid]);
        next.push_back({lo, mid});
        next.push_back({mid + 1, hi});
      }
      ranges = next;
    }
  }
  std::set<std::string> deleted;
  for (const std::string& name : order) {
    int index = std::stoi(name.substr(5));
    User user = U(name, index % 3 == 0 ? 6 : 8, Date(2026, 12, 1));
    if (index % 6 == 0) user.alias = "ALIAS " + name.substr(5);
    if (index % 9 == 4) user.alias = "OTHER " + name.substr(5);
    if (index % 3 == 0) deleted.insert(name);
    inst.users.push_back(user);
  }
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  std::map<std::string, uint32_t> recordOf;
  for (uint32_t i = 0; i < order.size(); ++i) recordOf[order[i]] = i + 1;

  // A third of the users go: /YES lifts the limit on mass action.
  RunResult run = RunGlentaro(dir_.path(), kToday, {"/YES"});
  ASSERT_EQ(run.exitCode, 0) << run.output.substr(0, 2000);

  // Every user shown exactly once, in name order.
  size_t searchFrom = 0;
  for (const std::string& name : names) {
    size_t at = run.output.find("\n" + name + " ", searchFrom);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(run.output.find("\n" + name + " ", at + 1), std::string::npos) << name << " shown twice";
    searchFrom = at;
  }
  // The user tree holds exactly the users kept, Count right, the deleted records on the free chain.
  testsupport::TreeCheck tree = testsupport::CheckTree(Path("USER.SL2"), testsupport::kUserKeyOfs);
  ASSERT_TRUE(tree.valid) << tree.problem;
  std::vector<std::string> kept;
  for (const std::string& name : names)
    if (!deleted.count(name)) kept.push_back(name);
  EXPECT_EQ(tree.keys, kept);
  EXPECT_EQ(testsupport::TreeCountOf(ReadFileBytes(Path("USER.SL2"))), kept.size());
  std::vector<uint32_t> chain = testsupport::FreeChain(Path("USER.SL2"));
  std::set<uint32_t> freeRecords(chain.begin(), chain.end());
  EXPECT_EQ(freeRecords.size(), chain.size());
  for (const std::string& name : deleted) {
    EXPECT_TRUE(freeRecords.count(recordOf[name])) << name;
    EXPECT_EQ(Record(Path("USER.SL2"), recordOf[name])[0], 0xFF) << name;
  }
  EXPECT_EQ(freeRecords.size(), deleted.size());
  // The aliases of deleted users are gone, the others stay.
  testsupport::TreeCheck aliases = testsupport::CheckTree(Path("ALIAS.SL2"), testsupport::kAliasKeyOfs);
  ASSERT_TRUE(aliases.valid) << aliases.problem;
  std::vector<std::string> keptAliases;
  for (const User& user : inst.users)
    if (!user.alias.empty() && !deleted.count(user.name)) keptAliases.push_back(user.alias);
  std::sort(keptAliases.begin(), keptAliases.end());
  EXPECT_EQ(aliases.keys, keptAliases);
  // One "Delete" line per deleted user in the log.
  std::vector<std::string> log = LogLines(dir_.path());
  EXPECT_EQ(static_cast<size_t>(std::count_if(log.begin(), log.end(),
                                              [](const std::string& l) { return l.ends_with("Delete"); })),
            deleted.size());
}

INSTANTIATE_TEST_SUITE_P(Trees, GlentaroDeletion,
                         ::testing::Values(DeletionCase{"balanced", false}, DeletionCase{"deep", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- The report -------------------------------------------------------------------------------

Installation ReportInstallation(const std::string& dir) {
  Installation inst = BaseInstallation(dir);
  inst.subboards = {Board("REPORTS", "MSGS\\", {"SYSOP"}),
                    Board("MAIL", "MSGS\\", {"ALICE", "BOB", "CAROL", "DAVE"})};
  mkdir((dir + "/MSGS").c_str(), 0755);
  return inst;
}

TEST_F(Glentaro, ForcedReportWithoutChangesIsSixLines) {
  Installation inst = ReportInstallation(dir_.path());
  inst.users = {U("BOB", 1, Date(2027, 3, 1))};
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules = StandardRules();
  rules.reportSub = "REPORTS";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(Path("GLENTARO.CFG"), rules);

  RunResult run = RunGlentaro(dir_.path(), kToday, {"/force"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<PostedMessage> posted = ReadMessages(Path("MSGS/REPORTS"));
  ASSERT_EQ(posted.size(), 1u);
  std::vector<std::string> six = kReportHeader;
  six.insert(six.end(), kReportFooter.begin(), kReportFooter.end());
  EXPECT_EQ(posted[0].lines, six);
  EXPECT_EQ(posted[0].from, "GLENTARO");
  EXPECT_EQ(posted[0].to, "SYSOP");
  EXPECT_EQ(posted[0].subject, "Glentaro v1.00 Report of Changes.");
  EXPECT_EQ(LogLines(dir_.path()), RunBlock("12-21-26", {}, {"  Sent report to SYSOP on subboard REPORTS."}));
  EXPECT_NE(run.output.find("\nSent report to SYSOP on subboard REPORTS."), std::string::npos) << run.output;
}

TEST_F(Glentaro, ReportDecision) {
  struct Case {
    const char* what;
    bool changes;
    std::vector<std::string> args;
    std::string reportSub, addressee;
    std::string logLine;   // "" when nothing is posted
    std::string whyLine;   // the log's line after a report that could not be posted: file|reason
  };
  const Case cases[] = {
      {"no changes, not forced", false, {}, "REPORTS", "SYSOP", "", ""},
      {"no changes, forced as second argument", false, {"/bios", "/Force"}, "REPORTS", "SYSOP",
       "  Sent report to SYSOP on subboard REPORTS.", ""},
      {"forced as third argument", false, {"/bios", "-q", "/FORCE"}, "REPORTS", "SYSOP",
       "  Sent report to SYSOP on subboard REPORTS.", ""},
      {"forced, empty subboard", false, {"/FORCE"}, "", "SYSOP", "  ** Unable to send report on subboard .",
       "MSGS/.HDR|No such file or directory"},
      {"changes", true, {}, "REPORTS", "SYSOP", "  Sent report to SYSOP on subboard REPORTS.", ""},
      {"changes, no addressee, forced", true, {"/FORCE"}, "REPORTS", "", "", ""},
      {"changes, no subboard", true, {}, "", "SYSOP", "", ""},
      {"changes, subboard without a base", true, {}, "NOSUCH", "SYSOP",
       "  ** Unable to send report on subboard NOSUCH.", "SUBBOARD.SL2|names no subboard NOSUCH"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Installation inst = ReportInstallation(dir.path());
    inst.users = {U("ALICE", 1, c.changes ? Date(2026, 12, 1) : Date(2027, 12, 1))};
    testsupport::WriteInstallation(inst);
    testsupport::Rules rules = StandardRules();
    rules.reportSub = c.reportSub;
    rules.reportAddressee = c.addressee;
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), rules);
    RunResult run = RunGlentaro(dir.path(), kToday, c.args);
    EXPECT_EQ(run.exitCode, 0) << c.what << "\n" << run.output;
    std::vector<std::string> events;
    if (c.changes) events.push_back(UserLine("ALICE", 1, Date(2026, 12, 1), "Change B"));
    std::vector<std::string> closing;
    if (!c.logLine.empty()) closing.push_back(c.logLine);
    if (!c.whyLine.empty()) {
      const std::string file = c.whyLine.substr(0, c.whyLine.find('|'));
      const std::string reason = c.whyLine.substr(c.whyLine.find('|') + 1);
      const std::string name = file.substr(file.find_last_of('/') + 1);
      const std::string dosPath = file.find('/') == std::string::npos ? "" : " MSGS\\" + name + " (" + dir.File(file) + ")";
      closing.push_back("  " + name + ":" + (dosPath.empty() ? " " + dir.File(file) : dosPath) + ": " + reason);
    }
    EXPECT_EQ(LogLines(dir.path()), RunBlock("12-21-26", events, closing)) << c.what;
    std::vector<PostedMessage> posted = ReadMessages(dir.File("MSGS/REPORTS"));
    bool sent = c.logLine.find("Sent") != std::string::npos;
    ASSERT_EQ(posted.size(), sent ? 1u : 0u) << c.what;
    if (sent && c.changes) {
      std::vector<std::string> lines = kReportHeader;
      lines.push_back(ReportLine("ALICE", 1, Date(2026, 12, 1), "Change B"));
      lines.insert(lines.end(), kReportFooter.begin(), kReportFooter.end());
      EXPECT_EQ(posted[0].lines, lines) << c.what;
    }
    if (c.logLine.find("Unable") != std::string::npos) {
      EXPECT_NE(run.output.find("\n" + c.logLine.substr(2)), std::string::npos) << c.what << run.output;
    }
  }
}

TEST_F(Glentaro, LongReportIsPostedWholeInSeveralMessages) {
  Installation inst = ReportInstallation(dir_.path());
  for (int i = 0; i < 500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "U%03d", i);
    inst.users.push_back(U(name, i % 2 ? 1 : 6, Date(2026, 12, 1)));
  }
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules = StandardRules();
  rules.reportSub = "REPORTS";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(Path("GLENTARO.CFG"), rules);
  ASSERT_EQ(RunGlentaro(dir_.path(), kToday, {"--yes"}).exitCode, 0);

  std::vector<PostedMessage> posted = ReadMessages(Path("MSGS/REPORTS"));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].lines.size(), 400u);
  EXPECT_EQ(posted[1].lines.size(), 500u - 394u + 6u);
  std::vector<std::string> events;
  for (const PostedMessage& m : posted) {
    ASSERT_GE(m.lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(m.lines.begin(), m.lines.begin() + 4), kReportHeader);
    EXPECT_EQ(std::vector<std::string>(m.lines.end() - 2, m.lines.end()), kReportFooter);
    events.insert(events.end(), m.lines.begin() + 4, m.lines.end() - 2);
  }
  ASSERT_EQ(events.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "U%03d", i);
    EXPECT_EQ(events[i], ReportLine(name, i % 2 ? 1 : 6, Date(2026, 12, 1), i % 2 ? "Change B" : "Delete"));
  }
}

// ---- Notices ----------------------------------------------------------------------------------

TEST_F(Glentaro, NoticeOnTheDayOnlyAndTheDayZeroNoticeOnChange) {
  Installation inst = ReportInstallation(dir_.path());
  inst.users = {U("ALICE", 1, Date(2026, 12, 28)),   // 7 days ahead
                U("BOB", 1, Date(2026, 12, 21)),     // changed today
                UnknownUser("CAROL", Date(2026, 12, 27)),
                U("DAVE", 1)};                       // no expiration date
  // Without an expiration date the day count is that of the all-zero date: a negative count of
  // five digits, so the subject is cut to 40 characters.
  const int16_t neverDays = static_cast<int16_t>(hostdata::DaysBetween(hostdata::PackedDate{}, Date(2026, 12, 21)));
  ASSERT_LE(neverDays, -10000);
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  testsupport::WriteNotice(Path("A7.TXT"), {"Your access ends in a week.", std::string(80, 'x')});
  testsupport::WriteNotice(Path("A0.TXT"), {"Your access has been changed."});
  testsupport::WriteNotice(Path("_6.TXT"), {"Unknown six."});
  testsupport::WriteNotice(Path("A" + std::to_string(neverDays) + ".TXT"), {"No date."});

  RunResult run = RunGlentaro(dir_.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<PostedMessage> mail = ReadMessages(Path("MSGS/MAIL"));
  ASSERT_EQ(mail.size(), 4u);
  EXPECT_EQ(mail[3].to, "DAVE");
  EXPECT_EQ(mail[3].subject, ("Notice of Acct. Expiration in " + std::to_string(neverDays) + " days.").substr(0, 40));
  EXPECT_EQ(mail[0].to, "ALICE");
  EXPECT_EQ(mail[0].from, "GLENTARO");
  EXPECT_EQ(mail[0].subject, "Notice of Acct. Expiration in 7 days.");
  EXPECT_EQ(mail[0].lines, (std::vector<std::string>{"Your access ends in a week.", std::string(76, 'x')}));
  EXPECT_EQ(mail[1].to, "BOB");
  EXPECT_EQ(mail[1].subject, "Notice of Acct. Expiration in 0 days.");
  EXPECT_EQ(mail[1].lines, std::vector<std::string>{"Your access has been changed."});
  EXPECT_EQ(mail[2].to, "CAROL");
  EXPECT_EQ(mail[2].subject, "Notice of Acct. Expiration in 6 days.");
  EXPECT_EQ(LogLines(dir_.path()), RunBlock("12-21-26", {
                                                            UserLine("ALICE", 1, Date(2026, 12, 28), "Notify"),
                                                            UserLine("BOB", 1, Date(2026, 12, 21), "Change B"),
                                                            UserLine("CAROL", 0, Date(2026, 12, 27), "Notify"),
                                                            UserLine("DAVE", 1, Date(0, 0, 0), "Notify"),
                                                        }));
  EXPECT_NE(run.output.find(Pad("ALICE", 28) + Column(1) + "12-28-26" + "             Notify"), std::string::npos)
      << run.output;

  // A second run on the same day as the first mails nothing again: the journal knows what went
  // out that day.
  ASSERT_EQ(RunGlentaro(dir_.path()).exitCode, 0);
  EXPECT_EQ(ReadMessages(Path("MSGS/MAIL")).size(), 4u);
  // The day after: ALICE is 6 days ahead, no A6.TXT; nothing is mailed.
  unlink(Path("A" + std::to_string(neverDays) + ".TXT").c_str());
  ASSERT_EQ(RunGlentaro(dir_.path(), "2026-12-22 10:30:00").exitCode, 0);
  EXPECT_EQ(ReadMessages(Path("MSGS/MAIL")).size(), 4u);
}

// A night of many notices goes out in several batches, a batch full or done waiting, with changes
// and users left alone between them: the log, the report, the rows and MAIL all keep the walk's
// order, and each user's row says what became of the user's notice.
TEST_F(Glentaro, NoticesInBatchesKeepTheWalksOrder) {
  Installation inst = ReportInstallation(dir_.path());
  inst.subboards[1].members.clear();
  struct Expected {
    std::string name;
    int k;
    hostdata::PackedDate expiration;
    std::string word;   // "" nothing done
    int16_t days;       // the notice's day count, -1 none
  };
  std::vector<Expected> expected;
  for (int i = 0; i < 700; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "U%03d", i);
    // A run of notices close together (a batch fills), then ones far apart (a batch waits).
    const bool notice = i < 200 ? i % 2 == 0 : i % 97 == 0;
    const bool changed = !notice && i % 5 == 1;
    const hostdata::PackedDate expiration = notice ? Date(2026, 12, 28) : changed ? Date(2026, 12, 20) : Date(2027, 6, 1);
    inst.users.push_back(U(name, notice || changed ? 1 : 8, expiration));
    inst.subboards[1].members.push_back(name);
    expected.push_back({name, notice || changed ? 1 : 8, expiration, notice ? "Notify" : changed ? "Change B" : "",
                        static_cast<int16_t>(notice ? 7 : changed ? 0 : -1)});
  }
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules = StandardRules();
  rules.reportSub = "REPORTS";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(Path("GLENTARO.CFG"), rules);
  testsupport::WriteNotice(Path("A7.TXT"), {"Your access ends in a week."});
  testsupport::WriteNotice(Path("A0.TXT"), {"Your access has been changed."});

  RunResult run = RunGlentaro(dir_.path(), kToday, {"--yes"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> events, reported;
  std::vector<PostedMessage> mail = ReadMessages(Path("MSGS/MAIL"));
  size_t mailed = 0, rowAt = 0;
  for (const Expected& e : expected) {
    if (!e.word.empty()) {
      events.push_back(UserLine(e.name, e.k, e.expiration, e.word));
      reported.push_back(ReportLine(e.name, e.k, e.expiration, e.word));
    }
    const std::string row = Pad(e.name, 28) + Column(e.k) + DateShown(e.expiration);
    const size_t at = run.output.find(row, rowAt);
    ASSERT_NE(at, std::string::npos) << e.name << " (rows out of order)";
    rowAt = at + row.size();
    if (e.word == "Notify") {
      EXPECT_EQ(run.output.compare(rowAt, 19, "             Notify"), 0) << e.name;
    }
    if (e.days < 0) continue;
    ASSERT_LT(mailed, mail.size()) << e.name;
    EXPECT_EQ(mail[mailed].to, e.name);
    EXPECT_EQ(mail[mailed].subject, "Notice of Acct. Expiration in " + std::to_string(e.days) + " days.");
    ++mailed;
  }
  EXPECT_EQ(mailed, mail.size());
  EXPECT_GT(mailed, 2 * 64u);   // more than two full batches
  EXPECT_EQ(LogLines(dir_.path()), RunBlock("12-21-26", events, {"  Sent report to SYSOP on subboard REPORTS."}));
  std::vector<std::string> lines;
  for (const PostedMessage& m : ReadMessages(Path("MSGS/REPORTS")))
    lines.insert(lines.end(), m.lines.begin() + 4, m.lines.end() - 2);
  EXPECT_EQ(lines, reported);
}

TEST_F(Glentaro, NoticeFilesAsWrittenOnLinux) {
  Installation inst = ReportInstallation(dir_.path());
  inst.users = {U("ALICE", 1, Date(2026, 12, 24)),
                U("BOB", 2, Date(2026, 12, 24)),
                U("CAROL", 3, Date(2026, 12, 24))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  // UTF-8 with LF line ends and a character without a code page 437 form.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\nzweite Zeile\n";
  testsupport::WriteBytes(Path("A3.TXT"), std::vector<uint8_t>(utf8.begin(), utf8.end()));
  // Code page 437 bytes (not UTF-8), CR LF, and a Ctrl-Z ending the text.
  const std::string cp437 = "Gr\x81\xE1" "e\r\nline two\r\n\x1Anot this\r\n";
  testsupport::WriteBytes(Path("B3.TXT"), std::vector<uint8_t>(cp437.begin(), cp437.end()));
  testsupport::WriteBytes(Path("C3.TXT"), {});   // empty: still counts as sent

  RunResult run = RunGlentaro(dir_.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<PostedMessage> mail = ReadMessages(Path("MSGS/MAIL"));
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].lines, (std::vector<std::string>{"Gr\x81\xE1" "e ?", "zweite Zeile"}));
  EXPECT_EQ(mail[1].lines, (std::vector<std::string>{"Gr\x81\xE1" "e", "line two"}));
  EXPECT_EQ(LogLines(dir_.path()), RunBlock("12-21-26", {
                                                            UserLine("ALICE", 1, Date(2026, 12, 24), "Notify"),
                                                            UserLine("BOB", 2, Date(2026, 12, 24), "Notify"),
                                                            UserLine("CAROL", 3, Date(2026, 12, 24), "Notify"),
                                                        }));
}

TEST_F(Glentaro, NoNoticeWithoutASubboardNamedExactlyMail) {
  Installation inst = BaseInstallation(dir_.path());
  inst.subboards = {Board("MAILBOX", "", {"ALICE"})};
  inst.users = {U("ALICE", 1, Date(2026, 12, 28))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  testsupport::WriteNotice(Path("A7.TXT"), {"Your access ends in a week."});
  RunResult run = RunGlentaro(dir_.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(ReadMessages(Path("MAILBOX")).empty());
  // Why no notice went out is logged, once.
  EXPECT_EQ(LogLines(dir_.path()),
            RunBlock("12-21-26", {"  ** Notices not mailed on subboard MAIL: no subboard is named MAIL **"}));
  EXPECT_NE(run.output.find(Pad("ALICE", 28) + Column(1) + "12-28-26" + "        Not mailed"), std::string::npos)
      << run.output;
}

// ---- Failure paths ----------------------------------------------------------------------------

TEST_F(Glentaro, FailuresEndWithTheirCodesAndLines) {
  struct Case {
    const char* what;
    int exitCode;
    const char* screen;     // a line the output must hold
    const char* logLine;    // the log line after the start line
    const char* file;       // the file the line after it names, with its reason; nullptr: no such line
    const char* reason;
  };
  const Case cases[] = {
      {"no rule file", 1, "** Unable to open GLENTARO.CFG -- Terminating **",
       "  ** Unable to open GLENTARO.CFG -- Terminating **", "GLENTARO.CFG", "No such file or directory"},
      {"short rule file", 1, "** Unable to open GLENTARO.CFG -- Terminating **",
       "  ** Unable to open GLENTARO.CFG -- Terminating **", "GLENTARO.CFG",
       "it holds 255 bytes, not the 256 of a rule file"},
      {"no CONFIG.SL2", 1, "Error -- Problem Opening SL data files!",
       "  ** Error Opening SL data files! -- Terminating ** ", "CONFIG.SL2",
       "not in the current directory, and SLBBS names no other"},
      {"no USER.SL2", 1, "Error -- Problem Opening SL data files!",
       "  ** Error Opening SL data files! -- Terminating ** ", "USER.SL2", "No such file or directory"},
      {"no NODES.SL2", 1, "Error -- Problem Opening SL data files!",
       "  ** Error Opening SL data files! -- Terminating ** ", "NODES.SL2", "No such file or directory"},
      {"USER.SL2 is a directory", 1, "Error -- Problem Opening SL data files!",
       "  ** Error Opening SL data files! -- Terminating ** ", "USER.SL2", "Is a directory"},
      {"CONFIG.SL2 of the wrong size", 1, "Version mismatch -- Please run CONFIG program",
       "  ** Version mismatch in CONFIG.SL2 -- Terminating **", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Installation inst = BaseInstallation(dir.path());
    inst.users = {U("ALICE", 1, Date(2026, 12, 1))};
    if (std::string(c.what) == "CONFIG.SL2 of the wrong size") inst.configSize = 6857;
    testsupport::WriteInstallation(inst);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), StandardRules());
    const std::string what = c.what;
    if (what == "no rule file") unlink(dir.File("GLENTARO.CFG").c_str());
    if (what == "short rule file") {
      std::vector<uint8_t> bytes = testsupport::RuleBytes(StandardRules());
      bytes.resize(255);
      testsupport::WriteBytes(dir.File("GLENTARO.CFG"), bytes);
    }
    if (what == "no CONFIG.SL2") unlink(dir.File("CONFIG.SL2").c_str());
    if (what == "no USER.SL2") unlink(dir.File("USER.SL2").c_str());
    if (what == "no NODES.SL2") unlink(dir.File("NODES.SL2").c_str());
    if (what == "USER.SL2 is a directory") {
      unlink(dir.File("USER.SL2").c_str());
      mkdir(dir.File("USER.SL2").c_str(), 0755);
    }
    const bool usersAreAFile = what != "USER.SL2 is a directory";
    const std::vector<uint8_t> usersBefore = usersAreAFile ? ReadFileBytes(dir.File("USER.SL2")) : std::vector<uint8_t>{};
    RunResult run = RunGlentaro(dir.path());
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.screen), std::string::npos) << c.what << "\n" << run.output;
    std::vector<std::string> log = LogLines(dir.path());
    ASSERT_GE(log.size(), 2u) << c.what;
    EXPECT_EQ(log[0], "") << c.what;
    EXPECT_EQ(log[1], "  12-21-26   ----------   Glentaro v.1.00  Startup") << c.what;
    std::vector<std::string> expected = {log[0], log[1], c.logLine};
    if (c.file != nullptr) {
      const std::string why = std::string("  ") + c.file + ": " + dir.File(c.file) + ": " + c.reason;
      expected.push_back(why);
      // On the screen the line after the message, wrapped at the edge of the 80 columns (where
      // the blank at the end of a row is not put out): compared without line ends and blanks.
      auto flat = [](std::string text) {
        std::erase(text, '\n');
        std::erase(text, ' ');
        return text;
      };
      EXPECT_NE(flat(run.output).find(flat(std::string(c.screen) + why)), std::string::npos)
          << c.what << "\n" << run.output;
    }
    EXPECT_EQ(log, expected) << c.what;
    if (usersAreAFile) {
      EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), usersBefore) << c.what;
    }
  }
}

// An ALIAS.SL2 that is there but cannot be used is not taken for missing: that night users with
// an alias are not deleted (their rows say why, the log says it once), the others are, and the
// alias file is left as it is.
TEST_F(Glentaro, RefusedAliasFileKeepsUsersWithAnAlias) {
  Installation inst = BaseInstallation(dir_.path());
  inst.users = {U("ALICE", 6, Date(2026, 12, 1)), U("BOB", 6, Date(2026, 12, 1)), U("CAROL", 6, Date(2026, 12, 2)),
                U("DAVE", 1, Date(2026, 12, 1))};
  inst.users[0].alias = "WREN";
  inst.users[2].alias = "OWL";
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  std::vector<uint8_t> alias = ReadFileBytes(Path("ALIAS.SL2"));
  alias.resize(100);   // shorter than its header
  testsupport::WriteBytes(Path("ALIAS.SL2"), alias);

  RunResult run = RunGlentaro(dir_.path());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(Pad("ALICE", 28) + Column(6) + DateShown(Date(2026, 12, 1)) + "  Kept: ALIAS.SL2"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(Pad("CAROL", 28) + Column(6) + DateShown(Date(2026, 12, 2)) + "  Kept: ALIAS.SL2"), std::string::npos);
  EXPECT_EQ(LogLines(dir_.path()),
            RunBlock("12-21-26", {"  ** ALIAS.SL2 could not be used: users with an alias are not deleted **",
                                  "  ALIAS.SL2: " + Path("ALIAS.SL2") + ": its header is damaged (DataStart 512)",
                                  UserLine("BOB", 6, Date(2026, 12, 1), "Delete"),
                                  UserLine("DAVE", 1, Date(2026, 12, 1), "Change B")}));
  EXPECT_EQ(ReadFileBytes(Path("ALIAS.SL2")), alias);
  testsupport::TreeCheck users = testsupport::CheckTree(Path("USER.SL2"), testsupport::kUserKeyOfs);
  ASSERT_TRUE(users.valid) << users.problem;
  EXPECT_EQ(users.keys, (std::vector<std::string>{"ALICE", "CAROL", "DAVE"}));
}

// A deletion that falls short says so: an alias whose record cannot be freed (it is marked free
// already, which chaining it again would loop) is still taken out of the alias tree, and the log
// says what was done. A user record marked free while the name tree still links it is damage:
// the tree and the free chain would share it, so the run ends before changing anyone.
TEST_F(Glentaro, DeletionThatFallsShortSaysWhatWasDone) {
  Installation inst = BaseInstallation(dir_.path());
  inst.users = {U("ALICE", 6, Date(2026, 12, 1)), U("BOB", 1)};
  inst.users[0].alias = "WREN";
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  std::vector<uint8_t> aliases = ReadFileBytes(Path("ALIAS.SL2"));
  aliases[testsupport::FileDataStart(aliases)] = 0xFF;   // WREN, record 1
  testsupport::WriteBytes(Path("ALIAS.SL2"), aliases);

  RunResult run = RunGlentaro(dir_.path());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(LogLines(dir_.path()),
            RunBlock("12-21-26", {UserLine("ALICE", 6, Date(2026, 12, 1), "Delete"),
                                  "  ** Alias WREN of ALICE is out of ALIAS.SL2, but its record could not be freed **"}));
  EXPECT_EQ(testsupport::CheckTree(Path("USER.SL2"), testsupport::kUserKeyOfs).keys, (std::vector<std::string>{"BOB"}));
  testsupport::TreeCheck aliasTree = testsupport::CheckTree(Path("ALIAS.SL2"), testsupport::kAliasKeyOfs);
  EXPECT_TRUE(aliasTree.valid) << aliasTree.problem;
  EXPECT_TRUE(aliasTree.keys.empty());

  testsupport::WriteInstallation(inst);
  std::remove(Path("GLENTARO.LOG").c_str());
  std::vector<uint8_t> users = ReadFileBytes(Path("USER.SL2"));
  users[testsupport::FileDataStart(users)] = 0xFF;   // ALICE, record 1
  testsupport::WriteBytes(Path("USER.SL2"), users);
  run = RunGlentaro(dir_.path());
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_EQ(ReadFileBytes(Path("USER.SL2")), users);
  EXPECT_EQ(LogLines(dir_.path()).back(), "  ** Damaged name tree in file USER.SL2 -- Terminating **");
}

// A new expiration never goes past 31 December 2086, the last day the two-digit year can hold:
// otherwise it would read back as 19xx and the user would expire again the next night.
TEST_F(Glentaro, NewExpirationStopsAtTheLastDayTheYearCanHold) {
  Installation inst = BaseInstallation(dir_.path());
  inst.definitions[1].days = 30000;   // B
  inst.users = {U("ALICE", 1, Date(2026, 12, 1))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());   // A -> B
  ASSERT_EQ(RunGlentaro(dir_.path()).exitCode, 0);
  std::vector<uint8_t> record = Record(Path("USER.SL2"), 1);
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 215, record.begin() + 218), (std::vector<uint8_t>{86, 12, 31}));
  const std::vector<uint8_t> after = ReadFileBytes(Path("USER.SL2"));
  // The next night ALICE holds B, which has no rule, and is not expired: nothing changes.
  ASSERT_EQ(RunGlentaro(dir_.path(), "2026-12-22 10:30:00").exitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path("USER.SL2")), after);
}

TEST_F(Glentaro, HelpEndsWithZeroAndTouchesNoLog) {
  for (const char* help : {"/?", "/HeLp"}) {
    RunResult run = RunGlentaro(dir_.path(), kToday, {help, "/FORCE"});
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_NE(run.output.find("  /FORCE : Force a report to be mailed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Please refer to GLENTARO.DOC for more details."), std::string::npos);
    EXPECT_NE(access(Path("GLENTARO.LOG").c_str(), F_OK), 0) << help;
  }
  // In any place a help switch shows the help.
  for (const char* help : {"-h", "--help", "--HELP"}) {
    RunResult run = RunGlentaro(dir_.path(), kToday, {"/FORCE", help});
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_NE(run.output.find("  /FORCE : Force a report to be mailed"), std::string::npos) << run.output;
    EXPECT_NE(access(Path("GLENTARO.LOG").c_str(), F_OK), 0) << help;
  }
}

// The help's last line names the manual where it is: beside an installed program (found the
// way the installation lays it out, wherever the tree stands), else in the sources.
TEST_F(Glentaro, HelpNamesTheManualWhereItIs) {
  const std::string installed = dir_.path() + "/root/bin/glentaro";
  const std::string manual =
      std::filesystem::path(dir_.path() + "/root/bin/" GLENTARO_MANUAL_FROM_PROGRAM).lexically_normal().string();
  std::filesystem::create_directories(dir_.path() + "/root/bin");
  std::filesystem::create_directories(std::filesystem::path(manual).parent_path());
  std::filesystem::copy_file(ProgramPath(), installed);
  struct Case {
    std::string program;
    bool manualThere;
    std::string line;
  } cases[] = {
      {ProgramPath(), false, "Not installed; the manual is " GLENTARO_SOURCE_MANUAL},
      {installed, false, "Not installed; the manual is " GLENTARO_SOURCE_MANUAL},
      {installed, true, "Installed as " + manual},
  };
  for (const Case& c : cases) {
    if (c.manualThere) testsupport::WriteNotice(manual, {"The manual."});
    const std::string command = "cd '" + dir_.path() + "' && '" + c.program + "' /? </dev/null >help.txt 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0) << c.program;
    const std::string help = testsupport::ReadFileText(Path("help.txt"));
    EXPECT_NE(help.find("\n" + c.line + "\n"), std::string::npos) << c.line << "\n" << help;
  }
}

TEST_F(Glentaro, UnwritableLogEndsWithItsErrorCode) {
  Installation inst = BaseInstallation(dir_.path());
  inst.users = {U("ALICE", 1, Date(2026, 12, 1))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  const std::vector<uint8_t> usersBefore = ReadFileBytes(Path("USER.SL2"));
  // A log that cannot be created (a directory of that name): access denied, 5.
  ASSERT_EQ(mkdir(Path("GLENTARO.LOG").c_str(), 0755), 0);
  RunResult run = RunGlentaro(dir_.path());
  EXPECT_EQ(run.exitCode, 5) << run.output;
  EXPECT_NE(run.output.find("GLENTARO.LOG"), std::string::npos) << run.output;
  rmdir(Path("GLENTARO.LOG").c_str());
  // A log on a full disk: the first write fails with disk full, 39, before anything is changed.
  ASSERT_EQ(symlink("/dev/full", Path("GLENTARO.LOG").c_str()), 0);
  run = RunGlentaro(dir_.path());
  EXPECT_EQ(run.exitCode, 39) << run.output;
  EXPECT_EQ(ReadFileBytes(Path("USER.SL2")), usersBefore);
}

// ---- Ctrl-Break -------------------------------------------------------------------------------

struct BreakCase {
  const char* what;
  int signal;
  int exitCode;
};

class GlentaroBreak : public Glentaro, public ::testing::WithParamInterface<BreakCase> {};

// 3000 users named "USER nnnn", all of A expired and to be changed to B.
std::vector<std::string> AddThousandsToChange(Installation& inst) {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "USER %04d", (i * 7919) % 3000);
    names.push_back(name);
    inst.users.push_back(U(name, 1, Date(2026, 12, 1)));
  }
  return names;
}

// The users whose change GLENTARO.LOG holds a whole line of, in the log's order.
std::vector<std::string> LoggedChanges(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& line : LogLines(dir)) {
    if (line.rfind("<no CR LF>", 0) != 0 && line.ends_with("Change B")) names.push_back(line.substr(2, 9));
  }
  return names;
}

// The users whose rows the plain output shows, in its order; every line of it must be whole.
std::vector<std::string> ShownUsers(const std::string& output) {
  std::vector<std::string> names;
  EXPECT_TRUE(output.empty() || output.back() == '\n') << "a line cut off at the end";
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, end - pos);
    if (line.rfind("USER ", 0) == 0) {
      names.push_back(line.substr(0, 9));
      EXPECT_NE(line.find("Change B"), std::string::npos) << line;
    }
    pos = end + 1;
  }
  return names;
}

TEST_P(GlentaroBreak, MidRunEndLeavesNothingHalfDone) {
  // 3000 users to be changed from A to B; the screen goes into a pipe nobody reads until the
  // break is sent, so the run is held in the middle of its walk whatever the machine's speed.
  Installation inst = BaseInstallation(dir_.path());
  inst.timerMethod = 1;
  const std::vector<std::string> names = AddThousandsToChange(inst);
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());

  testsupport::ProgramRun started;
  started.dir = dir_.path();
  started.when = kToday;
  started.args = {"/YES"};
  int outputFd = -1;
  const pid_t pid = testsupport::StartProgram(testsupport::Program::kGlentaro, started, outputFd);
  ASSERT_GT(pid, 0);
  // Wait until the walk has begun changing users (a guard limit only against a hang).
  for (int waited = 0; waited < 60 * 100; ++waited) {
    std::vector<std::string> log = LogLines(dir_.path());
    if (std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.ends_with("Change B"); }) >= 10)
      break;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, GetParam().signal);
  const std::string output = testsupport::ReadToEnd(outputFd);
  EXPECT_EQ(testsupport::WaitForProgram(pid), GetParam().exitCode);
  EXPECT_EQ(output.find("^C") != std::string::npos, GetParam().signal == SIGINT);

  std::vector<std::string> log = LogLines(dir_.path());
  std::set<std::string> logged;
  for (const std::string& line : log)
    if (line.ends_with("Change B")) logged.insert(line.substr(2, 9));
  EXPECT_EQ(log.back().find("Normal Termination"), std::string::npos);
  std::vector<uint8_t> users = ReadFileBytes(Path("USER.SL2"));
  const uint32_t recordSize = testsupport::FileRecordSize(users), dataStart = testsupport::FileDataStart(users);
  const std::vector<uint8_t> accessB = AccessBytes(inst, 2);
  size_t changedCount = 0;
  for (uint32_t n = 1; n <= names.size(); ++n) {
    size_t at = dataStart + (n - 1) * recordSize;
    bool changed = std::equal(accessB.begin(), accessB.end(), users.begin() + at + 202);
    bool expirationNew = users[at + 215] == 27 && users[at + 216] == 1 && users[at + 217] == 20;
    EXPECT_EQ(changed, expirationNew) << names[n - 1];
    EXPECT_EQ(changed, logged.count(names[n - 1]) == 1) << names[n - 1];
    changedCount += changed;
  }
  EXPECT_GE(changedCount, 10u);
  EXPECT_LT(changedCount, names.size());
  // The plain output held back in blocks went out at the end: a row for every user changed, in
  // the walk's order, and (for Ctrl-Break) the "^C" after the last.
  std::vector<std::string> walked(logged.begin(), logged.end());
  EXPECT_EQ(ShownUsers(output), walked);
  if (GetParam().signal == SIGINT) {
    EXPECT_TRUE(output.ends_with("^C\n")) << output.substr(output.size() - 200);
  }
}

// A write that fails for a full disk in the middle of the walk (GLENTARO.LOG cannot grow any
// more) ends the run; the rows held back for the screen all go out before the message, a row
// for every user whose change the log holds.
TEST_F(Glentaro, AFullDiskMidRunEndsWithEveryRowWritten) {
  Installation inst = BaseInstallation(dir_.path());
  const std::vector<std::string> names = AddThousandsToChange(inst);
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), StandardRules());
  // The log of earlier nights is far longer than any other file gets in the run (the journal
  // grows fastest), so it is the first to reach the limit, after a few hundred changes.
  const size_t userFileSize = ReadFileBytes(Path("USER.SL2")).size();
  std::string earlier;
  while (earlier.size() < userFileSize + 4 * 1024 * 1024) earlier += "10:00  an earlier night\r\n";
  testsupport::WriteBytes(Path("GLENTARO.LOG"), std::vector<uint8_t>(earlier.begin(), earlier.end()));

  testsupport::ProgramRun run;
  run.dir = dir_.path();
  run.when = kToday;
  run.args = {"/YES"};
  run.fileSizeLimit = static_cast<long>(earlier.size()) + 20000;
  int outputFd = -1;
  const pid_t pid = testsupport::StartProgram(testsupport::Program::kGlentaro, run, outputFd);
  ASSERT_GT(pid, 0);
  const std::string output = testsupport::ReadToEnd(outputFd);
  EXPECT_EQ(testsupport::WaitForProgram(pid), 39) << output.substr(output.size() > 1000 ? output.size() - 1000 : 0);
  const std::vector<std::string> logged = LoggedChanges(dir_.path());
  ASSERT_GE(logged.size(), 100u);
  EXPECT_LT(logged.size(), names.size());
  std::vector<std::string> walked = logged;
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, logged);
  EXPECT_EQ(ShownUsers(output), logged);
  const size_t message = output.find("I/O error 39 writing GLENTARO.LOG");
  ASSERT_NE(message, std::string::npos) << output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
  EXPECT_GT(message, output.rfind(logged.back()));
}

INSTANTIATE_TEST_SUITE_P(Signals, GlentaroBreak,
                         ::testing::Values(BreakCase{"CtrlBreak", SIGINT, 255}, BreakCase{"Term", SIGTERM, 128 + SIGTERM},
                                           BreakCase{"Hangup", SIGHUP, 128 + SIGHUP}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace

// ---- Decide, then act: the command line, the dry run, the limit and the summary ---------------

namespace {

// Every file under dir with its bytes and modification time, to prove that nothing was written.
std::map<std::string, std::pair<std::vector<uint8_t>, timespec>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<std::vector<uint8_t>, timespec>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    files[entry.path().string()] = {ReadFileBytes(entry.path().string()), st.st_mtim};
  }
  return files;
}

bool SameSnapshot(const std::map<std::string, std::pair<std::vector<uint8_t>, timespec>>& a,
                  const std::map<std::string, std::pair<std::vector<uint8_t>, timespec>>& b, std::string& why) {
  for (const auto& [path, file] : b) {
    auto before = a.find(path);
    if (before == a.end()) {
      why = "created " + path;
      return false;
    }
    if (before->second.first != file.first) {
      why = "changed " + path;
      return false;
    }
    if (before->second.second.tv_sec != file.second.tv_sec || before->second.second.tv_nsec != file.second.tv_nsec) {
      why = "touched " + path;
      return false;
    }
  }
  if (a.size() != b.size()) {
    why = "a file was removed";
    return false;
  }
  return true;
}

// The rows of users in a run's output: the lines that begin with one of the names.
std::vector<std::string> UserRows(const std::string& output, const std::vector<std::string>& names) {
  std::vector<std::string> rows;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, end - pos);
    for (const std::string& name : names) {
      if (line.rfind(Pad(name, 28), 0) == 0) rows.push_back(line);
    }
    pos = end + 1;
  }
  return rows;
}

// An installation with one user of every kind of action, notices for two of them and a report.
Installation EveryActionInstallation(const std::string& dir) {
  Installation inst = ReportInstallation(dir);
  inst.users = {U("ALICE", 1, Date(2026, 12, 1)),    // A -> B, with the day-0 notice A0.TXT
                U("BOB", 6, Date(2026, 12, 2)),      // F: deleted, with his alias
                U("CAROL", 1, Date(2026, 12, 28)),   // A7.TXT
                U("DAVE", 1, Date(2027, 6, 1))};     // nothing
  inst.users[1].alias = "ROBIN";
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules = StandardRules();
  rules.reportSub = "REPORTS";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(dir + "/GLENTARO.CFG", rules);
  testsupport::WriteNotice(dir + "/A0.TXT", {"Your access has changed."});
  testsupport::WriteNotice(dir + "/A7.TXT", {"Your access ends in a week."});
  return inst;
}

}  // namespace

TEST_F(Glentaro, ArgumentsThatAreNoSwitchEndBeforeAnyFileIsTouched) {
  EveryActionInstallation(dir_.path());
  const auto before = Snapshot(dir_.path());
  struct Case {
    std::vector<std::string> args;
    std::string refused;   // the argument named
    std::string why;
  } cases[] = {
      {{"/X"}, "/X", "unknown argument"},
      {{"foo"}, "foo", "unknown argument"},
      {{"/FORCE", "/BIOS", "bar"}, "bar", "unknown argument"},
      {{"--dry"}, "--dry", "unknown argument"},
      {{"/LIMIT=abc"}, "/LIMIT=abc", "the limit must be a percentage 0..100 in"},
      {{"/LIMIT=101"}, "/LIMIT=101", "the limit must be a percentage 0..100 in"},
  };
  for (const Case& c : cases) {
    RunResult run = RunGlentaro(dir_.path(), kToday, c.args, true);
    EXPECT_EQ(run.exitCode, 1) << c.refused;
    EXPECT_EQ(run.errors, "glentaro: " + c.why + " \"" + c.refused + "\"; see glentaro --help\n");
    EXPECT_EQ(run.output, "") << c.refused;
    std::string why;
    EXPECT_TRUE(SameSnapshot(before, Snapshot(dir_.path()), why)) << c.refused << ": " << why;
  }
  RunResult version = RunGlentaro(dir_.path(), kToday, {"--version"}, true);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output, "glentaro 1.00\n");
  std::string why;
  EXPECT_TRUE(SameSnapshot(before, Snapshot(dir_.path()), why)) << why;
}

TEST_F(Glentaro, DryRunWritesNothingAndShowsWhatTheRunThenDoes) {
  EveryActionInstallation(dir_.path());
  const auto before = Snapshot(dir_.path());
  RunResult dry = RunGlentaro(dir_.path(), kToday, {"--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.output;
  std::string why;
  EXPECT_TRUE(SameSnapshot(before, Snapshot(dir_.path()), why)) << why;
  EXPECT_NE(dry.output.find("Tonight: 1 to change and 1 to delete of 4 users."), std::string::npos) << dry.output;
  EXPECT_NE(dry.output.find("Within the limit on mass action."), std::string::npos);
  EXPECT_NE(dry.output.find("  A0.TXT to ALICE\n  A7.TXT to CAROL\n"), std::string::npos) << dry.output.substr(dry.output.find("Tonight"));
  EXPECT_NE(dry.output.find("The report that would be posted to SYSOP on subboard REPORTS:"), std::string::npos);
  // The report as its reader will see it, without the host's colour codes.
  const std::string report = dry.output.substr(dry.output.find("The report that would be posted"));
  EXPECT_NE(report.find("\n  Glentaro v1.00  --  Status Report\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n    " + Pad("BOB", 30) + Column(6) + Pad(DateShown(Date(2026, 12, 2)), 14) + "Delete\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.substr(0, report.find("Notices that would be mailed")).find('\\'), std::string::npos) << report;
  EXPECT_NE(dry.output.find(UserLine("CAROL", 1, Date(2026, 12, 28), "Notify")), std::string::npos);
  EXPECT_NE(dry.output.find("  Sent report"), std::string::npos) << "the held log lines end the dry run";

  // The real run then shows the same rows and does what the dry run said.
  RunResult real = RunGlentaro(dir_.path(), kToday, {"/QUIET"});
  EXPECT_EQ(real.exitCode, 0) << real.output;
  const std::vector<std::string> names = {"ALICE", "BOB", "CAROL", "DAVE"};
  std::vector<std::string> dryRows = UserRows(dry.output, names);
  dryRows.erase(std::remove_if(dryRows.begin(), dryRows.end(), [](const std::string& r) { return r.ends_with("None"); }),
                dryRows.end());
  EXPECT_EQ(dryRows, UserRows(real.output, names));
  EXPECT_EQ(dryRows.size(), 3u);
  EXPECT_EQ(ReadMessages(Path("MSGS/MAIL")).size(), 2u);
  EXPECT_EQ(testsupport::FindUserRecord(Path("USER.SL2"), "BOB"), 0u);

  // /DRY /FORCE on a night without changes shows the report /FORCE would post.
  const auto after = Snapshot(dir_.path());
  RunResult forced = RunGlentaro(dir_.path(), "2026-12-22 10:30:00", {"/QUIET", "/FORCE", "/DRY"});
  EXPECT_EQ(forced.exitCode, 0);
  EXPECT_NE(forced.output.find("The report that would be posted to SYSOP on subboard REPORTS:"), std::string::npos)
      << forced.output;
  EXPECT_TRUE(SameSnapshot(after, Snapshot(dir_.path()), why)) << why;
}

// The limit on mass action, just under and just over each bound.
TEST_F(Glentaro, LimitOnMassActionStopsBeforeAnyChange) {
  struct Case {
    const char* what;
    int users, deletions, changes;
    std::vector<std::string> args;
    bool stopped;
    const char* line;
  } cases[] = {
      {"21 of 200 deleted", 200, 21, 0, {}, true, "** Stopped: tonight would delete 21 of 200 users; run with /YES to go ahead **"},
      {"21 of 210 is 10%", 210, 21, 0, {}, false, ""},
      {"20 deletions never stop", 100, 20, 0, {}, false, ""},
      {"51 of 200 changed", 200, 0, 51, {}, true, "** Stopped: tonight would change 51 of 200 users; run with /YES to go ahead **"},
      {"51 of 204 is 25%", 204, 0, 51, {}, false, ""},
      {"50 changes never stop", 100, 0, 50, {}, false, ""},
      {"both", 200, 30, 60, {}, true, "** Stopped: would delete 30, change 60 of 200; run with /YES to go ahead **"},
      {"/YES", 200, 30, 60, {"/YES"}, false, ""},
      {"/LIMIT=15", 200, 30, 0, {"/LIMIT=15"}, false, ""},
      {"/LIMIT=14", 200, 30, 0, {"/limit=14"}, true, "** Stopped: tonight would delete 30 of 200 users; run with /YES to go ahead **"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = BaseInstallation(dir.path());
    for (int i = 0; i < c.users; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "USER %04d", i);
      const bool deleted = i < c.deletions, changed = !deleted && i < c.deletions + c.changes;
      inst.users.push_back(U(name, deleted ? 6 : 1, deleted || changed ? Date(2026, 12, 1) : Date(2027, 6, 1)));
    }
    testsupport::WriteInstallation(inst);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), StandardRules());
    const std::vector<uint8_t> usersBefore = ReadFileBytes(dir.File("USER.SL2"));
    std::vector<std::string> args = c.args;
    args.push_back("/QUIET");
    if (c.args == std::vector<std::string>{"/YES"}) {
      // Over the limit, a dry run with /YES says that it goes on over it.
      std::vector<std::string> dryArgs = args;
      dryArgs.push_back("/DRY");
      const RunResult dry = RunGlentaro(dir.path(), kToday, dryArgs, true);
      EXPECT_NE(dry.output.find("Over the limit on mass action; going on as /YES says."), std::string::npos)
          << dry.output;
      EXPECT_EQ(dry.output.find("Within the limit"), std::string::npos) << dry.output;
    }
    RunResult run = RunGlentaro(dir.path(), kToday, args, true);
    if (c.stopped) {
      EXPECT_EQ(run.exitCode, 3) << run.output;
      EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), usersBefore);
      EXPECT_EQ(run.errors, std::string(c.line) + "\n");
      EXPECT_EQ(LogLines(dir.path()).back(), std::string("  ") + c.line);
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
      EXPECT_EQ(run.errors, "");
      EXPECT_NE(ReadFileBytes(dir.File("USER.SL2")), usersBefore);
    }
    // A dry run says the same and writes nothing.
    const auto before = Snapshot(dir.path());
    RunResult dry = RunGlentaro(dir.path(), kToday, {"/QUIET", "/DRY"}, true);
    EXPECT_EQ(dry.exitCode, 0);
    std::string why;
    EXPECT_TRUE(SameSnapshot(before, Snapshot(dir.path()), why)) << why;
    if (c.stopped && c.args.empty()) {
      EXPECT_EQ(dry.errors, std::string(c.line) + "\n");
    }
  }
}

// The summary, the last line before "Normal Termination."; a quiet run shows only the users
// something happened to, and in plain output a failure line goes to standard error.
TEST_F(Glentaro, SummaryQuietRowsAndFailuresOnStandardError) {
  Installation inst = EveryActionInstallation(dir_.path());
  testsupport::Rules rules = StandardRules();
  rules.reportSub = "NOSUCH";   // no message base: the report cannot be posted
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(Path("GLENTARO.CFG"), rules);
  RunResult run = RunGlentaro(dir_.path(), kToday, {"-q"}, true);
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string summary = "4 users visited, 1 changed, 1 deleted, 2 mailed, 0 failed.";
  std::vector<std::string> log = LogLines(dir_.path(), false, true);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "  " + summary);
  EXPECT_EQ(run.output.find("G L E N T A R O"), std::string::npos) << run.output;
  EXPECT_EQ(UserRows(run.output, {"ALICE", "BOB", "CAROL", "DAVE"}).size(), 3u) << run.output;
  EXPECT_NE(run.output.find(summary + "\n"), std::string::npos) << run.output;
  // The line that says why is as long as the temporary directory's name: it may fill the row
  // and be followed by the empty rest of it.
  const std::string errors = "** Unable to send report on subboard NOSUCH.\n  SUBBOARD.SL2: " +
                             Path("SUBBOARD.SL2") + ": names no subboard NOSUCH\n";
  EXPECT_EQ(run.errors.substr(0, errors.size()), errors);
  EXPECT_EQ(run.errors.find_first_not_of('\n', errors.size()), std::string::npos) << run.errors;
  EXPECT_EQ(run.output.find("Unable to send report"), std::string::npos);
}

// glentaro in a terminal smaller than 80 by 25 writes the plain lines it writes into a file, in
// the same order, instead of drawing a screen that the terminal cannot hold. The pane is made
// small before the program starts (the shell waits for a line first).
TEST_F(Glentaro, SmallTerminalGetsThePlainLines) {
  if (!testsupport::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
  EveryActionInstallation(dir_.path());
  RunResult plain = RunGlentaro(dir_.path(), kToday, {"/DRY"});
  ASSERT_EQ(plain.exitCode, 0) << plain.output;

  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  const std::string command =
      "read GO; env -u SLBBS LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 FAKETIME='@" +
      std::string(kToday) + "' TZ=UTC ASAN_OPTIONS=" + asan + " " + ProgramPath() +
      " /DRY; echo EXIT=$?; sleep 600";
  testsupport::TmuxPane session(command, dir_.path());
  session.Run("resize-window -t pane -x 60 -y 20");
  session.Keys("Enter");
  ASSERT_TRUE(session.WaitFor("EXIT=")) << session.Capture();
  // Every row as written, the rows that the 60 columns wrapped joined again.
  const std::string shown = session.Run("capture-pane -p -J -S - -t pane");
  EXPECT_NE(shown.find("EXIT=0"), std::string::npos) << shown;
  size_t at = 0;
  size_t start = 0;
  while (start < plain.output.size()) {
    size_t end = plain.output.find('\n', start);
    if (end == std::string::npos) end = plain.output.size();
    const std::string line = plain.output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const size_t found = shown.find(line, at);
    ASSERT_NE(found, std::string::npos) << "not shown in order: \"" << line << "\"\n" << shown;
    at = found + line.size();
  }
}
