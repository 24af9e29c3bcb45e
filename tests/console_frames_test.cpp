// Tests of the console helpers on the cell model: frames, the banner, the help screens, and the
// text and file helpers UpperCase, NumberText and FileExists.
#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hostdata/multitasker.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "tests/support/child.h"

namespace {

using namespace console;
using platform::CellAt;
using platform::RowText;

constexpr char kTL = '\xDA', kTR = '\xBF', kBL = '\xC0', kBR = '\xD9', kH = '\xC4', kV = '\xB3';

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ScreenReset(false, &output_);
    SetProgram(Program::kGlentaro);
    hostdata::SkipDelaysForTest(true);  // no waiting in the banner
  }
  void TearDown() override {
    hostdata::SkipDelaysForTest(false);
    SetProgram(Program::kGlentaro);
    platform::ScreenReset(false, nullptr);
  }
  // Fills the screen with dots, so that cells a frame leaves alone can be told apart.
  void FillWithDots() {
    for (int row = 1; row <= 24; ++row) WriteAt(1, row, std::string(80, '.'));
  }
  char Ch(int x, int y) { return static_cast<char>(CellAt(x, y).ch); }
  std::string output_;
};

TEST_F(FrameTest, FrameCornersEdgesTitleAndColours) {
  FillWithDots();
  SetColors(7, 2);
  DrawFrame(false, 3, 10, 7, 30, "Report", 8, 14, 1);
  EXPECT_EQ(Ch(10, 3), kTL);
  EXPECT_EQ(Ch(11, 3), kH);
  EXPECT_EQ(Ch(30, 3), kTR);
  EXPECT_EQ(Ch(10, 7), kBL);
  EXPECT_EQ(Ch(30, 7), kBR);
  for (int y = 4; y <= 6; ++y) {
    EXPECT_EQ(Ch(10, y), kV);
    EXPECT_EQ(Ch(30, y), kV);
    EXPECT_EQ(Ch(20, y), '.');  // the inside is not cleared
  }
  for (int x = 11; x <= 29; ++x) EXPECT_EQ(Ch(x, 7), kH) << x;
  // The title gap: left + 2 and one cell after the title are left alone.
  EXPECT_EQ(RowText(3).substr(9, 21),
            std::string() + kTL + kH + ".Report." + std::string(10, kH) + kTR);
  EXPECT_EQ(CellAt(10, 3).attr, 0x28);  // frame colour on the background found
  EXPECT_EQ(CellAt(13, 3).attr, 0x1E);  // title yellow on blue
  EXPECT_EQ(CellAt(12, 3).attr, 0x07);  // untouched: the dots' colours
  EXPECT_EQ(platform::TextAttr(), 0x1E);  // the title's colours stay in effect

  DrawFrame(true, 10, 1, 12, 8, "", 7, 14, 1);
  EXPECT_EQ(RowText(10).substr(0, 8), "\xC9\xCD..\xCD\xCD\xCD\xBB");
  EXPECT_EQ(RowText(12).substr(0, 8), "\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xBC");
  EXPECT_EQ(Ch(1, 11), '\xBA');
}

TEST_F(FrameTest, LongTitleRunsOverTheCornerAndOneRowFrameDrawsBottomLast) {
  FillWithDots();
  DrawFrame(false, 2, 1, 4, 10, "A long title", 8, 14, 1);
  EXPECT_EQ(RowText(2).substr(0, 16), std::string() + kTL + kH + ".A long title.");
  EXPECT_NE(Ch(10, 2), kTR);  // written over by the title

  DrawFrame(false, 6, 1, 6, 12, "Hi", 8, 14, 1);
  // The bottom corners come last and the bottom edge fills the title gap; then the title.
  EXPECT_EQ(RowText(6).substr(0, 13), std::string() + kBL + kH + kH + "Hi" + std::string(6, kH) +
                                          kBR + ".");
}

TEST_F(FrameTest, GlentcfgFrameSetsABlankBeforeTheTitle) {
  FillWithDots();
  SetProgram(Program::kGlentcfg);
  DrawFrame(false, 2, 1, 4, 20, "Set -", 8, 14, 1);
  EXPECT_EQ(RowText(2).substr(0, 10), std::string() + kTL + kH + " Set -." + kH);
  EXPECT_EQ(CellAt(3, 2).attr, 0x0E);  // the blank: title colour on black
  EXPECT_EQ(CellAt(4, 2).attr, 0x1E);
  EXPECT_EQ(CellAt(9, 2).ch, '.');
}

