// GLENTARO.INI: reading the sysop's options (see options_file.h).
#include "rules/options_file.h"

#include <cstdlib>

#include "hostdata/dates.h"
#include "hostdata/user_file.h"
#include "platform/cp437.h"
#include "platform/dos_file.h"
#include "rules/rule_file.h"

namespace rules {

namespace {

// Reads the options text into an Options, writes one back, and answers whether a user is exempt.
// LoadOptions fetches the file and passes it to ParseOptions, which goes line by line with the
// current section as its state and sends each line to TakeOption or TakeExempt. Bad lines become
// entries in problems and parsing goes on. This variable holds the outcome of the latest
// LoadOptions, so OptionsFailureLine speaks of that call alone.
platform::FileFailure loadFailure;

// kNone holds until the first heading; under kUnknown the lines are passed over until the next
// heading.
enum class Section { kNone, kOptions, kExempt, kUnknown };

std::string Upper(std::string text) {
  hostdata::UpCaseInPlace(text);
  return text;
}

// Blanks and tabs off both ends.
std::string Stripped(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The line without its comment: from a ";" that starts the line or follows a blank.
std::string_view WithoutComment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    // In "SYSOP ; me" the comment goes and the caller strips the blank left behind; in "A;B" the
    // ";" is part of the text.
    if (line[i] == ';' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
  }
  return line;
}

// A piece of the file in quotes, cut so that the line naming it fits a screen line.
std::string Quoted(const std::string& text) {
  constexpr size_t kMost = 16;
  // Text of up to 16 characters is shown whole; longer text shows its first 13 and "...", again
  // 16.
  return "\"" + (text.size() <= kMost ? text : text.substr(0, kMost - 3) + "...") + "\"";
}

// A whole number of days from..to, or false.
bool DaysValue(const std::string& value, int32_t least, int32_t most, int32_t& days) {
  // A sign fails the digit test, and five digits at most keep the number well within a long. On
  // failure days is left as it was.
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) return false;
  const long number = std::strtol(value.c_str(), nullptr, 10);
  if (number < least || number > most) return false;
  days = static_cast<int32_t>(number);
  return true;
}

// The member pointer lets one loop set and write the day options, each with its own range, both
// ends included.
struct DaysKey {
  const char* name;
  int32_t Options::*field;
  int32_t least, most;
};
// Names are in upper case because SetOption compares them with the key in upper case.
constexpr DaysKey kDaysKeys[] = {
    {"MINIMUMNOTICE", &Options::minimumNotice, 0, 365},
    {"CLOCKJUMP", &Options::clockJump, 1, 3650},
    {"LOOKAHEAD", &Options::lookAhead, 0, 90},
};
// Read with the same index as kDaysKeys, so both tables need the same entries in the same order.
constexpr const char* kDaysKeySpelling[] = {"MinimumNotice", "ClockJump", "LookAhead"};

void TakeOption(Options& options, int lineNo, const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    options.problems.push_back({lineNo, Quoted(text) + " is no key=value"});
    return;
  }
  // The split is at the first "=": "A=B=C" has the key "A" and the value "B=C". Blanks around
  // either part are dropped.
  const std::string why = SetOption(options, Stripped(std::string_view(text).substr(0, equals)),
                                    Stripped(std::string_view(text).substr(equals + 1)));
  if (!why.empty()) options.problems.push_back({lineNo, why});
}

void TakeExempt(Options& options, int lineNo, const std::string& name) {
  // The text is already in code page 437 here, so the size counts one byte a character, as the
  // stored name does.
  if (name.size() > hostdata::kNameCapacity) {
    options.problems.push_back({lineNo, Quoted(name) + " is too long for a user name"});
    return;
  }
  options.exempt.push_back(Upper(name));
}

}  // namespace

// A refused value leaves the option as it was. When a key stands in the file twice, the later good
// value wins.
std::string SetOption(Options& options, const std::string& key, const std::string& value) {
  const std::string upperKey = Upper(key);
  if (upperKey == "CATCHUP") {
    const std::string answer = Upper(value);
    if (answer != "YES" && answer != "NO") return "CatchUp takes Yes or No, not " + Quoted(value);
    options.catchUp = answer == "YES";
    return "";
  }
  for (size_t i = 0; i < std::size(kDaysKeys); ++i) {
    const DaysKey& days = kDaysKeys[i];
    if (upperKey != days.name) continue;
    if (DaysValue(value, days.least, days.most, options.*days.field)) return "";
    return std::string(kDaysKeySpelling[i]) + " takes " + std::to_string(days.least) + ".." +
           std::to_string(days.most) + ", not " + Quoted(value);
  }
  return "unknown key " + Quoted(key);
}

