// The host's name trees: search, unlink and walk over any record file organised as an
// unbalanced binary search tree (users, aliases, subboards, members).
//
// TreeHeader at file offset 12: Root (4), 4 bytes kept as found, Count (4). Every record holds
// Status at 0, Left at 1 and Right at 5.
//
// The host never balances its trees, so a tree can be as deep as it has records; nothing here
// recurses. Links come from a file that other nodes change while we read it, so they are never
// trusted: a link beyond the last whole record, or a search that has entered more records than
// the file holds (only a loop can do that), is a damaged tree and ends the program through
// ReportDamagedFile. Another node may have appended records since we last looked, so the record
// count is asked for again before a link is called damaged. The checks read, never write:
// nothing in a healthy tree changes because of them.
//
// The run's walk cannot count records to find a loop: it lasts as long as the run, the run frees
// the records it deletes, and nodes reuse them for new users ahead of the walk, so a sound tree
// lets the walk enter more records than the file holds. What a sound tree cannot do is break
// its own order. Every record the walk enters must sort after the last record visited and before
// the nearest record waiting on the stack for its visit; a record that an insert hangs ahead of
// the walk always does, and a link that leads back to a record already entered never does. A
// tree whose order the host keeps by a rule of its own (the subboard directory) is walked with
// the count instead; those walks free nothing.
#include "hostdata/name_tree.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/bytes.h"

namespace hostdata {

namespace {

constexpr const char* kWhat = "name tree";
// Work buffers are never smaller than this, so that a key comparison at the offsets the host
// uses stays inside the buffer even on a file with tiny records.
constexpr size_t kLeastBuffer = 256;

// The bound every link and every step of a search (or a walk of unknown order) is held to: the
// number of whole records in the file, refreshed once when something exceeds it.
class RecordBound {
 public:
  explicit RecordBound(SharedFile& f) : file_(f), known_(RecordCount(f)) {}

  // Ends the program when n is beyond the last record even after a fresh look at the size.
  void CheckLink(uint32_t recordNo) {
    if (recordNo > known_ && !Refresh(recordNo)) ReportDamagedFile(file_, kWhat);
  }
  // One more record entered; more than the file holds means the links loop.
  void Enter() {
    ++entered_;
    if (entered_ > known_ && !Refresh(entered_)) ReportDamagedFile(file_, kWhat);
  }

 private:
  bool Refresh(uint32_t needed) {
    ResyncSize(file_);
    known_ = RecordCount(file_);
    return needed <= known_;
  }

