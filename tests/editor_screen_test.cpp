// The editor's screen on the cell model: panes, titles, colours, set values and highlights.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console/console.h"
#include "editor/editor_screen.h"
#include "editor/editor_state.h"
#include "hostdata/host_config.h"
#include "platform/bytes.h"
#include "platform/screen.h"

namespace {

using editor::Pane;

// Packs a colour pair as the cells store it, with the foreground in the low four bits and the
// background above them: Attr(14, 1) is 14 | 16 = 30, yellow on blue.
uint8_t Attr(uint8_t fg, uint8_t bg) { return static_cast<uint8_t>(fg | (bg << 4)); }

// The text of count cells from (column, row).
std::string TextAt(int column, int row, int count) { return platform::RowText(row).substr(column - 1, count); }

// True when every cell of the run has this attribute.
bool AttrRun(int column, int row, int count, uint8_t attr) {
  // Stops at the first cell that differs; a count of 0 passes without looking at a cell, so the
  // count has to cover the text meant.
  for (int i = 0; i < count; ++i) {
    if (platform::CellAt(column + i, row).attr != attr) return false;
  }
  return true;
}

// The tests fill this by position in braces, so the order of the fields matters: in {"Gold
// Members", 30, -5, 1234, 200, 60, -32768, ...} the -5 is msg and the 200 is ratio. A field moved
// here would shift the values of each such list without a compile error where the types still fit.
struct DefinitionValues {
  std::string name;
  int16_t days, msg, file;
  uint8_t ratio;
  int16_t time, sessn;
  uint8_t atrb[4];
};

// Writes straight into record n of the global HostConfig, the bytes ShowSet later reads. n is not
// checked, and fields not written here keep the zeros from SetUp.
void PutDefinition(int n, const DefinitionValues& v) {
  uint8_t* def = hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * n;
  platform::PutCounted(def + hostdata::kDefNameOfs, hostdata::kDefNameCapacity, v.name);
  // The cast keeps the bit pattern of a negative number: -5 becomes 0xFFFB, stored as FB FF.
  platform::PutU16Le(def + hostdata::kDefDaysOfs, static_cast<uint16_t>(v.days));
  // The flags are one run of bits over the four bytes, and letter number k sits at bit k. A is bit
  // 1 of byte 0, H (8) is bit 0 of byte 1 and Y (25) is bit 1 of byte 3; bit 0 of byte 0 belongs
  // to no letter.
  std::memcpy(def + hostdata::kDefAtrbOfs, v.atrb, 4);
  platform::PutU16Le(def + hostdata::kDefMsgOfs, static_cast<uint16_t>(v.msg));
  platform::PutU16Le(def + hostdata::kDefFileOfs, static_cast<uint16_t>(v.file));
  def[hostdata::kDefRatioOfs] = v.ratio;
  platform::PutU16Le(def + hostdata::kDefTimeOfs, static_cast<uint16_t>(v.time));
  platform::PutU16Le(def + hostdata::kDefSessnOfs, static_cast<uint16_t>(v.sessn));
}

class EditorScreenTest : public ::testing::Test {
 protected:
  std::string capture_;   // the terminal output of the plain screen, unused
  void SetUp() override {
    platform::ScreenReset(false, &capture_);
    console::SetProgram(console::Program::kGlentcfg);
    // HostConfig and Rules are globals that outlive a test, so both are emptied here; otherwise a
    // definition or report name from one test would show up in the next.
    std::memset(hostdata::HostConfig, 0, sizeof hostdata::HostConfig);
    editor::Rules = rules::RuleConfig{};
  }
};

TEST_F(EditorScreenTest, MainScreenHasItsPanesTitlesAndColours) {
  // The report values are set before the draw, because DrawMainScreen itself puts them into the
  // report pane.
  rules::SetReportSub(editor::Rules, "MAIL");
  rules::SetReportAddressee(editor::Rules, "SYSOP");
  editor::DrawMainScreen();

  EXPECT_EQ(TextAt(45, 2, 30), "If user expires on this level:");
  EXPECT_EQ(TextAt(45, 14, 30), "Then change him to this level:");

  // Both set panes: single frame in dark grey, "Set -" in yellow on blue, the labels.
  for (int y : {4, 16}) {
    // Both panes have the same layout 12 rows apart, so positions are given from the top row y:
    // the frame runs from y to y + 6, the labels start at column 46, and the values stand at
    // columns 53 and 68.
    SCOPED_TRACE(y);
    EXPECT_EQ(platform::CellAt(45, y).ch, 0xDA);
    EXPECT_EQ(platform::CellAt(45, y).attr, Attr(8, 0));
    EXPECT_EQ(platform::CellAt(79, y).ch, 0xBF);
    EXPECT_EQ(platform::CellAt(45, y + 6).ch, 0xC0);
    EXPECT_EQ(platform::CellAt(79, y + 6).ch, 0xD9);
    EXPECT_EQ(platform::CellAt(79, y + 3).ch, 0xB3);
    EXPECT_EQ(TextAt(48, y, 5), "Set -");
    EXPECT_TRUE(AttrRun(48, y, 5, Attr(14, 1)));
    EXPECT_EQ(platform::CellAt(47, y).ch, ' ');   // a blank on each side of the title
    // The blanks beside the title are yellow on black, not on blue, so the blue run covers the
    // five characters of the title alone. The frame line goes on at column 54.
    EXPECT_EQ(platform::CellAt(47, y).attr, Attr(14, 0));
    EXPECT_EQ(platform::CellAt(53, y).ch, ' ');
    EXPECT_EQ(platform::CellAt(54, y).ch, 0xC4);
    EXPECT_EQ(TextAt(46, y + 1, 6), " Name:");
    EXPECT_EQ(TextAt(46, y + 2, 21), " Days:         Ratio:");
    EXPECT_EQ(TextAt(46, y + 3, 21), " Msg :         Time :");
    EXPECT_EQ(TextAt(46, y + 4, 21), " File:         Sessn:");
    EXPECT_EQ(TextAt(46, y + 5, 6), " Atrb:");
    EXPECT_TRUE(AttrRun(46, y + 2, 21, Attr(7, 0)));
    EXPECT_EQ(TextAt(53, y + 1, 20), std::string(20, ' '));   // drawn empty
  }

  // Report pane with the stored values in cyan.
  EXPECT_EQ(platform::CellAt(1, 11).ch, 0xDA);
  EXPECT_EQ(platform::CellAt(41, 14).ch, 0xD9);
  EXPECT_EQ(platform::CellAt(1, 11).attr, Attr(8, 0));
  EXPECT_EQ(TextAt(4, 11, 6), "Report");
  EXPECT_TRUE(AttrRun(4, 11, 6, Attr(14, 1)));
  EXPECT_EQ(TextAt(2, 12, 21), "  Sub to post report:");
  EXPECT_EQ(TextAt(2, 13, 12), "  Addressee:");
  // The blank after the value is part of the comparison, so a longer text left in the field would
  // fail; the colour check covers the letters alone.
  EXPECT_EQ(TextAt(24, 12, 5), "MAIL ");
  EXPECT_TRUE(AttrRun(24, 12, 4, Attr(3, 0)));
  EXPECT_EQ(TextAt(15, 13, 6), "SYSOP ");
  EXPECT_TRUE(AttrRun(15, 13, 5, Attr(3, 0)));

  // Commands pane: keys in light cyan, meanings in cyan.
  EXPECT_EQ(TextAt(4, 16, 8), "Commands");
  EXPECT_EQ(platform::CellAt(1, 22).ch, 0xC0);
  struct Piece {
    int column, row;
    const char* text;
    uint8_t fg;
  };
  // The pieces of a row meet end to end, trailing blanks included. In row 17 the 20 characters
  // from column 2 end at 21, and the next 19 run from 22 to 40, just before the frame at 41.
  const Piece pieces[] = {
      {2, 17, " Left/Right Arrow : ", 11}, {22, 17, "Report/Sets        ", 3},
      {2, 18, " Up/Down Arrow : ", 11},    {19, 18, "Set Switch            ", 3},
      {2, 19, " A..Y : ", 11},             {10, 19, "Set Selection  ", 3},
      {25, 19, "F2 : ", 11},               {30, 19, "List Users", 3},
      {2, 20, " Delete Key : ", 11},       {16, 20, "Delete instead of change ", 3},
      {2, 21, " Z : ", 11},                {7, 21, "Unknown Set/No Change  ", 3},
      {30, 21, "ESC : ", 11},              {36, 21, "Quit ", 3},
  };
  for (const Piece& piece : pieces) {
    SCOPED_TRACE(piece.text);
    int length = static_cast<int>(std::strlen(piece.text));
    EXPECT_EQ(TextAt(piece.column, piece.row, length), piece.text);
    EXPECT_TRUE(AttrRun(piece.column, piece.row, length, Attr(piece.fg, 0)));
  }
  EXPECT_EQ(platform::CellAt(41, 19).ch, 0xB3);   // the pieces end inside the frame
  EXPECT_EQ(platform::RowText(24), std::string(80, ' '));
  // After the draw the cursor rests at the start of the help row, which is still blank.
  EXPECT_EQ(platform::WhereX(), 1);
  EXPECT_EQ(platform::WhereY(), 24);
}

TEST_F(EditorScreenTest, HighlightAndUnhighlightEachItem) {
  editor::DrawMainScreen();
  struct Case {
    int item, value;
    int column, row;        // a cell that shows the state
    uint8_t activeCh, activeAttr, inactiveCh, inactiveAttr;
    std::string title;      // at (column + 3, row) for frames
    std::string help;
  };
  // Items 1 to 3 are frames: active means a double line in light grey, inactive a single line in
  // dark grey. Items 4 and 5 are labels, whose letters stay while the colours change from 7 on 0
  // to 1 on 7. For items 2 and 3 the value picks the title letter, 3 giving C and 25 giving Y,
  // while 0 and 26 give a dash.
  const Case cases[] = {
      {1, 0, 1, 11, 0xC9, Attr(7, 0), 0xDA, Attr(8, 0), "Report", ""},
      {2, 3, 45, 4, 0xC9, Attr(7, 0), 0xDA, Attr(8, 0), "Set C",
       " Select the access group you want to define a change for. "},
      {2, 26, 45, 4, 0xC9, Attr(7, 0), 0xDA, Attr(8, 0), "Set -",
       " Select the access group you want to define a change for. "},
      {3, 25, 45, 16, 0xC9, Attr(7, 0), 0xDA, Attr(8, 0), "Set Y",
       " Select the change you want to make for an access level. "},
      {3, 0, 45, 16, 0xC9, Attr(7, 0), 0xDA, Attr(8, 0), "Set -",
       " Select the change you want to make for an access level. "},
      {4, 0, 4, 12, 'S', Attr(1, 7), 'S', Attr(7, 0), "",
       " If you want a report posted, enter the sub name here.  Blank for None. "},
      {5, 0, 4, 13, 'A', Attr(1, 7), 'A', Attr(7, 0), "", " Who do you want your report addressed to? "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item * 100 + c.value);
    // A known text goes in first, so that item 1, which has no help of its own, can be seen to
    // leave the row alone.
    editor::ShowHelpLine("before");
    editor::HighlightItem(c.item, c.value);
    EXPECT_EQ(platform::CellAt(c.column, c.row).ch, c.activeCh);
    EXPECT_EQ(platform::CellAt(c.column, c.row).attr, c.activeAttr);
    if (!c.title.empty()) {
      EXPECT_EQ(TextAt(c.column + 3, c.row, static_cast<int>(c.title.size())), c.title);
      EXPECT_EQ(platform::CellAt(c.column + 2, c.row).ch, ' ');
    } else {
      const std::string label = c.item == 4 ? "Sub to post report" : "Addressee";
      EXPECT_EQ(TextAt(4, c.row, static_cast<int>(label.size())), label);
      EXPECT_TRUE(AttrRun(4, c.row, static_cast<int>(label.size()), Attr(1, 7)));
    }
    std::string help = c.help.empty() ? "before" : c.help;
    EXPECT_EQ(platform::RowText(24).substr(0, 79), help + std::string(79 - help.size(), ' '));
    EXPECT_EQ(platform::TextAttr(), Attr(7, 0));

    // Replaces the item's help, so the check below shows that taking the highlight away neither
    // clears nor rewrites the row.
    editor::ShowHelpLine("kept");
    editor::UnhighlightItem(c.item, c.value);
    EXPECT_EQ(platform::CellAt(c.column, c.row).ch, c.inactiveCh);
    EXPECT_EQ(platform::CellAt(c.column, c.row).attr, c.inactiveAttr);
    EXPECT_EQ(platform::RowText(24).substr(0, 4), "kept");
    EXPECT_EQ(platform::TextAttr(), Attr(7, 0));
  }

  // Unknown item numbers draw nothing.
  std::string before;
  // Joins the 25 rows into one string, so a single comparison finds a character changed anywhere
  // on the screen.
  for (int row = 1; row <= 25; ++row) before += platform::RowText(row);
  editor::HighlightItem(6, 1);
  editor::UnhighlightItem(0, 1);
  std::string after;
  for (int row = 1; row <= 25; ++row) after += platform::RowText(row);
  EXPECT_EQ(before, after);
}

TEST_F(EditorScreenTest, ShowHelpLinePadsTo79InYellowOnBlue) {
  editor::ShowHelpLine(" Hi ");
  EXPECT_EQ(platform::RowText(24).substr(0, 79), " Hi " + std::string(75, ' '));
  EXPECT_TRUE(AttrRun(1, 24, 79, Attr(14, 1)));
  // The bar ends at column 79; the last cell of the row keeps the normal colours.
  EXPECT_EQ(platform::CellAt(80, 24).attr, Attr(7, 0));
  EXPECT_EQ(platform::TextAttr(), Attr(7, 0));
}

TEST_F(EditorScreenTest, ShowSetWritesADefinitionsValues) {
  // The numbers test the formats: -32768 is the longest a 16-bit field can show, and 200 must come
  // out unsigned from its single byte. 0x06 sets bits 1 and 2.
  PutDefinition(2, {"Gold Members", 30, -5, 1234, 200, 60, -32768, {0x06, 0, 0, 0}});   // flags A, B
  editor::DrawMainScreen();
  editor::ShowSet(2, Pane::kLower);

  EXPECT_EQ(TextAt(52, 16, 1), "B");
  EXPECT_EQ(platform::CellAt(52, 16).attr, Attr(14, 1));
  EXPECT_EQ(TextAt(53, 17, 20), "Gold Members        ");
  EXPECT_TRUE(AttrRun(53, 17, 20, Attr(3, 0)));
  EXPECT_EQ(TextAt(53, 18, 4), "30  ");
  EXPECT_EQ(TextAt(53, 19, 4), "-5  ");
  EXPECT_EQ(TextAt(53, 20, 6), "1234  ");
  EXPECT_EQ(TextAt(68, 18, 5), "200  ");
  EXPECT_EQ(TextAt(68, 19, 4), "60  ");
  EXPECT_EQ(TextAt(68, 20, 8), "-32768  ");
  // Each flag has a column of its own, from A at 53 to Y at 77, and an unset flag leaves a blank
  // there.
  EXPECT_EQ(TextAt(53, 21, 25), "AB" + std::string(23, ' '));
  EXPECT_TRUE(AttrRun(53, 21, 25, Attr(3, 0)));
  // The labels and the frame stay as they were.
  EXPECT_EQ(TextAt(61, 18, 6), "Ratio:");
  EXPECT_EQ(platform::CellAt(79, 18).ch, 0xB3);
  EXPECT_EQ(platform::WhereX(), 1);
  EXPECT_EQ(platform::WhereY(), 24);
  // The upper pane is untouched.
  EXPECT_EQ(TextAt(53, 5, 20), std::string(20, ' '));
}

TEST_F(EditorScreenTest, ShowSetFlagColumnsAndFullLengthName) {
  // Flags Y (byte 3 bit 1) and H (byte 1 bit 0); a name of the full 20 characters.
  PutDefinition(25, {"ABCDEFGHIJKLMNOPQRST", 0, 0, 0, 0, 0, 0, {0, 0x01, 0, 0x02}});
  editor::DrawMainScreen();
  editor::ShowSet(25, Pane::kUpper);
  EXPECT_EQ(TextAt(52, 4, 1), "Y");
  EXPECT_EQ(TextAt(53, 5, 20), "ABCDEFGHIJKLMNOPQRST");
  // Nothing after the name: the cell behind it is still the pane's blank in light grey.
  EXPECT_EQ(platform::CellAt(73, 5).attr, Attr(7, 0));
  EXPECT_EQ(TextAt(53, 9, 25), "       H" + std::string(16, ' ') + "Y");
}

TEST_F(EditorScreenTest, ShowSetPlaceholdersReplaceEarlierValues) {
  // Long numbers and all 25 flags, so that anything a placeholder fails to overwrite stays
  // visible.
  PutDefinition(1, {"Long Name Here", 1000, 9999, 12345, 255, 32000, 999, {0xFE, 0xFF, 0xFF, 0x03}});
  struct Case {
    int value;
    Pane pane;
    std::string name;
  };
  // The same 0 reads differently by pane: an unknown set above, no action below. ShowSet takes 200
  // as deletion, and other values without a definition are shown with their number.
  const Case cases[] = {
      {0, Pane::kUpper, "--Unknown--"},
      {0, Pane::kLower, "No Action"},
      {200, Pane::kUpper, "**Delete**"},
      {200, Pane::kLower, "**Delete**"},
      {27, Pane::kLower, "No Action (27)"},
      {255, Pane::kLower, "No Action (255)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    editor::DrawMainScreen();
    int y = c.pane == Pane::kUpper ? 4 : 16;
    // Set 1 is shown first and the placeholder over it, without a redraw between, so ShowSet has
    // to blank the old values itself.
    editor::ShowSet(1, c.pane);
    editor::ShowSet(c.value, c.pane);
    EXPECT_EQ(TextAt(52, y, 1), "-");
    EXPECT_EQ(platform::CellAt(52, y).attr, Attr(14, 1));
    EXPECT_EQ(TextAt(53, y + 1, 20), c.name + std::string(20 - c.name.size(), ' '));
    // Every number shows as 0, and no digit of the longer numbers before stays.
    for (int row = y + 2; row <= y + 4; ++row) {
      // Eight cells from 53 reach column 60, just before the second label at 61; eleven from 68
      // reach 78, just before the frame.
      EXPECT_EQ(TextAt(53, row, 8), "0       ");
      EXPECT_EQ(TextAt(68, row, 11), "0          ");
    }
    EXPECT_EQ(TextAt(53, y + 5, 25), std::string(25, ' '));
    EXPECT_EQ(platform::CellAt(79, y + 2).ch, 0xB3);
  }
}

TEST_F(EditorScreenTest, ShowTargetShowsStoredRuleTargets) {
  PutDefinition(4, {"Dee", 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}});
  struct Case {
    int target;
    std::string letter, name;
  };
  // Stored targets use another code than ShowSet: here 26 means delete, and 200 is merely a number
  // without a definition, shown as "No Action (200)". Passing a stored target straight to ShowSet
  // would mix the two up.
  const Case cases[] = {
      {0, "-", "No Action"},     {4, "D", "Dee"},
      {26, "-", "**Delete**"},   {27, "-", "No Action (27)"},
      {200, "-", "No Action (200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    editor::DrawMainScreen();
    editor::ShowTarget(c.target, Pane::kLower);
    EXPECT_EQ(TextAt(52, 16, 1), c.letter);
    EXPECT_EQ(TextAt(53, 17, 20), c.name + std::string(20 - c.name.size(), ' '));
  }
}

}  // namespace
