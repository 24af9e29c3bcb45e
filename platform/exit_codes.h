// The exit codes of glentaro and glentcfg, every one of them, by name. Batch jobs, the README,
// the manual and the man pages rely on these values: a value never changes.
//
//   CODE     glentaro                                   glentcfg
//      0     normal end, help, version                  normal end (saved, declined or the save
//                                                       failed), help, version, host files not
//                                                       openable
//      1     unknown argument; GLENTARO.CFG or .INI     unknown argument; GLENTARO.CFG bad and not
//            unreadable; host files not openable;       created; CONFIG.SL2 refused; terminal too
//            CONFIG.SL2 refused; GLENTARO.DB not kept;  small; /CHECK that could not look
//            /TEST or /READ refused
//      2     a read or write failure on a host file, a damaged host file, file sharing unusable
//      3     stopped by the limit on mass action or the clock guard
//      4     an undo that kept users                    /CHECK with findings
//    255     Ctrl-Break
//  128+N     ended by signal N (SIGTERM, SIGHUP)
//  other     the DOS error of a failed write to the screen, the run log or a listing file
//            (1 for none, 255 for one above 255)
#pragma once

#include <csignal>
#include <cstdint>

namespace platform {

constexpr int kExitNormal = 0;
constexpr int kExitRefused = 1;      // the program could not begin its work (see the table)
constexpr int kExitJournal = 1;      // GLENTARO.DB could not be opened, checked or written
constexpr int kExitHostFile = 2;     // a host file failed or was found damaged
constexpr int kExitStopped = 3;      // the limit on mass action, the clock guard
constexpr int kExitUndoKept = 4;     // an undo that could not give every user back
constexpr int kExitFindings = 4;     // glentcfg /CHECK found something
constexpr int kExitBreak = 255;      // Ctrl-Break

// The end asked for by a signal: Ctrl-Break (SIGINT) 255, any other 128 plus its number.
constexpr int ExitCodeForSignal(int signal) { return signal == SIGINT ? kExitBreak : 128 + signal; }

// The end by a failed write to the screen, the run log or a listing file: the DOS error is the
// code; one that the exit status cannot carry (or none) still fails.
constexpr int ExitCodeForDosError(uint16_t dosError) {
  return dosError == 0 ? 1 : dosError > 255 ? 255 : static_cast<int>(dosError);
}

}  // namespace platform
