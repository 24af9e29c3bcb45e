// The clock guard (see clock_guard.h).
#include "run/clock_guard.h"

#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "rules/forecast.h"
#include "run/journal.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

namespace {

std::string DateWords(hostdata::PackedDate d) {
  std::string text = hostdata::DateText(d);
  hostdata::Trim(text);
  return text;
}

constexpr hostdata::PackedDate kFirstDay{87, 1, 1};   // day 1 of DayNumber

}  // namespace

std::string ClockWarning(hostdata::PackedDate today, int32_t lastRunDay, int32_t clockJump) {
  if (lastRunDay <= 0) return "";
  const int32_t sinceLastRun = hostdata::DayNumber(today) - lastRunDay;
  if (sinceLastRun >= 0 && sinceLastRun <= clockJump) return "";
  return "The clock says " + DateWords(today) + "; the last run was on " +
         DateWords(rules::DateAfter(kFirstDay, lastRunDay - 1));
}

void GuardClock(bool goAhead) {
  const std::string warning = ClockWarning(hostdata::Today(), LastRunDay(), RuleOptions.clockJump);
  if (warning.empty()) return;
  const std::string line = "** " + warning + (goAhead || DryRun ? " **" : "; run with /YES to go ahead **");
  WriteLogLine(TimeText() + "  " + line);
  platform::WriteFailureLine(line);
  if (goAhead) return;
  if (DryRun) {
    platform::WriteLn("Dry run: going on as /YES would.");
    return;
  }
  CloseJournal();
  hostdata::CloseUserFiles();
  hostdata::CloseHostFiles();
  CloseRunLog();
  platform::Terminate(kExitStopped);
}

}  // namespace run
