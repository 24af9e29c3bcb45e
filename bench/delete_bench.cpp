// delete_bench: the run's deletions in a tree added in name order (a list as long as the tree has
// users), at 1,000 to 20,000 users, with the parent the walk knows and with the search from the
// root that a deletion falls back on.
//
// In this process, through the host-file layer with the file's lock taken as on a multinode
// installation: the walk over the tree, deleting every user whose number ends in 5 (a tenth, as
// the nightly run's deep case) or every other user (half), once with DeleteUser given the walk and
// once without it (each deletion searching from the root). The floor is the same walk deleting
// nobody. Then the whole program (glentaro /YES, 10% changed and 10% deleted, screen output to a
// file) on the same trees. Each figure is the fastest of three; the installation is written afresh
// before every round.
//
//   delete_bench [largest]            sizes 1,000, 5,000, 10,000 and 20,000 (those up to largest)
//   delete_bench --program [largest]  the whole program only (GLENTARO_BIN names another build)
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
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "tests/support/host_writer.h"

namespace {

constexpr int kRounds = 3;

enum class Pattern { kTenth, kHalf };

bool Deleted(Pattern pattern, int i) { return pattern == Pattern::kTenth ? i % 10 == 5 : i % 2 == 1; }

// Users in name order; the deleted ones of F expired, a tenth of A expired (changed to B for the
// whole program), the rest of H not expired.
void WriteDeepInstallation(const std::string& dir, int users, Pattern pattern) {
  testsupport::Installation inst;
  inst.directory = dir;
  inst.nodeCount = 2;
  std::vector<int> order(users);
  for (int i = 0; i < users; ++i) order[i] = i;
  bench::WriteBenchInstallation(inst, order, [pattern](int i) {
    return Deleted(pattern, i) ? bench::Fate::kDelete : i % 10 == 0 ? bench::Fate::kChange : bench::Fate::kKeep;
  });
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

enum class How { kNone, kSearch, kParent };

struct Context {
  How how;
  Pattern pattern;
  uint32_t deleted = 0;
};

// The number of the user a NumberedName names.
int NumberOf(const std::string& name) {
  const size_t digits = name.find_first_of("0123456789");
  return digits == std::string::npos ? -1 : std::atoi(name.c_str() + digits);
}

void Visit(uint8_t* record, uint32_t, hostdata::TreeWalk& walk, void* context) {
  Context& c = *static_cast<Context*>(context);
  const std::string name = hostdata::UserName(record);
  if (c.how == How::kNone || !Deleted(c.pattern, NumberOf(name))) return;
  const hostdata::UserDeletion done = hostdata::DeleteUser(name, c.how == How::kParent ? &walk : nullptr);
  if (done.unlinked) ++c.deleted;
}

// One walk over the installation in dir; -1 when it could not be opened.
double WalkSeconds(const std::string& dir, How how, Pattern pattern, uint32_t* deleted) {
  if (chdir(dir.c_str()) != 0) return -1;
  hostdata::SharedFileInit();
  hostdata::HostFilesInit();
  hostdata::UserFileInit();
  if (!hostdata::OpenHostFiles(1) || !hostdata::OpenUserFiles()) return -1;
  Context context{how, pattern};
  hostdata::ResetDeletionCountsForTest();
  auto start = std::chrono::steady_clock::now();
  hostdata::WalkTree(hostdata::UserFile, hostdata::UserTreeRoot(), hostdata::kUserNameOfs, hostdata::kNameCapacity,
                     hostdata::CurrentUser.data(), hostdata::UserTreeWatch, Visit, &context);
  double seconds = Seconds(std::chrono::steady_clock::now() - start);
  hostdata::CloseUserFiles();
  hostdata::CloseHostFiles();
  if (deleted != nullptr) *deleted = context.deleted;
  // Every deletion with the walk's parent in a file nobody else changes: a search would be a fault.
  if (how == How::kParent && hostdata::DeletionSearchesForTest() != 0) {
    std::fprintf(stderr, "%u deletions searched from the root\n", hostdata::DeletionSearchesForTest());
    return -1;
  }
  return seconds;
}

double ProgramSeconds(const std::string& dir, const std::string& program) {
  const bench::RunMeasure run = bench::RunProgram(dir, program, true);
  return run.exitCode == 0 ? run.seconds : -1;
}

// The fastest of kRounds, each on a freshly written installation.
template <typename Measure>
double Best(const std::string& dir, int users, Pattern pattern, Measure measure) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    // Written by a child process, so this process stays small.
    pid_t writer = fork();
    if (writer == 0) {
      WriteDeepInstallation(dir, users, pattern);
      _exit(0);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    double seconds = measure();
    if (seconds < 0) return -1;
    best = std::min(best, seconds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool programOnly = argc > 1 && std::string(argv[1]) == "--program";
  const int first = programOnly ? 2 : 1;
  const int largest = argc > first ? std::atoi(argv[first]) : 20000;
  const char* bin = std::getenv("GLENTARO_BIN");
  const std::string program = std::string(bin != nullptr ? bin : GLENTARO_BINARY_DIR) + "/run/glentaro";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 1;

  std::printf("deletions in a tree added in name order (the file's lock taken as on two nodes)\n");
  for (Pattern pattern : {Pattern::kTenth, Pattern::kHalf}) {
    std::printf("%s deleted:\n", pattern == Pattern::kTenth ? "a tenth" : "half");
    std::printf("  %6s %9s %9s %9s %7s %9s %7s %11s\n", "users", "floor s", "parent s", "search s", "parent",
                "us/user", "search", "program s");
    for (int users : {1000, 5000, 10000, 20000}) {
      if (users > largest) break;
      testsupport::TempDir dir;
      uint32_t deletedByParent = 0, deletedBySearch = 0;
      double floor = 0, parent = 0, search = 0;
      if (!programOnly) {
        floor = Best(dir.path(), users, pattern, [&] { return WalkSeconds(dir.path(), How::kNone, pattern, nullptr); });
        parent = Best(dir.path(), users, pattern,
                      [&] { return WalkSeconds(dir.path(), How::kParent, pattern, &deletedByParent); });
        search = Best(dir.path(), users, pattern,
                      [&] { return WalkSeconds(dir.path(), How::kSearch, pattern, &deletedBySearch); });
      }
      if (chdir(cwd) != 0) return 1;
      // The whole program changes a tenth of the users besides; /YES lets it past the limit on
      // mass action.
      const double whole = Best(dir.path(), users, pattern, [&] { return ProgramSeconds(dir.path(), program); });
      if (floor < 0 || parent < 0 || search < 0 || whole < 0 || deletedByParent != deletedBySearch) {
        std::fprintf(stderr, "a measurement failed (deleted %u by parent, %u by search)\n", deletedByParent,
                     deletedBySearch);
        return 1;
      }
      if (programOnly) {
        std::printf("  %6d %9s %9s %9s %7s %9s %7s %11.4f\n", users, "-", "-", "-", "-", "-", "-", whole);
      } else {
        std::printf("  %6d %9.4f %9.4f %9.4f %6.1fx %9.2f %6.1fx %11.4f\n", users, floor, parent, search,
                    parent / floor, parent / users * 1e6, search / floor, whole);
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
