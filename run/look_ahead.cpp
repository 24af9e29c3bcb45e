// The report's look ahead (see look_ahead.h).
#include "run/look_ahead.h"

#include "console/console.h"
#include "hostdata/dates.h"
#include "run/report.h"
#include "run/run_driver.h"

namespace run {

namespace {

// The users noted and not yet counted, and the nights counted so far: the users are counted a
// batch at a time, so that what is kept does not grow with the users.
constexpr size_t kBatch = 4096;
// At most kBatch users wait here: NoteUserForLookAhead counts and empties the list when it reaches
// 4096, and AddLookAhead counts the remainder.
std::vector<rules::UserAccess> users;
std::vector<rules::NightCounts> counted;

void CountBatch() {
  if (users.empty()) return;
  // One night more than LookAhead, because tonight takes index 0: LookAhead=7 asks for 8 nights.
  const std::vector<rules::NightCounts> nights =
      rules::CountNights(users, hostdata::Today(), Rules, RuleFacts, RuleFacts.options.lookAhead + 1);
  if (counted.empty()) {
    counted = nights;
  } else {
    // Nights are matched by index, so each batch must ask for the same number of nights; the dates
    // stay those of the first batch.
    for (size_t i = 0; i < nights.size() && i < counted.size(); ++i) {
      counted[i].changes += nights[i].changes;
      counted[i].deletions += nights[i].deletions;
      counted[i].warnings += nights[i].warnings;
    }
  }
  users.clear();
}

std::string Counted(uint32_t count, const char* one, const char* many) {
  return console::NumberText(static_cast<int32_t>(count)) + " " + (count == 1 ? one : many);
}

}  // namespace

void NoteUserForLookAhead(const uint8_t* record) {
  if (RuleFacts.options.lookAhead <= 0) return;
  users.push_back(rules::AccessOf(record));
  if (users.size() >= kBatch) CountBatch();
}

std::vector<std::string> LookAheadLines(const std::vector<rules::NightCounts>& nights) {
  std::vector<std::string> lines;
  // Starts at 1 to pass over tonight.
  for (size_t i = 1; i < nights.size(); ++i) {
    const rules::NightCounts& night = nights[i];
    std::string line;
    if (night.changes != 0) line += ", " + Counted(night.changes, "change", "changes");
    if (night.deletions != 0) line += ", " + Counted(night.deletions, "deletion", "deletions");
    if (night.warnings != 0) line += ", " + Counted(night.warnings, "warning", "warnings");
    // Each part brings its own leading ", ", and substr(2) drops the first: 4 changes and 9
    // warnings build ", 4 changes, 9 warnings" and show as "4 changes, 9 warnings". A night with
    // all three counts zero gets no line.
    if (!line.empty()) lines.push_back(hostdata::DateWords(night.date) + ": " + line.substr(2));
  }
  return lines;
}

// Call it after the last user is noted: the final, partly filled batch is counted here.
void AddLookAhead() {
  const int32_t nights = RuleFacts.options.lookAhead;
  if (nights <= 0) return;
  CountBatch();
  if (counted.empty()) counted = rules::CountNights({}, hostdata::Today(), Rules, RuleFacts, nights + 1);
  const std::vector<std::string> lines = LookAheadLines(counted);
  AddReportLine("");
  if (lines.empty()) {
    AddReportLine("  The next " + console::NumberText(nights) + " nights have nothing to do.");
  }
  for (const std::string& line : lines) AddReportLine("  " + line);
}

}  // namespace run
