// Undoing a run, and the journal's listings (see undo.h).
#include "run/undo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "hostdata/user_file.h"
#include "hostdata/user_restore.h"
#include "platform/cp437.h"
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

// The screen's action column is 19 characters wide, the text at its right end.
std::string ActionText(const std::string& word) {
  return word.size() >= 19 ? word.substr(0, 19) : std::string(19 - word.size(), ' ') + word;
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
  std::string why;       // for "Kept": the line that says why, "" for none
  uint32_t colour = 0;
};

void ShowUndone(const std::vector<uint8_t>& before, const UndoneUser& done) {
  const rules::Decision decision = rules::Decide(before.data(), hostdata::Today(), Rules, RuleFacts);
  const UserColumns columns = ColumnsOf(hostdata::UserName(before.data()), decision.definition, decision.expiration);
  WriteLogLine(UserLogLine(columns, done.word));
  ShowUserRow(columns, ActionText(done.screen), done.colour);
  if (!done.why.empty()) {
    WriteLogLine(TimeText() + "  ** " + done.why + " **");
    platform::WriteLn("  " + done.why);
  }
}

UndoneUser Kept(const std::string& screen, const std::string& why) {
  return UndoneUser{"Kept", "Kept: " + screen, why, hostdata::kColourFailed};
}

UndoneUser ChangeBack(const JournalEntry& e, int64_t run, JournalCounts& counts) {
  const std::string name = hostdata::UserName(e.before.data());
  const std::string runText = "run " + std::to_string(run);
  const uint8_t* beforeAccess = e.before.data() + kAccessOfs;
  std::vector<uint8_t> now(hostdata::UserFile.RecordSize);
  const uint32_t at = hostdata::FindUser(name, now.data());
  if (at == 0) return Kept("user gone", name + " is no longer in USER.SL2");
  // The run's entry was committed, but its write never reached the file.
  if (std::memcmp(now.data() + kAccessOfs, beforeAccess, kAccessSize) == 0) {
    return Kept("not changed", name + " was never changed by " + runText + " (not in the host file)");
  }
  if (std::memcmp(now.data() + kAccessOfs, e.after.data(), kAccessSize) != 0) {
    // Only planned, and the record holds neither what it was nor what the run would have
    // written: a node changed the user, and the run never came to it.
    if (e.unconfirmed) {
      return Kept("not changed", name + " was never changed by " + runText + " (planned only; expires " +
                                     DateOf(now.data() + kAccessOfs) + " now)");
    }
    return Kept("changed since", name + ": access or expiration changed since " + runText + " (expires " +
                                     DateOf(now.data() + kAccessOfs) + ", " + runText + " wrote " +
                                     DateOf(e.after.data()) + ")");
  }
  if (DryRun) {
    ++counts.changed;
    return UndoneUser{"Changed back", "Changed back", "", hostdata::kColourChange};
  }
  const int64_t entry = JournalUndo(name, at, now.data(), now.size(), beforeAccess, kAccessSize, e.id, "Changed back");
  uint32_t revertedAt = 0;
  switch (hostdata::RevertUserAccess(at, name, e.after.data(), beforeAccess, &revertedAt)) {
    case hostdata::AccessRevert::kReverted:
      ++counts.changed;
      return UndoneUser{"Changed back", "Changed back", "", hostdata::kColourChange};
    case hostdata::AccessRevert::kChangedSince:
      JournalNote(entry, "Kept: changed since");
      return Kept("changed since", name + ": access or expiration changed since " + runText);
    case hostdata::AccessRevert::kGone:
      JournalNote(entry, "Kept: user gone");
      return Kept("user gone", name + " is no longer in USER.SL2");
    case hostdata::AccessRevert::kLocked:
      break;
  }
  JournalNote(entry, "Kept: locked");
  return Kept("locked", "USER.SL2 was locked: " + name + " was not changed back");
}

