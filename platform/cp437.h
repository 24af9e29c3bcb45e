// Code page 437, the host's character set, and UTF-8, the terminal's and Linux editors'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The Unicode character of a code page 437 byte (control bytes 1..31 as their graphic forms
// where the terminal shows them; 0 as a blank).
char32_t Cp437ToUnicode(uint8_t byte);
std::string Cp437ToUtf8(std::string_view cp437);
// The code page 437 byte of a Unicode character, or '?' when it has none.
uint8_t UnicodeToCp437(char32_t ch);
// Converts valid UTF-8 to code page 437 and answers true; leaves out untouched and answers
// false when text is not valid UTF-8.
bool Utf8ToCp437(std::string_view utf8, std::string& out);

// Whether a byte may not stand in stored text at this place: the bytes that the host's message
// format or a DOS reader acts on (0; 1 and 2, which the packed form uses; BEL, BS, LF, FF, CR,
// Ctrl-Z, ESC) anywhere, and 4 and 6, the packed form's flag bytes, at the start of a line.
bool IsTextControl(uint8_t byte, bool lineStart);
// Every byte of a line that may not stand in stored text becomes '?'. Answers how many did.
int ReplaceTextControls(std::string& line);

// UTF-8 pieces, shared with the keyboard: the length of the sequence a lead byte starts (0 for a
// byte that cannot start one), one character decoded at pos (pos moves past it; false on a
// malformed, overlong or surrogate sequence, pos unchanged), and one character appended.
int Utf8SequenceLength(uint8_t lead);
bool DecodeUtf8(std::string_view utf8, size_t& pos, char32_t& ch);
void AppendUtf8(std::string& out, char32_t ch);

}  // namespace platform
