// Notice file names (see notice_names.h).
#include "rules/notice_names.h"

#include <filesystem>
#include <system_error>

#include "console/console.h"

namespace rules {

// Builds a notice file name from a set number and a day count and takes one apart again, so the
// two directions must agree on the spelling. Set 1 becomes 64 + 1, the letter A, and a set of 0 or
// below becomes "_". NoticeFilesHere lists the current directory and hands the names to
// NoticeFilesFrom, which keeps the pairs of those that parse.
std::string NoticeFileName(int k, int16_t days) {
  std::string name(1, k > 0 ? static_cast<char>(64 + k) : '_');
  name += console::NumberText(days);
  name += ".TXT";
  return name;
}

bool ParseNoticeName(std::string_view name, int& k, int16_t& days) {
  const std::string upper = console::UpperCase(name);
  if (upper.size() < 6 || upper.compare(upper.size() - 4, 4, ".TXT") != 0) return false;
  const char letter = upper[0];
  if (letter == '_') {
    k = 0;
  } else if (letter >= 'A' && letter <= 'Y') {
    k = letter - 'A' + 1;
  } else {
    return false;
  }
  // The six characters asked for above leave at least one here, so count[0] exists.
  const std::string count = upper.substr(1, upper.size() - 5);
  const size_t digits = count[0] == '-' ? 1 : 0;
  if (digits == count.size() || count.size() - digits > 5) return false;
  if (count.find_first_not_of("0123456789", digits) != std::string::npos) return false;
  const int value = std::stoi(count);
  // Five digits at most keep stoi in range. The value written back must give the same text, which
  // turns away "07" and "-0".
  if (value < -32768 || value > 32767 || console::NumberText(value) != count) return false;
  days = static_cast<int16_t>(value);
  return true;
}

NoticeFiles NoticeFilesFrom(const std::vector<std::string>& names) {
  NoticeFiles files;
  for (const std::string& name : names) {
    int k = 0;
    int16_t days = 0;
    if (ParseNoticeName(name, k, days)) files.present.insert({k, days});
  }
  return files;
}

NoticeFiles NoticeFilesHere() {
  std::vector<std::string> names;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(".", failure)) {
    std::error_code kind;
    if (entry.is_regular_file(kind)) names.push_back(entry.path().filename().string());
  }
  return NoticeFilesFrom(names);
}

}  // namespace rules
