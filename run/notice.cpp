// Expiration notices (see notice.h).
//
#include "run/notice.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <memory>

#include "console/console.h"
#include "hostdata/dates.h"
#include "hostdata/shared_file.h"
#include "platform/cp437.h"
#include "platform/dos_file.h"
#include "platform/error_text.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "posting/find_message.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "rules/notice_names.h"
#include "run/held_lines.h"
#include "run/journal.h"
#include "run/report.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

namespace {

constexpr const char* kMailSubboard = "MAIL";

// Whether the notice file of each definition and day count asked for exists, looked up once
// per run: most users share a definition and a day count with many others, and every look-up
// of a missing name searches the directory for it in any letter case. Kept by definition and
// day count, so that a user whose notice file is missing costs no file name.
enum class NoticeFile { kMissing, kUsable, kDeclined };
std::map<std::pair<int, int16_t>, NoticeFile> noticeFileKnown;

// A notice file that is there but cannot be mailed (a directory, a file this account may not
// read, a link that someone other than the directory's owner made): its notices are not
// mailed, and one line says which file and why, on the screen and in the log.
NoticeFile DeclineNoticeFile(const platform::FileFailure& failure) {
  ReportNotDone("** Notices not mailed: " + platform::FailureText("", failure) + " **");
  return NoticeFile::kDeclined;
}

// What the notice file is: usable when it is there, no directory, and opened for reading
// (through a link only as the directory's owner or root made it); declined when it is there but
// cannot be used so; else missing.
NoticeFile LookAtNoticeFile(const std::string& fileName) {
  platform::FileAttributes attributes;
  if (platform::GetAttributes(fileName, attributes) != platform::DosError::kNone || !attributes.exists) {
    // A link that leads nowhere, or to where this account cannot look, is no notice either;
    // one that someone else made is said.
    platform::Handle probe = platform::kNoHandle;
    NoticeFile found = NoticeFile::kMissing;
    if (platform::OpenFileReadOnly(fileName, probe, platform::Links::kOwnOnly) == platform::DosError::kAccessDenied) {
      found = DeclineNoticeFile(platform::LastFileFailure());
    }
    platform::CloseFile(probe);
    return found;
  }
  platform::Handle handle = platform::kNoHandle;
  const uint16_t error = platform::OpenFileReadOnly(fileName, handle, platform::Links::kOwnOnly);
  platform::CloseFile(handle);
  if (error == platform::DosError::kNone) return NoticeFile::kUsable;
  return DeclineNoticeFile(platform::LastFileFailure().code == error
                               ? platform::LastFileFailure()
                               : platform::DescribePath(fileName, error, platform::DosErrorText(error)));
}

NoticeFile KnownNoticeFile(int k, int16_t days) {
  // Users in name order come with the same set and day count again and again: the last answer
  // is kept beside the map (an answer, once had, stands for the run).
  static std::pair<int, int16_t> lastAsked{-1, 0};
  static NoticeFile lastFound = NoticeFile::kMissing;
  if (lastAsked == std::make_pair(k, days)) return lastFound;
  auto known = noticeFileKnown.find({k, days});
  if (known == noticeFileKnown.end()) {
    known = noticeFileKnown.emplace(std::make_pair(k, days), LookAtNoticeFile(NoticeFileName(k, days))).first;
  }
  lastAsked = {k, days};
  lastFound = known->second;
  return lastFound;
}

// The notice file's lines (rules::NoticeFileLines); an open or read failure is the program's
// failure, which ends it with its DOS error (no lines then). Read, split and converted once a
// run: a night mails the same few files to many users.
std::map<std::string, std::vector<std::string>> noticeFileLines;

const std::vector<std::string>& ReadNoticeFile(const std::string& fileName) {
  auto known = noticeFileLines.find(fileName);
  if (known != noticeFileLines.end()) return known->second;
  std::string contents;
  const uint16_t error = platform::ReadWholeFile(fileName, contents, platform::Links::kOwnOnly);
  if (error != platform::DosError::kNone) {
    platform::NoteFailure(platform::IoError(error, "reading " + fileName, &platform::LastFileFailure()));
    static const std::vector<std::string> kNone;
    return kNone;
  }
  return noticeFileLines.emplace(fileName, rules::NoticeFileLines(contents)).first->second;
}

// The causes of notices not mailed already logged this run: a base that is missing is missing
// for every user, and one line about it says as much as a thousand.
std::set<std::string> loggedCauses;

void LogNotMailed(const std::string& cause) {
  if (!loggedCauses.insert(cause).second) return;
  const size_t start = cause.find_first_not_of(' ');
  const std::string line = std::string("** Notices not mailed on subboard ") + kMailSubboard + ": " +
                           (start == std::string::npos ? cause : cause.substr(start)) + " **";
  ReportNotDone(line);
}

}  // namespace

