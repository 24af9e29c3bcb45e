// Undoing a run, and the journal's listings (see undo.h).
#include "run/undo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "hostdata/access_match.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "hostdata/user_file.h"
#include "hostdata/user_restore.h"
#include "platform/cp437.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "rules/decision.h"
#include "run/lines.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

namespace {

// The bytes an undo changes back: the access fields and Expiration.
constexpr size_t kAccessOfs = hostdata::kAtrbOfs;
constexpr size_t kAccessSize = hostdata::kAccessWriteSize;

// A changed user's record as the run left it: the record as the run found it, with the access
// values and expiration the run wrote.
std::vector<uint8_t> RecordLeftByRun(const JournalEntry& e) {
  std::vector<uint8_t> left = e.before;
  std::copy(e.after.begin(), e.after.end(), left.begin() + kAccessOfs);
  return left;
}

// The screen's action column is 19 characters wide, the text at its right end, with at least one
// blank between it and the date.
std::string ActionText(const std::string& word) {
  constexpr size_t kWidth = 19;
  return word.size() >= kWidth ? " " + word.substr(0, kWidth - 1) : std::string(kWidth - word.size(), ' ') + word;
}

std::string DateOf(const uint8_t* accessAt) {
  const hostdata::PackedDate d = hostdata::GetPackedDate(accessAt + (hostdata::kExpirationOfs - kAccessOfs));
  if (d.IsZero()) return "never";
  char text[16];
  std::snprintf(text, sizeof text, "%d-%02d-%02d", d.month, d.day, d.year);
  return text;
}

struct UndoneUser {
  std::string word;      // "Changed back", "Restored", "Kept"
  std::string screen;    // the row's action text
  std::string why;       // the line that says why, "" for none
  uint32_t colour = 0;
  bool owed = false;     // kept, although the host files show the run's change: counted as not given back
};

// What the journal holds for an entry's user after it: later runs, and undos of this one.
struct Since {
  int64_t undoneBy = 0;       // an undo that gave this entry back (its run)
  bool undoneByCutOff = false;   // that undo was cut off: whether it did is for the host file to say
  int64_t doneByLater = 0;    // for a planned-only entry: a later run whose own entry of the same change
                              // or deletion of the user accounts for what the host file shows
  bool moved = false;         // deleted or put back since: the record number is not to be trusted
};

// Whether anything was entered after the run being undone (by other runs than this undo): when
// nothing was, no entry has anything since, and the journal is not asked entry by entry.
bool anythingSince = true;

Since SinceEntry(const JournalEntry& e, const std::vector<int64_t>& cutOffUndos) {
  Since since;
  if (!anythingSince) return since;
  for (const JournalEntry& later : LaterEntries(hostdata::UserName(e.before.data()), e.id)) {
    if (later.run == JournalRunId()) continue;   // this undo's own plan
    // A restore (or one cut off, which may have been made) put the user into another record.
    if (later.kind == EntryKind::kDelete || (later.kind == EntryKind::kUndo && later.undoes != e.id &&
                                   (later.note == "Restored" || later.note.rfind("Cut off", 0) == 0))) {
      since.moved = true;
    }
    // An undo's entry of this one, not kept: made, or (in an undo cut off) perhaps made.
    if (later.kind == EntryKind::kUndo && later.undoes == e.id && later.note.rfind("Kept", 0) != 0) {
      since.undoneBy = later.run;
      since.undoneByCutOff = std::find(cutOffUndos.begin(), cutOffUndos.end(), later.run) != cutOffUndos.end();
    }
    if (e.unconfirmed && since.doneByLater == 0 && later.runKind == "run" && !later.unconfirmed &&
        later.kind == e.kind && (e.kind == EntryKind::kDelete || later.after == e.after)) {
      since.doneByLater = later.run;
    }
  }
  return since;
}

// The user's row and lines below it: the line why, and again, the line that says the next run
// changes or deletes the user again ("" for none). The log takes the user's lines in one write.
void ShowUndone(const std::vector<uint8_t>& before, const rules::Decision& decision, const UndoneUser& done,
                const std::string& again) {
  const UserColumns columns = ColumnsOf(hostdata::UserName(before.data()), decision.definition, decision.expiration);
  std::string logLines = UserLogLine(columns, done.word);
  ShowUserRow(columns, ActionText(done.screen), done.colour);
  for (const std::string& line : {done.why.empty() ? std::string() : "** " + done.why + " **", again}) {
    if (line.empty()) continue;
    logLines += "\r\n" + TimeText() + "  " + line;
  }
  WriteLogLine(logLines);
  // Why a user was kept is said where every line of something not done goes (standard error in
  // plain output), as the run says it of its own users.
  if (!done.why.empty()) {
    if (done.word == "Kept") {
      ShowNotDone("  " + done.why);
    } else {
      platform::WriteLn("  " + done.why);
    }
  }
  if (!again.empty()) platform::WriteLn("  " + again);
}

UndoneUser Kept(const std::string& screen, const std::string& why) {
  return UndoneUser{"Kept", "Kept: " + screen, why, hostdata::kColourFailed, true};
}
// A user the run never changed or deleted, as the host file shows: nothing to give back.
UndoneUser NotDone(const std::string& screen, const std::string& why) {
  return UndoneUser{"Kept", "Kept: " + screen, why, hostdata::kColourFailed, false};
}
UndoneUser Done(const char* word, const std::string& why = "") {
  return UndoneUser{word, word, why, hostdata::kColourChange, false};
}

// The entry of the step being made: an end of the program in the middle of it (a damaged file)
// leaves the entry saying so, not what it meant to do.
int64_t stepEntry = 0;
void NoteCutOffStep() {
  if (stepEntry != 0) JournalNote(stepEntry, kNoteCutOff);
  stepEntry = 0;
}

// What ChangeBack's look at the record under USER.SL2's lock needs and finds.
struct ChangeLook {
  const JournalEntry* e = nullptr;
  size_t step = 0;
  std::string name, runText;
  const Since* since = nullptr;
  UndoneUser done;
  JournalCounts* counts = nullptr;
};

// Decides, under the lock, from the record as it is now, whether the change is given back; enters
// the undo's entry before the write it allows.
bool LookAtChanged(const uint8_t* now, uint32_t at, void* context) {
  ChangeLook& look = *static_cast<ChangeLook*>(context);
  const JournalEntry& e = *look.e;
  const uint8_t* beforeAccess = e.before.data() + kAccessOfs;
  if (now == nullptr) {
    look.done = Kept("user gone", look.name + " is no longer in USER.SL2");
    return false;
  }
  if (std::memcmp(now + kAccessOfs, beforeAccess, kAccessSize) == 0) {
    if (look.since->undoneByCutOff) {
      look.done = Done("Changed back", "changed back by run " + std::to_string(look.since->undoneBy) +
                                           ", which was cut off");
      ++look.counts->changed;
    } else {
      // The run's entry was committed, but its write never reached the file.
      look.done = NotDone("not changed", look.name + " was never changed by " + look.runText + " (not in the host file)");
    }
    return false;
  }
  if (std::memcmp(now + kAccessOfs, e.after.data(), kAccessSize) != 0) {
    // Only planned, and the record holds neither what it was nor what the run would have
    // written: a node changed the user, and the run never came to it.
    if (e.unconfirmed) {
      look.done = NotDone("not changed", look.name + " was never changed by " + look.runText + " (planned only; expires " +
                                             DateOf(now + kAccessOfs) + " now)");
    } else {
      look.done = Kept("changed", look.name + ": access or expiration changed since " + look.runText + " (expires " +
                                      DateOf(now + kAccessOfs) + ", " + look.runText + " wrote " +
                                      DateOf(e.after.data()) + ")");
    }
    return false;
  }
  if (DryRun) {
    look.done = Done("Changed back");
    ++look.counts->changed;
    return false;
  }
  // As planned when the record is, beside its place in the tree, what the run left.
  const std::vector<uint8_t> left = RecordLeftByRun(e);
  const bool asPlanned = hostdata::SameBesideTreeFields(now, left.data(), left.size());
  stepEntry = JournalUndo(look.step, asPlanned, look.name, at, now, hostdata::UserFile.RecordSize, beforeAccess,
                          kAccessSize, e.id, "Changed back");
  look.done = Done("Changed back");
  ++look.counts->changed;
  return true;
}

UndoneUser ChangeBack(const JournalEntry& e, size_t step, int64_t run, const Since& since, JournalCounts& counts) {
  ChangeLook look;
  look.e = &e;
  look.step = step;
  look.name = hostdata::UserName(e.before.data());
  look.runText = "run " + std::to_string(run);
  look.since = &since;
  look.counts = &counts;
  if (since.doneByLater != 0) {
    return NotDone("not changed", look.name + " was changed by run " + std::to_string(since.doneByLater) +
                                      ", not by " + look.runText + " (planned only)");
  }
  const hostdata::AccessRevert result =
      hostdata::RevertUserAccessIf(e.recordNo, look.name, e.before.data() + kAccessOfs, !since.moved, LookAtChanged,
                                   &look, nullptr);
  if (platform::FailurePending()) return look.done;   // the end notes the step cut off
  stepEntry = 0;
  if (result == hostdata::AccessRevert::kLocked) {
    return Kept("locked", "USER.SL2 was locked: " + look.name + " was not changed back");
  }
  return look.done;
}

UndoneUser PutBack(const JournalEntry& e, size_t step, int64_t run, const Since& since, JournalCounts& counts) {
  const std::string name = hostdata::UserName(e.before.data());
  const std::string runText = "run " + std::to_string(run);
  if (since.doneByLater != 0) {
    return NotDone("not deleted", name + " was deleted by run " + std::to_string(since.doneByLater) + ", not by " +
                                      runText + " (planned only)");
  }
  const std::string alias = hostdata::UserAlias(e.before.data());
  std::vector<uint8_t> now(hostdata::UserFile.RecordSize);
  int64_t entry = 0;
  hostdata::UserRestore result = hostdata::UserRestore::kNameTaken;
  if (DryRun) {
    if (hostdata::FindUser(name, now.data()) == 0) result = hostdata::UserRestore::kRestored;
  } else {
    entry = JournalUndo(step, true, name, 0, nullptr, 0, e.before.data(), e.before.size(), e.id, "Restored");
    stepEntry = entry;
    const uint8_t* aliasRecord = e.aliasBefore.empty() ? nullptr : e.aliasBefore.data();
    result = hostdata::RestoreUser(e.before.data(), e.before.size(), aliasRecord, e.aliasBefore.size(), now.data());
    // Cut off by the program's failure: the end notes the step so (NoteCutOffStep).
    if (platform::FailurePending()) return Done("Restored");
    stepEntry = 0;
  }
  UndoneUser done;
  switch (result) {
    case hostdata::UserRestore::kRestored:
      ++counts.restored;
      return Done("Restored");
    case hostdata::UserRestore::kNameTaken:
      // Nothing was tried: the name is in USER.SL2, and the entry describes nothing done.
      JournalDropEntry(entry);
      // Still there as the run found it (Status and the links are the record's place in its file,
      // which an undo does not compare): put back by an undo that was cut off, or never deleted.
      if (now.size() == e.before.size() && hostdata::SameBesideTreeFields(now.data(), e.before.data(), now.size())) {
        if (since.undoneByCutOff) {
          ++counts.restored;
          return Done("Restored", "restored by run " + std::to_string(since.undoneBy) + ", which was cut off");
        }
        return NotDone("not deleted", name + " was never deleted by " + runText + " (not in the host file)");
      }
      // Only planned, and the user is there: a node changed the record before the run came to it.
      if (e.unconfirmed) {
        return NotDone("not deleted", name + " was never deleted by " + runText + " (planned only; still in USER.SL2)");
      }
      return Kept("name taken", "the name " + name + " has been taken since " + runText);
    case hostdata::UserRestore::kAliasTaken:
      done = Kept("alias taken", "the alias " + alias + " of " + name + " has been taken since " + runText);
      break;
    case hostdata::UserRestore::kLocked:
      done = Kept("locked", "a lock was held: " + name + " was not restored");
      break;
    case hostdata::UserRestore::kNoAliasFile: {
      // Why ALIAS.SL2 was refused, when it was at the open ("  ALIAS.SL2: <path>: <why>"; a lock
      // that gave out later says so on its own line).
      const std::string refusal = hostdata::AliasRefusalLine();
      done = Kept("ALIAS.SL2", "ALIAS.SL2 could not be used: " + name + " has the alias " + alias +
                                   (refusal.empty() ? "" : ";" + refusal.substr(1)));
      break;
    }
    case hostdata::UserRestore::kBadRecord:
      done = Kept("record size", "the journal's record of " + name + " does not fit USER.SL2 or ALIAS.SL2 now");
      break;
  }
  JournalNote(entry, done.screen);
  return done;
}

// A journal's UTF-8 text for the screen and the log, which speak code page 437.
std::string ToCp437(const std::string& utf8) {
  std::string text;
  if (!platform::Utf8ToCp437(utf8, text)) text = utf8;
  return text;
}

std::string CountText(uint32_t count, const char* what) { return std::to_string(count) + " " + what; }

std::string EndedText(const JournalRun& r) {
  if (r.end.empty() && r.settledBy != 0) return "cut off; settled by run " + std::to_string(r.settledBy);
  if (r.end.empty()) return "did not end (killed, or still running)";
  // A run ended by a failure or a signal is settled by a later run as a killed one is.
  return "to " + r.end + ", " + r.ended + (r.settledBy != 0 ? "; settled by run " + std::to_string(r.settledBy) : "");
}

std::string PackedText(const std::vector<uint8_t>& record, size_t at) {
  if (record.size() < at + 3) return "?";
  return DateOf(record.data() + at - (hostdata::kExpirationOfs - kAccessOfs));
}

std::string DaysText(int32_t days) { return std::to_string(days) + (days == 1 || days == -1 ? " day" : " days"); }

// The definition whose access values a change wrote (its letter and name), "" when the host's
// configuration is not at hand or none matches.
std::string DefinitionWritten(const JournalEntry& e, bool definitionsKnown) {
  if (!definitionsKnown || e.before.size() < hostdata::kMinUserRecordSize ||
      e.after.size() != kAccessSize) {
    return "";
  }
  const int definition = hostdata::FindAccessDefinition(RecordLeftByRun(e).data());
  if (definition == 0) return "";
  return std::string(1, static_cast<char>('A' + definition - 1)) + " " +
         platform::Cp437ToUtf8(hostdata::DefinitionName(definition));
}

std::string EntryText(const JournalEntry& e, bool definitionsKnown) {
  const std::string record = e.recordNo != 0 ? " (record " + std::to_string(e.recordNo) + ")" : "";
  std::string text;
  std::string note = e.note;
  if (e.kind == EntryKind::kChange) {
    const std::string definition = DefinitionWritten(e, definitionsKnown);
    text = "Changed" + record + ": expiration " + PackedText(e.before, hostdata::kExpirationOfs) + " -> " +
           (e.after.size() == kAccessSize ? DateOf(e.after.data()) : "?") +
           (definition.empty() ? ", access fields changed" : ", access fields of " + definition);
  } else if (e.kind == EntryKind::kDelete) {
    const std::string alias = e.before.size() >= hostdata::kMinUserRecordSize ? hostdata::UserAlias(e.before.data()) : "";
    text = "Deleted" + record + (alias.empty() ? "" : ", with the alias " + platform::Cp437ToUtf8(alias));
  } else if (e.kind == EntryKind::kNotice) {
    const bool mailed = note != kNoteNotMailed;
    text = "Notice of " + DaysText(e.days) + (mailed ? " mailed on " : " not mailed on ") + e.base;
    if (!mailed) note.clear();
  } else if (e.kind == EntryKind::kReport) {
    // The note counts the messages the report was to be; only a message number says it went out.
    if (e.message != 0) {
      text = "Report posted on " + e.base + ", message " + std::to_string(e.message);
      if (note.rfind("messages ", 0) != 0) note.clear();
    } else {
      text = "Report of " + note + " for " + e.base + ": not posted";
      note.clear();
    }
  } else if (e.kind == EntryKind::kTest) {
    text = "Test notice of " + DaysText(e.days) + " mailed on " + e.base;
  } else if (e.kind == EntryKind::kUndo) {
    text = "Undo of entry " + std::to_string(e.undoes) + record;
  } else {
    text = std::string(EntryKindText(e.kind)) + record;
  }
  if (!note.empty()) text += " -- " + note;
  if (e.unconfirmed) text += " -- planned only: the run was killed before it was known to be made";
  return text;
}

// The order in which deletions (their ids in name order) are put back. Each goes into its tree
// as a leaf at the place the tree's order gives; users put back in name order would hang each
// under the one before, a chain as long as their number wherever the run deleted a stretch of
// neighbours (or every alias), and each later search would walk all of it. Middle first, then
// the middles of each half and so on, they grow a tree as shallow as a balanced one instead.
// The answer is the positions in the name order.
std::vector<uint32_t> RestoreOrder(size_t deletions) {
  std::vector<uint32_t> order;
  order.reserve(deletions);
  std::deque<std::pair<uint32_t, uint32_t>> ranges{{0, static_cast<uint32_t>(deletions)}};   // [from, to)
  while (!ranges.empty()) {
    const auto [from, to] = ranges.front();
    ranges.pop_front();
    if (from >= to) continue;
    const uint32_t middle = from + (to - from) / 2;
    order.push_back(middle);
    ranges.push_back({from, middle});
    ranges.push_back({middle + 1, to});
  }
  return order;
}

// Whether the journal's entry fits the files as they are now; an entry that does not is kept.
bool EntryFits(const JournalEntry& e) {
  return e.before.size() == hostdata::UserFile.RecordSize && (e.kind != EntryKind::kChange || e.after.size() == kAccessSize);
}

// The undos of run that were cut off (killed, or ended by a failure) before their end.
std::vector<int64_t> CutOffUndos(int64_t run) {
  std::vector<int64_t> found;
  for (const JournalRun& r : JournalRuns()) {
    if (r.kind == "undo" && r.undoes == run && r.id != JournalRunId() && r.ended != "normal") found.push_back(r.id);
  }
  return found;
}

// ---- Putting right what an undo cut off in the middle of a restore left in the host files.

// A record placed by a cut-off restore: not in the tree, not free, and from its tree fields on
// the very bytes of a user (or alias) record of the run's deletions.
struct RepairContext {
  int64_t run = 0;
  bool alias = false;
};

bool IsOfTheRun(const uint8_t* record, size_t size, void* context) {
  const RepairContext& repair = *static_cast<const RepairContext*>(context);
  if (size < hostdata::kMinUserRecordSize) return false;
  // A user record and an alias record both hold the user's name at the same place.
  for (const JournalEntry& e : RunEntries(repair.run, hostdata::UserName(record))) {
    if (e.kind != EntryKind::kDelete) continue;
    const std::vector<uint8_t>& ours = repair.alias ? e.aliasBefore : e.before;
    if (ours.size() == size && hostdata::SameBesideTreeFields(record, ours.data(), size)) return true;
  }
  return false;
}

void RepairAfterCutOff(int64_t run, int64_t cutOff) {
  for (const bool alias : {false, true}) {
    hostdata::SharedFile& f = alias ? hostdata::AliasFile : hostdata::UserFile;
    if (!f.IsOpen) continue;
    RepairContext context{run, alias};
    const hostdata::TreeRepair repair =
        alias ? hostdata::RepairCutOffRestores(f, hostdata::kAliasOfs, hostdata::CompareAlias, IsOfTheRun, &context)
              : hostdata::RepairCutOffRestores(f, hostdata::kUserNameOfs, hostdata::CompareUserName, IsOfTheRun,
                                               &context);
    const char* file = alias ? "ALIAS.SL2" : "USER.SL2";
    std::string line;
    if (repair.freed != 0) {
      line = std::to_string(repair.freed) + " record" + (repair.freed == 1 ? "" : "s") + " of " + file +
             " left half restored by run " + std::to_string(cutOff) + " put back on the free chain";
    }
    if (repair.countSet) {
      line += (line.empty() ? std::string() : "; ") + "the Count of " + file + " set from " +
              std::to_string(repair.countWas) + " to " + std::to_string(repair.count) + ", the records in its tree";
    }
    if (!line.empty()) {
      WriteLogLine(TimeText() + "  " + line + ".");
      platform::WriteLn(line + ".");
    }
  }
}

}  // namespace

