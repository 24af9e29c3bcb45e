// Test support: runs a piece of a test in a forked child process, so that code which ends the
// program (exit steps, exit codes, fatal file errors) can be watched from outside.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
  int exitCode = -1;      // the child's exit code; -1 when killed by a signal
  int signal = 0;         // the signal that ended it, 0 for a normal exit
  bool timedOut = false;  // still running after the limit: killed (a hang)
  std::string output;     // everything it wrote to stdout and stderr
};

// Forks; the child changes to workDir (when not empty), sends stdout and stderr into a file the
// parent reads, runs body and exits with code 0 when body returns; with a failure kept
// (platform/failure.h) it ends as a program's driver would, with the failure's line and code. The parent waits at most
// limitSeconds, a safety net against hangs, never a measure of speed.
ChildResult RunChild(const std::function<void()>& body, const std::string& workDir = "",
                     int limitSeconds = 120);

}  // namespace testsupport
