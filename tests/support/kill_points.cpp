// Stopping glentaro at a chosen write (see kill_points.h).
#include "tests/support/kill_points.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// Each run works on a copy of the caller's ProgramRun with environment entries added, which the
// preloaded library reads inside the child. TraceRun goes first and numbers the writes, FirstWrite
// picks one of them, and RunKilledAt or RunFailedAt hands that number back for a second run. The
// number fits only if the second run makes the same writes in the same order, so both should start
// from the same files.
ProgramRun WithLibrary(const ProgramRun& run) {
  ProgramRun preloaded = run;
  // ExecProgram sets run.env after its own LD_PRELOAD and so replaces it; the time library is
  // named again here, or the run would lose its fixed date.
  preloaded.env.emplace_back("LD_PRELOAD", std::string(kFakeTimeLibrary) + ":" + KillLibraryPath());
  return preloaded;
}

}  // namespace

std::string KillLibraryPath() {
  const char* bin = std::getenv("GLENTARO_BIN");
  return std::string(bin != nullptr ? bin : GLENTARO_BINARY_DIR) + "/tests/support/libglentaro_kill_at_write.so";
}

std::vector<TracedWrite> TraceRun(const ProgramRun& run, ProgramResult* result) {
  char name[] = "/tmp/glentaro_trace_XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  ProgramRun traced = WithLibrary(run);
  traced.env.emplace_back("GLENTARO_WRITE_TRACE", name);
  const ProgramResult ran = RunProgram(Program::kGlentaro, traced);
  if (result != nullptr) *result = ran;
  std::vector<TracedWrite> writes;
  std::ifstream in(name);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TracedWrite w;
    std::string mark;
    fields >> w.file >> w.offset >> w.size >> mark;
    w.commit = mark == "c";
    // The library adds one line per counted write, so the first line is write 1, the same count it
    // compares with the number to kill or fail at.
    w.number = static_cast<long>(writes.size()) + 1;
    writes.push_back(w);
  }
  unlink(name);
  return writes;
}

ProgramResult RunKilledAt(const ProgramRun& run, long at) {
  ProgramRun killed = WithLibrary(run);
  killed.env.emplace_back("GLENTARO_KILL_AT_WRITE", std::to_string(at));
  return RunProgram(Program::kGlentaro, killed);
}

ProgramResult RunFailedAt(const ProgramRun& run, long at) {
  ProgramRun failed = WithLibrary(run);
  failed.env.emplace_back("GLENTARO_FAIL_AT_WRITE", std::to_string(at));
  return RunProgram(Program::kGlentaro, failed);
}

ProgramResult RunReadFailedAt(const ProgramRun& run, const std::string& fileName, long nth) {
  ProgramRun failed = WithLibrary(run);
  failed.env.emplace_back("GLENTARO_FAIL_READ", fileName + ":" + std::to_string(nth));
  return RunProgram(Program::kGlentaro, failed);
}

long FirstWrite(const std::vector<TracedWrite>& writes, const std::function<bool(const TracedWrite&)>& accept) {
  for (const TracedWrite& w : writes) {
    if (accept(w)) return w.number;
  }
  // Numbers start at 1, so 0 is free to mean none; handed on to RunKilledAt it kills nothing.
  return 0;
}

}  // namespace testsupport