UndoneUser PutBack(const JournalEntry& e, int64_t run, JournalCounts& counts) {
  const std::string name = hostdata::UserName(e.before.data());
  const std::string runText = "run " + std::to_string(run);
  std::vector<uint8_t> now(hostdata::UserFile.RecordSize);
  if (hostdata::FindUser(name, now.data()) != 0) {
    // Still there as the run found it: the run was stopped before the deletion reached the file.
    // Status and the links are the record's place in its file, which an undo does not compare.
    if (now.size() == e.before.size() && hostdata::SameBesideTreeFields(now.data(), e.before.data(), now.size())) {
      return Kept("not deleted", name + " was never deleted by " + runText + " (not in the host file)");
    }
    // Only planned, and the user is there: a node changed the record before the run came to it.
    if (e.unconfirmed) {
      return Kept("not deleted", name + " was never deleted by " + runText + " (planned only; still in USER.SL2)");
    }
    return Kept("name taken", "the name " + name + " has been taken since " + runText);
  }
  const std::string alias = hostdata::UserAlias(e.before.data());
  if (DryRun) {
    ++counts.restored;
    return UndoneUser{"Restored", "Restored", "", hostdata::kColourChange};
  }
  const int64_t entry = JournalUndo(name, 0, nullptr, 0, e.before.data(), e.before.size(), e.id, "Restored");
  const uint8_t* aliasRecord = e.aliasBefore.empty() ? nullptr : e.aliasBefore.data();
  switch (hostdata::RestoreUser(e.before.data(), e.before.size(), aliasRecord, e.aliasBefore.size())) {
    case hostdata::UserRestore::kRestored:
      ++counts.restored;
      return UndoneUser{"Restored", "Restored", "", hostdata::kColourChange};
    case hostdata::UserRestore::kNameTaken:
      JournalNote(entry, "Kept: name taken");
      return Kept("name taken", "the name " + name + " has been taken since " + runText);
    case hostdata::UserRestore::kAliasTaken:
      JournalNote(entry, "Kept: alias taken");
      return Kept("alias taken", "the alias " + alias + " of " + name + " has been taken since " + runText);
    case hostdata::UserRestore::kLocked:
      JournalNote(entry, "Kept: locked");
      return Kept("locked", "a lock was held: " + name + " was not restored");
    case hostdata::UserRestore::kNoAliasFile:
      JournalNote(entry, "Kept: ALIAS.SL2");
      return Kept("ALIAS.SL2", "ALIAS.SL2 could not be used: " + name + " has the alias " + alias);
    case hostdata::UserRestore::kBadRecord:
      break;
  }
  JournalNote(entry, "Kept: record size");
  return Kept("record size", "the journal's record of " + name + " does not fit USER.SL2 or ALIAS.SL2 now");
}

// A journal's UTF-8 text for the screen and the log, which speak code page 437.
std::string ToCp437(const std::string& utf8) {
  std::string text;
  if (!platform::Utf8ToCp437(utf8, text)) text = utf8;
  return text;
}

std::string CountText(uint32_t count, const char* what) { return std::to_string(count) + " " + what; }

std::string EndedText(const JournalRun& r) {
  if (r.end.empty()) return "did not end (killed, or still running)";
  return "to " + r.end + ", " + r.ended;
}

std::string PackedText(const std::vector<uint8_t>& record, size_t at) {
  if (record.size() < at + 3) return "?";
  return DateOf(record.data() + at - (hostdata::kExpirationOfs - kAccessOfs));
}

std::string EntryText(const JournalEntry& e) {
  const std::string record = e.recordNo != 0 ? " (record " + std::to_string(e.recordNo) + ")" : "";
  std::string text;
  if (e.kind == "change") {
    text = "Changed" + record + ": expiration " + PackedText(e.before, hostdata::kExpirationOfs) + " -> " +
           (e.after.size() == kAccessSize ? DateOf(e.after.data()) : "?") + ", access fields changed";
  } else if (e.kind == "delete") {
    const std::string alias = e.before.size() >= hostdata::kMinUserRecordSize ? hostdata::UserAlias(e.before.data()) : "";
    text = "Deleted" + record + (alias.empty() ? "" : ", with the alias " + platform::Cp437ToUtf8(alias));
  } else if (e.kind == "notice") {
    text = "Notice of " + std::to_string(e.days) + " days mailed on " + e.base;
  } else if (e.kind == "report") {
    text = "Report posted on " + e.base;
  } else if (e.kind == "test") {
    text = "Test notice of " + std::to_string(e.days) + " days mailed on " + e.base;
  } else if (e.kind == "undo") {
    text = "Undo of entry " + std::to_string(e.undoes) + record;
  } else {
    text = e.kind + record;
  }
  if (!e.note.empty()) text += " -- " + e.note;
  if (e.unconfirmed) text += " -- planned only: the run was killed before it was known to be made";
  return text;
}

