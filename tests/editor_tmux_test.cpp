// glentcfg end to end in a real terminal: tmux runs it in an 80 by 25 pane, send-keys types,
// capture-pane shows what the operator sees, and the files it leaves are checked byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rules/options_file.h"
#include "tests/support/host_writer.h"
#include "tests/support/program_runner.h"
#include "tests/support/tmux_pane.h"

namespace {

using testsupport::Installation;
using testsupport::TempDir;


std::string GlentcfgPath() {
  const char* bin = std::getenv("GLENTARO_BIN");
  return std::string(bin != nullptr ? bin : GLENTARO_BINARY_DIR) + "/editor/glentcfg";
}


using testsupport::ReadFileText;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One 80 by 25 pane of a tmux server of its own, running glentcfg in dir. When the program
// ends, the pane's shell notes its exit code and the terminal's modes in files, and waits, so
// that the screen it left can still be captured.
class Pane {
 public:
  Pane(const std::string& dir, const std::string& args, const std::string& launcher = "")
      : dir_(dir),
        pane_("unset SLBBS; " + launcher + " " + GlentcfgPath() + " " + args +
                  "; echo EXIT=$? > .exit.tmp; stty -a > .stty; mv .exit.tmp .exit; exec sleep 600",
              dir) {}

  // Named keys of tmux (Right, DC, Escape, Enter, F2, BSpace, IC ...), one argument each.
  void Keys(const std::string& keys) const { pane_.Keys(keys); }
  // Text typed as it stands.
  void Type(const std::string& text) const { pane_.Type(text); }
  std::string Capture() const { return pane_.Capture(); }
  // Waits until the screen shows text; false (and the screen in the failure) when it never does.
  bool WaitFor(const std::string& text) const { return pane_.WaitFor(text); }
  bool WaitUntil(const std::function<bool()>& done) const { return pane_.WaitUntil(done); }
  std::string Tmux(const std::string& arguments) const { return pane_.Run(arguments); }
  // The exit code once the program has ended; -1 when it does not end.
  int ExitCode() const {
    if (!WaitUntil([&] { return Exists(dir_ + "/.exit"); })) return -1;
    std::string text = ReadFileText(dir_ + "/.exit");
    return text.rfind("EXIT=", 0) == 0 ? std::atoi(text.c_str() + 5) : -1;
  }
  // The terminal's modes after the program ended, as stty -a showed them in the pane.
  std::string TerminalModes() const { return ReadFileText(dir_ + "/.stty"); }

 private:
  std::string dir_;
  testsupport::TmuxPane pane_;
};

// stty -a lists a mode as "icanon" when on and "-icanon" when off.
bool ModeOn(const std::string& modes, const std::string& mode) {
  std::istringstream words(modes);
  std::string word;
  while (words >> word) {
    if (word == mode) return true;
  }
  return false;
}

void ExpectSaneTerminal(const Pane& pane) {
  const std::string modes = pane.TerminalModes();
  EXPECT_TRUE(ModeOn(modes, "icanon")) << modes;
  EXPECT_TRUE(ModeOn(modes, "echo")) << modes;
  EXPECT_TRUE(ModeOn(modes, "isig")) << modes;
}


class EditorTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
    inst_.directory = dir_.path();
  }

  std::string File(const std::string& name) const { return dir_.File(name); }

  TempDir dir_;
  Installation inst_;
};

// The editor screen is up and waits for keys.
constexpr const char* kMainScreen = "Then change him to this level:";
constexpr const char* kSaveQuestion = "Save Config?(Y/n)";

// Leaves the editor at its save question without saving; it ends with exit code 0.
void QuitWithoutSaving(Pane& pane) {
  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
  pane.Keys("n");
  EXPECT_EQ(pane.ExitCode(), 0) << pane.Capture();
}

