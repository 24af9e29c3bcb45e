// TreeInsert: the search TreeSearch makes, under the file's lock, then one link and the count.
//
// The search is TreeSearch itself, so its bounds (links inside the file, no more records entered
// than the file holds, the record count refreshed once before a link is called damaged) apply
// unchanged. Under the lock no other node changes the tree, so the link at which the search
// stopped is still 0 when it is written, and the parent's other bytes are left to their owner:
// only the 4 link bytes are written, since a node may be writing the parent's own fields (a user
// logging on) at the same moment.
#include "hostdata/tree_insert.h"

#include <algorithm>
#include <vector>

#include "platform/bytes.h"

namespace hostdata {

namespace {

// As in name_tree.cpp: never smaller, so a key comparison at the host's offsets stays inside.
constexpr size_t kLeastBuffer = 256;

// One 32-bit field of the file, written alone.
void WriteU32At(SharedFile& f, uint32_t position, uint32_t value) {
  uint8_t bytes[4];
  platform::PutU32Le(bytes, value);
  WriteBlock(f, bytes, position, 4);
}

}  // namespace

void TreeLinkAt(SharedFile& f, uint32_t recordNo, const TreeSearchResult& hit) {
  if (hit.parent == 0) {
    // The search entered nothing: the tree is empty and the record becomes its root.
    WriteU32At(f, kTreeHeaderOfs + kTreeRootOfs, recordNo);
  } else {
    const uint32_t linkOfs = hit.answer == 0 ? kRecordLeftOfs : kRecordRightOfs;
    WriteU32At(f, RecordPosition(f, hit.parent) + linkOfs, recordNo);
  }
  // Count is written after the link, as TreeDelete writes it after the unlink: a count one short
  // for a moment misleads nobody, a record counted but not linked would. (An undo cut off
  // between the two has the count put right by the next undo: RepairCutOffRestores.)
  WriteU32At(f, kTreeHeaderOfs + kTreeCountOfs, hit.count + 1);
}

TreeInsertResult TreeInsert(SharedFile& f, uint32_t recordNo, KeyCompare compare) {
  if (!LockFile(f)) return TreeInsertResult::kLocked;
  // The key is the record as the caller wrote it; TreeSearch overwrites it on a match.
  std::vector<uint8_t> key(std::max<size_t>(f.RecordSize, kLeastBuffer), 0);
  ReadRecord(f, recordNo, key.data());
  TreeSearchResult hit = TreeSearch(f, key.data(), compare);
  if (hit.answer == 1) {
    UnlockFile(f);
    return TreeInsertResult::kTaken;
  }
  TreeLinkAt(f, recordNo, hit);
  UnlockFile(f);
  return TreeInsertResult::kInserted;
}

}  // namespace hostdata
