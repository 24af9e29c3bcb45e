// The console's line input with echo and Backspace.
#include "editor/line_input.h"

#include "editor/field_editor.h"
#include "platform/screen.h"

namespace editor {

namespace {

// Takes the last echoed character off the screen with backspace, blank, backspace: that works
// also before the program has taken the screen over, when text streams where the shell left the
// cursor. A character echoed in the row above (the line wrapped) stays in view.
void EraseEchoedCharacter() {
  if (platform::WhereX() > 1) platform::Write("\b \b");
}

}  // namespace

std::string ReadLine(size_t maxLen) {
  std::string line;
  for (;;) {
    Key key = WaitKey();
    if (key.extended) continue;
    if (key.ch == kKeyEnter) break;
    if (key.ch == kKeyEsc) {
      line.clear();
      break;
    }
    if (key.ch == kKeyBackspace) {
      if (!line.empty()) {
        line.pop_back();
        EraseEchoedCharacter();
      }
      continue;
    }
    if (key.ch < 32) continue;
    if (line.size() >= maxLen) continue;
    line.push_back(static_cast<char>(key.ch));
    platform::Write(std::string(1, static_cast<char>(key.ch)));
  }
  platform::WriteLn();
  return line;
}

}  // namespace editor
