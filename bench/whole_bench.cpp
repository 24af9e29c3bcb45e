// whole_bench: the whole glentaro program, as a process of its own, against the floor of what
// its run must do (bench/floor_walk.c, bench/floor_run.c), on installations of 100,000 users.
//
// Every measurement is of whole processes started the same way: current directory a fresh copy
// of the installation, standard output and standard error one pipe that this program drains,
// the date fixed by libfaketime (LD_PRELOAD, FAKETIME, TZ=UTC, as the end-to-end tests run the
// program). Each round runs glentaro and its floor one after the other, in alternating order;
// the medians of the rounds are compared (the spread of the rounds and the ratio of the
// fastest of each are printed too).
//
// In plain output, as here, glentaro makes no pause for its banner: nothing is taken off its
// time. Should a pause as long as the banner's wait (18 clock ticks after the next tick edge)
// show in the output after the banner, it is printed beside the figure and taken off, so that a
// regression that brings it back is seen for what it is; none is assumed where none is seen.
//
// Cases:
//   walk      nothing to do (every user left alone): balanced tree, added in name order, added
//             in reverse order; against floor_walk, which makes exactly the walk's reads
//   run       10% changed, 10% deleted (half of them with an alias), 80% left alone, balanced;
//             one node, and two nodes (NodeCount 2, so every header lock is taken, and a second
//             process taking the same header locks once a second as a host node would);
//             against floor_run, which makes the same reads and the writes, locks and log lines,
//             and against floor_run --journal, which keeps the run's journal as well
//   delete    10% deleted in a tree added in name order, 1,000 to 20,000 users; against
//             floor_run, which deletes knowing the parent from its walk (linear)
//   undo      /UNDO of a night that changed 10% and deleted 10% (half with an alias), balanced,
//             against floor_undo, which reads the run's entries and writes each record back at
//             its known number (a restore: one insertion in each tree); with the peak memory of
//             both (and, with WHOLE_BENCH_UNDO_MEMORY_USERS=N, of the run and the undo on N users)
//   terminal  the balanced walk in a real terminal (tmux, 80x25): time and bytes the terminal
//             received, against the piped walk; on a terminal the banner makes its wait, which
//             is taken off where the terminal shows one
//   notices   10,000 users (WHOLE_BENCH_NOTICES), balanced, two nodes, every one mailed the 7-day
//             notice A7.TXT into "MAIL" (one member each, bases unpacked); against floor_run,
//             which posts each notice with the host format's own writes (bench/floor_post.h), and
//             floor_run --journal, which keeps the night's notices in one synced commit too. Also
//             bytes written and read and write calls per notice (/proc/PID/io: wchar, syscr,
//             syscw), medians of the rounds
//
// Without /YES the run first counts tonight's changes (the limit on mass action; the run reads
// USER.SL2 in the file's order for it, and plans), so the floors make that pass too, as one read
// of USER.SL2 in the file's order in blocks (--scan), and then walk; WHOLE_BENCH_YES=1 runs
// glentaro with /YES (which still plans, for the journal) and the floors walk once: the walk
// case's floor is then one walk's reads, and floor_run --journal still makes the pass for its
// plan. The floors write no screen rows; WHOLE_BENCH_FLOOR_ROWS=1 has them write
// every row in blocks of 64 KiB. The floors keep no journal (GLENTARO.DB), except in the run
// case's second row, where floor_run --journal keeps it as the run does. Each installation
// holds a GLENTARO.DB with its tables and no runs, as every night but the first finds it;
// WHOLE_BENCH_FIRST_NIGHT=1 leaves it out, so that the run creates it.
//
// Environment (all optional):
//   WHOLE_BENCH_USERS=100000          users of the walk, run and terminal cases
//   WHOLE_BENCH_ROUNDS=5              rounds of the walk cases (3 for the others, at most this;
//                                     one round when glentaro takes more than 8 s)
//   WHOLE_BENCH_OTHER_ROUNDS=3        rounds of the run, delete and terminal cases (at most
//                                     WHOLE_BENCH_ROUNDS)
//   WHOLE_BENCH_DELETE_SIZES=1000,5000,10000,20000
//   WHOLE_BENCH_NOTICES=10000
//   WHOLE_BENCH_CASES=walk,run,delete,undo,terminal,notices
//   WHOLE_BENCH_UNDO_MEMORY_USERS=0   users of the undo's separate memory measure (0: none)
//   WHOLE_BENCH_YES=0  WHOLE_BENCH_FLOOR_ROWS=0  WHOLE_BENCH_FIRST_NIGHT=0
//   GLENTARO_BIN                      the build tree holding run/glentaro (default: this one)
//
//   whole_bench                        the table
//   whole_bench --write DIR CASE N     only writes an installation (CASE walk-balanced,
//                                      walk-ascending, walk-descending, run, run-2, delete,
//                                      notices)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/clock.h"
#include "run/journal.h"
#include "tests/support/host_writer.h"
#include "tests/support/program_runner.h"
#include "tests/support/tmux_pane.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kWhen = "2026-12-21 10:30:00";
constexpr double kBannerWaitTicks = 18;
constexpr int kSilentLimitMs = 300 * 1000;
constexpr double kOneRoundSeconds = 8;   // a glentaro run longer than this is measured once

