// The lines the run writes about a user (see lines.h).
#include "run/lines.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "platform/failure.h"
#include "platform/screen.h"
#include "run/held_lines.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

// Counts bytes and never cuts, so a name longer than its column pushes everything after it to the
// right.
std::string PadTo(std::string_view text, size_t width) {
  std::string padded(text);
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  return padded;
}

namespace {

// A definition's column as formatted, with the Name bytes (length byte and all) it was made from.
struct FormattedColumn {
  // Tells a column never formatted from one whose Name bytes are all zero; without it, such a Name
  // would match the zeroed copy below and yield an empty text.
  bool made = false;
  uint8_t name[hostdata::kDefNameCapacity + 1] = {};
  std::string text;
};
// Indexed by k itself, so slot 0 stays unused.
FormattedColumn formattedColumns[hostdata::kDefinitionCount + 1];

// A user's row: the name padded to its column, the definition, the date padded to its column.
constexpr size_t kNameWidth = 28;
constexpr std::string_view kNamePad = "                            ";
static_assert(kNamePad.size() == kNameWidth);
constexpr std::string_view kBlanks = "        ";

}  // namespace

// A k outside the table gets the unknown column instead of reading past the definitions.
const std::string& DefinitionColumn(int k) {
  static const std::string unknown = kUnknownColumn;
  if (k <= 0 || k > hostdata::kDefinitionCount) return unknown;
  const uint8_t* name = hostdata::AccessDefinition(k) + hostdata::kDefNameOfs;
  FormattedColumn& column = formattedColumns[k];
  // Compares the whole field, bytes past the Name's length included; a difference only there costs
  // a needless reformatting, never a stale column.
  if (!column.made || std::memcmp(column.name, name, sizeof column.name) != 0) {
    std::memcpy(column.name, name, sizeof column.name);
    // Definition 1 gives 'A' (65), definition 26 gives 'Z' (90).
    column.text.assign(1, static_cast<char>(64 + k));
    column.text += ' ';
    column.text += PadTo(hostdata::DefinitionName(k), 20);
    column.made = true;
  }
  return column.text;
}

// The definition is a view into the cached text, not a copy, so use the result before that column
// is formatted again.
UserColumns ColumnsOf(std::string name, int k, hostdata::PackedDate expiration) {
  return UserColumns{std::move(name), DefinitionColumn(k), hostdata::DateText(expiration)};
}

std::string UserLogLine(const UserColumns& user, std::string_view actionWord) {
  std::string line = TimeText() + "  " + PadTo(user.name, 28);
  line += user.definition;
  line += PadTo(user.date, 14);
  line += actionWord;
  return line;
}

std::string UserReportLine(const UserColumns& user, uint8_t actionColour, std::string_view actionWord) {
  std::string line = "  " + PadTo(user.name, 30);
  line += user.definition;
  line += ColourCode(hostdata::HostColour(hostdata::kColourDate));
  line += PadTo(user.date, 14);
  line += ColourCode(actionColour);
  line += actionWord;
  line += "\\no";
  return line;
}

namespace {

void DrawUserRow(const UserColumns& user, std::string_view actionText, uint32_t actionColourOffset) {
  const uint8_t normal = hostdata::HostColour(hostdata::kColourNormal);
  const std::string_view pad = user.name.size() < kNameWidth ? kNamePad.substr(user.name.size()) : "";
  const std::string_view blanks = user.date.size() < kBlanks.size() ? kBlanks.substr(user.date.size()) : "";
  const platform::LinePart parts[] = {
      {user.name, platform::kKeepColour},
      {pad, platform::kKeepColour},
      {user.definition, platform::kKeepColour},
      {user.date, hostdata::HostColour(hostdata::kColourDate)},
      {blanks, normal},
      {actionText, actionColourOffset != 0 ? hostdata::HostColour(actionColourOffset) : platform::kKeepColour},
  };
  platform::WriteLineParts(parts, std::size(parts), normal);
}

}  // namespace

void ShowUserRow(const UserColumns& user, std::string_view actionText, uint32_t actionColourOffset) {
  // After the program's failure no row is shown: the row of a user whose log line could not be
  // written would say more than the log holds.
  if (platform::FailurePending()) return;
  if (LinesHeld()) {
    HoldLine([user, text = std::string(actionText), actionColourOffset] { DrawUserRow(user, text, actionColourOffset); });
  } else {
    DrawUserRow(user, actionText, actionColourOffset);
  }
  // A user's row ends the user's step: what the next user needs is counted anew when declined.
  hostdata::NextStep();
}

}  // namespace run
