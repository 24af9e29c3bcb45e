// The editor's screen: the banner, the two set panes, the Report and Commands panes and the
// help line, and the operations that show a set's values and mark the active item.
//
// Screen map (columns and rows from 1; plain text light grey on black):
//   rows  1- 9, cols  2-40  banner
//   row   2,    col  45     "If user expires on this level:"
//   rows  4-10, cols 45-79  upper set pane
//   rows 11-14, cols  1-41  Report pane: ReportSub at (24,12), ReportAddressee at (15,13)
//   row  14,    col  45     "Then change him to this level:"
//   rows 16-22, cols 45-79  lower set pane
//   rows 16-22, cols  1-41  Commands pane
//   row  24                 help line
#pragma once

#include <cstdint>
#include <string_view>

namespace editor {

enum class Pane { kUpper, kLower };

// The selectable items of HighlightItem and UnhighlightItem.
constexpr int kItemReportPane = 1;
constexpr int kItemUpperSet = 2;
constexpr int kItemLowerSet = 3;
constexpr int kItemSubField = 4;
constexpr int kItemAddresseeField = 5;

// ShowSet's display code for "**Delete**" (the stored RuleTarget of a deletion is 26).
constexpr int kShowDelete = 200;

constexpr int kSetPaneColumn = 45;
constexpr int kUpperSetRow = 4;
constexpr int kLowerSetRow = 16;

void DrawMainScreen();
void DrawSetPane(int x, int y);
void DrawReportPane();
void DrawCommandsPane();
void ShowHelpLine(std::string_view text);

// Items 2 and 3 take a set value for the title letter: 1..25 give "A".."Y", anything else "-".
void HighlightItem(int item, int value = 0);
void UnhighlightItem(int item, int value = 0);

// Value 1..25: that access definition of the host. 0: "--Unknown--" in the upper pane,
// "No Action" in the lower. 200: "**Delete**". Any other value, a RuleTarget the editor never
// stores but may find in a file, the run treats as no action: shown as "No Action (27)".
void ShowSet(int value, Pane pane);
// Shows a stored RuleTarget in a pane: 26 as "**Delete**", any other value as ShowSet does.
// A stored 200 is not a deletion, so it is shown as "No Action (200)".
void ShowTarget(int target, Pane pane);

}  // namespace editor
