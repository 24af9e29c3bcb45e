// The main program of glentcfg: start-up, the key loop, the save question and the closing
// screen.
//
// Exit codes: 0 normal end (saved, declined, or the save failed), help screen, host files not
// openable; 1 GLENTARO.CFG bad or missing and not created, CONFIG.SL2 refused, or a terminal
// smaller than 80 by 25.
#pragma once

#include <cstdint>

namespace editor {

// The keyboard BIOS's scan code of F3, the overview's key.
constexpr uint8_t kScanF3 = 61;

enum class EditorCommand {
  kNone,
  kChooseSet,     // with the set 1..25, or 0 for "Z"
  kDelete,
  kEditField,
  kQuit,
  kListUsers,
  kOverview,      // F3: all rules on one screen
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