void LogNoticesNotMailed(const std::string& cause) { LogNotMailed(cause); }

std::string NoticeToMail(int k, int16_t days) {
  return KnownNoticeFile(k, days) == NoticeFile::kUsable ? NoticeFileName(k, days) : std::string();
}

bool NoticeFileDeclined(int k, int16_t days) { return KnownNoticeFile(k, days) == NoticeFile::kDeclined; }

std::string NoticeSubject(int16_t days) {
  std::string subject = "Notice of Acct. Expiration in " + console::NumberText(days) + " days.";
  if (subject.size() > posting::kSubjectCapacity) subject.resize(posting::kSubjectCapacity);
  return subject;
}

std::vector<std::string> NoticeTextFor(std::string_view user, const std::string& fileName, int16_t days,
                                       hostdata::PackedDate night) {
  int k = 0;
  int16_t fileDays = days;
  rules::ParseNoticeName(fileName, k, fileDays);
  return rules::SpokenNotice(ReadNoticeFile(fileName), user, k, days, night, Rules);
}

bool OpenMail() {
  // The night's notices go into one base, opened once (every posting locks it for itself).
  posting::KeepBasesOpen(true);
  posting::LoadSubboardList();
  const posting::SubboardInfo* mail = posting::FindSubboard(kMailSubboard);
  if (mail == nullptr || posting::SubboardName(*mail) != kMailSubboard) {
    LogNotMailed(mail == nullptr ? hostdata::OpenFailureLine() : std::string("  no subboard is named MAIL"));
    return false;
  }
  if (!posting::OpenMessageBase(kMailSubboard)) {
    posting::CloseMessageBase();   // whatever part of the base did open
    LogNotMailed(hostdata::OpenFailureLine());
    return false;
  }
  return true;
}

void CloseMail() { posting::CloseMessageBase(); }

namespace {

constexpr const char* kRefused = "  the message base refused the notice (locked or damaged)";

// The message of lines from "GLENTARO" to `to` under subject (cut to 40): its text, and its header
// (kMessageHeaderSize bytes) filled.
std::unique_ptr<posting::MessageText> MessageOf(std::string_view to, std::string_view subject,
                                                const std::vector<std::string>& lines, uint8_t* header) {
  std::unique_ptr<posting::MessageText> text = posting::NewMessageText();
  posting::ClearMessageText(*text);
  for (const std::string& line : lines) posting::AddTextLine(*text, line);
  std::fill(header, header + posting::kMessageHeaderSize, 0);
  posting::FillMessageHeader(header, kSenderName, to, subject.substr(0, posting::kSubjectCapacity));
  return text;
}

// Whether the message counts as sent: stored (its number in number), or a text without lines,
// which stores nothing, yet the operator's (empty) notice counts as sent.
bool Sent(uint32_t recordNo, const posting::MessageText& text, const uint8_t* header, int32_t* number) {
  if (recordNo != 0 && number != nullptr) *number = posting::HeaderField(header, posting::kMessageNumberOfs);
  return recordNo != 0 || text.count == 0;
}

// The lines of the notice file fileName for the user named name, a late notice's firstLine first.
std::vector<std::string> NoticeLinesFor(std::string_view name, const std::string& fileName, int16_t days,
                                        const std::string& firstLine) {
  std::vector<std::string> lines = NoticeTextFor(name, fileName, days, hostdata::Today());
  if (!firstLine.empty()) lines.insert(lines.begin(), firstLine);
  return lines;
}

}  // namespace

bool SaveText(std::string_view to, std::string_view subject, const std::vector<std::string>& lines, int32_t* number) {
  if (number != nullptr) *number = 0;
  uint8_t header[posting::kMessageHeaderSize];
  std::unique_ptr<posting::MessageText> text = MessageOf(to, subject, lines, header);
  const bool sent = Sent(posting::SaveMessage(*text, header), *text, header, number);
  if (!sent) LogNotMailed(kRefused);
  posting::FreeMessageText(text);
  return sent;
}

bool SaveNotice(std::string_view name, const std::string& fileName, int16_t days, int32_t* number) {
  return SaveText(name, NoticeSubject(days), NoticeTextFor(name, fileName, days, hostdata::Today()), number);
}

