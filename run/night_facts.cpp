// The facts of a night read before the walk (see night_facts.h).
#include "run/night_facts.h"

#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "posting/subboards.h"
#include "run/journal.h"

namespace run {

namespace {

constexpr const char* kMailName = "MAIL";

// MAIL's three files as the facts looked at them, for the steps declined on their locks.
std::vector<std::string> mailBasePaths;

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

// Whether the subboard named name (exactly, when exact) and its message base can take a message:
// the subboard found in the directory as loaded, its three files there and opened, and what a
// posting takes first (the base header, the free records of .HDR and .MSG) sound.
rules::PostingFacts BaseCanTake(const std::string& name, bool exact) {
  rules::PostingFacts facts;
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
  facts.canTake = facts.why.empty();
  posting::CloseBaseFiles();
  return facts;
}

}  // namespace

void DeclineNoticeStep() {
  for (const std::string& path : mailBasePaths) {
    hostdata::SharedFile file;
    file.path = path;
    hostdata::DeclineStep(file);
  }
}

void ReadNightFacts(rules::Facts& facts, const std::string& reportSub, bool endOnDamagedDirectory) {
  // The directory is read once for both look-ups; the bases are opened for the look alone.
  const bool kept = posting::BasesKept;
  posting::KeepBasesOpen(false);
  if (posting::LoadSubboardList() == posting::SubboardLoad::kDamaged && endOnDamagedDirectory) {
    // As the run's first posting would find it: a damaged host file ends the run before the walk.
    hostdata::SharedFile directory;
    directory.path = hostdata::DataPath() + "SUBBOARD.SL2";
    hostdata::ReportDamagedFile(directory, "subboard file");
  }
  facts.mail = facts.notices.present.empty() ? rules::PostingFacts{} : BaseCanTake(kMailName, true);
  facts.report = BaseCanTake(reportSub, false);
  facts.reportSub = reportSub;
  facts.aliasRefused = hostdata::AliasFileRefused();
  facts.aliasWhy = hostdata::AliasRefusalLine();
  NoticesSentToday(facts.sentToday);
  posting::FreeSubboardList();
  posting::BasesKept = kept;
}

}  // namespace run
