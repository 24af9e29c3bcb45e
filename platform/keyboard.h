// The keyboard in the BIOS model, on a terminal in raw mode.
//
// A key is a character, or for an extended key the character 0 followed by its scan code, as
// the keyboard BIOS delivers it: Home 71, Up 72, PgUp 73, Left 75, Right 77, End 79, Down 80,
// PgDn 81, Insert 82, Delete 83, F1..F10 59..68. Terminal escape sequences (xterm, the Linux
// console, tmux, screen; application and normal cursor-key modes) are decoded in one place.
// Typed UTF-8 characters arrive as their code page 437 byte ("?" when there is none).
// The Insert key toggles the insert bit (bit 7) of the shift state, as the keyboard BIOS does.
//
// Raw mode is a pair (KeyboardInit / the exit step that restores the terminal mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

namespace Scan {
constexpr uint8_t kF1 = 59, kF2 = 60, kF5 = 63, kF10 = 68;
constexpr uint8_t kHome = 71, kUp = 72, kPgUp = 73, kLeft = 75, kRight = 77;
constexpr uint8_t kEnd = 79, kDown = 80, kPgDn = 81, kInsert = 82, kDelete = 83;
}  // namespace Scan

void KeyboardInit();        // raw mode when standard input is a terminal; registers the restore
void KeyboardRestore();     // back to the mode found at start

// True when a key (or the second byte of an extended key) is waiting. With waitMs > 0 it may
// wait that long for one, so that polling loops do not spin the processor.
bool KeyPressed(int waitMs = 0);
// Reads one byte of a key, waiting for it: 0 then the scan code for an extended key.
uint8_t ReadKey();
// The keyboard BIOS shift flags; bit 7 is Insert active.
uint8_t ShiftState();

// The decoder, one key at the start of input: length is the number of bytes it took, 0 when
// input holds only the beginning of a sequence that may still go on (never when complete says
// that nothing more is coming); count is the number of BIOS bytes (0 for a sequence that stands
// for no key, 1 for a character, 2 for 0 and a scan code).
struct DecodedKey {
  size_t length = 0;
  int count = 0;
  uint8_t bytes[2] = {0, 0};
};
DecodedKey DecodeKey(std::string_view input, bool complete);

// For tests: keys come from this descriptor (a pipe) instead of standard input, with the
// decoder's state and the shift state fresh.
void KeyboardUseInput(int fd);

}  // namespace platform
