// One user of the run: decide, apply, show (see expiration.h).
#include "run/expiration.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "rules/decision.h"
#include "run/journal.h"
#include "run/lines.h"
#include "run/notice.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

RunCounts Counts;

namespace {

// A user whose notice went out today already, in an earlier run.
constexpr const char* kScreenNotifiedBefore = "     Notified today";

bool aliasRefusalLogged = false;
std::vector<std::string> noticesWouldMail;

// ---- Applying: the writes of a decision and nothing else; a dry run leaves them out and answers
// as a run in which every write succeeds.

// The target's access values and the new expiration, put into the record in memory.
void ChangeAccess(uint8_t* user, const rules::Decision& decision) {
  const uint8_t* definition = hostdata::AccessDefinition(decision.target);
  std::memcpy(user + hostdata::kAtrbOfs, definition + hostdata::kDefAtrbOfs, hostdata::kAccessBlockSize);
  hostdata::PutPackedDate(user + hostdata::kExpirationOfs, decision.newExpiration);
}

// Gives the user the target's access values and the new expiration, and writes them. The
// journal's entry, with the whole record as read, is committed first (it is the plan's entry
// when the plan holds this very change).
hostdata::UserWrite ApplyChange(uint8_t* user, uint32_t recordNo, const rules::Decision& decision) {
  const size_t recordSize = hostdata::UserFile.RecordSize;
  const std::vector<uint8_t> before(user, user + recordSize);
  ChangeAccess(user, decision);
  if (DryRun) return hostdata::UserWrite::kWritten;
  JournalChange(hostdata::UserName(user), recordNo, before.data(), recordSize, user + hostdata::kAtrbOfs);
  return hostdata::WriteUserAccess(recordNo, user);
}

// The user's alias record as ALIAS.SL2 holds it now (empty: no alias, or none found), and its
// record number.
std::vector<uint8_t> AliasRecordOf(const uint8_t* user, uint32_t* foundAt = nullptr) {
  std::vector<uint8_t> alias;
  const std::string aliasName = hostdata::UserAlias(user);
  if (!aliasName.empty()) {
    uint8_t found[hostdata::kAliasRecordBuffer];
    const uint32_t aliasNo = hostdata::FindAlias(aliasName, found);
    if (foundAt != nullptr) *foundAt = aliasNo;
    if (aliasNo != 0) {
      alias.resize(hostdata::AliasFile.RecordSize);
      hostdata::ReadRecord(hostdata::AliasFile, aliasNo, alias.data());
    }
  }
  return alias;
}

// A user who is kept (the alias file refused) is not deleted, and gets no entry.
bool DeletionJournaled(const uint8_t* user) {
  return hostdata::UserAlias(user).empty() || !hostdata::AliasFileRefused();
}

// ---- The journal's plan, gathered in the counting walk (see journal.h).

// The bytes a change writes: the access fields and Expiration.
constexpr size_t kChangedBytes = 16;
// Status and the tree links of a record: its place in the tree, which deletions of its
// neighbours move.
constexpr size_t kTreeFieldsEnd = hostdata::kRecordRightOfs + 4;

struct PlannedUser {
  bool deletion = false;
  uint32_t recordNo = 0;
  std::vector<uint8_t> record;   // as the walk read it
  std::vector<uint8_t> more;     // a change's bytes written, a deletion's alias record
  uint32_t aliasNo = 0;          // where the alias record was
};
std::vector<PlannedUser> plannedUsers;

// The alias records of the planned deletions, by the user's record number: where each was, and
// its bytes.
struct PlannedAlias {
  uint32_t aliasNo = 0;
  std::vector<uint8_t> record;
};
std::unordered_map<uint32_t, PlannedAlias> plannedAliases;

// The user's alias record for the entry of the deletion about to be made. Where the plan found
// it, when that record is still in use with the very bytes the plan found there (the tree links
// aside): one read instead of a search of the alias tree. Else as a search finds it now.
//
// The record at the plan's place is the one the deletion takes out unless a node deleted the
// alias and added it again meanwhile, and then took the old record back off the free chain
// without writing it yet: a stretch of a node's work between two of its writes. The entry would
// then hold the alias record as the plan found it, of the same alias and the same user.
std::vector<uint8_t> AliasRecordForEntry(const uint8_t* user, uint32_t recordNo) {
  const auto planned = plannedAliases.find(recordNo);
  if (planned != plannedAliases.end() && hostdata::AliasFile.IsOpen &&
      planned->second.aliasNo <= hostdata::RecordCount(hostdata::AliasFile)) {
    const std::vector<uint8_t>& expected = planned->second.record;
    std::vector<uint8_t> now = hostdata::RecordBuffer(hostdata::AliasFile);
    hostdata::ReadRecord(hostdata::AliasFile, planned->second.aliasNo, now.data());
    now.resize(hostdata::AliasFile.RecordSize);
    if (now.size() == expected.size() && now[hostdata::kRecordStatusOfs] == hostdata::kStatusInUse &&
        std::equal(expected.begin() + kTreeFieldsEnd, expected.end(), now.begin() + kTreeFieldsEnd) &&
        hostdata::CompareAlias(user, now.data()) == 1) {
      return now;
    }
  }
  return AliasRecordOf(user);
}

struct AliasMatch {
  std::vector<PlannedUser*> wanted;   // in the alias tree's order
  size_t next = 0;
};

void MatchAlias(uint8_t* stored, uint32_t recordNo, void* context) {
  AliasMatch& match = *static_cast<AliasMatch*>(context);
  while (match.next < match.wanted.size()) {
    PlannedUser& p = *match.wanted[match.next];
    const uint8_t answer = hostdata::CompareAlias(p.record.data(), stored);
    if (answer == 2) return;   // wanted after this one: the walk goes on
    if (answer == 1) {
      p.more.assign(stored, stored + hostdata::AliasFile.RecordSize);
      p.aliasNo = recordNo;
    }
    ++match.next;              // found, or not in the tree
  }
}

// The alias records of the planned deletions, as FindAlias would find them. Many of them are
// read in one walk of the alias tree, merged in order with the wanted aliases (each record read
// twice, however many are wanted), a few by a search each (a search reads a record per level).
// The plan is a guess only: the change itself compares the alias record as it reads it then.
void FindPlannedAliases() {
  AliasMatch match;
  for (PlannedUser& p : plannedUsers) {
    if (p.deletion && !hostdata::UserAlias(p.record.data()).empty()) match.wanted.push_back(&p);
  }
  if (match.wanted.empty() || !hostdata::AliasFile.IsOpen) return;
  uint8_t treeHeader[hostdata::kTreeHeaderSize];
  hostdata::ReadTreeHeader(hostdata::AliasFile, treeHeader);
  const uint32_t aliases = platform::GetU32Le(treeHeader + hostdata::kTreeCountOfs);
  const uint64_t searchReads = uint64_t{match.wanted.size()} * (std::bit_width(aliases) + 1);
  if (searchReads <= 2 * uint64_t{aliases}) {
    for (PlannedUser* p : match.wanted) p->more = AliasRecordOf(p->record.data(), &p->aliasNo);
    return;
  }
  // The user records hold the alias at the alias records' offset: a user record is a key.
  std::stable_sort(match.wanted.begin(), match.wanted.end(), [](const PlannedUser* a, const PlannedUser* b) {
    return hostdata::CompareAlias(a->record.data(), b->record.data()) == 0;
  });
  std::vector<uint8_t> buffer = hostdata::RecordBuffer(hostdata::AliasFile);
  hostdata::WalkTree(hostdata::AliasFile, hostdata::TreeRoot(hostdata::AliasFile), hostdata::kAliasOfs,
                     hostdata::kNameCapacity, buffer.data(), MatchAlias, &match);
}

// The journal's entry of a deletion holds the user record and the whole alias record, so that
// an undo can put both back.
void JournalDeletion(const std::string& name, const uint8_t* user, uint32_t recordNo) {
  const std::vector<uint8_t> alias = AliasRecordForEntry(user, recordNo);
  JournalDelete(name, recordNo, user, hostdata::UserFile.RecordSize, alias.empty() ? nullptr : alias.data(),
                alias.size());
}

hostdata::UserDeletion ApplyDelete(const std::string& name, const uint8_t* user, uint32_t recordNo) {
  if (!DryRun) {
    if (DeletionJournaled(user)) JournalDeletion(name, user, recordNo);
    return hostdata::DeleteUser(name);
  }
  hostdata::UserDeletion done;
  done.alias = hostdata::UserAlias(user);
  if (!done.alias.empty() && hostdata::AliasFileRefused()) {
    done.kept = true;
    return done;
  }
  done.unlinked = done.freed = true;
  done.aliasDeletion = done.alias.empty() ? hostdata::AliasDeletion::kNoAlias : hostdata::AliasDeletion::kDeleted;
  return done;
}

enum class NoticeResult { kNoFile, kMailed, kFailed, kSentBefore };

// A notice of the same day count mailed to the user today, by an earlier run, is not mailed
// again: the journal knows it (a dry run reads the journal too, and shows the same).
NoticeResult ApplyNotice(const std::string& name, int k, int16_t days) {
  const std::string fileName = NoticeToMail(k, days);
  if (fileName.empty()) return NoticeResult::kNoFile;
  if (NoticeAlreadySent(name, days)) return NoticeResult::kSentBefore;
  if (DryRun) {
    noticesWouldMail.push_back(fileName + " to " + name);
    return NoticeResult::kMailed;
  }
  const int64_t entry = JournalNotice(name, days, "MAIL");
  int32_t number = 0;
  if (MailNotice(name, fileName, days, &number)) {
    JournalMessage(entry, number);
    return NoticeResult::kMailed;
  }
  JournalNote(entry, kNoteNotMailed);
  return NoticeResult::kFailed;
}

void CountNotice(NoticeResult result) {
  if (result == NoticeResult::kMailed) {
    ++Counts.mailed;
    ChangesMade = true;
  } else if (result == NoticeResult::kFailed) {
    ++Counts.failed;
  }
}

// ---- Showing: the row, the log line and the report line of what was done.

void ShowRow(const UserColumns& columns, const char* actionText, uint32_t colourOffset) {
  // A quiet run leaves out the rows of users nothing happened to.
  if (Quiet && std::strcmp(actionText, kScreenNone) == 0) return;
  ShowUserRow(columns, actionText, colourOffset);
}

void ShowEvent(const UserColumns& columns, const std::string& word, uint32_t colourOffset) {
  WriteLogLine(UserLogLine(columns, word));
  AddReportLine(UserReportLine(columns, hostdata::HostColour(colourOffset), word));
}

// The log lines that follow a deletion's "Delete" line when it fell short of removing the user
// and the alias completely, so the log says what was done.
bool LogDeletionShortfall(const std::string& name, const hostdata::UserDeletion& done) {
  bool shortfall = false;
  if (!done.freed) {
    WriteLogLine(TimeText() + "  ** " + name + " is out of USER.SL2, but its record could not be freed **");
    shortfall = true;
  }
  switch (done.aliasDeletion) {
    case hostdata::AliasDeletion::kNoAlias:
    case hostdata::AliasDeletion::kDeleted:
    case hostdata::AliasDeletion::kNotFound:
      break;
    case hostdata::AliasDeletion::kNotFreed:
      WriteLogLine(TimeText() + "  ** Alias " + done.alias + " of " + name +
                   " is out of ALIAS.SL2, but its record could not be freed **");
      shortfall = true;
      break;
    case hostdata::AliasDeletion::kLeft:
      WriteLogLine(TimeText() + "  ** Alias " + done.alias + " of " + name + " could not be deleted from ALIAS.SL2 **");
      shortfall = true;
      break;
  }
  return shortfall;
}

// A user whose change or deletion the file's lock kept out: the row says None, the log why.
void LogLeftUnchanged(const std::string& name) {
  WriteLogLine(TimeText() + "  ** " + name + " left unchanged: USER.SL2 is locked by another node **");
}

void ChangeUser(uint8_t* user, uint32_t recordNo, const rules::Decision& decision, const UserColumns& columns) {
  const hostdata::UserWrite written = ApplyChange(user, recordNo, decision);
  if (written != hostdata::UserWrite::kWritten) {
    // Another node deleted the user meanwhile (nothing to do), or the lock kept us out.
    if (written == hostdata::UserWrite::kLocked) {
      ++Counts.failed;
      LogLeftUnchanged(columns.name);
    }
    ShowRow(columns, kScreenNone, 0);
    return;
  }
  ++Counts.changed;
  ChangesMade = true;
  const char letter = static_cast<char>(64 + decision.target);
  ShowEvent(columns, std::string("Change ") + letter, hostdata::kColourChange);
  ShowRow(columns, (std::string(kScreenChange) + letter).c_str(), hostdata::kColourChange);
  // The day-0 notice of the old definition, which the operator may have written for users
  // changed away from it.
  CountNotice(ApplyNotice(columns.name, decision.definition, 0));
}

void RemoveUser(const uint8_t* user, uint32_t recordNo, const UserColumns& columns) {
  const hostdata::UserDeletion done = ApplyDelete(columns.name, user, recordNo);
  if (done.kept) {
    if (!aliasRefusalLogged) {
      WriteLogLine(TimeText() + "  ** ALIAS.SL2 could not be used: users with an alias are not deleted **");
      aliasRefusalLogged = true;
    }
    ++Counts.failed;
    ShowRow(columns, kScreenKept, hostdata::kColourFailed);
    return;
  }
  if (done.locked) {
    ++Counts.failed;
    LogLeftUnchanged(columns.name);
    ShowRow(columns, kScreenNone, 0);
    return;
  }
  // Gone from the tree: by us, or (not found) meanwhile by another node.
  ChangesMade = true;
  if (done.unlinked) ++Counts.deleted;
  WriteLogLine(UserLogLine(columns, "Delete"));
  if (done.unlinked && LogDeletionShortfall(columns.name, done)) ++Counts.failed;
  AddReportLine(UserReportLine(columns, hostdata::HostColour(hostdata::kColourDelete), "Delete"));
  ShowRow(columns, kScreenDelete, hostdata::kColourDelete);
}

void NotifyUser(const rules::Decision& decision, const UserColumns& columns) {
  const NoticeResult result = ApplyNotice(columns.name, decision.definition, rules::NoticeDays(decision));
  CountNotice(result);
  if (result == NoticeResult::kMailed) {
    ShowEvent(columns, "Notify", hostdata::kColourNotify);
    ShowRow(columns, kScreenNotify, hostdata::kColourNotify);
  } else if (result == NoticeResult::kSentBefore) {
    ShowRow(columns, kScreenNotifiedBefore, 0);
  } else {
    ShowRow(columns, kScreenNone, 0);
  }
}

}  // namespace

