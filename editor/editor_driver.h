// The main program of glentcfg: start-up, the key loop, the save question and the closing
// screen.
//
// Exit codes: 0 normal end (saved, declined, or the save failed), help screen, host files not
// openable; 1 GLENTARO.CFG bad or missing and not created, CONFIG.SL2 refused, or a terminal
// smaller than 80 by 25; 2 a host file that failed or was found damaged (the end for every such
// failure, which the lower layers only keep, is here). Named in platform/exit_codes.h.
//
// glentcfg /CHECK checks the rules of GLENTARO.CFG and counts their impact without a screen:
// plain lines, nothing written, exit code 4 when there is a finding and 0 when there is none;
// a missing or bad GLENTARO.CFG is not offered to be created but ends with exit code 1, and the
// other failures end with the codes above.
#pragma once

#include <cstdint>

namespace editor {

// The keyboard BIOS's scan codes of F3, the overview's key, F4, the checks' key, and F6, the
// timeline's key.
constexpr uint8_t kScanF3 = 61;
constexpr uint8_t kScanF4 = 62;
constexpr uint8_t kScanF6 = 64;
constexpr uint8_t kScanF7 = 65;
constexpr uint8_t kScanF8 = 66;

enum class EditorCommand {
  kNone,
  kChooseSet,     // with the set 1..25, or 0 for "Z"
  kDelete,
  kEditField,
  kQuit,
  kListUsers,
  kOverview,      // F3: all rules on one screen
  kFindings,      // F4: the findings of the rule checks
  kTimeline,      // F6: what the rules will do to one user
  kNightsChart,   // F7: the coming nights as a bar chart
  kOptions,       // F8: GLENTARO.INI
  kToReportPane,
  kToSetPanes,
  kToUpperField,
  kToLowerField,
};

struct Command {
  EditorCommand command = EditorCommand::kNone;
  int set = 0;
};

// Waits for a key and maps it; a key that means nothing gives kNone.
Command ReadCommand();
// Acts on one command of the key loop (everything but quit).
void DoCommand(const Command& command);
// Shows the save question and waits until it is answered; true for yes.
bool ConfirmSave();

// Start-up as far as the drawn screen with the Report pane active; then the key loop and the
// end. Never returns.
[[noreturn]] void RunEditor(int argc, char** argv);

// The editor state at the start of the key loop, for the screen and the loop to act on.
void ResetEditorState();

}  // namespace editor
