// screens_bench: glentcfg's screens on an installation of 100,000 users, in a real terminal (a
// tmux pane of 80x25, as the editor's tests drive it): from the key that asks for a screen to
// the pane showing the screen's text.
//
// Each round starts glentcfg afresh in a fresh copy of the installation (whole_bench's "run"
// case: balanced, 10% to change, 10% to delete), its date fixed by libfaketime as the end-to-end
// tests fix it, and goes through the screens one after the other, back to the editor between
// them. A key is timed from just before it is sent to the first look at the pane that shows the
// text (the pane is looked at every millisecond, each look a tmux client of its own); the keys
// that only lead up to it (a user's name typed, the listing's questions answered) are sent and
// seen on the screen first. The pane's own latency, the same way, is that of the shell's line
// echoing what is typed before glentcfg starts: the least any screen can take here. The start-up
// is timed from the Enter that ends that line to the editor showing the checks of its facts
// (the shell's exec of this program, which fixes the date and execs glentcfg, included).
//
// Environment (all optional):
//   SCREENS_BENCH_USERS=100000   users of the installation
//   SCREENS_BENCH_ROUNDS=5       rounds; each screen's median and spread (min-max) are printed
//   GLENTARO_BIN                 the build tree holding editor/glentcfg (default: this one)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_writer.h"
#include "tests/support/program_runner.h"
#include "tests/support/tmux_pane.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kLook = std::chrono::milliseconds(1);
constexpr auto kSettle = std::chrono::milliseconds(200);   // the editor's screen drawn whole
constexpr const char* kEditorShown = "Sub to post report";
constexpr const char* kListingFile = "LIST.TXT";

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != 0 ? std::atoi(value) : fallback;
}

// Typed text or tmux's named keys, as a person presses them.
struct Press {
  bool named;
  std::string keys;
};
Press Keys(const std::string& keys) { return {true, keys}; }
Press Typed(const std::string& text) { return {false, text}; }

struct Step {
  Press press;
  std::string shows;   // the text the screen shows once the key is handled
};

// A screen: the steps that lead up to it (not timed), its key and what it shows, and the key
// back to the editor (none: the next screen goes on from this one).
struct Screen {
  std::string title;
  std::vector<Step> before;
  Step timed;
  std::string back;
};

std::vector<Screen> Screens(const std::string& user) {
  return {
      {"F3 rules overview", {}, {Keys("F3"), "Notice files (mailed"}, "Escape"},
      {"F4 rule checks", {}, {Keys("F4"), "Rule checks:"}, "Escape"},
      {"F6 timeline, its question", {}, {Keys("F6"), "Timeline of which user?"}, ""},
      {"F6 timeline of a user", {{Typed(user), user}}, {Keys("Enter"), "Any key returns to the editor."}, "Escape"},
      {"F7 nights chart", {}, {Keys("F7"), "The coming"}, "Escape"},
      {"F2 listing of A to the screen, page 1",
       {{Keys("F2"), "List Users matching what access level"}, {Typed("A"), "OutPut to Screen or File?"}},
       {Typed("S"), "-- More --"},
       "Escape"},
      {"F2 listing of A to a file, whole",
       {{Keys("F2"), "List Users matching what access level"},
        {Typed("A"), "OutPut to Screen or File?"},
        {Typed("F"), "Filename:"},
        {Typed(kListingFile), kListingFile}},
       {Keys("Enter"), "Press a key to continue."},
       "Enter"},
  };
}

void Send(const testsupport::TmuxPane& pane, const Press& press) {
  if (press.named) {
    pane.Keys(press.keys);
  } else {
    pane.Type(press.keys);
  }
}

