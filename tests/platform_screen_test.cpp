// Tests of the text screen: the cell model, the plain lines when output is not a terminal, the
// ANSI rendering, Ctrl-Break at screen output and a failed terminal write.
#include "platform/screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/program.h"
#include "tests/support/child.h"

namespace {

using namespace platform;

// A newline ends a line instead of separating two, so "a\n\nb\n" gives "a", "", "b" with no empty
// entry after the last newline. Text after the last newline still counts as a line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The screen is one shared state, so each test starts it afresh in plain mode, writing into
// output_. TearDown takes the string away again, because it dies with the fixture while the screen
// lives on.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ScreenReset(false, &output_); }
  void TearDown() override { ScreenReset(false, nullptr); }
  std::string output_;
};

// ---- the cell model -------------------------------------------------------------------------

TEST_F(ScreenTest, WindowPositionsWrapAndScrollStayInsideTheWindow) {
  // L and R stand in columns 9 and 21, just outside the window of columns 10 to 20, to show at the
  // end that wrapping and scrolling touched nothing beside it.
  GotoXY(9, 5);
  Write("L");
  GotoXY(21, 5);
  Write("R");
  Window(10, 5, 20, 7);
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
  // a to k fill screen columns 10 to 20 of row 5. X and Y then land in columns 10 and 11 of row 6,
  // which leaves the cursor at window position 3,2.
  Write("abcdefghijkXY");  // 11 columns wide: wraps after k
  EXPECT_EQ(CellAt(10, 5).ch, 'a');
  EXPECT_EQ(CellAt(20, 5).ch, 'k');
  EXPECT_EQ(CellAt(10, 6).ch, 'X');
  EXPECT_EQ(WhereX(), 3);
  EXPECT_EQ(WhereY(), 2);
  WriteLn();
  EXPECT_EQ(WhereY(), 3);
  // "third" goes into screen row 7, the window's last, and its line end scrolls: row 5 takes the
  // XY row, row 6 takes "third" and row 7 is blank. substr(9, 11) picks out screen columns 10 to
  // 20.
  WriteLn("third");  // at the bottom: the window scrolls, the cells beside it stay
  EXPECT_EQ(RowText(5).substr(9, 11), "XY         ");
  EXPECT_EQ(RowText(6).substr(9, 11), "third      ");
  EXPECT_EQ(RowText(7).substr(9, 11), "           ");
  WriteLn("fourth");
  EXPECT_EQ(RowText(5).substr(9, 11), "third      ");
  EXPECT_EQ(RowText(6).substr(9, 11), "fourth     ");
  EXPECT_EQ(CellAt(9, 5).ch, 'L');
  EXPECT_EQ(CellAt(21, 5).ch, 'R');
  EXPECT_EQ(WhereY(), 3);

  GotoXY(12, 1);  // outside the window: ignored, as the Crt does
  GotoXY(1, 4);
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 3);
  // Column 11 of row 3 is the window's last cell, so this is the furthest position still accepted.
  GotoXY(11, 3);
  EXPECT_EQ(WhereX(), 11);
}

TEST_F(ScreenTest, ColoursClearAndClearToEndOfLine) {
  // The foreground fills the low four bits, the background the three bits above them, and a
  // foreground of 16 or more sets the top bit. So 20 on 0 is 0x80 + 4 = 0x84, and in 3 on 9 the
  // background keeps only 9 & 7 = 1, giving 0x13.
  struct Case {
    uint8_t fg, bg, attr;
  } cases[] = {{7, 0, 0x07}, {14, 1, 0x1E}, {20, 0, 0x84}, {31, 7, 0xFF}, {3, 9, 0x13}};
  for (const Case& c : cases) {
    TextColor(c.fg);
    TextBackground(c.bg);
    EXPECT_EQ(TextAttr(), c.attr) << int(c.fg) << " on " << int(c.bg);
  }
  Write("abcdef");
  TextColor(15);
  TextBackground(4);
  // The clear fills only columns 3 to 10 of rows 2 to 4, with 4 * 16 + 15 = 0x4F. The cells
  // checked just outside keep the starting 0x07, and row 1 keeps its text.
  Window(3, 2, 10, 4);
  ClrScr();
  EXPECT_EQ(CellAt(3, 2).attr, 0x4F);
  EXPECT_EQ(CellAt(10, 4).attr, 0x4F);
  EXPECT_EQ(CellAt(2, 2).attr, 0x07);
  EXPECT_EQ(CellAt(11, 4).attr, 0x07);
  EXPECT_EQ(RowText(1).substr(0, 6), "abcdef");

  Window(1, 1, 80, 25);
  GotoXY(1, 1);
  TextBackground(0);
  Write("12345678");
  // With the right edge at column 5, ClrEol from column 3 blanks "345" and stops there, so "678"
  // outside the window stays.
  Window(1, 1, 5, 25);
  GotoXY(3, 1);
  ClrEol();
  EXPECT_EQ(RowText(1).substr(0, 8), "12   678");
  EXPECT_EQ(CellAt(3, 1).attr, 0x0F);
}

TEST_F(ScreenTest, ControlBytesAndTheLastCellOfTheScreen) {
  // The carriage return goes back to column 1 without erasing, so X replaces only a. The line feed
  // keeps the column, so Y lands in column 2 of the next row; the backspace steps back onto it and
  // Z takes its place.
  Write("abc\rX\nY\x08Z");
  EXPECT_EQ(RowText(1).substr(0, 3), "Xbc");
  EXPECT_EQ(RowText(2).substr(0, 3), " Z ");
  // Writing the last cell of the full screen moves the cursor on and scrolls, as on the PC.
  GotoXY(80, 25);
  Write("!");
  EXPECT_EQ(CellAt(80, 24).ch, '!');
  EXPECT_EQ(WhereY(), 25);
  EXPECT_EQ(WhereX(), 1);
}

// ---- plain lines ----------------------------------------------------------------------------

