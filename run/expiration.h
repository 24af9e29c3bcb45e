// One user of the expiration run: what the rules decide for the user (rules/decision.h), the
// writes of that decision, and the user's screen row, log line and report line (lines.h).
//
// A change or deletion is made first and its lines written after it, so nothing claims a change
// that a fatal file error stopped, and the row says what was done; after the program's failure
// (platform/failure.h) a user's step shows, logs and confirms nothing more. While a user is being
// changed, deleted or mailed, Ctrl-Break, SIGTERM and SIGHUP are held off; they take effect at
// the first screen output after the user's row is complete.
//
// In a dry run (DryRun) nothing is written: every decision is shown as a run whose writes all
// succeed would show it, and the notices that would be mailed are gathered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostdata/dates.h"
#include "hostdata/name_tree.h"
#include "run/line_spool.h"

namespace run {

// What the run did, for its summary line.
struct RunCounts {
  uint32_t visited = 0;
  uint32_t changed = 0;
  uint32_t deleted = 0;
  uint32_t mailed = 0;
  uint32_t late = 0;     // of mailed: warnings of nights the run missed, or of a hold
  uint32_t held = 0;     // left as they are for MinimumNotice
  uint32_t failed = 0;   // a change, deletion or notice that could not be made (or made whole)
};
extern RunCounts Counts;

// Decides for the user in record recordNo, whose record is in user (changed in place), applies
// the decision and shows it. From the run's walk, walk is the walk's state, so that a deletion
// can use the parent the walk knows.
void ProcessUser(uint8_t* user, uint32_t recordNo, hostdata::TreeWalk* walk = nullptr);

// A notice that a run cut off by a kill owed (run/settle.h), mailed now with MAIL open (OpenMail):
// this run's entry first, then the message; the row and the log line of a notice, and the report
// line when reported (a day-0 notice, whose change is what the report shows, has none). The
// entry's note names the run that owed it.
bool MailOwedNotice(const std::string& name, int k, hostdata::PackedDate expiration, int16_t days,
                    const std::string& fileName, bool reported, const std::string& note);

// In a dry run: "A7.TXT to JOHN DOE" for every notice that would have been mailed, in order.
const LineSpool& NoticesWouldMail();

}  // namespace run
