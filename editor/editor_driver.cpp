// glentcfg's start-up, key loop, save question and closing screen.
#include "editor/editor_driver.h"

#include <string>
#include <vector>

#include "console/command_line.h"
#include "console/console.h"
#include "editor/check_screens.h"
#include "editor/editor_screen.h"
#include "editor/editor_state.h"
#include "editor/field_editor.h"
#include "editor/line_input.h"
#include "editor/nights_chart.h"
#include "editor/options_screen.h"
#include "editor/rule_report.h"
#include "editor/rules_overview.h"
#include "editor/user_listing.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/error_text.h"
#include "platform/exit_codes.h"
#include "platform/failure.h"
#include "platform/keyboard.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "platform/terminal_size.h"

namespace editor {

rules::RuleConfig Rules;
int SourceSet = 0;
int TargetValue = 0;
bool InReportPane = true;
bool OnUpperField = true;

namespace {

constexpr int kHostConfigAndNodes = 1 | 2;
constexpr size_t kAnswerMax = 255;

// The end at the program's failure (a host file that failed or is damaged, CONFIG.SL2 refused):
// its line and its exit code. Nothing when there is none.
void EndOnFailure() {
  if (!platform::FailurePending()) return;
  hostdata::CloseHostFiles();
  platform::EndWithFailure(platform::PendingFailure());
}

// The rule byte of SourceSet; nothing is stored while no set has been chosen.
void StoreRule(int target) {
  if (SourceSet >= 1 && SourceSet <= hostdata::kDefinitionCount) {
    rules::SetChangeTo(Rules, SourceSet, static_cast<uint8_t>(target));
  } else if (SourceSet == kUnknownSet) {
    rules::SetUnknownChangeTo(Rules, static_cast<uint8_t>(target));
  }
}

void ActivateReportPane() {
  InReportPane = true;
  OnUpperField = true;
  HighlightItem(kItemReportPane);
  HighlightItem(kItemSubField);
}

void ChooseSet(int set) {
  if (OnUpperField) {
    if (set == 0) {
      ShowSet(0, Pane::kUpper);
      SourceSet = kUnknownSet;
      TargetValue = rules::UnknownChangeTo(Rules);
    } else {
      SourceSet = set;
      TargetValue = rules::ChangeTo(Rules, set);
      ShowSet(set, Pane::kUpper);
    }
    ShowTarget(TargetValue, Pane::kLower);
  } else if (set == 0) {
    ShowSet(0, Pane::kLower);
    TargetValue = rules::kTargetNone;
    StoreRule(rules::kTargetNone);
  } else if (SourceSet != 0) {
    TargetValue = set;
    StoreRule(set);
    ShowSet(set, Pane::kLower);
  }
}

void EditReportValue() {
  console::SetColors(3, 0);
  if (OnUpperField) {
    std::string sub = EditReportField(ReportField::kSub).substr(0, rules::kReportSubCapacity);
    rules::SetReportSub(Rules, sub);
    // Blanks over the whole field, so nothing of a longer text typed before stays in view.
    sub.resize(rules::kReportSubCapacity + 4, ' ');
    console::WriteAt(24, 12, sub);
    HighlightItem(kItemSubField);
  } else {
    std::string addressee = EditReportField(ReportField::kAddressee).substr(0, rules::kReportAddresseeCapacity);
    rules::SetReportAddressee(Rules, addressee);
    // The field ends at column 39; one blank more stays inside the frame at column 41.
    addressee.resize(rules::kReportAddresseeCapacity + 1, ' ');
    console::WriteAt(15, 13, addressee);
    HighlightItem(kItemAddresseeField);
  }
}

// The seed's line, then why: the sysop has to know whether to free the disk, change the file's
// permissions or look for the directory.
void ReportSaveFailure(uint16_t error) {
  const std::string words = rules::RuleSaveFailureWords();
  platform::WriteFailureLine("ERROR Writing GLENTARO.CFG!");
  platform::WriteFailureLine("  GLENTARO.CFG: " + (words.empty() ? platform::DosErrorText(error) : words) +
                             " (DOS error " + std::to_string(error) + ")");
}

// The editor draws an 80 by 25 screen; in a smaller terminal its panes would be cut and
// overlap, so it says so and ends before drawing anything. A terminal that does not tell its
// size, or output that is no terminal, is taken as it is.
void RefuseSmallTerminal() {
  int columns = 0, rows = 0;
  if (!platform::TerminalSize(columns, rows)) return;
  if (columns >= platform::kScreenColumns && rows >= platform::kScreenRows) return;
  platform::WriteFailureLine("glentcfg needs a terminal of at least " + std::to_string(platform::kScreenColumns) +
                             "x" + std::to_string(platform::kScreenRows) + "; this one is " +
                             std::to_string(columns) + "x" + std::to_string(rows) + ".");
  platform::Terminate(platform::kExitRefused);
}

// glentcfg /CHECK: the findings and the impact of the rules as plain lines; ends the program.
[[noreturn]] void RunCheck() {
  // The check writes nothing: every file is opened for reading only, so that an account that
  // may only read the installation can check it.
  platform::SetWritesRefused(true);
  if (!rules::LoadRules(Rules)) {
    if (rules::RuleLoadFailureCode() != platform::DosError::kFileNotFound) {
      platform::WriteFailureLine(rules::RuleLoadFailureLine());
    }
    platform::WriteFailureLine("Bad or missing GLENTARO.CFG.  Run glentcfg without /CHECK to create one.");
    platform::Terminate(platform::kExitRefused);
  }
  if (!hostdata::OpenHostFiles(kHostConfigAndNodes)) {
    EndOnFailure();
    platform::WriteFailureLine("Error -- Problem Opening SL data files!");
    platform::WriteFailureLine(hostdata::OpenFailureLine());
    // A check that could not look at the host's files found nothing, which is no clean bill.
    platform::Terminate(platform::kExitRefused);
  }
  const HostFacts facts = GatherFacts();
  EndOnFailure();
  if (!facts.optionsFailure.empty()) {
    // Without the options the impact would count the exempt users as any others.
    platform::WriteFailureLine("GLENTARO.INI could not be read; the run would stop on it:");
    platform::WriteFailureLine(facts.optionsFailure);
    hostdata::CloseHostFiles();
    platform::Terminate(platform::kExitRefused);
  }
  const std::vector<rules::Finding> findings = CheckEditedRules(Rules, facts);
  platform::WriteLn("Rule checks of GLENTARO.CFG: " + FindingCount(findings.size()));
  for (const rules::Finding& finding : findings) platform::WriteLn("  " + FindingLine(finding));
  if (facts.usersRead) {
    const hostdata::PackedDate today = hostdata::Today();
    for (const std::string& line : ImpactLines(rules::CountImpact(facts.users, today, Rules, facts.known), Rules, today)) {
      platform::WriteLn(line);
    }
  } else {
    platform::WriteFailureLine("USER.SL2 could not be read; the checks of users and the impact were left out:");
    platform::WriteFailureLine(facts.usersFailure);
  }
  hostdata::CloseHostFiles();
  // Checks left half done end as a failure, whatever they found.
  if (!facts.usersRead) platform::Terminate(platform::kExitRefused);
  platform::Terminate(findings.empty() ? platform::kExitNormal : platform::kExitFindings);
}

bool IsYes(const std::string& answer) { return !answer.empty() && (answer[0] == 'Y' || answer[0] == 'y'); }

void StartUp(int argc, char** argv) {
  console::SetProgram(console::Program::kGlentcfg);
  platform::ScreenInit();
  platform::KeyboardInit();
  platform::InstallSignalHandlers();
  hostdata::DetectMultitasker();
  hostdata::SharedFileInit();
  hostdata::HostFilesInit();
  hostdata::UserFileInit();

  // Any argument that is no switch ends the program here, before any file is opened; the help
  // and the version come after /BIOS, so "/HELP /BIOS" shows the help through BIOS writes.
  static const std::vector<console::SwitchSpelling> kSwitches = {
      {"/BIOS", console::Switch::kBios}, {"/?", console::Switch::kHelp},    {"/HELP", console::Switch::kHelp},
      {"-h", console::Switch::kHelp},    {"--help", console::Switch::kHelp}, {"--version", console::Switch::kVersion},
      {"/CHECK", console::Switch::kCheck}, {"--check", console::Switch::kCheck},
  };
  std::vector<console::GivenSwitch> given;
  if (!console::ParseSwitches(argc, argv, kSwitches, "glentcfg", given)) platform::Terminate(platform::kExitRefused);
  if (console::HasSwitch(given, console::Switch::kBios)) platform::SetBiosWrites(true);
  if (console::HasSwitch(given, console::Switch::kVersion)) {
    console::ShowVersion("glentcfg");
    platform::Terminate(platform::kExitNormal);
  }
  if (console::HasSwitch(given, console::Switch::kHelp)) {
    console::ShowHelp();
    platform::Terminate(platform::kExitNormal);
  }
  if (console::HasSwitch(given, console::Switch::kCheck)) RunCheck();

  RefuseSmallTerminal();
  platform::RequireWholeScreen();

  SourceSet = 0;
  if (!rules::LoadRules(Rules)) {
    // A rule file that is there but cannot be used says why before the offer to replace it; a
    // missing one is the first start, which the question itself names.
    if (rules::RuleLoadFailureCode() != platform::DosError::kFileNotFound) {
      platform::WriteFailureLine(rules::RuleLoadFailureLine());
    }
    platform::Write("Bad or missing GLENTARO.CFG.  Do you wish to create a new one?  ");
    std::string answer = ReadLine(kAnswerMax);
    if (!IsYes(answer)) platform::Terminate(platform::kExitRefused);
    uint16_t error = platform::DosError::kNone;
    if (!rules::CreateRules(Rules, error)) {
      EndOnFailure();   // the old file could not be erased
      ReportSaveFailure(error);
      platform::Terminate(platform::kExitRefused);
    }
  }

  if (!hostdata::OpenHostFiles(kHostConfigAndNodes)) {
    EndOnFailure();
    // Failure lines, as glentaro writes them: in plain output they go to standard error.
    platform::WriteFailureLine("Error -- Problem Opening SL data files!");
    platform::WriteFailureLine(hostdata::OpenFailureLine());
    platform::Terminate(platform::kExitNormal);
  }

  DrawMainScreen();
  ActivateReportPane();
  RefreshFacts();
  UpdateChecks(true);
  EndOnFailure();
}

[[noreturn]] void Leave() {
  UnhighlightItem(kItemReportPane);
  UnhighlightItem(kItemUpperSet, SourceSet);
  UnhighlightItem(kItemLowerSet, TargetValue);
  UnhighlightItem(kItemSubField);
  UnhighlightItem(kItemAddresseeField);
  console::SetColors(7, 0);
  bool saveFailed = false;
  uint16_t error = platform::DosError::kNone;
  const bool save = ConfirmSave();
  EndOnFailure();
  if (save) saveFailed = !rules::SaveRules(Rules, error);
  platform::ClrScr();
  console::ShowBanner();
  platform::GotoXY(1, 10);
  if (saveFailed) ReportSaveFailure(error);
  hostdata::CloseHostFiles();
  platform::Terminate(platform::kExitNormal);
}

}  // namespace

void CheckPendingEnd() {
  EndOnFailure();
  const int signal = platform::PendingSignal();
  if (signal != 0) platform::EndForSignal(signal);
}

void ResetEditorState() {
  SourceSet = 0;
  TargetValue = 0;
  InReportPane = true;
  OnUpperField = true;
}

Command ReadCommand() {
  // WaitKey itself releases the time slice while no key is waiting.
  Key key = WaitKey();
  Command result;
  if (key.extended) {
    switch (key.ch) {
      case platform::Scan::kDelete: result.command = EditorCommand::kDelete; break;
      case platform::Scan::kF2: result.command = EditorCommand::kListUsers; break;
      case kScanF3: result.command = EditorCommand::kOverview; break;
      case kScanF4: result.command = EditorCommand::kFindings; break;
      case kScanF6: result.command = EditorCommand::kTimeline; break;
      case kScanF7: result.command = EditorCommand::kNightsChart; break;
      case kScanF8: result.command = EditorCommand::kOptions; break;
      case platform::Scan::kLeft: result.command = EditorCommand::kToReportPane; break;
      case platform::Scan::kRight: result.command = EditorCommand::kToSetPanes; break;
      case platform::Scan::kUp: result.command = EditorCommand::kToUpperField; break;
      case platform::Scan::kDown: result.command = EditorCommand::kToLowerField; break;
      default: break;
    }
    return result;
  }
  uint8_t ch = key.ch;
  if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 32);
  if (ch >= 'A' && ch <= 'Y') {
    result.command = EditorCommand::kChooseSet;
    result.set = ch - 'A' + 1;
  } else if (ch == 'Z') {
    result.command = EditorCommand::kChooseSet;
    result.set = 0;
  } else if (ch == kKeyEnter) {
    result.command = EditorCommand::kEditField;
  } else if (ch == kKeyEsc) {
    result.command = EditorCommand::kQuit;
  }
  return result;
}

