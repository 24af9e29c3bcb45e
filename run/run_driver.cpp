// The expiration run: start-up, command line, the walk over every user, the report decision,
// the closing lines and the exit codes (see run_driver.h).
#include "run/run_driver.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "console/command_line.h"
#include "console/console.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/cp437.h"
#include "platform/dos_file.h"
#include "platform/exit_codes.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "posting/find_message.h"
#include "posting/posting.h"
#include "rules/decision.h"
#include "rules/rule_file.h"
#include "run/clock_guard.h"
#include "run/expiration.h"
#include "run/installation_check.h"
#include "run/journal.h"
#include "run/journal_plan.h"
#include "run/look_ahead.h"
#include "run/night_facts.h"
#include "run/notice.h"
#include "run/plan_pass.h"
#include "run/read_command.h"
#include "run/report.h"
#include "run/run_log.h"
#include "run/settle.h"
#include "run/test_mail.h"
#include "run/undo.h"

namespace run {

bool ForceReport = false;
bool ChangesMade = false;
bool DryRun = false;
bool Quiet = false;
rules::RuleConfig Rules;
rules::Facts RuleFacts;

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

void AppendTwoDigits(std::string& text, int value) {
  value %= 100;
  text += static_cast<char>('0' + value / 10);
  text += static_cast<char>('0' + value % 10);
}

constexpr console::Switch kSwitchUndo = console::Switch::kUndo;
constexpr console::Switch kSwitchHistory = console::Switch::kHistory;
constexpr console::Switch kSwitchRuns = console::Switch::kRuns;

const std::vector<console::SwitchSpelling> kSwitches = {
    {"/FORCE", console::Switch::kForce},   {"/BIOS", console::Switch::kBios},
    {"/?", console::Switch::kHelp},        {"/HELP", console::Switch::kHelp},
    {"-h", console::Switch::kHelp},        {"--help", console::Switch::kHelp},
    {"--version", console::Switch::kVersion},
    {"/DRY", console::Switch::kDry},       {"--dry-run", console::Switch::kDry},
    {"/YES", console::Switch::kYes},       {"--yes", console::Switch::kYes},
    {"/LIMIT=", console::Switch::kLimit},  {"--limit=", console::Switch::kLimit},
    {"/QUIET", console::Switch::kQuiet},   {"-q", console::Switch::kQuiet},
    {"--quiet", console::Switch::kQuiet},
    {"/UNDO", kSwitchUndo},                {"/UNDO=", kSwitchUndo},
    {"/HISTORY=", kSwitchHistory},         {"/RUNS", kSwitchRuns},
    {"/READ=", console::Switch::kRead},    {"/TEST=", console::Switch::kTest},
};

// The share of the users in the tree, in percent, above which a night's deletions stop the
// run (changes: 2.5 times as much), and the counts below which it never stops.
constexpr uint32_t kDefaultLimitPercent = 10;
constexpr uint32_t kLeastDeletionsStopped = 21;
constexpr uint32_t kLeastChangesStopped = 51;

bool GoAhead = false;                          // /YES
uint32_t LimitPercent = kDefaultLimitPercent;  // /LIMIT=P
bool Undoing = false;                          // /UNDO, /UNDO=N, /UNDO=N:NAME
UndoRequest Undo;
bool ListingRuns = false;                      // /RUNS
bool ListingHistory = false;                   // /HISTORY=NAME
std::string HistoryName;
std::string SwitchesGiven;                     // as the journal keeps them
bool Reading = false;                          // /READ=SUB, /READ=SUB:N
std::string ReadValue;
std::string TestName;                          // /TEST=NAME: "" for none

// Every way the run ends (EndRun). kGoOn: the next stage follows.
enum class Way : uint8_t {
  kGoOn,
  kNormal,    // the night or the undo done: the journal's "normal", the log's last line
  kStopped,   // by the limit on mass action or the clock guard, before anything was changed
  kDone,      // a command of its own (help, /RUNS, /READ, /TEST) or an end before any change
              // that has said and closed what it had to: only the exit code is left
  kFailure,   // the program's failure (platform/failure.h), kept where it was met
  kSignal,    // asked for by SIGINT (Ctrl-Break), SIGTERM or SIGHUP, acted on at a safe point
};

struct Ending {
  Way way = Way::kGoOn;
  int exitCode = platform::kExitNormal;
  const char* journalEnd = nullptr;   // how the run's row ends: "normal", the limit (none before the row)
};

constexpr Ending kGoOn{};
constexpr Ending kFailed{Way::kFailure, platform::kExitHostFile, nullptr};

Ending Done(int exitCode) { return Ending{Way::kDone, exitCode, nullptr}; }

// The next stage follows while the night goes on and no failure is kept.
bool GoesOn(const Ending& end) { return end.way == Way::kGoOn && !platform::FailurePending(); }

// A switch whose value is refused: its line on standard error, exit code 1.
Ending Refused(const std::string& argument, const char* why) {
  console::RefuseArgument("glentaro", argument, why);
  return Done(platform::kExitRefused);
}

// The journal's switches: false for any other. A value refused leaves its end in end.
bool TakeJournalSwitch(const console::GivenSwitch& g, Ending& end) {
  if (g.id == kSwitchUndo) {
    Undoing = true;
    Undo = UndoRequest{};
    if (!g.value.empty() && !ParseUndoValue(g.value, Undo)) {
      end = Refused("/UNDO=" + g.value, "/UNDO= takes a run number, or N:NAME, in");
    }
    return true;
  }
  if (g.id == kSwitchHistory) {
    if (!platform::Utf8ToCp437(g.value, HistoryName)) HistoryName = g.value;
    hostdata::Trim(HistoryName);
    if (HistoryName.empty()) end = Refused("/HISTORY=", "/HISTORY= takes a user name in");
    ListingHistory = true;
    return true;
  }
  if (g.id == kSwitchRuns) {
    ListingRuns = true;
    return true;
  }
  return false;
}

// Reads the switches: any argument that is none of them ends the program, before any file is
// opened. The help and the version come after the others, so "/HELP /BIOS" shows the help
// through BIOS writes.
Ending ReadCommandLine(int argc, char** argv) {
  std::vector<console::GivenSwitch> given;
  if (!console::ParseSwitches(argc, argv, kSwitches, "glentaro", given)) return Done(platform::kExitRefused);
  for (int i = 1; i < argc; ++i) SwitchesGiven += (i > 1 ? " " : "") + std::string(argv[i]);
  for (const console::GivenSwitch& g : given) {
    Ending refused;
    if (TakeJournalSwitch(g, refused)) {
      if (refused.way != Way::kGoOn) return refused;
      continue;
    }
    switch (g.id) {
      case console::Switch::kForce: ForceReport = true; break;
      case console::Switch::kBios: platform::SetBiosWrites(true); break;
      case console::Switch::kDry: DryRun = true; break;
      case console::Switch::kYes: GoAhead = true; break;
      case console::Switch::kQuiet: Quiet = true; break;
      case console::Switch::kTest: {
        if (!platform::Utf8ToCp437(g.value, TestName)) TestName = g.value;
        hostdata::Trim(TestName);
        if (TestName.empty()) return Refused("/TEST=", "/TEST= takes a user name in");
        break;
      }
      case console::Switch::kRead:
        Reading = true;
        ReadValue = g.value;
        break;
      case console::Switch::kLimit: {
        const bool digits = !g.value.empty() && g.value.size() <= 3 &&
                            g.value.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoul(g.value) > 100) {
          return Refused("/LIMIT=" + g.value, "the limit must be a percentage 0..100 in");
        }
        LimitPercent = static_cast<uint32_t>(std::stoul(g.value));
        break;
      }
      case console::Switch::kHelp:
      case console::Switch::kVersion:
      case console::Switch::kUndo:      // taken above, with the journal's switches
      case console::Switch::kHistory:
      case console::Switch::kRuns:
      case console::Switch::kCheck:     // glentcfg's; not in glentaro's table
        break;
    }
  }
  if (console::HasSwitch(given, console::Switch::kVersion)) {
    console::ShowVersion("glentaro");
    return Done(platform::kExitNormal);
  }
  if (console::HasSwitch(given, console::Switch::kHelp)) {
    console::ShowHelp();
    return Done(platform::kExitNormal);
  }
  return kGoOn;
}

