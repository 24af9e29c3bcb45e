// The size of the terminal that standard output goes to, in character cells.
#pragma once

namespace platform {

// Columns and rows of the terminal on standard output; false when standard output is no
// terminal or the terminal does not tell (a size of 0 is not told).
bool TerminalSize(int& columns, int& rows);

}  // namespace platform
