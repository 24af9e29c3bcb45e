// The subboard directory: loading SUBBOARD.SL2 into SubboardList and looking subboards up.
//
// The directory is read without a lock while the host's nodes may be changing it; the tree walk
// of the record layer never trusts a link (a loop or a link past the end is a damaged file).
#include "posting/subboards.h"

#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "platform/bytes.h"
#include "posting/message_base.h"

namespace posting {
namespace {

std::vector<SubboardInfo> subboards;
bool listLoaded = false;
// What the last load found, and for a directory not read why (the look-ups' reason).
SubboardLoad lastLoad = SubboardLoad::kLoaded;
platform::FileFailure subboardFileFailure;

void AppendSubboard(uint8_t* record, uint32_t /*recordNo*/, void* /*context*/) {
  SubboardInfo info;
  info.SubboardName = platform::GetCounted(record + kSubboardNameOfs, kSubboardNameCapacity);
  info.BaseDir = platform::GetCounted(record + kBaseDirOfs, kBaseDirCapacity);
  subboards.push_back(std::move(info));
}

}  // namespace

const std::vector<SubboardInfo>& SubboardList() { return subboards; }

std::string SubboardName(const SubboardInfo& subboard) { return subboard.SubboardName; }

void FreeSubboardList() {
  listLoaded = false;
  subboards.clear();
  subboards.shrink_to_fit();
}

SubboardLoad LoadSubboardList() {
  // Kept for the night: read once.
  if (BasesKept && listLoaded) return lastLoad;
  FreeSubboardList();
  listLoaded = true;
  hostdata::SharedFile file;
  file.path = hostdata::DataPath() + "SUBBOARD.SL2";
  // A directory that cannot be opened is an empty one; why stays in hostdata::OpenFailure for
  // the caller whose look-up then finds nothing.
  if (!hostdata::OpenShared(file)) {
    subboardFileFailure = hostdata::OpenFailure;
    return lastLoad = SubboardLoad::kNotOpened;
  }
  if (file.RecordSize < kMinSubboardRecordSize) {
    hostdata::CloseShared(file);
    hostdata::NoteOpenFailure(file.path, 0, "it is damaged (subboard file)");
    subboardFileFailure = hostdata::OpenFailure;
    return lastLoad = SubboardLoad::kDamaged;
  }
  std::vector<uint8_t> record(file.RecordSize);
  uint32_t root = hostdata::TreeRoot(file);
  if (root != 0) hostdata::WalkTree(file, root, record.data(), AppendSubboard, nullptr);
  hostdata::CloseShared(file);
  return lastLoad = SubboardLoad::kLoaded;
}

const SubboardInfo* FindSubboard(std::string_view name) {
  const SubboardInfo* taken = nullptr;
  for (const SubboardInfo& node : subboards) {
    std::string_view nodeName = node.SubboardName;
    if (nodeName.size() < name.size() || nodeName.compare(0, name.size(), name) != 0) continue;
    // A later exact match replaces an earlier prefix match; a later prefix match never does.
    if (taken == nullptr || nodeName.size() == name.size()) taken = &node;
  }
  if (taken != nullptr) return taken;
  for (const SubboardInfo& node : subboards)
    if (node.SubboardName.find(name) != std::string::npos) return &node;
  // No such subboard: the reason is the directory's own failure when it could not be read.
  if (lastLoad != SubboardLoad::kLoaded) {
    hostdata::OpenFailure = subboardFileFailure;
  } else {
    hostdata::NoteOpenFailure(hostdata::DataPath() + "SUBBOARD.SL2", 0, "names no subboard " + std::string(name));
  }
  return nullptr;
}

}  // namespace posting
