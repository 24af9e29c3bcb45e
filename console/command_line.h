// The command lines of both programs: one table of switches per program, matched without
// regard to letter case in any position. An argument that is no switch of the program is refused
// before any file is opened, with one line on standard error, and the program's driver ends it
// with exit code 1: running live when the sysop asked for something else would be the worst
// answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

enum class Switch : uint8_t { kForce, kBios, kHelp, kVersion, kDry, kYes, kLimit, kQuiet, kUndo, kHistory, kRuns, kCheck,
                             kRead, kTest };

struct SwitchSpelling {
  const char* text;   // "/FORCE", "--dry-run"; a text ending in "=" takes a value after it
  Switch id;
};

struct GivenSwitch {
  Switch id;
  std::string value;   // what followed "=" ("/LIMIT=15" gives "15")
};

// The switches of argv[1..] by the table, in given. False at the first unknown argument, after
// "<program>: unknown argument "<arg>"; see <program> --help" on standard error.
bool ParseSwitches(int argc, char** argv, const std::vector<SwitchSpelling>& table, std::string_view program,
                   std::vector<GivenSwitch>& given);
bool HasSwitch(const std::vector<GivenSwitch>& given, Switch id);

// The line on standard error that refuses a switch with a bad value; the program then ends with
// exit code 1. Answers false, for the caller to hand on.
bool RefuseArgument(std::string_view program, std::string_view argument, std::string_view why);
// "<program> 1.00" on standard output; the program then ends with exit code 0.
void ShowVersion(std::string_view program);

}  // namespace console
