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
#include "platform/error_text.h"
#include "platform/exit_codes.h"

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
volatile std::sig_atomic_t terminalResized = 0;
bool breakHeld = false;
bool exiting = false;
bool stepsRunning = false;
SignalEnd signalEnd = nullptr;
std::string lastWords;
FailureLogger failureLogger = nullptr;

void RunExitSteps() {
  // What the program wrote so far goes out before the steps write anything of their own.
  std::cout.flush();
  std::fflush(nullptr);
  std::vector<ExitStep>& steps = ExitSteps();
  stepsRunning = true;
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

extern "C" void RecordResize(int) { terminalResized = 1; }

}  // namespace

void AddExitStep(ExitStep step) {
  if (step != nullptr) ExitSteps().push_back(step);
}

bool ExitStepsRunning() { return stepsRunning; }

void SetSignalEnd(SignalEnd end) { signalEnd = end; }

void EndForSignal(int signal) {
  if (signalEnd != nullptr) signalEnd(signal);
  Terminate(ExitCodeForSignal(signal));
}

void Terminate(int code) {
  RunExitSteps();
  EndProcess(code);
}

namespace {

// The end of both kinds of I/O error: the steps run first, so that the message stands below
// whatever the restored terminal shows; a failure adds the file's own line below the first.
[[noreturn]] void EndWithIoError(uint16_t dosError, std::string_view what, const FileFailure* failure) {
  SetLastWords("** I/O error " + std::to_string(dosError) + (what.empty() ? "" : " ") + std::string(what) +
               " -- Terminating **");
  RunExitSteps();
  std::string message = "I/O error " + std::to_string(dosError);
  if (!what.empty()) message += " " + std::string(what);
  message += "\n";
  if (failure != nullptr) {
    FileFailure shown = *failure;
    if (shown.code != dosError) {
      shown.code = dosError;
      shown.reason = DosErrorText(dosError);
    }
    // The file's own name, from the words "opening GLENTARO.LOG" when the failure has no path.
    std::string name;
    if (shown.dosPath.empty()) {
      size_t space = what.find_last_of(' ');
      name = std::string(space == std::string_view::npos ? what : what.substr(space + 1));
    }
    message += "  " + FailureText(name, shown) + "\n";
  }
  std::cout.flush();
  std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  // The number is the exit code; one that the exit status cannot carry (or none) still fails.
  EndProcess(ExitCodeForDosError(dosError));
}

}  // namespace

void FatalIoError(uint16_t dosError, std::string_view what) { EndWithIoError(dosError, what, nullptr); }

void FatalIoError(uint16_t dosError, std::string_view what, const FileFailure& failure) {
  EndWithIoError(dosError, what, &failure);
}

void SetLastWords(std::string_view words) {
  if (lastWords.empty()) lastWords = std::string(words);
}

std::string EndWords() {
  if (!lastWords.empty()) return lastWords;
  switch (pendingSignal) {
    case SIGINT: return "** Ended by Ctrl-Break -- Terminating **";
    case SIGTERM: return "** Ended by SIGTERM -- Terminating **";
    case SIGHUP: return "** Ended by SIGHUP -- Terminating **";
    default: return "";
  }
}

void SetFailureLogger(FailureLogger logger) { failureLogger = logger; }
void LogFailure(std::string_view line) {
  if (failureLogger != nullptr) failureLogger(line);
}

void InstallSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A resize is no request to end: it only marks the screen for a repaint (screen.cpp).
  action.sa_handler = RecordResize;
  sigaction(SIGWINCH, &action, nullptr);
  // Output into a pipe whose reader has gone ("glentaro | head") fails as a write error and
  // ends the program through its exit steps, instead of killing it where it stands.
  std::signal(SIGPIPE, SIG_IGN);
}

int PendingSignal() { return pendingSignal; }
void ClearPendingSignal() { pendingSignal = 0; }

void HoldBreak(bool held) { breakHeld = held; }
bool BreakHeld() { return breakHeld; }

bool TakeTerminalResized() {
  if (terminalResized == 0) return false;
  terminalResized = 0;   // cleared before the size is asked, so a later resize is not lost
  return true;
}

std::string GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::string(value) : std::string();
}

std::string ProgramPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return "";
  return std::string(path, static_cast<size_t>(length));
}

}  // namespace platform
