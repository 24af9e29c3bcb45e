// Expiration notices: the operator's text files, such as A7.TXT or _0.TXT, mailed to users in
// the host's mail area "MAIL".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hostdata/dates.h"
#include "rules/notice_names.h"
#include "rules/notice_text.h"

namespace run {

using rules::kNoticeLineLength;
using rules::kNoticeMaxLines;
using rules::NoticeFileName;
using rules::NoticeLines;

// The notice file to mail to a user of definition k with days left ("A7.TXT"), when the operator
// wrote it; "" when there is none. Looked up once per name and run.
std::string NoticeToMail(int k, int16_t days);
// Whether that notice file is there but cannot be mailed (said once, by the look-up): its users
// are not mailed, and their rows say so.
bool NoticeFileDeclined(int k, int16_t days);

// Mails the notice file to the user named name, in the host's mail area "MAIL", with the subject
// of days. True when it was stored (also for an empty notice file).
// number receives the message's number in the base (0 for an empty notice, which stores nothing).
// A late notice (days other than the file's own) begins with firstLine, which says so.
bool MailNotice(std::string_view name, const std::string& fileName, int16_t days, int32_t* number = nullptr,
                const std::string& firstLine = "");

// Why notices are not mailed on MAIL, said once per cause in the log and on the screen:
// "** Notices not mailed on subboard MAIL: no subboard is named MAIL **".
void LogNoticesNotMailed(const std::string& cause);

// "Notice of Acct. Expiration in 7 days.", cut to the 40 characters of a subject.
std::string NoticeSubject(int16_t days);
// The lines the notice file fileName is mailed as to the user named user with days left on the
// night night: its words filled in for that user. A file that cannot be read is the program's
// failure (its DOS error the exit code).
std::vector<std::string> NoticeTextFor(std::string_view user, const std::string& fileName, int16_t days,
                                       hostdata::PackedDate night);
// Mails lines from "GLENTARO" to `to` in MAIL under subject (cut to 40); true when stored (also
// for no lines, which store nothing). number as for MailNotice.
bool MailText(std::string_view to, std::string_view subject, const std::vector<std::string>& lines,
              int32_t* number = nullptr);

// The pieces of MailText and MailNotice, for a caller that does more in MAIL while it is open:
// OpenMail (false, the cause logged once, when there is no subboard named exactly "MAIL" or its
// base cannot be opened), SaveText or SaveNotice as often as needed, CloseMail.
bool OpenMail();
bool SaveText(std::string_view to, std::string_view subject, const std::vector<std::string>& lines, int32_t* number);
bool SaveNotice(std::string_view name, const std::string& fileName, int16_t days, int32_t* number);
void CloseMail();

// The walk's notices go out in batches, each in one taking of MAIL's locks (posting::SaveMessages)
// and one commit of their entries with what their postings are about to write (journal.h). A
// notice queued here goes out with its batch; done then hears how it ended, in its place among
// the walk's lines, which are held from here on until the batch has gone out (held_lines.h).
enum class Mailing { kMailed, kRefused, kNotTried };
void QueueNotice(std::string_view name, const std::string& fileName, int16_t days, const std::string& firstLine,
                 std::function<void(Mailing)> done);
// Whether the batch should go out now, asked once at the end of every user's step: it is full,
// or its first notice has waited for a few hundred users (a person watching sees the rows come on).
bool NoticeBatchDue();
// Mails the notices queued, journaled, then writes the lines held. At the program's end before
// that (a failure, a signal), the lines go out with the notices not tried.
void MailQueuedNotices();

// MAIL's HighNumber when the run first asked (0 when MAIL cannot be opened): every notice the run
// mails is numbered above it. Read once per run, before the run's first notice.
int32_t MailNumberBefore();

}  // namespace run
