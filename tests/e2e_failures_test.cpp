// The bad set-ups a sysop meets, run against the real programs: a missing or misplaced host
// file, a drive that is not mapped, files that cannot be read, another node holding a lock, a
// run log or rule file that cannot be used, a missing message base directory, and the fatal
// ends. For each: the lines on standard output and on standard error, the lines of
// GLENTARO.LOG (the times aside) and the exit code.
//
// Every path in an expected line is written with "$DIR" for the installation's directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "tests/support/host_writer.h"
#include "tests/support/lock_holder.h"
#include "tests/support/program_runner.h"
#include "tests/support/run_here.h"

namespace {

using testsupport::Date;
using testsupport::Installation;
using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::ProgramRun;
using testsupport::TempDir;
using testsupport::User;

using Lines = std::vector<std::string>;

const std::string kStartLine = "  12-21-26   ----------   Glentaro v.1.00  Startup";
const std::string kNoDataFiles = "Error -- Problem Opening SL data files!";
const std::string kNoDataFilesLogged = "  ** Error Opening SL data files! -- Terminating ** ";

std::string Replace(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("$DIR")) != std::string::npos;) text.replace(at, 4, dir);
  return text;
}

Lines Replace(const Lines& lines, const std::string& dir) {
  Lines replaced;
  for (const std::string& line : lines) replaced.push_back(Replace(line, dir));
  return replaced;
}

// Output as lines (the last line end taken off).
Lines SplitLines(const std::string& text, const std::string& end = "\n") {
  Lines lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = text.find(end, pos);
    if (found == std::string::npos) {
      lines.push_back(text.substr(pos) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(pos, found - pos));
    pos = found + end.size();
  }
  return lines;
}

// GLENTARO.LOG as lines, the leading "hh:mm" of each taken off; the summary line too, unless
// asked for (its counts have tests of their own).
Lines LogLines(const std::string& dir, bool keepSummary = false) {
  Lines lines;
  for (std::string line : SplitLines(testsupport::ReadFileText(dir + "/GLENTARO.LOG"), "\r\n")) {
    if (line.size() >= 5 && line[2] == ':' && isdigit(static_cast<unsigned char>(line[0])) &&
        isdigit(static_cast<unsigned char>(line[4])))
      line.erase(0, 5);
    if (!keepSummary && line.find(" users visited, ") != std::string::npos) continue;
    lines.push_back(line);
  }
  return lines;
}

// The lines of a plain-output screen that are not empty.
Lines Shown(const std::string& text) {
  Lines lines = SplitLines(text);
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  return lines;
}

User U(const std::string& name, int definition, hostdata::PackedDate expiration = {}) {
  return testsupport::MakeUser(name, definition, "", expiration);
}

// Three users, ALICE (A, expired: to B), BOB (B, not expired), CAROL (A, a notice due in 7
// days), a MAIL subboard and a REPORTS one in MSGS\, the report going to SYSOP.
Installation SmallInstallation(const std::string& dir) {
  Installation inst;
  inst.directory = dir;
  inst.definitions[1].days = 30;
  inst.users = {U("ALICE", 1, Date(2026, 12, 1)), U("BOB", 2, Date(2027, 6, 1)), U("CAROL", 1, Date(2026, 12, 28))};
  inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\", {"ALICE", "BOB", "CAROL"}),
                    testsupport::MakeSubboard("REPORTS", "MSGS\\", {"SYSOP"})};
  return inst;
}

testsupport::Rules SmallRules() {
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('B');
  rules.reportSub = "REPORTS";
  rules.reportAddressee = "SYSOP";
  return rules;
}

void WriteSmall(const Installation& inst) {
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(inst.directory + "/GLENTARO.CFG", SmallRules());
  testsupport::WriteNotice(inst.directory + "/A7.TXT", {"Your access ends in a week."});
}

// Why a file that its mode keeps from this user is refused: root may open it all the same,
// unless no one at all may write it.
std::string Refused() { return geteuid() == 0 ? "it is read-only (no write permission at all)" : "Permission denied"; }

void Remove(const std::string& path) { std::filesystem::remove_all(path); }

void MakeDirectory(const std::string& path) {
  Remove(path);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// ---- glentaro's start-up -------------------------------------------------------------------

struct StartCase {
  const char* what;
  std::function<void(Installation&)> prepare;   // changes the installation before it is written
  std::function<void(const std::string&)> spoil; // then spoils the written files
  std::vector<std::pair<std::string, std::string>> env;
  int exitCode;
  Lines output;   // standard output, its empty lines left out
  Lines errors;   // standard error
  Lines log;      // GLENTARO.LOG after the start line; {"<none>"}: the log was not written
};

// The DataPath of CONFIG.SL2 on drive D:, the data files in DATA under the installation.
void DataOnDriveD(Installation& inst) { inst.dataPath = "DATA\\"; }
void PointDataPathAtDriveD(Installation inst) {
  inst.dataPath = "D:\\DATA\\";
  testsupport::WriteConfig(inst);
}

class Failures : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  ProgramResult Run(Program program, std::vector<std::string> args = {},
                    std::vector<std::pair<std::string, std::string>> env = {}, const std::string& input = "") {
    ProgramRun run;
    run.dir = dir_.path();
    run.args = std::move(args);
    run.env = std::move(env);
    run.input = input;
    return testsupport::RunProgram(program, run);
  }
  TempDir dir_;
};