// The deletions of a run in the order their users are put back. Each goes into its tree as a
// leaf at the place the tree's order gives; users put back in name order would hang each under
// the one before, a chain as long as their number wherever the run deleted a stretch of
// neighbours (or every alias), and each later search would walk all of it. Middle first, then
// the middles of each half and so on, they grow a tree as shallow as a balanced one instead.
std::vector<const JournalEntry*> RestoreOrder(std::vector<const JournalEntry*> deletions) {
  const auto inOrder = [](const JournalEntry* a, const JournalEntry* b) {
    const bool aWhole = a->before.size() >= hostdata::kMinUserRecordSize;
    const bool bWhole = b->before.size() >= hostdata::kMinUserRecordSize;
    if (aWhole != bWhole) return aWhole;
    if (!aWhole) return a->id < b->id;
    return hostdata::CompareUserName(a->before.data(), b->before.data()) == 0;
  };
  std::stable_sort(deletions.begin(), deletions.end(), inOrder);
  std::vector<const JournalEntry*> order;
  order.reserve(deletions.size());
  std::vector<std::pair<size_t, size_t>> ranges{{0, deletions.size()}};   // [from, to)
  for (size_t next = 0; next < ranges.size(); ++next) {
    const auto [from, to] = ranges[next];
    if (from >= to) continue;
    const size_t middle = from + (to - from) / 2;
    order.push_back(deletions[middle]);
    ranges.push_back({from, middle});
    ranges.push_back({middle + 1, to});
  }
  return order;
}

// Whether the journal's entry fits the files as they are now; an entry that does not is kept.
bool EntryFits(const JournalEntry& e) {
  return e.before.size() == hostdata::UserFile.RecordSize && (e.kind != "change" || e.after.size() == kAccessSize);
}

// The undo's plan entry of a step: what ChangeBack or PutBack will enter when the user is as the
// run left it (changed: the record as the run found it with what it wrote; deleted: gone).
void PlanStep(const JournalEntry& e) {
  if ((e.kind != "change" && e.kind != "delete") || !EntryFits(e)) return;
  const std::string name = hostdata::UserName(e.before.data());
  if (e.kind == "change") {
    std::vector<uint8_t> left = e.before;
    std::copy(e.after.begin(), e.after.end(), left.begin() + kAccessOfs);
    PlanJournalUndo(name, e.recordNo, left.data(), left.size(), e.before.data() + kAccessOfs, kAccessSize, e.id,
                    "Changed back");
  } else {
    PlanJournalUndo(name, 0, nullptr, 0, e.before.data(), e.before.size(), e.id, "Restored");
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
  return run;
}

JournalCounts UndoRun(int64_t run, const UndoRequest& request) {
  JournalCounts counts;
  const std::vector<JournalEntry> entries = RunEntries(run, request.name);
  // Last first: the undo takes the run's steps back in the opposite order, the changes and the
  // messages; then the deleted users are put back (in RestoreOrder). No two steps of a run are of
  // the same user, so the order changes nothing in what each finds.
  std::vector<const JournalEntry*> steps, deletions;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) (e->kind == "delete" ? deletions : steps).push_back(&*e);
  for (const JournalEntry* e : RestoreOrder(std::move(deletions))) steps.push_back(e);
  // The undo's own entries, as they will be when the users are as the run left them, in one
  // commit before the first step; a step that finds its user otherwise enters its own.
  for (const JournalEntry* e : steps) PlanStep(*e);
  CommitJournalPlan();
  for (const JournalEntry* e : steps) {
    if (e->kind == "notice" || e->kind == "report") {
      const std::string line = e->kind == "notice" ? "Notice of " + std::to_string(e->days) + " days to " +
                                                         ToCp437(e->user) + " on " + e->base +
                                                         " stays posted."
                                                   : "Report on " + e->base + " stays posted.";
      WriteLogLine(TimeText() + "  " + line);
      platform::WriteLn(line);
      continue;
    }
    if (e->kind != "change" && e->kind != "delete") continue;
    ++counts.visited;
    platform::HoldBreak(true);
    UndoneUser done;
    if (!EntryFits(*e)) {
      done = Kept("record size", "the journal's record of " + ToCp437(e->user) +
                                     " does not fit USER.SL2 now");
      ++counts.failed;
      const std::string line = "  " + done.why;
      WriteLogLine(TimeText() + "  ** " + done.why + " **");
      platform::WriteLn(line);
    } else {
      done = e->kind == "change" ? ChangeBack(*e, run, counts) : PutBack(*e, run, counts);
      if (done.word == "Kept") ++counts.failed;
      ShowUndone(e->before, done);
    }
    platform::HoldBreak(false);
    platform::CheckBreak();
  }
  return counts;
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

std::vector<std::string> HistoryLines(std::string_view name) {
  std::vector<std::string> lines;
  int64_t shownRun = 0;
  for (const JournalEntry& e : UserEntries(name)) {
    if (e.run != shownRun) {
      JournalRun r;
      FindJournalRun(e.run, r);
      lines.push_back("Run " + std::to_string(e.run) + " (" + r.kind + ", " + r.start + "):");
      shownRun = e.run;
    }
    lines.push_back("  " + e.time + "  " + EntryText(e));
  }
  if (lines.empty()) lines.push_back("GLENTARO.DB holds nothing for " + platform::Cp437ToUtf8(name) + ".");
  return lines;
}

}  // namespace run
