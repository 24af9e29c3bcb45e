// Drawing the editor's screen: panes, set values, highlights and the help line.
#include "editor/editor_screen.h"

#include <string>

#include "console/console.h"
#include "editor/editor_state.h"
#include "hostdata/host_config.h"
#include "platform/bytes.h"
#include "platform/screen.h"

namespace editor {

namespace {

// Paints the editor in two layers. DrawMainScreen clears the screen and lays down frames, labels
// and the key list; later calls write set values, frames and field labels over them in place, so
// the labels must already stand when values are shown. A stored rule target enters through
// ShowTarget, which translates it for ShowSet, and ShowSetValues does the writing for both. The
// report texts come from the shared Rules, the set values from the host's access definitions.
constexpr int kSetPaneWidth = 34;    // right column is x + 34
constexpr int kSetPaneHeight = 6;    // bottom row is y + 6
constexpr int kNameColumns = 20;
constexpr int kFlagColumns = 25;
// The number columns of a set pane: x+8 up to the "Ratio:" labels, and x+23 up to the frame.
constexpr size_t kLeftNumberColumns = 8;
constexpr size_t kRightNumberColumns = 11;
constexpr int kHelpLineWidth = 79;
constexpr int kHelpLineRow = 24;

constexpr int kReportTop = 11, kReportLeft = 1, kReportBottom = 14, kReportRight = 41;
constexpr int kCommandsTop = 16, kCommandsLeft = 1, kCommandsBottom = 22, kCommandsRight = 41;

int PaneRow(Pane pane) { return pane == Pane::kUpper ? kUpperSetRow : kLowerSetRow; }

// The character code is 64 plus the value: 1 gives 65, "A", and 25 gives 89, "Y". Both 0 and 26
// give the dash.
std::string SetLetter(int value) {
  if (value >= 1 && value <= hostdata::kDefinitionCount) return std::string(1, static_cast<char>(64 + value));
  return "-";
}

// The values one set pane shows; all zero and no flags unless taken from a definition.
struct SetValues {
  std::string letter = "-";
  std::string name;
  int32_t days = 0, msg = 0, file = 0, ratio = 0, time = 0, sessn = 0;
  uint8_t atrb[4] = {};
};

// The definition must be in 1..25; ShowSet checks this, as the number goes to the host's table
// unchecked here. The ratio is a single byte, so it stays in 0..255, unlike the 16-bit fields.
SetValues DefinitionValues(int definition) {
  const uint8_t* def = hostdata::AccessDefinition(definition);
  SetValues values;
  values.letter = SetLetter(definition);
  values.name = platform::GetCounted(def + hostdata::kDefNameOfs, hostdata::kDefNameCapacity);
  values.days = platform::GetI16Le(def + hostdata::kDefDaysOfs);
  values.msg = platform::GetI16Le(def + hostdata::kDefMsgOfs);
  values.file = platform::GetI16Le(def + hostdata::kDefFileOfs);
  values.ratio = def[hostdata::kDefRatioOfs];
  values.time = platform::GetI16Le(def + hostdata::kDefTimeOfs);
  values.sessn = platform::GetI16Le(def + hostdata::kDefSessnOfs);
  for (int i = 0; i < 4; ++i) values.atrb[i] = def[hostdata::kDefAtrbOfs + i];
  return values;
}

SetValues PlaceholderValues(std::string name) {
  SetValues values;
  values.name = std::move(name);
  return values;
}

// A number and two blanks, and blanks on to the end of its column, so that no digit of a longer
// number shown before stays in view.
void WriteNumber(int x, int y, int32_t number, size_t columnWidth) {
  std::string text = console::NumberText(number) + "  ";
  // Both sizes are unsigned, so the test keeps the subtraction from wrapping to a huge count. A
  // text already wider than the column is written whole, not cut.
  if (text.size() < columnWidth) text.append(columnWidth - text.size(), ' ');
  console::WriteAt(x, y, text);
}

void ShowSetValues(const SetValues& values, Pane pane) {
  const int x = kSetPaneColumn;
  const int y = PaneRow(pane);
  console::SetColors(14, 1);
  console::WriteAt(x + 7, y, values.letter);
  console::SetColors(3, 0);
  // The cut to 20 comes first: it keeps the subtraction on the next line from going below zero.
  // The blanks then wipe the rest of a longer name.
  std::string name = values.name.substr(0, kNameColumns);
  name.append(kNameColumns - name.size(), ' ');
  console::WriteAt(x + 8, y + 1, name);
  WriteNumber(x + 8, y + 2, values.days, kLeftNumberColumns);
  WriteNumber(x + 8, y + 3, values.msg, kLeftNumberColumns);
  WriteNumber(x + 8, y + 4, values.file, kLeftNumberColumns);
  WriteNumber(x + 23, y + 2, values.ratio, kRightNumberColumns);
  WriteNumber(x + 23, y + 3, values.time, kRightNumberColumns);
  WriteNumber(x + 23, y + 4, values.sessn, kRightNumberColumns);
  // Flag i of the set is bit (i mod 8) of Atrb byte (i div 8).
  std::string flags;
  // Flag 10, for example, is bit 2 of byte 1 and shows as character 74, "J"; flag 25 is bit 1 of
  // byte 3. An unset flag writes a blank, so each letter keeps its own column and old letters
  // vanish.
  for (int i = 1; i <= kFlagColumns; ++i) {
    bool on = (values.atrb[i / 8] >> (i % 8)) & 1;
    flags.push_back(on ? static_cast<char>(64 + i) : ' ');
  }
  platform::GotoXY(x + 8, y + 5);
  platform::Write(flags);
  platform::GotoXY(1, kHelpLineRow);
}

void SetPaneFrame(bool active, Pane pane, int value) {
  const int y = PaneRow(pane);
  console::DrawFrame(active, y, kSetPaneColumn, y + kSetPaneHeight, kSetPaneColumn + kSetPaneWidth,
                     "Set " + SetLetter(value), active ? 7 : 8, 14, 1);
}

void ReportFrame(bool active) {
  console::DrawFrame(active, kReportTop, kReportLeft, kReportBottom, kReportRight, "Report", active ? 7 : 8, 14, 1);
}

// Writes only the words, from column 4 where DrawReportPane put them, so the colon and the field's
// text stay as they are. Any item but the sub field is taken as the addressee.
void FieldLabel(bool active, int item) {
  if (active) {
    console::SetColors(1, 7);
  } else {
    console::SetColors(7, 0);
  }
  if (item == kItemSubField) {
    console::WriteAt(4, 12, "Sub to post report");
  } else {
    console::WriteAt(4, 13, "Addressee");
  }
}

}  // namespace

void DrawSetPane(int x, int y) {
  console::DrawFrame(false, y, x, y + kSetPaneHeight, x + kSetPaneWidth, "Set -", 8, 14, 1);
  console::SetColors(7, 0);
  console::WriteAt(x + 1, y + 1, " Name:");
  console::WriteAt(x + 1, y + 2, " Days:         Ratio:");
  console::WriteAt(x + 1, y + 3, " Msg :         Time :");
  console::WriteAt(x + 1, y + 4, " File:         Sessn:");
  console::WriteAt(x + 1, y + 5, " Atrb:");
}

void DrawReportPane() {
  ReportFrame(false);
  console::SetColors(7, 0);
  console::WriteAt(2, 12, "  Sub to post report:");
  console::WriteAt(2, 13, "  Addressee:");
}

void DrawCommandsPane() {
  console::DrawFrame(false, kCommandsTop, kCommandsLeft, kCommandsBottom, kCommandsRight, "Commands", 8, 14, 1);
  struct Line {
    int row;
    const char* pieces[4];
  };
  // Pieces alternate between a key and its meaning, and a null ends a shorter row. A row may have
  // at most 39 characters to fit between the frame's sides: the first is 20 plus 19.
  static const Line kLines[] = {
      {17, {" Left/Right Arrow : ", "Report/Sets        ", nullptr, nullptr}},
      {18, {" Up/Down Arrow : ", "Set Switch            ", nullptr, nullptr}},
      {19, {" A..Y : ", "Set Selection  ", "F2 : ", "List Users"}},
      {20, {" Delete Key : ", "Delete instead of change ", nullptr, nullptr}},
      {21, {" Z : ", "Unknown Set/No Change  ", "ESC : ", "Quit "}},
  };
  for (const Line& line : kLines) {
    platform::GotoXY(2, line.row);
    for (int i = 0; i < 4 && line.pieces[i] != nullptr; ++i) {
      console::SetColors(i % 2 == 0 ? 11 : 3, 0);
      platform::Write(line.pieces[i]);
    }
  }
  // The five rows inside the frame are full; the overview's key is set into the bottom edge,
  // the way the title is set into the top one.
  platform::GotoXY(3, kCommandsBottom);
  console::SetColors(11, 0);
  platform::Write(" F3 : ");
  console::SetColors(3, 0);
  platform::Write("Rules Overview ");
  console::SetColors(11, 0);
  platform::Write(" F8 : ");
  console::SetColors(3, 0);
  platform::Write("Options ");
}

void DrawMainScreen() {
  console::SetColors(7, 0);
  platform::ClrScr();
  console::ShowBanner();
  DrawReportPane();
  DrawCommandsPane();
  console::SetColors(7, 0);
  console::WriteAt(kSetPaneColumn, 2, "If user expires on this level:");
  DrawSetPane(kSetPaneColumn, kUpperSetRow);
  console::WriteAt(kSetPaneColumn, 14, "Then change him to this level:");
  DrawSetPane(kSetPaneColumn, kLowerSetRow);
  console::SetColors(3, 0);
  // EditReportField opens its input fields at these same two positions, so editing starts right on
  // top of the text shown; move them together.
  console::WriteAt(24, 12, rules::ReportSub(Rules));
  console::WriteAt(15, 13, rules::ReportAddressee(Rules));
  platform::GotoXY(1, kHelpLineRow);
}

void ShowHelpLine(std::string_view text) {
  // Cut to 79 first, then filled to 79: the append count cannot go below zero, and a longer text
  // shown before is wiped.
  std::string line(text.substr(0, kHelpLineWidth));
  line.append(kHelpLineWidth - line.size(), ' ');
  console::SetColors(14, 1);
  console::WriteAt(1, kHelpLineRow, line);
  console::SetColors(7, 0);
}

// The Report pane has no help text of its own, so the help line keeps what it showed. An unknown
// item returns before the colours are touched.
void HighlightItem(int item, int value) {
  switch (item) {
    case kItemReportPane:
      ReportFrame(true);
      break;
    case kItemUpperSet:
      SetPaneFrame(true, Pane::kUpper, value);
      ShowHelpLine(" Select the access group you want to define a change for. ");
      break;
    case kItemLowerSet:
      SetPaneFrame(true, Pane::kLower, value);
      ShowHelpLine(" Select the change you want to make for an access level. ");
      break;
    case kItemSubField:
      FieldLabel(true, item);
      ShowHelpLine(" If you want a report posted, enter the sub name here.  Blank for None. ");
      break;
    case kItemAddresseeField:
      FieldLabel(true, item);
      ShowHelpLine(" Who do you want your report addressed to? ");
      break;
    default:
      return;
  }
  console::SetColors(7, 0);
}

// Pass the same value as for the highlight: the frame is drawn again with its title, and the
// default 0 would turn a set's letter into a dash. The help line is left standing.
void UnhighlightItem(int item, int value) {
  switch (item) {
    case kItemReportPane:
      ReportFrame(false);
      break;
    case kItemUpperSet:
      SetPaneFrame(false, Pane::kUpper, value);
      break;
    case kItemLowerSet:
      SetPaneFrame(false, Pane::kLower, value);
      break;
    case kItemSubField:
    case kItemAddresseeField:
      FieldLabel(false, item);
      break;
    default:
      return;
  }
  console::SetColors(7, 0);
}

// A stored target should not come here directly: 26 would read "No Action (26)", although it
// stands for a deletion. ShowTarget makes that translation.
void ShowSet(int value, Pane pane) {
  if (value >= 1 && value <= hostdata::kDefinitionCount) {
    ShowSetValues(DefinitionValues(value), pane);
  } else if (value == 0) {
    ShowSetValues(PlaceholderValues(pane == Pane::kUpper ? "--Unknown--" : "No Action"), pane);
  } else if (value == kShowDelete) {
    ShowSetValues(PlaceholderValues("**Delete**"), pane);
  } else {
    // A target the editor never stores: the run leaves such a user alone.
    ShowSetValues(PlaceholderValues("No Action (" + std::to_string(value) + ")"), pane);
  }
}

// Stored targets and display codes share one number range, so 26 becomes 200 to reach the delete
// text, while a stored 200 bypasses ShowSet, which would take it for a deletion. A stored 5 passes
// through and shows definition E.
void ShowTarget(int target, Pane pane) {
  if (target == rules::kTargetDelete) {
    ShowSet(kShowDelete, pane);
  } else if (target == kShowDelete) {
    ShowSetValues(PlaceholderValues("No Action (" + std::to_string(target) + ")"), pane);
  } else {
    ShowSet(target, pane);
  }
}

}  // namespace editor
