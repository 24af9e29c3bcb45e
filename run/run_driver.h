// The expiration run glentaro: start-up, command line, the stages of a night (open, plan, limit,
// walk, report) and its one end, with the exit codes.
//
// Exit codes (platform/exit_codes.h): 0 normal end, help screen or version; 1 an unknown
// argument, GLENTARO.CFG unreadable or the host's data files not openable (or the host
// configuration refused), GLENTARO.DB not kept; 2 a read or write error on a host file, or a
// damaged one; 3 stopped by the limit on mass action or the clock guard; 4 an undo that kept
// users; 255 Ctrl-Break, 128 + N signal N; any other: the DOS error of a failed write to the
// run log or the screen. The lower layers keep a failure that ends the program
// (platform/failure.h) and the driver alone ends it.
#pragma once

#include <cstdint>
#include <string>

#include "rules/decision.h"
#include "rules/options_file.h"
#include "rules/rule_file.h"

namespace run {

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