TEST_F(ScreenTest, PlainLinesComeOnceInOrderWithPositionedFramesComplete) {
  // The pattern of the run's screen: a frame drawn around lines already written, a header, a
  // scrolling window of user lines, a last line, the cursor put low at the end.
  GotoXY(1, 1);
  // Rows 1 to 4 are written out of order: row 1 is ended while still empty and gets its title only
  // after the logo rows. The plain output must still show it complete and first.
  WriteLn();
  WriteLn("  |logo|");
  WriteLn("  |logo|");
  GotoXY(2, 1);
  Write("\xC9\xCD Title \xCD\xBB");
  GotoXY(2, 4);
  Write("\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC");
  GotoXY(1, 5);
  WriteLn();
  WriteLn("Header  ");
  Window(1, 7, 80, 9);
  // Five lines pass through a window three rows high, so the first ones have left the screen
  // before the end. Each must have gone out, once and in order, by the time its row is lost.
  for (int user = 1; user <= 5; ++user) WriteLn("user " + std::to_string(user));
  WriteLn();
  // This line is never ended, yet it must come out at the restore. The cursor is then put on row
  // 24, which must not add blank lines for the rows in between.
  Write("Sent report.");
  Window(1, 1, 80, 25);
  GotoXY(1, 24);
  RestoreTerminal();
  RestoreTerminal();  // a second restore puts out nothing again

  // Blanks at the end of a row are trimmed ("Header  " becomes "Header") and frame bytes become
  // UTF-8, such as 0xC9 to E2 95 94. Row 5 was ended while empty, so it remains as an empty line.
  const std::vector<std::string> expected = {
      " \xE2\x95\x94\xE2\x95\x90 Title \xE2\x95\x90\xE2\x95\x97",
      "  |logo|",
      "  |logo|",
      " \xE2\x95\x9A\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2"
      "\x95\x90\xE2\x95\x90\xE2\x95\x9D",
      "",
      "Header",
      "user 1", "user 2", "user 3", "user 4", "user 5", "",
      "Sent report.",
  };
  EXPECT_EQ(Lines(output_), expected);
  EXPECT_EQ(output_.find('\x1b'), std::string::npos);
}

TEST_F(ScreenTest, PlainLinesOfAClearedScreenGoOutBeforeTheClear) {
  WriteLn("** Unable to open GLENTARO.CFG -- Terminating **");
  WriteLn("first screen");
  ClrScr();
  WriteLn("second screen");
  GotoXY(1, 1);
  WriteLn("second screen");  // the same text again: no new line
  RestoreTerminal();
  EXPECT_EQ(Lines(output_), (std::vector<std::string>{
                                "** Unable to open GLENTARO.CFG -- Terminating **",
                                "first screen", "second screen"}));
}

// A line longer than the screen is wide goes out whole, its blank at the edge kept; a line of
// exactly 80 columns too. A frame drawn up to the last column is not joined to the row below.
TEST_F(ScreenTest, PlainLinesLongerThanTheScreenGoOutWhole) {
  const std::string path(60, 'p');
  // The prefix has 12 characters and the path 60, so " No such" fills columns 73 to 80 and the
  // blank after it opens the next row. Trimming or joining the rows wrongly would lose a blank
  // there.
  const std::string longLine = "  USER.SL2: " + path.substr(0, 67) + " No such file or directory";   // blank at 80
  const std::string exact(80, 'x');
  WriteLn(longLine);
  WriteLn(exact);
  // The long line takes rows 1 and 2. The 80 x fill row 3 and wrap to row 4, where their line end
  // is given, so row 5 is the next free one. The wrapped, empty row 4 must not come out as a line
  // of its own.
  GotoXY(71, 5);
  Write("edge ->  |");   // ends at column 80
  GotoXY(1, 6);
  WriteLn("below");
  RestoreTerminal();
  EXPECT_EQ(Lines(output_), (std::vector<std::string>{longLine, exact, std::string(70, ' ') + "edge ->  |", "below"}));
}

// ---- a line written in pieces ---------------------------------------------------------------

// WriteLineParts against what it stands for: TextColor and Write for each piece, then
// TextColor and WriteLn. Plain output takes a way of its own for most lines (the row's line
// made from the text, not from the cells); every case must give the same bytes and leave the
// same cells and colour, in plain output and on a terminal.
void PiecesAsWrites(const std::vector<LinePart>& parts, uint8_t colourAfter) {
  // A part with kKeepColour is written in whatever colour the part before it left. An empty part
  // writes nothing but still changes the colour for those after it.
  for (const LinePart& part : parts) {
    if (part.colour != kKeepColour) TextColor(static_cast<uint8_t>(part.colour));
    if (!part.cp437.empty()) Write(part.cp437);
  }
  // The colour is changed before the line is ended, so a scroll caused by the line end already
  // happens under the new colour. WriteLineParts has to match that order.
  TextColor(colourAfter);
  WriteLn();
}

// The script gets the way to write a line as a parameter, so one script drives both runs. Both
// members are plain function pointers, so the lambdas given for them must not capture anything.
struct PiecesCase {
  const char* what;
  void (*script)(void (*line)(const std::vector<LinePart>&, uint8_t));
};

// The name is padded to 28 columns and must not be longer: 28 - name.size() is unsigned and would
// wrap to a huge count. The empty part sets colour 7 without text, and the action's 12 replaces it
// at once.
void UserRow(void (*line)(const std::vector<LinePart>&, uint8_t), const std::string& name, const char* action) {
  const std::string text = name + std::string(28 - name.size(), ' ') + "H Level H             ";
  line({{text, kKeepColour}, {" 1-01-86", 14}, {"", 7}, {action, 12}}, 7);
}

