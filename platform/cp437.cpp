// Code page 437 <-> Unicode, and the UTF-8 coding the terminal speaks.
//
// The host keeps every text as code page 437 bytes; the terminal shows UTF-8. The table gives
// each of the 256 bytes its Unicode character as the PC's character generator draws it: the
// control bytes 1..31 and 7Fh as their graphic forms (the video memory shows them that way),
// 0 as a blank, 80h..FFh as the accented letters, box drawing, blocks (DBh..DFh) and symbols.
#include "platform/cp437.h"

#include <utility>

namespace platform {
namespace {

constexpr char32_t kTable[256] = {
    // 00h..1Fh: the graphic forms of the control bytes
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    // 20h..7Fh: ASCII, 7Fh the house
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    // 80h..AFh: letters and symbols
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    // B0h..DFh: shades, box drawing, blocks
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // E0h..FFh: Greek and mathematics
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Characters that look the same as a code page 437 glyph but have another code point in
// Unicode; typed or pasted text uses them as often as the table's own.
struct Alias {
  char32_t ch;
  uint8_t byte;
};
constexpr Alias kAliases[] = {
    {0x03B2, 0xE1},  // Greek beta for the sharp s glyph
    {0x03BC, 0xE6},  // Greek mu for the micro sign
    {0x2126, 0xEA},  // ohm sign
    {0x2211, 0xE4},  // n-ary summation
    {0x2208, 0xEE},  // element of
    {0x03D5, 0xED},  // phi symbol
    {0x2205, 0xED},  // empty set
    {0x00F8, 0xED},  // o with stroke
};

}  // namespace

char32_t Cp437ToUnicode(uint8_t byte) { return kTable[byte]; }

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (char c : cp437) AppendUtf8(out, kTable[static_cast<uint8_t>(c)]);
  return out;
}

uint8_t UnicodeToCp437(char32_t ch) {
  if (ch < 0x80) return static_cast<uint8_t>(ch);  // ASCII and the control bytes as they are
  for (int byte = 0x80; byte < 256; ++byte) {
    if (kTable[byte] == ch) return static_cast<uint8_t>(byte);
  }
  for (int byte = 1; byte < 32; ++byte) {
    if (kTable[byte] == ch) return static_cast<uint8_t>(byte);
  }
  if (ch == kTable[0x7F]) return 0x7F;
  for (const Alias& alias : kAliases) {
    if (alias.ch == ch) return alias.byte;
  }
  return '?';
}

int Utf8SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool DecodeUtf8(std::string_view utf8, size_t& pos, char32_t& ch) {
  if (pos >= utf8.size()) return false;
  const uint8_t lead = static_cast<uint8_t>(utf8[pos]);
  const int length = Utf8SequenceLength(lead);
  if (length == 0 || pos + length > utf8.size()) return false;
  if (length == 1) {
    ch = lead;
    ++pos;
    return true;
  }
  char32_t value = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const uint8_t next = static_cast<uint8_t>(utf8[pos + i]);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past the last plane are not characters.
  static constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return false;
  }
  ch = value;
  pos += length;
  return true;
}

void AppendUtf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

bool Utf8ToCp437(std::string_view utf8, std::string& out) {
  std::string converted;
  converted.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t ch = 0;
    if (!DecodeUtf8(utf8, pos, ch)) return false;
    converted += static_cast<char>(UnicodeToCp437(ch));
  }
  out = std::move(converted);
  return true;
}

bool IsTextControl(uint8_t byte, bool lineStart) {
  switch (byte) {
    case 0: case 1: case 2: case 7: case 8: case 10: case 12: case 13: case 26: case 27:
      return true;
    case 4: case 6:
      return lineStart;
    default:
      return false;
  }
}

int ReplaceTextControls(std::string& line) {
  int replaced = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (IsTextControl(static_cast<uint8_t>(line[i]), i == 0)) {
      line[i] = '?';
      ++replaced;
    }
  }
  return replaced;
}

}  // namespace platform