void DoCommand(const Command& command) {
  switch (command.command) {
    case EditorCommand::kToUpperField:
      if (OnUpperField) break;
      if (InReportPane) {
        UnhighlightItem(kItemAddresseeField);
        HighlightItem(kItemSubField);
      } else {
        UnhighlightItem(kItemLowerSet, TargetValue);
        HighlightItem(kItemUpperSet, SourceSet);
      }
      OnUpperField = true;
      break;
    case EditorCommand::kToLowerField:
      if (!OnUpperField) break;
      if (InReportPane) {
        UnhighlightItem(kItemSubField);
        HighlightItem(kItemAddresseeField);
      } else {
        UnhighlightItem(kItemUpperSet, SourceSet);
        HighlightItem(kItemLowerSet, TargetValue);
      }
      OnUpperField = false;
      break;
    case EditorCommand::kToReportPane:
      if (InReportPane) break;
      if (OnUpperField) {
        UnhighlightItem(kItemUpperSet, SourceSet);
      } else {
        UnhighlightItem(kItemLowerSet, TargetValue);
      }
      ActivateReportPane();
      break;
    case EditorCommand::kToSetPanes:
      if (!InReportPane) break;
      UnhighlightItem(OnUpperField ? kItemSubField : kItemAddresseeField);
      UnhighlightItem(kItemReportPane);
      HighlightItem(kItemUpperSet, SourceSet);
      InReportPane = false;
      OnUpperField = true;
      break;
    case EditorCommand::kChooseSet:
      if (!InReportPane) ChooseSet(command.set);
      break;
    case EditorCommand::kDelete:
      if (!InReportPane && !OnUpperField) {
        ShowSet(kShowDelete, Pane::kLower);
        TargetValue = rules::kTargetDelete;
        StoreRule(rules::kTargetDelete);
      }
      break;
    case EditorCommand::kEditField:
      if (InReportPane) EditReportValue();
      break;
    case EditorCommand::kListUsers:
      ListUsers();
      DrawMainScreen();
      ActivateReportPane();
      UpdateChecks(true);
      break;
    case EditorCommand::kOverview:
      ShowRulesOverview();
      break;
    case EditorCommand::kFindings:
      ShowFindings();
      break;
    case EditorCommand::kTimeline:
      ShowUserTimeline();
      UpdateChecks(true);
      break;
    case EditorCommand::kNightsChart:
      ShowNightsChart();
      UpdateChecks(true);
      break;
    case EditorCommand::kOptions:
      ShowOptionsScreen();
      UpdateChecks(true);
      break;
    case EditorCommand::kQuit:
    case EditorCommand::kNone:
      break;
  }
  // A changed rule is checked at once; the line only changes when the rules did.
  UpdateChecks(false);
}

bool ConfirmSave() {
  console::DrawFrame(true, 7, 30, 11, 52, "Save?", 15, 14, 1);
  console::SetColors(12, 0);
  console::WriteAt(31, 8, std::string(21, ' '));
  console::WriteAt(31, 9, "  Save Config?(Y/n)  ");
  // The rules are checked once more against the users and files as they are now; whatever is
  // found, the save is the sysop's to make.
  RefreshFacts();
  UpdateChecks(true);
  console::SetColors(12, 0);
  std::string checks = "  Checks: " + FindingCount(FindingsNow());
  checks.resize(21, ' ');
  console::WriteAt(31, 10, checks);
  ShowHelpLine(" Yes or no, do you want to save the configuration in its current form? ");
  for (;;) {
    Key key = WaitKey();
    if (key.extended) continue;
    if (key.ch == 'y' || key.ch == 'Y' || key.ch == kKeyEnter) return true;
    if (key.ch == 'n' || key.ch == 'N') return false;
  }
}

void RunEditor(int argc, char** argv) {
  StartUp(argc, argv);
  for (;;) {
    Command command = ReadCommand();
    if (command.command == EditorCommand::kQuit) break;
    DoCommand(command);
    EndOnFailure();
  }
  Leave();
}

}  // namespace editor