const PiecesCase kPiecesCases[] = {
    {"user rows scrolling under a header",
     [](auto line) {
       WriteLn(" UserName    Access Definition");
       Window(1, 3, 80, 12);
       // The window has ten rows, so from the tenth user on every line end scrolls. The numbered
       // names make a lost, doubled or misplaced row visible.
       for (int user = 0; user < 40; ++user) UserRow(line, "USER " + std::to_string(user), "              None");
       // Ended, the blank rows that scrolled in are lines of their own.
       WriteLn();
       WriteLn();
       Window(1, 1, 80, 25);
       GotoXY(1, 24);
     }},
    {"code page 437 glyphs, a 0 byte, blanks and 0 bytes at the end",
     [](auto line) {
       // The length is given because a 0 byte would otherwise end the literal, and the part would
       // be only "a".
       line({{"\xDB\xB0\xB1 caf\x82 \x7F", kKeepColour}, {std::string_view("a\0b", 3), 10}, {" \xC4\xC4  ", 11}}, 7);
       // The run of blanks and 0 bytes at the end is spread over several parts, so where the line
       // ends cannot be told from the last part alone.
       line({{"end", 3}, {std::string_view("  \0 ", 4), kKeepColour}, {"", 9}, {" ", kKeepColour}}, 7);
       line({{"\xB0", 4}, {"\x80\xFF", 5}}, 2);
       // The literals are split because a to f are hex digits, which the \x escape before them
       // would take in.
       line({{"\x7F" "abcdefgh", 4}, {"ijklmno\x7F" "pqrstuvw", 5}}, 2);
     }},
    {"blank and empty lines",
     [](auto line) {
       // With no parts the count is 0 and the vector's data pointer may be null, so it must not be
       // read. The line is still ended and the colour still set.
       line({}, 7);
       line({{"", 3}, {"", kKeepColour}}, 5);
       line({{"      ", 1}}, 7);
       line({{std::string_view("\0\0", 2), 6}}, 7);
     }},
    {"lines of 79, 80 and 100 columns",
     [](auto line) {
       // 79 columns leave the cursor on the row, 80 fill it and wrap before the line end, and 100
       // run 20 columns into the next row. The last case fills the row with a blank, so it wraps
       // although its visible text ends at 79.
       line({{std::string(40, 'a'), 2}, {std::string(39, 'b'), 3}}, 7);
       line({{std::string(40, 'c'), 2}, {std::string(40, 'd'), 3}}, 7);
       line({{std::string(60, 'e'), kKeepColour}, {std::string(40, 'f'), 4}}, 7);
       line({{std::string(79, 'g'), kKeepColour}, {" ", 4}}, 7);
     }},
    {"control bytes",
     [](auto line) {
       // Here the text is not what the row shows: after the carriage return, c and d overwrite a
       // and b, leaving "cd". A line taken straight from the parts would be wrong.
       line({{"ab\rc", 2}, {"d", kKeepColour}}, 7);
       line({{"bell\a", kKeepColour}}, 7);
       line({{"two\nrows", 3}}, 7);
       line({{"back\bk", kKeepColour}}, 7);
     }},
    {"lines cleared, then ended again",
     [](auto line) {
       for (int n = 0; n < 3; ++n) line({{"to be cleared " + std::to_string(n), 2}}, 7);
       ClrScr();
       // These two line ends fall on rows that held text before the clear. They would bring to
       // light a line remembered from before it and put out a second time.
       WriteLn();
       WriteLn();
       line({{"after the clear", 2}}, 7);
     }},
    {"a failure row",
     [](auto line) {
       line({{"before", kKeepColour}}, 7);
       MarkFailureLine();
       line({{"** failed **", 12}}, 7);
       line({{"after", kKeepColour}}, 7);
     }},
    {"a frame drawn around lines written before, and a line changed later",
     [](auto line) {
       // Row 1 is left free so that its frame can be drawn after rows 2 and 3 are written. The
       // later T turns row 3 into " |Two|", so a line already made from its parts must still
       // follow changes to its cells.
       GotoXY(1, 2);
       line({{" |one|", kKeepColour}}, 7);
       line({{" |two|", kKeepColour}}, 7);
       GotoXY(2, 1);
       Write("\xC9\xCD\xCD\xCD\xBB");
       GotoXY(2, 4);
       Write("\xC8\xCD\xCD\xCD\xBC");
       GotoXY(3, 3);
       Write("T");
       GotoXY(80, 2);
       Write("|");
       GotoXY(1, 6);
     }},
    {"a line over text already in its row, and one starting inside the row",
     [](auto line) {
       // "short" covers only the first five columns, so row 1 then reads "shortg line that" and so
       // on. The line is more than the parts just written.
       WriteLn("a long line that the next line only partly covers");
       GotoXY(1, 1);
       line({{"short", 2}}, 7);
       GotoXY(1, 3);
       // The line begins at column 5 of this row, so it must come out as "....inside", with what
       // stood before it.
       Write("....");
       line({{"inside", 3}}, 7);
       line({{"   ", kKeepColour}}, 7);
     }},
    {"a line after text that ran on from the row above",
     [](auto line) {
       Write(std::string(85, 'x'));
       WriteLn();
       // The 80 y wrap, so the next line starts in column 1 of a row that only continues the one
       // above. Starting in column 1 is therefore not enough to make it a line of its own.
       Write(std::string(80, 'y'));
       line({{"after the wrap", 5}}, 7);
       MarkFailureLine();
       Write(std::string(80, 'z'));
       line({{"after a failure's wrap", 5}}, 7);
     }},
    {"rows scrolled in on a background, then written over, cleared and read before they go out",
     [](auto line) {
       Window(1, 5, 80, 9);
       TextBackground(1);
       for (int user = 0; user < 8; ++user) UserRow(line, "USER " + std::to_string(user), "              None");
       TextBackground(0);
       line({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 9}, {"h", 10}, {"i", 11}}, 7);
       GotoXY(1, 2);
       Write("USER");   // the same characters: the row stays as it was
       GotoXY(6, 3);
       Write("X");
       GotoXY(30, 4);
       ClrEol();
       GotoXY(1, 5);
       line({{"over the blank row", 2}}, 7);
       for (int user = 8; user < 10; ++user) UserRow(line, "USER " + std::to_string(user), "             Notify");
       Window(1, 1, 80, 25);
       GotoXY(1, 22);
     }},
    {"narrow and one-row windows",
     [](auto line) {
       // Here the wrap comes at the window's edge, column 40, not at the screen's: 39 characters
       // stay on the row and 40 fill it. The six lines after that scroll the three rows.
       Window(1, 1, 40, 3);
       line({{std::string(39, 'n'), 2}}, 7);
       line({{std::string(40, 'w'), 3}}, 7);
       for (int n = 0; n < 6; ++n) line({{"in the narrow window " + std::to_string(n), kKeepColour}}, 7);
       WriteLn();
       // In a window of one row every line end scrolls, so each line leaves the screen as soon as
       // it is ended.
       Window(1, 10, 80, 10);
       for (int n = 0; n < 5; ++n) line({{"one row " + std::to_string(n), 6}}, 7);
       // Column 1 of this window is column 41 of the screen, so the row's line starts with the 40
       // cells to the left of the window.
       Window(41, 12, 80, 14);
       for (int n = 0; n < 5; ++n) line({{"right half " + std::to_string(n), 6}}, 7);
       Window(1, 1, 80, 25);
       GotoXY(1, 20);
     }},
};

// Everything that can differ between the two ways of writing a line: the bytes put out, the cells,
// the current colour and the cursor.
struct PiecesResult {
  std::string output;
  std::vector<uint8_t> cells;   // character and colour of every cell, row by row
  uint8_t attr = 0;
  int x = 0, y = 0;
};

// Runs one script on a fresh screen, with WriteLineParts or with the writes it stands for. Both
// runs start from the same reset and colour, so a difference in the results comes from the way the
// lines were written.
PiecesResult RunPieces(const PiecesCase& c, bool terminal, bool asPieces) {
  PiecesResult result;
  ScreenReset(terminal, &result.output);
  TextColor(7);
  if (asPieces) {
    c.script([](const std::vector<LinePart>& parts, uint8_t after) { WriteLineParts(parts.data(), parts.size(), after); });
  } else {
    c.script(PiecesAsWrites);
  }
  result.attr = TextAttr();
  result.x = WhereX();
  result.y = WhereY();
  // Colour, cursor and cells are read before RestoreTerminal, so they show what the script left.
  // Each cell adds two entries: on the 80-column screen, column 3 of row 2 starts at index (80 +
  // 2) * 2 = 164, which helps to place a mismatch.
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int column = 1; column <= kScreenColumns; ++column) {
      result.cells.push_back(CellAt(column, row).ch);
      result.cells.push_back(CellAt(column, row).attr);
    }
  }
  // The restore sends out what is still held back, so the output is complete before the string is
  // detached from the screen.
  RestoreTerminal();
  ScreenReset(false, nullptr);
  return result;
}

