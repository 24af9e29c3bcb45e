// The console in a real terminal: a small screen program runs in a tmux session of 80 by 25,
// and what a person would see is read back with capture-pane: the frame and the text where
// they were drawn, the keys as real terminal sequences decoded, the error line, and a terminal
// that is sane again (canonical mode, echo) after the program ended from inside.
//
// A resize under tmux repaints the screen from the cells (ResizeRepaintsFromTheCellsAtTheKeyWait).
//
// The screen program is this test binary itself, started again with GLENTARO_SCREEN_DEMO set;
// ConsoleTmux.Demo then draws instead of being skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "hostdata/multitasker.h"
#include "platform/keyboard.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "tests/support/tmux_pane.h"

namespace {

std::string SelfPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  return std::string(path, static_cast<size_t>(length));
}

std::string DemoCommand(const std::string& mode) {
  return "env GLENTARO_SCREEN_DEMO=" + mode + " LC_ALL=C.UTF-8 " + SelfPath() +
         " --gtest_filter=ConsoleTmux.Demo; echo EXIT=$?; stty -a; echo STTY-DONE; sleep 600";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// The terminal modes that a shell needs back: canonical input, echo, signals, CR to NL.
void ExpectSaneModes(const std::string& screen) {
  std::string modes = screen.substr(screen.find("EXIT="));
  for (char& c : modes) {
    if (c == ';' || c == '\n') c = ' ';
  }
  std::istringstream words(modes);
  std::vector<std::string> tokens;
  std::string word;
  while (words >> word) tokens.push_back(word);
  for (const char* mode : {"icanon", "echo", "isig", "icrnl"}) {
    bool found = false;
    for (const std::string& token : tokens) found = found || token == mode;
    EXPECT_TRUE(found) << mode << " not set:\n" << screen;
  }
}

// The screen program, run inside tmux only.
TEST(ConsoleTmux, Demo) {
  const std::string mode = platform::GetEnv("GLENTARO_SCREEN_DEMO");
  if (mode.empty()) GTEST_SKIP() << "runs inside the tmux tests only";
  platform::ScreenInit();
  platform::InstallSignalHandlers();
  platform::KeyboardInit();
  hostdata::SkipDelaysForTest(true);
  console::SetColors(7, 0);
  platform::ClrScr();
  console::DrawFrame(true, 2, 3, 6, 40, "Demo frame", 8, 14, 1);
  console::SetColors(7, 0);
  console::WriteAt(5, 4, "Text inside the frame");
  platform::GotoXY(1, 8);
  if (mode == "fatal") {
    platform::Write("Writing the log");
    // A scrolling window below, as the run's user lines scroll under the column header.
    platform::Window(1, 9, 80, 12);
    for (int line = 1; line <= 7; ++line) platform::WriteLn("line " + console::NumberText(line));
    platform::FatalIoError(39, "writing GLENTARO.LOG");
  }
  platform::WriteLn("READY");
  std::string keys;
  for (;;) {
    const uint8_t key = platform::ReadKey();
    if (key == 'q') break;
    if (mode == "resize" && key == 'w') {
      // Below the rows of a small terminal, and one row that it still shows.
      console::WriteAt(1, 20, "LOW ROW");
      console::WriteAt(1, 10, "SEEN");
      continue;
    }
    keys += key == 0 ? "e" + console::NumberText(platform::ReadKey()) : console::NumberText(key);
    keys += ' ';
  }
  platform::WriteLn("KEYS " + keys);
  platform::SetCursorShape(1, 7);
  platform::Terminate(3);
}

TEST(ConsoleTmux, FrameStaysAndTerminalIsSaneAfterAFatalError) {
  if (!testsupport::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
  testsupport::TmuxPane session(DemoCommand("fatal"));
  ASSERT_TRUE(session.WaitFor("STTY-DONE")) << session.Capture();
  const std::string screen = session.Capture();
  const std::vector<std::string> rows = Lines(screen);
  ASSERT_GE(rows.size(), 12u) << screen;
  // The frame where it was drawn: row 2 from column 3, the text on row 4 from column 5.
  EXPECT_EQ(rows[1].rfind("  \xE2\x95\x94\xE2\x95\x90 Demo frame \xE2\x95\x90", 0), 0u) << screen;
  EXPECT_EQ(rows[3].rfind("  \xE2\x95\x91 Text inside the frame", 0), 0u) << screen;
  EXPECT_EQ(rows[5].rfind("  \xE2\x95\x9A\xE2\x95\x90", 0), 0u) << screen;
  EXPECT_EQ(rows[7], "Writing the log");
  EXPECT_EQ(rows[8], "line 5");
  EXPECT_EQ(rows[9], "line 6");
  EXPECT_EQ(rows[10], "line 7");
  // The error line and the exit code come below what the program left on the screen.
  EXPECT_EQ(rows[11], "I/O error 39 writing GLENTARO.LOG");
  EXPECT_NE(screen.find("EXIT=39"), std::string::npos) << screen;
  ExpectSaneModes(screen);
}

TEST(ConsoleTmux, KeysOfARealTerminalAndTheTerminalAfterTerminate) {
  if (!testsupport::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
  testsupport::TmuxPane session(DemoCommand("keys"));
  ASSERT_TRUE(session.WaitFor("READY")) << session.Capture();
  // The title's colours reach the terminal: yellow on blue.
  const std::string coloured = session.Capture(true);
  EXPECT_NE(coloured.find("44m"), std::string::npos) << coloured;
  session.Keys("Up Down Left Right Home End PPage NPage IC DC F1 F2 F5 F10 BSpace Enter "
                   "Escape a");
  session.Type("\xC3\xA9");
  session.Keys("q");
  ASSERT_TRUE(session.WaitFor("STTY-DONE")) << session.Capture();
  const std::string screen = session.Capture();
  // e and the scan code for an extended key
  EXPECT_NE(screen.find("KEYS e72 e80 e75 e77 e71 e79 e73 e81 e82 e83 e59 e60 e63 e68 8 13 27 97 130"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("EXIT=3"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Demo frame"), std::string::npos) << screen;
  ExpectSaneModes(screen);
}

// A resize while the program waits for a key: made smaller, the terminal shows the top left
// part of the screen and nothing of the rows below it; made large enough again, every cell is
// there again at once (no key pressed), the row written while it was small too.
TEST(ConsoleTmux, ResizeRepaintsFromTheCellsAtTheKeyWait) {
  if (!testsupport::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
  testsupport::TmuxPane session(DemoCommand("resize"));
  ASSERT_TRUE(session.WaitFor("READY")) << session.Capture();
  session.Run("resize-window -t pane -x 40 -y 12");
  session.Keys("w");
  ASSERT_TRUE(session.WaitFor("SEEN")) << session.Capture();
  std::string screen = session.Capture();
  std::vector<std::string> rows = Lines(screen);
  EXPECT_LE(rows.size(), 12u) << screen;
  EXPECT_EQ(screen.find("LOW ROW"), std::string::npos) << screen;
  ASSERT_GE(rows.size(), 10u) << screen;
  EXPECT_EQ(rows[1].rfind("  \xE2\x95\x94\xE2\x95\x90 Demo frame \xE2\x95\x90", 0), 0u) << screen;
  EXPECT_EQ(rows[9], "SEEN");

  session.Run("resize-window -t pane -x 80 -y 25");
  const bool repainted = session.WaitUntil([&] {
    rows = Lines(session.Capture());
    return rows.size() >= 20 && rows[19] == "LOW ROW";
  });
  screen = session.Capture();
  ASSERT_TRUE(repainted) << screen;
  EXPECT_EQ(rows[1].rfind("  \xE2\x95\x94\xE2\x95\x90 Demo frame \xE2\x95\x90", 0), 0u) << screen;
  EXPECT_EQ(rows[3].rfind("  \xE2\x95\x91 Text inside the frame", 0), 0u) << screen;
  EXPECT_EQ(rows[7], "READY");
  EXPECT_EQ(rows[9], "SEEN");
  session.Keys("q");
  ASSERT_TRUE(session.WaitFor("STTY-DONE")) << session.Capture();
  EXPECT_NE(session.Capture().find("EXIT=3"), std::string::npos);
}

}  // namespace
