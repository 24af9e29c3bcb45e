// What a run cut off by a kill left: settled at the next start, from what the host files show,
// before that run writes to them.
//
// A run killed outright leaves entries whose end nobody wrote down (journal.h, "Settling"):
// changes and deletions it had entered but maybe not made, notices it set out to mail, a
// deletion whose alias it never reached, a report it never posted. The next run that writes:
//   1. settles every change, deletion and alias deletion of such a run from USER.SL2 and
//      ALIAS.SL2 as they are now: done when the record shows it (for a deletion: the user is no
//      longer there as that record), not done otherwise (SettleCutOffEntries; an undo does this
//      much too, so that it can tell what the killed run did);
//   2. a run then finishes what is left (FinishCutOffRuns), each cut-off run in turn:
//      - an alias whose user the run deleted is deleted, under ALIAS.SL2's lock, when it is
//        still the record the run found and no user names it; logged and journaled;
//      - under MAIL's lock, before this run's first notice: a notice whose message is in MAIL
//        (found as the host finds it: addressee, subject, date, a number above the entry's
//        mail_after) is settled as mailed; one that is not is mailed now, once, and logged,
//        when it is still owed (a day-0 notice to a user whose record still shows the change;
//        an advance notice to a user still there); the day-0 notices of changes made without a
//        notice entry are owed the same way;
//      - when no report carries the run's night (its own report not in the base, none posted
//        for it since), a report of its own is posted, headed with the run's number and date:
//        one line for every change and deletion made, and every advance notice mailed;
//      - the run is then settled (runs.settled_by), and never looked at again.
// A kill during this leaves it for the run after, which takes it up where it stopped: each step
// is journaled before it is made and settled from the files like any other.
//
// A run ended by a failure or a signal leaves the same, and is settled the same way. The runs
// are those the journal names (CutOffRuns), asked once at the start.
#pragma once

#include <string>
#include <vector>

#include "run/journal.h"

namespace run {

void SettleCutOffEntries(const std::vector<JournalRun>& cutOff);
void FinishCutOffRuns(const std::vector<JournalRun>& cutOff);
// What a dry run says of such a run, by how its row says it ended: "Run 3 was cut off by a kill:
// a real run settles what it left before anything else.", "Run 3 was ended by SIGTERM: ...",
// "Run 3 was ended by a failure (Damaged name tree in file USER.SL2): ...".
std::string CutOffLine(const JournalRun& run);

}  // namespace run
