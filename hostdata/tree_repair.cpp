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

bool BeingDeleted(const uint8_t* record, size_t size, const std::vector<const std::vector<uint8_t>*>& beingDeleted) {
  for (const std::vector<uint8_t>* r : beingDeleted) {
    if (r->size() >= size && SameBesideTreeFields(record, r->data(), size)) return true;
  }
  return false;
}

// A deletion cut off after its predecessor, the deleted record's left child, took over the right
// subtree: the predecessor lets go of it again. Answers how many were so set back.
uint32_t UnshareSubtrees(SharedFile& f, KeyCompare compare,
                         const std::vector<const std::vector<uint8_t>*>& beingDeleted) {
  uint32_t unshared = 0;
  std::vector<uint8_t> key = RecordBuffer(f);
  std::vector<uint8_t> left = RecordBuffer(f);
  for (const std::vector<uint8_t>* deleted : beingDeleted) {
    if (deleted->size() < f.RecordSize) continue;
    std::copy(deleted->begin(), deleted->begin() + f.RecordSize, key.begin());
    const TreeSearchResult hit = TreeSearch(f, key.data(), compare);
    if (hit.answer != 1 || !SameBesideTreeFields(key.data(), deleted->data(), f.RecordSize)) continue;
    const uint32_t l = Left(key.data());
    const uint32_t r = Right(key.data());
    if (l == 0 || r == 0 || l > RecordCount(f)) continue;
    ReadRecord(f, l, left.data());
    if (Right(left.data()) != r) continue;
    platform::PutU32Le(left.data() + kRecordRightOfs, 0);
    WriteRecord(f, l, left.data());
    ++unshared;
  }
  return unshared;
}

}  // namespace

TreeRepair RepairCutOffDeletion(SharedFile& f, uint32_t keyOffset, KeyCompare compare,
                                const std::vector<const std::vector<uint8_t>*>& beingDeleted) {
  TreeRepair repair;
  if (!f.IsOpen || !LockFile(f)) return repair;
  repair.locked = true;
  repair.unshared = UnshareSubtrees(f, compare, beingDeleted);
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
    if (BeingDeleted(buffer.data(), f.RecordSize, beingDeleted)) {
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
