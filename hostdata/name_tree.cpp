// The host's name trees: search, unlink and walk over any record file organised as an
// unbalanced binary search tree (users, aliases, subboards, members).
//
// TreeHeader at file offset 12: Root (4), 4 bytes kept as found, Count (4). Every record holds
// Status at 0, Left at 1 and Right at 5.
//
// The host never balances its trees, so a tree can be as deep as it has records; nothing here
// recurses. Links come from a file that other nodes change while we read it, so they are never
// trusted: a link beyond the last whole record, or a search that has entered more records than
// the file holds (only a loop can do that), is a damaged tree, the program's failure
// (ReportDamagedFile); every read fails from then on, so each loop that follows links ends.
// Another node may have appended records since we last looked, so the record count is asked for
// again before a link is called damaged. The checks read, never write:
// nothing in a healthy tree changes because of them.
//
// The run's walk cannot count records to find a loop: it lasts as long as the run, the run frees
// the records it deletes, and nodes reuse them for new users ahead of the walk, so a sound tree
// lets the walk enter more records than the file holds. What a sound tree cannot do is break
// its own order. Every record the walk enters must sort after the last record visited and before
// the nearest record waiting on the stack for its visit; a record that an insert hangs ahead of
// the walk always does, and a link that leads back to a record already entered never does. A
// record that does not fit, or is free, while the link the walk followed to it has changed since
// it was read, was deleted ahead of the walk by another node (its record perhaps given to a new
// user): the walk finds its place again from the root and goes on. Only a misfit that the tree
// still links where the walk found it is damage. A tree whose order the host keeps by a rule of
// its own (the subboard directory) is walked with the count instead; those walks free nothing.
#include "hostdata/name_tree.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/bytes.h"
#include "platform/failure.h"

namespace hostdata {

namespace {

constexpr const char* kWhat = "name tree";
// Work buffers are never smaller than this, so that a key comparison at the offsets the host
// uses stays inside the buffer even on a file with tiny records.
constexpr size_t kLeastBuffer = 256;

// The bound every link and every step of a search (or a walk of unknown order) is held to: the
// number of whole records in the file as last seen, refreshed once when something exceeds it.
class RecordBound {
 public:
  explicit RecordBound(SharedFile& f) : file_(f), known_(RecordCountSeen(f)) {}

