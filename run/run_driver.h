// The expiration run glentaro: start-up, command line, the walk over every user, the report
// decision and the exit codes.
//
// Exit codes: 0 normal end, help screen or version; 1 an unknown argument, GLENTARO.CFG
// unreadable or the host's data files not openable (or the host configuration refused); 2 a
// read or write error on a host file, or a damaged one (ended by the file layer); 3 stopped by
// the limit on mass action; 255 Ctrl-Break; any other: the DOS error of a failed write to the
// run log or the screen.
#pragma once

#include <cstdint>
#include <string>

#include "rules/decision.h"
#include "rules/options_file.h"
#include "rules/rule_file.h"

namespace run {

constexpr int kExitStopped = 3;

extern bool ForceReport;
extern bool ChangesMade;
extern bool DryRun;   // /DRY: decide and show, write nothing anywhere
extern bool Quiet;    // /QUIET: no banner, no rows of users nothing happened to
extern rules::RuleConfig Rules;
extern rules::Facts RuleFacts;   // GLENTARO.INI, the notice files, the journal's earlier nights

// The time of day as hours and minutes, "07:05".
std::string TimeText();

// Whether the report is posted, from the state of the run and the rules.
bool ShouldPostReport(bool changesMade, bool forceReport, const std::string& reportSub,
                      const std::string& addressee);

// Walks the user tree from root in name order, handing every user to ProcessUser.
void WalkUsers(uint32_t root);

// The whole run; never returns.
[[noreturn]] void RunMain(int argc, char** argv);

}  // namespace run
