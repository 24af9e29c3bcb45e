// glentaro /READ=SUB and /READ=SUB:N: what a subboard holds, read at a Linux prompt without a
// node. /READ=SUB lists the newest messages (number, date, from, to, subject), /READ=SUB:N
// shows message N as text (unpacked, without the host's colour codes, in UTF-8); on a terminal
// a page at a time. Nothing is written anywhere, GLENTARO.LOG included.
#pragma once

#include <string>

namespace run {

// The newest messages /READ=SUB lists.
constexpr size_t kReadListCount = 50;

// Reads the base and shows it; answers the exit code of the program's end (0, or 1 when the base
// or message is not there or the value is refused).
int ReadMessages(const std::string& value);

}  // namespace run
