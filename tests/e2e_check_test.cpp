// glentcfg /CHECK end to end: the findings and each rule's impact as plain lines, counted
// against what glentaro itself does on the same files night after night, its exit codes, and
// the host's files left as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_writer.h"
#include "tests/support/program_runner.h"

namespace {

using testsupport::Date;
using testsupport::Installation;
using testsupport::Program;
using testsupport::Target;
using testsupport::TempDir;

constexpr int kNights = 30;
constexpr int kWindows[3] = {1, 7, 30};

// "2026-12-21 10:30:00" and the nights after it.
std::string Night(int night) {
  using namespace std::chrono;
  const year_month_day day{sys_days{year{2026} / December / 21} + days{night}};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u 10:30:00", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

hostdata::PackedDate In(int days) {
  using namespace std::chrono;
  const year_month_day day{sys_days{year{2026} / December / 21} + std::chrono::days{days}};
  return Date(static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())),
              static_cast<int>(static_cast<unsigned>(day.day())));
}

testsupport::ProgramResult RunAt(Program program, const std::string& dir, std::vector<std::string> args,
                               const std::string& when = Night(0)) {
  testsupport::ProgramRun run;
  run.dir = dir;
  run.when = when;
  run.args = std::move(args);
  return testsupport::RunProgram(program, run);
}

// Every file below dir with its bytes.
std::map<std::string, std::vector<uint8_t>> Files(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = testsupport::ReadFileBytes(entry.path().string());
  }
  return files;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A definition of days days with access values of its own.
testsupport::Definition Def(const std::string& name, int16_t days, int n) {
  testsupport::Definition def = testsupport::DefaultDefinitions()[n - 1];
  def.name = name;
  def.days = days;
  return def;
}

// Chains, renewals, deletions and notices inside the 30 nights: A to B (5 days), B deleted,
// C renewed every 12 days, D (no expiration) to A, the unknown set deleted.
Installation Host(const std::string& dir) {
  Installation inst;
  inst.directory = dir;
  inst.definitions[0] = Def("MEMBER", 10, 1);
  inst.definitions[1] = Def("GRACE", 5, 2);
  inst.definitions[2] = Def("MONTHLY", 12, 3);
  inst.definitions[3] = Def("LIFETIME", 0, 4);
  const std::pair<int, int> users[] = {
      {1, -3}, {1, 0}, {1, 2}, {1, 6}, {1, 9}, {1, 20}, {1, 28}, {1, 40}, {1, 100000},
      {2, 1}, {2, 4}, {2, 12}, {3, 0}, {3, 3}, {3, 40}, {4, 5}, {4, -1}, {4, 100000}, {0, 0}, {0, 15}, {0, 100000},
  };
  int i = 0;
  for (auto [definition, days] : users) {
    char name[32];
    std::snprintf(name, sizeof name, "USER %02d", ++i);
    testsupport::User user = testsupport::MakeUser(name, definition, "", days == 100000 ? Date(0, 0, 0) : In(days));
    if (definition == 0) user.access.atrb = "AB";   // no definition has these values
    inst.users.push_back(user);
  }
  inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\")};
  return inst;
}

void WriteHost(const std::string& dir, const testsupport::Rules& rules) {
  testsupport::WriteInstallation(Host(dir));
  testsupport::WriteRules(dir + "/GLENTARO.CFG", rules);
  for (const char* notice : {"A7.TXT", "A1.TXT", "A0.TXT", "B2.TXT", "C3.TXT", "C0.TXT", "_3.TXT", "D0.TXT"}) {
    testsupport::WriteNotice(dir + "/" + notice, {"Notice."});
  }
}

testsupport::Rules NightlyRules() {
  testsupport::Rules rules;
  rules.changeTo[0] = Target('B');
  rules.changeTo[1] = testsupport::kDelete;
  rules.changeTo[2] = Target('C');
  rules.changeTo[3] = Target('A');
  rules.unknownChangeTo = testsupport::kDelete;
  return rules;
}

// Per set letter (Z the unknown set): per kind (0 changed, 1 deleted, 2 notified) the counts of
// the three windows.
using Counts = std::map<char, std::array<std::array<uint32_t, 3>, 3>>;

