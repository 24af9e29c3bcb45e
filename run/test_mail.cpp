// glentaro /TEST=NAME (see test_mail.h).
#include "run/test_mail.h"

#include <vector>

#include "console/console.h"
#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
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

[[noreturn]] void End(const std::string& line, int code) {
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
  platform::Terminate(code);
}

}  // namespace

void MailTestNotice(const std::string& typedName, std::string_view switches) {
  std::vector<uint8_t> record = hostdata::RecordBuffer(hostdata::UserFile);
  // Names are stored in upper case; what the sysop typed is tried as typed first.
  if (hostdata::FindUser(typedName, record.data()) == 0 &&
      hostdata::FindUser(console::UpperCase(typedName), record.data()) == 0) {
    End("** /TEST: no user of that name: " + typedName + " **", 1);
  }
  const std::string name = hostdata::UserName(record.data());
  const std::string addressee = rules::ReportAddressee(Rules);
  if (addressee.empty()) End("** /TEST mails to the report's addressee, and GLENTARO.CFG names none **", 1);

  // The notice the rules give the user, whatever MAIL can take tonight: mailing the test says that.
  rules::Facts facts = RuleFacts;
  facts.mail = rules::PostingFacts{};
  const std::vector<rules::TimelineStep> steps =
      rules::UserTimeline(rules::AccessOf(record.data()), hostdata::Today(), Rules, facts);
  const rules::TimelineStep* next = rules::NextNotice(steps);
  if (next == nullptr) {
    const bool exempt = !steps.empty() && steps.back().kind == rules::StepKind::kExempt;
    End("** /TEST: " + name + (exempt ? " is exempt in GLENTARO.INI and gets no notice **"
                                      : " gets no notice from the rules and notice files as they are **"),
        1);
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
    platform::Terminate(0);
  }
  BeginJournalRun("test", switches, 0);
  const int64_t entry = JournalTestNotice(name, next->noticeDays, kMail, addressee);
  int32_t number = 0;
  if (!MailText(addressee, subject, lines, &number)) {
    JournalNote(entry, kNoteNotMailed);
    End("** " + what + ", could not be mailed to " + addressee + " on " + kMail + " **", 1);
  }
  JournalMessage(entry, number);
  End(what + ", mailed to " + addressee + " on " + kMail + ".", 0);
}

}  // namespace run
