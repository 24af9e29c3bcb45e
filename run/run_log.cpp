// GLENTARO.LOG and the inline colour codes (see run_log.h).
#include "run/run_log.h"

#include "console/console.h"
#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "platform/clock.h"
#include "platform/dos_file.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "run/held_lines.h"
#include "run/run_driver.h"

namespace run {

namespace {

// WriteLogLine and CloseRunLog both return early while this is kNoHandle, so callers need not ask
// first whether a file is open.
platform::Handle logHandle = platform::kNoHandle;
// Offset of the next write. Each write names its place explicitly, so appending depends on this
// starting at the file's size and growing by the bytes written.
uint32_t logPosition = 0;
// Keeps CloseRunLogStep from being registered twice if the log is opened again.
bool exitStepAdded = false;

// A dry run keeps the lines it would have appended, to show them.
bool logHeld = false;
LineSpool heldLines;

// Indexed by colour number, 0 to 15; ColourCode checks the range before it looks here.
const char* const kColourCodes[16] = {"\\bk", "\\bl", "\\gr", "\\cy", "\\rd", "\\mg", "\\br", "\\gy",
                                      "\\dg", "\\lb", "\\lg", "\\lc", "\\lr", "\\lm", "\\ye", "\\wh"};

// At a fatal end the log's last line says why, after whatever the run wrote before it.
void CloseRunLogStep() {
  const std::string words = platform::EndWords();
  if (!words.empty() && logHandle != platform::kNoHandle) WriteLogLine(TimeText() + "  " + words);
  CloseRunLog();
}

// A failure the run goes on after, reported by a lower layer: kept in the log as well.
void LogFailureLine(std::string_view line) { WriteLogLine(TimeText() + "  " + std::string(line)); }

bool OpenLogFile();

void WriteLogBytes(const std::string& bytes) {
  uint32_t moved = 0;
  uint16_t error = platform::WriteAt(logHandle, bytes.data(), logPosition,
                                     static_cast<uint32_t>(bytes.size()), moved);
  if (error == platform::DosError::kNone && moved != bytes.size()) error = platform::DosError::kDiskFull;
  if (error != platform::DosError::kNone) {
    // The program's failure, ended by its driver with the DOS error as exit code; nothing more is
    // written to the log.
    platform::NoteFailure(platform::IoError(error, "writing GLENTARO.LOG", &platform::LastFileFailure()));
    platform::CloseFile(logHandle);
    logHandle = platform::kNoHandle;
    return;
  }
  logPosition += moved;
}

}  // namespace

bool OpenRunLog() {
  if (DryRun) {
    logHeld = true;
    ClearLines(heldLines);
    // The failures the run goes on after are held with the other lines, as the run logs them.
    platform::SetFailureLogger(LogFailureLine);
  } else if (!OpenLogFile()) {
    return false;
  }
  WriteLogLine("");
  platform::DosDate date = platform::GetDate();
  WriteLogLine(TimeText() + "  " + console::NumberText(date.month) + "-" + console::NumberText(date.day) + "-" +
               console::NumberText(date.year % 100) + "   ----------   Glentaro v.1.00  Startup");
  return true;
}

namespace {

bool OpenLogFile() {
  uint16_t error;
  // A link in place of the log is followed only when the directory's owner (or root) made it:
  // anyone else who may write the directory could point it at a file elsewhere.
  if (console::FileExists(kRunLogName)) {
    error = platform::OpenFile(kRunLogName, logHandle, platform::Links::kOwnOnly);
    if (error == platform::DosError::kNone) error = platform::FileSize(logHandle, logPosition);
  } else {
    error = platform::CreateFile(kRunLogName, logHandle, platform::Links::kOwnOnly);
    logPosition = 0;
  }
  if (error != platform::DosError::kNone) {
    platform::NoteFailure(platform::IoError(error, "opening GLENTARO.LOG", &platform::LastFileFailure()));
    platform::CloseFile(logHandle);
    logHandle = platform::kNoHandle;
    return false;
  }
  if (!exitStepAdded) {
    platform::AddExitStep(CloseRunLogStep);
    exitStepAdded = true;
  }
  platform::SetFailureLogger(LogFailureLine);
  return true;
}

}  // namespace

void WriteLogLine(std::string_view line) {
  if (LinesHeld()) return HoldLine([text = std::string(line)] { WriteLogLine(text); });
  if (logHeld) {
    AddLine(heldLines, line);
    return;
  }
  if (logHandle == platform::kNoHandle) return;
  std::string bytes(line);
  bytes += "\r\n";
  WriteLogBytes(bytes);
}

void ReportNotDone(std::string_view line, std::string_view why) {
  // After the program's failure what is not done follows from it: its own line ends the program.
  if (platform::FailurePending()) return;
  if (LinesHeld()) {
    return HoldLine([text = std::string(line), reason = std::string(why)] { ReportNotDone(text, reason); });
  }
  WriteLogLine(TimeText() + "  " + std::string(line));
  if (!why.empty()) WriteLogLine(TimeText() + std::string(why));
  ShowNotDone(line, why);
}

void ShowNotDone(std::string_view line, std::string_view why) {
  const uint8_t normal = hostdata::HostColour(hostdata::kColourNormal);
  if (platform::WhereX() != 1) platform::WriteLn();
  platform::TextColor(hostdata::HostColour(hostdata::kColourFailed));
  platform::WriteFailureLine(line);
  if (!why.empty()) platform::WriteFailureLine(why);
  platform::TextColor(normal);
}

void ReportLockedOutFiles() {
  for (const hostdata::LockedOutFile& file : hostdata::LockedOutFiles()) {
    if (file.steps == 0) continue;
    const bool one = file.steps == 1;
    ReportNotDone("** " + file.path + " stayed locked by another node: " + std::to_string(file.steps) +
                  (one ? " later step that needed it was" : " later steps that needed it were") + " left undone **");
  }
}

void CloseRunLog() {
  if (logHandle == platform::kNoHandle) return;
  // Each line went out whole as it was written; the commit puts them on the disk before the end.
  platform::CommitFile(logHandle);
  platform::CloseFile(logHandle);
}

// False in a dry run, even though lines are being collected.
bool RunLogOpen() { return logHandle != platform::kNoHandle; }

const LineSpool& HeldLogLines() { return heldLines; }

// Above 15 the code starts with "\bi" and 128 is taken off: 142 leaves 14 and gives "\bi\ye". If
// the rest is still above 15, "\bi" stands alone; 16 wraps to 144 and ends that way.
std::string ColourCode(uint8_t colour) {
  std::string code;
  if (colour > 15) {
    code = "\\bi";
    colour = static_cast<uint8_t>(colour - 128);
  }
  if (colour <= 15) code += kColourCodes[colour];
  return code;
}

std::string WithoutColourCodes(std::string_view line) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 3 <= line.size()) {
      const std::string_view code = line.substr(i, 3);
      bool known = code == "\\bi" || code == "\\iv" || code == "\\no";
      for (const char* colour : kColourCodes) known = known || code == colour;
      if (known) {
        i += 2;
        continue;
      }
    }
    text += line[i];
  }
  return text;
}

}  // namespace run
