// The names of the notice files the run mails: the set's letter (A..Y for definition 1..25,
// "_" for the unknown set), the day count as NumberText writes it, ".TXT"; found in any case.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rules {

// "A7.TXT", "_0.TXT", "B-3.TXT": the letter of definition k ("_" for the unknown set), the day
// count and ".TXT".
std::string NoticeFileName(int k, int16_t days);

// True when name is a notice file name of the run's spelling; k receives 0..25 (0 the unknown
// set) and days the day count. "A07.TXT", "A+7.TXT" and "Z7.TXT" are not.
bool ParseNoticeName(std::string_view name, int& k, int16_t& days);

// The notice files present, by set (0..25) and day count.
struct NoticeFiles {
  std::set<std::pair<int, int>> present;
  bool Has(int k, int days) const { return present.count({k, days}) != 0; }
  // The fewest days above `above`, and no more than `most`, of a notice file of set k; 0 for none.
  int FirstAbove(int k, int above, int most) const {
    const auto next = present.upper_bound({k, above});
    return next != present.end() && next->first == k && next->second <= most ? next->second : 0;
  }
};
NoticeFiles NoticeFilesFrom(const std::vector<std::string>& names);
// The notice files of the current directory.
NoticeFiles NoticeFilesHere();

}  // namespace rules
