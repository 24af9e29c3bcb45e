// One user of the run: decide, apply, show (see expiration.h).
#include "run/expiration.h"

#include <cstring>
#include <vector>

#include "hostdata/access_match.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/cp437.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "rules/decision.h"
#include "rules/notice_text.h"
#include "run/journal.h"
#include "run/journal_plan.h"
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

// The journal's entry of a deletion holds the user record and the whole alias record, so that
// an undo can put both back.
void JournalDeletion(const std::string& name, const uint8_t* user, uint32_t recordNo) {
  const std::vector<uint8_t> alias = AliasRecordForEntry(user, recordNo);
  JournalDelete(name, recordNo, user, hostdata::UserFile.RecordSize, alias.empty() ? nullptr : alias.data(),
                alias.size());
}

hostdata::UserDeletion ApplyDelete(const std::string& name, const uint8_t* user, uint32_t recordNo,
                                   hostdata::TreeWalk* walk) {
  if (!DryRun) {
    if (DeletionJournaled(user)) JournalDeletion(name, user, recordNo);
    return hostdata::DeleteUser(name, walk);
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
// A late notice is the file of fileDays, telling the days really left, its text beginning with
// firstLine.
NoticeResult ApplyNotice(const std::string& name, int k, int16_t days, int16_t fileDays, const std::string& firstLine) {
  const std::string fileName = NoticeToMail(k, fileDays);
  if (fileName.empty()) return NoticeResult::kNoFile;
  if (NoticeAlreadySent(name, days)) return NoticeResult::kSentBefore;
  if (DryRun) {
    noticesWouldMail.push_back(fileName + " to " + name);
    return NoticeResult::kMailed;
  }
  // The entry says what is about to be mailed, and where the rerun would find it; the notice
  // counts as mailed only once the base has taken it.
  const int64_t entry = JournalNotice(name, days, "MAIL", fileName, MailNumberBefore());
  int32_t number = 0;
  SetPostingEntry(entry);
  const bool mailed = MailNotice(name, fileName, days, &number, firstLine);
  SetPostingEntry(0);
  if (mailed) {
    JournalMessage(entry, number);
    return NoticeResult::kMailed;
  }
  JournalNotMailed(entry);
  return NoticeResult::kFailed;
}

NoticeResult ApplyNotice(const std::string& name, int k, int16_t days) { return ApplyNotice(name, k, days, days, ""); }

// A notice as the decision has it: on its night, or late.
NoticeResult ApplyNotice(const std::string& name, const rules::Decision& decision) {
  const NoticeResult result = ApplyNotice(name, decision.definition, rules::NoticeDays(decision),
                                          rules::NoticeFileDays(decision),
                                          rules::LateNoticeLineOf(decision, hostdata::Today()));
  if (result == NoticeResult::kMailed && decision.lateFileDays != 0) ++Counts.late;
  return result;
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

void RemoveUser(const uint8_t* user, uint32_t recordNo, const UserColumns& columns, hostdata::TreeWalk* walk) {
  const hostdata::UserDeletion done = ApplyDelete(columns.name, user, recordNo, walk);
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
  const NoticeResult result = ApplyNotice(columns.name, decision);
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

// MinimumNotice: the user stays as is until the hold ends; the row says "Held", the log why, and
// a user who had no warning is mailed one now.
void HoldUser(const rules::Decision& decision, const UserColumns& columns) {
  ++Counts.held;
  const std::string until = hostdata::DateWords(decision.heldUntil);
  const std::string why = decision.lateFileDays != 0
                              ? "no warning was mailed; warned now and held until "
                              : "the first warning was mailed less than " +
                                    std::to_string(RuleFacts.options.minimumNotice) + " days ago; held until ";
  WriteLogLine(UserLogLine(columns, "Held"));
  WriteLogLine(TimeText() + "  ** " + columns.name + " held for MinimumNotice: " + why + until + " **");
  if (decision.lateFileDays != 0) CountNotice(ApplyNotice(columns.name, decision));
  ShowRow(columns, kScreenHeld, hostdata::kColourNotify);
}

}  // namespace

void ProcessUser(uint8_t* user, uint32_t recordNo, hostdata::TreeWalk* walk) {
  const rules::Decision decision = rules::Decide(user, hostdata::Today(), Rules, RuleFacts);
  const UserColumns columns = ColumnsOf(hostdata::UserName(user), decision.definition, decision.expiration);
  ++Counts.visited;

  // The user's change is made whole and shown: an end asked for meanwhile waits for the next
  // screen output after the row.
  platform::HoldBreak(true);
  switch (decision.action) {
    case rules::Action::kChange: ChangeUser(user, recordNo, decision, columns); break;
    case rules::Action::kDelete: RemoveUser(user, recordNo, columns, walk); break;
    case rules::Action::kNotice: NotifyUser(decision, columns); break;
    case rules::Action::kNone: ShowRow(columns, kScreenNone, 0); break;
    case rules::Action::kExempt: ShowRow(columns, kScreenExempt, 0); break;
    case rules::Action::kHeld: HoldUser(decision, columns); break;
  }
  platform::HoldBreak(false);
  // The row is complete: an end asked for meanwhile is acted on here.
  platform::CheckBreak();
}

bool MailOwedNotice(const std::string& name, int k, hostdata::PackedDate expiration, int16_t days,
                    const std::string& fileName, bool reported, const std::string& note) {
  const UserColumns columns = ColumnsOf(name, k, expiration);
  platform::HoldBreak(true);
  const int64_t entry = JournalNotice(name, days, "MAIL", fileName, MailNumberBefore(), note);
  int32_t number = 0;
  SetPostingEntry(entry);
  const bool mailed = SaveNotice(name, fileName, days, &number);
  SetPostingEntry(0);
  if (mailed) {
    JournalMessage(entry, number);
  } else {
    JournalNotMailed(entry);
  }
  CountNotice(mailed ? NoticeResult::kMailed : NoticeResult::kFailed);
  if (mailed) {
    WriteLogLine(UserLogLine(columns, "Notify"));
    if (reported) AddReportLine(UserReportLine(columns, hostdata::HostColour(hostdata::kColourNotify), "Notify"));
    ShowRow(columns, kScreenNotify, hostdata::kColourNotify);
  }
  platform::HoldBreak(false);
  platform::CheckBreak();
  return mailed;
}

const std::vector<std::string>& NoticesWouldMail() { return noticesWouldMail; }

}  // namespace run
