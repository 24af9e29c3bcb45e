// The host's name trees: search, unlink and walk over any record file organised as an
// unbalanced binary search tree (users, aliases, subboards, members).
//
// TreeHeader at file offset 12: Root (4), 4 bytes kept as found, Count (4). Every record holds
// Status at 0, Left at 1 and Right at 5.
//
// The host never balances its trees, so a tree can be as deep as it has records; nothing here
// recurses. Links come from a file that other nodes change while we read it, so they are never
// trusted: a link beyond the last record, or a search or walk that has entered more records than
// the file holds (only a loop can do that), is a damaged tree and ends the program through
// ReportDamagedFile. Another node may have appended records since we last looked, so the record
// count is asked for again before a link is called damaged. The checks read, never write:
// nothing in a healthy tree changes because of them.
#include "hostdata/name_tree.h"

#include <algorithm>
#include <vector>

#include "platform/bytes.h"

namespace hostdata {

namespace {

constexpr const char* kWhat = "name tree";
// Work buffers are never smaller than this, so that a key comparison at the offsets the host
// uses stays inside the buffer even on a file with tiny records.
constexpr size_t kLeastBuffer = 256;

// The bound every link and every step of a search or walk is held to: the number of records in
// the file, refreshed once when something exceeds it.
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
  // Length bytes are cut to the field: a longer one would read into the next field.
  uint32_t keyLength = std::min<uint32_t>(key[offset], capacity);
  uint32_t storedLength = std::min<uint32_t>(stored[offset], capacity);
  uint32_t common = std::min(keyLength, storedLength);
  for (uint32_t i = 1; i <= common; ++i) {
    uint8_t a = key[offset + i];
    uint8_t b = stored[offset + i];
    if (a != b) return a < b ? 0 : 2;
  }
  if (keyLength == storedLength) return 1;
  return keyLength < storedLength ? 0 : 2;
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

void WalkTree(SharedFile& f, uint32_t root, uint8_t* buffer, TreeVisit visit, void* context) {
  // The stack holds the records whose left subtree is being walked: each is read again and
  // visited when its subtree is done. The right subtree needs no entry: it is walked after the
  // visit, with nothing left to do for the record itself.
  std::vector<uint32_t> pending;
  RecordBound bound(f);
  uint32_t cur = root;
  for (;;) {
    uint32_t visitNo;
    if (cur != 0) {
      bound.CheckLink(cur);
      bound.Enter();
      ReadRecord(f, cur, buffer);
      uint32_t left = Left(buffer);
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
      ReadRecord(f, visitNo, buffer);   // the walk below overwrote the buffer
    }
    // The visit may delete the record; the walk goes on with the Right link read before it.
    uint32_t right = Right(buffer);
    visit(buffer, visitNo, context);
    cur = right;
  }
}

}  // namespace hostdata