TEST_F(FrameTest, BannerLogoFrameAndColours) {
  for (Program program : {Program::kGlentaro, Program::kGlentcfg}) {
    platform::ScreenReset(false, &output_);
    SetProgram(program);
    platform::ClrScr();
    ShowBanner();
    // The frame: dark grey double lines from (2,1) to (40,9), the title yellow on blue.
    EXPECT_EQ(RowText(1).substr(1, 3), "\xC9\xCD ");
    EXPECT_EQ(RowText(1).substr(4, 19), "Glentaro - Ver 1.00");
    EXPECT_EQ(CellAt(5, 1).attr, 0x1E);
    EXPECT_EQ(CellAt(2, 1).attr, 0x08);
    EXPECT_EQ(Ch(2, 1), '\xC9');
    EXPECT_EQ(Ch(40, 1), '\xBB');
    EXPECT_EQ(Ch(2, 9), '\xC8');
    EXPECT_EQ(Ch(40, 9), '\xBC');
    EXPECT_EQ(Ch(24, 1), ' ');   // the cell after the title is left alone
    EXPECT_EQ(Ch(25, 1), '\xCD');
    // The logo: rows 2 to 7, columns 5 to 37, block characters in white, grey, dark grey.
    bool whiteOnGrey = false;
    for (int y = 2; y <= 7; ++y) {
      EXPECT_EQ(Ch(2, y), '\xBA');
      EXPECT_EQ(Ch(40, y), '\xBA');
      EXPECT_EQ(RowText(y).substr(2, 2), "  ");
      EXPECT_EQ(RowText(y).substr(37, 2), "  ");
      for (int x = 5; x <= 37; ++x) {
        const platform::Cell& cell = CellAt(x, y);
        const bool letter = y == 7 && cell.ch >= 'A' && cell.ch <= 'Z';
        if (!letter && cell.ch != ' ') {
          EXPECT_TRUE(cell.ch >= 0xDB && cell.ch <= 0xDF) << x << "," << y;
        }
        if (cell.ch != ' ') {
          EXPECT_TRUE(cell.attr == 0x0F || cell.attr == 0x07 || cell.attr == 0x08 ||
                      cell.attr == 0x7F)
              << x << "," << y << ": " << int(cell.attr);
        }
        if (cell.attr == 0x7F) whiteOnGrey = true;
      }
    }
    EXPECT_TRUE(whiteOnGrey);
    const std::string nameRow = RowText(7);
    EXPECT_EQ(nameRow.substr(12, 17), " G L E N T A R O ");
    for (int x = 13; x <= 29; ++x) EXPECT_EQ(CellAt(x, 7).attr, 0x0F) << x;
    EXPECT_GE(CellAt(12, 7).ch, 0xDB);  // block pieces either side of the name
    EXPECT_GE(CellAt(30, 7).ch, 0xDB);
    EXPECT_EQ(platform::TextAttr(), 0x07);
    if (program == Program::kGlentaro) {
      EXPECT_EQ(platform::WhereX(), 1);
      EXPECT_EQ(platform::WhereY(), 10);
    } else {
      EXPECT_EQ(platform::WhereX(), 24);  // behind the title
      EXPECT_EQ(platform::WhereY(), 1);
    }
  }
}

// Runs last before the terminal's restore: whether the help left the banner's top row in place
// (nothing scrolled it off) and which row the cursor ended on.
void ReportHelpRows() {
  const std::string top = platform::RowText(1).substr(1, 2) == "\xC9\xCD" ? "TOP=banner" : "TOP=gone";
  const std::string line = "\n" + top + " CURSOR=" + std::to_string(platform::WhereY()) + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) _exit(96);
}

TEST(ConsoleHelp, HelpScreensOfBothProgramsAsPlainLines) {
  for (Program program : {Program::kGlentaro, Program::kGlentcfg}) {
    testsupport::ChildResult result = testsupport::RunChild([program] {
      platform::ScreenInit();
      SetProgram(program);
      hostdata::SkipDelaysForTest(true);
      platform::AddExitStep(ReportHelpRows);
      ShowHelp();
      platform::Terminate(0);
    });
    // The longer list of glentaro's switches and the manual's path still fit the 25 rows.
    const size_t rows = result.output.find("\nTOP=");
    ASSERT_NE(rows, std::string::npos) << result.output;
    const size_t rowsEnd = result.output.find('\n', rows + 1);
    EXPECT_EQ(result.output.substr(rows + 1, rowsEnd - rows - 1),
              program == Program::kGlentaro ? "TOP=banner CURSOR=25" : "TOP=banner CURSOR=19");
    result.output.erase(rows, rowsEnd + 1 - rows);
    EXPECT_EQ(result.exitCode, 0);
    const std::string& out = result.output;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    // Banner first (its title row once), then the help text in order, each line once.
    const std::string title = "Glentaro - Ver 1.00";
    ASSERT_NE(out.find(title), std::string::npos);
    EXPECT_EQ(out.find(title), out.rfind(title));
    EXPECT_NE(out.find(" G L E N T A R O "), std::string::npos);
    std::string expected =
        "\nCommand line parameters:\n"
        "   /BIOS : Use BIOS screen writes instead of direct\n";
    if (program == Program::kGlentaro) {
      expected +=
          "  /FORCE : Force a report to be mailed\n"
          "    /DRY : Show what tonight's run would do; change nothing (--dry-run)\n"
          "/LIMIT=P : Stop over P% deleted, 2.5 x P% changed (10); /YES, --yes: go on\n"
          "  /QUIET : Only the users something happens to, no banner (-q)\n"
          "   /UNDO : Undo the last run; /UNDO=N run N, /UNDO=N:NAME one user of it\n"
          "/HISTORY : =NAME: what the journal holds for a user; /RUNS : the runs it holds\n"
          "   /TEST : =NAME: NAME's next notice to the addressee; /READ=SUB[:N] : messages\n";
    } else {
      expected += "  /CHECK : Check the rules and show their impact; change nothing (--check)\n";
    }
    expected +=
        "   /HELP : This message\n"
        "      /? : This message\n"
        "  --help : This message (also -h); --version: the program's name and version\n";
    expected +=
        "Please refer to GLENTARO.DOC for more details.\n"
        "Not installed; the manual is " GLENTARO_SOURCE_MANUAL "\n";
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(out.substr(out.size() - expected.size()), expected) << out;
    EXPECT_LT(out.find(title), out.find("Command line parameters:"));
  }
}

