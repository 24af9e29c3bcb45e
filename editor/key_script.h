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

#include "platform/keyboard.h"

namespace editor {

// Replaces the key source by the script (which starts with the Insert bit clear).
void PlayKeys(std::string_view keys);
// The two bytes of an extended key.
std::string ExtendedKey(uint8_t scan);
bool KeysRanDry();
size_t KeysLeft();

// The keys that scripts are written with.
namespace keys {
inline const std::string kUp = ExtendedKey(platform::Scan::kUp);
inline const std::string kDown = ExtendedKey(platform::Scan::kDown);
inline const std::string kLeft = ExtendedKey(platform::Scan::kLeft);
inline const std::string kRight = ExtendedKey(platform::Scan::kRight);
inline const std::string kHome = ExtendedKey(platform::Scan::kHome);
inline const std::string kEnd = ExtendedKey(platform::Scan::kEnd);
inline const std::string kInsert = ExtendedKey(platform::Scan::kInsert);
inline const std::string kDelete = ExtendedKey(platform::Scan::kDelete);
inline const std::string kF2 = ExtendedKey(platform::Scan::kF2);
inline const std::string kF3 = ExtendedKey(61);
inline const std::string kF5 = ExtendedKey(platform::Scan::kF5);
inline const std::string kBackspace = "\b";
inline const std::string kEnter = "\r";
inline const std::string kEsc = "\x1b";
}  // namespace keys

}  // namespace editor
