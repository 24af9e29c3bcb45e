// Putting a name tree right after a deletion or a restore cut off by a kill (see tree_repair.h).
#include "hostdata/tree_repair.h"

#include <vector>

#include "hostdata/tree_insert.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"

namespace hostdata {

namespace {

// How RepairStrays has seen a record.
constexpr uint8_t kSeenNowhere = 0;
constexpr uint8_t kSeenInTree = 1;
constexpr uint8_t kSeenOnChain = 2;

struct Walked {
  std::vector<uint8_t> seen;
  uint32_t inTree = 0;
};

void MarkInTree(uint8_t* /*record*/, uint32_t recordNo, void* context) {
  Walked& walked = *static_cast<Walked*>(context);
  if (recordNo < walked.seen.size()) walked.seen[recordNo] = kSeenInTree;
  ++walked.inTree;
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

// A cut-off deletion's strays: its own records are freed (the deletion finished), any other
// record in use goes back into the tree; a record marked free is left.
struct DeletionStrays {
  const std::vector<const std::vector<uint8_t>*>* beingDeleted = nullptr;
};

Stray DeletionStray(const uint8_t* record, size_t size, void* context) {
  const DeletionStrays& strays = *static_cast<const DeletionStrays*>(context);
  if (record[kRecordStatusOfs] != kStatusInUse) return Stray::kLeave;
  return BeingDeleted(record, size, *strays.beingDeleted) ? Stray::kFree : Stray::kRelink;
}

}  // namespace

void RepairStrays(SharedFile& f, uint32_t keyOffset, KeyCompare compare, StrayPolicy policy, void* context,
                  TreeRepair& repair) {
  if (!f.IsOpen || !LockFile(f)) return;
  repair.locked = true;
  ReadHeader(f);
  const uint32_t records = RecordCount(f);
  Walked walked;
  walked.seen.assign(static_cast<size_t>(records) + 1, kSeenNowhere);
  std::vector<uint8_t> buffer = RecordBuffer(f);
  const uint32_t root = TreeRoot(f);
  if (root != 0) WalkTree(f, root, keyOffset, kNameCapacity, buffer.data(), MarkInTree, &walked);
  bool chainSound = true;
  for (uint32_t next = FreeHead(f); next != 0;) {
    if (next > records || walked.seen[next] != kSeenNowhere) {
      chainSound = false;
      break;
    }
    walked.seen[next] = kSeenOnChain;
    uint8_t prefix[kRecordPrefixSize];
    ReadBlock(f, prefix, RecordPosition(f, next), kRecordPrefixSize);
    if (prefix[kRecordStatusOfs] != kStatusFree) {
      chainSound = false;
      break;
    }
    next = platform::GetU32Le(prefix + kRecordNextFreeOfs);
  }
  uint32_t inTree = walked.inTree;
  for (uint32_t recordNo = 1; chainSound && recordNo <= records; ++recordNo) {
    if (walked.seen[recordNo] != kSeenNowhere) continue;
    ReadRecord(f, recordNo, buffer.data());
    const Stray stray = policy(buffer.data(), f.RecordSize, context);
    if (stray == Stray::kFree) {
      // FreeRecord chains what the record it is given says is in use: a record marked free and
      // on no chain (lost space) is chained as well.
      buffer[kRecordStatusOfs] = kStatusInUse;
      if (FreeRecord(f, recordNo, buffer.data())) ++repair.freed;
    } else if (stray == Stray::kRelink) {
      platform::PutU32Le(buffer.data() + kRecordLeftOfs, 0);
      platform::PutU32Le(buffer.data() + kRecordRightOfs, 0);
      WriteRecord(f, recordNo, buffer.data());
      if (TreeInsert(f, recordNo, compare) == TreeInsertResult::kInserted) {
        ++repair.relinked;
        ++inTree;
      }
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
}

TreeRepair RepairCutOffDeletion(SharedFile& f, uint32_t keyOffset, KeyCompare compare,
                                const std::vector<const std::vector<uint8_t>*>& beingDeleted) {
  TreeRepair repair;
  if (!f.IsOpen || !LockFile(f)) return repair;
  repair.unshared = UnshareSubtrees(f, compare, beingDeleted);
  DeletionStrays strays{&beingDeleted};
  RepairStrays(f, keyOffset, compare, DeletionStray, &strays, repair);
  UnlockFile(f);
  return repair;
}

}  // namespace hostdata
