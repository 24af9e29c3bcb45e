// The field editor, WaitKey and the line input, driven by a key script on the cell model.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "editor/editor_state.h"
#include "editor/field_editor.h"
#include "editor/key_script.h"
#include "editor/line_input.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace {

using editor::ExtendedKey;
namespace Scan = platform::Scan;

using namespace editor::keys;

// Calls EditField, EditReportField, WaitKey and ReadLine directly with scripted keys and checks
// the returned text, the cursor and the cells on the screen. The script is loaded with PlayKeys
// first, and the routine under test then takes its keys from it. Keys left over mean that an edit
// ended too early, and a dry script means that it asked for too many; the fixture checks for a dry
// script after each test.
std::string Repeat(const std::string& keys, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += keys;
  return all;
}

// Columns count from 1, the string index from 0.
std::string TextAt(int column, int row, int count) { return platform::RowText(row).substr(column - 1, count); }

class FieldEditorTest : public ::testing::Test {
 protected:
  std::string capture_;   // the terminal output of the plain screen, unused
  void SetUp() override {
    platform::ScreenReset(false, &capture_);
    console::SetProgram(console::Program::kGlentcfg);
    editor::Rules = rules::RuleConfig{};
  }
  // The dry check comes before the switch to the real keyboard, while the script is still the
  // source of keys.
  void TearDown() override {
    EXPECT_FALSE(editor::KeysRanDry()) << "the script ended before the editor was done";
    editor::UsePlatformKeyboard();
  }
};

