// The expiration decision for one user (see expiration.h).
#include "run/expiration.h"

#include <cstring>
#include <vector>

#include "console/console.h"
#include "hostdata/access_match.h"
#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "rules/rule_file.h"
#include "run/notice.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

namespace {

// Days before month m + 1 (m = 0..12) of an ordinary and of a leap year.
constexpr uint16_t kCumulative[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

bool IsLeap(uint32_t year) { return year % 4 == 0; }

uint16_t Cumulative(bool leap, int month) {
  if (month < 0) month = 0;
  if (month > 12) month = 12;
  return kCumulative[leap ? 1 : 0][month];
}

void ShowAction(uint32_t colourOffset, const char* text) {
  platform::TextColor(hostdata::HostColour(colourOffset));
  platform::Write(text);
  platform::TextColor(hostdata::HostColour(hostdata::kColourNormal));
}

// The last day the stored two-digit year can hold: year bytes 00..86 are 2000..2086.
constexpr hostdata::PackedDate kLastStoredDate{86, 12, 31};

// Gives the user definition target's access values and a new expiration date and writes them
// into the record; then its lines and the end of its row, and last the day-0 notice of the old
// definition, which the operator may have written for users changed away from it. A user whom
// another node deleted meanwhile, or whose record the lock kept us from, is left as it is and
// nothing is claimed.
void ChangeUser(uint8_t* user, uint32_t recordNo, int k, int target, hostdata::PackedDate today) {
  const std::string name = hostdata::UserName(user);
  const hostdata::PackedDate oldExpiration = hostdata::GetPackedDate(user + hostdata::kExpirationOfs);
  const uint8_t* definition = hostdata::AccessDefinition(target);
  std::memcpy(user + hostdata::kAtrbOfs, definition + hostdata::kDefAtrbOfs, hostdata::kAccessBlockSize);
  const uint16_t days = static_cast<uint16_t>(hostdata::DefinitionDays(target));
  hostdata::PutPackedDate(user + hostdata::kExpirationOfs, NewExpiration(today, days));
  if (hostdata::WriteUserAccess(recordNo, user) != hostdata::UserWrite::kWritten) {
    platform::Write(kScreenNone);
    platform::WriteLn();
    return;
  }
  ChangesMade = true;

  std::string word = "Change ";
  word += static_cast<char>(64 + target);
  // The lines show the date on which the account expired, not the new one.
  WriteLogLine(UserLogLine(name, k, oldExpiration, word));
  AddReportLine(UserReportLine(name, k, oldExpiration, hostdata::HostColour(hostdata::kColourChange), word));
  ShowAction(hostdata::kColourChange, (std::string(kScreenChange) + static_cast<char>(64 + target)).c_str());
  platform::WriteLn();
  SendNotice(name, k, 0, false);
}

// The log lines that follow a deletion's "Delete" line when it fell short of removing the user
// and the alias completely, so the log says what was done.
void LogDeletionShortfall(const std::string& name, const hostdata::UserDeletion& done) {
  if (!done.freed) {
    WriteLogLine(TimeText() + "  ** " + name + " is out of USER.SL2, but its record could not be freed **");
  }
  switch (done.aliasDeletion) {
    case hostdata::AliasDeletion::kNoAlias:
    case hostdata::AliasDeletion::kDeleted:
    case hostdata::AliasDeletion::kNotFound:
      break;
    case hostdata::AliasDeletion::kNotFreed:
      WriteLogLine(TimeText() + "  ** Alias " + done.alias + " of " + name +
                   " is out of ALIAS.SL2, but its record could not be freed **");
      break;
    case hostdata::AliasDeletion::kLeft:
      WriteLogLine(TimeText() + "  ** Alias " + done.alias + " of " + name + " could not be deleted from ALIAS.SL2 **");
      break;
  }
}

// Deletes the user with the alias and claims what was done. A user still in the tree (the lock
// could not be had) ends in "None"; a user kept because ALIAS.SL2 was refused says so, and the
// log says why once a run.
void RemoveUser(uint32_t recordNo, int k, hostdata::PackedDate expiration, const std::string& name) {
  const hostdata::UserDeletion done = hostdata::DeleteUser(name);
  if (done.kept) {
    static bool refusalLogged = false;
    if (!refusalLogged) {
      WriteLogLine(TimeText() + "  ** ALIAS.SL2 could not be used: users with an alias are not deleted **");
      refusalLogged = true;
    }
    ShowAction(hostdata::kColourFailed, kScreenKept);
    platform::WriteLn();
    return;
  }
  if (!done.unlinked) {
    std::vector<uint8_t> probe(hostdata::CurrentUser.size() > 256 ? hostdata::CurrentUser.size() : 256);
    if (hostdata::FindUser(name, probe.data()) == recordNo) {
      platform::Write(kScreenNone);
      platform::WriteLn();
      return;
    }
  }
  // Gone from the tree, by us or meanwhile by another node.
  ChangesMade = true;
  WriteLogLine(UserLogLine(name, k, expiration, "Delete"));
  if (done.unlinked) LogDeletionShortfall(name, done);
  AddReportLine(UserReportLine(name, k, expiration, hostdata::HostColour(hostdata::kColourDelete), "Delete"));
  ShowAction(hostdata::kColourDelete, kScreenDelete);
  platform::WriteLn();
}

}  // namespace

hostdata::PackedDate AddDays(uint8_t day, uint8_t month, uint8_t year, uint16_t days) {
  const bool leapYear = IsLeap(year);
  uint16_t s = static_cast<uint16_t>(365u * year + year / 4u - (leapYear ? 1u : 0u) +
                                     Cumulative(leapYear, month - 1) + day + days);
  uint32_t y = (4u * static_cast<uint32_t>(s)) / 1461u;
  uint16_t r = static_cast<uint16_t>(s - (365u * y + y / 4u) + (IsLeap(y) ? 1u : 0u));
  int m = 0;
  while (m < 12 && Cumulative(IsLeap(y), m) < r) ++m;
  hostdata::PackedDate result;
  result.year = static_cast<uint8_t>(y % 100);
  result.month = static_cast<uint8_t>(m);
  result.day = static_cast<uint8_t>(r - Cumulative(IsLeap(y), m - 1));
  return result;
}

hostdata::PackedDate NewExpiration(hostdata::PackedDate today, uint16_t days) {
  if (days == 0) return hostdata::PackedDate{};
  // Past 2086 the two-digit year would read back as 19xx, and the user would expire again the
  // next night: the last day the stored year can hold is as far as an expiration goes.
  if (hostdata::DayNumber(today) + static_cast<int32_t>(days) > hostdata::DayNumber(kLastStoredDate)) {
    return kLastStoredDate;
  }
  return AddDays(today.day, today.month, today.year, days);
}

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

std::string UserLogLine(std::string_view name, int k, hostdata::PackedDate expiration,
                        std::string_view actionWord) {
  return TimeText() + "  " + PadTo(name, 28) + DefinitionColumn(k) +
         PadTo(hostdata::DateText(expiration), 14) + std::string(actionWord);
}

std::string UserReportLine(std::string_view name, int k, hostdata::PackedDate expiration, uint8_t actionColour,
                           std::string_view actionWord) {
  return "  " + PadTo(name, 30) + DefinitionColumn(k) + ColourCode(hostdata::HostColour(hostdata::kColourDate)) +
         PadTo(hostdata::DateText(expiration), 14) + ColourCode(actionColour) + std::string(actionWord) + "\\no";
}

void ProcessUser(uint8_t* user, uint32_t recordNo) {
  const hostdata::PackedDate today = hostdata::Today();
  const int k = hostdata::FindAccessDefinition(user);
  const hostdata::PackedDate expiration = hostdata::GetPackedDate(user + hostdata::kExpirationOfs);
  const std::string name = hostdata::UserName(user);

  platform::Write(PadTo(name, 28) + DefinitionColumn(k));
  platform::TextColor(hostdata::HostColour(hostdata::kColourDate));
  const std::string dateText = hostdata::DateText(expiration);
  platform::Write(dateText);
  platform::TextColor(hostdata::HostColour(hostdata::kColourNormal));
  if (dateText.size() < 8) platform::Write(std::string(8 - dateText.size(), ' '));

  // From here to the end of the row the user's change is made whole: an end asked for meanwhile
  // waits for the next screen output after the row.
  platform::HoldBreak(true);
  const int32_t d = hostdata::DaysBetween(expiration, today);
  // The all-zero date means no expiration; a date in 2000 has year byte 0 and is a real date.
  const bool expired = !expiration.IsZero() && d <= 0;
  if (expired) {
    const uint8_t rule = k > 0 ? rules::ChangeTo(Rules, k) : rules::UnknownChangeTo(Rules);
    if (rule >= 1 && rule <= hostdata::kDefinitionCount) {
      ChangeUser(user, recordNo, k, rule, today);
    } else if (rule == rules::kTargetDelete) {
      RemoveUser(recordNo, k, expiration, name);
    } else {
      platform::Write(kScreenNone);
      platform::WriteLn();
    }
  } else {
    if (!SendNotice(name, k, static_cast<int16_t>(d), true)) platform::Write(kScreenNone);
    platform::WriteLn();
  }
  platform::HoldBreak(false);
}

}  // namespace run