bool ParseUndoValue(std::string_view value, UndoRequest& request) {
  const size_t colon = value.find(':');
  const std::string_view number = value.substr(0, colon);
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  request.run = std::stoll(std::string(number));
  if (request.run == 0) return false;
  request.name.clear();
  if (colon != std::string_view::npos) {
    // Names come in as the terminal gives them, UTF-8; the host holds them in code page 437.
    std::string name;
    if (!platform::Utf8ToCp437(value.substr(colon + 1), name)) name.assign(value.substr(colon + 1));
    hostdata::Trim(name);
    if (name.empty()) return false;
    request.name = name;
  }
  return true;
}

int64_t UndoTarget(const UndoRequest& request, std::string& whyNot) {
  const int64_t run = request.run != 0 ? request.run : LastUndoableRun();
  if (run == 0) {
    whyNot = "GLENTARO.DB holds no run that changed or deleted anyone.";
    return 0;
  }
  JournalRun found;
  if (!FindJournalRun(run, found)) {
    whyNot = "GLENTARO.DB holds no run " + std::to_string(run) + ".";
    return 0;
  }
  if (found.kind != "run") {
    whyNot = "Run " + std::to_string(run) + " is an undo itself; it cannot be undone.";
    return 0;
  }
  if (!request.name.empty() && RunEntries(run, request.name).empty()) {
    whyNot = "Run " + std::to_string(run) + " did nothing to " + platform::Cp437ToUtf8(request.name) + ".";
    return 0;
  }
  // Undone whole already: an undo of every user of the run that ended and kept nobody it could
  // have given back.
  if (request.name.empty()) {
    for (const JournalRun& r : JournalRuns()) {
      if (r.kind == "undo" && r.undoes == run && r.ended == "normal" && r.counts.failed == 0 &&
          r.switches.find(':') == std::string::npos) {
        whyNot = "Run " + std::to_string(run) + " was undone by run " + std::to_string(r.id) + ".";
        return 0;
      }
    }
  }
  return run;
}

