// The installations the benchmarks write: numbered users, each one the nightly run changes,
// deletes or leaves alone, and the rules that make it so.
#ifndef GLENTARO_BENCH_BENCH_INSTALLATION_H
#define GLENTARO_BENCH_BENCH_INSTALLATION_H

#include <string>
#include <utility>
#include <vector>

#include "tests/support/host_writer.h"

namespace bench {

// What the run does with a user: changes it (A expired, to B), deletes it (F expired, with or
// without an alias) or leaves it alone (H not expired).
enum class Fate { kChange, kDelete, kDeleteWithAlias, kKeep };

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

}  // namespace bench

#endif  // GLENTARO_BENCH_BENCH_INSTALLATION_H
