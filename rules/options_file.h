// GLENTARO.INI, the sysop's options beside the rule file: a plain text file, read by the run
// and by glentcfg. Without it every option has the value below, which is how the run behaves
// with no options at all.
//
//   ; a comment: from a ";" at the start of a line, or after a blank, to the end of the line
//   [Options]
//   CatchUp=Yes          warnings whose day fell in nights the run missed are mailed late
//   MinimumNotice=0      days a warning must have been out before a change or deletion
//   ClockJump=31         days after the last run beyond which the clock is not believed
//   LookAhead=0          coming nights the posted report ends with
//   [Exempt]
//   SYSOP                one user name a line: never changed, deleted or warned
//
// Sections and keys are found in any letter case; "Yes"/"No" too. The text may be UTF-8 or code
// page 437. What the file holds that is no option (an unknown key or section, a value that is
// not one) is kept as a problem with its line, for glentcfg /CHECK and the run's log, and
// otherwise changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rules {

constexpr const char* kOptionsFileName = "GLENTARO.INI";

constexpr int32_t kDefaultClockJump = 31;

struct OptionsProblem {
  int line = 0;          // 1-based
  std::string text;      // "unknown key \"Colour\"", "MinimumNotice takes 0..365, not \"x\""
};

struct Options {
  bool present = false;                 // the file was there
  bool catchUp = true;
  int32_t minimumNotice = 0;
  int32_t clockJump = kDefaultClockJump;
  int32_t lookAhead = 0;
  std::vector<std::string> exempt;      // code page 437, upper case as the host keeps names
  std::vector<OptionsProblem> problems;
};

// Sets the option key (any letter case) to value as the file would: "" when done, else why not
// ("unknown key \"Colour\"", "ClockJump takes 1..3650, not \"0\"").
std::string SetOption(Options& options, const std::string& key, const std::string& value);

// The options a text of GLENTARO.INI holds.
Options ParseOptions(std::string_view text);

// Reads GLENTARO.INI from the current directory. A missing file gives the defaults and true; a
// file that is there but cannot be read gives the defaults and false (OptionsFailureLine says
// why).
bool LoadOptions(Options& options);
std::string OptionsFailureLine();

// The text of GLENTARO.INI holding options, as glentcfg writes it: a comment line, [Options]
// with every key, [Exempt] with the names. ParseOptions of it gives the options back.
std::string OptionsText(const Options& options);
// Writes OptionsText as GLENTARO.INI the way GLENTARO.CFG is saved (rule_file.h); false with
// the DOS error when it could not be written, the old file then as it was.
bool SaveOptions(const Options& options, uint16_t& error);

// Whether the user named userName (as USER.SL2 holds it) is exempt: the host's match of a
// typed name, its letters in upper case against the stored name byte for byte.
bool IsExempt(const Options& options, std::string_view userName);

// One problem as a line: "GLENTARO.INI line 4: unknown key Colour".
std::string ProblemLine(const OptionsProblem& problem);

}  // namespace rules