namespace {

// The line of a user given back whom the next run would change or delete again ("" for none).
std::string ExpiresAgainLine(const std::vector<uint8_t>& record, const rules::Decision& decision) {
  if (decision.action != rules::Action::kChange && decision.action != rules::Action::kDelete) return "";
  const std::string name = hostdata::UserName(record.data());
  const std::string what = decision.action == rules::Action::kDelete
                               ? "deletes " + name
                               : "changes " + name + " to " + std::string(1, static_cast<char>('A' + decision.target - 1));
  return "The next run " + what + " again (expired " + DateOf(record.data() + kAccessOfs) + ").";
}

// What an undo has done so far: its counts (the journal's), and the summary's figures.
struct UndoProgress {
  JournalCounts counts;
  UndoSummary summary;
};

// One user's step: the row, the line why, and what the next run would do to a user given back.
void ShowStep(const JournalEntry& e, const UndoneUser& done, UndoProgress& progress) {
  if (done.word == "Kept") ++progress.counts.failed;
  if (done.owed || done.word != "Kept") ++progress.summary.owed;
  if (done.word != "Kept") ++progress.summary.givenBack;
  const rules::Decision decision = rules::Decide(e.before.data(), hostdata::Today(), Rules, RuleFacts);
  const std::string again = done.word == "Kept" || DryRun ? std::string() : ExpiresAgainLine(e.before, decision);
  if (!again.empty()) ++progress.summary.expireAgain;
  ShowUndone(e.before, decision, done, again);
}

// A step of the undo: its entry given back, or kept; false when an earlier undo that ended gave
// it back already (counted, no row).
bool UndoStep(const JournalEntry& e, size_t step, int64_t run, const std::vector<int64_t>& cutOff,
              UndoProgress& progress, UndoneUser& done) {
  const Since since = SinceEntry(e, cutOff);
  if (since.undoneBy != 0 && !since.undoneByCutOff) {
    ++progress.summary.already;
    progress.summary.alreadyBy = since.undoneBy;
    return false;
  }
  platform::HoldBreak(true);
  done = e.kind == EntryKind::kChange ? ChangeBack(e, step, run, since, progress.counts)
                            : PutBack(e, step, run, since, progress.counts);
  platform::HoldBreak(false);
  return true;
}

void ShowMessageKept(const JournalEntry& e) {
  const std::string line = e.kind == EntryKind::kNotice ? "Notice of " + DaysText(e.days) + " to " + ToCp437(e.user) + " on " +
                                                    e.base + " stays posted."
                                              : "Report on " + e.base + " stays posted.";
  WriteLogLine(TimeText() + "  " + line);
  platform::WriteLn(line);
}

// The entries of ids read in their order, a batch at a time; ids whose entry is gone are passed.
class EntriesByIds {
 public:
  explicit EntriesByIds(const std::vector<int64_t>& ids) : ids_(ids) {}
  bool Next(JournalEntry& e) {
    while (next_ < ids_.size()) {
      if (next_ == from_ + batch_.size()) {
        from_ = next_;
        FindEntries(ids_.data() + from_, std::min(kEntryBatch, ids_.size() - from_), batch_, EntryParts::kRecords);
        if (batch_.empty()) return false;   // a failure, which the journal keeps
      }
      e = std::move(batch_[next_++ - from_]);
      if (e.id != 0) return true;
    }
    return false;
  }
  // The place in ids of the entry Next gave last.
  size_t Position() const { return next_ - 1; }