TEST_F(EditorTmuxTest, KeySequencesSaveTheirRules) {
  struct Case {
    const char* what;
    std::string typed;             // bytes as a terminal sends them, first
    std::string keys;              // then tmux key names, up to the save question
    std::string answer;            // at the save question
    std::vector<std::pair<uint32_t, uint8_t>> changed;   // offsets of the saved file
    bool saved;
  };
  const Case cases[] = {
      {"delete C", "", "Right C Down DC Escape", "Y", {{13, 26}}, true},
      {"unknown set to B", "", "Right Z Down B Escape", "Y", {{71, 2}}, true},
      {"nothing before a set is chosen", "", "Right Down Q DC Z Escape", "Enter", {}, true},
      {"no keeps the file", "", "Right C Down DC Escape", "n", {}, false},
      {"a stored 27 stays", "", "Right D Down Up Left Escape", "y", {}, true},
      {"a stored 27 is replaced", "", "Right D Down E Escape", "y", {{14, 5}}, true},
      {"application cursor keys", "\x1bOCA\x1bOBC", "Escape", "y", {{11, 3}}, true},
      {"normal cursor keys", "\x1b[CZ\x1b[B\x1b[3~", "Escape", "y", {{71, 26}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    inst_.directory = dir.path();
    testsupport::WriteInstallation(inst_);
    testsupport::Rules rules;
    rules.fillReserved = true;
    rules.changeTo[1] = 7;
    rules.changeTo[3] = 27;   // D: a target the editor never stores; the run leaves such users alone
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), rules);
    std::vector<uint8_t> expected = testsupport::RuleBytes(rules);
    for (auto [offset, value] : c.changed) expected[offset] = value;

    Pane pane(dir.path(), "");
    ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
    if (!c.typed.empty()) pane.Type(c.typed);
    pane.Keys(c.keys);
    ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
    if (std::string(c.what) == "a stored 27 stays") {
      EXPECT_NE(pane.Capture().find("Name: No Action (27)"), std::string::npos) << pane.Capture();
    }
    pane.Keys(c.answer);
    EXPECT_EQ(pane.ExitCode(), 0) << pane.Capture();
    if (c.saved) {
      EXPECT_EQ(testsupport::ReadFileBytes(dir.File("GLENTARO.CFG")), expected);
    } else {
      EXPECT_EQ(testsupport::ReadFileBytes(dir.File("GLENTARO.CFG")), testsupport::RuleBytes(rules));
    }
    // The closing screen stays: the banner and no error line.
    std::string screen = pane.Capture();
    EXPECT_NE(screen.find("Glentaro - Ver 1.00"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("ERROR Writing"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(kMainScreen), std::string::npos) << screen;
    ExpectSaneTerminal(pane);
  }
}

// The bytes CreateRules writes.
std::vector<uint8_t> FreshRules() {
  std::vector<uint8_t> bytes(256, 0);
  const std::string head = std::string("\x08GLENTARO\x1a\x0f", 11);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

TEST_F(EditorTmuxTest, MissingRuleFileIsCreatedOrTheEditorEnds) {
  struct Case {
    const char* what;
    std::vector<uint8_t> existing;   // the rule file before, none when empty
    std::string answer;              // typed; "<BS>" is a Backspace
    bool created;
  };
  const Case cases[] = {
      {"yes after a correction", {}, "nx<BS><BS>yes", true},
      {"Y alone", {}, "Y", true},
      {"a short file is replaced", std::vector<uint8_t>(255, 0x41), "y", true},
      {"no", {}, "n", false},
      {"an empty line", {}, "", false},
      {"a blank first", {}, " y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    inst_.directory = dir.path();
    testsupport::WriteInstallation(inst_);
    if (!c.existing.empty()) testsupport::WriteBytes(dir.File("GLENTARO.CFG"), c.existing);
    Pane pane(dir.path(), "");
    const std::string question = "Bad or missing GLENTARO.CFG.  Do you wish to create a new one?";
    ASSERT_TRUE(pane.WaitFor(question)) << pane.Capture();
    std::string rest = c.answer;
    for (size_t bs; (bs = rest.find("<BS>")) != std::string::npos; rest.erase(0, bs + 4)) {
      if (bs > 0) pane.Type(rest.substr(0, bs));
      pane.Keys("BSpace");
    }
    if (!rest.empty()) pane.Type(rest);
    pane.Keys("Enter");
    if (c.created) {
      ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
      EXPECT_EQ(testsupport::ReadFileBytes(dir.File("GLENTARO.CFG")), FreshRules());
      ASSERT_NO_FATAL_FAILURE(QuitWithoutSaving(pane));
      EXPECT_EQ(testsupport::ReadFileBytes(dir.File("GLENTARO.CFG")), FreshRules());
    } else {
      EXPECT_EQ(pane.ExitCode(), 1) << pane.Capture();
      EXPECT_EQ(testsupport::ReadFileBytes(dir.File("GLENTARO.CFG")), c.existing);
      // The question and the answer stay in view.
      std::string shown = question + "  " + c.answer;
      shown.erase(shown.find_last_not_of(' ') + 1);   // capture-pane drops trailing blanks
      const std::string screen = pane.Capture();
      EXPECT_NE(screen.find(shown + "\n"), std::string::npos) << screen;
    }
    ExpectSaneTerminal(pane);
  }
}

TEST_F(EditorTmuxTest, SwitchesInAnyPlace) {
  struct Case {
    std::string args;
    bool help;
  };
  const Case cases[] = {
      {"/HELP", true}, {"/help", true}, {"\"/?\"", true}, {"/bios", false},
      {"-h", true},    {"/BIOS /HELP", true}, {"--help", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    inst_.directory = dir.path();
    testsupport::WriteInstallation(inst_);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), {});
    Pane pane(dir.path(), c.args);
    if (c.help) {
      EXPECT_EQ(pane.ExitCode(), 0);
      const std::string screen = pane.Capture();
      for (const char* line : {"Glentaro - Ver 1.00", "Command line parameters:",
                               "   /BIOS : Use BIOS screen writes instead of direct", "   /HELP : This message",
                               "      /? : This message", "Please refer to GLENTARO.DOC for more details."}) {
        EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
      }
      EXPECT_EQ(screen.find("/FORCE"), std::string::npos) << screen;
    } else {
      // The editor works the same with either way of writing to the screen.
      ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
      pane.Keys("Right B Down DC Escape");
      ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
      pane.Keys("y");
      EXPECT_EQ(pane.ExitCode(), 0) << pane.Capture();
      EXPECT_EQ(testsupport::ReadFileBytes(dir.File("GLENTARO.CFG"))[12], 26);
    }
    ExpectSaneTerminal(pane);
  }
}

TEST_F(EditorTmuxTest, StartUpErrorLinesStayVisible) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> prepare;
    std::string line;
    int exitCode;
  };
  const Case cases[] = {
      {"no host configuration", [](const TempDir&) {}, "Error -- Problem Opening SL data files!", 0},
      {"wrong version",
       [this](const TempDir& dir) {
         Installation inst = inst_;
         inst.directory = dir.path();
         inst.configVersion = 150;
         testsupport::WriteInstallation(inst);
       },
       "Version mismatch -- Please run CONFIG program", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.prepare(dir);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), {});
    Pane pane(dir.path(), "");
    EXPECT_EQ(pane.ExitCode(), c.exitCode) << pane.Capture();
    EXPECT_TRUE(pane.WaitFor(c.line)) << pane.Capture();
    ExpectSaneTerminal(pane);
  }
}

TEST_F(EditorTmuxTest, ReportFieldsTakeTypedText) {
  testsupport::WriteInstallation(inst_);
  testsupport::Rules rules;
  rules.reportSub = "ABCDEFGH";
  testsupport::WriteRules(File("GLENTARO.CFG"), rules);
  Pane pane(dir_.path(), "");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  // Insert switches to overwriting; typed UTF-8 is stored in code page 437.
  pane.Keys("Enter Home IC");
  pane.Type("xy");
  pane.Keys("Enter Down Enter");
  pane.Type("José");
  pane.Keys("Enter");
  ASSERT_TRUE(pane.WaitFor("Addressee: JOSé")) << pane.Capture();
  EXPECT_TRUE(pane.WaitFor("Sub to post report: XYCDEFGH")) << pane.Capture();
  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
  pane.Keys("Y");
  EXPECT_EQ(pane.ExitCode(), 0) << pane.Capture();
  std::vector<uint8_t> bytes = testsupport::ReadFileBytes(File("GLENTARO.CFG"));
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 45), "\x08XYCDEFGH");
  EXPECT_EQ(std::string(bytes.begin() + 45, bytes.begin() + 50), "\x04JOS\x82");
}

