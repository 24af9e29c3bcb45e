// journal_bench: what the journal GLENTARO.DB costs a night of 100,000 users with 10% changed
// and 10% deleted, and what the undo of that night costs.
//
// The journal's part is measured on its own, in this process, as the run makes it: the plan of
// such a night (10,000 changes and 10,000 deletions) entered in one commit, then each change and
// deletion made under its planned entry in the walk's order, and the run's end. The plan is
// gathered in the counting walk before the real one: that walk is measured in this process on
// the installation, deciding for every user only (as the limit on mass action needs it) and
// deciding and planning (with the alias record of every deletion). The nightly run makes the
// counting walk for the limit anyway, so there the journal's share is its entries and the
// planning; with /YES the run makes the walk for the plan alone, so there the whole walk is the
// journal's too. The runs, with the journal, and the undo are the real program in a child
// process, on the installation run_bench writes; the share the journal adds is its time against
// the run's time less that time. Each figure is the fastest of a few rounds.
//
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

#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/clock.h"
#include "rules/decision.h"
#include "rules/rule_file.h"
#include "run/journal.h"
#include "run/journal_plan.h"
#include "run/run_driver.h"
#include "tests/support/host_writer.h"

namespace {

constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The entries of a night with changes and deletions as the walk that makes them writes them:
// after the plan's commit (timed with the counting walk, on the installation), each change and
// deletion claims its planned entry in the walk's order, and the run ends.
double JournalSeconds(const std::string& dir, int changes, int deletions) {
  const std::string path = dir + "/BENCH.DB";
  std::remove(path.c_str());
  run::SetJournalPath(path.c_str());
  if (!run::OpenJournal()) return -1;
  run::BeginJournalRun("run", "", 0);
  std::vector<uint8_t> record(256, 0x41), alias(256, 0x42), after(16, 0x43);
  const auto name = [](int i) { return testsupport::NumberedName(i); };
  for (int i = 0; i < changes + deletions; ++i) {
    const uint32_t recordNo = static_cast<uint32_t>(i + 1);
    if (i < changes) {
      run::PlanJournalChange(name(i), recordNo, record, after);
    } else {
      run::PlanJournalDelete(name(i), recordNo, record, i % 2 == 0 ? alias : std::vector<uint8_t>());
    }
  }
  run::CommitJournalPlan();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < changes + deletions; ++i) {
    const uint32_t recordNo = static_cast<uint32_t>(i + 1);
    if (i < changes) {
      run::JournalChange(name(i), recordNo, record.data(), record.size(), after.data());
    } else {
      run::JournalDelete(name(i), recordNo, record.data(), record.size(), i % 2 == 0 ? alias.data() : nullptr,
                         i % 2 == 0 ? alias.size() : 0);
    }
  }
  run::EndJournalRun("normal", run::JournalCounts{});
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  run::CloseJournal();
  run::SetJournalPath(nullptr);
  return seconds;
}

uint32_t decided = 0;

void Decision(uint8_t* record, uint32_t, void*) {
  decided += static_cast<uint32_t>(rules::Decide(record, hostdata::Today(), run::Rules, run::RuleFacts).action);
}

void PlanDecision(uint8_t* record, uint32_t recordNo, void*) {
  run::PlanUser(record, recordNo, rules::Decide(record, hostdata::Today(), run::Rules, run::RuleFacts));
}

// The alias records of the deletions, where they are.
void FindDeletedAliases(uint8_t* record, uint32_t, void* context) {
  const std::string alias = hostdata::UserAlias(record);
  if (rules::Decide(record, hostdata::Today(), run::Rules, run::RuleFacts).action == rules::Action::kDelete && !alias.empty()) {
    uint8_t found[hostdata::kAliasRecordBuffer];
    static_cast<std::vector<uint32_t>*>(context)->push_back(hostdata::FindAlias(alias, found));
  }
}

enum class Walk { kDecide, kPlan, kAliasReads };