 private:
  const std::vector<int64_t>& ids_;
  size_t next_ = 0, from_ = 0;
  std::vector<JournalEntry> batch_;
};

bool exitStepAdded = false;

}  // namespace

JournalCounts UndoRun(int64_t run, const UndoRequest& request, UndoSummary& summary) {
  UndoProgress progress;
  if (!exitStepAdded) {
    // Registered after the journal's own step, so it runs first, with the journal still open.
    platform::AddExitStep(NoteCutOffStep);
    exitStepAdded = true;
  }
  const std::vector<int64_t> cutOff = CutOffUndos(run);
  anythingSince = LaterEntriesExist(run);
  if (!cutOff.empty() && !DryRun) RepairAfterCutOff(run, cutOff.back());

  // The deleted users are put back first, in RestoreOrder; then the changes are given back in
  // name order, and the rows of both come out merged in name order. No two steps of a run are of
  // the same user, so the order changes nothing in what each finds. The entries are read from
  // GLENTARO.DB as they are needed; only the ids of the changes and deletions, and the
  // deletions' outcomes, are held.
  std::vector<int64_t> changes, deletions;
  RunRecordEntriesByName(run, request.name, changes, deletions);
  const std::vector<uint32_t> restoreOrder = RestoreOrder(deletions.size());
  JournalEntry e;
  EntryReader reader;
  // The deletions in restore order, a batch of ids at a time.
  std::vector<int64_t> batchIds;
  const auto restoreBatch = [&](size_t from) {
    batchIds.clear();
    for (size_t at = from; at < restoreOrder.size() && batchIds.size() < kEntryBatch; ++at) {
      batchIds.push_back(deletions[restoreOrder[at]]);
    }
  };

  // The undo's own entries, as they will be when the users are as the run left them, in one
  // commit before the first step; a step that finds its user otherwise enters its own. The steps
  // are those whose entries fit USER.SL2 (EntryFits).
  BeginUndoPlan();
  for (size_t from = 0; from < restoreOrder.size(); from += kEntryBatch) {
    restoreBatch(from);
    PlanUndoSteps(EntryKind::kDelete, batchIds.data(), batchIds.size(), hostdata::UserFile.RecordSize);
  }
  for (size_t from = 0; from < changes.size(); from += kEntryBatch) {
    PlanUndoSteps(EntryKind::kChange, changes.data() + from, std::min(kEntryBatch, changes.size() - from),
                  hostdata::UserFile.RecordSize);
  }
  CommitUndoPlan();

  OpenRunEntries(reader, run, request.name, {EntryKind::kNotice, EntryKind::kReport});
  while (NextEntry(reader, e)) ShowMessageKept(e);

  size_t step = 0;
  // Outcomes of the restores by position in name order: 0 no row (given back already, or not in
  // the journal's shape), 1 put back plainly, else 2 + the index of its row in otherRows.
  std::vector<uint32_t> outcome(deletions.size(), 0);
  std::vector<UndoneUser> otherRows;
  const UndoneUser restored = Done("Restored");
  std::vector<JournalEntry> batch;
  for (size_t from = 0; from < restoreOrder.size(); from += kEntryBatch) {
    restoreBatch(from);
    FindEntries(batchIds.data(), batchIds.size(), batch, EntryParts::kRecords);
    for (size_t i = 0; i < batch.size(); ++i) {
      // After the program's failure no row is shown: the rows would claim what did not happen.
      if (platform::FailurePending()) return progress.counts;
      const JournalEntry& deleted = batch[i];
      if (deleted.id == 0 || !EntryFits(deleted)) continue;
      const uint32_t at = restoreOrder[from + i];
      ++progress.counts.visited;
      UndoneUser done;
      if (UndoStep(deleted, step++, run, cutOff, progress, done)) {
        if (done.word == restored.word && done.why.empty()) {
          outcome[at] = 1;
        } else {
          otherRows.push_back(std::move(done));
          outcome[at] = static_cast<uint32_t>(otherRows.size() + 1);
        }
      }
      platform::CheckBreak();
    }
  }

  // An entry that does not fit the files as they are now is kept, with a line.
  const auto misfit = [&](const JournalEntry& entry) {
    ++progress.counts.visited;
    const UndoneUser done =
        Kept("record size", "the journal's record of " + ToCp437(entry.user) + " does not fit USER.SL2 now");
    ++progress.counts.failed;
    ++progress.summary.owed;
    WriteLogLine(TimeText() + "  ** " + done.why + " **");
    ShowNotDone("  " + done.why);
  };
  // The changes, each made as its row comes, merged by name with the rows of the restores.
  EntriesByIds changesAhead(changes), deletionsAhead(deletions);
  JournalEntry deleted;
  bool changeAhead = changesAhead.Next(e);
  bool deletedAhead = deletionsAhead.Next(deleted);
  while (changeAhead || deletedAhead) {
    if (platform::FailurePending()) return progress.counts;
    const bool changeFirst =
        changeAhead && (!deletedAhead || !EntryFits(e) || !EntryFits(deleted) ||
                        hostdata::CompareUserName(e.before.data(), deleted.before.data()) != 2);
    if (changeFirst) {
      if (!EntryFits(e)) {
        misfit(e);
      } else {
        ++progress.counts.visited;
        UndoneUser done;
        if (UndoStep(e, step++, run, cutOff, progress, done) && !platform::FailurePending()) ShowStep(e, done, progress);
        platform::CheckBreak();
      }
      changeAhead = changesAhead.Next(e);
    } else {
      const uint32_t shown = outcome[deletionsAhead.Position()];
      if (!EntryFits(deleted)) {
        misfit(deleted);
      } else if (shown != 0) {
        ShowStep(deleted, shown == 1 ? restored : otherRows[shown - 2], progress);
      }
      deletedAhead = deletionsAhead.Next(deleted);
    }
  }

  summary = progress.summary;
  return progress.counts;
}