  // The program's failure when n is beyond the last record even after a fresh look at the size.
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
  const int order = std::memcmp(a + 1, b + 1, std::min(aLength, bLength));
  if (order != 0) return order < 0 ? 0 : 2;
  if (aLength == bLength) return 1;
  return aLength < bLength ? 0 : 2;
}

void SetLeft(uint8_t* record, uint32_t recordNo) { platform::PutU32Le(record + kRecordLeftOfs, recordNo); }
void SetRight(uint8_t* record, uint32_t recordNo) { platform::PutU32Le(record + kRecordRightOfs, recordNo); }

// In the parent's record, the link that pointed at child now points at replacement. The parent's
// record is read into buffer, unless parentRecord holds it as read under the same hold of the
// lock.
void Relink(SharedFile& f, uint32_t parent, uint32_t child, uint32_t replacement, uint8_t* buffer,
            const uint8_t* parentRecord) {
  if (parentRecord != nullptr) {
    std::memcpy(buffer, parentRecord, f.RecordSize);
  } else {
    ReadRecord(f, parent, buffer);
  }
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

bool SameBesideTreeFields(const uint8_t* a, const uint8_t* b, size_t size) {
  return size >= kTreeFieldsEnd && std::memcmp(a + kTreeFieldsEnd, b + kTreeFieldsEnd, size - kTreeFieldsEnd) == 0;
}

uint8_t CompareCountedField(const uint8_t* key, const uint8_t* stored, uint32_t offset, uint32_t capacity) {
  return CompareCounted(key + offset, stored + offset, capacity);
}

void ReadTreeHeader(SharedFile& f, uint8_t* treeHeader) {
  // Under the lock the FileHeader comes along in the same read, kept for the free chain's
  // reads of it later in the hold.
  if (f.LockDepth > 0 && f.HeldHeadSize < kTreeHeaderOfs + kTreeHeaderSize) {
    uint8_t headers[kTreeHeaderOfs + kTreeHeaderSize];
    const bool read = ReadBlock(f, headers, 0, sizeof headers);
    if (read) NoteHeadUnderLock(f, headers, sizeof headers);
    std::memcpy(treeHeader, headers + kTreeHeaderOfs, kTreeHeaderSize);
    return;
  }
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

namespace {

// TreeSearch from root (the TreeHeader's Root); path (when given) receives every record entered,
// from the root down, and parentRecord (when given, RecordSize bytes) the record of the parent
// of the match, as the search read it.
TreeSearchResult Search(SharedFile& f, uint32_t root, uint8_t* key, KeyCompare compare, std::vector<uint32_t>* path,
                        uint8_t* parentRecord = nullptr) {
  TreeSearchResult result;
  // Two buffers by turns: the record before the current one is still at hand when the current
  // one matches.
  std::vector<uint8_t> buffer = WorkBuffer(f);
  std::vector<uint8_t> previous = WorkBuffer(f);
  RecordBound bound(f);
  uint32_t cur = root;
  uint32_t last = 0;
  while (cur != 0) {
    bound.CheckLink(cur);
    bound.Enter();
    if (path != nullptr) path->push_back(cur);
    buffer.swap(previous);
    ReadRecord(f, cur, buffer.data());
    ++result.reads;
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
  if (result.answer == 1) {
    std::copy(buffer.begin(), buffer.begin() + f.RecordSize, key);
    if (parentRecord != nullptr && result.parent != 0) {
      std::copy(previous.begin(), previous.begin() + f.RecordSize, parentRecord);
    }
  }
  return result;
}

// Unlinks record x, whose record is in xRecord, from under p (0: Root), under the file's lock,
// and writes the TreeHeader (read before into treeHeader) with Count one lower. pRecord, when
// given, is p's record as read under this hold of the lock. Answers the record that took x's
// place (0 when x had no child).
uint32_t Unlink(SharedFile& f, uint8_t* treeHeader, uint32_t x, uint32_t p, const uint8_t* xRecord,
                const uint8_t* pRecord) {
  std::vector<uint8_t> a = WorkBuffer(f);
  std::vector<uint8_t> b = WorkBuffer(f);
  const uint32_t l = Left(xRecord);
  const uint32_t r = Right(xRecord);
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
    // The writes above touched x's left subtree only, never p.
    Relink(f, p, x, replacement, b.data(), pRecord);
  } else {
    platform::PutU32Le(treeHeader + kTreeRootOfs, replacement);
  }
  uint32_t count = platform::GetU32Le(treeHeader + kTreeCountOfs);
  if (count > 0) platform::PutU32Le(treeHeader + kTreeCountOfs, count - 1);
  WriteTreeHeader(f, treeHeader);
  return replacement;
}

}  // namespace

TreeSearchResult TreeSearch(SharedFile& f, uint8_t* key, KeyCompare compare) {
  uint8_t treeHeader[kTreeHeaderSize];
  ReadTreeHeader(f, treeHeader);
  TreeSearchResult hit = Search(f, platform::GetU32Le(treeHeader + kTreeRootOfs), key, compare, nullptr);
  hit.count = platform::GetU32Le(treeHeader + kTreeCountOfs);
  return hit;
}

bool TreeDelete(SharedFile& f, uint8_t* key, KeyCompare compare, uint32_t* unlinked) {
  if (!LockFile(f)) return false;
  uint8_t treeHeader[kTreeHeaderSize];
  ReadTreeHeader(f, treeHeader);
  std::vector<uint8_t> parent = WorkBuffer(f);
  TreeSearchResult hit =
      Search(f, platform::GetU32Le(treeHeader + kTreeRootOfs), key, compare, nullptr, parent.data());
  if (hit.answer != 1) {
    UnlockFile(f);
    return false;
  }
  // The key now holds X's record, parent its parent's.
  Unlink(f, treeHeader, hit.found, hit.parent, key, hit.parent != 0 ? parent.data() : nullptr);
  if (unlinked != nullptr) *unlinked = hit.found;
  UnlockFile(f);
  return true;
}

// ---- Deleting where the walk found the record.
//
// Why the look at the file is enough to trust a parent. Every change to the tree's links, by any
// node, is made under the file's lock and is written into the file: an insert writes a link and
// Count, an unlink writes links and the TreeHeader (Count one lower), and the free that follows it
// writes FreeHead and the record's Status. The look is taken under our lock (or, at the start of
// a walk, before the walk reads anything), after our own writes, and compared under our lock
// before the next change of ours: each write by another process in between moves the file's
// change time on, so an equal look means that nobody else wrote the file, and the tree is the one
// we left, with the links the walk read since. The obvious checks alone would not do: a parent
// that another node has unlinked and not yet freed is still in use and still links to our record,
// and unlinking through it would leave the record in the tree and put it on the free chain. Such
// an unlink wrote the TreeHeader and moved the change time, so the look differs and we search.
//
// Where the file system keeps coarse change times, a write within the same tick of its clock as
// our look can leave the time as it was; the headers are compared too, and a foreign change of
// the links that leaves FileHeader, TreeHeader and the file's size byte for byte as they were
// takes several structural changes in that tick (the unlink, an add to make up Count, and the add
// and deletion of one more user to bring FreeHead back). A parent that fails the checks while its
// epoch is current means the look missed a change: the epoch moves on and we search.

namespace {

uint32_t DeletionSearches = 0;
uint32_t DeletionsByParent = 0;

// FileHeader and TreeHeader, size and change time; false when the stamp could not be had.
bool Look(SharedFile& f, uint8_t* headers, platform::FileStamp& stamp) {
  // Under the lock, once read (or written by us) in this hold the headers are taken as kept:
  // nobody else writes them while we hold it.
  if (ReadBlock(f, headers, 0, kFileHeaderSize + kTreeHeaderSize)) {
    NoteHeadUnderLock(f, headers, kFileHeaderSize + kTreeHeaderSize);
  }
  if (platform::GetFileStamp(f.handle, stamp) != platform::DosError::kNone) return false;
  // Under the lock the size stands until we let go or write past it: counting records later in
  // this hold need not ask again.
  NoteSizeUnderLock(f, stamp.size);
  return true;
}

void NextEpoch(TreeWatch& watch) {
  if (++watch.epoch == 0) watch.epoch = 1;
}

// Whether x still hangs under p (0: Root) as the walk found it, and holds the key: p in use and
// linking to x (or Root naming x), x in use with the key. xRecord receives x's record.
bool StillWhereFound(SharedFile& f, const TreeWatch& watch, const uint8_t* treeHeader, uint32_t x, uint32_t p,
                     const uint8_t* key, KeyCompare compare, uint8_t* xRecord, uint8_t* pRecord) {
  // The whole records of the file as the look under this lock found it.
  const uint64_t size = watch.stamp.size;
  const uint64_t records = size > f.DataStart && f.RecordSize != 0 ? (size - f.DataStart) / f.RecordSize : 0;
  if (x == 0 || x == p || x > records || p > records) return false;
  if (p == 0) {
    if (platform::GetU32Le(treeHeader + kTreeRootOfs) != x) return false;
  } else {
    ReadRecord(f, p, pRecord);
    if (pRecord[kRecordStatusOfs] != kStatusInUse || (Left(pRecord) != x && Right(pRecord) != x)) return false;
  }
  ReadRecord(f, x, xRecord);
  return xRecord[kRecordStatusOfs] == kStatusInUse && compare(key, xRecord) == 1;
}

// After a search under the lock: the waiting records on its path hang where the path says.
void TakeParentsFromPath(TreeWalk& walk, const std::vector<uint32_t>& path, uint32_t epoch) {
  std::unordered_map<uint32_t, uint32_t> parentOf;
  parentOf.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) parentOf.emplace(path[i], i == 0 ? 0 : path[i - 1]);
  for (size_t j = 0; j < walk.pending.size(); ++j) {
    auto it = parentOf.find(walk.pending[j]);
    if (it == parentOf.end()) continue;
    walk.pendingParent[j] = it->second;
    walk.pendingEpoch[j] = epoch;
  }
}

}  // namespace

void WatchTree(SharedFile& f, TreeWatch& watch) {
  NextEpoch(watch);
  watch.seen = Look(f, watch.headers, watch.stamp);
}

void CheckTreeWatch(SharedFile& f, TreeWatch& watch) {
  uint8_t headers[kFileHeaderSize + kTreeHeaderSize];
  platform::FileStamp stamp;
  const bool seen = Look(f, headers, stamp);
  if (!seen || !watch.seen || std::memcmp(headers, watch.headers, sizeof headers) != 0 || !(stamp == watch.stamp)) {
    NextEpoch(watch);
  }
  std::memcpy(watch.headers, headers, sizeof headers);
  watch.stamp = stamp;
  watch.seen = seen;
}

void NoteTreeWatch(SharedFile& f, TreeWatch& watch) { watch.seen = Look(f, watch.headers, watch.stamp); }

void NoteTreeWatchStamp(SharedFile& f, TreeWatch& watch) {
  watch.seen = watch.seen && platform::GetFileStamp(f.handle, watch.stamp) == platform::DosError::kNone;
}

bool TreeDeleteVisited(SharedFile& f, TreeWalk& walk, uint8_t* key, KeyCompare compare, uint32_t* unlinked) {
  if (walk.watch == nullptr) return TreeDelete(f, key, compare, unlinked);
  if (!LockFile(f)) return false;
  TreeWatch& watch = *walk.watch;
  CheckTreeWatch(f, watch);
  // The look just taken under this lock holds the TreeHeader as it is now.
  uint8_t treeHeader[kTreeHeaderSize];
  std::memcpy(treeHeader, watch.headers + kTreeHeaderOfs, kTreeHeaderSize);
  uint32_t x = walk.visited;
  uint32_t p = walk.visitedParent;
  const bool current = walk.visitedEpoch != 0 && walk.visitedEpoch == watch.epoch;
  std::vector<uint8_t> xRecord = WorkBuffer(f);
  std::vector<uint8_t> pRecord = WorkBuffer(f);
  if (current && StillWhereFound(f, watch, treeHeader, x, p, key, compare, xRecord.data(), pRecord.data())) {
    std::copy(xRecord.begin(), xRecord.begin() + f.RecordSize, key);
    ++DeletionsByParent;
  } else {
    // The look missed a change when a parent of the current epoch fails: nothing read before is
    // trusted any more.
    if (current) NextEpoch(watch);
    ++DeletionSearches;
    std::vector<uint32_t> path;
    TreeSearchResult hit =
        Search(f, platform::GetU32Le(treeHeader + kTreeRootOfs), key, compare, &path, pRecord.data());
    if (hit.answer != 1) {
      walk.rightEpoch = 0;
      UnlockFile(f);
      return false;
    }
    x = hit.found;
    p = hit.parent;
    TakeParentsFromPath(walk, path, watch.epoch);
  }
  const uint32_t l = Left(key);
  const uint32_t r = Right(key);
  const uint32_t replacement = Unlink(f, treeHeader, x, p, key, p != 0 ? pRecord.data() : nullptr);
  // The walk goes on with the Right link it read before the visit: when that is still x's, it
  // now hangs under the predecessor that took x's place (x had two children) or under p.
  if (x == walk.visited && walk.right != 0 && r == walk.right) {
    walk.rightParent = l != 0 ? replacement : p;
    walk.rightEpoch = watch.epoch;
  } else {
    walk.rightEpoch = 0;
  }
  if (unlinked != nullptr) *unlinked = x;
  UnlockFile(f);
  return true;
}

uint32_t DeletionSearchesForTest() { return DeletionSearches; }
uint32_t DeletionsByParentForTest() { return DeletionsByParent; }
void ResetDeletionCountsForTest() {
  DeletionSearches = 0;
  DeletionsByParent = 0;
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

  // Where the record just read into record stands to the walk, below the pending record whose
  // key is upperKey (none: nullptr).
  enum class Fit {
    kInOrder,       // in use, after the last record visited and before upperKey
    kBelowGone,     // in use and before upperKey, but not after the last record visited, that
                    // record being gone from the tree: a new record in the gap it left, when
                    // the link to it is the tree's own
    kOutOfOrder,    // free, or out of order: no longer where the link to it was read, or damage
  };
  Fit Check(const uint8_t* record, const uint8_t* upperKey) {
    if (record[kRecordStatusOfs] != kStatusInUse) return Fit::kOutOfOrder;
    const uint8_t* key = record + field_.offset;
    if (upperKey != nullptr && CompareCounted(key, upperKey, field_.capacity) != 0) return Fit::kOutOfOrder;
    if (lastVisited_ == 0 || CompareCounted(key, lastVisitedKey_.data(), field_.capacity) == 2) return Fit::kInOrder;
    if (work_.empty()) work_.assign(std::max<size_t>(file_.RecordSize, kLeastBuffer), 0);
    if (StillInTree(file_, lastVisited_, lastVisitedKey_.data(), field_, work_.data())) return Fit::kOutOfOrder;
    return Fit::kBelowGone;
  }
  // A kBelowGone record taken: more of them than the file holds is a loop hiding behind deleted
  // records.
  void TakeBelowGone() {
    if (!RecordInFile(file_, ++belowGone_)) ReportDamagedFile(file_, kWhat);
  }
  // Whether key sorts after the last record visited (every key does before the first visit).
  bool After(const uint8_t* key) const {
    return lastVisited_ == 0 || CompareCounted(key, lastVisitedKey_.data(), field_.capacity) == 2;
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

// One visit: either kind of callback.
struct WalkVisit {
  TreeVisit plain = nullptr;
  TreeWalkVisit placed = nullptr;
  void* context = nullptr;
};

void Walk(SharedFile& f, uint32_t root, uint32_t rootEpoch, const WalkKey* key, uint8_t* buffer, TreeWalk& walk,
          const WalkVisit& visit) {
  if (root == 0) return;
  const uint32_t keySize = key != nullptr ? key->capacity + 1 : 0;
  // A record that cannot hold its key is no record of a name tree.
  if (key != nullptr && key->offset + keySize > f.RecordSize) return ReportDamagedFile(f, kWhat);
  // The stack holds the records whose left subtree is being walked, each with its key as it was
  // entered: each is read again and visited when its subtree is done, and the top one's key is
  // the bound every record below it must sort before. The right subtree needs no entry: it is
  // walked after the visit, with nothing left to do for the record itself. The keys lie end to
  // end in one buffer, so a stack as deep as the file is long costs no allocation per entry.
  // Beside every entry lies the record whose link led to it, with the epoch in which that link
  // was read. A link is known only when read from a record whose own place is known in the
  // current epoch: a record reached from one that another node had unlinked is no child of
  // anything in the tree, however current the read. 0 is not known (and always so without a
  // watch).
  std::vector<uint32_t>& pending = walk.pending;
  pending.clear();
  walk.pendingParent.clear();
  walk.pendingEpoch.clear();
  std::vector<uint8_t> pendingKeys;
  std::optional<OrderBound> order;
  if (key != nullptr) order.emplace(f, *key);
  RecordBound bound(f);
  // The epoch in which links read now from a record known in epoch placeEpoch are known.
  auto knownNow = [&walk](uint32_t placeEpoch) {
    return walk.watch != nullptr && placeEpoch != 0 && placeEpoch == walk.watch->epoch ? placeEpoch : 0;
  };
  // A record the walk comes to that is not where the link to it was read (another node deleted
  // it since, and may have given its record to a new user) or out of order: the walk finds its
  // place again from the root, as the path to the first record after the last one visited, and
  // goes on from there; the records on that path wait for their visit as if the walk had come
  // down to them. A damaged tree loses the walk its place at the same record each time, since
  // the path leads back to the damage, and a path longer than the file is a loop: either ends
  // the program. The place found anew knows no parents, so a deletion there searches.
  constexpr uint32_t kPlaceLostLimit = 8;
  uint32_t placeLost = 0;   // since the last visit
  // Whether the link the walk followed to child still leads there: then the tree itself holds
  // the record that does not fit, which is damage; a link changed since it was read is another
  // node's work, and the walk finds its place again.
  std::vector<uint8_t> linkWork;
  auto stillLinked = [&](uint32_t parent, uint32_t child) {
    if (parent == 0) return TreeRoot(f) == child;
    if (linkWork.empty()) linkWork.assign(std::max<size_t>(f.RecordSize, kLeastBuffer), 0);
    ReadRecord(f, parent, linkWork.data());
    const uint8_t* record = linkWork.data();
    return record[kRecordStatusOfs] == kStatusInUse && (Left(record) == child || Right(record) == child);
  };
  auto findPlaceAgain = [&]() {
    for (;;) {
      if (++placeLost > kPlaceLostLimit) return ReportDamagedFile(f, kWhat);
      pending.clear();
      walk.pendingParent.clear();
      walk.pendingEpoch.clear();
      pendingKeys.clear();
      RecordBound path(f);
      uint32_t n = TreeRoot(f);
      uint32_t from = 0;   // Root leads to the root
      bool sound = true;
      while (n != 0) {
        path.CheckLink(n);
        path.Enter();
        ReadRecord(f, n, buffer);
        if (buffer[kRecordStatusOfs] != kStatusInUse) {
          sound = false;
          break;
        }
        const uint8_t* at = buffer + key->offset;
        if (order->After(at)) {
          pending.push_back(n);
          walk.pendingParent.push_back(from);
          walk.pendingEpoch.push_back(0);
          pendingKeys.insert(pendingKeys.end(), at, at + keySize);
          from = n;
          n = Left(buffer);
        } else {
          from = n;
          n = Right(buffer);
        }
      }
      if (sound) return;
    }
  };
  std::vector<uint8_t> visitKey(keySize);
  uint32_t cur = root;
  uint32_t curParent = 0;           // Root leads to the root
  uint32_t curEpoch = rootEpoch;
  for (;;) {
    // The walk ends at the program's failure (a damaged tree, a failed read, or one met by the
    // visit): what it would read from here on is not to be trusted.
    if (platform::FailurePending()) return;
    uint32_t visitNo;
    uint32_t readEpoch;
    if (cur != 0) {
      bound.CheckLink(cur);
      if (key == nullptr) bound.Enter();
      readEpoch = knownNow(curEpoch);
      ReadRecord(f, cur, buffer);
      uint32_t left = Left(buffer);
      if (key != nullptr) {
        const uint8_t* entered = buffer + key->offset;
        const OrderBound::Fit fit =
            order->Check(buffer, pending.empty() ? nullptr : pendingKeys.data() + pendingKeys.size() - keySize);
        if (fit != OrderBound::Fit::kInOrder) {
          const bool linked = stillLinked(curParent, cur);
          if (fit == OrderBound::Fit::kOutOfOrder && linked) return ReportDamagedFile(f, kWhat);
          if (!linked) {
            findPlaceAgain();
            cur = 0;
            continue;
          }
          order->TakeBelowGone();
        }
        if (left != 0) {
          pendingKeys.insert(pendingKeys.end(), entered, entered + keySize);
        } else {
          order->Visiting(cur, entered);
        }
      }
      if (left != 0) {
        pending.push_back(cur);
        walk.pendingParent.push_back(curParent);
        walk.pendingEpoch.push_back(curEpoch);
        curParent = cur;
        curEpoch = readEpoch;
        cur = left;
        continue;
      }
      visitNo = cur;
    } else {
      if (pending.empty()) break;
      visitNo = pending.back();
      curParent = walk.pendingParent.back();
      curEpoch = walk.pendingEpoch.back();
      pending.pop_back();
      walk.pendingParent.pop_back();
      walk.pendingEpoch.pop_back();
      if (key != nullptr) {
        std::copy(pendingKeys.end() - keySize, pendingKeys.end(), visitKey.begin());
        pendingKeys.resize(pendingKeys.size() - keySize);
      }
      readEpoch = knownNow(curEpoch);
      ReadRecord(f, visitNo, buffer);   // the walk below overwrote the buffer
      if (key != nullptr) {
        // A node may have deleted the record while the walk was below it.
        if (buffer[kRecordStatusOfs] != kStatusInUse ||
            CompareCounted(buffer + key->offset, visitKey.data(), key->capacity) != 1) {
          if (stillLinked(curParent, visitNo)) return ReportDamagedFile(f, kWhat);
          findPlaceAgain();
          cur = 0;
          continue;
        }
        order->Visiting(visitNo, visitKey.data());
      }
    }
    placeLost = 0;
    // The visit may delete the record; the walk goes on with the Right link read before it,
    // which hangs under the visited record unless the deletion says otherwise.
    uint32_t right = Right(buffer);
    walk.visited = visitNo;
    walk.visitedParent = curParent;
    walk.visitedEpoch = curEpoch;
    walk.right = right;
    walk.rightParent = visitNo;
    walk.rightEpoch = readEpoch;
    if (platform::FailurePending()) return;
    if (visit.placed != nullptr) {
      visit.placed(buffer, visitNo, walk, visit.context);
    } else {
      visit.plain(buffer, visitNo, visit.context);
    }
    cur = right;
    curParent = walk.rightParent;
    curEpoch = walk.rightEpoch;
  }
}

}  // namespace

void WalkTree(SharedFile& f, uint32_t root, uint32_t keyOffset, uint32_t keyCapacity, uint8_t* buffer,
              TreeVisit visit, void* context) {
  const WalkKey key{keyOffset, keyCapacity};
  TreeWalk walk;
  Walk(f, root, 0, &key, buffer, walk, WalkVisit{visit, nullptr, context});
}

void WalkTree(SharedFile& f, uint32_t root, uint8_t* buffer, TreeVisit visit, void* context) {
  TreeWalk walk;
  Walk(f, root, 0, nullptr, buffer, walk, WalkVisit{visit, nullptr, context});
}

void WalkTree(SharedFile& f, uint32_t root, uint32_t keyOffset, uint32_t keyCapacity, uint8_t* buffer,
              TreeWatch& watch, TreeWalkVisit visit, void* context) {
  const WalkKey key{keyOffset, keyCapacity};
  TreeWalk walk;
  walk.watch = &watch;
  // The look comes before the walk's first read, so every link read from here on belongs to it;
  // a root read before it is known only when the look's Root still names it.
  WatchTree(f, watch);
  const bool rootKnown = watch.seen && platform::GetU32Le(watch.headers + kTreeHeaderOfs + kTreeRootOfs) == root;
  Walk(f, root, rootKnown ? watch.epoch : 0, &key, buffer, walk, WalkVisit{nullptr, visit, context});
}

}  // namespace hostdata
