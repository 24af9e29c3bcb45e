// The lines the run writes about a user, in one place: the screen row, the log line and the
// report line share one column layout.
//
//   screen row   UserName pad 28, definition column (22), date (8, in the date colour), action
//                text (right-aligned to column 78)
//   log line     time, two blanks, UserName pad 28, definition column, date pad 14, action word
//   report line  two blanks, UserName pad 30, definition column, date colour code, date pad 14,
//                action colour code, action word, "\no"
// The definition column is the letter, a blank and the definition's Name padded to 20, or
// "? --Unknown--" padded to 22 for the unknown set. The date shown is the expiration the user
// had when the run found him.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hostdata/dates.h"

namespace run {

constexpr const char* kUnknownColumn = "? --Unknown--         ";

// Screen action texts and log/report action words.
constexpr const char* kScreenChange = "            Change ";
constexpr const char* kScreenDelete = "             Delete";
constexpr const char* kScreenNotify = "             Notify";
constexpr const char* kScreenNone = "              None";
constexpr const char* kScreenExempt = "             Exempt";
constexpr const char* kScreenHeld = "               Held";
// A user due for deletion kept because ALIAS.SL2 could not be used.
constexpr const char* kScreenKept = "  Kept: ALIAS.SL2";
// A user whose change or deletion USER.SL2's lock kept out.
constexpr const char* kScreenLocked = "  Locked: USER.SL2";
// A user whose notice could not be stored in the base (the line above the row says why).
constexpr const char* kScreenNotMailed = "        Not mailed";

// text followed by blanks up to width characters (unchanged when already that long).
std::string PadTo(std::string_view text, size_t width);
// The 22-character definition column of definition k (0: the unknown set). The 26 columns are
// formatted once, and again only for a definition whose Name is no longer the one its column
// was formatted from (another CONFIG.SL2 read); the text stays valid until then.
const std::string& DefinitionColumn(int k);

// The pieces of one user's lines that every line shares, each formatted once.
struct UserColumns {
  std::string name;              // UserName as stored
  std::string_view definition;   // the definition column (DefinitionColumn)
  std::string date;              // DateText of the expiration
};
UserColumns ColumnsOf(std::string name, int k, hostdata::PackedDate expiration);

std::string UserLogLine(const UserColumns& user, std::string_view actionWord);
std::string UserReportLine(const UserColumns& user, uint8_t actionColour, std::string_view actionWord);
// Shows the row: name, definition and the date in the date colour, then the action text in
// colour (the normal colour when actionColour is 0), then the end of the row. Nothing after the
// program's failure.
void ShowUserRow(const UserColumns& user, std::string_view actionText, uint32_t actionColourOffset);

}  // namespace run
