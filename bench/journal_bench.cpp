// journal_bench: what the journal GLENTARO.DB costs a night of 100,000 users with 10% changed
// and 10% deleted, and what the undo of that night costs.
//
// The journal's part is measured on its own, in this process: the entries such a night writes
// (10,000 changes and 10,000 deletions, each committed before its change, as the run does),
// with nothing else around them. The whole run, with the journal, and its undo are the real
// program in a child process, on the installation run_bench writes. The share the journal adds
// is its own time against the run's time less that time. Each figure is the fastest of a few
// rounds.
//
//   journal_bench [users]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "run/journal.h"
#include "tests/support/host_writer.h"

namespace {

constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The entries of a night with changes and deletions, committed one by one.
double JournalSeconds(const std::string& dir, int changes, int deletions) {
  const std::string path = dir + "/BENCH.DB";
  std::remove(path.c_str());
  run::SetJournalPath(path.c_str());
  if (!run::OpenJournal()) return -1;
  run::BeginJournalRun("run", "", 0);
  std::vector<uint8_t> record(256, 0x41), alias(256, 0x42), after(16, 0x43);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < changes; ++i) {
    run::JournalChange(testsupport::NumberedName(i), static_cast<uint32_t>(i + 1), record.data(), record.size(), after.data());
  }
  for (int i = 0; i < deletions; ++i) {
    run::JournalDelete(testsupport::NumberedName(changes + i), static_cast<uint32_t>(i + 1), record.data(), record.size(),
                       i % 2 == 0 ? alias.data() : nullptr, i % 2 == 0 ? alias.size() : 0);
  }
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  run::EndJournalRun("normal", run::JournalCounts{});
  run::CloseJournal();
  run::SetJournalPath(nullptr);
  return seconds;
}

// The real program in dir with the given switches: its time, or -1 when it did not end with 0.
double RunSeconds(const std::string& program, const std::string& dir, std::vector<std::string> args) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.c_str()) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (chdir(cwd) != 0 || spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 100000;
  const char* bin = std::getenv("GLENTARO_BIN");
  const std::string root = bin != nullptr ? bin : GLENTARO_BINARY_DIR;
  const std::string program = root + "/run/glentaro";
  const std::string writer = root + "/bench/run_bench";
  unsetenv("SLBBS");

  double journalBest = 1e9, runBest = 1e9, undoBest = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    testsupport::TempDir dir;
    journalBest = std::min(journalBest, JournalSeconds(dir.path(), users / 10, users / 10));
    const std::string write = "'" + writer + "' --write '" + dir.path() + "' " + std::to_string(users);
    if (std::system(write.c_str()) != 0) return 1;
    const double run = RunSeconds(program, dir.path(), {"/YES", "/QUIET"});
    const double undo = RunSeconds(program, dir.path(), {"/UNDO", "/QUIET"});
    if (run < 0 || undo < 0) {
      std::fprintf(stderr, "glentaro did not end with 0\n");
      return 1;
    }
    runBest = std::min(runBest, run);
    undoBest = std::min(undoBest, undo);
  }
  std::printf("journal of a night over %d users (10%% changed, 10%% deleted)\n", users);
  std::printf("  run with the journal %.3f s; the journal's own entries %.3f s, so without it about %.3f s:"
              " the journal adds %.0f%%\n",
              runBest, journalBest, runBest - journalBest, 100.0 * journalBest / (runBest - journalBest));
  std::printf("  undo of that run %.3f s, %.1f times the run\n", undoBest, undoBest / runBest);
  return 0;
}