bool MailText(std::string_view to, std::string_view subject, const std::vector<std::string>& lines, int32_t* number) {
  if (number != nullptr) *number = 0;
  if (!OpenMail()) return false;
  const bool sent = SaveText(to, subject, lines, number);
  CloseMail();
  return sent;
}

bool MailNotice(std::string_view name, const std::string& fileName, int16_t days, int32_t* number,
                const std::string& firstLine) {
  return MailText(name, NoticeSubject(days), NoticeLinesFor(name, fileName, days, firstLine), number);
}

namespace {

// The walk's batch of notices waiting to go out.
struct QueuedNotice {
  std::string name;
  std::string fileName;
  int16_t days = 0;
  std::unique_ptr<posting::MessageText> text;
  uint8_t header[posting::kMessageHeaderSize] = {};
  Mailing end = Mailing::kNotTried;
  std::function<void(Mailing)> done;
};
std::vector<std::shared_ptr<QueuedNotice>> queuedNotices;
// A batch also goes out once its first notice has waited for this many users: the walk of them
// takes about a millisecond, and the batch's rows then come on. Counted in users, not read off a
// clock, so that a night makes the same writes in the same order however fast it goes.
constexpr uint32_t kUsersWaited = 256;
uint32_t usersWaited = 0;
bool queueExitStepAdded = false;

// At an end of the program with notices queued (a failure, a signal): the lines held go out, with
// those notices not tried.
void ReleaseLinesAtExit() {
  queuedNotices.clear();
  ReleaseLines();
}

}  // namespace

void QueueNotice(std::string_view name, const std::string& fileName, int16_t days, const std::string& firstLine,
                 std::function<void(Mailing)> done) {
  if (!queueExitStepAdded) {
    platform::AddExitStep(ReleaseLinesAtExit);
    queueExitStepAdded = true;
  }
  auto notice = std::make_shared<QueuedNotice>();
  notice->name = name;
  notice->fileName = fileName;
  notice->days = days;
  notice->text = MessageOf(name, NoticeSubject(days), NoticeLinesFor(name, fileName, days, firstLine), notice->header);
  notice->done = std::move(done);
  if (queuedNotices.empty()) usersWaited = 0;
  queuedNotices.push_back(notice);
  HoldLine([notice] {
    // Said where the posting's own line would have come, once per cause.
    if (notice->end == Mailing::kRefused) LogNotMailed(kRefused);
    notice->done(notice->end);
  });
}

bool NoticeBatchDue() {
  return !queuedNotices.empty() && (queuedNotices.size() >= posting::kPostingBatch || ++usersWaited >= kUsersWaited);
}

void MailQueuedNotices() {
  std::vector<std::shared_ptr<QueuedNotice>> batch;
  batch.swap(queuedNotices);
  if (!batch.empty()) {
    const int32_t mailAfter = MailNumberBefore();
    std::vector<BatchNotice> journaled;
    std::vector<posting::Outgoing> outgoing;
    for (const std::shared_ptr<QueuedNotice>& notice : batch) {
      journaled.push_back(BatchNotice{notice->name, notice->days, notice->fileName, mailAfter, 0});
      outgoing.push_back(posting::Outgoing{notice->text.get(), notice->header, 0});
    }
    const bool open = OpenMail();
    if (open) {
      SetPostingNotices(&journaled);
      posting::SaveMessages(outgoing);
      SetPostingNotices(nullptr);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      QueuedNotice& notice = *batch[i];
      int32_t number = 0;
      const bool sent = open && Sent(outgoing[i].recordNo, *notice.text, notice.header, &number);
      // A notice the batch refused before its intent was entered gets its entry now.
      int64_t entry = journaled[i].entry;
      if (entry == 0) entry = JournalNotice(notice.name, notice.days, kMailSubboard, notice.fileName, mailAfter);
      if (sent) {
        JournalMessage(entry, number);
      } else {
        JournalNotMailed(entry);
      }
      notice.end = sent ? Mailing::kMailed : open ? Mailing::kRefused : Mailing::kNotTried;
      posting::FreeMessageText(notice.text);
    }
    CloseMail();
  }
  ReleaseLines();
}

int32_t MailNumberBefore() {
  static int32_t before = -2;
  if (before == -2) {
    before = posting::HighNumberOf(kMailSubboard);
    if (before < 0) before = 0;
  }
  return before;
}

}  // namespace run
