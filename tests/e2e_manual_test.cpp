// The operator's manual, GLENTARO.DOC, checked against the programs as they are: its quick
// start walked command by command on a generated installation as a new user would (the editor
// in a real terminal), the log lines it shows found in the logs of real runs of the sample
// installation, its cron line run as written, and every text it quotes found in what the
// programs print or in their sources.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_writer.h"
#include "tests/support/message_reader.h"
#include "tests/support/program_runner.h"
#include "tests/support/tmux_pane.h"

namespace {

using testsupport::TempDir;

std::string Bin() {
  const char* bin = std::getenv("GLENTARO_BIN");
  return bin != nullptr ? bin : GLENTARO_BINARY_DIR;
}

using testsupport::ReadFileText;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Manual() { return Lines(ReadFileText(std::string(GLENTARO_SOURCE_DIR) + "/doc/GLENTARO.DOC")); }

// Runs a shell command; its exit code.
int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The date is fixed by preloading libfaketime, not through the faketime wrapper: the wrapper
// names a semaphore after its process id and fails when a killed wrapper left one of that name.
// A program built with the sanitizers has to be told that its runtime need not come first.
bool HaveFaketime() {
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  if (asan.find("verify_asan_link_order") == std::string::npos) {
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  }
  return access(testsupport::kFakeTimeLibrary, R_OK) == 0;
}

// The shell words that run a program on the night the manual's examples are set in.
std::string OnTheNight() {
  return std::string("LD_PRELOAD='") + testsupport::kFakeTimeLibrary + "' FAKETIME='@2026-12-22 03:30:00' ";
}

std::string Glentaro(const std::string& dir, const std::string& args = "") {
  return "cd '" + dir + "' && " + OnTheNight() + Bin() + "/run/glentaro " + args + " > screen.txt 2>&1";
}

TEST(Manual, IsPlainTextAsTheHostsSysopsReadIt) {
  const std::string text = ReadFileText(std::string(GLENTARO_SOURCE_DIR) + "/doc/GLENTARO.DOC");
  ASSERT_FALSE(text.empty());
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "line " << line << " does not end in CR LF";
      ++line;
      column = 0;
      continue;
    }
    if (c == '\r') continue;
    ASSERT_TRUE(c >= 32 && c < 127) << "line " << line << " holds byte " << int(c);
    ++column;
    ASSERT_LE(column, 79u) << "line " << line << " is longer than 79 characters";
  }
}

// The quick start: glentcfg creates the rules and names the report, glentaro /FORCE posts it,
// and the log tells so.
TEST(Manual, QuickStartWorksAsWritten) {
  if (!testsupport::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
  if (!HaveFaketime()) GTEST_SKIP() << "faketime is not installed";
  TempDir dir;
  testsupport::Installation inst;
  inst.directory = dir.path();
  inst.users = {testsupport::MakeUser("SYSOP", 5), testsupport::MakeUser("JANE DOE", 1, "", testsupport::Date(2027, 3, 1))};
  inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\", {"SYSOP", "JANE DOE"}),
                    testsupport::MakeSubboard("SYSOP", "MSGS\\", {"SYSOP"})};
  std::filesystem::create_directories(dir.File("MSGS"));
  testsupport::WriteInstallation(inst);

  {
    // glentcfg: answer Y to create GLENTARO.CFG; set the rules and the report; Esc, then Y.
    testsupport::TmuxPane pane("unset SLBBS; " + Bin() + "/editor/glentcfg; echo EXIT=$? > exit.txt; sleep 600", dir.path());
    ASSERT_TRUE(pane.WaitFor("Do you wish to create a new one?")) << pane.Capture();
    pane.Type("Y");
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("Sub to post report")) << pane.Capture();
    pane.Keys("Enter");
    pane.Type("sysop");
    pane.Keys("Enter");
    pane.Keys("Down");
    pane.Keys("Enter");
    pane.Type("sysop");
    pane.Keys("Enter");
    pane.Keys("Right");      // the set panes: users of A who expire ...
    pane.Type("A");
    pane.Keys("Down");       // ... become users of B
    pane.Type("B");
    pane.Keys("Escape");
    ASSERT_TRUE(pane.WaitFor("Save Config?(Y/n)")) << pane.Capture();
    pane.Type("Y");
    ASSERT_TRUE(pane.WaitUntil([&] { return ReadFileText(dir.File("exit.txt")) == "EXIT=0\n"; })) << pane.Capture();
  }
  const std::vector<uint8_t> rules = testsupport::ReadFileBytes(dir.File("GLENTARO.CFG"));
  ASSERT_EQ(rules.size(), 256u);
  EXPECT_EQ(testsupport::CountedAt(rules, 36, 8), "SYSOP");
  EXPECT_EQ(testsupport::CountedAt(rules, 45, 25), "SYSOP");
  EXPECT_EQ(rules[11], 2);  // A -> B

  // glentaro /FORCE: the first run; the report is posted even if nothing changed.
  ASSERT_EQ(Shell(Glentaro(dir.path(), "/FORCE")), 0) << ReadFileText(dir.File("screen.txt"));
  const std::vector<std::string> log = Lines(ReadFileText(dir.File("GLENTARO.LOG")));
  EXPECT_NE(std::find(log.begin(), log.end(), "03:30  Sent report to SYSOP on subboard SYSOP."), log.end());
  const auto messages = testsupport::ReadBaseMessages(dir.File("MSGS/SYSOP"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from, "GLENTARO");
  EXPECT_EQ(messages[0].subject, "Glentaro v1.00 Report of Changes.");
}

