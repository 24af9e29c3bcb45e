// Settling what a run cut off by a kill left (see settle.h).
#include "run/settle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "console/console.h"
#include "hostdata/access_match.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/tree_repair.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "platform/cp437.h"
#include "platform/failure.h"
#include "posting/find_message.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "rules/rule_file.h"
#include "run/expiration.h"
#include "run/journal.h"
#include "run/lines.h"
#include "run/notice.h"
#include "run/report.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

namespace {

// Notices and reports are settled and finished for the runs of the last days only: a notice
// owed from longer ago would no longer say what is true.
constexpr int32_t kFinishedDays = 7;

std::string NameOf(const JournalEntry& e) {
  std::string name;
  if (!platform::Utf8ToCp437(e.user, name)) name = e.user;
  return name;
}

// The user's record as USER.SL2 holds it now, empty when there is no such user.
std::vector<uint8_t> UserNow(const std::string& name) {
  std::vector<uint8_t> record = hostdata::RecordBuffer(hostdata::UserFile);
  if (hostdata::FindUser(name, record.data()) == 0) return {};
  record.resize(hostdata::UserFile.RecordSize);
  return record;
}

bool ShowsChange(const std::vector<uint8_t>& user, const JournalEntry& change) {
  return !user.empty() && change.after.size() == hostdata::kAccessWriteSize &&
         std::memcmp(user.data() + hostdata::kAtrbOfs, change.after.data(), hostdata::kAccessWriteSize) == 0;
}

std::string AliasNameOf(const std::vector<uint8_t>& aliasRecord) {
  if (aliasRecord.size() < hostdata::kAliasOfs + 1 + hostdata::kNameCapacity) return "";
  return platform::GetCounted(aliasRecord.data() + hostdata::kAliasOfs, hostdata::kNameCapacity);
}

// What the host files show of a change, deletion or alias deletion: kUnknown for other kinds.
Settled EndShown(const JournalEntry& e) {
  if (e.kind == EntryKind::kChange) return ShowsChange(UserNow(NameOf(e)), e) ? Settled::kDone : Settled::kNotDone;
  if (e.kind == EntryKind::kDelete) {
    // Still there as the record the run meant to delete: not deleted. Gone, or there as another
    // record (a node added the name again): deleted.
    const std::vector<uint8_t> now = UserNow(NameOf(e));
    const bool stillThere = !now.empty() && now.size() == e.before.size() &&
                            hostdata::SameBesideTreeFields(now.data(), e.before.data(), now.size());
    return stillThere ? Settled::kNotDone : Settled::kDone;
  }
  if (e.kind == EntryKind::kAlias) {
    const std::string alias = AliasNameOf(e.aliasBefore);
    uint8_t found[hostdata::kAliasRecordBuffer];
    if (alias.empty() || hostdata::FindAlias(alias, found) == 0) return Settled::kDone;
    const size_t compared = std::min<size_t>(e.aliasBefore.size(), hostdata::kAliasRecordBuffer);
    return hostdata::SameBesideTreeFields(found, e.aliasBefore.data(), compared) ? Settled::kNotDone : Settled::kDone;
  }
  return Settled::kUnknown;
}

// "2026-12-21 10:30:00" as a PackedDate.
hostdata::PackedDate DateOfStart(const std::string& start) {
  hostdata::PackedDate date;
  if (start.size() >= 10) {
    date.year = static_cast<uint8_t>(std::stoi(start.substr(0, 4)) % 100);
    date.month = static_cast<uint8_t>(std::stoi(start.substr(5, 2)));
    date.day = static_cast<uint8_t>(std::stoi(start.substr(8, 2)));
  }
  return date;
}

// A message of the run's, posted on the run's day or (a run that went on past midnight) the day
// after, numbered above the entry's mail_after and taken by no other entry.
int32_t FindPosted(const std::vector<posting::StoredMessage>& found, std::set<int32_t>& taken, const JournalEntry& e,
                   int32_t runDay, const std::string& to, const std::string& subject) {
  for (const posting::StoredMessage& m : found) {
    const int32_t dayOff = hostdata::DayNumber(m.date) - runDay;
    if (m.number > e.mailAfter && !taken.count(m.number) && m.from == kSenderName && m.to == to &&
        m.subject == subject && (dayOff == 0 || dayOff == 1)) {
      taken.insert(m.number);
      return m.number;
    }
  }
  return 0;
}

// ---- The alias of a deletion cut off before it.

void FinishAliasDeletion(const JournalEntry& deletion, const JournalRun& run) {
  const std::string alias = AliasNameOf(deletion.aliasBefore);
  if (alias.empty() || !hostdata::AliasFile.IsOpen) return;
  if (!hostdata::LockFile(hostdata::AliasFile)) return;   // left for the next run
  uint8_t found[hostdata::kAliasRecordBuffer];
  const uint32_t aliasNo = hostdata::FindAlias(alias, found);
  const size_t compared = std::min<size_t>(deletion.aliasBefore.size(), hostdata::kAliasRecordBuffer);
  if (aliasNo != 0 && hostdata::SameBesideTreeFields(found, deletion.aliasBefore.data(), compared)) {
    // Named by no user: the user it names is gone, or now has another alias.
    const std::vector<uint8_t> owner =
        UserNow(platform::GetCounted(found + hostdata::kUserNameOfs, hostdata::kNameCapacity));
    if (owner.empty() || hostdata::UserAlias(owner.data()) != alias) {
      const std::string name = NameOf(deletion);
      std::vector<uint8_t> record = hostdata::RecordBuffer(hostdata::AliasFile);
      hostdata::ReadRecord(hostdata::AliasFile, aliasNo, record.data());
      record.resize(hostdata::AliasFile.RecordSize);
      const std::string why = "the deletion of " + name + " by run " + std::to_string(run.id) + " was cut off before it";
      const int64_t entry = JournalAliasDeletion(name, aliasNo, record.data(), record.size(), why);
      const bool deleted = hostdata::DeleteAlias(alias) == hostdata::AliasDeletion::kDeleted;
      // After the program's failure the entry stays as it is, for the next run to settle.
      if (platform::FailurePending()) return hostdata::UnlockFile(hostdata::AliasFile);
      ConfirmEntry(entry, deleted);
      WriteLogLine(TimeText() + "  " + (deleted ? "Alias " : "** Alias ") + alias + " of " + name +
                   (deleted ? " deleted from ALIAS.SL2: " + why + "."
                            : " could not be deleted from ALIAS.SL2 **"));
    }
  }
  hostdata::UnlockFile(hostdata::AliasFile);
}

// ---- Notices.

struct NoticeOwed {
  const JournalEntry* entry = nullptr;   // the run's notice entry; nullptr: a day-0 notice never entered
  std::string name;
  int16_t days = 0;
};

// Whether a run since has taken the notice over (it was cut off too, after its entry).
bool TakenOver(const std::string& name, int16_t days, const std::string& note) {
  for (const JournalEntry& e : UserEntries(name)) {
    if (e.kind == EntryKind::kNotice && e.days == days && e.note == note) return true;
  }
  return false;
}

// Settles the run's notices from MAIL, and mails those still owed. False when MAIL's lock could not
// be had: the notices are left for the next run.
bool SettleNotices(const JournalRun& run, const std::vector<JournalEntry>& entries, bool finishing) {
  std::vector<NoticeOwed> notices;
  for (const JournalEntry& e : entries) {
    if (e.kind == EntryKind::kNotice && e.settled == Settled::kUnknown) {
      notices.push_back(NoticeOwed{&e, NameOf(e), static_cast<int16_t>(e.days)});
    }
  }
  // A change made, and no day-0 notice entered for it: killed between the two. The users with a
  // day-0 notice entered are gathered once, not looked for among all entries for every change.
  std::unordered_set<std::string> dayZeroEntered;
  for (const JournalEntry& n : entries) {
    if (n.kind == EntryKind::kNotice && n.days == 0) dayZeroEntered.insert(n.user);
  }
  for (const JournalEntry& c : entries) {
    if (c.kind != EntryKind::kChange || c.settled != Settled::kDone) continue;
    if (dayZeroEntered.count(c.user) == 0) notices.push_back(NoticeOwed{nullptr, NameOf(c), 0});
  }
  if (notices.empty()) return true;

  std::vector<EntrySettlement> settled;
  const auto settle = [&](const JournalEntry* e, Settled end, int32_t number) {
    if (e != nullptr) settled.push_back(EntrySettlement{e->id, end, number});
  };
  // A posting the run was cut off in is finished or taken back first: its message is then in
  // MAIL whole, or not at all.
  for (const NoticeOwed& n : notices) {
    if (n.entry != nullptr && !n.entry->postingIntent.empty()) posting::RecoverPosting(n.entry->postingIntent);
  }
  if (!OpenMail()) {
    // No MAIL to have mailed them in.
    for (const NoticeOwed& n : notices) settle(n.entry, Settled::kNotDone, 0);
    SettleEntries(settled);
    CommitJournalSettlements();
    return true;
  }
  if (!hostdata::LockFile(posting::Base.headerFile)) {
    CloseMail();
    return false;
  }
  int32_t lowest = 0;
  bool first = true;
  for (const NoticeOwed& n : notices) {
    const int32_t after = n.entry != nullptr ? n.entry->mailAfter : 0;
    lowest = first ? after : std::min(lowest, after);
    first = false;
  }
  const std::vector<posting::StoredMessage> found = posting::MessagesAbove(lowest);
  const std::vector<int32_t> held = MessagesHeld("MAIL", lowest);
  std::set<int32_t> taken(held.begin(), held.end());
  const std::string owedNote = "owed by run " + std::to_string(run.id);
  std::unordered_map<std::string, std::vector<const JournalEntry*>> changesOf;
  bool headed = false;
  for (const NoticeOwed& n : notices) {
    if (n.entry != nullptr) {
      const int32_t number = FindPosted(found, taken, *n.entry, run.day, n.name, NoticeSubject(n.days));
      if (number != 0) {
        settle(n.entry, Settled::kDone, number);
        continue;
      }
    }
    // Not in MAIL. Owed when it still says what is true: a day-0 notice to a user whose record
    // still shows the change, an advance notice to a user still there.
    const std::vector<uint8_t> user = UserNow(n.name);
    int k = 0;
    hostdata::PackedDate expiration;
    bool owed = finishing && !user.empty() && !TakenOver(n.name, n.days, owedNote);
    if (owed && n.days == 0) {
      // The change it is owed for: the run's own, or (a notice the run took over from one cut off
      // before it) an earlier run's; either way the record must still show it.
      const auto shown = [&](const JournalEntry& c) {
        return c.kind == EntryKind::kChange && c.settled != Settled::kNotDone && NameOf(c) == n.name && ShowsChange(user, c) &&
               c.before.size() >= hostdata::kMinUserRecordSize;
      };
      // The run's changes by user, gathered once: the first of the user's that the record shows.
      if (changesOf.empty()) {
        for (const JournalEntry& c : entries) {
          if (c.kind == EntryKind::kChange) changesOf[NameOf(c)].push_back(&c);
        }
      }
      const JournalEntry* change = nullptr;
      if (const auto own = changesOf.find(n.name); own != changesOf.end()) {
        for (const JournalEntry* c : own->second) {
          if (change == nullptr && shown(*c)) change = c;
        }
      }
      std::vector<JournalEntry> earlier;
      if (change == nullptr) earlier = UserEntries(n.name);
      for (const JournalEntry& c : earlier) {
        if (shown(c)) change = &c;   // the latest
      }
      owed = change != nullptr;
      if (owed) {
        k = hostdata::FindAccessDefinition(change->before.data());
        expiration = hostdata::GetPackedDate(change->before.data() + hostdata::kExpirationOfs);
      }
    } else if (owed) {
      k = hostdata::FindAccessDefinition(user.data());
      expiration = hostdata::GetPackedDate(user.data() + hostdata::kExpirationOfs);
    }
    const std::string file =
        n.entry != nullptr && !n.entry->noticeFile.empty() ? n.entry->noticeFile : NoticeFileName(k, n.days);
    owed = owed && console::FileExists(file);
    settle(n.entry, Settled::kNotDone, 0);
    if (!owed) continue;
    if (!headed) {
      WriteLogLine(TimeText() + "  Notices of run " + std::to_string(run.id) +
                   ", which was cut off before it mailed them, mailed now:");
      headed = true;
    }
    // The run's entry is settled in the commit of this run's entry for the notice.
    SettleEntries(settled);
    settled.clear();
    MailOwedNotice(n.name, k, expiration, n.days, file, n.days != 0, owedNote);
  }
  SettleEntries(settled);
  CommitJournalSettlements();
  hostdata::UnlockFile(posting::Base.headerFile);
  CloseMail();
  return true;
}

// ---- The run's night, when no report carries it.

// How much of the run's night the reports in their bases carry: all of it, or its first `lines`
// event lines (a kill between the messages of a report). The report entries that carry it (the
// run's own, and any posted for it since) are settled on the way.
struct NightCarried {
  bool whole = false;
  size_t lines = 0;
};

NightCarried NightReported(const JournalRun& run, const std::vector<JournalEntry>& entries) {
  std::vector<JournalEntry> reports;
  for (const JournalEntry& e : entries) {
    if (e.kind == EntryKind::kReport && e.forRun == 0) reports.push_back(e);
  }
  for (JournalEntry& e : ReportsFor(run.id)) reports.push_back(std::move(e));
  NightCarried carried;
  std::vector<EntrySettlement> settled;
  for (const JournalEntry& r : reports) {
    if (r.settled == Settled::kDone) carried.whole = true;
    if (r.settled != Settled::kUnknown) continue;
    // The note says how many messages the report was to be: "3 messages".
    const uint32_t expected = std::max(1, std::atoi(r.note.c_str()));
    uint32_t found = 0;
    int32_t first = 0;
    if (!r.postingIntent.empty()) posting::RecoverPosting(r.postingIntent);
    posting::LoadSubboardList();
    if (posting::OpenMessageBase(r.base) && hostdata::LockFile(posting::Base.headerFile)) {
      std::set<int32_t> taken;
      const std::vector<int32_t> held = MessagesHeld(r.base, r.mailAfter);
      taken.insert(held.begin(), held.end());
      const std::vector<posting::StoredMessage> messages = posting::MessagesAbove(r.mailAfter);
      while (const int32_t number = FindPosted(messages, taken, r, r.day, NameOf(r), kReportSubject)) {
        if (found++ == 0) first = number;
      }
      hostdata::UnlockFile(posting::Base.headerFile);
    }
    posting::CloseMessageBase();
    settled.push_back(EntrySettlement{r.id, found != 0 ? Settled::kDone : Settled::kNotDone, first});
    if (found >= expected) carried.whole = true;
    // The run's own report carries a message's worth of lines in each message; one posted for it
    // since begins at the line its note names, after a heading line.
    size_t lines = size_t{found} * kEventLinesPerMessage;
    if (r.forRun != 0 && found != 0) {
      const size_t from = r.note.find("from line ");
      lines = (from != std::string::npos ? std::strtoul(r.note.c_str() + from + 10, nullptr, 10) : 0) + lines - 1;
    }
    carried.lines = std::max(carried.lines, lines);
  }
  SettleEntries(settled);
  CommitJournalSettlements();
  return carried;
}

struct NightLine {
  std::string name;
  std::string line;
};

// One report line for every change and deletion the run made and every advance notice it
// mailed, in name order, as the run's walk would have put them.
std::vector<NightLine> NightLines(const std::vector<JournalEntry>& entries) {
  std::vector<NightLine> lines;
  for (const JournalEntry& e : entries) {
    if (e.settled != Settled::kDone) continue;
    const std::string name = NameOf(e);
    if ((e.kind == EntryKind::kChange || e.kind == EntryKind::kDelete) && e.before.size() >= hostdata::kMinUserRecordSize) {
      const int k = hostdata::FindAccessDefinition(e.before.data());
      const UserColumns columns =
          ColumnsOf(name, k, hostdata::GetPackedDate(e.before.data() + hostdata::kExpirationOfs));
      if (e.kind == EntryKind::kDelete) {
        lines.push_back({name, UserReportLine(columns, hostdata::HostColour(hostdata::kColourDelete), "Delete")});
        continue;
      }
      std::vector<uint8_t> changed = e.before;
      std::copy(e.after.begin(), e.after.end(), changed.begin() + hostdata::kAtrbOfs);
      const int target = hostdata::FindAccessDefinition(changed.data());
      const std::string word = std::string("Change ") + (target > 0 ? static_cast<char>(64 + target) : '?');
      lines.push_back({name, UserReportLine(columns, hostdata::HostColour(hostdata::kColourChange), word)});
    } else if (e.kind == EntryKind::kNotice && e.days != 0) {
      const std::vector<uint8_t> user = UserNow(name);
      if (user.empty()) continue;
      const UserColumns columns = ColumnsOf(name, hostdata::FindAccessDefinition(user.data()),
                                            hostdata::GetPackedDate(user.data() + hostdata::kExpirationOfs));
      lines.push_back({name, UserReportLine(columns, hostdata::HostColour(hostdata::kColourNotify), "Notify")});
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](const NightLine& a, const NightLine& b) { return a.name < b.name; });
  return lines;
}

void ReportNight(const JournalRun& run, const std::vector<JournalEntry>& entries) {
  const NightCarried carried = NightReported(run, entries);
  if (carried.whole) return;
  std::vector<NightLine> lines = NightLines(entries);
  // The lines that the reports in the base carry already.
  const size_t carriedLines = std::min(lines.size(), carried.lines);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(carriedLines));
  const std::string reportSub = rules::ReportSub(Rules);
  const std::string addressee = rules::ReportAddressee(Rules);
  if (lines.empty() || reportSub.empty() || addressee.empty()) return;
  const std::string what = "report of run " + std::to_string(run.id) + " of " + hostdata::DateText(DateOfStart(run.start));
  // This run's own report so far (a notice owed and mailed already has its line there).
  const std::vector<std::string> own = ReportLines();
  BeginReport();
  AddReportLine("\\whThe " + what + ", which was cut off before it posted it" +
                (carriedLines != 0 ? " whole (continued):\\no" : ":\\no"));
  for (const NightLine& l : lines) AddReportLine(l.line);
  const bool sent = PostJournaledReport(reportSub, addressee, run.id, carriedLines);
  if (platform::FailurePending()) return;
  WriteLogLine(TimeText() + (sent ? "  Sent the " + what + " to " + addressee + " on subboard " + reportSub + "."
                                  : "  ** Unable to send the " + what + " on subboard " + reportSub + "."));
  if (!sent && !ReportFailureLine().empty()) WriteLogLine(TimeText() + ReportFailureLine());
  // This run's own report goes on as it was.
  BeginReport();
  for (size_t i = kReportHeaderLines; i < own.size(); ++i) AddReportLine(own[i]);
}

