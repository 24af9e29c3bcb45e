// The expiration run: start-up, command line, the walk over every user, the report decision,
// the closing lines and the exit codes (see run_driver.h).
#include "run/run_driver.h"

#include <cstdio>

#include "console/console.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "posting/posting.h"
#include "run/expiration.h"
#include "run/run_log.h"

namespace run {

bool ForceReport = false;
bool ChangesMade = false;
rules::RuleConfig Rules;

namespace {

constexpr const char* kColumnHeader =
    " UserName                    Access Definition    Expiration           Action ";

struct MultitaskerWords {
  const char* logWord;
  const char* screenLine;   // nullptr: nothing on the screen
};
constexpr MultitaskerWords kMultitaskerWords[] = {
    {"Dos.", nullptr},
    {"DoubleDos.", "Running under DoubleDos."},
    {"DesqView.", "Running under DesqView."},
    {"Windows.", "Running under Windows."},
    {"Windows/386.", "Running under Windows/386."},
    {"OS/2!!", "Running under OS/2!"},
};

std::string TwoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}

void ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i <= 2 && i < argc; ++i) {
    std::string argument = console::UpperCase(argv[i]);
    if (argument == "/FORCE") ForceReport = true;
    if (argument == "/BIOS") platform::SetBiosWrites(true);
  }
  if (argc > 1) {
    std::string first = console::UpperCase(argv[1]);
    if (first == "/?" || first == "/HELP") console::ShowHelp();
  }
}

// An early end, before the screen was cleared: the line at the cursor, the log line, exit 1.
[[noreturn]] void EndEarly(const char* screenLine, const char* logText) {
  platform::Write(screenLine);
  platform::WriteLn();
  WriteLogLine(TimeText() + logText);
  CloseRunLog();
  platform::Terminate(1);
}

void VisitUser(uint8_t* record, uint32_t recordNo, void*) { ProcessUser(record, recordNo); }

void ShowReportResult(bool sent, const std::string& reportSub, const std::string& addressee) {
  std::string text;
  if (sent) {
    text = "Sent report to " + addressee + " on subboard " + reportSub + ".";
    WriteLogLine(TimeText() + "  " + text);
    platform::TextColor(hostdata::HostColour(hostdata::kColourDate));
  } else {
    text = "** Unable to send report on subboard " + reportSub + ".";
    WriteLogLine(TimeText() + "  " + text);
    platform::TextColor(hostdata::HostColour(hostdata::kColourFailed));
  }
  platform::WriteLn();
  platform::Write(text);
  platform::WriteLn();
}

}  // namespace

std::string TimeText() {
  hostdata::PackedTime now = hostdata::TimeNow();
  return TwoDigits(now.hour) + ":" + TwoDigits(now.minute);
}

bool ShouldPostReport(bool changesMade, bool forceReport, const std::string& reportSub,
                      const std::string& addressee) {
  if (changesMade) return !reportSub.empty() && !addressee.empty();
  return forceReport;
}

void WalkUsers(uint32_t root) {
  if (root == 0) return;
  hostdata::WalkTree(hostdata::UserFile, root, hostdata::CurrentUser.data(), VisitUser, nullptr);
}

void RunMain(int argc, char** argv) {
  platform::ScreenInit();
  platform::InstallSignalHandlers();
  platform::SetBreakChecking(true);
  console::SetProgram(console::Program::kGlentaro);
  hostdata::DetectMultitasker();
  hostdata::SharedFileInit();
  hostdata::HostFilesInit();
  hostdata::UserFileInit();
  posting::PostingInit();

  ForceReport = false;
  ChangesMade = false;
  platform::SetBiosWrites(false);
  ParseCommandLine(argc, argv);

  OpenRunLog();
  if (!rules::LoadRules(Rules)) {
    EndEarly("** Unable to open GLENTARO.CFG -- Terminating **",
             "  ** Unable to open GLENTARO.CFG -- Terminating **");
  }
  bool opened = hostdata::OpenHostFiles(1 | 2);
  if (opened && !hostdata::OpenUserFiles()) {
    hostdata::CloseHostFiles();
    opened = false;
  }
  if (!opened) {
    EndEarly("Error -- Problem Opening SL data files!", "  ** Error Opening SL data files! -- Terminating ** ");
  }

  platform::ClrScr();
  platform::TextColor(7);
  BeginReport();
  console::ShowBanner();

  uint8_t kind = hostdata::MultitaskerKind <= 5 ? hostdata::MultitaskerKind : 0;
  WriteLogLine(TimeText() + "  Running under " + kMultitaskerWords[kind].logWord);
  if (kMultitaskerWords[kind].screenLine != nullptr) {
    platform::Write(kMultitaskerWords[kind].screenLine);
    platform::WriteLn();
  }

  platform::WriteLn();
  platform::TextColor(hostdata::HostColour(hostdata::kColourHeaderFg));
  platform::TextBackground(hostdata::HostColour(hostdata::kColourHeaderBg));
  platform::Write(kColumnHeader);
  platform::WriteLn();
  platform::TextBackground(0);
  platform::TextColor(hostdata::HostColour(hostdata::kColourNormal));
  platform::Window(1, platform::WhereY(), platform::kScreenColumns, 23);

  WalkUsers(hostdata::UserTreeRoot());

  const std::string reportSub = rules::ReportSub(Rules);
  const std::string addressee = rules::ReportAddressee(Rules);
  if (ShouldPostReport(ChangesMade, ForceReport, reportSub, addressee)) {
    // Posting changes the message base: an end asked for meanwhile waits until it is done.
    platform::HoldBreak(true);
    bool sent = FinishReport(reportSub, addressee);
    platform::HoldBreak(false);
    ShowReportResult(sent, reportSub, addressee);
  }

  hostdata::CloseUserFiles();
  hostdata::CloseHostFiles();
  WriteLogLine(TimeText() + "  Normal Termination.  Glentaro Shutdown.");
  CloseRunLog();
  platform::Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  platform::GotoXY(1, 24);
  platform::Terminate(0);
}

}  // namespace run
