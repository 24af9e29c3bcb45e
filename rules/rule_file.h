// GLENTARO.CFG, the rule file: one record of exactly 256 bytes in the current directory.
//
//   OFFSET SIZE FIELD
//        0    9 Signature        CountedString[8] "GLENTARO"; never examined on reading
//        9    1 EofMark          26 (Ctrl-Z); never examined
//       10    1 FormatMark       15, set by SaveRules before every write
//       11   25 ChangeTo[1..25]  RuleTarget of definition n at offset 10 + n
//       36    9 ReportSub        CountedString[8], trimmed, upper case
//       45   26 ReportAddressee  CountedString[25], trimmed, upper case
//       71    1 UnknownChangeTo  RuleTarget of the unknown set
//       72  184 Reserved         written back as read
// RuleTarget: 0 no action, 1..25 change to definition A..Y, 26 delete, 27..255 no action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rules {

constexpr uint32_t kRuleSize = 256;
constexpr uint32_t kSignatureOfs = 0;
constexpr uint32_t kEofMarkOfs = 9;
constexpr uint32_t kFormatMarkOfs = 10;
constexpr uint32_t kChangeToBase = 10;        // ChangeTo[n] at 10 + n
constexpr uint32_t kReportSubOfs = 36;
constexpr uint32_t kReportSubCapacity = 8;
constexpr uint32_t kReportAddresseeOfs = 45;
constexpr uint32_t kReportAddresseeCapacity = 25;
constexpr uint32_t kUnknownChangeToOfs = 71;
constexpr uint8_t kTargetNone = 0;
constexpr uint8_t kTargetDelete = 26;
constexpr const char* kRuleFileName = "GLENTARO.CFG";

struct RuleConfig {
  uint8_t bytes[kRuleSize] = {};
};

bool LoadRules(RuleConfig& rules);
// After a LoadRules that answered false: "  GLENTARO.CFG: /srv/bbs/GLENTARO.CFG: Permission
// denied" (or "... it holds 12 bytes, not the 152 of a rule file"); "" after one that succeeded.
std::string RuleLoadFailureLine();
// The DOS error of that failure (2 for a missing file, 0 for one that is there but too short).
uint16_t RuleLoadFailureCode();
// Sets FormatMark to 15 in rules, then replaces GLENTARO.CFG by a new file written beside it,
// committed and renamed over it, so a failed save leaves the old file as it was. On false,
// error holds why, as a DOS error code (platform::DosErrorText has its words): 19 for a rule
// file that is read-only, 5 for one that is a directory or a directory that may not be written,
// 39 for a full disk, 101 for a write that stored less than the record.
bool SaveRules(RuleConfig& rules, uint16_t& error);
// The same for any file of the rules' directory (GLENTARO.INI): name replaced by the bytes.
bool ReplaceFileSafely(std::string_view name, const void* bytes, uint32_t size, uint16_t& error);
// A fresh record saved over whatever was there; false, with error as SaveRules gives it, when
// the save failed. An old file that cannot be erased (read-only) is the program's failure (false),
// which ends it with the DOS error, as the run time's erase with I/O checking on does.
bool CreateRules(RuleConfig& rules, uint16_t& error);
// Why the last failed save failed, in words, where the code alone does not say it (code 5 for
// a rule file that is a directory: "it is a directory"); "" where the code's words are all.
std::string RuleSaveFailureWords();

uint8_t ChangeTo(const RuleConfig& rules, int definition);   // 1..25
void SetChangeTo(RuleConfig& rules, int definition, uint8_t target);
uint8_t UnknownChangeTo(const RuleConfig& rules);
void SetUnknownChangeTo(RuleConfig& rules, uint8_t target);
std::string ReportSub(const RuleConfig& rules);
void SetReportSub(RuleConfig& rules, std::string_view name);
std::string ReportAddressee(const RuleConfig& rules);
void SetReportAddressee(RuleConfig& rules, std::string_view name);

}  // namespace rules
