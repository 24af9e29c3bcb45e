// What the benchmarks share: the installations they write (numbered users, each one the nightly
// run changes, deletes or leaves alone, and the rules that make it so) and the whole program run
// in one of them.
#ifndef GLENTARO_BENCH_BENCH_SUPPORT_H
#define GLENTARO_BENCH_BENCH_SUPPORT_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/host_writer.h"

namespace bench {

// What the run does with a user: changes it (A expired, to B), deletes it (F expired, with or
// without an alias), leaves it alone (H not expired) or mails it a notice (A, 7 days left on
// 12-21-26, the nights the benchmarks run on, when A7.TXT is there).
enum class Fate { kChange, kDelete, kDeleteWithAlias, kKeep, kNotice };

// Writes inst (its directory, node count and definitions as the caller set them) with the user
// NumberedName(i) for every i of order, in that order, each as fateOf(i) says, and beside it a
// GLENTARO.CFG that changes A to B and deletes F (without deletions, leaves F alone).
template <typename FateOf>
void WriteBenchInstallation(testsupport::Installation inst, const std::vector<int>& order, FateOf fateOf,
                            bool deletions = true) {
  inst.users.reserve(order.size());
  for (int i : order) {
    testsupport::User user;
    user.name = testsupport::NumberedName(i);
    const Fate fate = fateOf(i);
    if (fate == Fate::kChange) {
      user.definition = 1;
      user.expiration = testsupport::Date(1999, 1, 1);
    } else if (fate == Fate::kDelete || fate == Fate::kDeleteWithAlias) {
      user.definition = 6;
      user.expiration = testsupport::Date(1999, 1, 1);
      if (fate == Fate::kDeleteWithAlias) user.alias = "ALIAS " + testsupport::NumberedName(i);
    } else if (fate == Fate::kNotice) {
      user.definition = 1;
      user.expiration = testsupport::Date(2026, 12, 28);
    } else {
      user.definition = 8;
      user.expiration = testsupport::Date(2086, 1, 1);
    }
    inst.users.push_back(std::move(user));
  }
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('B');
  rules.changeTo[5] = deletions ? testsupport::kDelete : testsupport::kNoAction;
  testsupport::WriteRules(inst.directory + "/GLENTARO.CFG", rules);
}

struct RunMeasure {
  double seconds = -1;   // -1: it could not be started
  long peakKb = 0;
  int exitCode = -1;
};

// The program run in dir (with /YES when goAhead), its screen output in screen.out there, timed
// from its start to its end, its peak memory taken from wait4.
inline RunMeasure RunProgram(const std::string& dir, const std::string& program, bool goAhead) {
  RunMeasure measure;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.c_str()) != 0) return measure;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "screen.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  unsetenv("SLBBS");
  char yes[] = "/YES";
  char* argv[] = {const_cast<char*>(program.c_str()), goAhead ? yes : nullptr, nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (chdir(cwd) != 0 || spawnError != 0) return measure;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measure.peakKb = usage.ru_maxrss;
  measure.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measure;
}

}  // namespace bench

#endif  // GLENTARO_BENCH_BENCH_SUPPORT_H