// The log lines the manual shows come from runs of the sample installation on 22 December 2026
// at 03:30: a normal night, one whose report subboard has lost its files, one without rules and
// one without its user file.
TEST(Manual, LogLinesAreThoseOfRealRuns) {
  if (!HaveFaketime()) GTEST_SKIP() << "faketime is not installed";
  TempDir dir;
  const std::string sample = dir.File("bbs");
  ASSERT_EQ(Shell(Bin() + "/tools/make_sample '" + sample + "' --date 2026-12-22 > /dev/null"), 0);
  std::set<std::string> logged;
  auto run = [&](const std::string& args) {
    Shell(Glentaro(sample, args));
    // A printed line cannot show its trailing blanks: compare without them.
    for (std::string line : Lines(ReadFileText(sample + "/GLENTARO.LOG"))) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      logged.insert(line);
    }
  };
  run("");
  std::filesystem::remove(sample + "/MSGS/SYSOP.HDR");
  run("/FORCE");
  std::filesystem::rename(sample + "/GLENTARO.CFG", sample + "/RULES.OLD");
  run("");
  std::filesystem::rename(sample + "/RULES.OLD", sample + "/GLENTARO.CFG");
  std::filesystem::remove(sample + "/USER.SL2");
  run("");

  int shown = 0;
  for (const std::string& line : Manual()) {
    if (line.rfind("03:30  ", 0) != 0) continue;
    ++shown;
    EXPECT_TRUE(logged.count(line)) << "the manual shows a log line no run wrote:\n" << line;
  }
  EXPECT_GT(shown, 0);
}

