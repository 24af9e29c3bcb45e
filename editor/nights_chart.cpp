// The coming nights as a bar chart (see nights_chart.h).
#include "editor/nights_chart.h"

#include <algorithm>

#include "console/console.h"
#include "editor/check_screens.h"
#include "editor/editor_screen.h"
#include "editor/editor_state.h"
#include "editor/field_editor.h"
#include "editor/rules_overview.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "platform/screen.h"

namespace editor {

namespace {

// Draws how many users the rules will delete, change or warn on each coming night, as stacked bars
// in panels one above the other. ShowNightsChart refreshes the host facts, has the nights counted
// and picks one unit of users per cell for the whole chart, so that bars in different panels
// compare. ColumnOf turns a night's counts into cells, DrawPanel stacks them and DrawLegend adds
// the totals. The screen is saved first and put back after a key.
constexpr int kScaleWidth = 6;                 // columns 1..6: the scale
constexpr int kFirstColumn = kScaleWidth + 2;  // the first night's column
constexpr int kFirstPanelTop = 3;
constexpr int kPanelHeight = kChartBarRows + 3;   // bars, the axis, the dates
constexpr int kLegendRow = 2;
constexpr char kBlock = '\xDB';                // a full cell in code page 437
constexpr int kDateEvery = 10;                 // nights between two dates under the columns

// Rounds up, so that a single user still shows: with a unit of 5, 1 user gives 1 cell and 11 users
// give 3. The unit must be at least 1, which ChartUnit ensures.
int Cells(uint32_t count, uint32_t unit) { return count == 0 ? 0 : static_cast<int>((count + unit - 1) / unit); }

void DrawPanel(const std::vector<rules::NightCounts>& nights, size_t from, int top, uint32_t unit) {
  const int axisRow = top + kChartBarRows;
  console::SetColors(7, 0);
  console::WriteAt(1, top, console::RightAligned(console::NumberText(static_cast<int32_t>(unit * kChartBarRows)),
                                                 kScaleWidth - 1) + " |");
  console::WriteAt(1, top + kChartBarRows / 2,
                   console::RightAligned(console::NumberText(static_cast<int32_t>(unit * kChartBarRows / 2)),
                                         kScaleWidth - 1) + " |");
  for (int row = top; row < axisRow; ++row) console::WriteAt(kScaleWidth + 1, row, "|");
  console::WriteAt(1, axisRow, console::RightAligned("0", kScaleWidth - 1) + " +");
  std::string axis, dates;
  for (size_t i = from; i < from + kChartNightsPerRow && i < nights.size(); ++i) {
    const size_t column = i - from;
    axis += column % kDateEvery == 0 ? '|' : '-';
    if (column % kDateEvery == 0) {
      // The resize pads up to the tick's column, or cuts an earlier date that runs past it, so
      // each date begins under its tick.
      dates.resize(column, ' ');
      dates += hostdata::DateWords(nights[i].date);
    }
    const ChartColumn cells = ColumnOf(nights[i], unit);
    const int x = kFirstColumn + static_cast<int>(column);
    // The row is carried across the three parts, so they stack upwards from just above the axis.
    // ColumnOf limits their sum to kChartBarRows, which keeps a bar from growing past the panel's
    // top.
    int row = axisRow - 1;
    for (const auto& [count, colour] : {std::pair{cells.deletions, hostdata::kColourDelete},
                                        std::pair{cells.changes, hostdata::kColourChange},
                                        std::pair{cells.warnings, hostdata::kColourNotify}}) {
      console::SetColors(hostdata::HostColour(colour), 0);
      for (int n = 0; n < count; ++n) console::WriteAt(x, row--, std::string(1, kBlock));
    }
  }
  console::SetColors(7, 0);
  console::WriteAt(kFirstColumn, axisRow, axis);
  console::WriteAt(kFirstColumn, axisRow + 1, dates.substr(0, platform::kScreenColumns - kFirstColumn));
}

// The totals add up the counts themselves, not the cells, so they are not affected by rounding or
// by a bar that was cut.
void DrawLegend(uint32_t unit, const std::vector<rules::NightCounts>& nights) {
  uint32_t changes = 0, deletions = 0, warnings = 0;
  for (const rules::NightCounts& night : nights) {
    changes += night.changes;
    deletions += night.deletions;
    warnings += night.warnings;
  }
  platform::GotoXY(1, kLegendRow);
  for (const auto& [colour, words] :
       {std::pair{hostdata::kColourChange, " changes " + console::NumberText(static_cast<int32_t>(changes))},
        std::pair{hostdata::kColourDelete, " deletions " + console::NumberText(static_cast<int32_t>(deletions))},
        std::pair{hostdata::kColourNotify, " warnings " + console::NumberText(static_cast<int32_t>(warnings))}}) {
    console::SetColors(hostdata::HostColour(colour), 0);
    platform::Write(std::string(1, kBlock));
    console::SetColors(7, 0);
    platform::Write(words + "   ");
  }
  platform::Write("a cell: " + console::NumberText(static_cast<int32_t>(unit)) + (unit == 1 ? " user" : " users"));
}

}  // namespace

// ChartUnit fits a night's sum, but each part rounds up by itself. With a unit of 10, 1 deletion,
// 1 change and 18 warnings are 20 users, two cells' worth, yet need 1 + 1 + 2 = 4 cells. The calls
// to take therefore share the room left, and their order decides what is cut: warnings first,
// deletions last.
ChartColumn ColumnOf(const rules::NightCounts& night, uint32_t unit) {
  ChartColumn column;
  int room = kChartBarRows;
  auto take = [&](uint32_t count) {
    const int cells = std::min(Cells(count, unit), room);
    room -= cells;
    return cells;
  };
  column.deletions = take(night.deletions);
  column.changes = take(night.changes);
  column.warnings = take(night.warnings);
  return column;
}

// The busiest night's sum divided by the bar rows, rounded up. With no nights or no users the
// result is 1, never 0, as Cells divides by it.
uint32_t ChartUnit(const std::vector<rules::NightCounts>& nights) {
  uint32_t busiest = 0;
  for (const rules::NightCounts& night : nights) busiest = std::max(busiest, night.changes + night.deletions + night.warnings);
  return std::max<uint32_t>(1, (busiest + kChartBarRows - 1) / kChartBarRows);
}

void ShowNightsChart() {
  const SavedScreen saved = SaveScreen();
  RefreshFacts();
  const HostFacts& facts = CurrentFacts();
  const std::vector<rules::NightCounts> nights =
      rules::CountNights(facts.users, hostdata::Today(), Rules, facts.known, kChartNights);
  const uint32_t unit = ChartUnit(nights);
  console::SetColors(7, 0);
  platform::ClrScr();
  console::SetColors(14, 1);
  console::WriteAt(1, 1, console::Fitted(" The coming " + std::to_string(kChartNights) +
                                             " nights, by the rules as they stand in the editor",
                                         platform::kScreenColumns - 1));
  if (!facts.usersRead) {
    console::SetColors(12, 0);
    console::WriteAt(1, kFirstPanelTop, "USER.SL2 could not be read, so no user is counted:");
    console::WriteAt(1, kFirstPanelTop + 1, facts.usersFailure.substr(0, platform::kScreenColumns - 1));
  } else {
    for (int panel = 0; panel * kChartNightsPerRow < kChartNights; ++panel) {
      DrawPanel(nights, static_cast<size_t>(panel * kChartNightsPerRow), kFirstPanelTop + panel * kPanelHeight, unit);
    }
    DrawLegend(unit, nights);
  }
  ShowHelpLine(" Any key returns to the editor. ");
  platform::GotoXY(1, platform::kScreenRows);
  // WaitKey takes both bytes of an extended key, so an arrow key leaves no scan code behind for
  // the key loop.
  WaitKey();
  RestoreScreen(saved);
}

}  // namespace editor
