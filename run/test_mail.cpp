// glentaro /TEST=NAME (see test_mail.h).
#include "run/test_mail.h"

#include <vector>

#include "console/console.h"
#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/exit_codes.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "rules/forecast.h"
#include "rules/notice_names.h"
#include "run/journal.h"
#include "run/notice.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

namespace {

constexpr const char* kMail = "MAIL";

// The command's last line, its row in the journal ended, the files closed: the program's exit
// code. After the program's failure the driver says why it ends, and nothing is added here.
int End(const std::string& line, int code) {
  if (platform::FailurePending()) return code;
  if (code == 0) {
    platform::WriteLn(line);
  } else {
    platform::WriteFailureLine(line);
  }
  WriteLogLine(TimeText() + "  " + line);
  if (JournalRunId() != 0) EndJournalRun(code == 0 ? "normal" : "not mailed", JournalCounts{});
  hostdata::CloseUserFiles();
  hostdata::CloseHostFiles();
  CloseRunLog();
  return code;
}

}  // namespace

int MailTestNotice(const std::string& typedName, std::string_view switches) {
  std::vector<uint8_t> record = hostdata::RecordBuffer(hostdata::UserFile);
  // Names are stored in upper case; what the sysop typed is tried as typed first.
  if (hostdata::FindUser(typedName, record.data()) == 0 &&
      hostdata::FindUser(console::UpperCase(typedName), record.data()) == 0) {
    return End("** /TEST: no user of that name: " + typedName + " **", platform::kExitRefused);
  }
  const std::string name = hostdata::UserName(record.data());
  const std::string addressee = rules::ReportAddressee(Rules);
  if (addressee.empty()) {
    return End("** /TEST mails to the report's addressee, and GLENTARO.CFG names none **", platform::kExitRefused);
  }

  // The notice the rules give the user, whatever MAIL can take tonight: mailing the test says that.
  rules::Facts facts = RuleFacts;
  facts.mail = rules::PostingFacts{};
  const std::vector<rules::TimelineStep> steps =
      rules::UserTimeline(rules::AccessOf(record.data()), hostdata::Today(), Rules, facts);
  const rules::TimelineStep* next = rules::NextNotice(steps);
  if (next == nullptr) {
    const bool exempt = !steps.empty() && steps.back().kind == rules::StepKind::kExempt;
    return End("** /TEST: " + name + (exempt ? " is exempt in GLENTARO.INI and gets no notice **"
                                             : " gets no notice from the rules and notice files as they are **"),
               platform::kExitRefused);
  }
  const std::string fileName = rules::NoticeFileName(next->definition, next->noticeDays);
  const std::vector<std::string> lines = NoticeTextFor(name, fileName, next->noticeDays, next->date);
  // The notice's own subject in fewer words, so that the day count keeps its place after "TEST: ".
  const std::string subject =
      kTestSubjectPrefix + std::string("Notice of Acct. Exp. in ") + console::NumberText(next->noticeDays) + " days.";
  const std::string what = "Test notice " + fileName + " of " + name + ", due " + hostdata::DateWords(next->date);
  if (DryRun) {
    platform::WriteLn("Dry run: " + what + ", would be mailed to " + addressee + " on " + kMail + ":");
    platform::WriteLn("  Subject: " + subject.substr(0, 40));
    for (const std::string& line : lines) platform::WriteLn("  " + line);
    hostdata::CloseUserFiles();
    hostdata::CloseHostFiles();
    return platform::kExitNormal;
  }
  BeginJournalRun("test", switches, 0);
  const int64_t entry = JournalTestNotice(name, next->noticeDays, kMail, addressee);
  int32_t number = 0;
  if (!MailText(addressee, subject, lines, &number)) {
    JournalNote(entry, kNoteNotMailed);
    return End("** " + what + ", could not be mailed to " + addressee + " on " + kMail + " **", platform::kExitRefused);
  }
  if (platform::FailurePending()) return platform::kExitHostFile;   // nothing confirmed that the base may not hold
  JournalMessage(entry, number);
  return End(what + ", mailed to " + addressee + " on " + kMail + ".", platform::kExitNormal);
}

}  // namespace run
