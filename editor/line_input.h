// The console's line input, for the create question at start-up and the listing's file name.
#pragma once

#include <cstddef>
#include <string>

namespace editor {

// Reads a line from the keyboard: typed characters are echoed at the cursor, Backspace removes
// the last one from the line and the screen, Enter ends the line and the screen line. Extended
// keys and the other control keys are ignored. At most maxLen characters are taken.
std::string ReadLine(size_t maxLen);

}  // namespace editor