  SharedFile& file_;
  uint32_t known_;
  uint32_t entered_ = 0;
};

std::vector<uint8_t> WorkBuffer(const SharedFile& f) {
  return std::vector<uint8_t>(std::max<size_t>(f.RecordSize, kLeastBuffer), 0);
}

// Two CountedString[capacity] fields: 0 when a sorts before b, 1 equal, 2 after.
uint8_t CompareCounted(const uint8_t* a, const uint8_t* b, uint32_t capacity) {
  // Length bytes are cut to the field: a longer one would read into the next field.
  uint32_t aLength = std::min<uint32_t>(a[0], capacity);
  uint32_t bLength = std::min<uint32_t>(b[0], capacity);
  uint32_t common = std::min(aLength, bLength);
  for (uint32_t i = 1; i <= common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? 0 : 2;
  }
  if (aLength == bLength) return 1;
  return aLength < bLength ? 0 : 2;
}

void SetLeft(uint8_t* record, uint32_t recordNo) { platform::PutU32Le(record + kRecordLeftOfs, recordNo); }
void SetRight(uint8_t* record, uint32_t recordNo) { platform::PutU32Le(record + kRecordRightOfs, recordNo); }

// In the parent's record, the link that pointed at child now points at replacement.
void Relink(SharedFile& f, uint32_t parent, uint32_t child, uint32_t replacement, uint8_t* buffer) {
  ReadRecord(f, parent, buffer);
  if (Left(buffer) == child) {
    SetLeft(buffer, replacement);
  } else {
    SetRight(buffer, replacement);
  }
  WriteRecord(f, parent, buffer);
}

}  // namespace

uint32_t Left(const uint8_t* record) { return platform::GetU32Le(record + kRecordLeftOfs); }
uint32_t Right(const uint8_t* record) { return platform::GetU32Le(record + kRecordRightOfs); }

uint8_t CompareCountedField(const uint8_t* key, const uint8_t* stored, uint32_t offset, uint32_t capacity) {
  return CompareCounted(key + offset, stored + offset, capacity);
}

void ReadTreeHeader(SharedFile& f, uint8_t* treeHeader) {
  ReadBlock(f, treeHeader, kTreeHeaderOfs, kTreeHeaderSize);
}

void WriteTreeHeader(SharedFile& f, const uint8_t* treeHeader) {
  WriteBlock(f, treeHeader, kTreeHeaderOfs, kTreeHeaderSize);
}

uint32_t TreeRoot(SharedFile& f) {
  uint8_t treeHeader[kTreeHeaderSize];
  ReadTreeHeader(f, treeHeader);
  return platform::GetU32Le(treeHeader + kTreeRootOfs);
}

TreeSearchResult TreeSearch(SharedFile& f, uint8_t* key, KeyCompare compare) {
  TreeSearchResult result;
  std::vector<uint8_t> buffer = WorkBuffer(f);
  RecordBound bound(f);
  uint32_t cur = TreeRoot(f);
  uint32_t last = 0;
  while (cur != 0) {
    bound.CheckLink(cur);
    bound.Enter();
    ReadRecord(f, cur, buffer.data());
    result.answer = compare(key, buffer.data());
    last = cur;
    if (result.answer == 0) {
      cur = Left(buffer.data());
    } else if (result.answer == 2) {
      cur = Right(buffer.data());
    } else {
      cur = 0;
    }
    if (result.answer != 1) result.parent = last;
  }
  result.found = last;
  if (result.answer == 1) std::copy(buffer.begin(), buffer.begin() + f.RecordSize, key);
  return result;
}

bool TreeDelete(SharedFile& f, uint8_t* key, KeyCompare compare, uint32_t* unlinked) {
  if (!LockFile(f)) return false;
  uint8_t treeHeader[kTreeHeaderSize];
  ReadTreeHeader(f, treeHeader);
  TreeSearchResult hit = TreeSearch(f, key, compare);
  if (hit.answer != 1) {
    UnlockFile(f);
    return false;
  }
  std::vector<uint8_t> a = WorkBuffer(f);
  std::vector<uint8_t> b = WorkBuffer(f);
  const uint32_t x = hit.found;
  const uint32_t p = hit.parent;
  const uint32_t l = Left(key);    // the key now holds X's record
  const uint32_t r = Right(key);
  uint32_t replacement;
  if (l == 0 || r == 0) {
    // No child, or one: the child (or nothing) takes X's place.
    replacement = l != 0 ? l : r;
  } else {
    // Two children: X's in-order predecessor Y, the rightmost record of its left subtree,
    // takes X's place.
    RecordBound bound(f);
    uint32_t y = l;
    uint32_t yp = x;
    bound.CheckLink(y);
    bound.Enter();
    ReadRecord(f, y, a.data());
    while (Right(a.data()) != 0) {
      yp = y;
      y = Right(a.data());
      bound.CheckLink(y);
      bound.Enter();
      ReadRecord(f, y, a.data());
    }
    if (yp != x) {
      ReadRecord(f, yp, b.data());
      SetRight(b.data(), Left(a.data()));
      WriteRecord(f, yp, b.data());
    }
    SetRight(a.data(), r);
    if (y != l) SetLeft(a.data(), l);
    WriteRecord(f, y, a.data());
    replacement = y;
  }
  if (p != 0) {
    Relink(f, p, x, replacement, b.data());
  } else {
    platform::PutU32Le(treeHeader + kTreeRootOfs, replacement);
  }
  uint32_t count = platform::GetU32Le(treeHeader + kTreeCountOfs);
  if (count > 0) platform::PutU32Le(treeHeader + kTreeCountOfs, count - 1);
  WriteTreeHeader(f, treeHeader);
  if (unlinked != nullptr) *unlinked = x;
  UnlockFile(f);
  return true;
}

namespace {

// Where a walk finds the key of a record; a walk without one counts records instead.
struct WalkKey {
  uint32_t offset;
  uint32_t capacity;
};

// Whether record recordNo is still linked into the tree under key: a search for the key from the
// root ends on it. work holds RecordSize bytes.
bool StillInTree(SharedFile& f, uint32_t recordNo, const uint8_t* key, const WalkKey& field, uint8_t* work) {
  RecordBound bound(f);
  uint32_t cur = TreeRoot(f);
  while (cur != 0) {
    bound.CheckLink(cur);
    bound.Enter();
    ReadRecord(f, cur, work);
    uint8_t answer = CompareCounted(key, work + field.offset, field.capacity);
    if (answer == 1) return cur == recordNo;
    cur = answer == 0 ? Left(work) : Right(work);
  }
  return false;
}

// The order a walk holds every record it enters to, for a tree whose key it knows. The upper
// bound is the key of the nearest record waiting on the stack for its visit: the run never
// deletes a record it has not visited, so that record is still where it was. The lower bound is
// the key of the last record visited, which holds only while that record is in the tree: once
// the run has deleted it, a node may hang a new record into the gap it left, below its key and
// yet ahead of the walk. So a record at or below the lower bound is damage only when the last
// record visited is still linked; otherwise it is taken when it is in use, and such records are
// counted, more of them than the file holds being a loop that hides behind deleted records.
class OrderBound {
 public:
  OrderBound(SharedFile& f, const WalkKey& field) : file_(f), field_(field), keySize_(field.capacity + 1),
        lastVisitedKey_(keySize_, 0) {}