// ---- Settings ------------------------------------------------------------------------------

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != 0 ? std::atoi(value) : fallback;
}

std::string EnvText(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != 0 ? value : fallback;
}

std::vector<int> EnvList(const char* name, const std::string& fallback) {
  std::vector<int> list;
  std::string text = EnvText(name, fallback);
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    int value = std::atoi(text.substr(at, comma - at).c_str());
    if (value > 0) list.push_back(value);
    at = comma + 1;
  }
  return list;
}

struct Settings {
  int users = 100000;
  int rounds = 5;
  int otherRounds = 3;
  int notices = 10000;
  std::vector<int> deleteSizes;
  std::string cases;
  bool goAhead = false;
  bool floorRows = false;
  bool firstNight = false;   // no GLENTARO.DB in the installation: the run creates it
  std::string floorWalk, floorRun, floorUndo;
  int undoMemoryUsers = 0;   // 0: no separate measure of the undo's memory at another size
};
Settings S;

bool CaseWanted(const char* name) { return ("," + S.cases + ",").find("," + std::string(name) + ",") != std::string::npos; }

// ---- Installations -------------------------------------------------------------------------

enum class Shape { kBalanced, kAscending, kDescending };

enum class Work {
  kNothing,     // every user left alone
  kRun,         // 10% changed (A to B), 10% deleted (F), half of the deleted with an alias
  kDeletions,   // 10% deleted (F), half of them with an alias, the rest left alone
  kNotices,     // every user mailed the 7-day notice, a member of MAIL
};

constexpr const char* kNoticeText =
    "Dear member,\r\n\r\nyour access to this board expires in 7 days. To keep your access, please\r\n"
    "renew your subscription with the sysop before that date.\r\n\r\n"
    "Thank you for calling, and see you soon on the board.\r\n\r\n"
    "                                             -- The sysop\r\n";

std::vector<int> Order(Shape shape, int users) {
  if (shape == Shape::kBalanced) return testsupport::BalancedOrder(users);
  std::vector<int> order(users);
  for (int i = 0; i < users; ++i) order[i] = shape == Shape::kAscending ? i : users - 1 - i;
  return order;
}

void WriteCase(const std::string& dir, Shape shape, Work work, int users, int nodeCount) {
  testsupport::Installation inst;
  inst.directory = dir;
  inst.nodeCount = static_cast<int16_t>(nodeCount);
  inst.definitions[1].days = 30;
  const std::vector<int> order = Order(shape, users);
  if (work == Work::kNotices) {
    testsupport::Subboard mail = testsupport::MakeSubboard("MAIL", "MSGS\\");
    for (int i : order) mail.members.push_back(testsupport::NumberedName(i));
    inst.subboards = {mail};
    fs::create_directories(dir + "/MSGS");
    FILE* notice = std::fopen((dir + "/A7.TXT").c_str(), "wb");
    if (notice == nullptr || std::fputs(kNoticeText, notice) < 0 || std::fclose(notice) != 0) _exit(1);
  }
  bench::WriteBenchInstallation(inst, order, [work](int i) {
    if (work == Work::kNotices) return bench::Fate::kNotice;
    if (work == Work::kRun && i % 10 == 0) return bench::Fate::kChange;
    if (work != Work::kNothing && i % 10 == 5) return i % 20 == 5 ? bench::Fate::kDeleteWithAlias : bench::Fate::kDelete;
    return bench::Fate::kKeep;
  });
  // Every night but the first finds its journal made: GLENTARO.DB with its tables, no runs yet.
  if (!S.firstNight) {
    run::SetJournalPath((dir + "/GLENTARO.DB").c_str());
    if (!run::OpenJournal()) _exit(1);
    run::CloseJournal();
    run::SetJournalPath(nullptr);
  }
}

