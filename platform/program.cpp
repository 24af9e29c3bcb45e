// Program end, signals and Ctrl-Break on Linux.
//
// The exit steps are one list, run from the last registered to the first. Each step is taken
// off the list before it runs, so a step that itself ends the program (a fatal error while the
// message base closes) does not run again, and the steps after it still run once.
//
// The signal handlers only record which signal came. They are installed without SA_RESTART: a
// program blocked in a keyboard read then gets EINTR back at once and reaches the screen output
// that acts on the signal, instead of sleeping on until the next key.

#include "platform/program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

std::vector<ExitStep>& ExitSteps() {
  static std::vector<ExitStep> steps;
  return steps;
}

volatile std::sig_atomic_t pendingSignal = 0;
bool breakHeld = false;
bool exiting = false;

void RunExitSteps() {
  // What the program wrote so far goes out before the steps write anything of their own.
  std::cout.flush();
  std::fflush(nullptr);
  std::vector<ExitStep>& steps = ExitSteps();
  while (!steps.empty()) {
    ExitStep step = steps.back();
    steps.pop_back();
    step();
  }
}

[[noreturn]] void EndProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (exiting) _exit(code);  // ended again from a destructor or handler run by exit itself
  exiting = true;
  std::exit(code);
}

extern "C" void RecordSignal(int signal) {
  // Ctrl-Break does not hide a pending request to end from SIGTERM or SIGHUP.
  if (signal != SIGINT || pendingSignal == 0) pendingSignal = signal;
}

}  // namespace

void AddExitStep(ExitStep step) {
  if (step != nullptr) ExitSteps().push_back(step);
}

void Terminate(int code) {
  RunExitSteps();
  EndProcess(code);
}

void FatalIoError(uint16_t dosError, std::string_view what) {
  // The steps run first, so that the message stands below whatever the restored terminal shows.
  RunExitSteps();
  std::string message = "I/O error " + std::to_string(dosError);
  if (!what.empty()) message += " " + std::string(what);
  message += "\n";
  std::cout.flush();
  std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  // The number is the exit code; one that the exit status cannot carry (or none) still fails.
  int code = dosError == 0 ? 1 : dosError > 255 ? 255 : dosError;
  EndProcess(code);
}

void InstallSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // Output into a pipe whose reader has gone ("glentaro | head") fails as a write error and
  // ends the program through its exit steps, instead of killing it where it stands.
  std::signal(SIGPIPE, SIG_IGN);
}

int PendingSignal() { return pendingSignal; }
void ClearPendingSignal() { pendingSignal = 0; }

void HoldBreak(bool held) { breakHeld = held; }
bool BreakHeld() { return breakHeld; }

std::string GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace platform
