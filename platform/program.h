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

namespace platform {

using ExitStep = void (*)();
void AddExitStep(ExitStep step);

// Runs the exit steps once (a step that ends the program again does not rerun them) and ends
// the process with code.
[[noreturn]] void Terminate(int code);

// A failed write to the screen, the run log or a listing file: a short message naming the error
// ("I/O error 39 writing GLENTARO.LOG": what is "writing GLENTARO.LOG") on standard error, after
// the exit steps have run, then the end with the error's number as exit code (1 for 0, 255 for a
// number above 255, so that the failure never ends with 0).
[[noreturn]] void FatalIoError(uint16_t dosError, std::string_view what);

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (they only set flags; a SIGINT does not
// replace a pending SIGTERM or SIGHUP). They interrupt a waiting read (no restart), so a program
// waiting for a key sees EINTR at once. SIGPIPE is ignored: a write into a closed pipe fails
// with an error code instead of killing the program before its exit steps.
void InstallSignalHandlers();

// 0 when no end was asked for; else the signal number (SIGINT for Ctrl-Break).
int PendingSignal();
void ClearPendingSignal();

// While held, a pending signal waits; releasing it lets the next screen output act on it.
void HoldBreak(bool held);
bool BreakHeld();

std::string GetEnv(std::string_view name);  // "" when unset

}  // namespace platform
