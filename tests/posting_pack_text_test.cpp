// Tests of PackLine: the worked examples of the host's packed form, the run lengths that would
// be misread (26, 32), the dropped mark bytes 0, 1, 2, and a read-back of many lines through a
// model of the host's reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "posting/pack_text.h"
#include "tests/support/message_reader.h"

namespace {

using Bytes = std::vector<int>;

// Takes bytes as ints so that values above 127 can be written plainly in the tables.
std::string FromBytes(const Bytes& bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
// The cast to uint8_t keeps high bytes positive where char is signed: 200 would otherwise come
// back as -56.
Bytes ToBytes(const std::string& s) {
  Bytes bytes;
  for (char c : s) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}
// PackLine changes its argument in place, so it is given a copy.
Bytes Packed(const std::string& line) {
  std::string s = line;
  posting::PackLine(s);
  return ToBytes(s);
}

// What the host's reader makes of a packed line.
std::string Unpack(const std::string& packed) { return testsupport::UnpackLine(packed); }

struct PackCase {
  const char* what;
  std::string line;
  Bytes expected;
};

// A leading 4 marks replaced letter groups, 2 marks blanks merged into the next byte by adding
// 128, and 6 marks both. In "hello world" the byte 247 is 'w' (119) + 128. A run is 1, count,
// byte, with count 0 standing for 13. Runs are coded before blanks are merged: "a    b" becomes
// 97, 1, 4, 32, 98, and then 32, 98 turns into 226.
TEST(PackLine, WorkedExamples) {
  const std::vector<PackCase> cases = {
      {"empty line", "", {}},
      {"the", "the", {4, 28}},
      {"hello world", "hello world", {6, 4, 108, 108, 111, 247, 11, 108, 100}},
      {"and then", "and then", {6, 30, 156, 110}},
      {"things", "things", {4, 3, 31, 115}},
      {"Thing", "Thing", {4, 84, 104, 31}},
      {"CRT", "CRT", {4, 15, 84}},
      {"own control byte", FromBytes({'a', 7, ' ', 'b'}), {2, 97, 7, 226}},
      {"high byte keeps blanks", FromBytes({'t', 'h', 'e', ' ', 200}), {4, 28, 32, 200}},
      {"aaaaab", "aaaaab", {1, 5, 97, 98}},
      {"aaaaa", "aaaaa", {1, 5, 97}},
      {"aaaa", "aaaa", {97, 97, 97, 97}},
      {"xaaaa", "xaaaa", {120, 97, 97, 97, 97}},
      {"ten dashes", std::string(10, '-'), {1, 10, 45}},
      {"thirteen x then y", std::string(13, 'x') + "y", {1, 0, 120, 121}},
      {"255 equal letters", std::string(255, 'q'), {1, 255, 113}},
      {"run of blanks", "a    b", {2, 97, 1, 4, 226}},
      {"two blanks before x", "  x", {2, 160, 120}},
      {"final blank", "x ", {120, 32}},
  };
  for (const PackCase& c : cases) EXPECT_EQ(Packed(c.line), c.expected) << c.what;
}

// The count is lowered by one and the last byte follows by itself, so 26 x become 1, 25, x, x.
// With blanks that last byte can take part in the merging: 1, 25, 32, 32 ends as 1, 25, 160.
TEST(PackLine, RunsOf26And32KeepTheirLastByteLiteral) {
  const std::vector<PackCase> cases = {
      {"26 x", std::string(26, 'x') + "y", {1, 25, 120, 120, 121}},
      {"32 dashes", std::string(32, '-') + "y", {1, 31, 45, 45, 121}},
      {"26 blanks of a report line", "ab" + std::string(26, ' ') + "c", {2, 97, 98, 1, 25, 160, 99}},
      {"32 blanks", "a" + std::string(32, ' ') + "b", {2, 97, 1, 31, 160, 98}},
      {"26 at the end of the line", "z" + std::string(26, 'x'), {122, 1, 25, 120, 120}},
      {"27 and 33 are ordinary", std::string(27, 'x') + "-" + std::string(33, 'y') + "z",
       {1, 27, 120, 45, 1, 33, 121, 122}},
  };
  for (const PackCase& c : cases) {
    Bytes packed = Packed(c.line);
    EXPECT_EQ(packed, c.expected) << c.what;
    EXPECT_EQ(Unpack(FromBytes(packed)), c.line) << c.what;
  }
}

// The mark bytes go before runs and groups are looked for, so what stood on either side of one
// joins up: two x, a 1 and three x pack as a run of five.
TEST(PackLine, DropsTheMarkBytes0To2) {
  const std::vector<PackCase> cases = {
      {"1 between letters", FromBytes({'a', 1, 'b'}), {97, 98}},
      {"2 before a blank", FromBytes({'a', 2, ' ', 'b'}), {2, 97, 226}},
      {"0 in front of the", FromBytes({0, 't', 'h', 'e'}), {4, 28}},
      {"only mark bytes", FromBytes({0, 1, 2, 2}), {}},
      {"1 inside a run", FromBytes({'x', 'x', 1, 'x', 'x', 'x', 'y'}), {1, 5, 120, 121}},
  };
  for (const PackCase& c : cases) EXPECT_EQ(Packed(c.line), c.expected) << c.what;
}

// Many lines of letters, blanks, runs, high and control bytes: each reads back as the line
// without its mark bytes, never grows, and never holds a 13 or a 26.
TEST(PackLine, PackedLinesReadBackAsGiven) {
  // The seed is fixed, and values are reduced with % instead of a library distribution, so the
  // same lines come up on every platform and a failing round can be repeated.
  std::mt19937 random(20261221);
  const std::string letters = "etaoinshrdlucmfwypvbgkTHCRAEIO.,-=*";
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    size_t target = random() % 256;
    while (line.size() < target) {
      // Of 16 kinds, 0 to 8 give a letter, 9 to 11 a blank, 12 a high byte, 13 a mark byte, 14 a
      // control byte from 9 to 11, and 15 a run. No kind yields 13 or 26, so either one in a
      // packed line would come from the packing.
      int kind = static_cast<int>(random() % 16);
      char c;
      if (kind < 9) c = letters[random() % letters.size()];
      else if (kind < 12) c = ' ';
      else if (kind == 12) c = static_cast<char>(128 + random() % 128);
      else if (kind == 13) c = static_cast<char>(random() % 3);               // 0, 1, 2
      else if (kind == 14) c = static_cast<char>(line.empty() ? 'q' : 9 + random() % 3);
      else c = random() % 2 ? ' ' : letters[random() % letters.size()];
      // Runs of 4 to 43 reach both sides of the special lengths 5, 13, 26 and 32, unless the end
      // of the line cuts them short.
      size_t repeat = kind == 15 ? 4 + random() % 40 : 1;
      for (size_t k = 0; k < repeat && line.size() < target; ++k) line.push_back(c);
    }
    std::string expected;
    for (char c : line)
      if (static_cast<uint8_t>(c) > 2) expected.push_back(c);
    std::string packed = line;
    posting::PackLine(packed);
    ASSERT_LE(packed.size(), line.size());
    ASSERT_EQ(packed.find('\r'), std::string::npos) << "round " << round;
    ASSERT_EQ(packed.find('\x1a'), std::string::npos) << "round " << round;
    ASSERT_EQ(Unpack(packed), expected) << "round " << round;
  }
}

}  // namespace
