// Tests of the keyboard: the escape-sequence decoder, typed UTF-8, and keys read through a pipe
// in the BIOS model (0 and the scan code for extended keys, the Insert bit of the shift state).
#include "platform/keyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace {

using namespace platform;

std::vector<int> Bytes(const DecodedKey& key) {
  return std::vector<int>(key.bytes, key.bytes + key.count);
}

TEST(KeyDecoder, SequencesOfRealTerminals) {
  struct Case {
    const char* input;
    std::vector<int> bios;
    size_t length = 0;  // 0: all of input
  } cases[] = {
      // cursor keys, normal and application mode
      {"\x1b[A", {0, 72}}, {"\x1b[B", {0, 80}}, {"\x1b[C", {0, 77}}, {"\x1b[D", {0, 75}},
      {"\x1bOA", {0, 72}}, {"\x1bOB", {0, 80}}, {"\x1bOC", {0, 77}}, {"\x1bOD", {0, 75}},
      // Home and End in all their forms
      {"\x1b[H", {0, 71}}, {"\x1b[1~", {0, 71}}, {"\x1b[7~", {0, 71}}, {"\x1bOH", {0, 71}},
      {"\x1b[F", {0, 79}}, {"\x1b[4~", {0, 79}}, {"\x1b[8~", {0, 79}}, {"\x1bOF", {0, 79}},
      {"\x1b[2~", {0, 82}}, {"\x1b[3~", {0, 83}}, {"\x1b[5~", {0, 73}}, {"\x1b[6~", {0, 81}},
      // function keys: xterm, rxvt/screen, the Linux console
      {"\x1bOP", {0, 59}}, {"\x1bOQ", {0, 60}}, {"\x1bOS", {0, 62}}, {"\x1b[11~", {0, 59}},
      {"\x1b[12~", {0, 60}}, {"\x1b[15~", {0, 63}}, {"\x1b[17~", {0, 64}},
      {"\x1b[21~", {0, 68}}, {"\x1b[[A", {0, 59}}, {"\x1b[[B", {0, 60}}, {"\x1b[[E", {0, 63}},
      // modifiers dropped
      {"\x1b[1;5A", {0, 72}}, {"\x1b[3;2~", {0, 83}}, {"\x1b[1;2Q", {0, 60}},
      // single bytes
      {"\x7f", {8}}, {"\x08", {8}}, {"\r", {13}}, {"\n", {13}}, {"\x03", {3}}, {"a", {'a'}},
      {"\x1bOM", {13}},
      // typed UTF-8
      {"\xC3\xA9", {0x82}}, {"\xE2\x96\x88", {0xDB}}, {"\xE2\x82\xAC", {'?'}},
      {"\xFF", {'?'}, 1}, {"\xC3x", {'?'}, 1},
      // sequences that stand for no key are swallowed whole
      {"\x1b[200~", {}}, {"\x1b[<0;3;4M", {}}, {"\x1bOz", {}},
  };
  for (const Case& c : cases) {
    const std::string input = c.input;
    const DecodedKey key = DecodeKey(input + "z", false);  // a following key is not taken
    EXPECT_EQ(Bytes(key), c.bios) << input.substr(1);
    EXPECT_EQ(key.length, c.length != 0 ? c.length : input.size()) << input.substr(1);
  }
}

TEST(KeyDecoder, UnfinishedSequencesWaitUnlessNothingMoreComes) {
  struct Case {
    const char* input;
    std::vector<int> whenComplete;
    size_t lengthWhenComplete;
  } cases[] = {
      {"\x1b", {27}, 1},   {"\x1b[", {}, 2},   {"\x1bO", {27}, 1},
      {"\x1b[1", {}, 3},   {"\x1b[[", {}, 3},  {"\xE2\x96", {'?'}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeKey(c.input, false).length, 0u) << c.input + 1;
    const DecodedKey key = DecodeKey(c.input, true);
    EXPECT_EQ(Bytes(key), c.whenComplete) << c.input + 1;
    EXPECT_EQ(key.length, c.lengthWhenComplete) << c.input + 1;
  }
  // Esc followed by something that is no sequence: the Esc key, then that key on its own.
  const DecodedKey escape = DecodeKey("\x1bx", false);
  EXPECT_EQ(Bytes(escape), std::vector<int>{27});
  EXPECT_EQ(escape.length, 1u);
}

class KeyPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    KeyboardUseInput(fds_[0]);
  }
  void TearDown() override {
    KeyboardUseInput(STDIN_FILENO);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fds_[2] = {-1, -1};
};

TEST_F(KeyPipeTest, KeysArriveInTheBiosModel) {
  EXPECT_FALSE(KeyPressed());
  Type("\x1b[Aa\x1b[2~\xC3\xBC\x7f\r\x1b[3~\x1b");
  std::vector<int> read;
  while (KeyPressed()) read.push_back(ReadKey());
  EXPECT_EQ(read, (std::vector<int>{0, 72, 'a', 0, 82, 0x81, 8, 13, 0, 83, 27}));
  EXPECT_EQ(ShiftState() & 0x80, 0x80);  // Insert toggled on
  Type("\x1b[2~");
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(ShiftState() & 0x80, 0);
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_TRUE(KeyPressed());  // the scan code is still waiting
  EXPECT_EQ(ReadKey(), 82);
  EXPECT_FALSE(KeyPressed(1));
}

TEST_F(KeyPipeTest, EndOfInputEndsTheProgramAsAHangUp) {
  Type("x");
  close(fds_[1]);
  fds_[1] = -1;
  const int input = fds_[0];
  testsupport::ChildResult result = testsupport::RunChild([input] {
    KeyboardUseInput(input);
    if (ReadKey() != 'x') _exit(97);
    if (KeyPressed(1)) _exit(98);
    ReadKey();  // nothing will ever come: ends instead of waiting for ever
    _exit(99);
  });
  EXPECT_EQ(result.exitCode, 128 + SIGHUP);
}

}  // namespace
