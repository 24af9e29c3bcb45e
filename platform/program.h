// Program end: one list of exit steps, signals, Ctrl-Break and fatal I/O errors.
//
// Every end of the program, normal or fatal, goes through Terminate, which runs the exit steps
// (last registered first: the message base closes before the user files, and the terminal,
// registered first of all by the screen, is restored last) and then ends the process.
//
// Signal handlers only set flags. SIGINT is Ctrl-Break; SIGTERM and SIGHUP ask for the end too.
// The screen layer acts on them at its next output (see screen.h): a program that must finish a
// change first holds them off with HoldBreak.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos_file.h"

namespace platform {

using ExitStep = void (*)();
void AddExitStep(ExitStep step);

// Runs the exit steps once (a step that ends the program again does not rerun them) and ends
// the process with code.
[[noreturn]] void Terminate(int code);
// The end asked for by a signal, acted on at a safe point (the screen's next output, a key
// wait). The program's driver registers its end for it; without one the exit steps run and the
// code is ExitCodeForSignal (exit_codes.h).
using SignalEnd = void (*)(int signal);
void SetSignalEnd(SignalEnd end);
[[noreturn]] void EndForSignal(int signal);

// Whether the exit steps are running: the end's own writes (the run's end in the journal) are
// the only ones made after the program's failure.
bool ExitStepsRunning();

// A failed write to the screen, the run log or a listing file: a short message naming the error
// ("I/O error 39 writing GLENTARO.LOG": what is "writing GLENTARO.LOG") on standard error, after
// the exit steps have run, then the end with the error's number as exit code (1 for 0, 255 for a
// number above 255, so that the failure never ends with 0).
[[noreturn]] void FatalIoError(uint16_t dosError, std::string_view what);
// The same, with a second line that says which file and why ("  GLENTARO.LOG: /srv/bbs/GLENTARO.LOG:
// Permission denied"), from the failure the file layer recorded. A failure with another code
// than dosError (an injected fault, a short transfer) adds the DOS words for the code instead.
[[noreturn]] void FatalIoError(uint16_t dosError, std::string_view what, const FileFailure& failure);

// The last words of a fatal end: one line saying why the program ends, which a run log's exit
// step writes as its last line. The file layer sets them where it decides to end; it never
// knows whether there is a log. "" when none were set. Only the first words count: the end
// they announce is the one that happens.
void SetLastWords(std::string_view words);
// The words set, or for an end asked for by a signal "** Ended by SIGTERM -- Terminating **"
// (SIGHUP, "Ctrl-Break"); "" for neither.
std::string EndWords();

// A failure the program goes on after (a LOCK report, a wait for another node): a program
// with a log registers where such lines go; without one they are only shown.
using FailureLogger = void (*)(std::string_view line);
void SetFailureLogger(FailureLogger logger);
void LogFailure(std::string_view line);

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (they only set flags; a SIGINT does not
// replace a pending SIGTERM or SIGHUP). They interrupt a waiting read (no restart), so a program
// waiting for a key sees EINTR at once. SIGPIPE is ignored: a write into a closed pipe fails
// with an error code instead of killing the program before its exit steps. SIGWINCH gets a
// handler too (TakeTerminalResized).
void InstallSignalHandlers();

// 0 when no end was asked for; else the signal number (SIGINT for Ctrl-Break).
int PendingSignal();
void ClearPendingSignal();

// While held, a pending signal waits; releasing it lets the next screen output act on it.
void HoldBreak(bool held);
bool BreakHeld();

// SIGWINCH, the terminal's window resized: the handler installed with the others only sets a
// flag, and the screen layer repaints at its next output or key wait. True once for any number
// of resizes since the last call.
bool TakeTerminalResized();

std::string GetEnv(std::string_view name);  // "" when unset
// The running program's own file, as the system names it; "" when it cannot tell.
std::string ProgramPath();

}  // namespace platform