Counts ImpactOfCheck(const std::string& output) {
  Counts counts;
  bool inTable = false;
  for (const std::string& line : Lines(output)) {
    if (line.rfind("Set Rule", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable || line.size() < 4) continue;
    std::istringstream numbers(line.substr(16));
    auto& set = counts[line[0]];
    for (auto& kind : set) {
      for (uint32_t& n : kind) numbers >> n;
    }
  }
  return counts;
}

TEST(CheckImpact, CountsWhatTheRunsDoNightAfterNight) {
  TempDir dir;
  WriteHost(dir.path(), NightlyRules());
  const auto before = Files(dir.path());
  const testsupport::ProgramResult check = RunAt(Program::kGlentcfg, dir.path(), {"/CHECK"});
  EXPECT_EQ(Files(dir.path()), before) << "/CHECK changed a file";
  const Counts predicted = ImpactOfCheck(check.output);
  ASSERT_EQ(predicted.size(), 26u) << check.output;

  // The runs themselves: each night a dry run says what the run will do, then the run does it.
  // The first night of each set, kind and user.
  std::map<std::tuple<char, int, std::string>, int> first;
  for (int night = 0; night < kNights; ++night) {
    const testsupport::ProgramResult dry = RunAt(Program::kGlentaro, dir.path(), {"/DRY", "/QUIET"}, Night(night));
    ASSERT_EQ(dry.exitCode, 0) << dry.output << dry.errors;
    bool rows = true, notices = false;
    for (const std::string& line : Lines(dry.output)) {
      if (line.find(" users visited, ") != std::string::npos) rows = false;
      if (line.rfind("Notices that would be mailed", 0) == 0) notices = true;
      if (rows && line.size() > 30 && line[28] != ' ') {
        const std::string name = line.substr(0, line.find_last_not_of(' ', 27) + 1);
        const char set = line[28] == '?' ? 'Z' : line[28];
        if (line.find("Change ") != std::string::npos) first.emplace(std::make_tuple(set, 0, name), night);
        if (line.size() >= 6 && line.compare(line.size() - 6, 6, "Delete") == 0) {
          first.emplace(std::make_tuple(set, 1, name), night);
        }
      }
      if (notices && line.rfind("  ", 0) == 0 && line.find(".TXT to ") != std::string::npos) {
        const char set = line[2] == '_' ? 'Z' : line[2];
        first.emplace(std::make_tuple(set, 2, line.substr(line.find(" to ") + 4)), night);
      }
    }
    if (night == 0) {
      // Tonight's figures are the dry run's own summary.
      uint32_t changed = 0, deleted = 0, mailed = 0;
      for (const auto& [set, kinds] : predicted) {
        changed += kinds[0][0];
        deleted += kinds[1][0];
        mailed += kinds[2][0];
      }
      const std::string summary = std::to_string(changed) + " changed, " + std::to_string(deleted) + " deleted, " +
                                  std::to_string(mailed) + " mailed";
      EXPECT_NE(dry.output.find(summary), std::string::npos) << summary << "\n" << dry.output;
    }
    const testsupport::ProgramResult ran = RunAt(Program::kGlentaro, dir.path(), {"/YES", "/QUIET"}, Night(night));
    ASSERT_EQ(ran.exitCode, 0) << ran.output << ran.errors;
  }
  Counts seen;
  for (const auto& [set, kinds] : predicted) seen[set] = {};
  for (const auto& [key, night] : first) {
    const auto& [set, kind, name] = key;
    for (int w = 0; w < 3; ++w) {
      if (night < kWindows[w]) ++seen[set][kind][w];
    }
  }
  EXPECT_EQ(predicted, seen) << check.output;
  // The table is no table of zeros: chains, deletions and notices all happened.
  EXPECT_GT(seen['A'][0][2], 3u);
  EXPECT_GT(seen['B'][1][2], 3u);
  EXPECT_GT(seen['A'][2][2], 3u);
}

TEST(CheckExitCodes, FourForAFindingZeroForNoneAndTheErrorsTheirOwn) {
  struct Case {
    const char* what;
    bool writeRules;
    testsupport::Rules rules;
    bool writeConfig;
    int exitCode;
    std::string shown;
    bool loopingTree = false;   // the root's Left link points at the root
  };
  // Nobody deleted: B's and the unknown set's share of the users is more than a tenth.
  testsupport::Rules sound = NightlyRules();
  sound.changeTo[1] = Target('C');
  sound.unknownChangeTo = Target('A');
  testsupport::Rules zeroDays = sound;
  zeroDays.changeTo[2] = Target('D');   // D has 0 days
  const Case cases[] = {
      {"a sound set", true, sound, true, 0, "Rule checks of GLENTARO.CFG: no findings"},
      {"a finding", true, zeroDays, true, 4, "Rule C -> D: D has 0 days, so users changed to it never expire again"},
      {"no rule file: not created", false, sound, true, 1, "Bad or missing GLENTARO.CFG."},
      {"no host configuration: not checked", true, sound, false, 1, "Error -- Problem Opening SL data files!"},
      // The users are counted record by record: a name tree that would end the run's walk
      // does not keep the sysop from the checks.
      {"a damaged name tree", true, sound, true, 0, "over 21 users", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::WriteInstallation(Host(dir.path()));
    // Only notices that the rules send: the sound set has no finding.
    for (const char* notice : {"A7.TXT", "A0.TXT", "_3.TXT"}) testsupport::WriteNotice(dir.File(notice), {"Notice."});
    if (c.writeRules) testsupport::WriteRules(dir.File("GLENTARO.CFG"), c.rules);
    if (!c.writeConfig) std::filesystem::remove(dir.File("CONFIG.SL2"));
    if (c.loopingTree) {
      std::vector<uint8_t> users = testsupport::ReadFileBytes(dir.File("USER.SL2"));
      const uint32_t root = testsupport::TreeRootOf(users);
      users[testsupport::FileDataStart(users) + (root - 1) * testsupport::FileRecordSize(users) + 1] =
          static_cast<uint8_t>(root);
      testsupport::WriteBytes(dir.File("USER.SL2"), users);
    }
    const auto before = Files(dir.path());
    testsupport::ProgramRun run;
    run.dir = dir.path();
    run.args = {"/check"};
    run.splitErrors = false;
    const testsupport::ProgramResult result = testsupport::RunProgram(Program::kGlentcfg, run);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.shown), std::string::npos) << result.output;
    EXPECT_EQ(Files(dir.path()), before);
  }
  // glentaro has no such switch and refuses it before opening anything.
  TempDir dir;
  EXPECT_EQ(RunAt(Program::kGlentaro, dir.path(), {"/CHECK"}).exitCode, 1);
}

}  // namespace
