// GLENTARO.CFG: loading, saving and creating the rule record (layout in rule_file.h).
//
// The record is saved by writing a new file beside the old one ("GLENTARO.$$$"), committing it
// and renaming it over GLENTARO.CFG in one step, so a full disk or a failing write never leaves
// a cut rule file behind: either the new rules are in place or the old file is as it was.
#include "rules/rule_file.h"

#include <cstring>

#include "console/console.h"
#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "platform/program.h"

namespace rules {

namespace {

constexpr const char* kTempFileName = "GLENTARO.$$$";
constexpr uint8_t kFormatMark = 15;
constexpr uint8_t kEofMark = 26;

// Writes the record to the temporary file and commits it. False (temporary file removed) on
// any failure.
bool WriteTempFile(const RuleConfig& rules) {
  platform::Handle handle = platform::kNoHandle;
  if (platform::CreateFile(kTempFileName, handle) != platform::DosError::kNone) {
    platform::EraseFile(kTempFileName);
    return false;
  }
  uint32_t moved = 0;
  bool ok = platform::WriteAt(handle, rules.bytes, 0, kRuleSize, moved) == platform::DosError::kNone &&
            moved == kRuleSize && platform::CommitFile(handle) == platform::DosError::kNone;
  platform::CloseFile(handle);
  if (!ok) platform::EraseFile(kTempFileName);
  return ok;
}

}  // namespace

bool LoadRules(RuleConfig& rules) {
  platform::Handle handle = platform::kNoHandle;
  uint16_t error = platform::OpenFile(kRuleFileName, handle);
  // A sysop who protects the rules by making the file read-only still expects the run to read
  // them: the rules are only read here, so a read-only open does the job.
  if (error == platform::DosError::kAccessDenied || error == platform::DosError::kWriteProtected) {
    error = platform::OpenFileReadOnly(kRuleFileName, handle);
  }
  if (error != platform::DosError::kNone) return false;
  uint32_t moved = 0;
  error = platform::ReadAt(handle, rules.bytes, 0, kRuleSize, moved);
  platform::CloseFile(handle);
  return error == platform::DosError::kNone && moved == kRuleSize;
}

bool SaveRules(RuleConfig& rules) {
  rules.bytes[kFormatMarkOfs] = kFormatMark;
  // A read-only rule file is not replaced, as DOS would refuse to overwrite it.
  platform::FileAttributes attributes;
  if (platform::GetAttributes(kRuleFileName, attributes) == platform::DosError::kNone &&
      attributes.exists && (attributes.readOnly || attributes.directory)) {
    return false;
  }
  if (!WriteTempFile(rules)) return false;
  if (platform::RenameFile(kTempFileName, kRuleFileName) != platform::DosError::kNone) {
    platform::EraseFile(kTempFileName);
    return false;
  }
  return true;
}

bool CreateRules(RuleConfig& rules) {
  if (console::FileExists(kRuleFileName)) {
    platform::FileAttributes attributes;
    uint16_t error = platform::GetAttributes(kRuleFileName, attributes);
    // DOS refuses to erase a read-only file; Linux would let it go, so the check is made here.
    if (error == platform::DosError::kNone && attributes.readOnly) error = platform::DosError::kAccessDenied;
    if (error == platform::DosError::kNone) error = platform::EraseFile(kRuleFileName);
    if (error != platform::DosError::kNone) platform::FatalIoError(error, "erasing GLENTARO.CFG");
  }
  std::memset(rules.bytes, 0, kRuleSize);
  platform::PutCounted(rules.bytes + kSignatureOfs, 8, "GLENTARO");
  rules.bytes[kEofMarkOfs] = kEofMark;
  rules.bytes[kFormatMarkOfs] = kFormatMark;
  return SaveRules(rules);
}

uint8_t ChangeTo(const RuleConfig& rules, int definition) {
  if (definition < 1 || definition > 25) return kTargetNone;
  return rules.bytes[kChangeToBase + definition];
}

void SetChangeTo(RuleConfig& rules, int definition, uint8_t target) {
  if (definition < 1 || definition > 25) return;
  rules.bytes[kChangeToBase + definition] = target;
}

uint8_t UnknownChangeTo(const RuleConfig& rules) { return rules.bytes[kUnknownChangeToOfs]; }

void SetUnknownChangeTo(RuleConfig& rules, uint8_t target) { rules.bytes[kUnknownChangeToOfs] = target; }

std::string ReportSub(const RuleConfig& rules) {
  return platform::GetCounted(rules.bytes + kReportSubOfs, kReportSubCapacity);
}

void SetReportSub(RuleConfig& rules, std::string_view name) {
  platform::PutCounted(rules.bytes + kReportSubOfs, kReportSubCapacity, name);
}

std::string ReportAddressee(const RuleConfig& rules) {
  return platform::GetCounted(rules.bytes + kReportAddresseeOfs, kReportAddresseeCapacity);
}

void SetReportAddressee(RuleConfig& rules, std::string_view name) {
  platform::PutCounted(rules.bytes + kReportAddresseeOfs, kReportAddresseeCapacity, name);
}

}  // namespace rules