// ANNA on A, ZED UNKNOWN on no definition, CAROL on B whose access values D has as well.
void ListingUsers(Installation& inst) {
  inst.definitions[3].access = inst.definitions[1].access;   // D matches B's users
  inst.definitions[3].access.ratio = 99;                     // Ratio and Sessn take no part
  inst.definitions[3].access.sessn = 42;
  testsupport::User carol, anna, zed;
  carol.name = "CAROL";
  carol.definition = 2;
  carol.expiration = testsupport::Date(2027, 1, 31);
  anna.name = "ANNA";
  anna.definition = 1;
  anna.expiration = testsupport::Date(2026, 12, 1);
  zed.name = "ZED UNKNOWN";
  zed.access.atrb = "Q";
  zed.access.msg = 5;
  zed.access.file = 7;
  zed.expiration = testsupport::Date(2027, 3, 1);
  inst.users = {carol, anna, zed};
}

// A listing line: the name padded to 26 columns, the access levels padded to 13, the date.
std::string ListingLine(std::string name, std::string access, const std::string& date) {
  name.resize(26, ' ');
  access.resize(13, ' ');
  return name + access + date;
}

constexpr const char* kPressAKey = "Press a key to continue.";

TEST_F(EditorTmuxTest, ListingOnTheScreen) {
  ListingUsers(inst_);
  testsupport::WriteInstallation(inst_);
  testsupport::WriteRules(File("GLENTARO.CFG"), {});
  Pane pane(dir_.path(), "");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  const std::string question = "List Users matching what access level definition? (A-Y,Z for Unknown) ";

  // A key that is no letter asks again; Esc goes back to the editor.
  pane.Keys("F2 1");
  ASSERT_TRUE(pane.WaitFor(question + "1\n" + question.substr(0, question.size() - 1) + "\n")) << pane.Capture();
  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();

  struct Case {
    std::string set;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {"z", {ListingLine("ZED UNKNOWN", "5/7", " 3-01-27")}, {"ANNA", "CAROL"}},
      {"d", {ListingLine("CAROL", "20/20", " 1-31-27")}, {"ANNA", "ZED"}},
      {"B", {}, {"ANNA", "ZED", "CAROL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    pane.Keys("F2 " + c.set + " x s");
    ASSERT_TRUE(pane.WaitFor(kPressAKey)) << pane.Capture();
    const std::string screen = pane.Capture();
    EXPECT_NE(screen.find("OutPut to Screen or File? (S,F) x\nOutPut to Screen or File? (S,F) s\n"
                          "  UserName                Access    Expiration Date"),
              std::string::npos)
        << screen;
    for (const std::string& text : c.shown) EXPECT_NE(screen.find(text), std::string::npos) << screen;
    for (const std::string& text : c.hidden) EXPECT_EQ(screen.find(text), std::string::npos) << screen;
    pane.Keys("Space");
    ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  }
  ASSERT_NO_FATAL_FAILURE(QuitWithoutSaving(pane));
  ExpectSaneTerminal(pane);
}

TEST_F(EditorTmuxTest, ListingIntoANewFile) {
  ListingUsers(inst_);
  testsupport::WriteInstallation(inst_);
  testsupport::WriteRules(File("GLENTARO.CFG"), {});
  testsupport::WriteNotice(File("taken.txt"), {"mine"});
  Pane pane(dir_.path(), "");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  pane.Keys("F2 d f");
  ASSERT_TRUE(pane.WaitFor("Filename:")) << pane.Capture();
  const std::string refused = "Invalid filename, or file already exists.";
  // Each refusal says why, on the line after the refusal.
  const std::pair<std::string, std::string> names[] = {
      {"taken.txt", "the file already exists"},
      {"nodir/x.txt", "no such directory"},
      {"a*b.txt", "DOS does not allow * in a file name"},
      {"what?", "DOS does not allow ? in a file name"},
  };
  for (const auto& [name, why] : names) {
    pane.Type(name);
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("Filename:" + name + "\n" + refused + "\n  " + name + ": " + why + "\nFilename:"))
        << pane.Capture();
  }
  EXPECT_FALSE(Exists(File("a*b.txt")));
  pane.Type("lisx");
  pane.Keys("BSpace");
  pane.Type("t.txt");
  pane.Keys("Enter");
  // The file is named as it was made, in the case typed.
  ASSERT_TRUE(pane.WaitFor("Filename:list.txt\nCompiling user list and writing to list.txt.\n" +
                           std::string(kPressAKey)))
      << pane.Capture();
  EXPECT_EQ(testsupport::ReadFileBytes(File("taken.txt")), std::vector<uint8_t>({'m', 'i', 'n', 'e', '\r', '\n'}));
  const std::string expected =
      std::string("  UserName                 Access    Expiration Date\r\n") +
      "-----------------------------------------------------\r\n" +
      ListingLine("CAROL", "20/20", " 1-31-27") + "\r\n";
  const std::vector<uint8_t> listing = testsupport::ReadFileBytes(File("list.txt"));
  EXPECT_EQ(std::string(listing.begin(), listing.end()), expected);

  // An empty name goes back to the editor, and so does Esc, also after a name was typed;
  // nothing is written.
  pane.Keys("Space");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  pane.Keys("F2 a F Enter");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  pane.Keys("F2 a F");
  ASSERT_TRUE(pane.WaitFor("Filename:")) << pane.Capture();
  pane.Type("half.txt");
  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  EXPECT_FALSE(Exists(File("half.txt")));
  ASSERT_NO_FATAL_FAILURE(QuitWithoutSaving(pane));
}

TEST_F(EditorTmuxTest, FailedSaveIsReportedBelowTheBanner) {
  testsupport::WriteInstallation(inst_);
  testsupport::WriteRules(File("GLENTARO.CFG"), {});
  const std::vector<uint8_t> before = testsupport::ReadFileBytes(File("GLENTARO.CFG"));
  // No file may grow while glentcfg runs: every write of the save fails.
  TempDir tools;
  std::ofstream(tools.File("limited")) << "#!/bin/sh\ntrap '' XFSZ\nulimit -f 0\nexec \"$@\"\n";
  ASSERT_EQ(chmod(tools.File("limited").c_str(), 0755), 0);
  Pane pane(dir_.path(), "", tools.File("limited"));
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  pane.Keys("Right A Down C Escape");
  ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
  pane.Keys("Enter");
  EXPECT_EQ(pane.ExitCode(), 0) << pane.Capture();
  const std::string screen = pane.Capture();
  EXPECT_NE(screen.find("Glentaro - Ver 1.00"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ERROR Writing GLENTARO.CFG!\n  GLENTARO.CFG: disk full (DOS error 39)\n"), std::string::npos)
      << screen;
  EXPECT_EQ(testsupport::ReadFileBytes(File("GLENTARO.CFG")), before);
  ExpectSaneTerminal(pane);
}

// A rule file that may not be replaced (read-only), and a new one that cannot be written (the
// disk is full): the seed's line, then why.
TEST_F(EditorTmuxTest, RefusedSaveAndCreateSayWhy) {
  TempDir tools;
  std::ofstream(tools.File("limited")) << "#!/bin/sh\ntrap '' XFSZ\nulimit -f 0\nexec \"$@\"\n";
  ASSERT_EQ(chmod(tools.File("limited").c_str(), 0755), 0);

  testsupport::WriteInstallation(inst_);
  testsupport::WriteRules(File("GLENTARO.CFG"), {});
  const std::vector<uint8_t> before = testsupport::ReadFileBytes(File("GLENTARO.CFG"));
  ASSERT_EQ(chmod(File("GLENTARO.CFG").c_str(), 0444), 0);
  {
    Pane pane(dir_.path(), "");
    ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
    pane.Keys("Right A Down C Escape");
    ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
    pane.Keys("y");
    EXPECT_EQ(pane.ExitCode(), 0) << pane.Capture();
    EXPECT_TRUE(pane.WaitFor("ERROR Writing GLENTARO.CFG!\n  GLENTARO.CFG: read-only (DOS error 19)\n")) << pane.Capture();
    EXPECT_EQ(testsupport::ReadFileBytes(File("GLENTARO.CFG")), before);
  }
  {
    // A directory of its own: no rule file, and nothing left by the first editor.
    TempDir fresh;
    inst_.directory = fresh.path();
    testsupport::WriteInstallation(inst_);
    auto File = [&fresh](const std::string& name) { return fresh.File(name); };
    Pane pane(fresh.path(), "", tools.File("limited"));
    ASSERT_TRUE(pane.WaitFor("Do you wish to create a new one?")) << pane.Capture();
    pane.Type("y");
    pane.Keys("Enter");
    EXPECT_EQ(pane.ExitCode(), 1) << pane.Capture();
    EXPECT_TRUE(pane.WaitFor("ERROR Writing GLENTARO.CFG!\n  GLENTARO.CFG: disk full (DOS error 39)\n")) << pane.Capture();
    EXPECT_FALSE(Exists(File("GLENTARO.CFG")));
    EXPECT_FALSE(Exists(File("GLENTARO.$$$")));
    ExpectSaneTerminal(pane);
  }
}

// F3 shows every rule on a screen of its own; any key but F3 brings the editor back as it was.
TEST_F(EditorTmuxTest, OverviewShowsAllRulesAndPutsTheScreenBack) {
  testsupport::WriteInstallation(inst_);
  testsupport::Rules rules;
  rules.changeTo[0] = 2;    // A to B
  rules.changeTo[2] = 26;   // C deleted
  rules.unknownChangeTo = 1;
  testsupport::WriteRules(File("GLENTARO.CFG"), rules);
  testsupport::WriteNotice(File("A7.TXT"), {"seven days"});
  testsupport::WriteNotice(File("a0.txt"), {"changed"});
  testsupport::WriteNotice(File("_3.TXT"), {"unknown"});
  Pane pane(dir_.path(), "");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  ASSERT_TRUE(pane.WaitFor("F3 : Rules Overview")) << pane.Capture();
  pane.Keys("Right B");
  ASSERT_TRUE(pane.WaitFor("Select the access group")) << pane.Capture();
  const std::string editorScreen = pane.Capture();
  pane.Keys("F3");
  ASSERT_TRUE(pane.WaitFor("Any other key returns to the editor.")) << pane.Capture();
  const std::string overview = pane.Capture();
  const std::string names[] = {inst_.definitions[0].name, inst_.definitions[1].name, inst_.definitions[2].name};
  const std::vector<std::string> shown = {"Rules overview", "A " + names[0].substr(0, 14), "B " + names[1].substr(0, 12),
                                         "Delete", "Z --Unknown--", "A: A0.TXT A7.TXT", "Z: _3.TXT"};
  for (const std::string& text : shown) {
    EXPECT_NE(overview.find(text), std::string::npos) << text << "\n" << overview;
  }
  EXPECT_EQ(overview.find(kMainScreen), std::string::npos) << overview;
  pane.Keys("Space");
  ASSERT_TRUE(pane.WaitUntil([&] { return pane.Capture() == editorScreen; })) << pane.Capture();
  // The editor goes on where it was: the lower pane still edits B's rule.
  pane.Keys("Down D Escape");
  ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
  pane.Keys("y");
  EXPECT_EQ(pane.ExitCode(), 0) << pane.Capture();
  EXPECT_EQ(testsupport::ReadFileBytes(File("GLENTARO.CFG"))[12], 4);
}

// Thousands of users do not scroll past: after a screenful the bottom row asks to go on or stop.
TEST_F(EditorTmuxTest, ListingOnTheScreenPages) {
  std::vector<testsupport::User> users;
  for (int i = 1; i <= 30; ++i) {
    testsupport::User user;
    char name[16];
    std::snprintf(name, sizeof name, "MEMBER %02d", i);
    user.name = name;
    user.definition = 1;
    user.expiration = testsupport::Date(2027, 1, 31);
    users.push_back(user);
  }
  inst_.users = users;
  testsupport::WriteInstallation(inst_);
  testsupport::WriteRules(File("GLENTARO.CFG"), {});
  const std::string more = "-- More -- (Enter: next page, Esc: stop)";
  for (const char* ending : {"Enter", "Escape"}) {
    SCOPED_TRACE(ending);
    Pane pane(dir_.path(), "");
    ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
    pane.Keys("F2 a s");
    ASSERT_TRUE(pane.WaitFor(more)) << pane.Capture();
    std::string screen = pane.Capture();
    // Questions and header on top, users 1 to 21 below, the question in the last row.
    EXPECT_NE(screen.find("MEMBER 21"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("MEMBER 22"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n" + more), std::string::npos) << screen;
    pane.Keys(ending);
    if (std::string(ending) == "Enter") {
      ASSERT_TRUE(pane.WaitFor(kPressAKey)) << pane.Capture();
      screen = pane.Capture();
      EXPECT_NE(screen.find("MEMBER 30"), std::string::npos) << screen;
      EXPECT_EQ(screen.find(more), std::string::npos) << screen;
      pane.Keys("Space");
    }
    ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
    ASSERT_NO_FATAL_FAILURE(QuitWithoutSaving(pane));
  }
}

// In a terminal smaller than 80 by 25 the editor says so and ends before it draws or asks
// anything; there is no rule file, and none is offered.
TEST_F(EditorTmuxTest, SmallTerminalIsRefused) {
  testsupport::WriteInstallation(inst_);
  struct Case {
    int columns, rows;
  };
  for (const Case& c : {Case{70, 20}, Case{80, 24}, Case{79, 25}}) {
    const std::string size = std::to_string(c.columns) + "x" + std::to_string(c.rows);
    SCOPED_TRACE(size);
    std::remove(File(".exit").c_str());
    Pane pane(dir_.path(), "", "stty cols " + std::to_string(c.columns) + " rows " + std::to_string(c.rows) + ";");
    EXPECT_EQ(pane.ExitCode(), 1) << pane.Capture();
    const std::string screen = pane.Capture();
    EXPECT_NE(screen.find("glentcfg needs a terminal of at least 80x25; this one is " + size + ".\n"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("GLENTARO.CFG"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Glentaro - Ver"), std::string::npos) << screen;
    EXPECT_FALSE(Exists(File("GLENTARO.CFG")));
    ExpectSaneTerminal(pane);
  }
}

// A resize while the editor waits for a key repaints its whole screen: the terminal is wiped
// and made larger, and the editor's screen comes back, complete.
TEST_F(EditorTmuxTest, ResizeRepaintsTheScreen) {
  testsupport::WriteInstallation(inst_);
  testsupport::WriteRules(File("GLENTARO.CFG"), {});
  Pane pane(dir_.path(), "");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  pane.Keys("Right");
  ASSERT_TRUE(pane.WaitFor("Select the access group")) << pane.Capture();
  const std::string before = pane.Capture();
  pane.Tmux("send-keys -t pane -R \\; clear-history -t pane \\; resize-window -t pane -x 100 -y 30");
  // Every row as it was, within the 80 columns the editor draws.
  ASSERT_TRUE(pane.WaitUntil([&] {
    std::istringstream now(pane.Capture()), then(before);
    std::string a, b;
    for (int row = 0; row < 25; ++row) {
      std::getline(now, a);
      std::getline(then, b);
      a.erase(a.find_last_not_of(' ') + 1);
      if (a != b) return false;
    }
    return true;
  })) << pane.Capture();
  ASSERT_NO_FATAL_FAILURE(QuitWithoutSaving(pane));
}

// Made smaller than 80 by 25 while the editor runs, the terminal shows what is wrong in place of
// a cut screen, and the keys typed meanwhile are not taken; made large enough again, it shows
// the screen as it was, and the keys act again.
TEST_F(EditorTmuxTest, ShrunkTerminalWaitsToGrowBack) {
  testsupport::WriteInstallation(inst_);
  testsupport::WriteRules(File("GLENTARO.CFG"), {});
  Pane pane(dir_.path(), "");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  const auto firstRows = [](const std::string& screen) {
    std::istringstream rows(screen);
    std::string row, text;
    for (int i = 0; i < 25 && std::getline(rows, row); ++i) text += row.erase(row.find_last_not_of(' ') + 1) + "\n";
    return text;
  };
  const std::string before = firstRows(pane.Capture());
  struct Size {
    int columns, rows;
  } const sizes[] = {{60, 20}, {80, 24}, {79, 30}};
  for (const Size& size : sizes) {
    const std::string shown = std::to_string(size.columns) + "x" + std::to_string(size.rows);
    SCOPED_TRACE(shown);
    pane.Tmux("resize-window -t pane -x " + std::to_string(size.columns) + " -y " + std::to_string(size.rows));
    ASSERT_TRUE(pane.WaitFor("The screen needs 80x25;\nthis terminal is " + shown + ".\nMake it larger to go on.\n"))
        << pane.Capture();
    // Right would leave the Report pane; Escape would ask whether to save.
    pane.Keys("Right");
    pane.Keys("Escape");
    pane.Tmux("resize-window -t pane -x 80 -y 25");
    ASSERT_TRUE(pane.WaitUntil([&] { return firstRows(pane.Capture()) == before; })) << pane.Capture();
  }
  pane.Keys("Right");
  ASSERT_TRUE(pane.WaitFor("Select the access group")) << pane.Capture();
  ASSERT_NO_FATAL_FAILURE(QuitWithoutSaving(pane));
}

TEST_F(EditorTmuxTest, FatalErrorsRestoreTheTerminal) {
  ListingUsers(inst_);
  TempDir tools;
  std::ofstream(tools.File("limited")) << "#!/bin/sh\ntrap '' XFSZ\nulimit -f 0\nexec \"$@\"\n";
  ASSERT_EQ(chmod(tools.File("limited").c_str(), 0755), 0);
  struct Case {
    const char* what;
    bool damagedTree;
    std::string launcher;
    std::string keys;
    std::string message;
    int exitCode;
  };
  const Case cases[] = {
      // The user tree's root points past the end of USER.SL2.
      {"damaged user tree", true, "", "F2 a s", "Damaged name tree", 2},
      // The listing file cannot grow: the write of its first line fails (disk full).
      {"listing file write fails", false, tools.File("limited"), "F2 d f l . t x t Enter",
       "I/O error 39 writing l.txt", 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    inst_.directory = dir.path();
    testsupport::WriteInstallation(inst_);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), {});
    if (c.damagedTree) {
      std::vector<uint8_t> users = testsupport::ReadFileBytes(dir.File("USER.SL2"));
      users[12] = 99;
      testsupport::WriteBytes(dir.File("USER.SL2"), users);
    }
    Pane pane(dir.path(), "", c.launcher);
    ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
    pane.Keys(c.keys);
    EXPECT_EQ(pane.ExitCode(), c.exitCode) << pane.Capture();
    EXPECT_TRUE(pane.WaitFor(c.message)) << pane.Capture();
    ExpectSaneTerminal(pane);
  }
}

TEST_F(EditorTmuxTest, TerminationSignalRestoresTheTerminal) {
  for (int signal : {15, 1}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    inst_.directory = dir.path();
    testsupport::WriteInstallation(inst_);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), {});
    Pane pane(dir.path(), "");
    ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
    // Into the field editor, whose wait polls the keyboard.
    pane.Keys(signal == 15 ? "Enter" : "Right");
    ASSERT_TRUE(pane.WaitFor(signal == 15 ? "enter the sub name" : "Select the access group")) << pane.Capture();
    const std::string shellPid = pane.Tmux("list-panes -t pane -F '#{pane_pid}'");
    const int shell = std::atoi(shellPid.c_str());
    const std::string children = ReadFileText("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    const int editorPid = std::atoi(children.c_str());
    ASSERT_GT(editorPid, 0) << children;
    ASSERT_EQ(kill(editorPid, signal), 0);
    EXPECT_EQ(pane.ExitCode(), 128 + signal) << pane.Capture();
    ExpectSaneTerminal(pane);
  }
}

}  // namespace

namespace {

// Without a terminal the keys come from standard input; when it ends, glentcfg ends as after a
// hang-up (128 + SIGHUP) wherever it waits for a key, and changes nothing.
TEST(EditorInputTest, EndOfInputEndsTheEditor) {
  struct Case {
    const char* what;
    bool ruleFile;
    std::string input;
  };
  const Case cases[] = {
      {"at the create question", false, ""},
      {"in the key loop", true, "\x1b[C"},
      {"in the field editor", true, "\r ab"},
      {"at the save question", true, "\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst;
    inst.directory = dir.path();
    testsupport::WriteInstallation(inst);
    if (c.ruleFile) testsupport::WriteRules(dir.File("GLENTARO.CFG"), {});
    const std::vector<uint8_t> before = testsupport::ReadFileBytes(dir.File("GLENTARO.CFG"));
    std::ofstream(dir.File("keys"), std::ios::binary) << c.input;
    const std::string command = "cd " + dir.path() + " && unset SLBBS && timeout 60 " + GlentcfgPath() +
                                " < keys > screen 2>&1; echo $? > code";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(std::atoi(ReadFileText(dir.File("code")).c_str()), 129) << ReadFileText(dir.File("screen"));
    EXPECT_EQ(testsupport::ReadFileBytes(dir.File("GLENTARO.CFG")), before);
  }
}

// The checks, the impact and a user's timeline in the terminal, on a generated installation
// under a fixed date; leaving without saving leaves every file of the host as it was.
TEST_F(EditorTmuxTest, ChecksImpactAndTimelineLeaveTheHostAlone) {
  inst_.definitions[0].name = "MEMBER";
  inst_.definitions[0].days = 10;
  inst_.definitions[1].name = "GRACE";
  inst_.definitions[1].days = 5;
  inst_.definitions[2].name = "MONTHLY";
  inst_.definitions[2].days = 12;
  inst_.definitions[3].name = "LIFETIME";
  inst_.definitions[3].days = 0;
  const std::pair<int, int> users[] = {{1, -3}, {1, 0}, {1, 2}, {1, 6}, {1, 9}, {1, 20}, {1, 28}, {1, 40},
                                       {2, 1},  {2, 4}, {3, 0}, {3, 3}, {4, 5}, {4, -1}, {0, 0}, {0, 15}};
  int i = 0;
  for (auto [definition, days] : users) {
    char name[32];
    std::snprintf(name, sizeof name, "USER %02d", ++i);
    testsupport::User user = testsupport::MakeUser(name, definition, "",
                                                   testsupport::Date(2026, 12, 21 + std::min(days, 10)));
    if (days > 10) user.expiration = testsupport::Date(2027, 1, days - 10);
    if (definition == 0) user.access.atrb = "AB";
    inst_.users.push_back(user);
  }
  inst_.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\")};   // the notices can be mailed
  testsupport::WriteInstallation(inst_);
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('D');   // D has 0 days: the one finding
  rules.changeTo[1] = testsupport::Target('C');
  rules.changeTo[2] = testsupport::Target('C');
  rules.changeTo[3] = testsupport::Target('A');
  rules.unknownChangeTo = testsupport::Target('A');
  testsupport::WriteRules(File("GLENTARO.CFG"), rules);
  for (const char* notice : {"A7.TXT", "C3.TXT"}) testsupport::WriteNotice(File(notice), {"Notice."});
  testsupport::WriteNotice(File("C0.TXT"), {"Dear @USER@, your @LEVEL@ access is renewed."});
  std::map<std::string, std::vector<uint8_t>> before;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (entry.is_regular_file()) before[entry.path().string()] = testsupport::ReadFileBytes(entry.path().string());
  }

  Pane pane(dir_.path(), "",
            std::string("env LD_PRELOAD=") + testsupport::kFakeTimeLibrary +
                " FAKETIME='@2026-12-21 10:30:00' TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  ASSERT_TRUE(pane.WaitFor("F4 : Checks: 1 finding")) << pane.Capture();
  ASSERT_TRUE(pane.WaitFor("F6 : User Timeline")) << pane.Capture();
  pane.Keys("F4");
  ASSERT_TRUE(pane.WaitFor("Rule A -> D: D has 0 days, so users changed to it never expire again")) << pane.Capture();
  pane.Keys("Space");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();

  // A rule changed: checked at once. A to B is sound; deleting A's eight of sixteen is not.
  pane.Keys("Right A Down B");
  ASSERT_TRUE(pane.WaitFor("F4 : Checks: no findings")) << pane.Capture();
  pane.Keys("DC");
  ASSERT_TRUE(pane.WaitFor("F4 : Checks: 1 finding")) << pane.Capture();
  pane.Keys("F4");
  ASSERT_TRUE(pane.WaitFor("Rule A deletes: A holds 8 of 16 users, more than a tenth")) << pane.Capture();
  pane.Keys("Space");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();

  // The impact of the rules as they stand, unsaved: A's deletions tonight, in 7 and 30 nights,
  // and the users the rules of D and the unknown set bring to A.
  pane.Keys("F3");
  ASSERT_TRUE(pane.WaitFor("F3 : Tonight's impact")) << pane.Capture();
  pane.Keys("F3");
  ASSERT_TRUE(pane.WaitFor("Tonight's impact: users each rule changes or deletes")) << pane.Capture();
  ASSERT_TRUE(pane.WaitFor("A Delete    2    4   11")) << pane.Capture();
  EXPECT_NE(pane.Capture().find("Users counted: 16"), std::string::npos) << pane.Capture();
  pane.Keys("Space");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();

  // USER 11 of C is renewed every 12 days, with C3.TXT before and C0.TXT at each change.
  pane.Keys("F6");
  ASSERT_TRUE(pane.WaitFor("Timeline of which user?")) << pane.Capture();
  pane.Type("user 11");
  pane.Keys("Enter");
  ASSERT_TRUE(pane.WaitFor("this repeats every 12 days")) << pane.Capture();
  const std::string timeline = pane.Capture();
  for (const char* line : {"USER 11: C MONTHLY, expires 12-21-26", "12-21-26  Notice C0.TXT (with the change)",
                           "12-21-26  Change from C to C MONTHLY, expires 1-02-27", "12-30-26  Notice C3.TXT",
                           " 1-02-27  Change from C to C MONTHLY, expires 1-14-27",
                           // The next notice as /TEST would mail it.
                           "The next notice, C0.TXT on 12-21-26, as glentaro /TEST=NAME mails it:",
                           "  | Dear USER 11, your MONTHLY access is renewed."}) {
    EXPECT_NE(timeline.find(line), std::string::npos) << line << "\n" << timeline;
  }
  pane.Keys("Space");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();

  // F6 from the main screen: a name, or the start of one, typed and ended with a key; then an
  // answer typed at the next question (if any) and ended with a key; then what is shown.
  struct Asked {
    std::string typed, key, shown, answer, answerKey, then;
  };
  const Asked asked[] = {
      {"NOBODY", "Enter", "No user of that name: NOBODY", "", "Space", kMainScreen},
      // The start of a name offers the users it starts, in name order, to pick one by number.
      {"user 1", "Enter", "7 users' names start with USER 1\n\n   1  USER 10\n   2  USER 11\n   3  USER 12\n", "2",
       "Enter", "USER 11: C MONTHLY, expires 12-21-26"},
      // Esc at either question goes back to the editor, also after something was typed.
      {"user", "Enter", "Which user?", "1", "Escape", kMainScreen},
      {"user 11", "Escape", kMainScreen, "", "", kMainScreen},
      // A user of no definition is named as the run's log names it.
      {"user 16", "Enter", "USER 16: ? --Unknown--, expires 1-05-27\n   1-05-27  Change from ? to A MEMBER", "",
       "Space", kMainScreen},
  };
  for (const Asked& a : asked) {
    SCOPED_TRACE(a.typed + " " + a.key);
    pane.Keys("F6");
    ASSERT_TRUE(pane.WaitFor("Timeline of which user?")) << pane.Capture();
    pane.Type(a.typed);
    pane.Keys(a.key);
    ASSERT_TRUE(pane.WaitFor(a.shown)) << pane.Capture();
    if (!a.answer.empty()) pane.Type(a.answer);
    if (!a.answerKey.empty()) pane.Keys(a.answerKey);
    ASSERT_TRUE(pane.WaitFor(a.then)) << pane.Capture();
    if (a.then != kMainScreen) {
      pane.Keys("Space");
      ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
    }
  }

  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
  ASSERT_TRUE(pane.WaitFor("Checks: 1 finding")) << pane.Capture();
  pane.Keys("n");
  EXPECT_EQ(pane.ExitCode(), 0) << pane.Capture();
  std::map<std::string, std::vector<uint8_t>> after;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.find("/.") == std::string::npos) after[path] = testsupport::ReadFileBytes(path);
  }
  EXPECT_EQ(after, before);
}

}  // namespace

namespace {

// An argument that is no switch ends glentcfg before any file is opened: one line on standard
// error, exit code 1, and no rule file created. --version answers without a screen.
TEST(EditorCommandLine, UnknownArgumentsAndVersion) {
  struct Case {
    std::string args;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"foo", 1, "", "glentcfg: unknown argument \"foo\"; see glentcfg --help\n"},
      {"/BIOS /FORCE", 1, "", "glentcfg: unknown argument \"/FORCE\"; see glentcfg --help\n"},
      {"--version", 0, "glentcfg 1.00\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string command = "cd '" + dir.path() + "' && '" + GlentcfgPath() + "' " + c.args +
                                " >out.txt 2>err.txt </dev/null";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.args;
    EXPECT_EQ(ReadFileText(dir.File("out.txt")), c.out) << c.args;
    EXPECT_EQ(ReadFileText(dir.File("err.txt")), c.err) << c.args;
    EXPECT_FALSE(Exists(dir.File("GLENTARO.CFG"))) << c.args;
  }
}

}  // namespace

namespace {

// F7: the coming nights as columns of cells over the dates. Tonight two changes, the fifth
// night one deletion and two warnings, the twelfth two changes: at most three a night, a user
// a cell.
TEST_F(EditorTmuxTest, ComingNightsAsABarChart) {
  inst_.definitions[0].days = 30;
  inst_.definitions[1].days = 30;
  inst_.users = {testsupport::MakeUser("ANNA", 1, "", testsupport::Date(2026, 12, 21)),
                 testsupport::MakeUser("BERT", 1, "", testsupport::Date(2026, 12, 20)),
                 testsupport::MakeUser("CARL", 2, "", testsupport::Date(2026, 12, 26)),
                 testsupport::MakeUser("DORA", 1, "", testsupport::Date(2027, 1, 2)),
                 testsupport::MakeUser("EMIL", 1, "", testsupport::Date(2027, 1, 2))};
  inst_.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\")};
  testsupport::WriteInstallation(inst_);
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('C');
  rules.changeTo[1] = testsupport::kDelete;
  testsupport::WriteRules(File("GLENTARO.CFG"), rules);
  testsupport::WriteNotice(File("A7.TXT"), {"A week."});

  Pane pane(dir_.path(), "",
            std::string("env LD_PRELOAD=") + testsupport::kFakeTimeLibrary +
                " FAKETIME='@2026-12-21 10:30:00' TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0");
  ASSERT_TRUE(pane.WaitFor("F7 : Coming Nights")) << pane.Capture();
  pane.Keys("F7");
  ASSERT_TRUE(pane.WaitFor("The coming 90 nights")) << pane.Capture();
  std::vector<std::string> rows;
  std::istringstream screen(pane.Capture());
  for (std::string row; std::getline(screen, row);) rows.push_back(row);
  ASSERT_GE(rows.size(), 23u);
  EXPECT_NE(rows[1].find("changes 4"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("deletions 1"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("warnings 2"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("a cell: 1 user"), std::string::npos) << rows[1];
  // The bars stand on the axis of row 11, column 8 tonight and column 13 on the fifth night.
  const std::string block = "\u2588";
  auto cell = [&](int row, int column) {
    // Every cell left of the bars is one byte wide: the scale and "|".
    const std::string& text = rows[static_cast<size_t>(row - 1)];
    size_t at = 0;
    for (int c = 1; c < column && at < text.size(); ++c) at += text.compare(at, block.size(), block) == 0 ? block.size() : 1;
    return text.compare(at, block.size(), block) == 0;
  };
  EXPECT_TRUE(cell(10, 8) && cell(9, 8)) << pane.Capture();
  EXPECT_FALSE(cell(8, 8)) << pane.Capture();
  EXPECT_TRUE(cell(10, 13) && cell(9, 13) && cell(8, 13)) << pane.Capture();
  EXPECT_FALSE(cell(7, 13)) << pane.Capture();
  EXPECT_FALSE(cell(10, 9)) << pane.Capture();
  EXPECT_NE(rows[11].find("       12-21-26  12-31-26"), std::string::npos) << rows[11];
  EXPECT_NE(rows[22].find("       2-04-27"), std::string::npos) << rows[22];
  pane.Keys("Space");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
  pane.Keys("n");
  EXPECT_EQ(pane.ExitCode(), 0);
}

}  // namespace

namespace {

// F8: GLENTARO.INI edited on its screen and saved in glentcfg's form, which reads back as the
// options typed; a value out of range is refused with the reason.
TEST_F(EditorTmuxTest, OptionsScreenEditsAndSavesGlentaroIni) {
  inst_.users = {testsupport::MakeUser("SYSOP", 1)};
  testsupport::WriteInstallation(inst_);
  testsupport::WriteRules(File("GLENTARO.CFG"), testsupport::Rules{});
  testsupport::WriteBytes(File("GLENTARO.INI"), {'[', 'E', 'x', 'e', 'm', 'p', 't', ']', '\n', 'o', 'l', 'd', '\n'});
  Pane pane(dir_.path(), "");
  ASSERT_TRUE(pane.WaitFor("F8 : Options")) << pane.Capture();
  pane.Keys("F8");
  ASSERT_TRUE(pane.WaitFor("Exempt: never changed, deleted or warned (1 name)")) << pane.Capture();
  pane.Keys("Enter");                         // CatchUp: Yes -> No
  pane.Keys("Down Down Enter");               // ClockJump
  pane.Type("0");
  pane.Keys("Enter");
  ASSERT_TRUE(pane.WaitFor("ClockJump takes 1..3650, not \"0\"")) << pane.Capture();
  pane.Keys("Enter");
  pane.Type("45");
  pane.Keys("Enter");
  pane.Keys("Down Down DC");                  // the name OLD taken away
  pane.Keys("IC");
  pane.Type("sysop");
  pane.Keys("Enter");
  ASSERT_TRUE(pane.WaitFor("    SYSOP")) << pane.Capture();
  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitFor("Save GLENTARO.INI? (Y/n)")) << pane.Capture();
  pane.Keys("y");
  ASSERT_TRUE(pane.WaitFor(kMainScreen)) << pane.Capture();
  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitFor(kSaveQuestion)) << pane.Capture();
  pane.Keys("n");
  EXPECT_EQ(pane.ExitCode(), 0);
  const rules::Options saved = rules::ParseOptions(ReadFileText(File("GLENTARO.INI")));
  EXPECT_FALSE(saved.catchUp);
  EXPECT_EQ(saved.clockJump, 45);
  EXPECT_EQ(saved.minimumNotice, 0);
  EXPECT_EQ(saved.exempt, std::vector<std::string>{"SYSOP"});
  EXPECT_TRUE(saved.problems.empty());
}

}  // namespace