TEST_F(Failures, GlentaroStartUpSetUps) {
  const StartCase cases[] = {
      {"no CONFIG.SL2", nullptr, [](const std::string& dir) { Remove(dir + "/CONFIG.SL2"); }, {}, 1, {},
       {kNoDataFiles, "  CONFIG.SL2: $DIR/CONFIG.SL2: not in the current directory, and SLBBS names no other"},
       {kNoDataFilesLogged, "  CONFIG.SL2: $DIR/CONFIG.SL2: not in the current directory, and SLBBS names no other"}},
      {"SLBBS names a missing directory", nullptr, [](const std::string& dir) { Remove(dir + "/CONFIG.SL2"); },
       {{"SLBBS", "$DIR/NOSUCH"}}, 1, {},
       {kNoDataFiles, "  CONFIG.SL2: $DIR/NOSUCH/CONFIG.SL2: No such file or directory"},
       {kNoDataFilesLogged, "  CONFIG.SL2: $DIR/NOSUCH/CONFIG.SL2: No such file or directory"}},
      {"DataPath on a drive nothing maps", DataOnDriveD,
       nullptr, {}, 1, {},
       {kNoDataFiles, "  NODES.SL2: D:\\DATA\\NODES.SL2 is on drive D:, which no GLENTARO_DRIVE_D maps"},
       {kNoDataFilesLogged, "  NODES.SL2: D:\\DATA\\NODES.SL2 is on drive D:, which no GLENTARO_DRIVE_D maps"}},
      {"a drive mapped to a missing directory", DataOnDriveD, nullptr, {{"GLENTARO_DRIVE_D", "$DIR/GONE"}}, 1, {},
       {kNoDataFiles, "  NODES.SL2: D:\\DATA\\NODES.SL2 ($DIR/GONE/DATA/NODES.SL2): No such file or directory"},
       {kNoDataFilesLogged, "  NODES.SL2: D:\\DATA\\NODES.SL2 ($DIR/GONE/DATA/NODES.SL2): No such file or directory"}},
      {"NODES.SL2 missing", nullptr, [](const std::string& dir) { Remove(dir + "/NODES.SL2"); }, {}, 1, {},
       {kNoDataFiles, "  NODES.SL2: $DIR/NODES.SL2: No such file or directory"},
       {kNoDataFilesLogged, "  NODES.SL2: $DIR/NODES.SL2: No such file or directory"}},
      {"USER.SL2 missing", nullptr, [](const std::string& dir) { Remove(dir + "/USER.SL2"); }, {}, 1, {},
       {kNoDataFiles, "  USER.SL2: $DIR/USER.SL2: No such file or directory"},
       {kNoDataFilesLogged, "  USER.SL2: $DIR/USER.SL2: No such file or directory"}},
      {"CONFIG.SL2 a directory", nullptr, [](const std::string& dir) { MakeDirectory(dir + "/CONFIG.SL2"); }, {}, 1,
       {}, {kNoDataFiles, "  CONFIG.SL2: $DIR/CONFIG.SL2: it is a directory"},
       {kNoDataFilesLogged, "  CONFIG.SL2: $DIR/CONFIG.SL2: it is a directory"}},
      {"NODES.SL2 a directory", nullptr, [](const std::string& dir) { MakeDirectory(dir + "/NODES.SL2"); }, {}, 1,
       {}, {kNoDataFiles, "  NODES.SL2: $DIR/NODES.SL2: Is a directory"},
       {kNoDataFilesLogged, "  NODES.SL2: $DIR/NODES.SL2: Is a directory"}},
      {"GLENTARO.CFG a directory", nullptr, [](const std::string& dir) { MakeDirectory(dir + "/GLENTARO.CFG"); }, {},
       1, {}, {"** Unable to open GLENTARO.CFG -- Terminating **", "  GLENTARO.CFG: $DIR/GLENTARO.CFG: it is a directory"},
       {"  ** Unable to open GLENTARO.CFG -- Terminating **", "  GLENTARO.CFG: $DIR/GLENTARO.CFG: it is a directory"}},
      // Root opens any file for writing: what it is refused is a file that no one may write.
      {"USER.SL2 not readable", nullptr, [](const std::string& dir) { chmod((dir + "/USER.SL2").c_str(), 0); }, {}, 1,
       {}, {kNoDataFiles, "  USER.SL2: $DIR/USER.SL2: " + Refused()},
       {kNoDataFilesLogged, "  USER.SL2: $DIR/USER.SL2: " + Refused()}},
      {"NODES.SL2 read-only", nullptr, [](const std::string& dir) { chmod((dir + "/NODES.SL2").c_str(), 0444); }, {},
       1, {}, {kNoDataFiles, "  NODES.SL2: $DIR/NODES.SL2: " + Refused()},
       {kNoDataFilesLogged, "  NODES.SL2: $DIR/NODES.SL2: " + Refused()}},
      {"GLENTARO.LOG read-only", nullptr,
       [](const std::string& dir) {
         testsupport::WriteBytes(dir + "/GLENTARO.LOG", {'o', 'l', 'd', '\r', '\n'});
         chmod((dir + "/GLENTARO.LOG").c_str(), 0444);
       },
       {}, 5, {}, {"I/O error 5 opening GLENTARO.LOG", "  GLENTARO.LOG: $DIR/GLENTARO.LOG: " + Refused()}, {"<old>"}},
      {"GLENTARO.LOG a directory", nullptr, [](const std::string& dir) { MakeDirectory(dir + "/GLENTARO.LOG"); }, {},
       5, {}, {"I/O error 5 opening GLENTARO.LOG", "  GLENTARO.LOG: $DIR/GLENTARO.LOG: it is a directory"}, {"<none>"}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = SmallInstallation(dir.path());
    if (c.prepare) c.prepare(inst);
    WriteSmall(inst);
    if (c.prepare) PointDataPathAtDriveD(inst);
    if (c.spoil) c.spoil(dir.path());
    const std::vector<uint8_t> usersBefore = testsupport::ReadFileBytes(testsupport::DataFile(inst, "USER.SL2"));
    ProgramRun run;
    run.dir = dir.path();
    run.args = {"/QUIET"};
    for (const auto& [name, value] : c.env) run.env.emplace_back(name, Replace(value, dir.path()));
    const ProgramResult result = testsupport::RunProgram(Program::kGlentaro, run);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
    EXPECT_EQ(Shown(result.output), Replace(c.output, dir.path())) << result.output;
    EXPECT_EQ(Shown(result.errors), Replace(c.errors, dir.path())) << result.errors;
    if (c.log == Lines{"<none>"}) {
      EXPECT_TRUE(std::filesystem::is_directory(dir.File("GLENTARO.LOG")));
    } else if (c.log == Lines{"<old>"}) {
      EXPECT_EQ(testsupport::ReadFileText(dir.File("GLENTARO.LOG")), "old\r\n");
    } else {
      Lines log = {"", kStartLine};
      log.insert(log.end(), c.log.begin(), c.log.end());
      EXPECT_EQ(LogLines(dir.path()), Replace(log, dir.path()));
    }
    EXPECT_EQ(testsupport::ReadFileBytes(testsupport::DataFile(inst, "USER.SL2")), usersBefore);
  }
}

// A rule file that the user may not read. Root reads it all the same, so there the case shows
// nothing and is skipped; the directory in place of the file above is its case for root.
TEST_F(Failures, UnreadableRuleFileSaysPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000: the directory case covers root";
  WriteSmall(SmallInstallation(dir_.path()));
  chmod(Path("GLENTARO.CFG").c_str(), 0);
  const ProgramResult result = Run(Program::kGlentaro, {"/QUIET"});
  EXPECT_EQ(result.exitCode, 1);
  const std::string why = "  GLENTARO.CFG: " + Path("GLENTARO.CFG") + ": Permission denied";
  EXPECT_EQ(Shown(result.errors), (Lines{"** Unable to open GLENTARO.CFG -- Terminating **", why}));
  EXPECT_EQ(LogLines(dir_.path()), (Lines{"", kStartLine, "  ** Unable to open GLENTARO.CFG -- Terminating **", why}));
}

// ---- The lines of a run ----------------------------------------------------------------------

std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string DateShown(hostdata::PackedDate d) {
  char text[16];
  std::snprintf(text, sizeof text, "%2d-%02d-%02d", d.month, d.day, d.year);
  return text;
}

// A user's line in the log, without its time: name, definition k, expiration, what was done.
std::string UserLine(const std::string& name, int k, hostdata::PackedDate expiration, const std::string& word) {
  const std::string letter(1, static_cast<char>('A' + k - 1));
  return "  " + Pad(name, 28) + letter + " " + Pad("Level " + letter, 20) + Pad(DateShown(expiration), 14) + word;
}

// The log of a run that got through: its start, the events, and its end.
Lines RunBlock(const Lines& events) {
  Lines lines = {"", kStartLine};
  lines.insert(lines.end(), events.begin(), events.end());
  lines.push_back("  Normal Termination.  Glentaro Shutdown.");
  return lines;
}

size_t CountOf(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

const std::string kWaitingForUsers = "Waiting for USER.SL2: another node holds its lock";

// Another node holds the lock of USER.SL2 as the run starts, for about three seconds: after two
// seconds the run says what it waits for, then opens the file and runs as on any night.
TEST_F(Failures, HeaderLockHeldAtStartIsWaitedForAndSaidSo) {
  Installation inst = SmallInstallation(dir_.path());
  inst.nodeCount = 2;   // locks are taken only on a multinode host
  WriteSmall(inst);
  testsupport::LockHolder holder;
  ASSERT_TRUE(holder.Start(Path("USER.SL2"), 3000));
  const ProgramResult result = Run(Program::kGlentaro, {"/QUIET"});
  EXPECT_TRUE(holder.HasReleased()) << "the run went on before the lock was let go";
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_EQ(result.errors, "");
  const Lines shown = Shown(result.output);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), kWaitingForUsers) << result.output;
  EXPECT_EQ(CountOf(shown, kWaitingForUsers), 1u) << result.output;
  EXPECT_EQ(LogLines(dir_.path()),
            RunBlock({"  " + kWaitingForUsers, "  Running under Dos.",
                      UserLine("ALICE", 1, Date(2026, 12, 1), "Change B"),
                      UserLine("CAROL", 1, Date(2026, 12, 28), "Notify"),
                      "  Sent report to SYSOP on subboard REPORTS."}));
}