// What tonight's walk would do, counted before anyone is changed.
struct Tonight {
  uint32_t users = 0;
  uint32_t changes = 0;
  uint32_t deletions = 0;
};

void CountDecision(uint8_t* record, uint32_t recordNo, void* context) {
  Tonight& tonight = *static_cast<Tonight*>(context);
  ++tonight.users;
  const rules::Decision decision = rules::Decide(record, hostdata::Today(), Rules, RuleFacts);
  if (!DryRun) PlanUser(record, recordNo, decision);
  NoteUserForLookAhead(record);
  if (decision.action == rules::Action::kChange) ++tonight.changes;
  if (decision.action == rules::Action::kDelete) ++tonight.deletions;
}

// The line that stops the run, "" when tonight stays within the limit.
std::string LimitLine(const Tonight& tonight) {
  const uint64_t users = tonight.users;
  const bool tooManyDeletions = tonight.deletions >= kLeastDeletionsStopped &&
                                uint64_t{tonight.deletions} * 100 > users * LimitPercent;
  const bool tooManyChanges = tonight.changes >= kLeastChangesStopped &&
                              uint64_t{tonight.changes} * 200 > users * LimitPercent * 5;
  if (!tooManyDeletions && !tooManyChanges) return "";
  const std::string of = " of " + console::NumberText(static_cast<int32_t>(users));
  const std::string deletions = "delete " + console::NumberText(static_cast<int32_t>(tonight.deletions));
  const std::string changes = "change " + console::NumberText(static_cast<int32_t>(tonight.changes));
  // Both at once would not fit on one row as the single cases are put.
  if (tooManyDeletions && tooManyChanges) {
    return "** Stopped: would " + deletions + ", " + changes + of + "; run with /YES to go ahead **";
  }
  return "** Stopped: tonight would " + (tooManyDeletions ? deletions : changes) + of +
         " users; run with /YES to go ahead **";
}