// The manual's queries for the sqlite3 shell, run on the journal of a real night: each is
// sound SQL for the journal's tables as the programs keep them, and the one of a user's history
// finds the user a run changed, as made (not planned only).
TEST(Manual, JournalQueriesRunOnARealJournal) {
  if (!HaveFaketime()) GTEST_SKIP() << "faketime is not installed";
  TempDir dir;
  const std::string sample = dir.File("bbs");
  ASSERT_EQ(Shell(Bin() + "/tools/make_sample '" + sample + "' --date 2026-12-22 > /dev/null"), 0);
  ASSERT_EQ(Shell(Glentaro(sample, "/YES")), 0);
  const std::string changed = "JOHN MILLER";   // changed by the sample's night

  // Each query: from "sqlite3 GLENTARO.DB \"" to the closing ";\"".
  std::vector<std::string> queries;
  std::string query;
  bool inQuery = false;
  for (const std::string& line : Manual()) {
    const size_t start = line.find("sqlite3 GLENTARO.DB \"");
    std::string text = inQuery ? line : start != std::string::npos ? line.substr(start + 21) : "";
    if (!inQuery && start == std::string::npos) continue;
    inQuery = true;
    const size_t end = text.find(";\"");
    query += " " + text.substr(0, end);
    if (end != std::string::npos) {
      queries.push_back(query);
      query.clear();
      inQuery = false;
    }
  }
  ASSERT_EQ(queries.size(), 3u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((sample + "/GLENTARO.DB").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (std::string sql : queries) {
    const size_t name = sql.find("'JOHN DOE'");
    if (name != std::string::npos) sql.replace(name, 10, "'" + changed + "'");
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql << "\n" << sqlite3_errmsg(db);
    int rows = 0, plannedOnly = 0, result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      ++rows;
      if (name != std::string::npos) plannedOnly += sqlite3_column_int(statement, 3);
    }
    EXPECT_EQ(result, SQLITE_DONE) << sql << "\n" << sqlite3_errmsg(db);
    EXPECT_GT(rows, 0) << sql;
    if (name != std::string::npos) {
      EXPECT_EQ(plannedOnly, 0) << sql;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

// The cron line, with a DOS data path on a mapped drive: the nightly run finds its files.
TEST(Manual, CronLineRunsTheNight) {
  if (!HaveFaketime()) GTEST_SKIP() << "faketime is not installed";
  std::string cron;
  for (const std::string& line : Manual()) {
    if (line.find("* * *") != std::string::npos) cron = line;
  }
  ASSERT_NE(cron, "");
  const std::regex form(R"(\s*30 3 \* \* \*\s+cd /srv/bbs && GLENTARO_DRIVE_C=/srv/dosemu/drive_c glentaro)");
  ASSERT_TRUE(std::regex_match(cron, form)) << cron;

  TempDir dir;
  std::filesystem::create_directories(dir.File("drive_c/BBS/DATA"));
  std::filesystem::create_directories(dir.File("bbs"));
  testsupport::Installation inst;
  inst.directory = dir.File("drive_c/BBS/DATA");
  inst.users = {testsupport::MakeUser("OLD TIMER", 1, "", testsupport::Date(2026, 12, 1))};
  testsupport::WriteInstallation(inst);
  // CONFIG.SL2 in the rules' directory names the data path on drive C.
  inst.directory = dir.File("bbs");
  inst.dataPath = "C:\\BBS\\DATA\\";
  testsupport::WriteConfig(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('B');
  testsupport::WriteRules(dir.File("bbs/GLENTARO.CFG"), rules);

  const std::string command = "cd '" + dir.File("bbs") + "' && GLENTARO_DRIVE_C='" + dir.File("drive_c") +
                              "' " + OnTheNight() + Bin() + "/run/glentaro > /dev/null 2>&1";
  ASSERT_EQ(Shell(command), 0);
  const std::string log = ReadFileText(dir.File("bbs/GLENTARO.LOG"));
  EXPECT_NE(log.find("OLD TIMER"), std::string::npos) << log;
  EXPECT_NE(log.find("Change B"), std::string::npos) << log;
}

// Every text the manual quotes is one the programs use: found in their sources, or (for texts
// they compose) in what a run of the sample installation printed, logged or posted.
// The switches as the help screens, the manual, the man pages and the README name them: every
// switch a help screen shows is in the manual, the program's man page and the README; every
// switch the man page's synopsis and options give, the program takes. make_sample answers
// --help with its usage and makes no directory of that name.
TEST(Manual, SwitchesAgreeWithThePrograms) {
  const std::regex switchToken("(?:^|[ (;,|\\[])(/[A-Z?]+=?|--?[a-z][a-z-]*=?)");
  const auto tokens = [&](const std::string& text) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), switchToken), end; it != end; ++it) found.insert((*it)[1]);
    return found;
  };
  // The man page's text without its escapes and font changes.
  const auto manText = [](std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\\(dq)"), "\"");
  };
  const std::string manual = ReadFileText(std::string(GLENTARO_SOURCE_DIR) + "/doc/GLENTARO.DOC");
  const std::string readme = ReadFileText(std::string(GLENTARO_SOURCE_DIR) + "/README.md");
  TempDir dir;
  for (const std::string program : {"glentaro", "glentcfg"}) {
    SCOPED_TRACE(program);
    const std::string binary = Bin() + (program == "glentaro" ? "/run/glentaro" : "/editor/glentcfg");
    ASSERT_EQ(Shell("cd '" + dir.path() + "' && " + binary + " /? </dev/null >help.txt 2>&1"), 0);
    const std::set<std::string> shown = tokens(ReadFileText(dir.File("help.txt")));
    EXPECT_GT(shown.size(), 5u);
    const std::string page = manText(ReadFileText(std::string(GLENTARO_SOURCE_DIR) + "/man/" + program + ".1"));
    for (const std::string& token : shown) {
      const std::string bare = token.back() == '=' ? token.substr(0, token.size() - 1) : token;
      EXPECT_NE(manual.find(bare), std::string::npos) << token << " is not in the manual";
      EXPECT_NE(page.find(bare), std::string::npos) << token << " is not in the man page";
      EXPECT_NE(readme.find(bare), std::string::npos) << token << " is not in the README";
    }
    const size_t synopsis = page.find(".SH SYNOPSIS"), description = page.find(".SH DESCRIPTION");
    const size_t options = page.find(".SH OPTIONS"), after = page.find(".SH", options + 1);
    std::set<std::string> documented = tokens(page.substr(synopsis, description - synopsis));
    documented.merge(tokens(page.substr(options, after - options)));
    for (const std::string& token : documented) {
      const std::string argument = token.back() == '=' ? token + "1" : token;
      Shell("cd '" + dir.path() + "' && timeout 20 " + binary + " '" + argument + "' </dev/null >out.txt 2>&1");
      EXPECT_EQ(ReadFileText(dir.File("out.txt")).find("unknown argument"), std::string::npos)
          << "the man page names " << argument << ", which " << program << " refuses";
    }
  }
  ASSERT_EQ(Shell("cd '" + dir.path() + "' && " + Bin() + "/tools/make_sample --help >out.txt 2>&1"), 0);
  EXPECT_EQ(ReadFileText(dir.File("out.txt")).rfind("usage: make_sample <dir>", 0), 0u) << ReadFileText(dir.File("out.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("--help")));
  EXPECT_EQ(Shell("cd '" + dir.path() + "' && " + Bin() + "/tools/make_sample --date 2026-12-22 >/dev/null 2>&1"), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.File("--date")));
}

// make test looks for its tools before it builds: on a PATH that holds none of them, each is
// named with its package, nothing is built (exit code 2), and .ci/run's list is the packages.
TEST(Manual, MissingToolsAreNamedBeforeTheBuild) {
  TempDir dir;
  const std::string script = std::string(GLENTARO_SOURCE_DIR) + "/tools/check_tools.sh";
  const std::string bash = std::filesystem::exists("/usr/bin/bash") ? "/usr/bin/bash" : "/bin/bash";
  EXPECT_EQ(Shell("cd '" + dir.path() + "' && PATH=/nonexistent " + bash + " '" + script + "' >out.txt 2>err.txt"), 2);
  const std::string errors = ReadFileText(dir.File("err.txt"));
  EXPECT_EQ(ReadFileText(dir.File("out.txt")), "");
  for (const char* line : {"make test: cmake not found (for the build): apt-get install cmake\n",
                           "make test: clang++ not found (for the clang build): apt-get install clang\n",
                           "make test: lintian not found (for the package check): apt-get install lintian\n",
                           "make test: nothing built; install what is missing first: apt-get install "
                           "--no-install-recommends cmake make g++ clang"}) {
    EXPECT_NE(errors.find(line), std::string::npos) << line << "\n" << errors;
  }
  EXPECT_EQ(Shell("cd '" + dir.path() + "' && PATH=/nonexistent " + bash + " '" + script + "' --packages >out.txt 2>&1"), 0);
  const std::vector<std::string> packages = Lines(ReadFileText(dir.File("out.txt")));
  for (const char* package : {"cmake", "make", "g++", "clang", "tmux", "lintian", "dpkg", "binutils"}) {
    EXPECT_NE(std::find(packages.begin(), packages.end(), package), packages.end()) << package;
  }
}

TEST(Manual, QuotedTextsAreThoseOfThePrograms) {
  if (!HaveFaketime()) GTEST_SKIP() << "faketime is not installed";
  std::string sources;
  for (const char* folder : {"platform", "hostdata", "console", "rules", "posting", "run", "editor"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(GLENTARO_SOURCE_DIR) + "/" + folder)) {
      if (entry.is_regular_file()) sources += ReadFileText(entry.path().string());
    }
  }
  TempDir dir;
  const std::string sample = dir.File("bbs");
  ASSERT_EQ(Shell(Bin() + "/tools/make_sample '" + sample + "' --date 2026-12-22 > /dev/null"), 0);
  ASSERT_EQ(Shell(Glentaro(sample)), 0);
  std::string printed = ReadFileText(sample + "/screen.txt") + ReadFileText(sample + "/GLENTARO.LOG");
  for (const auto& m : testsupport::ReadBaseMessages(sample + "/MSGS/MAIL")) printed += m.subject + "\n";

  const std::regex quoted("\"([^\"]+)\"");
  int checked = 0;
  for (const std::string& line : Manual()) {
    for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) {
      const std::string text = (*it)[1];
      ++checked;
      EXPECT_TRUE(sources.find(text) != std::string::npos || printed.find(text) != std::string::npos)
          << "the manual quotes a text the programs do not have: \"" << text << "\"";
    }
  }
  EXPECT_GT(checked, 10);
}

}  // namespace