// An installation of count users of A, all expired (to B), named USER 000 ...
Installation ManyExpired(const std::string& dir, int count) {
  Installation inst = SmallInstallation(dir);
  inst.users.clear();
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "USER %03d", i);
    inst.users.push_back(U(name, 1, Date(2026, 12, 1)));
  }
  return inst;
}

// Enough users that their rows fill the run's output blocks many times over: held in a small
// pipe, the run stops in the middle of its walk.
constexpr int kUsersMidWalk = 1000;

// Waits until the run has logged at least count changes (a guard limit only against a hang).
bool WaitForChanges(const std::string& dir, size_t count) {
  for (int waited = 0; waited < 60 * 100; ++waited) {
    const Lines log = LogLines(dir);
    if (static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& l) {
          return l.ends_with("Change B");
        })) >= count)
      return true;
    usleep(10 * 1000);
  }
  return false;
}

// Waits until the program is held writing to its full standard output: then it holds no lock
// and is between two users, and a change to its files made now cannot fall between its check
// of a record and its write of it (a guard limit only against a hang).
bool WaitUntilHeldOnOutput(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  for (int waited = 0; waited < 60 * 100; ++waited) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    long number = -1;
    unsigned long fd = 0;
    const int got = std::fscanf(file, "%ld %lx", &number, &fd);
    std::fclose(file);
    if (got == 2 && number == SYS_write && fd == STDOUT_FILENO) return true;
    usleep(10 * 1000);
  }
  return false;
}

// Starts glentaro /QUIET /YES in dir, its output held in a pipe of 4096 bytes that it fills, and
// waits until the run has logged five changes and is held on its output: it is then in the
// middle of its walk. -1 (the test failed, the program ended) when it did not start or did not
// get so far. HoldMidWalk is the wait, for a run started otherwise.
pid_t HoldMidWalk(const std::string& dir, pid_t pid, int& outputFd) {
  if (pid <= 0) {
    ADD_FAILURE() << "glentaro did not start";
    return -1;
  }
  if (!WaitForChanges(dir, 5) || !WaitUntilHeldOnOutput(pid)) {
    ADD_FAILURE() << "the run did not log five changes and stop on its output";
    kill(pid, SIGKILL);
    testsupport::ReadToEnd(outputFd);
    testsupport::WaitForProgram(pid);
    return -1;
  }
  return pid;
}

pid_t StartRunMidWalk(const std::string& dir, int& outputFd) {
  ProgramRun run;
  run.dir = dir;
  run.args = {"/QUIET", "/YES"};
  return HoldMidWalk(dir, testsupport::StartProgram(Program::kGlentaro, run, outputFd, 4096), outputFd);
}

