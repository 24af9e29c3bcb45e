// run_bench: the whole expiration run (the glentaro program) over 100,000 users, 10% of them
// changed, 10% deleted and the rest left alone, its screen output going to a file, against the
// floor of reading every user record once.
//
// The installation is written afresh before every round (a run changes it). The floor reads
// records 1..N through the host-file layer in this process; the run is the real program in a
// child process, timed from start to end, its peak memory (ru_maxrss) taken from wait4. Each is
// measured several times and the fastest counts. Balanced and deep (name-order) trees are both
// run; the aim is a run within three times the floor on the balanced tree. Every case is run
// twice: as the nightly run is (with the limit on mass action's read-only counting walk before
// the real one) and with /YES, which leaves out the limit but not that walk (the journal's plan
// is gathered in it), so the two differ by the limit's check alone.
//
//   run_bench [users]
//   run_bench --write DIR [users] [idle]   only writes the balanced installation into DIR (for a
//                                          profiler); with "idle", the one with nothing to do
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "tests/support/host_writer.h"

namespace {

constexpr int kRounds = 3;

// Users of A expired (changed to B), of F expired (deleted) and of H not expired (left alone).
void WriteBenchInstallation(const std::string& dir, int users, bool balanced, bool deletions = true,
                            bool nothingToDo = false) {
  testsupport::Installation inst;
  inst.directory = dir;
  inst.definitions[1].days = 30;
  std::vector<int> order;
  if (balanced) {
    order = testsupport::BalancedOrder(users);
  } else {
    for (int i = 0; i < users; ++i) order.push_back(i);
  }
  bench::WriteBenchInstallation(
      inst, order,
      [nothingToDo](int i) {
        if (nothingToDo) return bench::Fate::kKeep;
        if (i % 10 == 0) return bench::Fate::kChange;
        if (i % 10 == 5) return i % 20 == 5 ? bench::Fate::kDeleteWithAlias : bench::Fate::kDelete;
        return bench::Fate::kKeep;
      },
      deletions);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads every record of USER.SL2 once through the host-file layer.
double FloorSeconds(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return -1;
  hostdata::SharedFileInit();
  hostdata::HostFilesInit();
  if (!hostdata::OpenHostFiles(1) || !hostdata::OpenUserFiles()) return -1;
  const uint32_t count = hostdata::RecordCount(hostdata::UserFile);
  auto start = std::chrono::steady_clock::now();
  uint64_t sum = 0;
  for (uint32_t n = 1; n <= count; ++n) {
    hostdata::ReadUser(n, hostdata::CurrentUser.data());
    sum += hostdata::CurrentUser[18];
  }
  double seconds = Seconds(std::chrono::steady_clock::now() - start);
  hostdata::CloseUserFiles();
  hostdata::CloseHostFiles();
  if (sum == 0) std::fprintf(stderr, "(no names read)\n");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--write") {
    const bool idle = argc > 4 && std::string(argv[4]) == "idle";
    WriteBenchInstallation(argv[2], argc > 3 ? std::atoi(argv[3]) : 100000, true, !idle, idle);
    return 0;
  }
  const int users = argc > 1 ? std::atoi(argv[1]) : 100000;
  const char* bin = std::getenv("GLENTARO_BIN");
  const std::string program = std::string(bin != nullptr ? bin : GLENTARO_BINARY_DIR) + "/run/glentaro";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 1;

  std::printf("glentaro run over %d users (10%% changed, 10%% deleted, 80%% left alone)\n", users);
  struct Case {
    const char* what;
    bool balanced;
    bool deletions;
    bool nothingToDo;
  };
  // A deletion unlinks through the parent the walk knows, so the deep case (a tree as deep as it
  // has users) costs no more per user than the balanced one and runs on all of them; delete_bench
  // measures the deletions alone. The case without deletions (their users left alone) shows
  // their share.
  const Case cases[] = {{"balanced", true, true, false},
                        {"balanced, no deletions", true, false, false},
                        {"balanced, nothing to do", true, false, true},
                        {"deep", false, true, false}};
  for (const Case& c : cases) {
    const bool balanced = c.balanced;
    const int count = users;
    testsupport::TempDir dir;
    double floorBest = 1e9, runBest = 1e9, goAheadBest = 1e9;
    long peakKb = 0;
    for (int round = 0; round < 2 * kRounds; ++round) {
      const bool goAhead = round % 2 == 1;
      // Written by a child process, so this process stays small: a spawned program's peak memory
      // starts from the size of the process that spawned it.
      pid_t writer = fork();
      if (writer == 0) {
        WriteBenchInstallation(dir.path(), count, balanced, c.deletions, c.nothingToDo);
        _exit(0);
      }
      int writerStatus = 0;
      waitpid(writer, &writerStatus, 0);
      floorBest = std::min(floorBest, FloorSeconds(dir.path()));
      if (chdir(cwd) != 0) return 1;
      bench::RunMeasure run = bench::RunProgram(dir.path(), program, goAhead);
      if (run.exitCode != 0) {
        std::fprintf(stderr, "glentaro ended with %d\n", run.exitCode);
        return 1;
      }
      (goAhead ? goAheadBest : runBest) = std::min(goAhead ? goAheadBest : runBest, run.seconds);
      peakKb = std::max(peakKb, run.peakKb);
    }
    std::printf("  %-24s tree of %6d users: floor %.3f s, run %.3f s, ratio %.2f, run peak memory %ld KiB\n",
                c.what, count, floorBest, runBest, runBest / floorBest, peakKb);
    std::printf("  %-24s with /YES (the counting walk all the same) %.3f s, %.3f s apart\n", "", goAheadBest,
                runBest - goAheadBest);
    std::fflush(stdout);
  }
  return 0;
}