// ---- Trees a deletion was cut off in.

void RepairTree(hostdata::SharedFile& f, const char* fileName, uint32_t keyOffset, hostdata::KeyCompare compare,
                const std::vector<const std::vector<uint8_t>*>& beingDeleted) {
  if (beingDeleted.empty()) return;
  const hostdata::TreeRepair repair = hostdata::RepairCutOffDeletion(f, keyOffset, compare, beingDeleted);
  if (platform::FailurePending()) return;   // cut short: the next run puts right what is left
  if (repair.freed == 0 && repair.relinked == 0 && repair.unshared == 0 && !repair.countSet) return;
  WriteLogLine(TimeText() + "  " + fileName + " put right after a deletion cut off by a kill: " +
               std::to_string(repair.freed) + " record(s) freed, " + std::to_string(repair.relinked) +
               " linked again, " + std::to_string(repair.unshared) + " link(s) set back, Count " +
               std::to_string(repair.countWas) + " -> " + std::to_string(repair.count) + ".");
}

// The words of the run's end as its row keeps them, without the marks of a last line:
// "** Ended by SIGTERM -- Terminating **" is "Ended by SIGTERM".
std::string EndWithoutMarks(std::string ended) {
  constexpr std::string_view kOpen = "** ";
  constexpr std::string_view kClose = " -- Terminating **";
  if (ended.starts_with(kOpen)) ended.erase(0, kOpen.size());
  if (ended.ends_with(kClose)) ended.erase(ended.size() - kClose.size());
  return ended;
}

}  // namespace

