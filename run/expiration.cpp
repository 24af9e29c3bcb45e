// One user of the run: decide, apply, show (see expiration.h).
#include "run/expiration.h"

#include <cstring>
#include <functional>
#include <vector>

#include "hostdata/access_match.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/cp437.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "rules/decision.h"
#include "rules/notice_text.h"
#include "run/journal.h"
#include "run/journal_plan.h"
#include "run/lines.h"
#include "run/night_facts.h"
#include "run/notice.h"
#include "run/report.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

RunCounts Counts;

namespace {

// A user whose notice went out today already, in an earlier run.
constexpr const char* kScreenNotifiedBefore = "     Notified today";

bool aliasRefusalLogged = false;
LineSpool noticesWouldMail;

// The first notice that the mail area refused although it could take notices when the run began:
// one line says that the night went otherwise than foreseen (the rows say whose notices).
void SayNotAsForeseen(const std::string& name) {
  static bool said = false;
  if (said) return;
  said = true;
  WriteLogLine(TimeText() + "  ** Not as foreseen: MAIL could take notices when the run began, but not " + name +
               "'s **");
}

// ---- Applying: the writes of a decision and nothing else. A dry run applies nothing: each step's
// outcome is then the one foreseen, as in a run whose writes all succeed.

// Gives the user the target's access values and the new expiration, and writes them. The
// journal's entry, with the whole record as read, is committed first (it is the plan's entry
// when the plan holds this very change).
hostdata::UserWrite ApplyChange(uint8_t* user, uint32_t recordNo, const rules::Decision& decision) {
  const size_t recordSize = hostdata::UserFile.RecordSize;
  const std::vector<uint8_t> before(user, user + recordSize);
  hostdata::PutAccess(user, decision.target, decision.newExpiration);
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
  JournalDeletion(name, user, recordNo);
  return hostdata::DeleteUser(name, walk);
}

// What a deletion does when every write succeeds: the user and the alias gone.
hostdata::UserDeletion ForeseenDeletion(const uint8_t* user) {
  hostdata::UserDeletion done;
  done.alias = hostdata::UserAlias(user);
  done.unlinked = done.freed = true;
  done.aliasDeletion = done.alias.empty() ? hostdata::AliasDeletion::kNoAlias : hostdata::AliasDeletion::kDeleted;
  return done;
}

enum class NoticeResult { kNoFile, kMailed, kFailed, kSentBefore };

// Whether the notice (its file that of fileDays) is to be mailed: kMailed with its file in
// fileName. A notice of the same day count mailed to the user today, by an earlier run, is not
// mailed again: the journal said so before the walk (a dry run reads the journal too, and shows
// the same). A notice foreseen as not mailed (the mail area could not take it when the run
// began) is not tried, and the log says why once.
NoticeResult NoticeDue(int k, int16_t fileDays, rules::NoticeOutcome foreseen, std::string& fileName) {
  fileName = NoticeToMail(k, fileDays);
  if (fileName.empty()) return NoticeFileDeclined(k, fileDays) ? NoticeResult::kFailed : NoticeResult::kNoFile;
  if (foreseen == rules::NoticeOutcome::kSentToday) return NoticeResult::kSentBefore;
  if (foreseen == rules::NoticeOutcome::kNotMailed) {
    LogNoticesNotMailed(RuleFacts.mail.why);
    DeclineNoticeStep();
    return NoticeResult::kFailed;
  }
  return NoticeResult::kMailed;
}

// The journal's side of mailing a notice: the entry says what is about to be mailed and where a
// rerun would find it, before send posts it; then the message's number, or that it was not
// mailed. send(number) answers whether the base took the message.
template <typename Send>
bool MailJournaled(const std::string& name, int16_t days, const std::string& fileName, std::string_view note,
                   Send send) {
  const int64_t entry = JournalNotice(name, days, "MAIL", fileName, MailNumberBefore(), note);
  int32_t number = 0;
  SetPostingEntry(entry);
  const bool mailed = send(&number);
  SetPostingEntry(0);
  // After the program's failure the entry stays an intent, which the next run settles from the
  // base: nothing is confirmed that the base may not bear out.
  if (platform::FailurePending()) return false;
  if (mailed) {
    JournalMessage(entry, number);
  } else {
    JournalNotMailed(entry);
  }
  return mailed;
}

// The step of a notice: queued for the walk's next batch when it is due (the entry says what is
// about to be mailed, and where the rerun would find it; the notice counts as mailed only once
// the base has taken it); a dry run lists it instead. A late notice begins with firstLine, which
// says so. One foreseen as mailed that the base refuses all the same is said once.
// shown, any callable taking the NoticeResult and the user's columns, shows and counts what
// became of the notice once its end is known: called where it stands, with the columns of the
// user's step, when the end is known at once, as for most users; only a notice queued for its
// batch keeps a copy of it and of the columns.
template <typename Shown>
void NoticeStep(const UserColumns& columns, int k, int16_t days, int16_t fileDays, const std::string& firstLine,
                rules::NoticeOutcome foreseen, Shown&& shown) {
  const std::string& name = columns.name;
  std::string fileName;
  const NoticeResult due = NoticeDue(k, fileDays, foreseen, fileName);
  if (due == NoticeResult::kMailed && !DryRun) {
    QueueNotice(name, fileName, days, firstLine, [columns, foreseen, shown = std::forward<Shown>(shown)](Mailing end) {
      if (platform::FailurePending()) return;
      if (end != Mailing::kMailed && foreseen == rules::NoticeOutcome::kMailed) SayNotAsForeseen(columns.name);
      shown(end == Mailing::kMailed ? NoticeResult::kMailed : NoticeResult::kFailed, columns);
    });
    return;
  }
  if (due == NoticeResult::kMailed) AddLine(noticesWouldMail, fileName + " to " + name);
  shown(due, columns);
}

// A notice as the decision has it, decided on today: on its night, or late.
template <typename Shown>
void NoticeStep(const UserColumns& columns, const rules::Decision& decision, hostdata::PackedDate today,
                Shown&& shown) {
  const bool late = decision.lateFileDays != 0;
  NoticeStep(columns, decision.definition, rules::NoticeDays(decision), rules::NoticeFileDays(decision),
             rules::LateNoticeLineOf(decision, today), decision.notice,
             [late, shown = std::forward<Shown>(shown)](NoticeResult result, const UserColumns& shownFor) {
               if (result == NoticeResult::kMailed && late) ++Counts.late;
               shown(result, shownFor);
             });
}

void CountNotice(NoticeResult result) {
  if (result == NoticeResult::kMailed) {
    ++Counts.mailed;
    ChangesMade = true;
  } else if (result == NoticeResult::kFailed) {
    ++Counts.failed;
  }
}

// A notice's step that only counts (the user's row says what was done to the user).
void CountNoticeOf(NoticeResult result, const UserColumns&) { CountNotice(result); }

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

// The lines that follow a deletion's row when it fell short of removing the user and the alias
// completely, so the log and the cron mail say what was done.
bool LogDeletionShortfall(const std::string& name, const hostdata::UserDeletion& done) {
  bool shortfall = false;
  if (!done.freed) {
    ReportNotDone("** " + name + " is out of USER.SL2, but its record could not be freed **");
    shortfall = true;
  }
  switch (done.aliasDeletion) {
    case hostdata::AliasDeletion::kNoAlias:
    case hostdata::AliasDeletion::kDeleted:
    case hostdata::AliasDeletion::kNotFound:
      break;
    case hostdata::AliasDeletion::kNotFreed:
      ReportNotDone("** Alias " + done.alias + " of " + name + " is out of ALIAS.SL2, but its record could not be freed **");
      shortfall = true;
      break;
    case hostdata::AliasDeletion::kLeft:
      ReportNotDone("** Alias " + done.alias + " of " + name + " could not be deleted from ALIAS.SL2 **");
      shortfall = true;
      break;
  }
  return shortfall;
}

// A user whose change or deletion the file's lock kept out: the row says Locked, the line below
// it why. A step declined because the lock gave out earlier in the run has the row alone; the
// run's end counts those in one line (ReportLockedOutFiles).
void ShowLocked(const UserColumns& columns, bool declined) {
  ++Counts.failed;
  ShowRow(columns, kScreenLocked, hostdata::kColourFailed);
  if (!declined) ReportNotDone("** " + columns.name + " left unchanged: USER.SL2 is locked by another node **");
}

void ChangeUser(uint8_t* user, uint32_t recordNo, const rules::Decision& decision, const UserColumns& columns) {
  // Declined before the journal hears of it: the journal holds only what was tried.
  if (hostdata::DeclineStep(hostdata::UserFile)) return ShowLocked(columns, true);
  const hostdata::UserWrite written = DryRun ? hostdata::UserWrite::kWritten : ApplyChange(user, recordNo, decision);
  // After the program's failure nothing is shown: the row would claim what may not have happened.
  if (platform::FailurePending() || written == hostdata::UserWrite::kFailed) return;
  if (written == hostdata::UserWrite::kLocked) return ShowLocked(columns, false);
  if (written != hostdata::UserWrite::kWritten) {
    // Another node deleted the user meanwhile: nothing to do.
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
  NoticeStep(columns, decision.definition, 0, 0, "", decision.notice, CountNoticeOf);
}

void RemoveUser(const uint8_t* user, uint32_t recordNo, const rules::Decision& decision, const UserColumns& columns,
                hostdata::TreeWalk* walk) {
  if (hostdata::DeclineStep(hostdata::UserFile)) return ShowLocked(columns, true);
  // Kept when ALIAS.SL2 was refused (foreseen), or refused the deletion all the same.
  hostdata::UserDeletion done;
  done.kept = decision.keptForAlias;
  if (!done.kept) done = DryRun ? ForeseenDeletion(user) : ApplyDelete(columns.name, user, recordNo, walk);
  if (platform::FailurePending()) return;
  if (done.kept) {
    ++Counts.failed;
    // A lock of ALIAS.SL2 that gave out counts the users it keeps.
    hostdata::DeclineStep(hostdata::AliasFile);
    ShowRow(columns, kScreenKept, hostdata::kColourFailed);
    if (!aliasRefusalLogged) {
      ReportNotDone("** ALIAS.SL2 could not be used: users with an alias are not deleted **", RuleFacts.aliasWhy);
      aliasRefusalLogged = true;
    }
    return;
  }
  if (done.locked) return ShowLocked(columns, false);
  // Gone from the tree: by us, or (not found) meanwhile by another node.
  ChangesMade = true;
  if (done.unlinked) ++Counts.deleted;
  WriteLogLine(UserLogLine(columns, "Delete"));
  AddReportLine(UserReportLine(columns, hostdata::HostColour(hostdata::kColourDelete), "Delete"));
  ShowRow(columns, kScreenDelete, hostdata::kColourDelete);
  if (done.unlinked && LogDeletionShortfall(columns.name, done)) ++Counts.failed;
}

void NotifyUser(const rules::Decision& decision, hostdata::PackedDate today, const UserColumns& columns) {
  NoticeStep(columns, decision, today, [](NoticeResult result, const UserColumns& shownFor) {
    if (platform::FailurePending()) return;
    CountNotice(result);
    if (result == NoticeResult::kMailed) {
      ShowEvent(shownFor, "Notify", hostdata::kColourNotify);
      ShowRow(shownFor, kScreenNotify, hostdata::kColourNotify);
    } else if (result == NoticeResult::kSentBefore) {
      ShowRow(shownFor, kScreenNotifiedBefore, 0);
    } else if (result == NoticeResult::kFailed) {
      ShowRow(shownFor, kScreenNotMailed, hostdata::kColourFailed);
    } else {
      ShowRow(shownFor, kScreenNone, 0);
    }
  });
}

// MinimumNotice: the user stays as is until the hold ends; the row says "Held", the log why, and
// a user who had no warning is mailed one now.
void HoldUser(const rules::Decision& decision, hostdata::PackedDate today, const UserColumns& columns) {
  ++Counts.held;
  const std::string until = hostdata::DateWords(decision.heldUntil);
  const std::string why = decision.notice == rules::NoticeOutcome::kNotMailed
                              ? "no warning was mailed, and MAIL cannot take one now; held until "
                          : decision.lateFileDays != 0
                              ? "no warning was mailed; warned now and held until "
                              : "the first warning was mailed less than " +
                                    std::to_string(RuleFacts.options.minimumNotice) + " days ago; held until ";
  WriteLogLine(UserLogLine(columns, "Held"));
  WriteLogLine(TimeText() + "  ** " + columns.name + " held for MinimumNotice: " + why + until + " **");
  if (decision.lateFileDays != 0) NoticeStep(columns, decision, today, CountNoticeOf);
  if (platform::FailurePending()) return;
  ShowRow(columns, kScreenHeld, hostdata::kColourNotify);
}

}  // namespace

void ProcessUser(uint8_t* user, uint32_t recordNo, hostdata::TreeWalk* walk) {
  // One date for all of the user's step: the decision and the lines of its notice.
  const hostdata::PackedDate today = hostdata::Today();
  const rules::Decision decision = rules::Decide(user, today, Rules, RuleFacts);
  const UserColumns columns = ColumnsOf(hostdata::UserName(user), decision.definition, decision.expiration);
  ++Counts.visited;
  hostdata::NextStep();   // what this user needs of a declined file counts once

  // The user's change is made whole and shown: an end asked for meanwhile waits for the next
  // screen output after the row.
  platform::HoldBreak(true);
  switch (decision.action) {
    case rules::Action::kChange: ChangeUser(user, recordNo, decision, columns); break;
    case rules::Action::kDelete: RemoveUser(user, recordNo, decision, columns, walk); break;
    case rules::Action::kNotice: NotifyUser(decision, today, columns); break;
    case rules::Action::kNone: ShowRow(columns, kScreenNone, 0); break;
    case rules::Action::kExempt: ShowRow(columns, kScreenExempt, 0); break;
    case rules::Action::kHeld: HoldUser(decision, today, columns); break;
  }
  // The batch of notices goes out when due, and before an end asked for is acted on.
  if (NoticeBatchDue() || platform::PendingSignal() != 0) MailQueuedNotices();
  platform::HoldBreak(false);
  // The row is complete: an end asked for meanwhile is acted on here.
  platform::CheckBreak();
}

bool MailOwedNotice(const std::string& name, int k, hostdata::PackedDate expiration, int16_t days,
                    const std::string& fileName, bool reported, const std::string& note) {
  const UserColumns columns = ColumnsOf(name, k, expiration);
  platform::HoldBreak(true);
  const bool mailed = MailJournaled(name, days, fileName, note,
                                    [&](int32_t* number) { return SaveNotice(name, fileName, days, number); });
  if (platform::FailurePending()) {
    platform::HoldBreak(false);
    return false;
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

const LineSpool& NoticesWouldMail() { return noticesWouldMail; }

}  // namespace run