TEST(ScreenPieces, ALineInPiecesIsTheWritesItStandsFor) {
  for (const PiecesCase& c : kPiecesCases) {
    // The cells are the same whichever way they are shown (plain output keeps some rows as their
    // text until something looks at them).
    EXPECT_EQ(RunPieces(c, false, true).cells, RunPieces(c, true, true).cells) << c.what;
    for (const bool terminal : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (terminal ? ", terminal" : ", plain"));
      const PiecesResult writes = RunPieces(c, terminal, false);
      const PiecesResult pieces = RunPieces(c, terminal, true);
      EXPECT_EQ(pieces.output, writes.output);
      EXPECT_EQ(pieces.cells, writes.cells);
      EXPECT_EQ(pieces.attr, writes.attr);
      EXPECT_EQ(pieces.x, writes.x);
      EXPECT_EQ(pieces.y, writes.y);
      EXPECT_FALSE(writes.output.empty());
    }
  }
}

// The plain lines of the user rows, spelled out: what the run's rows look like in a cron mail.
TEST_F(ScreenTest, PlainLinesOfLinesInPiecesAreTrimmedUtf8InScreenOrder) {
  WriteLn("header");
  Window(1, 2, 80, 3);
  // The first part is nine columns wide with the block at column 7, the date starts at column 10,
  // and the two blanks before "None" put its N at column 20. The cell checks below rely on these
  // widths.
  const LinePart row[] = {{"USER 1\xDB  ", kKeepColour}, {"12-31-26", 14}, {"", 7}, {"  None   ", 12}};
  // The window has two rows, so the second and third line ends scroll. The cells checked in row 2
  // are those of the third line.
  for (int n = 0; n < 3; ++n) WriteLineParts(row, std::size(row), 7);
  EXPECT_EQ(CellAt(7, 2).ch, 0xDB);
  EXPECT_EQ(CellAt(10, 2).ch, '1');
  EXPECT_EQ(CellAt(10, 2).attr, 14);
  EXPECT_EQ(CellAt(20, 2).ch, 'N');
  EXPECT_EQ(CellAt(20, 2).attr, 12);
  EXPECT_EQ(TextAttr(), 7);
  MarkFailureLine();
  const LinePart failed[] = {{"** failed **", 12}};
  WriteLineParts(failed, std::size(failed), 7);
  RestoreTerminal();
  const std::string user = "USER 1\xE2\x96\x88  12-31-26  None";
  EXPECT_EQ(Lines(output_), (std::vector<std::string>{"header", user, user, user, "** failed **"}));
}

// ---- terminal rendering ---------------------------------------------------------------------

class TerminalTest : public ::testing::Test {
 protected:
  // The same setup as ScreenTest but in terminal mode, so output_ receives escape sequences and
  // positioned text instead of plain lines.
  void SetUp() override { ScreenReset(true, &output_); }
  void TearDown() override { ScreenReset(false, nullptr); }
  // What the terminal got up to now, brought up to date first (frames are paced).
  std::string Take() {
    // Without the flush a paced frame could still be held back and show up in a later Take. The
    // clear empties the same string the screen writes to, so each call returns only what came
    // since the last one.
    FlushScreen();
    std::string taken = output_;
    output_.clear();
    return taken;
  }
  std::string output_;
};

TEST_F(TerminalTest, DosColoursBecomeAnsiColours) {
  ClrScr();
  Take();
  // DOS and ANSI number blue and red the other way round, which also swaps cyan and brown: DOS 1
  // is 34, 4 is 31, 3 is 36 and 6 is 33. Foregrounds 8 to 15 use the 90s, so 14 = 8 + 6 gives 93.
  // 17 is 16 + 1: blue with the blink code 5.
  struct Case {
    uint8_t fg, bg;
    const char* sgr;
  } cases[] = {
      {1, 0, "\x1b[0;34;40m"},   {3, 0, "\x1b[0;36;40m"},  {4, 0, "\x1b[0;31;40m"},
      {6, 0, "\x1b[0;33;40m"},   {7, 0, "\x1b[0;37;40m"},  {8, 0, "\x1b[0;90;40m"},
      {14, 1, "\x1b[0;93;44m"},  {12, 4, "\x1b[0;91;41m"}, {15, 6, "\x1b[0;97;43m"},
      {17, 3, "\x1b[0;34;46;5m"},
  };
  int column = 1;
  for (const Case& c : cases) {
    GotoXY(column, 3);
    TextColor(c.fg);
    TextBackground(c.bg);
    Write("\xDB");
    const std::string sent = Take();
    EXPECT_NE(sent.find(std::string(c.sgr) + "\xE2\x96\x88"), std::string::npos)
        << int(c.fg) << " on " << int(c.bg) << ": " << sent;
    // Each case uses a new cell, so its block is a change that must be sent. The find wants the
    // colour sequence directly before the glyph.
    column += 2;
  }
}

TEST_F(TerminalTest, DirectWritesSendChangesOnlyBiosWritesSendEveryPiece) {
  ClrScr();
  GotoXY(1, 2);
  Write("same text");
  std::string first = Take();
  // The words are looked for separately because the blank between them already stands on the
  // cleared screen and need not be sent.
  EXPECT_NE(first.find("same"), std::string::npos);
  EXPECT_NE(first.find("text"), std::string::npos);
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  GotoXY(1, 2);
  Write("same text");
  EXPECT_EQ(Take().find("same"), std::string::npos);
  GotoXY(1, 2);
  // "some" differs from "same" in its second letter only, so o must be sent and the unchanged s
  // must not.
  Write("some");
  const std::string changed = Take();
  EXPECT_NE(changed.find("o"), std::string::npos);
  EXPECT_EQ(changed.find("s"), std::string::npos);

  // From here on a piece is sent even where the cells already hold it: the same "some" goes out
  // again whole, and ClrEol sends all 80 blanks of the row.
  SetBiosWrites(true);
  GotoXY(1, 2);
  Write("some");
  EXPECT_NE(Take().find("some"), std::string::npos);
  GotoXY(1, 2);
  ClrEol();
  EXPECT_NE(Take().find(std::string(80, ' ')), std::string::npos);
  EXPECT_EQ(RowText(2), std::string(80, ' '));
}