std::vector<std::string> UndoSummaryLines(int64_t run, const UndoSummary& summary) {
  std::vector<std::string> lines;
  const std::string runText = "run " + std::to_string(run);
  if (summary.already != 0) {
    lines.push_back(std::to_string(summary.already) + (summary.already == 1 ? " user was" : " users were") +
                    " given back by run " + std::to_string(summary.alreadyBy) + " already.");
  }
  if (summary.givenBack != summary.owed) {
    lines.push_back("Undo of " + runText + " incomplete: " + std::to_string(summary.givenBack) + " of " +
                    std::to_string(summary.owed) + " users given back; the others were kept, each for the reason "
                    "shown with it.");
  }
  if (summary.expireAgain != 0) {
    lines.push_back(std::to_string(summary.expireAgain) + (summary.expireAgain == 1 ? " user" : " users") +
                    " given back will be changed or deleted again by the next run: give them a new expiration in "
                    "GLENTCFG, name them under [Exempt] in GLENTARO.INI, or set their definition's rule to no "
                    "action, to keep them.");
  }
  return lines;
}

std::vector<std::string> RunsLines() {
  std::vector<std::string> lines;
  for (const JournalRun& r : JournalRuns()) {
    std::string line = "Run " + std::to_string(r.id) + "  ";
    line += r.kind == "undo" ? "undo of run " + std::to_string(r.undoes) : r.kind;
    line += "  " + r.start + " " + EndedText(r);
    if (!r.switches.empty()) line += "  [" + r.switches + "]";
    line += ": ";
    if (r.kind == "undo") {
      line += CountText(r.counts.changed, "changed back") + ", " + CountText(r.counts.restored, "restored") + ", " +
              CountText(r.counts.failed, "kept");
    } else {
      line += CountText(r.counts.visited, "visited") + ", " + CountText(r.counts.changed, "changed") + ", " +
              CountText(r.counts.deleted, "deleted") + ", " + CountText(r.counts.mailed, "mailed") + ", " +
              CountText(r.counts.failed, "failed");
    }
    lines.push_back(line);
  }
  if (lines.empty()) lines.push_back("GLENTARO.DB holds no runs.");
  return lines;
}

std::vector<std::string> HistoryLines(std::string_view name, bool definitionsKnown) {
  std::vector<std::string> lines;
  int64_t shownRun = 0;
  std::vector<JournalRun> runs = JournalRuns();
  for (const JournalEntry& e : UserEntries(name)) {
    // The journal's names are matched without regard to case: the heading is the name as stored.
    if (lines.empty()) lines.push_back("History of " + e.user + ":");
    if (e.run != shownRun) {
      const auto r = std::find_if(runs.begin(), runs.end(), [&](const JournalRun& run) { return run.id == e.run; });
      lines.push_back("Run " + std::to_string(e.run) + " (" + (r != runs.end() ? r->kind + ", " + r->start : "?") +
                      "):");
      shownRun = e.run;
    }
    lines.push_back("  " + e.time + "  " + EntryText(e, definitionsKnown));
  }
  if (lines.empty()) lines.push_back("GLENTARO.DB holds nothing for " + platform::Cp437ToUtf8(name) + ".");
  return lines;
}

}  // namespace run
