// The host's packed form of a line of message text, used in bases whose PackText is set.
//
// Three line-local steps, in this order over the whole line:
//   letter groups  a code 3..31 (never 13 or 26) in place of its DigramTable text; only when the
//                  line holds no byte of 3..12, 14..25 or 27..31 of its own
//   runs           four or more equal bytes with at least one byte behind the fourth become
//                  1, length (4..255, 0 standing for 13), the repeated byte
//   blanks         a blank and the byte after it become that byte plus 128; only when the line
//                  holds no byte above 127; a final blank stays
// and a leading PackFlags byte: 4 letter groups replaced, 2 blanks folded, 6 both, absent when
// neither was done. Bytes 13 (the line end of the text stream) and 26 (Ctrl-Z) never come out
// of the packing.
//
// Two guards keep a packed line reading back as the line given:
//   - a run of 26 or 32 bytes is stored as a run one shorter followed by the repeated byte
//     itself, because a length byte of 26 would be a Ctrl-Z in the stream and one of 32 a blank
//     that the blank step folds into the repeated byte;
//   - the bytes 0, 1 and 2 are dropped from the line first: 1 starts a run and 2 is the folding
//     mark in the packed form, which the host's reader decodes in every packed line whatever
//     its flag byte says, so no packed line can carry them (0 goes with them, being the stored
//     form of a run length of 13).
#pragma once

#include <cstdint>
#include <string>

namespace posting {

constexpr uint8_t kRunMark = 1;
constexpr uint8_t kFoldMark = 2;
constexpr uint8_t kFlagLetterGroups = 4;
constexpr uint8_t kFlagBlanks = 2;

// The letter group that code 3..31 stands for; "" for 13, 26 and codes outside 3..31.
const char* DigramText(uint8_t code);

// Packs the line (at most 255 bytes) in place. The result is never longer than the line.
void PackLine(std::string& line);

}  // namespace posting
