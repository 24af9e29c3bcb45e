// The failure that ends the program (see failure.h): its words, and the first one kept.
#include "platform/failure.h"

#include "platform/error_text.h"
#include "platform/exit_codes.h"
#include "platform/program.h"
#include "platform/screen.h"

namespace platform {

namespace {

// Kind kNone marks the slot as free. Only NoteFailure assigns it and nothing here clears it, so
// the first failure noted stays for the rest of the run.
Failure pending;

// FailureLines calls this for kRead, kWrite and kLock alone, so the default stands for kLock.
const char* FileErrorWord(FailureKind kind) {
  switch (kind) {
    case FailureKind::kRead: return "READ";
    case FailureKind::kWrite: return "WRITE";
    default: return "LOCK";
  }
}

}  // namespace

Failure FileError(FailureKind kind, const std::string& path, uint16_t code) {
  Failure failure;
  failure.kind = kind;
  const FileFailure& last = LastFileFailure();
  // The platform's own words for the error where it saw this very one; an injected fault or a
  // short transfer has none of its own.
  failure.file = DescribePath(path, code, last.code == code && !last.reason.empty() ? last.reason : DosErrorText(code));
  return failure;
}

// Without file the reason stays empty, and EndWithFailure picks the shorter FatalIoError call by
// that.
Failure IoError(uint16_t dosError, const std::string& what, const FileFailure* file) {
  Failure failure;
  failure.kind = FailureKind::kIo;
  if (file != nullptr) {
    failure.file = *file;
    // Words of its own for an error the platform recorded none for (an injected fault).
    if (failure.file.code != dosError || failure.file.reason.empty()) failure.file.reason = DosErrorText(dosError);
  }
  // Set after the comparison above, which needs the code file came with. It also runs when file is
  // null, because FailureExitCode takes the exit status from here.
  failure.file.code = dosError;
  failure.what = what;
  return failure;
}

// Code 0 because no DOS error is involved; the exit status follows from the kind.
Failure Damage(const std::string& path, const std::string& what) {
  Failure failure;
  failure.kind = FailureKind::kDamage;
  failure.file = DescribePath(path, 0, "damaged " + what);
  failure.what = what;
  return failure;
}

// Kinds that break get their last words from the shared wrapping at the end; those that return
// have worded their own. kNone yields two empty strings.
FailureWords FailureLines(const Failure& failure) {
  const std::string& path = failure.file.dosPath;
  FailureWords text;
  switch (failure.kind) {
    case FailureKind::kNone: return text;
    case FailureKind::kRead:
    case FailureKind::kWrite:
    case FailureKind::kLock:
      text.screenLine = std::string(FileErrorWord(failure.kind)) + " Error " + std::to_string(failure.file.code) +
                        " on file " + path;
      break;
    case FailureKind::kDamage: text.screenLine = "Damaged " + failure.what + " in file " + path; break;
    case FailureKind::kShare: text.screenLine = failure.what; break;
    case FailureKind::kDosVersion:
      text.screenLine = "DOS 3.3 or higher is required for running multinode systems.";
      text.lastWords = "** DOS 3.3 or higher is required -- Terminating **";
      return text;
    case FailureKind::kRefused:
      text.screenLine = failure.what + " -- Please run CONFIG program";
      text.lastWords = "** " + failure.what + " in " + path + " -- Terminating **";
      return text;
    case FailureKind::kJournal:
      // This line already carries the asterisks, so it returns before the shared wrapping would
      // add a second pair.
      text.screenLine = "** " + failure.what + " -- Terminating **";
      text.lastWords = text.screenLine;
      return text;
    case FailureKind::kIo:
      text.screenLine = "I/O error " + std::to_string(failure.file.code) + " " + failure.what;
      break;
  }
  text.lastWords = "** " + text.screenLine + " -- Terminating **";
  return text;
}

// An I/O failure with code 5 exits with 5, with 0 exits with 1, and with 300 exits with 255. The
// default gives 2 to read, write, lock, damage, share and DOS version failures.
int FailureExitCode(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::kNone: return kExitNormal;
    case FailureKind::kRefused: return kExitRefused;
    case FailureKind::kJournal: return kExitJournal;
    case FailureKind::kIo: return ExitCodeForDosError(failure.file.code);
    default: return kExitHostFile;
  }
}

void NoteFailure(const Failure& failure) {
  if (pending.kind == FailureKind::kNone) pending = failure;
}

bool FailurePending() { return pending.kind != FailureKind::kNone; }
const Failure& PendingFailure() { return pending; }

void ShowFailure(const Failure& failure) {
  const FailureWords text = FailureLines(failure);
  // A damaged file's line stands on a line of its own; a share failure's below an empty one.
  if (failure.kind == FailureKind::kShare) {
    WriteLn();
  } else if (failure.kind == FailureKind::kDamage && WhereX() != 1) {
    // In column 1 the cursor is already at the start of a line, and a break would leave an empty
    // one.
    WriteLn();
  }
  WriteFailureLine(text.screenLine);
  SetLastWords(text.lastWords);
}

void EndWithFailure(const Failure& failure) {
  // Held before anything is shown, so that a break cannot replace the failure's exit code with its
  // own.
  HoldBreak(true);
  if (failure.kind == FailureKind::kIo) {
    if (failure.file.reason.empty()) FatalIoError(failure.file.code, failure.what);
    FatalIoError(failure.file.code, failure.what, failure.file);
  }
  // Must precede Terminate, since it hands over the last words that the exit steps use.
  ShowFailure(failure);
  Terminate(FailureExitCode(failure));
}

}  // namespace platform
