// The console's line input, for the create question at start-up and the listing's file name.
#pragma once

#include <cstddef>
#include <string>

namespace editor {

// Reads a line from the keyboard: typed characters are echoed at the cursor, Backspace removes
// the last one from the line and the screen, Enter ends the line and the screen line. Esc gives
// the line up: it ends the screen line and answers "", as an empty line does, so that Esc at a
// question goes back as Enter does. Extended keys and the other control keys are ignored. At
// most maxLen characters are taken.
std::string ReadLine(size_t maxLen);

}  // namespace editor
