// Test support: stopping glentaro with SIGKILL at a chosen write, and choosing the write by what
// it is. The program is run with libglentaro_kill_at_write preloaded (preload/kill_at_write.cpp):
// once with a trace of its writes, to learn what each write of a whole night is, then again with
// the number of the write to be killed at.
//
// Typical use:
//   testsupport::ProgramRun run;  run.dir = ...;  run.args = {"/QUIET", "/YES"};
//   std::vector<testsupport::TracedWrite> writes = testsupport::TraceRun(run);
//   long at = testsupport::FirstWrite(writes, [](const TracedWrite& w) { return w.file == "ALIAS.SL2"; });
//   testsupport::ProgramResult killed = testsupport::RunKilledAt(run, at);   // killed.signal == SIGKILL
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"

namespace testsupport {

struct TracedWrite {
  long number = 0;        // 1-based, over all the run's writes to regular files
  std::string file;       // the file's name, without its directory
  long long offset = 0;
  size_t size = 0;
  bool commit = false;    // the frame header that ends a commit of GLENTARO.DB's WAL
};

// The path of the preloaded library.
std::string KillLibraryPath();

// Runs the program to its end with every write traced.
std::vector<TracedWrite> TraceRun(const ProgramRun& run, ProgramResult* result = nullptr);
// Runs the program, killed with SIGKILL in place of write number `at`.
ProgramResult RunKilledAt(const ProgramRun& run, long at);
// Runs the program with write number `at` failing (EIO), or the nth read of the file fileName.
ProgramResult RunFailedAt(const ProgramRun& run, long at);
ProgramResult RunReadFailedAt(const ProgramRun& run, const std::string& fileName, long nth);

// The number of the first write the test accepts (0: none).
long FirstWrite(const std::vector<TracedWrite>& writes, const std::function<bool(const TracedWrite&)>& accept);

}  // namespace testsupport
