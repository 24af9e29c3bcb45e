// The state of the rule editor: the rules being edited and where the operator stands.
//
// The editor keeps one RuleConfig for the whole run. The key loop edits it in place; nothing
// reaches GLENTARO.CFG before the operator answers yes to the save question.
#pragma once

#include "rules/rule_file.h"

namespace editor {

// The set whose rule is being edited: 0 none chosen yet, 1..25 definition A..Y, 26 the Unknown
// set (users whose access matches no definition).
constexpr int kUnknownSet = 26;

extern rules::RuleConfig Rules;
extern int SourceSet;
extern int TargetValue;      // the RuleTarget shown in the lower set pane for SourceSet
extern bool InReportPane;    // the Report pane is active (else the two set panes)
extern bool OnUpperField;    // upper field of the active pane (else the lower one)

}  // namespace editor
