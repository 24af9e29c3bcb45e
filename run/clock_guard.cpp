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

std::string ClockWarning(hostdata::PackedDate today, int32_t lastRunDay, int32_t clockJump) {
  // With no earlier run to measure from, any date is believed.
  if (lastRunDay <= 0) return "";
  const int32_t sinceLastRun = hostdata::DayNumber(today) - lastRunDay;
  // Both ends pass: with lastRunDay 1000 and clockJump 30, days 1000 to 1030 are believed, a
  // second run on the same day included, while 999 and 1031 give the warning.
  if (sinceLastRun >= 0 && sinceLastRun <= clockJump) return "";
  return "The clock says " + hostdata::DateWords(today) + "; the last run was on " +
         hostdata::DateWords(rules::DateOfDay(lastRunDay));
}

bool GuardClock(bool goAhead) {
  const std::string warning = ClockWarning(hostdata::Today(), LastRunDay(), RuleFacts.options.clockJump);
  if (warning.empty()) return true;
  const std::string line = "** " + warning + (goAhead || DryRun ? " **" : "; run with /YES to go ahead **");
  ReportNotDone(line);
  // Tested only after the line is reported, so a run let through by /YES still shows the warning;
  // a dry run given /YES leaves here too, without the extra line below.
  if (goAhead) return true;
  if (!DryRun) return false;
  platform::WriteLn("Dry run: going on as /YES would.");
  return true;
}

}  // namespace run
