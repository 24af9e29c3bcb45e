// A key source that plays a prepared sequence of keys, so that the field editor, the key loop
// and the listing's questions can be driven without a terminal (tests use it as the platform's
// fault injection is used for files).
//
// Keys are given as the keyboard BIOS delivers them: a character, or 0 and the scan code of an
// extended key. The Insert key toggles the Insert bit of the shift state as it is read, as the
// BIOS does. When the script has run out, every read answers Enter and KeysRanDry() turns true,
// so a test that waits for more keys than it gave ends instead of hanging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace editor {

// Replaces the key source by the script (which starts with the Insert bit clear).
void PlayKeys(std::string_view keys);
// The two bytes of an extended key.
std::string ExtendedKey(uint8_t scan);
bool KeysRanDry();
size_t KeysLeft();

}  // namespace editor
