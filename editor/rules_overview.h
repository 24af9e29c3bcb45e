// F3's overview: all 26 rules on one screen, so the sysop sees at a glance what the nightly run
// does to an expired user of every access definition and of the unknown set, and which notice
// files it will mail.
//
// Screen (columns and rows from 1):
//   row  1        title bar, yellow on blue
//   row  3        column heads, once for each half
//   rows 4-16     the rules, A..M in columns 1-39, N..Y and Z (the unknown set) in 41-79:
//                 the letter, the definition's name, the target ("B " and its name, "Delete",
//                 "No Action"), the target's days
//   rows 18-23    the notice files that exist, by definition: "A: A0.TXT A7.TXT"
//   row  24       the help line
// F3 there shows the impact page instead (and back):
//   rows  2-3     column heads: the rule, changed or deleted and notified for 1, 7, 30 nights
//   rows  4-16    the sets as above: "A -> D      4    7    9      5    8   10"
//   rows 18-20    what was counted
// Any key puts back the screen as it was, cell for cell, and returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/screen.h"
#include "rules/forecast.h"

namespace editor {

// One row of the table: set 1..25 or 26 for the unknown set.
struct OverviewRow {
  char letter = '-';
  std::string name;
  std::string target;       // "B REGULAR", "Delete", "No Action", "No Action (27)"
  std::string targetDays;   // the target definition's days; "" for Delete and No Action
};
OverviewRow RuleRow(int set);

// Of the file names found in a directory, the notice files that the run would mail to users of
// set (1..25, 26 for the unknown set, whose files begin with "_"): the letter, a day count as
// NumberText writes it, ".TXT", in any case, as the run finds them. In the run's spelling
// ("A7.TXT"), by day count.
std::vector<std::string> NoticeFilesOf(int set, const std::vector<std::string>& fileNames);

// The 80 by 25 cells, the cursor and the colours, to put them back as they were after a screen
// of its own (the overview, the checks, a user's timeline).
struct SavedScreen {
  std::vector<platform::Cell> cells;
  int x = 1, y = 1;
  uint8_t attr = 7;
};
SavedScreen SaveScreen();
void RestoreScreen(const SavedScreen& saved);

// A row of the impact page (F3 in the overview): the rule in short ("-> B", "Delete", "None"),
// how many users it changes or deletes and how many users of the set are mailed a notice,
// tonight, within 7 and within 30 nights.
struct ImpactRow {
  char letter = '-';
  std::string rule;
  std::string acted[3];
  std::string mailed[3];
};
ImpactRow ImpactRowOf(const rules::Impact& impact, int set);
// A figure in the four columns it has: as it is below 10000, else in thousands ("21k",
// "100k") or millions ("4M"), so that a blank always stands between two figures.
std::string CountText(uint32_t count);

// Shows the overview, switching between the rules and their impact on F3, until another key;
// then restores the screen.
void ShowRulesOverview();

}  // namespace editor
