// WaitKey, the key source and the one-line field editor.
#include "editor/field_editor.h"

#include <csignal>

#include "console/console.h"
#include "editor/editor_state.h"
#include "hostdata/dates.h"
#include "platform/cp437.h"
#include "platform/keyboard.h"
#include "platform/program.h"
#include "platform/screen.h"

namespace editor {

namespace {

constexpr KeySource kPlatformKeyboard = {platform::KeyPressed, platform::ReadKey, platform::ShiftState};
KeySource Keys = kPlatformKeyboard;

// Cursor shapes as scan lines of the character cell.
constexpr uint8_t kBlockStart = 1;
constexpr uint8_t kUnderlineStart = 6;
constexpr uint8_t kCursorEnd = 7;

}  // namespace

void SetKeySource(const KeySource& source) { Keys = source; }
void UsePlatformKeyboard() { Keys = kPlatformKeyboard; }

Key WaitKey() {
  // The keyboard's read waits without spinning the processor, acts on SIGTERM and SIGHUP, and
  // ends the program when the input has ended (the terminal went away), where a loop over
  // KeyPressed would wait for ever.
  CheckPendingEnd();
  Key key;
  key.ch = Keys.readKey();
  if (key.ch == 0) {
    key.extended = true;
    key.ch = Keys.readKey();
  }
  return key;
}

void SetCursorShape(uint8_t startLine, uint8_t endLine) { platform::SetCursorShape(startLine, endLine); }

uint8_t ReadShiftState() {
  uint8_t flags = Keys.shiftState();
  SetCursorShape((flags & kShiftInsert) ? kBlockStart : kUnderlineStart, kCursorEnd);
  return flags;
}

PolledKey PollKey() {
  PolledKey polled;
  // A poll that finds nothing waits a few milliseconds for a key rather than returning at
  // once, so that the field editor does not keep a processor busy.
  polled.waiting = Keys.keyPressed(kPollWaitMs);
  if (polled.waiting) {
    polled.key.ch = Keys.readKey();
    if (polled.key.ch == 0 && Keys.keyPressed(0)) {
      polled.key.ch = Keys.readKey();
      polled.key.extended = true;
    }
  }
  polled.shiftState = ReadShiftState();
  return polled;
}

void InitField(int x, int y, std::string_view initial, uint8_t maxLen, FieldEditor& field) {
  field.MaxLen = maxLen;
  field.StartText = std::string(initial);
  field.Text = std::string(initial);
  field.Pos = static_cast<int16_t>(initial.size() + 1);
  field.X = static_cast<int16_t>(x);
  field.Y = static_cast<int16_t>(y);
  platform::GotoXY(x, y);
  platform::Write(initial);
}

namespace {

// A typed character as it goes into the field. A control byte (Ctrl-Z, BEL, or a character such
// as → whose code page 437 form is one) would become a control inside the rule file's texts and
// the messages named by them: it is taken as "?".
char TypedChar(uint16_t ch) {
  const uint8_t byte = static_cast<uint8_t>(ch);
  return platform::IsTextControl(byte, false) ? '?' : static_cast<char>(byte);
}

}  // namespace

std::string EditField(FieldEditor& field) {
  bool done = false;
  while (!done) {
    PolledKey polled = PollKey();
    if (!polled.waiting) {
      // Nothing yet: wait in the keyboard's read for the next key, then take the shift state
      // as a poll would.
      CheckPendingEnd();
      polled.key = WaitKey();
      polled.waiting = true;
      polled.shiftState = ReadShiftState();
    }
    const int length = static_cast<int>(field.Text.size());
    const int maxLen = field.MaxLen;
    const bool overwrite = (polled.shiftState & kShiftInsert) != 0;
    const Key key = polled.key;
    int pos = field.Pos;
    if (key.extended) {
      switch (key.ch) {
        case platform::Scan::kHome:
          pos = 1;
          break;
        case platform::Scan::kEnd:
          pos = length + 1;
          break;
        case platform::Scan::kRight:
          if (pos < maxLen) ++pos;
          if (length < pos && length < maxLen) field.Text.push_back(' ');
          break;
        case platform::Scan::kLeft:
          if (pos > 1) --pos;
          break;
        case platform::Scan::kDelete:
          if (pos <= length) field.Text.erase(static_cast<size_t>(pos - 1), 1);
          break;
        default:
          break;
      }
    } else if (key.ch == kKeyBackspace) {
      if (pos > 1) {
        field.Text.erase(static_cast<size_t>(pos - 2), 1);
        --pos;
      }
    } else if (key.ch == kKeyEnter) {
      done = true;
    } else if (key.ch == kKeyEsc) {
      field.Text = field.StartText;
      done = true;
    } else if (!overwrite) {
      if (length < maxLen && pos <= maxLen) {
        field.Text.insert(static_cast<size_t>(pos - 1), 1, TypedChar(key.ch));
        ++pos;
      }
    } else if (pos <= maxLen) {
      if (pos == length + 1) {
        field.Text.push_back(TypedChar(key.ch));
      } else {
        field.Text[static_cast<size_t>(pos - 1)] = TypedChar(key.ch);
      }
      ++pos;
    }
    field.Pos = static_cast<int16_t>(pos);
    // Redraw after every key, also one that changed nothing.
    const int newLength = static_cast<int>(field.Text.size());
    platform::GotoXY(field.X, field.Y);
    platform::Write(field.Text);
    if (maxLen > newLength) platform::Write(std::string(static_cast<size_t>(maxLen - newLength), ' '));
    platform::GotoXY(field.X + field.Pos - 1, field.Y);
  }
  return field.Text;
}

std::string EditReportField(ReportField which) {
  FieldEditor field;
  if (which == ReportField::kSub) {
    InitField(24, 12, rules::ReportSub(Rules), rules::kReportSubCapacity, field);
  } else {
    InitField(15, 13, rules::ReportAddressee(Rules), rules::kReportAddresseeCapacity, field);
  }
  std::string text = EditField(field);
  hostdata::Trim(text);
  return console::UpperCase(text);
}

}  // namespace editor
