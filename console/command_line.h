// The command lines of both programs: one table of switches per program, matched without
// regard to letter case in any position. An argument that is no switch of the program ends it
// before any file is opened, with one line on standard error and exit code 1: running live
// when the sysop asked for something else would be the worst answer.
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

// The switches of argv[1..] by the table. An unknown argument: "<program>: unknown argument
// "<arg>"; see <program> --help" on standard error, exit code 1.
std::vector<GivenSwitch> ParseSwitches(int argc, char** argv, const std::vector<SwitchSpelling>& table,
                                       std::string_view program);
bool HasSwitch(const std::vector<GivenSwitch>& given, Switch id);

// Ends the program with a line on standard error and exit code 1 (a switch with a bad value).
[[noreturn]] void RefuseArgument(std::string_view program, std::string_view argument, std::string_view why);
// "<program> 1.00" on standard output, exit code 0.
[[noreturn]] void ShowVersion(std::string_view program);

}  // namespace console