std::string TonightText(const Tonight& tonight) {
  return "Tonight: " + console::NumberText(static_cast<int32_t>(tonight.changes)) + " to change and " +
         console::NumberText(static_cast<int32_t>(tonight.deletions)) + " to delete of " +
         console::NumberText(static_cast<int32_t>(tonight.users)) + " users.";
}

std::string SummaryText() {
  return console::NumberText(static_cast<int32_t>(Counts.visited)) + " users visited, " +
         console::NumberText(static_cast<int32_t>(Counts.changed)) + " changed, " +
         console::NumberText(static_cast<int32_t>(Counts.deleted)) + " deleted, " +
         console::NumberText(static_cast<int32_t>(Counts.mailed)) + " mailed, " +
         console::NumberText(static_cast<int32_t>(Counts.failed)) + " failed.";
}

// A line on the screen and in the log; a failure goes where every line that says something was
// not done goes (ReportNotDone).
void ShowAndLog(const std::string& text, uint32_t colourOffset, bool failure = false) {
  if (failure) return ReportNotDone(text);
  WriteLogLine(TimeText() + "  " + text);
  if (colourOffset != 0) platform::TextColor(hostdata::HostColour(colourOffset));
  platform::Write(text);
  platform::WriteLn();
  platform::TextColor(hostdata::HostColour(hostdata::kColourNormal));
}