// MAIL and REPORTS could take their messages when the run began; a node damages their base
// headers in the middle of the walk. The notices from then on and the report are not posted, and
// one line for each says the night went otherwise than foreseen.
TEST_F(Failures, MessageBasesSpoiledMidRunAreSaidOnce) {
  Installation inst = ManyExpired(dir_.path(), kUsersMidWalk);
  WriteSmall(inst);
  testsupport::WriteNotice(Path("A0.TXT"), {"Your access has changed."});
  int outputFd = -1;
  const pid_t pid = StartRunMidWalk(dir_.path(), outputFd);
  ASSERT_GT(pid, 0);
  for (const char* base : {"MSGS/MAIL.HDR", "MSGS/REPORTS.HDR"}) {
    std::vector<uint8_t> hdr = testsupport::ReadFileBytes(Path(base));
    for (int i = 0; i < 4; ++i) hdr[12 + 87 + i] = 0xFF;   // HighNumber -1
    testsupport::WriteBytes(Path(base), hdr);
  }
  const std::string output = testsupport::ReadToEnd(outputFd);
  EXPECT_EQ(testsupport::WaitForProgram(pid), 0) << output;
  const Lines log = LogLines(dir_.path());
  const auto said = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("  ** Not as foreseen: MAIL could take notices when the run began, but not USER ", 0) == 0;
  });
  ASSERT_NE(said, log.end()) << output;
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find("Not as foreseen") != std::string::npos; }),
            2);
  EXPECT_EQ(CountOf(log, "  ** Not as foreseen: subboard REPORTS could take the report when the run began **"), 1u);
  const auto changedBefore =
      std::count_if(log.begin(), said, [](const std::string& l) { return l.ends_with("Change B"); });
  EXPECT_GT(changedBefore, 0) << "said in the middle of the walk";
  EXPECT_LT(changedBefore, kUsersMidWalk);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.ends_with("Change B"); }),
            kUsersMidWalk);
}

// The lock taken by another node in the middle of the walk: the run, held in a full pipe while
// the lock is taken, waits at its next change, says so once, and changes every user.
TEST_F(Failures, LockHeldMidRunIsWaitedForAndTheRunGoesOn) {
  Installation inst = ManyExpired(dir_.path(), kUsersMidWalk);
  inst.nodeCount = 2;
  WriteSmall(inst);
  int outputFd = -1;
  const pid_t pid = StartRunMidWalk(dir_.path(), outputFd);
  ASSERT_GT(pid, 0);
  // The run holds the lock only for the moment of a write, never while it shows a row.
  testsupport::LockHolder holder;
  ASSERT_TRUE(holder.Start(Path("USER.SL2"), 3000));
  const std::string output = testsupport::ReadToEnd(outputFd);
  EXPECT_EQ(testsupport::WaitForProgram(pid), 0) << output;
  EXPECT_TRUE(holder.HasReleased());
  EXPECT_EQ(CountOf(Shown(output), kWaitingForUsers), 1u) << output;
  const Lines log = LogLines(dir_.path());
  EXPECT_EQ(CountOf(log, "  " + kWaitingForUsers), 1u);
  const auto waiting = std::find(log.begin(), log.end(), "  " + kWaitingForUsers);
  ASSERT_NE(waiting, log.end());
  EXPECT_TRUE(waiting[-1].ends_with("Change B")) << "the wait came in the middle of the walk";
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.ends_with("Change B"); }), kUsersMidWalk);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find("**") != std::string::npos; }),
            0);
  EXPECT_EQ(log.back(), "  Normal Termination.  Glentaro Shutdown.");
}

// No MSGS directory: the report and the notices cannot go out. The report says why once; the
// notices say it once for their base, not once per user; the users are changed all the same.
TEST_F(Failures, MissingMessageDirectoryIsSaidOncePerCause) {
  Installation inst = SmallInstallation(dir_.path());
  inst.users.push_back(U("DAVE", 1, Date(2026, 12, 28)));   // a second notice due
  WriteSmall(inst);
  Remove(Path("MSGS"));
  const ProgramResult result = Run(Program::kGlentaro, {"/QUIET"});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  const std::string reportWhy = "  REPORTS.HDR: MSGS\\REPORTS.HDR (" + Path("MSGS/REPORTS.HDR") + "): No such file or directory";
  const std::string mailWhy = "** Notices not mailed on subboard MAIL: MAIL.HDR: MSGS\\MAIL.HDR (" + Path("MSGS/MAIL.HDR") +
                              "): No such file or directory **";
  EXPECT_EQ(Shown(result.errors), (Lines{mailWhy, "** Unable to send report on subboard REPORTS.", reportWhy}));
  EXPECT_EQ(LogLines(dir_.path(), true),
            RunBlock({"  Running under Dos.", UserLine("ALICE", 1, Date(2026, 12, 1), "Change B"),
                      "  ** Notices not mailed on subboard MAIL: MAIL.HDR: MSGS\\MAIL.HDR (" + Path("MSGS/MAIL.HDR") +
                          "): No such file or directory **",
                      "  ** Unable to send report on subboard REPORTS.", reportWhy,
                      "  4 users visited, 1 changed, 0 deleted, 0 mailed, 2 failed."}));
  EXPECT_EQ(Shown(result.output),
            (Lines{" UserName                    Access Definition    Expiration           Action",
                   "ALICE                       A Level A             12-01-26            Change B",
                   "CAROL                       A Level A             12-28-26        Not mailed",
                   "DAVE                        A Level A             12-28-26        Not mailed",
                   "4 users visited, 1 changed, 0 deleted, 0 mailed, 2 failed."}));
  EXPECT_EQ(testsupport::FileRecordSize(testsupport::ReadFileBytes(Path("USER.SL2"))), 256);
}

// Whether every line of expected is in shown, in that order.
bool InOrder(const Lines& shown, const Lines& expected) {
  auto at = shown.begin();
  for (const std::string& line : expected) {
    at = std::find(at, shown.end(), line);
    if (at == shown.end()) return false;
    ++at;
  }
  return true;
}

// ---- Locks that another node never lets go --------------------------------------------------
//
// glentaro's whole run (RunMain, as the program's entry calls it) in a child of this test with
// every Delay skipped, on the day the programs' runs see: a lock that a LockHolder keeps for good
// gives out after its 46 attempts at once, not after 23 seconds. The waits are still counted in
// clock ticks, so the lines are those of a real night ("Waiting for" after two seconds of them,
// "23 seconds" in a reason), and a test counts waits by their lines.