// Written by a child process, so that this process stays small and its memory is not what the
// programs it starts inherit the page tables of.
bool WriteCaseApart(const std::string& dir, Shape shape, Work work, int users, int nodeCount) {
  const pid_t writer = fork();
  if (writer == 0) {
    WriteCase(dir, shape, work, users, nodeCount);
    _exit(0);
  }
  int status = 0;
  return writer > 0 && waitpid(writer, &status, 0) == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh copy of the installation: every file of template (and of its directories), nothing else.
void FreshCopy(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy(entry.path(), to + "/" + entry.path().filename().string(), fs::copy_options::recursive);
}

// ---- Running a program ---------------------------------------------------------------------

struct Measure {
  bool ok = false;
  int exitCode = -1;
  double seconds = 0;        // start to end
  double waitSeconds = 0;    // the banner's wait found in the output, 0 for none
  bool startCounted = true;  // the time before a wait is counted (the banner came before it)
  uint64_t bytes = 0;        // written to the pipe
  uint64_t written = 0;      // /proc/PID/io at its end: bytes handed to write calls (wchar),
  uint64_t reads = 0;        // read calls (syscr) and write calls (syscw)
  uint64_t writes = 0;
  std::string tail;          // the last bytes of the output
  long maxRssKb = 0;         // the process's peak resident memory
  double net() const { return seconds - waitSeconds; }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The banner's wait, begun in a tick counted from the process's start, waits for the next tick
// edge and 18 ticks more.
constexpr double kWaitSeconds = kBannerWaitTicks / platform::kTicksPerSecond;
constexpr double kBannerBefore = 0.3;   // the banner is out well within this, or not before the wait
double TickOf(double seconds) { return std::floor(seconds * platform::kTicksPerSecond); }
double WaitEnd(double tick) { return (tick + 1 + kBannerWaitTicks) / platform::kTicksPerSecond; }

void SetFixedDate() {
  setenv("LD_PRELOAD", testsupport::kFakeTimeLibrary, 1);
  setenv("FAKETIME", (std::string("@") + kWhen).c_str(), 1);
  setenv("TZ", "UTC", 1);
  unsetenv("SLBBS");
}

// Runs argv (argv[0] empty: glentaro with the given arguments) in dir, output into a pipe.
Measure RunPiped(const std::string& dir, const std::vector<std::string>& argv, bool findBannerWait) {
  Measure m;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return m;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[1]);
    if (argv[0].empty()) {
      testsupport::ProgramRun run;
      run.dir = dir;
      run.when = kWhen;
      run.args.assign(argv.begin() + 1, argv.end());
      testsupport::ExecProgram(testsupport::Program::kGlentaro, run);
    }
    if (chdir(dir.c_str()) != 0) _exit(97);
    SetFixedDate();
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(98);
  }
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return m;
  }
  // The reads and when they came: a pause as long as the banner's wait right after the first
  // output is the wait, when the banner was written before it.
  double firstRead = -1, lastRead = 0, gapStart = 0, gapLength = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // A guard against a hang, never a measure: a program silent for kSilentLimitMs is killed.
    pollfd ready{pipeFds[0], POLLIN, 0};
    const int polled = poll(&ready, 1, kSilentLimitMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      kill(pid, SIGKILL);
      m.tail += "\n(killed: no output for " + std::to_string(kSilentLimitMs / 1000) + " s)";
      break;
    }
    const ssize_t got = read(pipeFds[0], buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const double now = Seconds(Clock::now() - start);
    if (firstRead < 0) firstRead = now;
    // The first pause as long as the wait after output early in the run (later pauses can be as
    // long: a program that flushes its output once a second).
    if (m.bytes > 0 && gapLength == 0 && lastRead < kBannerBefore && now - lastRead > kWaitSeconds) {
      gapLength = now - lastRead;
      gapStart = lastRead;
    }
    lastRead = now;
    m.bytes += static_cast<uint64_t>(got);
    m.tail.append(buffer.data(), static_cast<size_t>(got));
    if (m.tail.size() > 4096) m.tail.erase(0, m.tail.size() - 2048);
  }
  close(pipeFds[0]);
  int status = 0;
  // Ended but not yet reaped: its I/O counts are still there to read.
  siginfo_t ended{};
  waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
  m.seconds = Seconds(Clock::now() - start);
  if (FILE* io = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r")) {
    char key[32];
    unsigned long long value = 0;
    while (std::fscanf(io, "%31[^:]: %llu\n", key, &value) == 2) {
      if (std::strcmp(key, "wchar") == 0) m.written = value;
      if (std::strcmp(key, "syscr") == 0) m.reads = value;
      if (std::strcmp(key, "syscw") == 0) m.writes = value;
    }
    std::fclose(io);
  }
  rusage usage {};
  wait4(pid, &status, 0, &usage);
  m.maxRssKb = usage.ru_maxrss;
  m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.ok = m.exitCode == 0;
  if (findBannerWait && firstRead >= 0) {
    if (firstRead < kWaitSeconds && gapLength > kWaitSeconds) {
      // The banner came before the wait: the wait is from then to its end.
      m.waitSeconds = WaitEnd(TickOf(gapStart)) - gapStart;
      m.startCounted = true;
    }
  }
  return m;
}

