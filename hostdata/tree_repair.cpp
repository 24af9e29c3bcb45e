// Putting a name tree right after a deletion cut off by a kill (see tree_repair.h).
#include "hostdata/tree_repair.h"

#include <vector>

#include "hostdata/tree_insert.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"

namespace hostdata {

namespace {

void MarkLinked(uint8_t*, uint32_t recordNo, void* context) {
  std::vector<bool>& linked = *static_cast<std::vector<bool>*>(context);
  if (recordNo < linked.size()) linked[recordNo] = true;
}

}  // namespace

TreeRepair RepairCutOffDeletion(SharedFile& f, uint32_t keyOffset, KeyCompare compare, RecordBeingDeleted deleting,
                                void* context) {
  TreeRepair repair;
  if (!f.IsOpen || !LockFile(f)) return repair;
  repair.locked = true;
  const uint32_t records = RecordCount(f);
  std::vector<bool> linked(records + 1, false);
  std::vector<uint8_t> buffer = RecordBuffer(f);
  const uint32_t root = TreeRoot(f);
  if (root != 0) WalkTree(f, root, keyOffset, kNameCapacity, buffer.data(), MarkLinked, &linked);
  // The free chain, as far as it is sound: a record met twice or past the end stops the look (and
  // then nothing is taken for lost, lest a record still chained be linked or freed twice).
  std::vector<bool> free(records + 1, false);
  ReadHeader(f);
  bool chainSound = true;
  for (uint32_t next = FreeHead(f); next != 0;) {
    if (next > records || free[next]) {
      chainSound = false;
      break;
    }
    free[next] = true;
    ReadRecord(f, next, buffer.data());
    next = platform::GetU32Le(buffer.data() + kRecordNextFreeOfs);
  }
  uint32_t inTree = 0;
  for (uint32_t r = 1; r <= records; ++r) inTree += linked[r];
  for (uint32_t r = 1; chainSound && r <= records; ++r) {
    if (linked[r] || free[r]) continue;
    ReadRecord(f, r, buffer.data());
    if (buffer[kRecordStatusOfs] != kStatusInUse) continue;
    if (deleting(buffer.data(), f.RecordSize, context)) {
      repair.freed += FreeRecord(f, r, buffer.data());
      continue;
    }
    platform::PutU32Le(buffer.data() + kRecordLeftOfs, 0);
    platform::PutU32Le(buffer.data() + kRecordRightOfs, 0);
    WriteRecord(f, r, buffer.data());
    if (TreeInsert(f, r, compare) == TreeInsertResult::kInserted) {
      ++repair.relinked;
      ++inTree;
    }
  }
  uint8_t treeHeader[kTreeHeaderSize];
  ReadTreeHeader(f, treeHeader);
  repair.countWas = platform::GetU32Le(treeHeader + kTreeCountOfs);
  repair.count = inTree;
  if (repair.countWas != inTree) {
    platform::PutU32Le(treeHeader + kTreeCountOfs, inTree);
    WriteTreeHeader(f, treeHeader);
    repair.countSet = true;
  }
  UnlockFile(f);
  return repair;
}

}  // namespace hostdata
