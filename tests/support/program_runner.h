// Test support: runs the real glentaro or glentcfg in a directory, as a sysop's batch job would,
// under a fixed date (libfaketime), with the environment the test gives, and captures what it
// shows on standard output and standard error apart, and its exit code.
//
// The programs are found under GLENTARO_BIN (set by the test runner) or the build tree the test
// was built in. Their date is fixed through LD_PRELOAD of libfaketime with FAKETIME "@when" and
// TZ=UTC; SLBBS is unset unless the test sets it; the sanitizer runtime is told not to insist
// on coming first among the libraries.
//
// Typical use:
//   testsupport::ProgramRun run;
//   run.dir = dir.path();
//   run.args = {"/QUIET"};
//   run.env = {{"GLENTARO_DRIVE_C", dir.path()}};
//   testsupport::ProgramResult result = testsupport::RunProgram(testsupport::Program::kGlentaro, run);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

enum class Program { kGlentaro, kGlentcfg };

// The path of the program's binary.
std::string ProgramPath(Program program);

// libfaketime as the system installs it.
constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

struct ProgramRun {
  std::string dir;                          // the current directory of the run
  std::string when = "2026-12-21 10:30:00";  // the date and time the program sees
  std::vector<std::string> args;
  // Set in the program's environment after the fixed ones (an empty value sets it empty).
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;                        // standard input (keys for glentcfg); empty: /dev/null
  bool splitErrors = true;                  // false: standard error goes with standard output
  int limitSeconds = 120;                   // a guard against a hang, never a measure of speed
  // Above 0: no file may grow past this many bytes (RLIMIT_FSIZE, with SIGXFSZ ignored), so a
  // write that would fails as on a full disk, at a point the test chooses by the files' sizes.
  long fileSizeLimit = 0;
  // At 0 or above: the program runs as this user (and group), as a test run as root can make it
  // (an account that may only read the installation).
  int uid = -1;
  int gid = -1;
  // At 0 or above: the program's umask.
  int umask = -1;
};

// The uid and gid of the unprivileged account "nobody", for a test that runs a program as a
// user other than root; false where there is none, or the test does not run as root.
bool UnprivilegedAccount(int& uid, int& gid);

struct ProgramResult {
  int exitCode = -1;       // the exit code; -1 when ended by a signal, -2 when killed as hung
  int signal = 0;          // the signal that ended it
  std::string output;      // standard output (and standard error unless split)
  std::string errors;      // standard error of a split run
};

// The child's side: current directory, environment, then the program; never returns.
// Standard input, output and error are left as the caller set them up.
[[noreturn]] void ExecProgram(Program program, const ProgramRun& run);

// Waits for a started program, at most limitSeconds: its exit code, -1 when a signal ended it
// (signal, when given, receives which), -2 when it was still running and was killed.
int WaitForProgram(pid_t pid, int limitSeconds = 120, int* signal = nullptr);

// Runs the program to its end; its output goes into files that are read back and removed.
ProgramResult RunProgram(Program program, const ProgramRun& run);

// Starts the program with standard output and standard error into one pipe (standard input
// /dev/null); outputFd receives the pipe's reading end. A program that writes more than the
// pipe holds waits there until the test reads: a run held in the middle of its walk whatever the
// machine's speed. pipeBytes above 0 shrinks the pipe to that many bytes (at least a page).
pid_t StartProgram(Program program, const ProgramRun& run, int& outputFd, int pipeBytes = 0);
// The same for a child that runs body, which must not return (it ends the process itself).
pid_t StartChild(const std::function<void()>& body, int& outputFd, int pipeBytes = 0);

// Everything still to come from a pipe until its writers have all closed it; closes it.
std::string ReadToEnd(int fd);

}  // namespace testsupport