[[noreturn]] void RunHeldUp(const std::string& dir, const std::vector<std::string>& args) {
  const int errors = open((dir + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(errors, 2);
  close(errors);
  if (chdir(dir.c_str()) != 0) _exit(99);
  hostdata::SkipDelaysForTest(true);
  testsupport::RunGlentaroHere(args);
}

// Standard error of the last run held up in dir.
std::string HeldUpErrors(const std::string& dir) {
  const std::string errors = testsupport::ReadFileText(dir + ".stderr");
  std::remove((dir + ".stderr").c_str());
  return errors;
}

ProgramResult RunHeldUpToTheEnd(const std::string& dir) {
  int outputFd = -1;
  const pid_t pid = testsupport::StartChild([&] { RunHeldUp(dir, {"/QUIET"}); }, outputFd);
  ProgramResult result;
  result.output = testsupport::ReadToEnd(outputFd);
  result.exitCode = testsupport::WaitForProgram(pid);
  result.errors = HeldUpErrors(dir);
  return result;
}

User Aliased(const std::string& name, const std::string& alias, int definition, hostdata::PackedDate expiration) {
  return testsupport::MakeUser(name, definition, alias, expiration);
}

// Failures the run goes on after, each with a lock held for good from before the run: what the
// users' rows say, what standard error says (the cron mail of a crontab line that throws
// standard output away), and the log's lines about it. Every step that needed the file after
// its lock gave out is declined at once: one wait for the night, one line that counts the rest.
TEST_F(Failures, RunGoesOnPastLocksHeldForGood) {
  struct Case {
    const char* what;
    const char* locked;   // the file held, in the installation's directory (nullptr: none)
    std::function<void(const std::string&)> spoil;   // or what is done to the installation
    Lines rows;           // the rows of standard output that say what was not done
    Lines errors;         // standard error, exactly
    Lines log;            // these lines of GLENTARO.LOG, in this order
  };
  const std::string notMailed = "        Not mailed";
  const Case cases[] = {
      {"alias file locked", "ALIAS.SL2", nullptr,
       {"GRACE                       F Level F             12-01-26  Kept: ALIAS.SL2",
        "HANK                        F Level F             12-01-26  Kept: ALIAS.SL2"},
       {"LOCK Error 33 on file ALIAS.SL2", "** ALIAS.SL2 could not be used: users with an alias are not deleted **",
        "  ALIAS.SL2: $DIR/ALIAS.SL2: locked by another node for 23 seconds",
        "** ALIAS.SL2 stayed locked by another node: 2 later steps that needed it were left undone **"},
       {"  ** LOCK Error 33 on file ALIAS.SL2 **",
        "  ** ALIAS.SL2 could not be used: users with an alias are not deleted **",
        "  ALIAS.SL2: $DIR/ALIAS.SL2: locked by another node for 23 seconds",
        "  ** ALIAS.SL2 stayed locked by another node: 2 later steps that needed it were left undone **"}},
      // The wait gives out while the run looks at MAIL before the walk: both notices are left undone.
      {"MAIL base locked", "MSGS/MAIL.MBR", nullptr,
       {"CAROL                       A Level A             12-28-26" + notMailed,
        "DAVE                        A Level A             12-28-26" + notMailed},
       {"LOCK Error 33 on file MSGS\\MAIL.MBR",
        "** Notices not mailed on subboard MAIL: MAIL.MBR: MSGS\\MAIL.MBR ($DIR/MSGS/MAIL.MBR): locked by another node "
        "for 23 seconds **",
        "** MSGS\\MAIL.MBR stayed locked by another node: 2 later steps that needed it were left undone **"},
       {"  ** LOCK Error 33 on file MSGS\\MAIL.MBR **",
        "  ** Notices not mailed on subboard MAIL: MAIL.MBR: MSGS\\MAIL.MBR ($DIR/MSGS/MAIL.MBR): locked by another "
        "node for 23 seconds **",
        "  ** MSGS\\MAIL.MBR stayed locked by another node: 2 later steps that needed it were left undone **"}},
      {"report base locked", "MSGS/REPORTS.HDR", nullptr, {},
       {"LOCK Error 33 on file MSGS\\REPORTS.HDR", "** Unable to send report on subboard REPORTS.",
        "  REPORTS.HDR: MSGS\\REPORTS.HDR ($DIR/MSGS/REPORTS.HDR): locked by another node for 23 seconds"},
       {"  ** LOCK Error 33 on file MSGS\\REPORTS.HDR **", "  ** Unable to send report on subboard REPORTS.",
        "  REPORTS.HDR: MSGS\\REPORTS.HDR ($DIR/MSGS/REPORTS.HDR): locked by another node for 23 seconds"}},
      // The subboard directory is read once for the night: the notices and the report all fail
      // on the one wait, and no later step asks for the lock again.
      {"subboard list locked", "SUBBOARD.SL2", nullptr,
       {"CAROL                       A Level A             12-28-26" + notMailed,
        "DAVE                        A Level A             12-28-26" + notMailed},
       {"LOCK Error 33 on file SUBBOARD.SL2",
        "** Notices not mailed on subboard MAIL: SUBBOARD.SL2: $DIR/SUBBOARD.SL2: locked by another node for 23 seconds **",
        "** Unable to send report on subboard REPORTS.",
        "  SUBBOARD.SL2: $DIR/SUBBOARD.SL2: locked by another node for 23 seconds"},
       {"  ** LOCK Error 33 on file SUBBOARD.SL2 **",
        "  ** Notices not mailed on subboard MAIL: SUBBOARD.SL2: $DIR/SUBBOARD.SL2: locked by another node for 23 "
        "seconds **",
        "  ** Unable to send report on subboard REPORTS.",
        "  SUBBOARD.SL2: $DIR/SUBBOARD.SL2: locked by another node for 23 seconds"}},
      // Said once for the file, and in the row of every user it was for.
      {"notice file a directory", nullptr, [](const std::string& dir) { MakeDirectory(dir + "/A7.TXT"); },
       {"CAROL                       A Level A             12-28-26" + notMailed,
        "DAVE                        A Level A             12-28-26" + notMailed},
       {"** Notices not mailed: A7.TXT: $DIR/A7.TXT: it is a directory **"},
       {"  ** Notices not mailed: A7.TXT: $DIR/A7.TXT: it is a directory **"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = SmallInstallation(dir.path());
    inst.nodeCount = 2;
    inst.users.push_back(U("DAVE", 1, Date(2026, 12, 28)));   // a second notice due
    inst.users.push_back(Aliased("GRACE", "GRACIE", 6, Date(2026, 12, 1)));
    inst.users.push_back(Aliased("HANK", "HANKY", 6, Date(2026, 12, 1)));
    testsupport::WriteInstallation(inst);
    testsupport::Rules rules = SmallRules();
    rules.changeTo[5] = testsupport::kDelete;
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), rules);
    testsupport::WriteNotice(dir.File("A7.TXT"), {"Your access ends in a week."});
    if (c.spoil) c.spoil(dir.path());
    testsupport::LockHolder holder;
    if (c.locked != nullptr) {
      ASSERT_TRUE(holder.Start(dir.File(c.locked)));
    }
    const ProgramResult result = RunHeldUpToTheEnd(dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    const Lines shown = Shown(result.output);
    EXPECT_TRUE(InOrder(shown, Replace(c.rows, dir.path()))) << result.output;
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& l) { return l.ends_with(" None"); }), 0)
        << result.output;
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& l) { return l.starts_with("Waiting for"); }),
              c.locked != nullptr ? 1 : 0)
        << "one wait for the night\n" << result.output;
    EXPECT_EQ(Shown(result.errors), Replace(c.errors, dir.path())) << result.errors;
    EXPECT_TRUE(InOrder(LogLines(dir.path()), Replace(c.log, dir.path())))
        << testsupport::ReadFileText(dir.File("GLENTARO.LOG"));
    EXPECT_EQ(LogLines(dir.path()).back(), "  Normal Termination.  Glentaro Shutdown.");
  }
}

