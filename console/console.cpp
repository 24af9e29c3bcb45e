// Console frames, the banner, the help screen, and the small text and file helpers that
// glentaro and glentcfg share.
//
// The two programs draw the same things with two small differences (SetProgram chooses):
//   DrawFrame   glentcfg sets titleFg on black and writes a blank at (left + 2, top) first
//   ShowBanner  glentaro ends at column 1, row 10 after a pause of 18 ticks on a terminal (none
//               in plain output); glentcfg does not
//   ShowHelp    glentcfg moves to row 10 itself and has no /FORCE line
#include "console/console.h"

#include <filesystem>

#include "hostdata/multitasker.h"
#include "platform/dos_file.h"
#include "platform/program.h"
#include "platform/screen.h"

namespace console {
namespace {

Program currentProgram = Program::kGlentaro;

struct FrameChars {
  char topLeft, topRight, bottomLeft, bottomRight, horizontal, vertical;
};
constexpr FrameChars kSingle{'\xDA', '\xBF', '\xC0', '\xD9', '\xC4', '\xB3'};
constexpr FrameChars kDouble{'\xC9', '\xBB', '\xC8', '\xBC', '\xCD', '\xBA'};

// The logo: five rows of block letters and the name row, 33 columns each (screen columns 5 to
// 37). Letters are drawn from a small font, three cells wide with one blank between them:
//   '#' full block, '^' upper half, '_' lower half, ' ' blank.
// The letters fade from white at the top through light grey to dark grey at the bottom; in the
// middle row the full blocks are upper halves in white on light grey, which draws the edge
// between the white and the grey part inside the cell.
constexpr int kLogoLetterRows = 5;
struct Glyph {
  char letter;
  const char* rows[kLogoLetterRows];
};
constexpr Glyph kFont[] = {
    {'G', {"###", "#  ", "# _", "# #", "###"}},
    {'L', {"#  ", "#  ", "#  ", "#  ", "###"}},
    {'E', {"###", "#  ", "## ", "#  ", "###"}},
    {'N', {"#^#", "# #", "# #", "# #", "# #"}},
    {'T', {"###", " # ", " # ", " # ", " # "}},
    {'A', {"_#_", "# #", "###", "# #", "# #"}},
    {'R', {"##_", "# #", "##^", "# #", "# #"}},
    {'O', {"_#_", "# #", "# #", "# #", "^#^"}},
};
constexpr char kLogoWord[] = "GLENTARO";

// The name row: block pieces, the spaced name in white on black, block pieces.
constexpr char kNameRowLeft[] = "\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDE";   // lower halves, right half
constexpr char kNameRowRight[] = "\xDD\xDC\xDC\xDC\xDC\xDC\xDC\xDC";  // left half, lower halves
constexpr char kNameRowText[] = " G L E N T A R O ";

struct LogoCell {
  char ch;
  uint8_t fg;
  uint8_t bg;
};

LogoCell LetterCell(char shape, int row) {
  static constexpr uint8_t kRowColour[kLogoLetterRows] = {15, 15, 15, 7, 8};
  switch (shape) {
    case '#':
      if (row == 2) return {'\xDF', 15, 7};
      return {'\xDB', kRowColour[row], 0};
    case '^':
      return {'\xDF', kRowColour[row], 0};
    case '_':
      return {'\xDC', row == 2 ? uint8_t{7} : kRowColour[row], 0};
    default:
      return {' ', 7, 0};
  }
}

const Glyph& GlyphOf(char letter) {
  for (const Glyph& glyph : kFont) {
    if (glyph.letter == letter) return glyph;
  }
  return kFont[0];
}

// Writes a row of logo cells, one Write per run of cells in the same colours.
void WriteLogoCells(const LogoCell* cells, int count) {
  int start = 0;
  while (start < count) {
    int end = start;
    std::string piece;
    while (end < count && cells[end].fg == cells[start].fg && cells[end].bg == cells[start].bg) {
      piece += cells[end].ch;
      ++end;
    }
    SetColors(cells[start].fg, cells[start].bg);
    platform::Write(piece);
    start = end;
  }
}

constexpr int kLogoWidth = 33;

void WriteLogo() {
  for (int row = 0; row < kLogoLetterRows; ++row) {
    LogoCell cells[kLogoWidth];
    int count = 0;
    cells[count++] = {' ', 7, 0};
    for (int i = 0; kLogoWord[i] != '\0'; ++i) {
      if (i > 0) cells[count++] = {' ', 7, 0};
      const char* shape = GlyphOf(kLogoWord[i]).rows[row];
      for (int col = 0; col < 3; ++col) cells[count++] = LetterCell(shape[col], row);
    }
    cells[count++] = {' ', 7, 0};
    SetColors(7, 0);
    platform::Write("    ");
    WriteLogoCells(cells, count);
    platform::WriteLn();
  }
  LogoCell cells[kLogoWidth];
  int count = 0;
  for (int i = 0; i < 7; ++i) cells[count++] = {kNameRowLeft[i], 8, 0};
  cells[count++] = {kNameRowLeft[7], 7, 0};
  for (int i = 0; kNameRowText[i] != '\0'; ++i) cells[count++] = {kNameRowText[i], 15, 0};
  cells[count++] = {kNameRowRight[0], 7, 0};
  for (int i = 1; i < 8; ++i) cells[count++] = {kNameRowRight[i], 8, 0};
  SetColors(7, 0);
  platform::Write("    ");
  WriteLogoCells(cells, count);
  platform::WriteLn();
}

}  // namespace

void SetProgram(Program program) {
  currentProgram = program;
  // The run is unattended and its output is read line by line: a terminal too small for the
  // screen gets plain lines. glentcfg needs the whole screen and refuses a small terminal.
  if (program == Program::kGlentaro) platform::UsePlainLinesWhenSmall();
}

void SetColors(uint8_t fg, uint8_t bg) {
  platform::TextColor(fg);
  platform::TextBackground(bg);
}

void WriteAt(int x, int y, std::string_view text) {
  platform::GotoXY(x, y);
  platform::Write(text);
}

void DrawFrame(bool isDouble, int top, int left, int bottom, int right, std::string_view title,
               uint8_t frameColor, uint8_t titleFg, uint8_t titleBg) {
  const FrameChars& chars = isDouble ? kDouble : kSingle;
  platform::TextColor(frameColor);
  const char topLeft[2] = {chars.topLeft, chars.horizontal};
  WriteAt(left, top, std::string_view(topLeft, 2));
  WriteAt(right, top, std::string_view(&chars.topRight, 1));
  WriteAt(right, bottom, std::string_view(&chars.bottomRight, 1));
  WriteAt(left, bottom, std::string_view(&chars.bottomLeft, 1));
  for (int y = top + 1; y <= bottom - 1; ++y) {
    WriteAt(left, y, std::string_view(&chars.vertical, 1));
    WriteAt(right, y, std::string_view(&chars.vertical, 1));
  }
  const int gapEnd = left + static_cast<int>(title.size()) + 4;
  for (int x = left + 1; x <= right - 1; ++x) {
    WriteAt(x, bottom, std::string_view(&chars.horizontal, 1));
    if (x >= gapEnd) WriteAt(x, top, std::string_view(&chars.horizontal, 1));
  }
  if (currentProgram == Program::kGlentcfg) {
    SetColors(titleFg, 0);
    WriteAt(left + 2, top, " ");
  }
  SetColors(titleFg, titleBg);
  WriteAt(left + 3, top, title);
}

void ShowBanner() {
  platform::GotoXY(1, 1);
  platform::WriteLn();
  WriteLogo();
  DrawFrame(true, 1, 2, 9, 40, "Glentaro - Ver 1.00", 8, 14, 1);
  SetColors(7, 0);
  if (currentProgram == Program::kGlentaro) {
    platform::GotoXY(1, 10);
    hostdata::Pause(18);
  }
}

void ShowHelp() {
  platform::ClrScr();
  ShowBanner();
  platform::GotoXY(1, 10);
  platform::WriteLn();
  SetColors(7, 0);
  platform::WriteLn("Command line parameters:");
  platform::WriteLn("   /BIOS : Use BIOS screen writes instead of direct");
  if (currentProgram == Program::kGlentaro) {
    platform::WriteLn("  /FORCE : Force a report to be mailed");
    platform::WriteLn("    /DRY : Show what tonight's run would do; change nothing (--dry-run)");
    platform::WriteLn("/LIMIT=P : Stop over P% deleted, 2.5 x P% changed (10); /YES, --yes: go on");
    platform::WriteLn("  /QUIET : Only the users something happens to, no banner (-q)");
    platform::WriteLn("   /UNDO : Undo the last run; /UNDO=N run N, /UNDO=N:NAME one user of it");
    platform::WriteLn("/HISTORY : =NAME: what the journal holds for a user; /RUNS : the runs it holds");
    platform::WriteLn("   /TEST : =NAME: NAME's next notice to the addressee; /READ=SUB[:N] : messages");
  }
  if (currentProgram != Program::kGlentaro) {
    platform::WriteLn("  /CHECK : Check the rules and show their impact; change nothing (--check)");
  }
  platform::WriteLn("   /HELP : This message");
  platform::WriteLn("      /? : This message");
  platform::WriteLn("  --help : This message (also -h); --version: the program's name and version");
  platform::WriteLn("Please refer to GLENTARO.DOC for more details.");
  // Row 24 in glentaro, below the longer list of switches; a path too long for one row stands
  // alone, so that the line does not wrap and scroll the banner off the top.
  std::string manual;
  const std::string where = ManualLine(manual);
  platform::WriteLn(where.size() < platform::kScreenColumns ? where : manual);
}

std::string ManualLine(std::string& manual) {
  // Installed, the manual lies where the installation put it beside the program: the same
  // relative way from the program's directory, wherever the tree was unpacked.
  const std::string program = platform::ProgramPath();
  if (!program.empty()) {
    manual = (std::filesystem::path(program).parent_path() / GLENTARO_MANUAL_FROM_PROGRAM).lexically_normal().string();
    if (FileExists(manual)) return "Installed as " + manual;
  }
  manual = GLENTARO_SOURCE_MANUAL;
  if (FileExists(manual)) return "Not installed; the manual is " + manual;
  manual = "doc/GLENTARO.DOC";
  return "Not installed; the manual is doc/GLENTARO.DOC of the sources";
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string NumberText(int32_t number) { return std::to_string(number); }

std::string Fitted(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

std::string RightAligned(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

bool FileExists(std::string_view name) {
  if (name.empty() || name.find_first_of("*?") != std::string_view::npos) return false;
  platform::FileAttributes attributes;
  if (platform::GetAttributes(name, attributes) != 0) return false;
  return attributes.exists && !attributes.directory;
}

}  // namespace console
