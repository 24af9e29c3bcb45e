// The clock guard: a run whose clock is plainly wrong (an emulator started in 1980 or 2099, a
// machine restored from a backup) would expire everyone at once, or nobody for years. Before
// anything is changed, today is compared with the date of the last run the journal knows; a
// date before it, or more than ClockJump days after it (GLENTARO.INI), stops the run with exit
// code 3, as the limit on mass action does, unless /YES was given.
#pragma once

#include <cstdint>
#include <string>

#include "hostdata/dates.h"

namespace run {

// "The clock says 1-05-80; the last run was on 12-21-26" when today is not to be believed after
// a last run on lastRunDay (a DayNumber, 0 for none), "" when it is.
std::string ClockWarning(hostdata::PackedDate today, int32_t lastRunDay, int32_t clockJump);

// The run's guard, with the journal open and before the run's own row is entered: false, after
// its line on the screen and in the log, when the clock is not believed and /YES was not given;
// the driver then stops the run (exit 3). A dry run shows the line and goes on (true).
bool GuardClock(bool goAhead);

}  // namespace run