// What a dry run would have written: the log lines, the report and the notices. They are put
// out as plain lines after the screen, where a long line stays whole, a block at a time.
void ShowDryRunResult(bool posting, const std::string& reportSub, const std::string& addressee) {
  platform::RestoreTerminal();
  std::string text;
  const auto put = [&text](const std::string& line) {
    text += platform::Cp437ToUtf8(line) + "\n";
    if (text.size() >= 65536) {
      std::fputs(text.c_str(), stdout);
      text.clear();
    }
  };
  const auto putAll = [&put](const LineSpool& spool, const std::string& indent) {
    LineReader reader = ReadLines(spool);
    std::string line;
    while (NextLine(reader, line)) put(indent + line);
  };
  put("");
  put("Dry run: nothing was written. GLENTARO.LOG would get these lines:");
  putAll(HeldLogLines(), "");
  put("");
  if (posting) {
    put("The report that would be posted to " + addressee + " on subboard " + reportSub + ":");
    for (const std::vector<std::string>& message : ReportMessages()) {
      for (const std::string& line : message) put("  " + WithoutColourCodes(line));
    }
  } else {
    put("No report would be posted.");
  }
  put("");
  if (NoticesWouldMail().count == 0) {
    put("No notice would be mailed.");
  } else {
    put("Notices that would be mailed in MAIL:");
    putAll(NoticesWouldMail(), "  ");
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// An early end, before the screen was cleared: the line at the cursor, the log line, exit 1.
// The second line says which file and why, as the layer that failed recorded it.
Ending EndEarly(const char* screenLine, const char* logText, const std::string& whyLine) {
  platform::WriteFailureLine(screenLine);
  if (!whyLine.empty()) platform::WriteFailureLine(whyLine);
  WriteLogLine(TimeText() + logText);
  if (!whyLine.empty()) WriteLogLine(TimeText() + whyLine);
  CloseRunLog();
  return Done(platform::kExitRefused);
}

void VisitUser(uint8_t* record, uint32_t recordNo, hostdata::TreeWalk& walk, void*) {
  JournalWalkMeets(record, hostdata::UserFile.RecordSize, recordNo);
  ProcessUser(record, recordNo, &walk);
}

// The journal refused before any change: the program's failure, whose line names GLENTARO.DB
// and why ("** GLENTARO.DB: ... -- Terminating **"), exit code 1.
Ending JournalRefused(const std::string& text) {
  platform::Failure failure;
  failure.kind = platform::FailureKind::kJournal;
  failure.file = platform::DescribePath(kJournalName, 0, text);
  failure.what = text;
  platform::NoteFailure(failure);
  return kFailed;
}

std::string NoJournalHere() { return std::string(kJournalName) + ": there is no journal in this directory"; }

// /RUNS and /HISTORY=NAME: plain lines on standard output from the journal, read only.
Ending ShowJournalListing() {
  if (!OpenJournalReadOnly()) return JournalRefused(JournalFailureLine());
  if (!JournalIsOpen()) return JournalRefused(NoJournalHere());
  // A history names the definitions a change wrote when the host's configuration can be read.
  const bool named = ListingHistory && hostdata::OpenHostFiles(1);
  const std::vector<std::string> lines = ListingRuns ? RunsLines() : HistoryLines(HistoryName, named);
  if (named) hostdata::CloseHostFiles();
  if (!JournalFailureLine().empty()) return JournalRefused(JournalFailureLine());
  if (platform::FailurePending()) return kFailed;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  platform::RestoreTerminal();
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  CloseJournal();
  return Done(platform::kExitNormal);
}

JournalCounts CountsForJournal() {
  JournalCounts counts;
  counts.visited = Counts.visited;
  counts.changed = Counts.changed;
  counts.deleted = Counts.deleted;
  counts.mailed = Counts.mailed;
  counts.failed = Counts.failed;
  return counts;
}

// The report's lines: sent, or not and why (whyLine, "" for no second line).
void ShowReportResult(bool sent, const std::string& reportSub, const std::string& addressee,
                      const std::string& whyLine) {
  platform::WriteLn();
  if (!sent) {
    ReportNotDone("** Unable to send report on subboard " + reportSub + ".", whyLine);
    return;
  }
  const std::string text = "Sent report to " + addressee + " on subboard " + reportSub + ".";
  WriteLogLine(TimeText() + "  " + text);
  platform::TextColor(hostdata::HostColour(hostdata::kColourDate));
  platform::Write(text);
  platform::WriteLn();
}

}  // namespace

std::string TimeText() {
  hostdata::PackedTime now = hostdata::TimeNow();
  std::string text;
  AppendTwoDigits(text, now.hour);
  text += ':';
  AppendTwoDigits(text, now.minute);
  return text;
}

bool ShouldPostReport(bool changesMade, bool forceReport, const std::string& reportSub,
                      const std::string& addressee) {
  if (changesMade) return !reportSub.empty() && !addressee.empty();
  return forceReport;
}

void WalkUsers(uint32_t root) {
  if (root == 0) return;
  // The walk keeps every record's parent, so that a deletion need not search from the root.
  hostdata::WalkTree(hostdata::UserFile, root, hostdata::kUserNameOfs, hostdata::kNameCapacity,
                     hostdata::CurrentUser.data(), hostdata::UserTreeWatch, VisitUser, nullptr);
}

namespace {

// What the stages of a night hand on to each other and to its end.
struct Night {
  int64_t undoRun = 0;       // the run an undo undoes
  uint32_t root = 0;         // USER.SL2's root, as the plan found it
  Tonight tonight;           // what the plan counted
  JournalCounts counts;      // as the journal's end of the run keeps them
  // The report: where it goes, and whether a dry run shows it.
  std::string reportSub;
  std::string addressee;
  bool showReport = false;
};

[[noreturn]] void EndBySignal(int signal);

// The layers started in their order, and the switches' state as at every start.
void StartLayers() {
  platform::ScreenInit();
  platform::InstallSignalHandlers();
  platform::SetSignalEnd(EndBySignal);
  platform::SetBreakChecking(true);
  console::SetProgram(console::Program::kGlentaro);
  hostdata::DetectMultitasker();
  hostdata::SharedFileInit();
  // A lock held for the whole of its waits costs the run one wait, not one per user.
  hostdata::DeclineAfterLockTimeout = true;
  hostdata::HostFilesInit();
  hostdata::UserFileInit();
  posting::PostingInit();

  ForceReport = false;
  ChangesMade = false;
  DryRun = false;
  Quiet = false;
  platform::SetBiosWrites(false);
  Undoing = ListingRuns = ListingHistory = Reading = false;
  TestName.clear();
  SwitchesGiven.clear();
}

// /RUNS, /HISTORY=NAME and /READ=SUB: commands of their own, which end the program.
Ending RunCommandOfItsOwn() {
  if (ListingRuns || ListingHistory) return ShowJournalListing();
  if (Reading) return Done(ReadMessages(ReadValue));
  return kGoOn;
}

// Open: the run log, the rules, the host's files and the journal, and what the night knows
// before it begins (the notice files, the journal's earlier nights), then the run's own row.
// /TEST is done here. Nothing is changed yet: a run that could not keep its journal changes
// nothing.
Ending OpenNight(Night& night) {
  // Behind the dry run's leaving out of every write, the file layer refuses any write that was
  // missed.
  platform::SetWritesRefused(DryRun);
  if (!OpenRunLog()) return kFailed;
  if (!rules::LoadRules(Rules)) {
    return EndEarly("** Unable to open GLENTARO.CFG -- Terminating **",
                    "  ** Unable to open GLENTARO.CFG -- Terminating **", rules::RuleLoadFailureLine());
  }
  // Without its exemptions the run would treat the sysop's own account as any other.
  if (!rules::LoadOptions(RuleFacts.options)) {
    return EndEarly("** Unable to read GLENTARO.INI -- Terminating **",
                    "  ** Unable to read GLENTARO.INI -- Terminating **", rules::OptionsFailureLine());
  }
  for (const rules::OptionsProblem& problem : RuleFacts.options.problems) {
    WriteLogLine(TimeText() + "  ** " + rules::ProblemLine(problem) + " **");
  }
  bool opened = hostdata::OpenHostFiles(1 | 2);
  if (opened && !hostdata::OpenUserFiles()) {
    hostdata::CloseHostFiles();
    opened = false;
  }
  // A CONFIG.SL2 of another version, a USER.SL2 whose header is damaged: the program's failure.
  if (!opened && platform::FailurePending()) return kFailed;
  if (!opened) {
    return EndEarly("Error -- Problem Opening SL data files!", "  ** Error Opening SL data files! -- Terminating ** ",
                    hostdata::OpenFailureLine());
  }
  SayWhereEveryoneMayWrite();
  // A dry run only reads the journal (for the notices mailed today and what an undo would find),
  // and without it reads nothing. An undo needs a journal to undo from, and trusts what it holds
  // only when the whole of it is sound.
  if (Undoing && !JournalExists()) return JournalRefused(NoJournalHere());
  if (!(DryRun ? OpenJournalReadOnly(Undoing) : OpenJournal(Undoing))) {
    return JournalRefused(JournalFailureLine());
  }
  // What tonight's decisions know beyond the rules: the notice files, and from the journal the
  // last night a run walked the users and the warnings mailed.
  RuleFacts.notices = rules::NoticeFilesHere();
  RuleFacts.lastRunDay = LastWalkDay();
  // Only a hold asks which warnings went out; a journal of many nights need not be read for less.
  if (RuleFacts.options.minimumNotice > 0) WarningsMailed(RuleFacts.warnings);
  if (!TestName.empty()) return Done(MailTestNotice(TestName, SwitchesGiven));
  if (Undoing) {
    std::string whyNot = NoJournalHere();
    night.undoRun = JournalIsOpen() ? UndoTarget(Undo, whyNot) : 0;
    if (night.undoRun == 0) return JournalRefused(whyNot);
  }
  // Before the run's own row, which would carry a wrong date into the journal and prune by it.
  if (!Undoing && !GuardClock(GoAhead)) return Ending{Way::kStopped, platform::kExitStopped, nullptr};
  BeginJournalRun(Undoing ? "undo" : "run", SwitchesGiven, night.undoRun);
  SetJournalCountsSource(CountsForJournal);
  // What each posting is about to write is kept with its message's entry, before it writes.
  if (!DryRun) posting::SetPostingIntentHook(KeepPostingIntent, nullptr);
  return kGoOn;
}

// The night's screen (the banner, the multitasker's line), then what a run cut off by a kill
// left, settled before this run writes to the host files: an undo needs to know what that run
// did; a run also finishes what it left.
Ending BeginNight() {
  platform::ClrScr();
  platform::TextColor(7);
  BeginReport();
  if (!Quiet) console::ShowBanner();
  uint8_t kind = hostdata::MultitaskerKind <= 5 ? hostdata::MultitaskerKind : 0;
  WriteLogLine(TimeText() + "  Running under " + kMultitaskerWords[kind].logWord);
  if (kMultitaskerWords[kind].screenLine != nullptr && !Quiet) {
    platform::Write(kMultitaskerWords[kind].screenLine);
    platform::WriteLn();
  }
  const std::vector<JournalRun> cutOff = CutOffRuns();
  if (!DryRun) {
    SettleCutOffEntries(cutOff);
    if (!Undoing) FinishCutOffRuns(cutOff);
  } else {
    for (const JournalRun& run : cutOff) platform::WriteLn(CutOffLine(run));
  }
  return kGoOn;
}

// Plan: what else the night depends on, read as the walk will find it (after what a cut-off run
// left is settled): whether MAIL and the report's subboard can take their messages, ALIAS.SL2
// usable; then what tonight would do by the rules alone, over the whole tree, before anyone is
// changed, for the limit and for the journal's plan (so with /YES too). The walk that follows
// decides again from what it reads, since the host's nodes may change records in between.
Ending PlanNight(Night& night) {
  ReadNightFacts(RuleFacts, rules::ReportSub(Rules));
  night.root = hostdata::UserTreeRoot();
  VisitTreeUsers(night.root, CountDecision, &night.tonight);
  if (platform::FailurePending()) return kFailed;
  if (DryRun) {
    platform::WriteLn();
    platform::WriteLn(TonightText(night.tonight));
  }
  return kGoOn;
}

// Limit: a night over the limit on mass action stops before anything is changed, unless /YES
// says to go ahead (a dry run goes on as /YES would). Going ahead, the plan is kept in the
// journal.
Ending KeepLimit(const Night& night) {
  const std::string overLimit = LimitLine(night.tonight);
  const std::string stop = GoAhead ? std::string() : overLimit;
  if (!stop.empty()) {
    platform::WriteLn();
    ShowAndLog(stop, hostdata::kColourFailed, true);
    if (!DryRun) return Ending{Way::kStopped, platform::kExitStopped, "stopped by the limit on mass action"};
    platform::WriteLn("Dry run: going on as /YES would.");
  } else if (DryRun) {
    platform::WriteLn(overLimit.empty() ? "Within the limit on mass action."
                                        : "Over the limit on mass action; going on as /YES says.");
  }
  if (!DryRun) CommitRunPlan();
  return kGoOn;
}

void ShowColumnHeader() {
  platform::WriteLn();
  platform::TextColor(hostdata::HostColour(hostdata::kColourHeaderFg));
  platform::TextBackground(hostdata::HostColour(hostdata::kColourHeaderBg));
  platform::Write(kColumnHeader);
  platform::WriteLn();
  platform::TextBackground(0);
  platform::TextColor(hostdata::HostColour(hostdata::kColourNormal));
  platform::Window(1, platform::WhereY(), platform::kScreenColumns, 23);
}

// The undo's walk over the run's entries, and its lines; exit code 4 when it kept users.
Ending UndoNight(Night& night) {
  const std::string what = "Undo of run " + std::to_string(night.undoRun) +
                           (Undo.name.empty() ? std::string() : " for " + Undo.name);
  WriteLogLine(TimeText() + "  " + what + ".");
  UndoSummary summary;
  const JournalCounts undone = UndoRun(night.undoRun, Undo, summary);
  if (platform::FailurePending()) return kFailed;
  ReportLockedOutFiles();
  ShowAndLog(what + ": " + std::to_string(undone.changed) + " changed back, " + std::to_string(undone.restored) +
                 " restored, " + std::to_string(undone.failed) + " kept.",
             0);
  for (const std::string& line : UndoSummaryLines(night.undoRun, summary)) ShowAndLog(line, 0);
  // The journal's "kept" of an undo are the users it could not give back; those the run never
  // came to are not among them.
  night.counts = undone;
  night.counts.failed = summary.owed - summary.givenBack;
  return Ending{Way::kNormal, summary.givenBack == summary.owed ? platform::kExitNormal : platform::kExitUndoKept,
                "normal"};
}

// Walk: every user in name order, decided, applied and shown; then the line of nights missed.
Ending WalkNight(const Night& night) {
  WalkUsers(night.root);
  MailQueuedNotices();
  if (platform::FailurePending()) return kFailed;
  const int32_t missed = RuleFacts.MissedNights(hostdata::Today());
  if (missed > 0) {
    ShowAndLog("Last run " + std::to_string(missed + 1) + " nights ago: " + std::to_string(Counts.late) +
                   (Counts.late == 1 ? " warning" : " warnings") + " mailed late",
               0);
  }
  return kGoOn;
}

// Report: posted when the night calls for it, journaled around its posting; then the summary.
Ending PostReport(Night& night) {
  night.reportSub = rules::ReportSub(Rules);
  night.addressee = rules::ReportAddressee(Rules);
  const bool posting = ShouldPostReport(ChangesMade, ForceReport, night.reportSub, night.addressee);
  if (posting) AddLookAhead();
  if (posting && !RuleFacts.report.canTake) {
    // The report's subboard could not take it when the run began: it is not tried.
    ShowReportResult(false, night.reportSub, night.addressee, RuleFacts.report.why);
  } else if (posting && DryRun) {
    ShowReportResult(true, night.reportSub, night.addressee, "");
  } else if (posting) {
    const bool sent = PostJournaledReport(night.reportSub, night.addressee);
    if (platform::FailurePending()) return kFailed;
    ShowReportResult(sent, night.reportSub, night.addressee, ReportFailureLine());
    if (!sent) {
      WriteLogLine(TimeText() + "  ** Not as foreseen: subboard " + night.reportSub +
                   " could take the report when the run began **");
    }
  }
  platform::TextColor(hostdata::HostColour(hostdata::kColourNormal));
  ReportLockedOutFiles();
  ShowAndLog(SummaryText(), 0);
  night.counts = CountsForJournal();
  // A dry run shows the report only when it would go out.
  night.showReport = posting && RuleFacts.report.canTake;
  return Ending{Way::kNormal, platform::kExitNormal, "normal"};
}

// The end at the program's failure: its line on the screen, its last words for the exit steps
// (the log's last line, the run's row in the journal), its exit code.
[[noreturn]] void EndForFailure() { platform::EndWithFailure(platform::PendingFailure()); }

// The one end of every way out of a run. The exit steps write the end of a failure or a signal
// (the log's last line, the run's row in the journal) from the program's last words.
[[noreturn]] void EndRun(const Ending& end, const Night& night) {
  if (platform::FailurePending()) EndForFailure();
  const bool normal = end.way == Way::kNormal;
  if (normal || end.way == Way::kStopped) {
    if (end.journalEnd != nullptr) EndJournalRun(end.journalEnd, night.counts);
    // The journal could not fold the night in: that is the end.
    if (platform::FailurePending()) EndForFailure();
    hostdata::CloseUserFiles();
    hostdata::CloseHostFiles();
    if (normal) WriteLogLine(TimeText() + "  Normal Termination.  Glentaro Shutdown.");
    CloseRunLog();
    if (platform::FailurePending()) EndForFailure();   // the log's last line could not be written
  }
  if (normal) {
    platform::Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
    platform::GotoXY(1, 24);
    if (DryRun) ShowDryRunResult(night.showReport, night.reportSub, night.addressee);
  }
  platform::Terminate(end.exitCode);
}

// A signal's end, where the screen or the keyboard acts on it (platform::SetSignalEnd).
[[noreturn]] void EndBySignal(int signal) {
  EndRun(Ending{Way::kSignal, platform::ExitCodeForSignal(signal), nullptr}, Night{});
}

}  // namespace

void RunMain(int argc, char** argv) {
  StartLayers();
  Night night;
  Ending end = ReadCommandLine(argc, argv);
  if (GoesOn(end)) end = RunCommandOfItsOwn();
  if (GoesOn(end)) end = OpenNight(night);
  if (GoesOn(end)) end = BeginNight();
  if (GoesOn(end) && !Undoing) end = PlanNight(night);
  if (GoesOn(end) && !Undoing) end = KeepLimit(night);
  if (GoesOn(end)) ShowColumnHeader();
  if (GoesOn(end)) end = Undoing ? UndoNight(night) : WalkNight(night);
  if (GoesOn(end)) end = PostReport(night);
  EndRun(end, night);
}

}  // namespace run