void PlanUser(const uint8_t* user, uint32_t recordNo, const rules::Decision& decision) {
  if (DryRun) return;
  const size_t recordSize = hostdata::UserFile.RecordSize;
  PlannedUser planned;
  if (decision.action == rules::Action::kChange) {
    std::vector<uint8_t> changed(user, user + recordSize);
    ChangeAccess(changed.data(), decision);
    planned.more.assign(changed.begin() + hostdata::kAtrbOfs, changed.begin() + hostdata::kAtrbOfs + kChangedBytes);
    planned.record.assign(user, user + recordSize);
  } else if (decision.action == rules::Action::kDelete && DeletionJournaled(user)) {
    planned.deletion = true;
    planned.record.assign(user, user + recordSize);
  } else {
    return;
  }
  planned.recordNo = recordNo;
  plannedUsers.push_back(std::move(planned));
}

void CommitRunPlan() {
  if (DryRun) return;
  FindPlannedAliases();
  plannedAliases.clear();
  for (const PlannedUser& p : plannedUsers) {
    const std::string name = hostdata::UserName(p.record.data());
    if (p.deletion && p.aliasNo != 0 && p.more.size() >= kTreeFieldsEnd) {
      plannedAliases[p.recordNo] = PlannedAlias{p.aliasNo, p.more};
    }
    if (p.deletion) {
      PlanJournalDelete(name, p.recordNo, p.record.data(), p.record.size(), p.more.empty() ? nullptr : p.more.data(),
                        p.more.size());
    } else {
      PlanJournalChange(name, p.recordNo, p.record.data(), p.record.size(), p.more.data());
    }
  }
  plannedUsers.clear();
  plannedUsers.shrink_to_fit();
  CommitJournalPlan();
}

void ProcessUser(uint8_t* user, uint32_t recordNo) {
  const rules::Decision decision = rules::Decide(user, hostdata::Today(), Rules);
  const UserColumns columns = ColumnsOf(hostdata::UserName(user), decision.definition, decision.expiration);
  ++Counts.visited;

  // The user's change is made whole and shown: an end asked for meanwhile waits for the next
  // screen output after the row.
  platform::HoldBreak(true);
  switch (decision.action) {
    case rules::Action::kChange: ChangeUser(user, recordNo, decision, columns); break;
    case rules::Action::kDelete: RemoveUser(user, recordNo, columns); break;
    case rules::Action::kNotice: NotifyUser(decision, columns); break;
    case rules::Action::kNone: ShowRow(columns, kScreenNone, 0); break;
  }
  platform::HoldBreak(false);
  // The row is complete: an end asked for meanwhile is acted on here.
  platform::CheckBreak();
}

const std::vector<std::string>& NoticesWouldMail() { return noticesWouldMail; }

}  // namespace run
