// The facts of a night read before the walk (see night_facts.h).
#include "run/night_facts.h"

#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "posting/subboards.h"

namespace run {

namespace {

constexpr const char* kMailName = "MAIL";

// MAIL's three files as the facts looked at them, for the steps declined on their locks.
std::vector<std::string> mailBasePaths;

// Whether the records of the subboard directory hold the fields read. One too small ends the run
// before the walk, as the directory's first reading would; the editor, which must not end on it,
// takes it for a directory that names nothing (endOnDamage false).
bool endOnDamage = true;
bool SubboardFileFits(std::string& why) {
  hostdata::SharedFile file;
  file.path = hostdata::DataPath() + "SUBBOARD.SL2";
  if (!hostdata::OpenShared(file)) return true;   // missing: the look-up says so
  const bool fits = file.RecordSize >= posting::kMinSubboardRecordSize;
  if (!fits && endOnDamage) hostdata::ReportDamagedFile(file, "subboard file");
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
    if (exact) {
      mailBasePaths = {posting::Base.headerFile.path, posting::Base.textFile.path, posting::Base.memberFile.path};
    }
  }
  facts.canTake = facts.why.empty();
  posting::CloseBaseFiles();
  posting::FreeSubboardList();
  posting::BasesKept = kept;
  return facts;
}

void DeclineNoticeStep() {
  for (const std::string& path : mailBasePaths) {
    hostdata::SharedFile file;
    file.path = path;
    hostdata::DeclineStep(file);
  }
}

void ReadNightFacts(rules::Facts& facts, const std::string& reportSub, bool endOnDamagedDirectory) {
  endOnDamage = endOnDamagedDirectory;
  facts.mail = facts.notices.present.empty() ? rules::PostingFacts{} : BaseCanTake(kMailName, true);
  facts.report = BaseCanTake(reportSub, false);
  facts.reportSub = reportSub;
  facts.aliasRefused = hostdata::AliasFileRefused();
}

}  // namespace run
