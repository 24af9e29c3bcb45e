// The host's packed form of a line of message text read back: the reverse of PackLine
// (pack_text.h), for reading what a base holds.
#pragma once

#include <string>

namespace posting {

// One packed line, unpacked: the leading flag byte (2 blanks folded, 4 letter groups, 6 both),
// letter groups, runs (1, length or 0 for 13, byte) and folded blanks.
std::string UnpackLine(const std::string& packed);

}  // namespace posting