// The seconds from the key to the screen showing its text; below 0 when it never did (problem
// says why).
double Timed(const testsupport::TmuxPane& pane, const Step& step, std::string& problem) {
  if (pane.Capture().find(step.shows) != std::string::npos) {
    problem = "\"" + step.shows + "\" was on the screen before its key:\n" + pane.Capture();
    return -1;
  }
  const auto start = Clock::now();
  Send(pane, step.press);
  if (!pane.WaitFor(step.shows, kLook)) {
    problem = "the screen never showed \"" + step.shows + "\":\n" + pane.Capture();
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Reached(const testsupport::TmuxPane& pane, const Step& step, std::string& problem) {
  Send(pane, step.press);
  if (pane.WaitFor(step.shows)) return true;
  problem = "the screen never showed \"" + step.shows + "\":\n" + pane.Capture();
  return false;
}

struct Figures {
  std::vector<double> echo, start;
  std::vector<std::vector<double>> screens;
};

// One round in a fresh pane: the echo, glentcfg's start, every screen; false (problem says why)
// when a screen did not come.
bool Round(const std::string& self, const std::string& dir, const std::vector<Screen>& screens, Figures& figures,
           std::string& problem) {
  // The shell's line waits for the go, so that the pane is up before anything is timed.
  testsupport::TmuxPane pane(
      "read GO && exec " + testsupport::Quoted(self) + " --in-pane " + testsupport::Quoted(dir), dir);
  std::this_thread::sleep_for(kSettle);
  const double echo = Timed(pane, {Typed("GO"), "GO"}, problem);
  if (echo < 0) return false;
  const double start = Timed(pane, {Keys("Enter"), "F4 : Checks:"}, problem);
  if (start < 0) return false;
  figures.echo.push_back(echo);
  figures.start.push_back(start);
  for (size_t i = 0; i < screens.size(); ++i) {
    const Screen& screen = screens[i];
    std::this_thread::sleep_for(kSettle);
    for (const Step& step : screen.before) {
      if (!Reached(pane, step, problem)) return false;
    }
    const double seconds = Timed(pane, screen.timed, problem);
    if (seconds < 0) return false;
    figures.screens[i].push_back(seconds);
    if (screen.back.empty()) continue;
    pane.Keys(screen.back);
    if (!pane.WaitFor(kEditorShown)) {
      problem = screen.title + ": the editor did not come back:\n" + pane.Capture();
      return false;
    }
  }
  return true;
}

void PrintRow(const std::string& what, std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  const size_t n = seconds.size();
  const double median = n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  std::printf("%-44s %8.3f s  [%.3f-%.3f]  %zu rounds\n", what.c_str(), median, seconds.front(), seconds.back(), n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--in-pane") {
    testsupport::ProgramRun run;
    run.dir = argv[2];
    testsupport::ExecProgram(testsupport::Program::kGlentcfg, run);
  }
  const int users = std::max(1, EnvInt("SCREENS_BENCH_USERS", 100000));
  const int rounds = std::max(1, EnvInt("SCREENS_BENCH_ROUNDS", 5));
  const std::string title = "glentcfg screens (tmux 80x25), " + std::to_string(users) + " users";
  if (!testsupport::TmuxPane::Available()) {
    std::printf("%s: skipped, tmux is not installed\n", title.c_str());
    return 0;
  }
  if (access(testsupport::kFakeTimeLibrary, R_OK) != 0) {
    std::printf("%s: skipped, faketime is not installed (no %s)\n", title.c_str(), testsupport::kFakeTimeLibrary);
    return 0;
  }

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  testsupport::TempDir dir;
  const std::string templateDir = dir.File("template"), workDir = dir.File("work");
  // The installation as whole_bench writes its run case.
  const std::string writer = fs::path(self).parent_path().string() + "/whole_bench";
  const std::string write =
      testsupport::Quoted(writer) + " --write " + testsupport::Quoted(templateDir) + " run " + std::to_string(users);
  if (std::system(write.c_str()) != 0) {
    std::printf("%s: could not write the installation (%s)\n", title.c_str(), write.c_str());
    return 1;
  }
  // A user the run changes: the timeline has a step to show.
  const std::string user = testsupport::NumberedName(users / 20 * 10);
  const std::vector<Screen> screens = Screens(user);

  std::printf("%s (%s), medians [min-max] of %d rounds, from the key to its screen\n", title.c_str(),
              testsupport::ProgramPath(testsupport::Program::kGlentcfg).c_str(), rounds);
  Figures figures;
  figures.screens.resize(screens.size());
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(workDir);
    fs::copy(templateDir, workDir, fs::copy_options::recursive);
    std::string problem;
    if (!Round(self, workDir, screens, figures, problem)) {
      std::printf("%s: measurement failed in round %d: %s\n", title.c_str(), round + 1, problem.c_str());
      return 1;
    }
  }
  PrintRow("the pane's own latency (typed text echoed)", figures.echo);
  PrintRow("start-up (its facts of every user)", figures.start);
  for (size_t i = 0; i < screens.size(); ++i) PrintRow(screens[i].title, figures.screens[i]);
  return 0;
}