TEST_F(FieldEditorTest, KeyTable) {
  struct Case {
    const char* what;
    std::string initial;
    uint8_t maxLen;
    std::string keys;        // ends the edit with Enter unless it ends with Esc
    std::string text;        // returned
    // Counts from 1, so a cursor behind a text of n characters is at n + 1.
    int pos;                 // cursor position in the text afterwards
  };
  // Editing starts in insert mode with the cursor behind the text. Typing can take it to MaxLen +
  // 1, but Right stops at MaxLen: "AB" with ten Rights ends at 8 with six blanks added. Esc brings
  // back the text but not the cursor, so "  joe" and Esc returns an empty text with Pos at 6.
  const Case cases[] = {
      {"typing appends in insert mode", "", 8, "ab", "ab", 3},
      {"insert refused at 8 characters", "ABCDEFGH", 8, "XY", "ABCDEFGH", 9},
      {"insert in the middle", "ACD", 8, kHome + kRight + "B", "ABCD", 3},
      {"insert refused when full even in the middle", "ABCDEFGH", 8, kHome + "X", "ABCDEFGH", 1},
      {"overwrite replaces until past the end", "ABC", 8, kInsert + kHome + "12345678XY", "12345678", 9},
      {"overwrite on a full field", "ABCDEFGH", 8, kInsert + kLeft + kLeft + "xyz", "ABCDEFxy", 9},
      {"Insert twice is insert again", "AC", 8, kInsert + kInsert + kLeft + "B", "ABC", 3},
      {"Right appends blanks up to MaxLen", "AB", 8, Repeat(kRight, 10), "AB      ", 8},
      {"Right inside the text moves only", "ABC", 8, kHome + kRight + kRight, "ABC", 3},
      {"Left stops at 1", "AB", 8, Repeat(kLeft, 5), "AB", 1},
      {"Home and End", "ABC", 8, kHome + "x" + kEnd + "y", "xABCy", 6},
      {"Delete at the cursor", "ABCD", 8, kHome + kDelete + kRight + kDelete, "BD", 2},
      {"Delete at the end does nothing", "ABC", 8, kDelete, "ABC", 4},
      {"Backspace before the cursor", "ABCD", 8, kLeft + kBackspace, "ABD", 3},
      {"Backspace at 1 does nothing", "AB", 8, kHome + kBackspace, "AB", 1},
      {"other extended keys do nothing", "AB", 8, ExtendedKey(Scan::kF2) + ExtendedKey(Scan::kUp), "AB", 3},
      // Bytes that would act as controls in the host's texts are taken as "?"; others stay.
      {"control characters become ?", "", 8, std::string("\x01\x1a\x07\x03\x7f", 5), "??" "?\x03\x7f", 6},
      {"Esc restores the start text", "MAIL", 8, kHome + "XY" + kDelete + kEsc, "MAIL", 3},
      {"Esc after blanks restores", "", 25, "  joe" + kEsc, "", 6},
      {"25 characters for the addressee", "", 25, Repeat("a", 26), std::string(25, 'a'), 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ScreenReset(false, &capture_);
    std::string keys = c.keys;
    // The size test keeps substr from being called with a wrapped-around index on an empty script.
    // Without the added Enter the edit would run out of keys.
    if (keys.size() < kEsc.size() || keys.substr(keys.size() - 1) != kEsc) keys += kEnter;
    editor::PlayKeys(keys);
    editor::FieldEditor field;
    editor::InitField(24, 12, c.initial, c.maxLen, field);
    EXPECT_EQ(editor::EditField(field), c.text);
    EXPECT_EQ(field.Pos, c.pos);
    EXPECT_EQ(editor::KeysLeft(), 0u);
    EXPECT_FALSE(editor::KeysRanDry());
  }
}

TEST_F(FieldEditorTest, OverwriteRefusedOnceTheCursorPassedColumn31) {
  editor::PlayKeys(kInsert + "12345678" + "9" + kEnter);
  editor::FieldEditor field;
  editor::InitField(24, 12, "", 8, field);
  EXPECT_EQ(editor::EditField(field), "12345678");
  // Eight characters from column 24 end at 31, so the cursor rests at 32 and the "9" is refused
  // there.
  EXPECT_EQ(platform::WhereX(), 32);
  EXPECT_EQ(platform::WhereY(), 12);
  EXPECT_EQ(TextAt(24, 12, 9), "12345678 ");
}

TEST_F(FieldEditorTest, RedrawWritesTheTextAndBlanksToMaxLen) {
  // Cells behind the field show what the redraw touches.
  platform::GotoXY(20, 12);
  // Covers columns 20 to 39, on both sides of the field.
  platform::Write(std::string(20, 'x'));
  struct Case {
    std::string initial;
    std::string keys;
    std::string shown;   // columns 24..32 after the edit
    int cursorX;
  };
  // Column 32 lies just behind an eight-character field and has to keep its x. The cursor is at 23
  // + Pos: in the last case Left and Backspace take it from 9 to 7, which is column 30.
  const Case cases[] = {
      {"ABCDEFGH", "", "ABCDEFGHx", 32},     // 8 characters: no trailing blanks
      {"ABC", "", "ABC     x", 27},          // 3: five blanks
      {"ABCD", kHome + kDelete, "BCD     x", 24},   // a shorter text leaves nothing behind
      {"ABCDEFGH", kLeft + kBackspace, "ABCDEFH x", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial + "/" + std::to_string(c.keys.size()));
    platform::GotoXY(24, 12);
    // Refills only the field and the cell behind it; columns 20 to 23 keep the first fill, so
    // damage there stays visible through all cases.
    platform::Write(std::string(9, 'x'));
    editor::FieldEditor field;
    editor::InitField(24, 12, c.initial, 8, field);
    // The last keys change nothing; they are redrawn all the same.
    editor::PlayKeys(c.keys + ExtendedKey(Scan::kF5) + kEnter);
    editor::EditField(field);
    EXPECT_EQ(TextAt(24, 12, 9), c.shown);
    EXPECT_EQ(TextAt(20, 12, 4), "xxxx");
    EXPECT_EQ(platform::WhereX(), c.cursorX);
  }
}

TEST_F(FieldEditorTest, EditReportFieldTrimsAndUpperCases) {
  struct Case {
    editor::ReportField which;
    std::string stored;
    std::string keys;
    std::string result;
    int column, row;
  };
  // Blanks go from both ends but stay inside the text, as in "THE SYSOP". Blanks added with Right
  // are trimmed as well. Upper-casing changes the "t" and leaves the bytes 0x82 as they are.
  const Case cases[] = {
      {editor::ReportField::kSub, "", "  mail " + kEnter, "MAIL", 24, 12},
      {editor::ReportField::kSub, "AB", Repeat(kRight, 9) + kEnter, "AB", 24, 12},
      {editor::ReportField::kSub, "OLD", "xy" + kEsc, "OLD", 24, 12},
      {editor::ReportField::kAddressee, "SYSOP", kHome + "the " + kEnter, "THE SYSOP", 15, 13},
      {editor::ReportField::kAddressee, "", std::string("\x82t\x82", 3) + kEnter, std::string("\x82T\x82", 3), 15, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    platform::ScreenReset(false, &capture_);
    // Only the field under test gets a text, so a mix-up of the two would return the wrong result.
    rules::SetReportSub(editor::Rules, c.which == editor::ReportField::kSub ? c.stored : "");
    rules::SetReportAddressee(editor::Rules, c.which == editor::ReportField::kAddressee ? c.stored : "");
    editor::PlayKeys(c.keys);
    EXPECT_EQ(editor::EditReportField(c.which), c.result);
    EXPECT_EQ(platform::WhereY(), c.row);
    // The caller stores the result: the field editor changes nothing in the rules.
    EXPECT_EQ(c.which == editor::ReportField::kSub ? rules::ReportSub(editor::Rules)
                                                   : rules::ReportAddressee(editor::Rules),
              c.stored);
  }
}

TEST_F(FieldEditorTest, WaitKeyDeliversExtendedKeysAsScanCodes) {
  // An extended key is a 0 byte followed by its scan code. The lone 0 is built by count, because a
  // "\\0" literal would be taken as an empty string.
  editor::PlayKeys("a" + ExtendedKey(Scan::kF2) + std::string(1, '\0') + "\x1b");
  editor::Key key = editor::WaitKey();
  EXPECT_EQ(key.ch, 'a');
  EXPECT_FALSE(key.extended);
  key = editor::WaitKey();
  EXPECT_EQ(key.ch, Scan::kF2);
  EXPECT_TRUE(key.extended);
  // 0 then 27 is the extended key with scan code 27, never Esc.
  key = editor::WaitKey();
  EXPECT_EQ(key.ch, 27);
  EXPECT_TRUE(key.extended);
}

TEST_F(FieldEditorTest, ReadLineEchoesAndTakesBackspace) {
  platform::GotoXY(1, 5);
  platform::Write("Filename:");
  editor::PlayKeys("ab" + kBackspace + "c" + kLeft + "\x01" + "d" + kEnter);
  EXPECT_EQ(editor::ReadLine(255), "acd");
  EXPECT_EQ(TextAt(1, 5, 13), "Filename:acd ");
  EXPECT_EQ(platform::WhereY(), 6);
  EXPECT_EQ(platform::WhereX(), 1);

  // Backspace over a line that wrapped takes the characters off the line; those echoed in the
  // row above stay in view.
  platform::GotoXY(78, 8);
  editor::PlayKeys("wxyz" + kBackspace + kBackspace + kBackspace + "Q" + kEnter);
  EXPECT_EQ(editor::ReadLine(255), "wQ");
  EXPECT_EQ(TextAt(78, 8, 3), "wxy");
  EXPECT_EQ(TextAt(1, 9, 2), "Q ");

  editor::PlayKeys("yes" + kEnter);
  EXPECT_EQ(editor::ReadLine(2), "ye");

  editor::PlayKeys(kBackspace + kEnter);
  EXPECT_EQ(editor::ReadLine(255), "");

  // Esc gives up what was typed: the answer is empty, and the next line starts afresh.
  platform::GotoXY(1, 12);
  editor::PlayKeys("list1.txt\x1b" + std::string("n") + kEnter);
  EXPECT_EQ(editor::ReadLine(255), "");
  EXPECT_EQ(platform::WhereY(), 13);
  EXPECT_EQ(editor::ReadLine(255), "n");
}

}  // namespace
