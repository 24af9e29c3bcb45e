// Key input of the editor: the blocking key read WaitKey, and the one-line field editor with
// which the report's subboard and addressee are entered.
//
// Keys come from a KeySource, the platform keyboard unless a test puts its own in place, so the
// field editor and the key loop can be driven without a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace editor {

struct KeySource {
  bool (*keyPressed)(int waitMs);   // a key (or the second byte of an extended key) is waiting
  uint8_t (*readKey)();             // one byte: 0 then the scan code for an extended key
  uint8_t (*shiftState)();          // keyboard BIOS shift flags; bit 7 is Insert active
};
void SetKeySource(const KeySource& source);
void UsePlatformKeyboard();

// How long one poll of the field editor may wait for a key, so that polling never spins the
// processor.
constexpr int kPollWaitMs = 10;

constexpr uint8_t kShiftInsert = 0x80;
constexpr uint8_t kKeyBackspace = 8;
constexpr uint8_t kKeyEnter = 13;
constexpr uint8_t kKeyEsc = 27;

struct Key {
  uint8_t ch = 0;
  bool extended = false;   // ch is then the scan code
};

// Ends the program through the exit steps when a signal asked for the end (SIGTERM, SIGHUP;
// SIGINT as Ctrl-Break), and at the program's failure (platform/failure.h). Called by every loop
// that waits for a key; the driver (editor_driver.cpp), which alone ends the program, holds it.
void CheckPendingEnd();

// Waits for a key. The wait sleeps in the keyboard layer, so other processes have the processor
// while the operator thinks; a pending end (SIGTERM, SIGHUP) or the end of the input ends the
// program there.
Key WaitKey();

struct FieldEditor {
  uint8_t MaxLen = 0;
  int16_t Pos = 1;      // 1-based cursor position in Text, 1..MaxLen+1
  int16_t X = 1;        // screen column of the first character
  int16_t Y = 1;        // screen row
  std::string StartText;
  std::string Text;
};

struct PolledKey {
  bool waiting = false;
  Key key;
  uint8_t shiftState = 0;
};

// Reads the shift flags and sets the cursor shape to show the typing mode: a block while
// overwriting (Insert active), an underline while inserting.
uint8_t ReadShiftState();
void SetCursorShape(uint8_t startLine, uint8_t endLine);
PolledKey PollKey();

void InitField(int x, int y, std::string_view initial, uint8_t maxLen, FieldEditor& field);
std::string EditField(FieldEditor& field);

enum class ReportField { kSub, kAddressee };
// Edits ReportSub or ReportAddressee of the editor's rules on the screen; returns the new text
// trimmed of blanks and in upper case. The caller stores it.
std::string EditReportField(ReportField which);

}  // namespace editor