std::string CutOffLine(const JournalRun& run) {
  const std::string runText = "Run " + std::to_string(run.id);
  const std::string settles = ": a real run settles what it left before anything else.";
  // Killed outright, its row has no end; ended otherwise, the row says how.
  if (run.end.empty()) return runText + " was cut off by a kill" + settles;
  const std::string words = EndWithoutMarks(run.ended);
  if (words.starts_with("Ended by ")) return runText + " was ended by " + words.substr(9) + settles;
  if (words == "ended early") return runText + " ended early" + settles;
  return runText + " was ended by a failure (" + words + ")" + settles;
}

void SettleCutOffEntries(const std::vector<JournalRun>& cutOff) {
  // Before the entries are settled from the trees, the trees are put right where a deletion was
  // cut off between its writes.
  std::vector<JournalEntry> unsettled;
  for (const JournalRun& run : cutOff) {
    for (JournalEntry& e : UnsettledEntries(run.id)) unsettled.push_back(std::move(e));
  }
  std::vector<const std::vector<uint8_t>*> users, aliases;
  for (const JournalEntry& e : unsettled) {
    if (e.kind == EntryKind::kDelete && e.before.size() == hostdata::UserFile.RecordSize) users.push_back(&e.before);
    if ((e.kind == EntryKind::kDelete || e.kind == EntryKind::kAlias) && !e.aliasBefore.empty()) aliases.push_back(&e.aliasBefore);
  }
  RepairTree(hostdata::UserFile, "USER.SL2", hostdata::kUserNameOfs, hostdata::CompareUserName, users);
  RepairTree(hostdata::AliasFile, "ALIAS.SL2", hostdata::kAliasOfs, hostdata::CompareAlias, aliases);
  // The entries as read above: putting the trees right writes only the host files. After the
  // program's failure what the files show is not read.
  if (platform::FailurePending()) return;
  std::vector<EntrySettlement> settled;
  for (const JournalEntry& e : unsettled) {
    const Settled end = EndShown(e);
    if (end != Settled::kUnknown) settled.push_back(EntrySettlement{e.id, end, 0});
  }
  SettleEntries(settled);
  CommitJournalSettlements();
}

void FinishCutOffRuns(const std::vector<JournalRun>& cutOff) {
  if (cutOff.empty()) return;
  // A subboard directory whose records cannot hold a subboard shows nothing of what those runs
  // posted: they are left as they are, for a run that can read it (this one ends on it before
  // its walk).
  if (posting::LoadSubboardList() == posting::SubboardLoad::kDamaged) return;
  // Every notice this run mails comes after the owed ones' search: MAIL's number is taken first.
  MailNumberBefore();
  const int32_t today = hostdata::DayNumber(hostdata::Today());
  for (const JournalRun& run : cutOff) {
    if (platform::FailurePending()) return;
    const bool recent = run.day >= today - kFinishedDays;
    std::vector<JournalEntry> entries = RunEntries(run.id, "");
    for (const JournalEntry& e : entries) {
      if (e.kind == EntryKind::kDelete && e.settled == Settled::kDone) FinishAliasDeletion(e, run);
    }
    if (!SettleNotices(run, entries, recent)) continue;
    // The night's report reads the entries again, as settled now: one copy of them at a time.
    std::vector<JournalEntry>().swap(entries);
    if (recent) ReportNight(run, RunEntries(run.id, ""));
    SettleRun(run.id);
  }
}

}  // namespace run
