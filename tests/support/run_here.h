// Test support: glentaro's whole run in this process, as the program's entry calls it, for a
// forked child of a test that must reach into the run (skip its waits, inject a fault) where
// the real program cannot be reached.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "run/run_driver.h"

namespace testsupport {

// Runs glentaro with args in the current directory, SLBBS unset, on the date and time the
// programs' runs in the tests see (21 December 2026, 10:30). Never returns.
[[noreturn]] inline void RunGlentaroHere(const std::vector<std::string>& args) {
  static const platform::DosDate kDay{2026, 12, 21};
  static const platform::DosTime kTime{10, 30, 0, 0};
  platform::SetFixedDateTime(&kDay, &kTime);
  unsetenv("SLBBS");
  std::vector<std::string> words = {"glentaro"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  run::RunMain(static_cast<int>(words.size()), argv.data());
}

}  // namespace testsupport