  // Ends the program unless the record just read into record may be entered below the pending
  // record whose key is upperKey (none: nullptr).
  void CheckEntered(const uint8_t* record, const uint8_t* upperKey) {
    const uint8_t* key = record + field_.offset;
    if (upperKey != nullptr && CompareCounted(key, upperKey, field_.capacity) != 0) ReportDamagedFile(file_, kWhat);
    if (lastVisited_ == 0 || CompareCounted(key, lastVisitedKey_.data(), field_.capacity) == 2) return;
    if (work_.empty()) work_.assign(std::max<size_t>(file_.RecordSize, kLeastBuffer), 0);
    if (record[kRecordStatusOfs] != kStatusInUse ||
        StillInTree(file_, lastVisited_, lastVisitedKey_.data(), field_, work_.data())) {
      ReportDamagedFile(file_, kWhat);
    }
    if (++belowGone_ > RecordCount(file_)) ReportDamagedFile(file_, kWhat);
  }
  // The record about to be visited, with its key as it was entered.
  void Visiting(uint32_t recordNo, const uint8_t* key) {
    lastVisited_ = recordNo;
    std::copy(key, key + keySize_, lastVisitedKey_.begin());
  }

 private:
  SharedFile& file_;
  const WalkKey field_;
  const uint32_t keySize_;
  std::vector<uint8_t> lastVisitedKey_;
  uint32_t lastVisited_ = 0;
  std::vector<uint8_t> work_;
  uint32_t belowGone_ = 0;   // records taken below the last one visited, that one being gone
};

void Walk(SharedFile& f, uint32_t root, const WalkKey* key, uint8_t* buffer, TreeVisit visit, void* context) {
  if (root == 0) return;
  const uint32_t keySize = key != nullptr ? key->capacity + 1 : 0;
  // A record that cannot hold its key is no record of a name tree.
  if (key != nullptr && key->offset + keySize > f.RecordSize) ReportDamagedFile(f, kWhat);
  // The stack holds the records whose left subtree is being walked, each with its key as it was
  // entered: each is read again and visited when its subtree is done, and the top one's key is
  // the bound every record below it must sort before. The right subtree needs no entry: it is
  // walked after the visit, with nothing left to do for the record itself. The keys lie end to
  // end in one buffer, so a stack as deep as the file is long costs no allocation per entry.
  std::vector<uint32_t> pending;
  std::vector<uint8_t> pendingKeys;
  std::optional<OrderBound> order;
  if (key != nullptr) order.emplace(f, *key);
  RecordBound bound(f);
  uint32_t cur = root;
  for (;;) {
    uint32_t visitNo;
    if (cur != 0) {
      bound.CheckLink(cur);
      if (key == nullptr) bound.Enter();
      ReadRecord(f, cur, buffer);
      uint32_t left = Left(buffer);
      if (key != nullptr) {
        const uint8_t* entered = buffer + key->offset;
        order->CheckEntered(buffer, pending.empty() ? nullptr : pendingKeys.data() + pendingKeys.size() - keySize);
        if (left != 0) {
          pendingKeys.insert(pendingKeys.end(), entered, entered + keySize);
        } else {
          order->Visiting(cur, entered);
        }
      }
      if (left != 0) {
        pending.push_back(cur);
        cur = left;
        continue;
      }
      visitNo = cur;
    } else {
      if (pending.empty()) break;
      visitNo = pending.back();
      pending.pop_back();
      if (key != nullptr) {
        order->Visiting(visitNo, pendingKeys.data() + pendingKeys.size() - keySize);
        pendingKeys.resize(pendingKeys.size() - keySize);
      }
      ReadRecord(f, visitNo, buffer);   // the walk below overwrote the buffer
    }
    // The visit may delete the record; the walk goes on with the Right link read before it.
    uint32_t right = Right(buffer);
    visit(buffer, visitNo, context);
    cur = right;
  }
}

}  // namespace

void WalkTree(SharedFile& f, uint32_t root, uint32_t keyOffset, uint32_t keyCapacity, uint8_t* buffer,
              TreeVisit visit, void* context) {
  const WalkKey key{keyOffset, keyCapacity};
  Walk(f, root, &key, buffer, visit, context);
}

void WalkTree(SharedFile& f, uint32_t root, uint8_t* buffer, TreeVisit visit, void* context) {
  Walk(f, root, nullptr, buffer, visit, context);
}

}  // namespace hostdata
