// The lines the run writes about a user (see lines.h).
#include "run/lines.h"

#include "hostdata/host_config.h"
#include "platform/screen.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

std::string PadTo(std::string_view text, size_t width) {
  std::string padded(text);
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  return padded;
}

std::string DefinitionColumn(int k) {
  if (k <= 0 || k > hostdata::kDefinitionCount) return kUnknownColumn;
  std::string column(1, static_cast<char>(64 + k));
  column += ' ';
  column += PadTo(hostdata::DefinitionName(k), 20);
  return column;
}

UserColumns ColumnsOf(std::string_view name, int k, hostdata::PackedDate expiration) {
  return UserColumns{std::string(name), DefinitionColumn(k), hostdata::DateText(expiration)};
}

std::string UserLogLine(const UserColumns& user, std::string_view actionWord) {
  return TimeText() + "  " + PadTo(user.name, 28) + user.definition + PadTo(user.date, 14) + std::string(actionWord);
}

std::string UserReportLine(const UserColumns& user, uint8_t actionColour, std::string_view actionWord) {
  return "  " + PadTo(user.name, 30) + user.definition + ColourCode(hostdata::HostColour(hostdata::kColourDate)) +
         PadTo(user.date, 14) + ColourCode(actionColour) + std::string(actionWord) + "\\no";
}

void ShowUserRow(const UserColumns& user, std::string_view actionText, uint32_t actionColourOffset) {
  const uint8_t normal = hostdata::HostColour(hostdata::kColourNormal);
  platform::Write(PadTo(user.name, 28) + user.definition);
  platform::TextColor(hostdata::HostColour(hostdata::kColourDate));
  platform::Write(user.date);
  platform::TextColor(normal);
  if (user.date.size() < 8) platform::Write(std::string(8 - user.date.size(), ' '));
  if (actionColourOffset != 0) platform::TextColor(hostdata::HostColour(actionColourOffset));
  platform::Write(actionText);
  platform::TextColor(normal);
  platform::WriteLn();
}

}  // namespace run