// glentaro in a terminal smaller than the screen writes the plain lines it writes into a file;
// glentcfg keeps the terminal (it refuses a small one before it draws).
TEST(ConsoleSmallTerminal, GlentaroWritesPlainLinesGlentcfgKeepsTheTerminal) {
  struct Case {
    Program program;
    int columns, rows;
    bool plain;
  } cases[] = {
      {Program::kGlentaro, 60, 20, true},   {Program::kGlentaro, 80, 24, true},
      {Program::kGlentaro, 80, 25, false},  {Program::kGlentcfg, 60, 20, false},
  };
  for (const Case& c : cases) {
    std::string output;
    platform::ScreenUseTerminalSize(c.columns, c.rows);
    platform::ScreenReset(true, &output);
    SetProgram(c.program);
    hostdata::SkipDelaysForTest(true);
    platform::ClrScr();
    ShowBanner();
    platform::RestoreTerminal();
    SetProgram(Program::kGlentaro);
    platform::ScreenReset(false, nullptr);
    platform::ScreenUseTerminalSize(0, 0);
    hostdata::SkipDelaysForTest(false);
    EXPECT_EQ(output.find('\x1b') == std::string::npos, c.plain) << c.columns << "x" << c.rows;
    if (c.plain) {
      EXPECT_EQ(output.find("Glentaro - Ver 1.00"), output.rfind("Glentaro - Ver 1.00"));
      EXPECT_NE(output.find(" G L E N T A R O "), std::string::npos);
    }
  }
}

TEST(ConsoleText, UpperCaseAndNumberText) {
  struct Upper {
    const char* in;
    const char* out;
  } uppers[] = {{"", ""}, {"/force", "/FORCE"}, {"aZz09_{}`", "AZZ09_{}`"},
                {"m\x81ller", "M\x81LLER"}};
  for (const Upper& c : uppers) EXPECT_EQ(UpperCase(c.in), c.out) << c.in;
  struct Number {
    int32_t in;
    const char* out;
  } numbers[] = {{0, "0"}, {7, "7"}, {-1, "-1"}, {32767, "32767"}, {-32768, "-32768"},
                 {65535, "65535"}};
  for (const Number& c : numbers) EXPECT_EQ(NumberText(c.in), c.out) << c.in;
}

TEST(ConsoleFiles, FileExistsAsTheAttributeQueryReportsIt) {
  char dirTemplate[] = "/tmp/glentaro_console_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  auto touch = [&](const std::string& name, mode_t mode) {
    const std::string path = dir + "/" + name;
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(path.c_str(), mode);
  };
  touch("PLAIN.TXT", 0644);
  touch("READONLY.TXT", 0444);
  touch(".hidden", 0644);
  touch("user.sl2", 0644);
  ASSERT_EQ(mkdir((dir + "/SUBDIR").c_str(), 0755), 0);

  struct Case {
    std::string name;
    bool exists;
  } cases[] = {
      {dir + "/PLAIN.TXT", true},    {dir + "/READONLY.TXT", true}, {dir + "/.hidden", true},
      {dir + "/USER.SL2", true},     {dir + "/SUBDIR", false},      {dir + "/MISSING.TXT", false},
      {dir + "/*.TXT", false},       {dir + "/PLAIN.TX?", false},   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExists(c.name), c.exists) << c.name;

  // A name without a path is looked up in the current directory.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_TRUE(FileExists("plain.txt"));
  EXPECT_FALSE(FileExists("subdir"));
  ASSERT_EQ(chdir(previous), 0);

  for (const char* name : {"PLAIN.TXT", "READONLY.TXT", ".hidden", "user.sl2"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir((dir + "/SUBDIR").c_str());
  rmdir(dir.c_str());
}

}  // namespace