Options ParseOptions(std::string_view text) {
  Options options;
  options.present = true;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string cp437;
  // Text that is not valid UTF-8 is taken whole, byte for byte, as code page 437.
  if (!platform::Utf8ToCp437(text, cp437)) cp437.assign(text);

  Section section = Section::kNone;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < cp437.size()) {
    size_t stop = cp437.find_first_of("\r\n", pos);
    if (stop == std::string::npos) stop = cp437.size();
    const std::string line = Stripped(WithoutComment(std::string_view(cp437).substr(pos, stop - pos)));
    // Counted before empty and comment lines are skipped, so the number matches the line in the
    // file; CR LF counts as one end.
    ++lineNo;
    pos = stop;
    if (pos < cp437.size() && cp437[pos] == '\r') ++pos;
    if (pos < cp437.size() && cp437[pos] == '\n') ++pos;
    if (line.empty() || line == "\x1A") continue;
    // One character cannot be both brackets, so the line has at least two and the size less 2
    // below cannot wrap around.
    if (line.front() == '[' && line.back() == ']') {
      const std::string name = Upper(Stripped(std::string_view(line).substr(1, line.size() - 2)));
      section = name == "OPTIONS" ? Section::kOptions : name == "EXEMPT" ? Section::kExempt : Section::kUnknown;
      if (section == Section::kUnknown) options.problems.push_back({lineNo, "unknown section " + Quoted(line)});
      continue;
    }
    switch (section) {
      case Section::kNone: options.problems.push_back({lineNo, Quoted(line) + " stands in no section"}); break;
      case Section::kOptions: TakeOption(options, lineNo, line); break;
      case Section::kExempt: TakeExempt(options, lineNo, line); break;
      case Section::kUnknown: break;   // said once, at its heading
    }
  }
  return options;
}

bool LoadOptions(Options& options) {
  // Both are reset first, so neither old options nor an old failure outlives a new call.
  options = Options{};
  loadFailure = platform::FileFailure{};
  platform::FileAttributes attributes;
  // With no file the defaults stand, and present stays false to tell this from an empty file.
  if (platform::GetAttributes(kOptionsFileName, attributes) != platform::DosError::kNone || !attributes.exists) {
    return true;
  }
  std::string contents;
  // A directory of this name is not read at all; it is given an error code and, below, a reason of
  // its own.
  const uint16_t error = attributes.directory ? platform::DosError::kAccessDenied
                                              : platform::ReadWholeFile(kOptionsFileName, contents);
  if (error != platform::DosError::kNone) {
    loadFailure = platform::DescribePath(kOptionsFileName, error,
                                         attributes.directory ? std::string("it is a directory")
                                                              : platform::LastFileFailure().reason);
    return false;
  }
  options = ParseOptions(contents);
  return true;
}

std::string OptionsFailureLine() {
  if (loadFailure.code == 0) return "";
  return "  " + platform::FailureText(kOptionsFileName, loadFailure);
}

// Exempt names are held in code page 437 and go out as UTF-8, which ParseOptions turns back. The
// problems are not written, so saving drops unknown keys and refused values, and the sysop's own
// comments with them.
std::string OptionsText(const Options& options) {
  std::string text = "; Glentaro's options (see GLENTARO.DOC, section 13), as glentcfg wrote them.\r\n[Options]\r\n";
  text += std::string("CatchUp=") + (options.catchUp ? "Yes" : "No") + "\r\n";
  for (size_t i = 0; i < std::size(kDaysKeys); ++i) {
    text += std::string(kDaysKeySpelling[i]) + "=" + std::to_string(options.*kDaysKeys[i].field) + "\r\n";
  }
  text += "\r\n[Exempt]\r\n";
  for (const std::string& name : options.exempt) text += platform::Cp437ToUtf8(name) + "\r\n";
  return text;
}

bool SaveOptions(const Options& options, uint16_t& error) {
  const std::string text = OptionsText(options);
  return ReplaceFileSafely(kOptionsFileName, text.data(), static_cast<uint32_t>(text.size()), error);
}

// The stored name is compared as it is, while names from the file were put in upper case: a stored
// name with small letters finds no match there.
bool IsExempt(const Options& options, std::string_view userName) {
  for (const std::string& name : options.exempt) {
    if (name == userName) return true;
  }
  return false;
}

std::string ProblemLine(const OptionsProblem& problem) {
  return std::string(kOptionsFileName) + " line " + std::to_string(problem.line) + ": " + problem.text;
}

}  // namespace rules