TEST_F(TerminalTest, WindowScrollsThroughAScrollRegionAndTheRestoreLeavesASaneTerminal) {
  ClrScr();
  GotoXY(1, 1);
  Write("Banner");
  Window(1, 12, 80, 14);
  // The window has three rows, so the third and fourth line ends scroll, leaving user 3 and 4 in
  // rows 12 and 13 and row 14 blank. The scroll region must be set to the window and lifted again,
  // or later line feeds would scroll only inside it.
  for (int user = 1; user <= 4; ++user) WriteLn("user " + std::to_string(user));
  const std::string sent = Take();
  EXPECT_NE(sent.find("\x1b[12;14r"), std::string::npos);
  EXPECT_NE(sent.find("\x1b[r"), std::string::npos);
  EXPECT_EQ(RowText(12).substr(0, 6), "user 3");
  EXPECT_EQ(RowText(13).substr(0, 6), "user 4");

  SetCursorShape(1, 7);
  EXPECT_NE(Take().find("\x1b[1 q"), std::string::npos);
  // A shape already set is not sent again, just as unchanged cells are not.
  SetCursorShape(1, 7);
  EXPECT_EQ(Take().find(" q"), std::string::npos);
  SetCursorShape(6, 7);
  EXPECT_NE(Take().find("\x1b[3 q"), std::string::npos);
  // This hides the cursor, so the restore below has to show it again as well as reset its shape,
  // the colours and the scroll region.
  SetCursorShape(0x20, 0);
  EXPECT_NE(Take().find("\x1b[?25l"), std::string::npos);

  Window(1, 1, 80, 25);
  GotoXY(1, 2);
  RestoreTerminal();
  const std::string restore = Take();
  EXPECT_NE(restore.find("\x1b[0m"), std::string::npos);
  EXPECT_NE(restore.find("\x1b[r"), std::string::npos);
  EXPECT_NE(restore.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(restore.find("\x1b[0 q"), std::string::npos);
  // Below the last row used (user 4 on row 13), not at the cursor on row 2.
  EXPECT_NE(restore.find("\x1b[14;1H"), std::string::npos);
}

TEST_F(TerminalTest, RestoreBelowAFullScreenScrollsOneLine) {
  ClrScr();
  GotoXY(1, 25);
  Write("bottom");
  Take();
  // Row 25 is in use and there is no row below it to go to, so the restore moves to the last row
  // and lets a line feed scroll the terminal. The Take before it keeps the frame's bytes out of
  // the check.
  RestoreTerminal();
  const std::string restore = Take();
  EXPECT_NE(restore.find("\x1b[25;1H\r\n"), std::string::npos) << restore;
}

TEST_F(TerminalTest, BeforeTheScreenIsTakenTextStreamsAtTheCursorOnTheNormalScreen) {
  WriteLn("** Unable to open GLENTARO.CFG -- Terminating **");
  TextColor(12);
  Write("red");
  RestoreTerminal();
  const std::string sent = Take();
  EXPECT_NE(sent.find("** Unable to open GLENTARO.CFG -- Terminating **\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\x1b[0;91;40mred"), std::string::npos);
  EXPECT_EQ(sent.find("\x1b[2J"), std::string::npos);
  // The texts written so far contain no capital H, so finding one could only mean a cursor
  // position sequence.
  EXPECT_EQ(sent.find("H"), std::string::npos);  // no positioning
  // Ends with the colours reset and the line ended, so the prompt starts on its own line.
  EXPECT_NE(sent.find("red\x1b[0m\r\n"), std::string::npos);

  // The clear takes over the screen, and text is positioned from here on. It must not switch to
  // the alternate screen (1049 or 47), because what stands there disappears when the program
  // leaves it.
  ClrScr();
  WriteLn("\xC9\xCD");
  RestoreTerminal();
  const std::string all = Take();
  EXPECT_NE(all.find("\xE2\x95\x94\xE2\x95\x90"), std::string::npos);
  EXPECT_EQ(all.find("\x1b[?1049"), std::string::npos);
  EXPECT_EQ(all.find("\x1b[?47"), std::string::npos);
}

// ---- the terminal's size ----------------------------------------------------------------------

// Every cursor position sent (ESC [ row ; column H) lies inside columns by rows.
void ExpectPositionsInside(const std::string& sent, int columns, int rows) {
  size_t at = 0;
  while ((at = sent.find("\x1b[", at)) != std::string::npos) {
    at += 2;
    size_t end = at;
    while (end < sent.size() && ((sent[end] >= '0' && sent[end] <= '9') || sent[end] == ';')) ++end;
    // Sequences with another final byte and ones cut off at the end are passed over. So is a bare
    // ESC[H, which means row 1, column 1 and is inside any size.
    if (end >= sent.size() || sent[end] != 'H' || end == at) continue;
    const std::string params = sent.substr(at, end - at);
    const size_t semicolon = params.find(';');
    const int row = std::stoi(params.substr(0, semicolon));
    // "12;5" is row 12, column 5; a lone "12" leaves the column out, which stands for 1.
    const int column = semicolon == std::string::npos ? 1 : std::stoi(params.substr(semicolon + 1));
    EXPECT_LE(row, rows) << "ESC[" << params << "H";
    EXPECT_LE(column, columns) << "ESC[" << params << "H";
  }
}

// The position counts from the current window's corner. One outside the window is ignored by
// GotoXY, and the text would then go wherever the cursor already was.
void WriteAt(int column, int row, const std::string& text) {
  GotoXY(column, row);
  Write(text);
}

class SmallTerminalTest : public TerminalTest {
 protected:
  void TearDown() override {
    // The size told to the screen outlasts a reset, so it is taken back here; 0 by 0 means not
    // told. Otherwise the next tests would run on a small terminal.
    ScreenUseTerminalSize(0, 0);
    TerminalTest::TearDown();
  }
};

TEST_F(SmallTerminalTest, ASmallerTerminalGetsTheTopLeftPartAndScrollsWithoutARegion) {
  ScreenUseTerminalSize(60, 20);
  // SetUp has already reset the screen without a size, so it is reset again now that the size is
  // known.
  ScreenReset(true, &output_);
  ClrScr();
  // "right" takes columns 55 to 59 and the blank column 60, so on a terminal of 60 columns "edge"
  // and "cut" fall outside.
  WriteAt(55, 3, "right edge cut");
  WriteAt(1, 24, "below the terminal");
  // The window runs from row 12 to 23 but the terminal ends at 20. Fifteen line ends in twelve
  // rows scroll four times, which leaves user 5 in row 12 and user 15 in row 22.
  Window(1, 12, 80, 23);
  for (int user = 1; user <= 15; ++user) WriteLn("user " + std::to_string(user));
  SetBiosWrites(true);
  // Row 5 of the window is row 16 of the screen, still on the terminal. With BIOS writes the
  // cleared row is sent in full, so this also tries a row of 80 blanks against 60 columns.
  GotoXY(1, 5);
  ClrEol();
  const std::string sent = Take();
  ExpectPositionsInside(sent, 60, 20);
  EXPECT_NE(sent.find("right"), std::string::npos);
  EXPECT_EQ(sent.find("cut"), std::string::npos) << "columns 61 on are not sent";
  EXPECT_EQ(sent.find("below the terminal"), std::string::npos);
  // A scroll region past the terminal's last row would be refused or misread.
  EXPECT_EQ(sent.find(";23r"), std::string::npos) << sent;
  // Without a region the rows are painted again one by one, each from its own position.
  EXPECT_NE(sent.find("\x1b[12;1Huser"), std::string::npos) << sent;
  // The model holds the whole screen all the same.
  EXPECT_EQ(RowText(3).substr(54, 14), "right edge cut");
  EXPECT_EQ(RowText(22).substr(0, 7), "user 15");
  EXPECT_EQ(RowText(24).substr(0, 18), "below the terminal");
  Window(1, 1, 80, 25);
  GotoXY(1, 24);
  RestoreTerminal();
  ExpectPositionsInside(Take(), 60, 20);
}

TEST_F(SmallTerminalTest, PlainLinesWhenSmallOnlyBelowTheWholeScreenAndBeforeAnyOutput) {
  struct Case {
    int columns, rows;
    bool writtenBefore;
    bool plain;
  } cases[] = {
      {79, 25, false, true},  {80, 24, false, true},   {40, 10, false, true}, {80, 25, false, false},
      {132, 50, false, false}, {0, 0, false, false},  // not told: taken as large enough
      {60, 20, true, false},  // a start-up line already streamed stays on the terminal's path
  };
  for (const Case& c : cases) {
    ScreenUseTerminalSize(c.columns, c.rows);
    ScreenReset(true, &output_);
    // Output already sent to the terminal cannot be turned into plain lines, so this case must
    // stay in terminal mode although 60 by 20 is too small.
    if (c.writtenBefore) WriteLn("early line");
    UsePlainLinesWhenSmall();
    ClrScr();
    WriteAt(5, 3, "framed");
    RestoreTerminal();
    const std::string sent = Take();
    // An escape byte anywhere in the output tells the two modes apart: plain lines contain none.
    EXPECT_EQ(sent.find('\x1b') == std::string::npos, c.plain) << c.columns << "x" << c.rows << ": " << sent;
    if (c.plain) {
      // Column 5 gives the four leading blanks. Rows 1 and 2 were never written or ended, so they
      // add no empty lines.
      EXPECT_EQ(sent, "    framed\n");
    }
  }
}

// The resize arrives as a real SIGWINCH, in a child with the program's handlers.
TEST(ScreenResize, TheNextOutputRepaintsEveryCellAsFarAsTheTerminalReaches) {
  testsupport::ChildResult result = testsupport::RunChild([] {
    // The marker goes straight to the descriptor, past the screen's own buffer, so the screen is
    // flushed first. Otherwise output from before the marker could land behind it.
    auto mark = [](const char* text) {
      FlushScreen();
      if (::write(STDOUT_FILENO, text, std::strlen(text)) < 0) _exit(96);
    };
    ScreenUseTerminalSize(80, 25);
    ScreenReset(true, nullptr);
    // By default SIGWINCH is ignored, so without the handlers the raises below would go unnoticed.
    InstallSignalHandlers();
    ClrScr();
    WriteAt(3, 2, "kept row");
    WriteAt(1, 20, "low row");
    mark("<SMALL>");
    ScreenUseTerminalSize(40, 12);
    // raise returns only after the handler has run, so the resize is already noted when the next
    // write comes.
    std::raise(SIGWINCH);
    WriteAt(1, 22, "while small");
    mark("<LARGE>");
    ScreenUseTerminalSize(80, 25);
    std::raise(SIGWINCH);
    // Nothing is written after the second resize; the flush inside mark alone has to bring the
    // repaint, ahead of the marker.
    mark("<QUIET>");
    FlushScreen();   // no resize since: nothing is sent again
    mark("<END>");
    // Ends without exit steps, so that nothing can follow the <END> marker.
    _exit(0);
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string& out = result.output;
  const size_t small = out.find("<SMALL>"), large = out.find("<LARGE>"), quiet = out.find("<QUIET>");
  ASSERT_TRUE(small != std::string::npos && large != std::string::npos && quiet != std::string::npos) << out;
  const std::string whileSmall = out.substr(small, large - small);
  const std::string grown = out.substr(large, quiet - large);
  EXPECT_NE(whileSmall.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(whileSmall.find("kept"), std::string::npos);
  EXPECT_EQ(whileSmall.find("low"), std::string::npos);
  // Row 22 lies below the 12 rows, so this text must not be sent yet. The search is for lower case
  // and does not match the marker <SMALL>.
  EXPECT_EQ(whileSmall.find("small"), std::string::npos);
  ExpectPositionsInside(whileSmall, 40, 12);
  EXPECT_NE(grown.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(grown.find("kept"), std::string::npos);
  EXPECT_NE(grown.find("low"), std::string::npos);
  // The text written while the terminal was small was kept in the cells and appears once there is
  // room for it.
  EXPECT_NE(grown.find("while"), std::string::npos);
  EXPECT_EQ(out.substr(quiet), "<QUIET><END>");
}

// ---- pacing -----------------------------------------------------------------------------------

// A clock for the pace only: the screen's frames and blocks follow it, nothing else does.
class PaceClock : public ClockSource {
 public:
  uint16_t BiosClockTicks(bool& midnight) override {
    midnight = false;
    return 0;
  }
  uint8_t DosHundredths() override { return 0; }
  uint32_t BiosTickCounter() override { return 0; }
  // Time moves only when a test adds to now, so the number of frames does not depend on how fast
  // the machine runs.
  uint64_t MonotonicMilliseconds() override { return now; }
  uint64_t now = 1000;
};

// What a terminal of columns by rows shows after the bytes sent, for the sequences the screen
// sends (screen.cpp lists them): positions, colours, erase, scroll region, line feeds, and
// UTF-8 glyphs with the wrap that waits at the last column.
class TerminalModel {
 public:
  // Rows and columns are counted from 0 inside, while At takes them from 1 as CellAt does. The
  // scroll region starts as the whole terminal, with bottom_ as its last row.
  TerminalModel(int columns, int rows) : columns_(columns), rows_(rows), cells_(rows, std::vector<Cell>(columns)) {
    bottom_ = rows - 1;
  }

  // Splits the bytes into control sequences, control characters and glyphs and applies them in
  // order. State carries over between calls, but a sequence or glyph must not be split across two
  // of them.
  void Feed(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const unsigned char c = static_cast<unsigned char>(bytes[at]);
      if (c == 0x1b && at + 1 < bytes.size() && bytes[at + 1] == '[') {
        size_t end = at + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
        // For a sequence cut off at the end of the text, bytes[end] is the string's closing 0,
        // which Control ignores.
        Control(bytes.substr(at + 2, end - at - 2), bytes[end]);
        at = end + 1;
      } else if (c == '\r') {
        x_ = 0;
        ++at;
      } else if (c == '\n') {
        LineFeed();
        ++at;
      } else if (c == '\a') {
        ++at;
      } else {
        size_t pos = at;
        char32_t ch = 0;
        // A failed assertion leaves only Feed, not the test that called it; the rest of the bytes
        // are then not applied.
        ASSERT_TRUE(DecodeUtf8(bytes, pos, ch)) << "at byte " << at;
        // Glyphs are turned back into code page bytes so that they can be compared directly with
        // the screen's cells.
        Put(UnicodeToCp437(ch));
        at = pos;
      }
    }
  }
  const Cell& At(int column, int row) const { return cells_[row - 1][column - 1]; }

 private:
  void Control(const std::string& params, char final) {
    std::vector<int> numbers;
    std::string number;
    // The added semicolon closes the last number like the others: "12;14" gives 12 and 14, and
    // empty parameters give a single 0, so numbers[0] exists. Other characters, such as the ? in
    // "?25", are dropped.
    for (char c : params + ";") {
      if (c == ';') {
        numbers.push_back(number.empty() ? 0 : std::stoi(number));
        number.clear();
      } else if (c >= '0' && c <= '9') {
        number += c;
      }
    }
    switch (final) {
      case 'H':
        // A missing or 0 parameter counts as 1, so ESC[H goes to the top left corner and ESC[12;1H
        // to y_ 11, x_ 0.
        y_ = std::max(numbers[0], 1) - 1;
        x_ = numbers.size() > 1 ? std::max(numbers[1], 1) - 1 : 0;
        break;
      case 'm': Colours(numbers); break;
      case 'J':
        // Erased cells take the current colour, which matters because colours are compared too.
        // The cursor stays where it is.
        for (auto& row : cells_) std::fill(row.begin(), row.end(), Cell{' ', attr_});
        break;
      case 'K':
        // After a glyph in the last column x_ equals columns_, one past the row, so it is brought
        // back to the last cell.
        for (int col = std::min(x_, columns_ - 1); col < columns_; ++col) cells_[y_][col] = Cell{' ', attr_};
        break;
      case 'r':
        // Emptiness is tested on the text, since an empty list has already become a 0. "12;14"
        // makes rows 11 to 13 counting from 0. Setting or lifting a region also moves the cursor
        // to the top left, so the screen must position again afterwards.
        top_ = params.empty() ? 0 : numbers[0] - 1;
        bottom_ = params.empty() ? rows_ - 1 : numbers[1] - 1;
        x_ = y_ = 0;
        break;
      default: break;   // cursor shape and visibility
    }
  }
  void Colours(const std::vector<int>& numbers) {
    // Indexed by the ANSI colour, giving the DOS one: ANSI 1, red, is DOS 4, and ANSI 4, blue, is
    // DOS 1.
    static constexpr int kDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    // Each sequence starts again from grey on black, which fits ones that begin with the reset
    // code 0. For "0;34;46;5" the colour goes 0x07, 0x01, 0x31 and, with the blink bit, 0xB1.
    attr_ = 7;
    for (int n : numbers) {
      if (n >= 30 && n <= 37) attr_ = static_cast<uint8_t>((attr_ & 0xF0) | kDos[n - 30]);
      if (n >= 90 && n <= 97) attr_ = static_cast<uint8_t>((attr_ & 0xF0) | (8 + kDos[n - 90]));
      if (n >= 40 && n <= 47) attr_ = static_cast<uint8_t>((attr_ & 0x8F) | (kDos[n - 40] << 4));
      if (n == 5) attr_ |= 0x80;
    }
  }
  // Scrolls only on the region's last row; on any other row the cursor moves down, and on the
  // terminal's last row below a region it stays. Rows outside the region never move.
  void LineFeed() {
    if (y_ != bottom_) {
      if (y_ < rows_ - 1) ++y_;
      return;
    }
    for (int row = top_; row < bottom_; ++row) cells_[row] = cells_[row + 1];
    std::fill(cells_[bottom_].begin(), cells_[bottom_].end(), Cell{' ', attr_});
  }
  void Put(uint8_t ch) {
    // A glyph in the last column leaves the wrap pending, and only the next glyph carries it out.
    // Filling the bottom right cell therefore does not scroll, and a carriage return in between
    // cancels the wrap.
    if (x_ >= columns_) {
      x_ = 0;
      LineFeed();
    }
    cells_[y_][x_++] = Cell{ch, attr_};
  }

  int columns_, rows_;
  std::vector<std::vector<Cell>> cells_;
  int x_ = 0, y_ = 0, top_ = 0, bottom_ = 0;
  uint8_t attr_ = 7;
};

// The run's screen over thousands of users: a few frames, not a row each, and the terminal
// shows at the end what the cells hold, cell for cell, with direct and BIOS writes, on a
// terminal of the screen's size and on a smaller one.
TEST(ScreenPacing, AWalkOfThousandsOfRowsIsAFewFramesAndEndsCellForCell) {
  struct Case {
    bool bios;
    int columns, rows;
  } cases[] = {{false, 80, 25}, {true, 80, 25}, {false, 60, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + (c.bios ? " BIOS" : ""));
    PaceClock clock;
    // The clock and the output string live for one round of the loop only, so both are detached
    // from the screen at its end.
    SetClockSource(&clock);
    ScreenUseTerminalSize(c.columns, c.rows);
    std::string output;
    ScreenReset(true, &output);
    SetBiosWrites(c.bios);
    ClrScr();
    GotoXY(3, 2);
    TextColor(14);
    TextBackground(1);
    Write("Banner");
    TextBackground(0);
    Window(1, 5, 80, 25);
    int frames = 0;
    size_t sent = 0;
    // 3000 users on a clock that moves now and then, then 100 on one that moves at every user
    // with a wait at every fifth: frames after a few scrolls, fewer than the window is high.
    for (int user = 1; user <= 3100; ++user) {
      TextColor(static_cast<uint8_t>(user % 15 + 1));
      Write("USER " + std::to_string(user));
      TextColor(7);
      Write("    some columns");
      if (user % 7 == 0) ClrEol();
      WriteLn(user % 11 == 0 ? "  Change B" : "  None");
      // 500 rows have been written and scrolled by now, but the clock still stands at its start,
      // so no frame is due.
      if (user == 500) {
        EXPECT_EQ(output, "") << "nothing goes out while the clock stands";
      }
      // This moves the clock nine times, at users 600, 900 and so on to 3000. The bounds below tie
      // the number of frames to these moves, not to the 3000 rows.
      if (user > 500 && user <= 3000 && user % 300 == 0) clock.now += 40;
      if (user == 3000) {
        EXPECT_GE(frames, 5);
        EXPECT_LE(frames, 9);
      }
      if (user > 3000) clock.now += 40;
      if (user > 3000 && user % 5 == 0) FlushScreen();
      // Counts the users during whose row anything was sent, so several sends within one row count
      // once.
      if (output.size() != sent) ++frames;
      sent = output.size();
    }
    FlushScreen();
    TerminalModel terminal(c.columns, c.rows);
    terminal.Feed(output);
    // The whole output is replayed from the start and compared only as far as the terminal
    // reaches; on 60 by 20 that is the top left part of the cells.
    for (int row = 1; row <= c.rows; ++row) {
      for (int col = 1; col <= c.columns; ++col) {
        ASSERT_EQ(terminal.At(col, row).ch, CellAt(col, row).ch) << col << "," << row;
        ASSERT_EQ(terminal.At(col, row).attr, CellAt(col, row).attr) << col << "," << row;
      }
    }
    ScreenUseTerminalSize(0, 0);
    ScreenReset(false, nullptr);
    SetClockSource(nullptr);
  }
}

// Plain lines go out a block at a time, at least once a second of the clock while the program
// writes, and whole before a sleep.
TEST(ScreenPacing, PlainLinesGoInBlocksAtLeastEverySecondAndBeforeASleep) {
  PaceClock clock;
  SetClockSource(&clock);
  std::string output;
  ScreenReset(false, &output);
  int line = 0;
  while (output.empty() && line < 1000) WriteLn("line " + std::to_string(++line) + std::string(40, '.'));
  EXPECT_GE(output.size(), 32768u);
  EXPECT_LT(output.size(), 32768u + 60);
  size_t sent = output.size();
  WriteLn("one more");
  clock.now += 999;
  for (int i = 0; i < 100; ++i) CheckBreak();
  EXPECT_EQ(output.size(), sent) << "not yet a second";
  clock.now += 1;
  for (int i = 0; i < 100; ++i) CheckBreak();
  EXPECT_GT(output.size(), sent) << "a second since the last block";
  sent = output.size();
  for (int i = 0; i < 30; ++i) WriteLn("before the sleep");
  EXPECT_EQ(output.size(), sent);
  SleepMilliseconds(1);
  EXPECT_NE(output.find("before the sleep"), std::string::npos);
  RestoreTerminal();
  const std::vector<std::string> lines = Lines(output);
  ASSERT_EQ(lines.size(), static_cast<size_t>(line + 1 + 30));
  for (int n = 1; n <= line; ++n) EXPECT_EQ(lines[n - 1], "line " + std::to_string(n) + std::string(40, '.'));
  EXPECT_EQ(lines[line], "one more");
  ScreenReset(false, nullptr);
  SetClockSource(nullptr);
}

// ---- Ctrl-Break and failed writes, in a child process ---------------------------------------

TEST(ScreenEnd, PendingSignalsEndTheProgramAtTheNextOutput) {
  // A break ends with 255 and shows ^C; the other signals end quietly with 128 plus their number,
  // so SIGTERM, 15, gives 143.
  struct Case {
    int signal;
    int exitCode;
    const char* lastLines;
  } cases[] = {
      {SIGINT, 255, "before\n^C\n"},
      {SIGTERM, 128 + SIGTERM, "before\n"},
      {SIGHUP, 128 + SIGHUP, "before\n"},
  };
  for (const Case& c : cases) {
    const int signal = c.signal;
    testsupport::ChildResult result = testsupport::RunChild([signal] {
      ScreenInit();
      InstallSignalHandlers();
      SetBreakChecking(true);
      WriteLn("before");
      // The handler only sets the flag. The program ends inside the next WriteLn, before its text
      // is put out, so "after" never appears; reaching Terminate(0) would show as exit code 0.
      std::raise(signal);
      WriteLn("after");
      Terminate(0);
    });
    EXPECT_EQ(result.exitCode, c.exitCode) << c.signal;
    EXPECT_EQ(result.output, c.lastLines) << c.signal;
  }
}

// One SIGINT stays pending through two outputs, first because break checking is off and then
// because the break is held. The first output after the release ends the program, so ^C stands in
// place of "released".
TEST(ScreenEnd, HeldOrUncheckedBreakWaits) {
  testsupport::ChildResult result = testsupport::RunChild([] {
    ScreenInit();
    InstallSignalHandlers();
    std::raise(SIGINT);
    WriteLn("unchecked");
    SetBreakChecking(true);
    HoldBreak(true);
    WriteLn("held");
    HoldBreak(false);
    WriteLn("released");
    Terminate(0);
  });
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(result.output, "unchecked\nheld\n^C\n");
}

TEST(ScreenEnd, AFailedWriteEndsWithTheErrorCode) {
  for (bool terminal : {true, false}) {
    testsupport::ChildResult result = testsupport::RunChild([terminal] {
      // Every write to /dev/full fails as if the disk were full. The exit codes 98 and 97 are the
      // test's own, to tell a missing device and an unnoticed failure from the expected 39.
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0) _exit(98);
      ScreenInit();
      dup2(full, 1);
      ScreenReset(terminal, nullptr);
      ClrScr();
      WriteLn("text");
      FlushScreen();            // the frame that a wait or the next tick would send
      if (terminal) _exit(97);  // the terminal write must have failed already
      // In plain mode the text may be held until the end, so the failed write may come as late as
      // here and must still replace the exit code 0.
      Terminate(0);
    });
    if (result.exitCode == 98) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(result.exitCode, 39) << terminal << result.output;
    EXPECT_NE(result.output.find("I/O error 39"), std::string::npos) << result.output;
  }
}

// ---- code page 437 ---------------------------------------------------------------------------

TEST(Cp437, TableRoundTripsAndUtf8Validation) {
  // Starts at 1 because byte 0 is shown as a blank, U+0020, which turns back into 0x20 and not
  // into 0.
  for (int byte = 1; byte < 256; ++byte) {
    const char32_t ch = Cp437ToUnicode(static_cast<uint8_t>(byte));
    EXPECT_EQ(UnicodeToCp437(ch), byte) << byte;
    std::string back;
    ASSERT_TRUE(Utf8ToCp437(Cp437ToUtf8(std::string(1, static_cast<char>(byte))), back)) << byte;
    EXPECT_EQ(back, std::string(1, static_cast<char>(byte))) << byte;
  }
  struct Case {
    uint8_t byte;
    char32_t ch;
  } samples[] = {{0xC9, 0x2554}, {0xCD, 0x2550}, {0xDB, 0x2588}, {0xDC, 0x2584}, {0xDD, 0x258C},
                 {0xDE, 0x2590}, {0xDF, 0x2580}, {0x81, 0x00FC}, {0xE1, 0x00DF}, {0x01, 0x263A},
                 {0x00, 0x0020}, {0xFF, 0x00A0}};
  for (const Case& c : samples) EXPECT_EQ(Cp437ToUnicode(c.byte), c.ch) << int(c.byte);
  EXPECT_EQ(UnicodeToCp437(0x20AC), '?');  // the euro sign has no place in the code page

  std::string out = "untouched";
  // In turn: a sequence cut short, an overlong form of 0, a surrogate half, a value above
  // U+10FFFF, and a continuation byte with no lead. Even after the valid a of the last one, out
  // must stay as it was.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF5\x80\x80\x80", "a\x80"}) {
    EXPECT_FALSE(Utf8ToCp437(bad, out)) << bad;
    EXPECT_EQ(out, "untouched");
  }
  // Valid text succeeds even when a character has no place in the code page: the euro sign becomes
  // ?, and only malformed UTF-8 is refused.
  ASSERT_TRUE(Utf8ToCp437("M\xC3\xBCller \xE2\x82\xAC", out));
  EXPECT_EQ(out, "M\x81ller ?");
}

}  // namespace
