// The planning pass over USER.SL2 (see plan_pass.h).
#include "run/plan_pass.h"

#include <algorithm>
#include <vector>

#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "platform/failure.h"

namespace run {

namespace {

// The bytes read at a time: few enough to stay in the processor's cache between the read and the
// look at their records.
constexpr uint32_t kBlockBytes = 64 * 1024;

bool inFileOrder = false;

// One bit per record number.
struct RecordBits {
  std::vector<uint64_t> words;
  explicit RecordBits(uint32_t records) : words(records / 64 + 1, 0) {}
  bool Has(uint32_t recordNo) const { return (words[recordNo / 64] >> (recordNo % 64) & 1) != 0; }
  void Set(uint32_t recordNo) { words[recordNo / 64] |= uint64_t{1} << (recordNo % 64); }
};

// Reads the records 1..count of f in blocks, handing each to take(record, recordNo); take answers
// false to stop. False when it stopped, or a read failed (the failure is the file layer's).
template <typename Take>
bool ReadInFileOrder(hostdata::SharedFile& f, uint32_t count, std::vector<uint8_t>& block, Take take) {
  const uint32_t recordSize = f.RecordSize;
  const uint32_t perBlock = std::max<uint32_t>(1, kBlockBytes / recordSize);
  for (uint32_t first = 1; first <= count; first += perBlock) {
    const uint32_t records = std::min(perBlock, count - first + 1);
    if (!hostdata::ReadBlock(f, block.data(), hostdata::RecordPosition(f, first), records * recordSize)) return false;
    for (uint32_t i = 0; i < records; ++i) {
      if (!take(block.data() + size_t{i} * recordSize, first + i)) return false;
    }
  }
  return true;
}

// The first pass, under the lock: whether every record in use is the tree's (see plan_pass.h).
// inUse receives the records in use.
bool EveryRecordInUseIsInTheTree(hostdata::SharedFile& f, uint32_t root, uint32_t count, uint32_t treeCount,
                                 RecordBits& inUse, std::vector<uint8_t>& block) {
  RecordBits pointedAt(count);
  uint32_t used = 0;
  const bool linksSound = ReadInFileOrder(f, count, block, [&](const uint8_t* record, uint32_t recordNo) {
    if (record[hostdata::kRecordStatusOfs] != hostdata::kStatusInUse) return true;
    inUse.Set(recordNo);
    ++used;
    for (const uint32_t link : {hostdata::Left(record), hostdata::Right(record)}) {
      if (link == 0) continue;
      if (link > count || pointedAt.Has(link)) return false;
      pointedAt.Set(link);
    }
    return true;
  });
  if (!linksSound || used != treeCount || root > count || !inUse.Has(root) || pointedAt.Has(root)) return false;
  pointedAt.Set(root);
  // Every record pointed at is in use, and every one in use is pointed at (the root by the header).
  return pointedAt.words == inUse.words;
}

}  // namespace

void VisitTreeUsers(uint32_t root, hostdata::TreeVisit visit, void* context) {
  inFileOrder = false;
  if (root == 0) return;
  hostdata::SharedFile& f = hostdata::UserFile;
  if (hostdata::TryLockFile(f)) {
    uint8_t treeHeader[hostdata::kTreeHeaderSize] = {};
    hostdata::ReadTreeHeader(f, treeHeader);
    const uint32_t rootNow = platform::GetU32Le(treeHeader + hostdata::kTreeRootOfs);
    const uint32_t treeCount = platform::GetU32Le(treeHeader + hostdata::kTreeCountOfs);
    const uint32_t count = hostdata::RecordCount(f);
    std::vector<uint8_t> block(std::max<uint32_t>(kBlockBytes, f.RecordSize));
    RecordBits inUse(count);
    inFileOrder = rootNow != 0 && EveryRecordInUseIsInTheTree(f, rootNow, count, treeCount, inUse, block);
    if (inFileOrder) {
      ReadInFileOrder(f, count, block, [&](uint8_t* record, uint32_t recordNo) {
        if (record[hostdata::kRecordStatusOfs] == hostdata::kStatusInUse && inUse.Has(recordNo)) {
          visit(record, recordNo, context);
        }
        // A failure met on the way ends the pass, as it ends a walk.
        return !platform::FailurePending();
      });
    }
    hostdata::UnlockFile(f);
    if (inFileOrder || platform::FailurePending()) return;
  }
  hostdata::WalkTree(f, root, hostdata::kUserNameOfs, hostdata::kNameCapacity, hostdata::CurrentUser.data(), visit,
                     context);
}

bool VisitedInFileOrderForTest() { return inFileOrder; }

}  // namespace run
