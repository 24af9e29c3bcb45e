// Undoing a run from its journal (/UNDO, /UNDO=N, /UNDO=N:NAME), and the journal's listings
// (/HISTORY=NAME, /RUNS).
//
// An undo is a run of its own, journaled as kind "undo" and logged like a run, with one row per
// user, the rows in name order. Its own entries are planned, as a run's are (journal.h): each
// step's entry as it will be when the user is as the run left it, all in one commit before the
// first step, copied from the run's entries within GLENTARO.DB (nothing of either is held whole;
// the steps then read the run's entries a batch at a time). It puts
// the deleted users back first (middle first, see RestoreOrder in undo.cpp, so that the trees
// stay as shallow as they were), then takes back the run's changes:
//   change   the user gets back the access fields and Expiration the run changed, but only
//            when the record still holds what the run wrote: "Changed back"; else "Kept", with a
//            line saying what is there now (changed since, or never changed by that run). The
//            record is the one the run wrote, verified in place under USER.SL2's lock, unless
//            the journal shows the user deleted or put back since (then the tree is searched).
//   delete   the user record goes back into USER.SL2 and the alias record into ALIAS.SL2, each
//            at the place its tree's order gives (one search of each tree): "Restored"; "Kept"
//            when the name or the alias has been taken since, or when the user is still there
//            (the run was stopped before the deletion reached the file).
//   notice, report  messages that were posted stay; they are listed as "Posted".
// An entry of a killed run that was only planned (JournalEntry::unconfirmed) is undone only when
// the host file shows its change and no later run's own entry of the same change or deletion of
// the user accounts for it (the rerun that made it); otherwise its user is kept, with a line
// saying so, and is not counted among those the undo set out to give back.
//
// An undo that was itself cut off (killed, or ended by a failure) is finished by the next undo of
// the run: first what it left half made in USER.SL2 and ALIAS.SL2 is put right (a record placed
// and not linked goes back on the free chain, a Count is set to the tree's records), then every
// entry it had given back, as the host file shows, counts as given back. An entry given back by
// an undo that ended is passed over without a row; a run wholly given back is not undone again.
// Each user given back whom the next run would change or delete again gets a line saying so.
// In a dry run the undo shows what it would do and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/journal.h"

namespace run {

// The run an undo asked for: 0 the last one.
struct UndoRequest {
  int64_t run = 0;
  std::string name;   // "" every user of the run
};
// "/UNDO=12:JOHN DOE" without "/UNDO=": false for text that is no run number.
bool ParseUndoValue(std::string_view value, UndoRequest& request);

// Before any row: the run to undo, or 0 with the line that says why there is none.
int64_t UndoTarget(const UndoRequest& request, std::string& whyNot);

// What an undo set out to do and did, beyond its counts.
struct UndoSummary {
  uint32_t owed = 0;        // users on whom the host files show the run's work
  uint32_t givenBack = 0;   // of those, given back (the rest kept, each with its reason)
  uint32_t already = 0;     // given back by an earlier undo that ended (no row)
  int64_t alreadyBy = 0;
  uint32_t expireAgain = 0;   // given back, and due to be changed or deleted again by the next run
};
// An undo that could not give back every user it set out to ends with platform::kExitUndoKept.

// Undoes the entries of run (of request.name only when given), showing and logging each user.
// An undo of this run that was cut off before (killed) is finished first: what it left half
// made in USER.SL2 and ALIAS.SL2 is put right, and the users it gave back count as given back.
JournalCounts UndoRun(int64_t run, const UndoRequest& request, UndoSummary& summary);
// The lines after the counts: users given back before, "N of M" when some were kept, and those
// who expire again.
std::vector<std::string> UndoSummaryLines(int64_t run, const UndoSummary& summary);

// The plain lines of /RUNS and /HISTORY=NAME (UTF-8).
std::vector<std::string> RunsLines();
// definitionsKnown: the host's configuration is read, and a change names the definition it wrote.
std::vector<std::string> HistoryLines(std::string_view name, bool definitionsKnown = false);

}  // namespace run
