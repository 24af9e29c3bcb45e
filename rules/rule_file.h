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
// Sets FormatMark to 15 in rules, then replaces GLENTARO.CFG by a new file written beside it,
// committed and renamed over it, so a failed save leaves the old file as it was.
bool SaveRules(RuleConfig& rules);
bool CreateRules(RuleConfig& rules);

uint8_t ChangeTo(const RuleConfig& rules, int definition);   // 1..25
void SetChangeTo(RuleConfig& rules, int definition, uint8_t target);
uint8_t UnknownChangeTo(const RuleConfig& rules);
void SetUnknownChangeTo(RuleConfig& rules, uint8_t target);
std::string ReportSub(const RuleConfig& rules);
void SetReportSub(RuleConfig& rules, std::string_view name);
std::string ReportAddressee(const RuleConfig& rules);
void SetReportAddressee(RuleConfig& rules, std::string_view name);

}  // namespace rules
