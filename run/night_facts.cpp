// The facts of a night read before the walk (see night_facts.h).
#include "run/night_facts.h"

#include <string_view>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/dos_file.h"
#include "platform/program.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "posting/subboards.h"

namespace run {

namespace {

constexpr const char* kMailName = "MAIL";

// The failures shown while the base is looked at, which nothing may write: logged afterwards.
std::vector<std::string> failuresHeld;
void HoldFailure(std::string_view line) { failuresHeld.emplace_back(line); }

// The subboard directory as LoadSubboardList reads it, but a record too small for the fields read
// is a subboard file that takes nothing rather than the end of the program: the check of a night
// must not end the editor that shows it.
bool SubboardFileFits(std::string& why) {
  hostdata::SharedFile file;
  file.path = hostdata::DataPath() + "SUBBOARD.SL2";
  if (!hostdata::OpenShared(file)) return true;   // missing: the look-up says so
  const bool fits = file.RecordSize >= posting::kMinSubboardRecordSize;
  hostdata::CloseShared(file);
  if (!fits) {
    hostdata::NoteOpenFailure(file.path, 0, "it is damaged (subboard file)");
    why = hostdata::OpenFailureLine();
  }
  return fits;
}

// What a posting takes first, checked as the posting checks it: "" when sound, else why not.
std::string Sound() {
  const char* damage = nullptr;
  hostdata::SharedFile* file = &posting::Base.headerFile;
  if (!posting::CheckBaseHeader()) {
    damage = "base header";
  } else if (!posting::CheckFreeChain(posting::Base.headerFile, 1)) {
    damage = "free chain";
  } else if (!posting::CheckFreeChain(posting::Base.textFile, 1)) {
    damage = "free chain";
    file = &posting::Base.textFile;
  }
  if (damage == nullptr) return "";
  hostdata::NoteOpenFailure(file->path, 0, std::string("it is damaged (") + damage + ")");
  return hostdata::OpenFailureLine();
}

}  // namespace

rules::PostingFacts BaseCanTake(const std::string& name, bool exact) {
  rules::PostingFacts facts;
  const bool refused = platform::WritesRefused();
  platform::SetWritesRefused(true);
  const platform::FailureLogger logger = platform::SetFailureLogger(HoldFailure);
  const bool kept = posting::BasesKept;
  posting::KeepBasesOpen(false);
  if (SubboardFileFits(facts.why)) {
    posting::LoadSubboardList();
    const posting::SubboardInfo* subboard = posting::FindSubboard(name);
    if (subboard == nullptr) {
      facts.why = hostdata::OpenFailureLine();
    } else if (exact && posting::SubboardName(*subboard) != name) {
      facts.why = "  no subboard is named " + name;
    } else if (!posting::OpenMessageBase(name)) {
      facts.why = hostdata::OpenFailureLine();
    } else {
      facts.why = Sound();
    }
  }
  facts.canTake = facts.why.empty();
  posting::CloseBaseFiles();
  posting::FreeSubboardList();
  posting::BasesKept = kept;
  platform::SetWritesRefused(refused);
  platform::SetFailureLogger(logger);
  for (const std::string& line : failuresHeld) platform::LogFailure(line);
  failuresHeld.clear();
  return facts;
}

void ReadNightFacts(rules::Facts& facts, const std::string& reportSub) {
  facts.mail = facts.notices.present.empty() ? rules::PostingFacts{} : BaseCanTake(kMailName, true);
  facts.report = BaseCanTake(reportSub, false);
  facts.reportSub = reportSub;
  facts.aliasRefused = hostdata::AliasFileRefused();
}

}  // namespace run
