// GLENTARO.CFG: loading, saving and creating the rule record (layout in rule_file.h).
//
// The record is saved by writing a new file beside the old one ("GLENTARO.$$$"), committing it
// and renaming it over GLENTARO.CFG in one step, so a full disk or a failing write never leaves
// a cut rule file behind: either the new rules are in place or the old file is as it was.
#include "rules/rule_file.h"

#include <cstring>
#include <string>

#include "console/console.h"
#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "platform/error_text.h"
#include "platform/failure.h"
#include "platform/file_safety.h"
#include "platform/program.h"

namespace rules {

namespace {

constexpr const char* kTempFileName = "GLENTARO.$$$";
constexpr uint8_t kFormatMark = 15;
constexpr uint8_t kEofMark = 26;

// The run time's "disk write error": the file took fewer bytes than it was given.
constexpr uint16_t kShortWrite = 101;

// Writes the bytes to the temporary file, no more open than the file it replaces, and commits
// it. The DOS error (temporary file removed) on any failure, 0 when it is written. A link in the
// temporary file's place is never written through: it is no file of ours.
uint16_t WriteTempFile(const void* bytes, uint32_t size, const std::string& tempName, const std::string& replaced,
                       std::string& why) {
  platform::Handle handle = platform::kNoHandle;
  uint16_t error = platform::CreateFile(tempName, handle, platform::Links::kOwnOnly);
  if (error != platform::DosError::kNone) {
    if (platform::LastFileFailure().code == error) why = platform::LastFileFailure().reason;
    platform::EraseFile(tempName);
    return error;
  }
  platform::KeepNoWiderThan(replaced, handle);
  uint32_t moved = 0;
  error = platform::WriteAt(handle, bytes, 0, size, moved);
  if (error == platform::DosError::kNone && moved != size) error = kShortWrite;
  if (error == platform::DosError::kNone) error = platform::CommitFile(handle);
  platform::CloseFile(handle);
  if (error != platform::DosError::kNone) platform::EraseFile(tempName);
  return error;
}

// Why the last LoadRules failed, for the line after the program's own message.
platform::FileFailure loadFailure;
std::string saveFailureWords;

}  // namespace

bool LoadRules(RuleConfig& rules) {
  loadFailure = platform::FileFailure{};
  platform::Handle handle = platform::kNoHandle;
  uint16_t error = platform::OpenFile(kRuleFileName, handle);
  // A sysop who protects the rules by making the file read-only still expects the run to read
  // them: the rules are only read here, so a read-only open does the job.
  if (error == platform::DosError::kAccessDenied || error == platform::DosError::kWriteProtected) {
    error = platform::OpenFileReadOnly(kRuleFileName, handle);
  }
  if (error != platform::DosError::kNone) {
    loadFailure = platform::LastFileFailure();
    if (loadFailure.code != error) loadFailure = platform::DescribePath(kRuleFileName, error, platform::DosErrorText(error));
    return false;
  }
  uint32_t moved = 0;
  error = platform::ReadAt(handle, rules.bytes, 0, kRuleSize, moved);
  platform::CloseFile(handle);
  if (error != platform::DosError::kNone) {
    const std::string words = platform::LastFileFailure().code == error ? platform::LastFileFailure().reason
                                                                         : platform::DosErrorText(error);
    loadFailure = platform::DescribePath(kRuleFileName, error, words);
    return false;
  }
  if (moved != kRuleSize) {
    loadFailure = platform::DescribePath(kRuleFileName, error,
                                         "it holds " + std::to_string(moved) + " bytes, not the " +
                                             std::to_string(kRuleSize) + " of a rule file");
    return false;
  }
  return true;
}

uint16_t RuleLoadFailureCode() { return loadFailure.code; }

std::string RuleLoadFailureLine() {
  if (loadFailure.dosPath.empty()) return "";
  return "  " + platform::FailureText("", loadFailure);
}

std::string RuleSaveFailureWords() { return saveFailureWords; }

bool SaveRules(RuleConfig& rules, uint16_t& error) {
  rules.bytes[kFormatMarkOfs] = kFormatMark;
  return ReplaceFileSafely(kRuleFileName, rules.bytes, kRuleSize, error);
}

bool ReplaceFileSafely(std::string_view name, const void* bytes, uint32_t size, uint16_t& error) {
  saveFailureWords.clear();
  // A file kept elsewhere through a link is saved where the link leads, the temporary file
  // beside it; a link that the directory's owner (or root) did not make is not followed.
  std::string target;
  error = platform::OwnFilePath(name, target);
  if (error != platform::DosError::kNone) {
    saveFailureWords = platform::LastFileFailure().reason;
    return false;
  }
  const size_t slash = target.find_last_of('/');
  const std::string tempName = slash == std::string::npos ? kTempFileName : target.substr(0, slash + 1) + kTempFileName;
  // A read-only file is not replaced, as DOS would refuse to overwrite it; the rename below
  // would replace it all the same.
  platform::FileAttributes attributes;
  if (platform::GetAttributes(target, attributes) == platform::DosError::kNone && attributes.exists) {
    if (attributes.directory) {
      error = platform::DosError::kAccessDenied;
      saveFailureWords = "it is a directory";
      return false;
    }
    if (attributes.readOnly) {
      error = platform::DosError::kWriteProtected;
      return false;
    }
  }
  error = WriteTempFile(bytes, size, tempName, target, saveFailureWords);
  if (error != platform::DosError::kNone) return false;
  error = platform::RenameFile(tempName, target);
  if (error != platform::DosError::kNone) {
    platform::EraseFile(tempName);
    return false;
  }
  return true;
}

bool CreateRules(RuleConfig& rules, uint16_t& error) {
  if (console::FileExists(kRuleFileName)) {
    platform::FileAttributes attributes;
    error = platform::GetAttributes(kRuleFileName, attributes);
    std::string why;
    // DOS refuses to erase a read-only file; Linux would let it go, so the check is made here.
    if (error == platform::DosError::kNone && attributes.readOnly) {
      error = platform::DosError::kAccessDenied;
      why = platform::DosErrorText(platform::DosError::kWriteProtected);
    }
    if (error == platform::DosError::kNone) error = platform::EraseFile(kRuleFileName);
    if (error != platform::DosError::kNone) {
      if (why.empty()) why = platform::DosErrorText(error);
      platform::NoteFailure(platform::IoError(error, "erasing GLENTARO.CFG (" + why + ")"));
      return false;
    }
  }
  std::memset(rules.bytes, 0, kRuleSize);
  platform::PutCounted(rules.bytes + kSignatureOfs, 8, "GLENTARO");
  rules.bytes[kEofMarkOfs] = kEofMark;
  rules.bytes[kFormatMarkOfs] = kFormatMark;
  return SaveRules(rules, error);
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