// The counting walk over the installation in dir, deciding for every user and, for kPlan,
// planning what it finds and committing the plan (into a journal of its own); or, for
// kAliasReads, the reads of the deletions' alias records alone.
double CountingWalkSeconds(const std::string& dir, Walk walk) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.c_str()) != 0) return -1;
  hostdata::SharedFileInit();
  hostdata::HostFilesInit();
  hostdata::UserFileInit();
  double seconds = -1;
  run::SetJournalPath("WALK.DB");
  if (rules::LoadRules(run::Rules) && hostdata::OpenHostFiles(1 | 2) && hostdata::OpenUserFiles() && run::OpenJournal()) {
    run::BeginJournalRun("run", "", 0);
    if (walk == Walk::kAliasReads) {
      // What the journal adds to each deletion of a user with an alias in the walk that makes
      // it: the alias record read at the place the plan found it, for the entry.
      std::vector<uint32_t> aliasAt;
      hostdata::WalkTree(hostdata::UserFile, hostdata::UserTreeRoot(), hostdata::kUserNameOfs,
                         hostdata::kNameCapacity, hostdata::CurrentUser.data(), FindDeletedAliases, &aliasAt);
      std::vector<uint8_t> buffer = hostdata::RecordBuffer(hostdata::AliasFile);
      const auto start = std::chrono::steady_clock::now();
      for (uint32_t aliasNo : aliasAt) {
        if (aliasNo != 0 && aliasNo <= hostdata::RecordCount(hostdata::AliasFile)) {
          hostdata::ReadRecord(hostdata::AliasFile, aliasNo, buffer.data());
        }
      }
      seconds = Seconds(std::chrono::steady_clock::now() - start);
    } else {
      const auto start = std::chrono::steady_clock::now();
      hostdata::WalkTree(hostdata::UserFile, hostdata::UserTreeRoot(), hostdata::kUserNameOfs,
                         hostdata::kNameCapacity, hostdata::CurrentUser.data(),
                         walk == Walk::kDecide ? Decision : PlanDecision, nullptr);
      // The plan's own look-ups of the deletions' alias records are made when it is committed.
      if (walk == Walk::kPlan) run::CommitRunPlan();
      seconds = Seconds(std::chrono::steady_clock::now() - start);
    }
    run::CloseJournal();
    hostdata::CloseUserFiles();
    hostdata::CloseHostFiles();
  }
  run::SetJournalPath(nullptr);
  std::remove("WALK.DB");
  if (chdir(cwd) != 0) return -1;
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

  double journalBest = 1e9, walkBest = 1e9, planWalkBest = 1e9, aliasReadsBest = 1e9, runBest = 1e9, nightlyBest = 1e9, undoBest = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    testsupport::TempDir dir;
    journalBest = std::min(journalBest, JournalSeconds(dir.path(), users / 10, users / 10));
    const std::string write = "'" + writer + "' --write '" + dir.path() + "' " + std::to_string(users);
    if (std::system(write.c_str()) != 0) return 1;
    const double walk = CountingWalkSeconds(dir.path(), Walk::kDecide);
    const double planWalk = CountingWalkSeconds(dir.path(), Walk::kPlan);
    const double aliasReads = CountingWalkSeconds(dir.path(), Walk::kAliasReads);
    if (walk < 0 || planWalk < 0 || aliasReads < 0) {
      std::fprintf(stderr, "the counting walk could not be made\n");
      return 1;
    }
    walkBest = std::min(walkBest, walk);
    planWalkBest = std::min(planWalkBest, planWalk);
    aliasReadsBest = std::min(aliasReadsBest, aliasReads);
    // The nightly run, on an installation of its own (a run changes it).
    {
      testsupport::TempDir nightlyDir;
      const std::string writeNightly = "'" + writer + "' --write '" + nightlyDir.path() + "' " + std::to_string(users);
      if (std::system(writeNightly.c_str()) != 0) return 1;
      const double nightly = RunSeconds(program, nightlyDir.path(), {"/QUIET"});
      if (nightly < 0) {
        std::fprintf(stderr, "glentaro did not end with 0\n");
        return 1;
      }
      nightlyBest = std::min(nightlyBest, nightly);
    }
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
  // The plan (gathered, its alias records found, committed), the claims, and the alias records
  // the walk that makes the deletions reads for their entries.
  const double planning = std::max(0.0, planWalkBest - walkBest);
  const double aliases = aliasReadsBest;
  const double nightlyJournal = planning + journalBest + aliases;
  const double goAheadJournal = planWalkBest + journalBest + aliases;
  std::printf("  counting walk deciding only %.3f s; gathering and committing the plan as well %.3f s; the claims"
              " of the walk that makes the changes %.3f s, its look-ups of the alias records %.3f s\n",
              walkBest, planWalkBest, journalBest, aliases);
  std::printf("  nightly run with the journal %.3f s; the journal's part %.3f s, so without it about %.3f s:"
              " the journal adds %.1f%%\n",
              nightlyBest, nightlyJournal, nightlyBest - nightlyJournal,
              100.0 * nightlyJournal / (nightlyBest - nightlyJournal));
  std::printf("  run with /YES with the journal %.3f s; the journal's part (the whole counting walk with it) %.3f s,"
              " so without it about %.3f s: the journal adds %.1f%%\n",
              runBest, goAheadJournal, runBest - goAheadJournal, 100.0 * goAheadJournal / (runBest - goAheadJournal));
  std::printf("  undo of that run %.3f s, %.1f times the run\n", undoBest, undoBest / runBest);
  return 0;
}
