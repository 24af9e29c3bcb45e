// The expiration decision: one screen row per user; expired users changed, renewed, deleted or
// left alone by the rules; users not yet expired handed to the notice.
//
// Every change is made first and its log line, report line and screen action text written after
// it, so nothing claims a change that a fatal file error stopped. While a user is being changed,
// deleted or mailed, Ctrl-Break, SIGTERM and SIGHUP are held off; they take effect at the first
// screen output after the user's row is complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hostdata/dates.h"

namespace run {

// Width of the definition column: letter, blank, Name padded to 20; or the unknown set's text.
constexpr const char* kUnknownColumn = "? --Unknown--         ";

// Screen action texts and log/report action words.
constexpr const char* kScreenChange = "            Change ";
constexpr const char* kScreenDelete = "             Delete";
constexpr const char* kScreenNotify = "             Notify";
constexpr const char* kScreenNone = "              None";
// A user due for deletion kept because ALIAS.SL2 could not be used.
constexpr const char* kScreenKept = "  Kept: ALIAS.SL2";

// The date that lies days after the given day, month and two-digit year, with the host's
// arithmetic on 16-bit values (every year whose number is divisible by four is a leap year).
hostdata::PackedDate AddDays(uint8_t day, uint8_t month, uint8_t year, uint16_t days);

// The expiration of a user changed today to a definition of days days: none for 0 days, else
// today plus days, but never past 31 December 2086, the last day the stored year can hold.
hostdata::PackedDate NewExpiration(hostdata::PackedDate today, uint16_t days);

// text followed by blanks up to width characters (unchanged when already that long).
std::string PadTo(std::string_view text, size_t width);
// The 22-character definition column of definition k (0: the unknown set).
std::string DefinitionColumn(int k);
// The log line (time, name, definition, date, action word) and the report line of a user.
std::string UserLogLine(std::string_view name, int k, hostdata::PackedDate expiration,
                        std::string_view actionWord);
std::string UserReportLine(std::string_view name, int k, hostdata::PackedDate expiration, uint8_t actionColour,
                           std::string_view actionWord);

// Decides for the user in record recordNo, whose record is in user (changed in place).
void ProcessUser(uint8_t* user, uint32_t recordNo);

}  // namespace run
