// A failure that ends the program, as a value: its kind and its reason (the file, the path it
// resolved to and the DOS error with its words, or the damage found), kept by the layer that met
// it and handed up to the program's driver, which alone ends the program.
//
// The first such failure is kept until the end (LevelDB keeps its background error the same
// way): from then on the host-file layer writes nothing more and answers every read as failed,
// the tree walks stop, and no step confirms in the journal what it did not do. The driver looks
// at its stage boundaries and ends the program through the one list of exit steps with the
// failure's lines and exit code. Whatever the program met after the first failure is a
// consequence of it and is not reported.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos_file.h"

namespace platform {

enum class FailureKind : uint8_t {
  kNone,
  kRead,        // a read of a host file: "READ Error 5 on file C:\BBS\USER.SL2"
  kWrite,       // a write to one: "WRITE Error 29 on file ..."
  kLock,        // a lock that could not be had; the step is declined and the program goes on
  kDamage,      // "Damaged name tree in file USER.SL2"
  kShare,       // file sharing unusable: "Share not detected.  Load SHARE.EXE or equivalent."
  kDosVersion,  // DOS too old for a multinode installation
  kRefused,     // a host file refused as a whole: CONFIG.SL2 of another version
  kJournal,     // GLENTARO.DB could not be kept
  kIo,          // a file read at a place no kind above names (a notice file, CONFIG.SL2): the
                // DOS error is the exit code, as a failed write to the log ends (FatalIoError)
};

struct Failure {
  FailureKind kind = FailureKind::kNone;
  // The file as named (dosPath), the Linux path, the DOS error and its words, as far as known.
  FileFailure file;
  // The damage found ("name tree"), the words of a share failure, the journal's own line, or
  // what an I/O failure was doing ("reading A7.TXT").
  std::string what;
};

// Failure of the file layer's read or write (kRead, kWrite, kLock) of path with code.
Failure FileError(FailureKind kind, const std::string& path, uint16_t code);
// An I/O failure (kIo) of what ("reading A7.TXT") with dosError; file, when given, says which
// file and why, in a second line at the end.
Failure IoError(uint16_t dosError, const std::string& what, const FileFailure* file = nullptr);
// "Damaged <what> in file <path>".
Failure Damage(const std::string& path, const std::string& what);

// What a person is told of the failure: the line on the screen and the last words of the end,
// which the run log keeps as its last line and the journal as the run's end.
struct FailureWords {
  std::string screenLine;   // "READ Error 5 on file USER.SL2"
  std::string lastWords;    // "** READ Error 5 on file USER.SL2 -- Terminating **"
};
FailureWords FailureLines(const Failure& failure);
// The exit code of an end by the failure (exit_codes.h).
int FailureExitCode(const Failure& failure);

// Keeps the failure when it is the first; a later one is a consequence and is dropped.
void NoteFailure(const Failure& failure);
bool FailurePending();
// The failure kept; kind kNone when there is none.
const Failure& PendingFailure();

// The failure's lines at the end: the screen line where the cursor is (on a line of its own),
// and its last words for the exit steps.
void ShowFailure(const Failure& failure);
// The end of the program at the failure, for its driver: its lines (ShowFailure; an I/O
// failure's through FatalIoError, below what the restored terminal shows), the exit steps, its
// exit code. An end asked for by a signal meanwhile does not cut in.
[[noreturn]] void EndWithFailure(const Failure& failure);

}  // namespace platform
