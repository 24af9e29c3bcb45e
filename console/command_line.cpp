// The command lines of both programs (see command_line.h).
#include "console/command_line.h"

#include <cstdio>

#include "console/console.h"
#include "platform/screen.h"

namespace console {

namespace {

constexpr const char* kVersion = "1.00";

void WriteStandardError(const std::string& line) {
  platform::FlushScreen();   // what the screen holds back comes first
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

bool ParseSwitches(int argc, char** argv, const std::vector<SwitchSpelling>& table, std::string_view program,
                   std::vector<GivenSwitch>& given) {
  given.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string upper = UpperCase(argument);
    bool known = false;
    // The first matching entry wins. "/UNDO" and "/UNDO=" can stand in either order, since a text
    // without "=" must equal the whole argument.
    for (const SwitchSpelling& spelling : table) {
      const std::string text = UpperCase(spelling.text);
      const bool takesValue = !text.empty() && text.back() == '=';
      if (takesValue ? upper.rfind(text, 0) == 0 : upper == text) {
        // The value is cut from the argument as typed, so its letter case survives: with the text
        // "/UNDO=", "/undo=3:Bob" matches in upper case and loses six characters, giving "3:Bob".
        // "/undo=" alone gives an empty value.
        given.push_back(GivenSwitch{spelling.id, takesValue ? argument.substr(text.size()) : std::string()});
        known = true;
        break;
      }
    }
    // Switches accepted before the refused one stay in given, so the result has to be checked
    // before given is used.
    if (!known) return RefuseArgument(program, argument, "");
  }
  return true;
}

// Repeated switches keep separate entries in given; this tells only that one is there, not its
// value.
bool HasSwitch(const std::vector<GivenSwitch>& given, Switch id) {
  for (const GivenSwitch& g : given) {
    if (g.id == id) return true;
  }
  return false;
}

bool RefuseArgument(std::string_view program, std::string_view argument, std::string_view why) {
  std::string line = std::string(program) + ": ";
  // An empty why selects the wording for unknown arguments, which ParseSwitches relies on.
  line += why.empty() ? "unknown argument" : std::string(why);
  line += " \"" + std::string(argument) + "\"; see " + std::string(program) + " --help";
  WriteStandardError(line);
  return false;
}

void ShowVersion(std::string_view program) {
  platform::FlushScreen();
  std::fputs((std::string(program) + " " + kVersion + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace console
