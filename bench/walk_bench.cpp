// walk_bench: the in-order walk of the user tree against the floor of reading every user record
// once, for 100,000 users in a balanced tree and in trees as deep as they have users.
//
// Each tree is measured in a fresh process (the program runs itself with --measure), so the
// peak memory it reports (ru_maxrss) is the walk's own and not the writer's, which builds the
// files in memory. Within that process the floor (ReadRecord 1..N) and the walk run on the same
// open file, each five times; the fastest of each counts. The walk re-reads every record that
// has a left child after its left subtree, as the run's order requires, so a balanced tree reads
// about one and a half times as many records as the floor.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "tests/support/host_writer.h"

namespace {

constexpr int kUsers = 100000;
constexpr int kRounds = 5;

using testsupport::NumberedName;

struct Visits {
  uint64_t count = 0;
  uint64_t sum = 0;
};

void CountVisit(uint8_t* record, uint32_t recordNo, void* context) {
  Visits& visits = *static_cast<Visits*>(context);
  ++visits.count;
  visits.sum += record[18] + recordNo;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The child: floor and walk on one file; prints "floor walk visits maxrssKiB".
int Measure(const std::string& path) {
  hostdata::SharedFileInit();
  hostdata::LockingEnabled = false;
  hostdata::SharedFile file;
  file.path = path;
  if (!hostdata::OpenShared(file)) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> buffer(std::max<size_t>(file.RecordSize, 256));
  const uint32_t count = hostdata::RecordCount(file);
  double floor = 1e9, walk = 1e9;
  Visits visits;
  uint64_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (uint32_t recordNo = 1; recordNo <= count; ++recordNo) {
      hostdata::ReadRecord(file, recordNo, buffer.data());
      sink += buffer[18];
    }
    floor = std::min(floor, Seconds(std::chrono::steady_clock::now() - start));

    visits = Visits{};
    start = std::chrono::steady_clock::now();
    hostdata::WalkTree(file, hostdata::TreeRoot(file), testsupport::kUserKeyOfs, 25, buffer.data(), CountVisit, &visits);
    walk = std::min(walk, Seconds(std::chrono::steady_clock::now() - start));
  }
  hostdata::CloseShared(file);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %.6f %llu %ld %llu\n", floor, walk, static_cast<unsigned long long>(visits.count),
              usage.ru_maxrss, static_cast<unsigned long long>(sink % 7));
  return 0;
}

struct Result {
  double floor = 0, walk = 0;
  unsigned long long visits = 0;
  long maxrss = 0;
  bool ok = false;
};

Result RunMeasure(const std::string& self, const std::string& path) {
  Result result;
  std::string command = "'" + self + "' --measure '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  unsigned long long sink = 0;
  result.ok = std::fscanf(pipe, "%lf %lf %llu %ld %llu", &result.floor, &result.walk, &result.visits, &result.maxrss,
                          &sink) == 5;
  result.ok = pclose(pipe) == 0 && result.ok;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure") return Measure(argv[2]);

  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = 0;

  // The balanced tree and the tree added in name order are the ones held to 1.5x. The tree added
  // in reverse order shows the explicit stack at its deepest; every record there has a left
  // child and is read twice by the run's order, so its floor is really twice the one printed.
  struct Shape {
    const char* name;
    std::vector<int> order;
    bool judged = true;
  };
  std::vector<Shape> shapes(3);
  shapes[0].name = "balanced";
  shapes[0].order = testsupport::BalancedOrder(kUsers);
  shapes[1].name = "deep (added in name order)";
  shapes[2].name = "deep (added in reverse order)";
  shapes[2].judged = false;
  for (int i = 0; i < kUsers; ++i) {
    shapes[1].order.push_back(i);
    shapes[2].order.push_back(kUsers - 1 - i);
  }

  testsupport::TempDir dir;
  std::printf("walk_bench: %d users, 256-byte records, fastest of %d rounds\n", kUsers, kRounds);
  std::printf("%-32s %10s %10s %8s %10s %12s %s\n", "tree", "floor s", "walk s", "ratio", "visits", "peak KiB",
              "within 1.5x");
  bool allWithin = true;
  for (size_t s = 0; s < shapes.size(); ++s) {
    testsupport::Installation inst;
    inst.directory = dir.path() + "/" + std::to_string(s);
    std::filesystem::create_directories(inst.directory);
    for (int i : shapes[s].order) inst.users.push_back(testsupport::MakeUser(NumberedName(i), 1));
    testsupport::WriteUserFiles(inst);
    Result result = RunMeasure(self, inst.directory + "/USER.SL2");
    if (!result.ok) {
      std::printf("%-32s measurement failed\n", shapes[s].name);
      allWithin = false;
      continue;
    }
    double ratio = result.walk / result.floor;
    bool within = ratio <= 1.5;
    if (shapes[s].judged) allWithin = allWithin && within;
    std::printf("%-32s %10.4f %10.4f %8.2f %10llu %12ld %s\n", shapes[s].name, result.floor, result.walk, ratio,
                result.visits, result.maxrss,
                shapes[s].judged ? (within ? "yes" : "no") : "(2 reads per record by the re-read)");
  }
  std::printf("walk within 1.5x the floor (balanced and name-order trees): %s\n", allWithin ? "yes" : "no");
  return 0;
}