// USER.SL2's lock held for good before the run starts: a node is in the middle of a change of
// the user tree, or stuck in one. The run reads no user of a tree that may be half changed: it
// ends at its start, changing nothing, with the file and the reason under the usual line.
TEST_F(Failures, UserFileLockedAtTheStartEndsTheRunBeforeAnyChange) {
  Installation inst = SmallInstallation(dir_.path());
  inst.nodeCount = 2;
  WriteSmall(inst);
  const std::vector<uint8_t> usersBefore = testsupport::ReadFileBytes(Path("USER.SL2"));
  testsupport::LockHolder holder;
  ASSERT_TRUE(holder.Start(Path("USER.SL2")));
  const ProgramResult result = RunHeldUpToTheEnd(dir_.path());
  holder.Release();
  EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
  EXPECT_EQ(Shown(result.output), (Lines{kWaitingForUsers}));
  const std::string why = "  USER.SL2: " + Path("USER.SL2") + ": locked by another node for 23 seconds";
  EXPECT_EQ(Shown(result.errors), (Lines{"LOCK Error 33 on file USER.SL2", kNoDataFiles, why}));
  EXPECT_EQ(LogLines(dir_.path()), (Lines{"", kStartLine, "  " + kWaitingForUsers, "  ** LOCK Error 33 on file USER.SL2 **",
                                          kNoDataFilesLogged, why}));
  EXPECT_EQ(testsupport::ReadFileBytes(Path("USER.SL2")), usersBefore);
  EXPECT_FALSE(std::filesystem::exists(Path("GLENTARO.DB")));
}

// count users USER 000 ...: the even ones of A, expired (to B), the odd ones of F, expired (to
// be deleted), each with the alias NICK and the same number.
Installation ChangesAndDeletions(const std::string& dir, int count) {
  Installation inst = SmallInstallation(dir);
  inst.nodeCount = 2;
  inst.users.clear();
  for (int i = 0; i < count; ++i) {
    char name[16], alias[16];
    std::snprintf(name, sizeof name, "USER %03d", i);
    std::snprintf(alias, sizeof alias, "NICK %03d", i);
    inst.users.push_back(i % 2 == 0 ? U(name, 1, Date(2026, 12, 1)) : Aliased(name, alias, 6, Date(2026, 12, 1)));
  }
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules = SmallRules();
  rules.changeTo[5] = testsupport::kDelete;
  testsupport::WriteRules(dir + "/GLENTARO.CFG", rules);
  return inst;
}

// The numbers of the names in a name tree ("USER 042", "NICK 042": 42).
std::set<int> NumbersIn(const std::string& path, uint32_t keyOffset) {
  std::set<int> numbers;
  for (const std::string& key : testsupport::CheckTree(path, keyOffset).keys) numbers.insert(std::stoi(key.substr(5)));
  return numbers;
}

