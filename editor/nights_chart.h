// The coming nights as a picture: F7 draws the next 90 nights, tonight first, as a text-mode
// bar chart of two rows of 45 nights, a column a night, its changes, deletions and warnings
// stacked in the colours the run shows them in, the scale at the left and the dates under the
// columns. The counts are the forecast of the impact (rules::CountNights), by the rules as they
// stand in the editor, saved or not. Any key puts the editor's screen back.
#pragma once

#include <string>
#include <vector>

#include "rules/forecast.h"

namespace editor {

constexpr int kChartNights = 90;
constexpr int kChartNightsPerRow = 45;
constexpr int kChartBarRows = 8;

// What a column shows, bottom up: its cells of deletions, changes and warnings, each a kind's
// share of the column rounded up, the column no higher than kChartBarRows; unit is the count one
// cell stands for.
struct ChartColumn {
  int deletions = 0, changes = 0, warnings = 0;
};
ChartColumn ColumnOf(const rules::NightCounts& night, uint32_t unit);
// The count one cell stands for: the busiest night fills the column.
uint32_t ChartUnit(const std::vector<rules::NightCounts>& nights);

void ShowNightsChart();

}  // namespace editor