// ---- The second node -----------------------------------------------------------------------

// A host node beside the run: once a second it takes the header lock of USER.SL2 and of
// ALIAS.SL2 (waiting for it as a node does), reads the FileHeader and TreeHeader and lets go.
pid_t StartNode(const std::string& dir) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int files[2] = {open((dir + "/USER.SL2").c_str(), O_RDWR), open((dir + "/ALIAS.SL2").c_str(), O_RDWR)};
  for (;;) {
    for (int fd : files) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = 12;
      if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) continue;
      uint8_t headers[24];
      if (pread(fd, headers, sizeof headers, 0) < 0) _exit(1);
      lock.l_type = F_UNLCK;
      fcntl(fd, F_OFD_SETLK, &lock);
    }
    timespec pause{1, 0};
    nanosleep(&pause, nullptr);
  }
}

void StopNode(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// ---- Pairs ---------------------------------------------------------------------------------

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Pair {
  bool ok = true;
  std::string problem;
  std::vector<double> program, programRaw, floor, waits, programRss, floorRss;
  std::vector<double> programWritten, programReads, programWrites, floorWritten, floorReads, floorWrites;
  bool startCounted = true;
  uint64_t programBytes = 0;
  std::string floorTail;
};

std::vector<std::string> GlentaroArgs() {
  std::vector<std::string> args = {""};
  if (S.goAhead) args.push_back("/YES");
  return args;
}

std::vector<std::string> FloorArgs(const std::string& floor, bool journal) {
  std::vector<std::string> args = {floor, "--walks", S.goAhead ? "1" : "2", "--scan"};
  if (S.floorRows) args.push_back("--rows");
  if (journal) args.push_back("--journal");
  return args;
}

// programArgs and floorArgs, when given, in place of a night's (GlentaroArgs, FloorArgs).
Pair MeasurePair(const std::string& templateDir, const std::string& workDir, const std::string& floor, int rounds,
                 bool secondNode, bool floorJournal = false, const std::vector<std::string>* programArgs = nullptr,
                 const std::vector<std::string>* floorArgs = nullptr) {
  Pair pair;
  for (int round = 0; round < rounds && pair.ok; ++round) {
    // A program that takes many times longer than any aim allows is far from it after one round.
    if (round == 1 && pair.program[0] > kOneRoundSeconds) break;
    for (int turn = 0; turn < 2 && pair.ok; ++turn) {
      const bool programTurn = (turn == 0) == (round % 2 == 0);
      FreshCopy(templateDir, workDir);
      const pid_t node = secondNode ? StartNode(workDir) : 0;
      const Measure m = programTurn ? RunPiped(workDir, programArgs != nullptr ? *programArgs : GlentaroArgs(), true)
                                    : RunPiped(workDir, floorArgs != nullptr ? *floorArgs : FloorArgs(floor, floorJournal),
                                               false);
      StopNode(node);
      if (!m.ok) {
        pair.ok = false;
        pair.problem = std::string(programTurn ? "glentaro" : "the floor") + " ended with " +
                       std::to_string(m.exitCode) + ": " + m.tail.substr(m.tail.size() > 300 ? m.tail.size() - 300 : 0);
        break;
      }
      if (programTurn) {
        pair.program.push_back(m.net());
        pair.programRaw.push_back(m.seconds);
        pair.waits.push_back(m.waitSeconds);
        pair.startCounted = pair.startCounted && m.startCounted;
        pair.programBytes = m.bytes;
        pair.programRss.push_back(static_cast<double>(m.maxRssKb));
        pair.programWritten.push_back(static_cast<double>(m.written));
        pair.programReads.push_back(static_cast<double>(m.reads));
        pair.programWrites.push_back(static_cast<double>(m.writes));
      } else {
        pair.floor.push_back(m.seconds);
        pair.floorRss.push_back(static_cast<double>(m.maxRssKb));
        pair.floorTail = m.tail;
        pair.floorWritten.push_back(static_cast<double>(m.written));
        pair.floorReads.push_back(static_cast<double>(m.reads));
        pair.floorWrites.push_back(static_cast<double>(m.writes));
      }
    }
  }
  return pair;
}

// ---- The table -----------------------------------------------------------------------------

void PrintHeader() {
  std::printf("%-44s %11s %11s %8s  %s\n", "case", "glentaro s", "floor s", "ratio", "aim");
}

void PrintRow(const std::string& what, const Pair& pair, const std::string& aim) {
  if (!pair.ok) {
    std::printf("%-44s measurement failed: %s\n", what.c_str(), pair.problem.c_str());
    std::fflush(stdout);
    return;
  }
  const double program = Median(pair.program), floor = Median(pair.floor);
  std::printf("%-44s %11.3f %11.3f %7.2fx  %s\n", what.c_str(), program, floor, floor > 0 ? program / floor : 0.0,
              aim.c_str());
  std::printf("%-44s (glentaro %.3f s with the banner's wait of %.3f s%s; %d rounds)\n", "", Median(pair.programRaw),
              Median(pair.waits), pair.startCounted ? "" : ", its start-up inside the wait not counted",
              static_cast<int>(pair.program.size()));
  // The spread of the rounds, and the ratio of the fastest of each: on a machine whose other
  // work slows some rounds, the fastest are the nearest to the programs' own cost.
  const auto [programLeast, programMost] = std::minmax_element(pair.program.begin(), pair.program.end());
  const auto [floorLeast, floorMost] = std::minmax_element(pair.floor.begin(), pair.floor.end());
  if (programLeast != pair.program.end() && floorLeast != pair.floor.end()) {
    std::printf("%-44s (rounds: glentaro %.3f to %.3f s, floor %.3f to %.3f s; fastest against fastest %.2fx)\n", "",
                *programLeast, *programMost, *floorLeast, *floorMost, *floorLeast > 0 ? *programLeast / *floorLeast : 0.0);
  }
  std::fflush(stdout);
}

std::string FloorLine(const Pair& pair) {
  size_t at = pair.floorTail.rfind("floor_");
  if (at == std::string::npos) return "";
  std::string line = pair.floorTail.substr(at);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

struct WalkResult {
  double program = 0;     // median, net of the banner's wait
  uint64_t bytes = 0;
  bool ok = false;
};

WalkResult WalkCases(const std::string& root) {
  WalkResult balanced;
  const struct {
    const char* name;
    Shape shape;
  } shapes[] = {{"balanced", Shape::kBalanced}, {"added in name order", Shape::kAscending},
                {"added in reverse order", Shape::kDescending}};
  for (const auto& shape : shapes) {
    const std::string templateDir = root + "/template", workDir = root + "/work";
    fs::remove_all(templateDir);
    fs::create_directories(templateDir);
    if (!WriteCaseApart(templateDir, shape.shape, Work::kNothing, S.users, 1)) {
      std::printf("could not write the installation\n");
      continue;
    }
    const Pair pair = MeasurePair(templateDir, workDir, S.floorWalk, S.rounds, false);
    PrintRow(std::string("walk, nothing to do, ") + shape.name, pair, "<= 1.3x");
    if (shape.shape == Shape::kBalanced && pair.ok) {
      balanced.ok = true;
      balanced.program = Median(pair.program);
      balanced.bytes = pair.programBytes;
    }
  }
  return balanced;
}

void RunCases(const std::string& root) {
  for (int nodes = 1; nodes <= 2; ++nodes) {
    const std::string templateDir = root + "/template", workDir = root + "/work";
    fs::remove_all(templateDir);
    fs::create_directories(templateDir);
    if (!WriteCaseApart(templateDir, Shape::kBalanced, Work::kRun, S.users, nodes)) continue;
    const std::string what = std::string("run 10% changed, 10% deleted, ") + (nodes == 1 ? "one node" : "two nodes");
    const Pair pair = MeasurePair(templateDir, workDir, S.floorRun, std::min(S.rounds, S.otherRounds), nodes == 2);
    PrintRow(what, pair, "");
    if (pair.ok) std::printf("%-44s (%s)\n", "", FloorLine(pair).c_str());
    // The same against a floor that keeps the journal too, as the run must.
    const Pair journaled =
        MeasurePair(templateDir, workDir, S.floorRun, std::min(S.rounds, S.otherRounds), nodes == 2, true);
    PrintRow("  the floor keeping the journal too", journaled, "<= 1.3x");
  }
}

// An installation after a night that changed 10% and deleted 10% (half of them with an alias):
// the template holds the files and GLENTARO.DB as glentaro /YES left them. The run's own peak
// memory into runRssKb.
bool WriteUndoCase(const std::string& templateDir, int users, long* runRssKb) {
  fs::remove_all(templateDir);
  fs::create_directories(templateDir);
  if (!WriteCaseApart(templateDir, Shape::kBalanced, Work::kRun, users, 1)) return false;
  const Measure night = RunPiped(templateDir, {"", "/YES"}, false);
  if (runRssKb != nullptr) *runRssKb = night.maxRssKb;
  fs::remove(templateDir + "/GLENTARO.DB-wal");
  fs::remove(templateDir + "/GLENTARO.DB-shm");
  return night.ok;
}

void UndoCases(const std::string& root) {
  const std::string templateDir = root + "/template", workDir = root + "/work";
  long runRss = 0;
  if (!WriteUndoCase(templateDir, S.users, &runRss)) {
    std::printf("%-44s could not make the night to undo\n", "undo");
    return;
  }
  const std::vector<std::string> undo = {"", "/UNDO"};
  const std::vector<std::string> floor = {S.floorUndo};
  const Pair pair = MeasurePair(templateDir, workDir, S.floorUndo, S.rounds, false, false, &undo, &floor);
  PrintRow("undo of 10% changed, 10% deleted", pair, "<= 1.5x");
  if (pair.ok) {
    std::printf("%-44s (%s)\n", "", FloorLine(pair).c_str());
    std::printf("%-44s (peak memory: undo %.1f MB, its floor %.1f MB, the run undone %.1f MB)\n", "",
                Median(pair.programRss) / 1024, Median(pair.floorRss) / 1024, static_cast<double>(runRss) / 1024);
  }
  if (S.undoMemoryUsers > 0) {
    long bigRunRss = 0;
    if (!WriteUndoCase(templateDir, S.undoMemoryUsers, &bigRunRss)) return;
    FreshCopy(templateDir, workDir);
    const Measure m = RunPiped(workDir, undo, true);
    std::printf("%-44s %s: undo %.1f MB, the run %.1f MB (%.1f s)  aim < 16 MB\n", "peak memory",
                (std::to_string(S.undoMemoryUsers) + " users").c_str(), static_cast<double>(m.maxRssKb) / 1024,
                static_cast<double>(bigRunRss) / 1024, m.net());
  }
  std::fflush(stdout);
}

// How the time grows with the size, as the exponent e of n^e from the smallest to the largest.
double Growth(double smallTime, double largeTime, int smallSize, int largeSize) {
  if (smallTime <= 0 || largeTime <= 0 || largeSize <= smallSize) return 0;
  return std::log(largeTime / smallTime) / std::log(static_cast<double>(largeSize) / smallSize);
}

void DeleteCases(const std::string& root) {
  struct Point {
    int size;
    double program, floor;
  };
  std::vector<Point> points;
  for (int size : S.deleteSizes) {
    const std::string templateDir = root + "/template", workDir = root + "/work";
    fs::remove_all(templateDir);
    fs::create_directories(templateDir);
    if (!WriteCaseApart(templateDir, Shape::kAscending, Work::kDeletions, size, 1)) continue;
    const Pair pair = MeasurePair(templateDir, workDir, S.floorRun, std::min(S.rounds, S.otherRounds), false);
    PrintRow("deletions, name order, " + std::to_string(size) + " users", pair, "linear, <= 3x");
    if (pair.ok) points.push_back({size, Median(pair.program), Median(pair.floor)});
  }
  if (points.size() >= 2) {
    const Point& first = points.front();
    const Point& last = points.back();
    std::printf("%-44s (time grows as n^%.2f for glentaro, n^%.2f for the floor, from %d to %d users)\n", "",
                Growth(first.program, last.program, first.size, last.size),
                Growth(first.floor, last.floor, first.size, last.size), first.size, last.size);
    std::fflush(stdout);
  }
}

void NoticeCases(const std::string& root) {
  const std::string templateDir = root + "/template", workDir = root + "/work";
  fs::remove_all(templateDir);
  fs::create_directories(templateDir);
  if (!WriteCaseApart(templateDir, Shape::kBalanced, Work::kNotices, S.notices, 2)) return;
  const double n = S.notices;
  for (bool floorJournal : {false, true}) {
    const Pair pair = MeasurePair(templateDir, workDir, S.floorRun, S.rounds, true, floorJournal);
    PrintRow(floorJournal ? "  the floor keeping the journal too" : "notices, " + std::to_string(S.notices) + " mailed",
             pair, "<= 1.5x, bytes written <= 2x");
    if (!pair.ok) continue;
    std::printf("%-44s (%s)\n", "", FloorLine(pair).c_str());
    std::printf("%-44s (per notice: glentaro %.0f bytes written, %.1f reads, %.1f writes; floor %.0f bytes, %.1f reads, "
                "%.1f writes)\n",
                "", Median(pair.programWritten) / n, Median(pair.programReads) / n, Median(pair.programWrites) / n,
                Median(pair.floorWritten) / n, Median(pair.floorReads) / n, Median(pair.floorWrites) / n);
    const auto [least, most] = std::minmax_element(pair.programWritten.begin(), pair.programWritten.end());
    std::printf("%-44s (glentaro's bytes written %.1f to %.1f MB over the rounds, the floor's %.1f MB)\n", "",
                *least / 1e6, *most / 1e6, Median(pair.floorWritten) / 1e6);
    std::fflush(stdout);
  }
}

// ---- In a terminal -------------------------------------------------------------------------

// The pane's command: waits for the go file, runs glentaro on the terminal, writes its time
// into the result file, then keeps the pane until the quit file appears.
int InTerminal(const std::string& dir, const std::string& resultPath, const std::string& goPath,
               const std::string& quitPath) {
  for (int i = 0; i < 3000 && access(goPath.c_str(), F_OK) != 0; ++i) usleep(10000);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    testsupport::ProgramRun run;
    run.dir = dir;
    run.when = kWhen;
    const std::vector<std::string> args = GlentaroArgs();
    run.args.assign(args.begin() + 1, args.end());
    testsupport::ExecProgram(testsupport::Program::kGlentaro, run);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Seconds(Clock::now() - start);
  FILE* result = std::fopen((resultPath + ".part").c_str(), "w");
  if (result != nullptr) {
    std::fprintf(result, "%.6f %d\n", seconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fclose(result);
    std::rename((resultPath + ".part").c_str(), resultPath.c_str());
  }
  for (int i = 0; i < 6000 && access(quitPath.c_str(), F_OK) != 0; ++i) usleep(10000);
  return 0;
}

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void TerminalCase(const std::string& root, const std::string& self, const WalkResult& piped) {
  if (!testsupport::TmuxPane::Available()) {
    std::printf("%-44s skipped: tmux is not installed\n", "walk in a terminal (tmux 80x25)");
    return;
  }
  const std::string templateDir = root + "/template", workDir = root + "/work";
  fs::remove_all(templateDir);
  fs::create_directories(templateDir);
  if (!WriteCaseApart(templateDir, Shape::kBalanced, Work::kNothing, S.users, 1)) return;
  std::vector<double> times, waits;
  std::vector<double> bytes;
  std::string problem;
  for (int round = 0; round < std::min(S.rounds, S.otherRounds) && problem.empty(); ++round) {
    FreshCopy(templateDir, workDir);
    const std::string result = root + "/terminal.result", go = root + "/terminal.go", quit = root + "/terminal.quit",
                      captured = root + "/terminal.bytes";
    for (const std::string& path : {result, go, quit, captured}) fs::remove(path);
    testsupport::TmuxPane pane("exec '" + self + "' --in-terminal '" + workDir + "' '" + result + "' '" + go + "' '" +
                               quit + "'");
    pane.Run("pipe-pane -t pane 'cat > \"" + captured + "\"'");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FILE* goFile = std::fopen(go.c_str(), "w");
    if (goFile != nullptr) std::fclose(goFile);
    // On a terminal glentaro makes the banner's wait, a sleep of 18 ticks (no tick edge waited
    // for). Seen as the piped walk would see one in its pipe: a stretch as long as the wait
    // without anything reaching the terminal, after output early in the run (here by the growth
    // of what the pane passes on, looked at every 2 ms).
    const auto begun = Clock::now();
    double lastGrowth = -1, wait = 0;
    uint64_t seen = 0;
    while (!fs::exists(result) && Clock::now() - begun < std::chrono::seconds(120)) {
      const double now = Seconds(Clock::now() - begun);
      const uint64_t size = FileBytes(captured);
      if (size != seen) {
        if (lastGrowth >= 0 && wait == 0 && lastGrowth < kBannerBefore && now - lastGrowth > kWaitSeconds) {
          wait = kWaitSeconds;
        }
        seen = size;
        lastGrowth = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double seconds = 0;
    int exitCode = -1;
    FILE* in = std::fopen(result.c_str(), "r");
    if (in == nullptr || std::fscanf(in, "%lf %d", &seconds, &exitCode) != 2 || exitCode != 0) {
      problem = "glentaro did not end normally in the terminal (" + std::to_string(exitCode) + ")";
    }
    if (in != nullptr) std::fclose(in);
    // What the pipe took in, once it has stopped growing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pane.Run("pipe-pane -t pane");
    uint64_t size = FileBytes(captured), before = size + 1;
    for (int i = 0; i < 50 && size != before; ++i) {
      before = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      size = FileBytes(captured);
    }
    FILE* quitFile = std::fopen(quit.c_str(), "w");
    if (quitFile != nullptr) std::fclose(quitFile);
    times.push_back(seconds);
    waits.push_back(wait);
    bytes.push_back(static_cast<double>(size));
  }
  const std::string what = "walk in a terminal (tmux 80x25), balanced";
  if (!problem.empty()) {
    std::printf("%-44s measurement failed: %s\n", what.c_str(), problem.c_str());
    return;
  }
  // Each round less its own wait, as the piped walk is less its own (none in plain output).
  std::vector<double> net;
  for (size_t i = 0; i < times.size(); ++i) net.push_back(times[i] - waits[i]);
  const double terminal = Median(net);
  std::printf("%-44s %11.3f %11.3f %7.2fx  %s\n", what.c_str(), terminal, piped.program,
              piped.program > 0 ? terminal / piped.program : 0.0, "<= 1.5x the piped walk (its glentaro time)");
  const auto [fastest, slowest] = std::minmax_element(net.begin(), net.end());
  std::printf("%-44s (glentaro %.3f s on the terminal with the banner's wait of %.3f s seen there; %d rounds, less "
              "their waits %.3f to %.3f s)\n",
              "", Median(times), Median(waits), static_cast<int>(times.size()), *fastest, *slowest);
  std::printf("%-44s (bytes to the terminal %.0f, to the pipe %llu)\n", "", Median(bytes),
              static_cast<unsigned long long>(piped.bytes));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--in-terminal") return InTerminal(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 5 && std::string(argv[1]) == "--write") {
    const std::string kind = argv[3];
    const int users = std::atoi(argv[4]);
    fs::create_directories(argv[2]);
    if (kind == "walk-balanced") WriteCase(argv[2], Shape::kBalanced, Work::kNothing, users, 1);
    else if (kind == "walk-ascending") WriteCase(argv[2], Shape::kAscending, Work::kNothing, users, 1);
    else if (kind == "walk-descending") WriteCase(argv[2], Shape::kDescending, Work::kNothing, users, 1);
    else if (kind == "run") WriteCase(argv[2], Shape::kBalanced, Work::kRun, users, 1);
    else if (kind == "run-2") WriteCase(argv[2], Shape::kBalanced, Work::kRun, users, 2);
    else if (kind == "delete") WriteCase(argv[2], Shape::kAscending, Work::kDeletions, users, 1);
    else if (kind == "notices") WriteCase(argv[2], Shape::kBalanced, Work::kNotices, users, 2);
    else return 2;
    return 0;
  }

  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = 0;
  const std::string selfDir = fs::path(self).parent_path().string();

  S.users = EnvInt("WHOLE_BENCH_USERS", 100000);
  S.rounds = std::max(1, EnvInt("WHOLE_BENCH_ROUNDS", 5));
  S.otherRounds = std::max(1, EnvInt("WHOLE_BENCH_OTHER_ROUNDS", 3));
  S.deleteSizes = EnvList("WHOLE_BENCH_DELETE_SIZES", "1000,5000,10000,20000");
  S.cases = EnvText("WHOLE_BENCH_CASES", "walk,run,delete,undo,terminal,notices");
  S.undoMemoryUsers = EnvInt("WHOLE_BENCH_UNDO_MEMORY_USERS", 0);
  S.notices = std::max(1, EnvInt("WHOLE_BENCH_NOTICES", 10000));
  S.goAhead = EnvInt("WHOLE_BENCH_YES", 0) != 0;
  S.floorRows = EnvInt("WHOLE_BENCH_FLOOR_ROWS", 0) != 0;
  S.firstNight = EnvInt("WHOLE_BENCH_FIRST_NIGHT", 0) != 0;
  S.floorWalk = selfDir + "/floor_walk";
  S.floorRun = selfDir + "/floor_run";
  S.floorUndo = selfDir + "/floor_undo";
  signal(SIGPIPE, SIG_IGN);

  testsupport::TempDir dir;
  std::printf("whole_bench: glentaro (%s) against its floors, %d users, medians of %d rounds (%d for run, delete, "
              "terminal); %s; floors %s screen rows\n",
              testsupport::ProgramPath(testsupport::Program::kGlentaro).c_str(), S.users, S.rounds,
              std::min(S.rounds, S.otherRounds),
              S.goAhead ? "glentaro with /YES, floors walk once" : "nightly run (planning pass first), floors read USER.SL2 once in blocks, then walk",
              S.floorRows ? "write" : "write no");
  std::printf(
      "glentaro's figures are whole processes, less a banner's wait only where one shows in the output; the "
      "floors keep no journal, but for the run case's second rows\n\n");
  PrintHeader();
  WalkResult piped;
  if (CaseWanted("walk") || CaseWanted("terminal")) {
    if (!CaseWanted("walk")) S.cases += ",walk";
    piped = WalkCases(dir.path());
  }
  if (CaseWanted("run")) RunCases(dir.path());
  if (CaseWanted("delete")) DeleteCases(dir.path());
  if (CaseWanted("undo")) UndoCases(dir.path());
  if (CaseWanted("notices")) NoticeCases(dir.path());
  if (CaseWanted("terminal")) {
    if (piped.ok) {
      TerminalCase(dir.path(), self, piped);
    } else {
      std::printf("walk in a terminal: skipped, the piped walk could not be measured\n");
    }
  }
  return 0;
}