// A node takes a file's lock in the middle of the walk and never lets it go. The step that meets
// it waits once and says what it left undone; every later step that needs the file is declined
// at once, its row saying so, nothing of it written; one line at the end counts them. USER.SL2
// stops changes and deletions alike; ALIAS.SL2 leaves the alias of the deletion that met it
// (said as a deletion that fell short) and keeps every later user with an alias whole.
TEST_F(Failures, FileLockedForGoodMidRunCostsOneWait) {
  struct Case {
    const char* file;
    const char* declinedRow;    // the end of the rows of the steps declined
    bool metIsDeclinedRow;      // the step that met the lock has that row too
    std::string metPrefix, metSuffix;   // the line saying what that step left undone
    Lines refusal;              // the lines after it, before the count
    int halfDone;               // aliases left behind by deletions that fell short
  };
  const Case cases[] = {
      {"USER.SL2", "  Locked: USER.SL2", true, "** USER ", " left unchanged: USER.SL2 is locked by another node **", {}, 0},
      {"ALIAS.SL2", "  Kept: ALIAS.SL2", false, "** Alias NICK ", " could not be deleted from ALIAS.SL2 **",
       {"** ALIAS.SL2 could not be used: users with an alias are not deleted **"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    ChangesAndDeletions(dir.path(), kUsersMidWalk);
    int outputFd = -1;
    const pid_t pid = HoldMidWalk(
        dir.path(), testsupport::StartChild([&] { RunHeldUp(dir.path(), {"/QUIET", "/YES"}); }, outputFd, 4096),
        outputFd);
    ASSERT_GT(pid, 0);
    testsupport::LockHolder holder;
    ASSERT_TRUE(holder.Start(dir.File(c.file)));
    const std::string output = testsupport::ReadToEnd(outputFd);
    EXPECT_EQ(testsupport::WaitForProgram(pid), 0) << output;
    const std::set<int> users = NumbersIn(dir.File("USER.SL2"), testsupport::kUserKeyOfs);
    const std::set<int> aliases = NumbersIn(dir.File("ALIAS.SL2"), testsupport::kAliasKeyOfs);
    holder.Release();

    const Lines shown = Shown(output);
    const std::string waiting = std::string("Waiting for ") + c.file + ": another node holds its lock";
    EXPECT_EQ(CountOf(shown, waiting), 1u) << "one wait for the night\n" << output;
    const auto rows = [&](const char* end) {
      return std::count_if(shown.begin(), shown.end(), [&](const std::string& l) { return l.ends_with(end); });
    };
    const long declined = rows(c.declinedRow);
    const long later = declined - (c.metIsDeclinedRow ? 1 : 0);
    const Lines log = LogLines(dir.path(), true);
    const auto logged = [&](const char* end) {
      return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(end); });
    };
    const long changed = logged("Change B"), deleted = logged("Delete");
    EXPECT_GE(changed, 5);
    EXPECT_GT(later, 0);
    EXPECT_EQ(changed + deleted + declined, kUsersMidWalk) << "every user changed, deleted or declined\n" << output;

    const Lines errors = Shown(HeldUpErrors(dir.path()));
    const std::string counted = std::string("** ") + c.file + " stayed locked by another node: " + std::to_string(later) +
                                " later steps that needed it were left undone **";
    ASSERT_EQ(errors.size(), 3 + c.refusal.size()) << testsupport::ReadFileText(dir.File("GLENTARO.LOG"));
    EXPECT_EQ(errors[0], std::string("LOCK Error 33 on file ") + c.file);
    EXPECT_TRUE(errors[1].starts_with(c.metPrefix) && errors[1].ends_with(c.metSuffix)) << errors[1];
    EXPECT_EQ(Lines(errors.begin() + 2, errors.end() - 1), c.refusal);
    EXPECT_EQ(errors.back(), counted);
    const std::string failed = std::to_string(declined + (c.metIsDeclinedRow ? 0 : 1));
    Lines inLog = {"  " + waiting, "  ** " + errors[0] + " **", "  " + errors[1]};
    for (const std::string& line : c.refusal) inLog.push_back("  " + line);
    inLog.push_back("  " + counted);
    inLog.push_back("  1000 users visited, " + std::to_string(changed) + " changed, " + std::to_string(deleted) +
                    " deleted, 0 mailed, " + failed + " failed.");
    inLog.push_back("  Normal Termination.  Glentaro Shutdown.");
    EXPECT_TRUE(InOrder(log, inLog)) << testsupport::ReadFileText(dir.File("GLENTARO.LOG"));

    // The files: every user logged as deleted is gone, every declined one is there whole, with
    // the alias; only a deletion that fell short left an alias naming nobody.
    EXPECT_EQ(static_cast<long>(users.size()), kUsersMidWalk - deleted);
    long aliasesOfNobody = 0, usersWithoutAlias = 0;
    for (int n : aliases) aliasesOfNobody += users.count(n) == 0;
    for (int n : users) usersWithoutAlias += n % 2 == 1 && aliases.count(n) == 0;
    EXPECT_EQ(aliasesOfNobody, c.halfDone);
    EXPECT_EQ(usersWithoutAlias, 0);
    // Nothing of a declined step was written: the users still as they were are the declined ones.
    const std::vector<uint8_t> userFile = testsupport::ReadFileBytes(dir.File("USER.SL2"));
    const size_t recordSize = testsupport::FileRecordSize(userFile);
    long stillExpired = 0;
    for (size_t at = testsupport::FileDataStart(userFile); at + recordSize <= userFile.size(); at += recordSize) {
      const bool inUse = userFile[at + hostdata::kRecordStatusOfs] == hostdata::kStatusInUse;
      stillExpired += inUse && userFile[at + hostdata::kExpirationOfs + 1] == 12;   // December 2026, as written
    }
    EXPECT_EQ(stillExpired, kUsersMidWalk - changed - deleted);
  }
}

// ---- glentcfg's start-up ---------------------------------------------------------------------


// glentcfg, keys on its standard input. Its screen comes out as plain lines; the failure lines
// go to standard error as glentaro's do.
TEST_F(Failures, GlentcfgStartUpSetUps) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
    std::string keys;
    int exitCode;
    Lines output;   // lines of standard output, in this order among others
    Lines errors;   // standard error, exactly
  };
  const std::string question = "Bad or missing GLENTARO.CFG.  Do you wish to create a new one?  ";
  const Case cases[] = {
      {"no CONFIG.SL2", [](const std::string& dir) { Remove(dir + "/CONFIG.SL2"); }, "", 0, {},
       {kNoDataFiles, "  CONFIG.SL2: $DIR/CONFIG.SL2: not in the current directory, and SLBBS names no other"}},
      {"rule file a directory, not replaced", [](const std::string& dir) { MakeDirectory(dir + "/GLENTARO.CFG"); },
       "N\r", 1, {question + "N"}, {"  GLENTARO.CFG: $DIR/GLENTARO.CFG: it is a directory"}},
      {"rule file a directory, replacing refused", [](const std::string& dir) { MakeDirectory(dir + "/GLENTARO.CFG"); },
       "Y\r", 1, {question + "Y"},
       {"  GLENTARO.CFG: $DIR/GLENTARO.CFG: it is a directory", "ERROR Writing GLENTARO.CFG!",
        "  GLENTARO.CFG: it is a directory (DOS error 5)"}},
      // F2, a key after the failure, Esc, no save.
      {"USER.SL2 missing for F2", [](const std::string& dir) { Remove(dir + "/USER.SL2"); }, "\x1bOQ \x1bn", 0,
       {" If you want a report posted, enter the sub name here.  Blank for None.", "Press a key to continue.",
        " Yes or no, do you want to save the configuration in its current form?"},
       {kNoDataFiles, "  USER.SL2: $DIR/USER.SL2: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteSmall(SmallInstallation(dir.path()));
    c.spoil(dir.path());
    const bool rulesAreAFile = !std::filesystem::is_directory(dir.File("GLENTARO.CFG"));
    const std::vector<uint8_t> rules = rulesAreAFile ? testsupport::ReadFileBytes(dir.File("GLENTARO.CFG"))
                                                     : std::vector<uint8_t>{};
    ProgramRun run;
    run.dir = dir.path();
    run.input = c.keys;
    run.limitSeconds = 20;
    const ProgramResult result = testsupport::RunProgram(Program::kGlentcfg, run);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
    EXPECT_TRUE(InOrder(Shown(result.output), Replace(c.output, dir.path()))) << result.output;
    EXPECT_EQ(Shown(result.errors), Replace(c.errors, dir.path())) << result.errors;
    if (rulesAreAFile) {
      EXPECT_EQ(testsupport::ReadFileBytes(dir.File("GLENTARO.CFG")), rules) << "nothing saved";
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(dir.File("GLENTARO.CFG")));
    }
  }
}

