// The rule checks and a user's timeline in the editor:
//   row 23 of the main screen  " F4 : Checks: 2 findings   F6 : User Timeline", brought up to
//                              date on entering and after every change of a rule
//   F4                         the findings, one per line, on a screen of their own
//   F6                         asks for a user name and shows what the rules will do to the user
// Both screens put the editor's screen back as it was. The users and the notice files are read
// on entering, before saving, and on F3's impact page and F6; nothing is ever written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "editor/rule_report.h"

namespace editor {

constexpr int kChecksRow = 23;

// Reads the users and the directory again and checks the rules as they stand.
void RefreshFacts();
const HostFacts& CurrentFacts();
// Checks Rules again when they changed since the last check (or when forced) and writes row 23.
void UpdateChecks(bool redraw);
size_t FindingsNow();

void ShowFindings();
void ShowUserTimeline();

// The lines of the findings screen for the findings given (tests compare them).
std::vector<std::string> FindingLines(const std::vector<rules::Finding>& findings);

}  // namespace editor
