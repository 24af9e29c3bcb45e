// The report's look ahead (LookAhead=N in GLENTARO.INI): after tonight's lines, one line for
// each of the next N nights with anything to do, from the same forecast as glentcfg's impact:
//   "12-23-26: 4 changes, 1 deletion, 9 warnings"
#pragma once

#include <string>
#include <vector>

#include "rules/forecast.h"

namespace run {

// Keeps what deciding reads of a user the planning pass visits, while LookAhead asks for it,
// and counts the nights of the users kept a batch at a time.
void NoteUserForLookAhead(const uint8_t* record);

// The lines of the nights after tonight (nights[0] is tonight) that change, delete or warn.
std::vector<std::string> LookAheadLines(const std::vector<rules::NightCounts>& nights);

// Adds the look ahead's lines to the report, after a blank line; nothing with LookAhead=0.
void AddLookAhead();

}  // namespace run