// ---- The last line of a fatal end ------------------------------------------------------------

TEST_F(Failures, FatalEndsLeaveTheirLastLogLine) {
  struct Case {
    const char* what;
    std::function<void(Installation&)> prepare;
    std::function<void(const std::string&)> spoil;
    int exitCode;
    std::string lastLine;
  };
  const Case cases[] = {
      {"a link past the last record", nullptr,
       [](const std::string& dir) {
         std::vector<uint8_t> users = testsupport::ReadFileBytes(dir + "/USER.SL2");
         users.resize(users.size() - 100);   // the last user, CAROL, cut in half
         testsupport::WriteBytes(dir + "/USER.SL2", users);
       },
       2, "  ** Damaged name tree in file USER.SL2 -- Terminating **"},
      {"a user tree that loops", nullptr,
       [](const std::string& dir) {
         std::vector<uint8_t> users = testsupport::ReadFileBytes(dir + "/USER.SL2");
         const uint32_t root = testsupport::TreeRootOf(users);
         const size_t at = testsupport::FileDataStart(users) + (root - 1) * testsupport::FileRecordSize(users);
         users[at + 1] = static_cast<uint8_t>(root);   // Left of the root: the root itself
         testsupport::WriteBytes(dir + "/USER.SL2", users);
       },
       2, "  ** Damaged name tree in file USER.SL2 -- Terminating **"},
      {"CONFIG.SL2 of an old version", [](Installation& inst) { inst.configVersion = 150; }, nullptr, 1,
       "  ** Version mismatch in CONFIG.SL2 -- Terminating **"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = SmallInstallation(dir.path());
    if (c.prepare) c.prepare(inst);
    WriteSmall(inst);
    if (c.spoil) c.spoil(dir.path());
    ProgramRun run;
    run.dir = dir.path();
    run.args = {"/QUIET"};
    const ProgramResult result = testsupport::RunProgram(Program::kGlentaro, run);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
    const Lines log = LogLines(dir.path());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), Replace(c.lastLine, dir.path())) << result.output << result.errors;
  }
}

// An end asked for by a signal in the middle of the walk: the last log line names it.
TEST_F(Failures, SignalledEndsLeaveTheirLastLogLine) {
  struct Case {
    int signal;
    int exitCode;
    std::string lastLine;
    std::string dryRunLine;   // what a dry run after it says of the run
  };
  const Case cases[] = {
      {SIGTERM, 128 + SIGTERM, "  ** Ended by SIGTERM -- Terminating **",
       "Run 1 was ended by SIGTERM: a real run settles what it left before anything else."},
      {SIGHUP, 128 + SIGHUP, "  ** Ended by SIGHUP -- Terminating **",
       "Run 1 was ended by SIGHUP: a real run settles what it left before anything else."},
      {SIGINT, 255, "  ** Ended by Ctrl-Break -- Terminating **",
       "Run 1 was ended by Ctrl-Break: a real run settles what it left before anything else."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastLine);
    TempDir dir;
    WriteSmall(ManyExpired(dir.path(), kUsersMidWalk));
    int outputFd = -1;
    const pid_t pid = StartRunMidWalk(dir.path(), outputFd);
    ASSERT_GT(pid, 0);
    kill(pid, c.signal);
    const std::string output = testsupport::ReadToEnd(outputFd);
    EXPECT_EQ(testsupport::WaitForProgram(pid), c.exitCode) << output;
    const Lines log = LogLines(dir.path());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.lastLine);
    ProgramRun dry;
    dry.dir = dir.path();
    dry.args = {"/QUIET", "/DRY"};
    const ProgramResult dryRun = testsupport::RunProgram(Program::kGlentaro, dry);
    EXPECT_NE(dryRun.output.find(c.dryRunLine), std::string::npos) << dryRun.output;
  }
}

// USER.SL2 cut short by someone else while the run walks it (a restore from a backup): the
// walk's read of a record it had already reached fails, and the run ends with the READ report
// as its last log line. The users are inserted from the last name down, so the walk goes down
// the left links first and comes back up through records read before the cut.
TEST_F(Failures, UserFileCutShortMidRunEndsWithTheReadError) {
  Installation inst = ManyExpired(dir_.path(), kUsersMidWalk);
  std::reverse(inst.users.begin(), inst.users.end());
  WriteSmall(inst);
  int outputFd = -1;
  const pid_t pid = StartRunMidWalk(dir_.path(), outputFd);
  ASSERT_GT(pid, 0);
  const std::vector<uint8_t> users = testsupport::ReadFileBytes(Path("USER.SL2"));
  ASSERT_EQ(truncate(Path("USER.SL2").c_str(),
                     testsupport::FileDataStart(users) + 20 * testsupport::FileRecordSize(users) + 10), 0);
  const std::string output = testsupport::ReadToEnd(outputFd);
  EXPECT_EQ(testsupport::WaitForProgram(pid), 2) << output;
  const Lines log = LogLines(dir_.path());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "  ** READ Error 100 on file USER.SL2 -- Terminating **") << output;
}

}  // namespace
