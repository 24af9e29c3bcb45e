// The run log GLENTARO.LOG and the host's inline colour codes its report uses.
//
// GLENTARO.LOG is a text file in the current directory, lines ended by CR LF, never truncated:
// every run appends an empty line, its start line and one line per event. Each line goes to the
// file as soon as it is complete, so nothing already logged is lost at any end of the program;
// a failed write is the program's failure (platform/failure.h), which its driver ends with the
// DOS error as exit code; nothing more is logged after it. While the log is open it is
// also where the file layer's failures go that the run goes on after (platform::LogFailure),
// and its exit step writes the last words of a fatal end (platform::EndWords) as its last line.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/line_spool.h"

namespace run {

constexpr const char* kRunLogName = "GLENTARO.LOG";

// Appends to GLENTARO.LOG (created when missing) and writes the empty line and the start line.
// A dry run opens no file: its lines are held in memory (HeldLogLines) to be shown. False when
// the log could not be opened (the program's failure).
bool OpenRunLog();
// One line, CR LF added.
void WriteLogLine(std::string_view line);

// A line that says something was not done: a user left unchanged, a deletion that fell short, a
// notice not mailed and why, a file declined. Every such line of the run goes through here: into
// the log after the time, and on the screen as a failure line in the failure colour, which plain
// output sends to standard error, so that a cron mail names every failure of the night. why,
// when not empty, is the indented line below it that names the file and the reason
// ("  MSGS\MAIL.MBR: ...: locked by another node for 23 seconds"); the log has it after the
// time as it stands.
void ReportNotDone(std::string_view line, std::string_view why = {});
// The screen's half of ReportNotDone, for a line whose log line goes out with others (an undo's
// user and the line that says why the user was kept, in one write).
void ShowNotDone(std::string_view line, std::string_view why = {});
// One line for every file whose lock gave out during the run and that declined steps after it:
// "** USER.SL2 stayed locked by another node: 995 later steps that needed it were left undone **".
void ReportLockedOutFiles();
void CloseRunLog();
bool RunLogOpen();
// In a dry run: the lines the log would have got.
const LineSpool& HeldLogLines();

// The host's inline colour code of a screen colour ("\ye", "\bi\ye", ...).
std::string ColourCode(uint8_t colour);
// A report line as text: without the host's colour codes ("\\ye", "\\bi", "\\iv", "\\no").
std::string WithoutColourCodes(std::string_view line);

}  // namespace run
