// Unpacking a line of the host's packed text (see unpack_text.h).
#include "posting/unpack_text.h"

#include <cstdint>

#include "posting/pack_text.h"

namespace posting {

// Works in one pass: an optional flag byte sets the decoding for the whole line, then each byte is
// unfolded, tested for a run and expanded.
std::string UnpackLine(const std::string& packed) {
  size_t i = 0;
  uint8_t flags = 0;
  if (!packed.empty()) {
    const uint8_t first = static_cast<uint8_t>(packed[0]);
    // Any other first byte is already text, so i stays 0 and both decodings stay off.
    if (first == kFlagBlanks || first == kFlagLetterGroups || first == (kFlagBlanks | kFlagLetterGroups)) {
      flags = first;
      i = 1;
    }
  }
  const bool groups = (flags & kFlagLetterGroups) != 0;
  const bool blanks = (flags & kFlagBlanks) != 0;
  auto expand = [&](uint8_t b) -> std::string {
    const char* group = groups ? DigramText(b) : "";
    if (group[0] != '\0') return group;
    return std::string(1, static_cast<char>(b));
  };
  // Yields 0 past the end, so a run cut short never reads outside packed.
  auto next = [&]() -> uint8_t { return i < packed.size() ? static_cast<uint8_t>(packed[i++]) : 0; };
  std::string out;
  while (i < packed.size()) {
    uint8_t b = next();
    for (;;) {
      // Unfolding comes before the run test, because 129 is a blank followed by a run mark.
      if (blanks && b >= 128) {
        out += ' ';
        b = static_cast<uint8_t>(b - 128);
      }
      if (b != kRunMark) {
        out += expand(b);
        break;
      }
      int length = next();
      if (length == 0) length = 13;
      const uint8_t repeated = next();
      if (blanks && repeated >= 128) {  // a run of blanks: the byte behind it comes folded
        out.append(static_cast<size_t>(length), ' ');
        b = static_cast<uint8_t>(repeated - 128);
        // The unfolded byte may itself open a run: with blanks folded, 1, 3, 129, 5, 65 gives
        // three blanks, then five 'A'.
        if (b == kRunMark) continue;
        out += expand(b);
        break;
      }
      for (int k = 0; k < length; ++k) out += expand(repeated);
      break;
    }
  }
  return out;
}

}  // namespace posting
