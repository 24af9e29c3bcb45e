// The message base files: opening and closing the one MessageBase, the base header, the two
// hash indexes of .HDR, the text chains of .MSG and the member tree of .MBR (layouts in
// message_base.h).
//
// Locking is the caller's (SaveMessage holds .HDR and .MSG for the whole change), except that
// WriteMessageText nests its own .MSG lock inside the caller's.
#include "posting/message_base.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "hostdata/dates.h"
#include "hostdata/name_tree.h"
#include "platform/bytes.h"
#include "posting/pack_text.h"
#include "posting/subboards.h"

namespace posting {

MessageBase Base;

namespace {

constexpr uint32_t kNameKeep = 8;

uint32_t IndexOffset(int index) { return index == kNumberIndex ? kNumberIndexOfs : kIdIndexOfs; }
uint32_t KeyOffset(int index) { return index == kNumberIndex ? kMessageNumberOfs : kMessageIdOfs; }
uint32_t LinkOffset(int index) { return index == kNumberIndex ? kNumberLinkOfs : kIdLinkOfs; }
// Keys are never negative, so the bucket is the key's low ten bits.
uint32_t BucketOf(int32_t key) { return static_cast<uint32_t>(key) % kBucketCount; }

uint32_t ReadBucketHead(int index, uint32_t bucket) {
  uint8_t bytes[4];
  hostdata::ReadBlock(Base.headerFile, bytes, IndexOffset(index) + 4 * bucket, 4);
  return platform::GetU32Le(bytes);
}

void WriteBucketHead(int index, uint32_t bucket, uint32_t recordNo) {
  uint8_t bytes[4];
  platform::PutU32Le(bytes, recordNo);
  hostdata::WriteBlock(Base.headerFile, bytes, IndexOffset(index) + 4 * bucket, 4);
}

[[noreturn]] void DamagedIndex() { hostdata::ReportDamagedFile(Base.headerFile, "message index"); }

// Walks one index chain, checking every link before it is followed: a record past the end of
// .HDR, or a key that does not descend (which every loop must show), is a damaged index.
class ChainWalk {
 public:
  ChainWalk(int index, uint32_t head, uint8_t* buffer)
      : index_(index), cur_(head), buffer_(buffer), limit_(hostdata::RecordCount(Base.headerFile)) {}

  uint32_t cur() const { return cur_; }
  // Reads record cur into the buffer and answers its key.
  int32_t Read() {
    if (cur_ > limit_) {
      limit_ = hostdata::RecordCount(Base.headerFile);
      if (cur_ > limit_) DamagedIndex();
    }
    hostdata::ReadRecord(Base.headerFile, cur_, buffer_);
    int32_t key = HeaderField(buffer_, KeyOffset(index_));
    if (started_ && key >= lastKey_) DamagedIndex();
    started_ = true;
    lastKey_ = key;
    return key;
  }
  // Moves to the record the buffer's link names.
  void Advance() { cur_ = platform::GetU32Le(buffer_ + LinkOffset(index_)); }

 private:
  int index_;
  uint32_t cur_;
  uint8_t* buffer_;
  uint32_t limit_;
  bool started_ = false;
  int32_t lastKey_ = 0;
};

void CheckGeometry() {
  if (Base.headerFile.RecordSize < kMessageHeaderSize || Base.headerFile.DataStart < kMinHeaderDataStart)
    hostdata::ReportDamagedFile(Base.headerFile, "message base");
}

}  // namespace

int32_t HeaderField(const uint8_t* header, uint32_t offset) { return platform::GetI32Le(header + offset); }
void SetHeaderField(uint8_t* header, uint32_t offset, int32_t value) {
  platform::PutU32Le(header + offset, static_cast<uint32_t>(value));
}

int32_t BaseField(uint32_t offset) { return platform::GetI32Le(Base.baseHeader + offset); }
void SetBaseField(uint32_t offset, int32_t value) {
  platform::PutU32Le(Base.baseHeader + offset, static_cast<uint32_t>(value));
}
bool PackText() { return Base.baseHeader[kPackTextOfs] != 0; }
bool AliasLookup() { return Base.baseHeader[kAliasLookupOfs] != 0; }

uint32_t HeaderRecordSize() { return Base.headerFile.RecordSize; }
uint32_t MemberRecordSize() { return Base.memberFile.RecordSize; }

void ReadBaseHeader() {
  hostdata::ReadBlock(Base.headerFile, Base.baseHeader, kBaseHeaderOfs, kBaseHeaderSize);
}
void WriteBaseHeader() {
  hostdata::WriteBlock(Base.headerFile, Base.baseHeader, kBaseHeaderOfs, kBaseHeaderSize);
}

void CloseMessageBase() {
  hostdata::CloseShared(Base.headerFile);
  hostdata::CloseShared(Base.textFile);
  hostdata::CloseShared(Base.memberFile);
}

bool OpenMessageBase(std::string_view name) {
  CloseMessageBase();
  const SubboardInfo* subboard = FindSubboard(name);
  if (subboard == nullptr) return false;
  // The caller's name, not the subboard's (which may be a longer one matched by prefix).
  const std::string stem = subboard->BaseDir + std::string(name);
  Base.headerFile.path = stem + ".HDR";
  Base.textFile.path = stem + ".MSG";
  Base.memberFile.path = stem + ".MBR";
  if (!hostdata::OpenShared(Base.headerFile)) return false;
  Base.name = std::string(name.substr(0, kNameKeep));
  CheckGeometry();
  ReadBaseHeader();
  if (!hostdata::OpenShared(Base.textFile)) return false;
  if (Base.textFile.RecordSize < kTextRecordSize) hostdata::ReportDamagedFile(Base.textFile, "message base");
  if (!hostdata::OpenShared(Base.memberFile)) return false;
  if (Base.memberFile.RecordSize < kMinMemberRecordSize)
    hostdata::ReportDamagedFile(Base.memberFile, "message base");
  return true;
}

uint32_t FindHeader(int index, int32_t key, uint8_t* buffer) {
  ChainWalk walk(index, ReadBucketHead(index, BucketOf(key)), buffer);
  while (walk.cur() != 0) {
    int32_t found = walk.Read();
    if (found == key) return walk.cur();
    if (found < key) return 0;   // descending: the key is not in this chain
    walk.Advance();
  }
  return 0;
}

bool ChainInsert(uint32_t recordNo, int index, uint8_t* header) {
  const int32_t key = HeaderField(header, KeyOffset(index));
  const uint32_t bucket = BucketOf(key);
  const uint32_t linkOfs = LinkOffset(index);
  const uint32_t head = ReadBucketHead(index, bucket);
  if (head == 0) {
    platform::PutU32Le(header + linkOfs, 0);
    hostdata::WriteRecord(Base.headerFile, recordNo, header);
    WriteBucketHead(index, bucket, recordNo);
    return true;
  }
  std::vector<uint8_t> buffer(HeaderRecordSize());
  ChainWalk walk(index, head, buffer.data());
  uint32_t prev = 0;
  while (walk.cur() != 0) {
    int32_t found = walk.Read();
    if (found == key) return false;
    if (found < key) break;   // insert in front of cur
    prev = walk.cur();
    walk.Advance();
  }
  platform::PutU32Le(header + linkOfs, walk.cur());
  hostdata::WriteRecord(Base.headerFile, recordNo, header);
  if (prev == 0) {
    WriteBucketHead(index, bucket, recordNo);
  } else {
    hostdata::ReadRecord(Base.headerFile, prev, buffer.data());
    platform::PutU32Le(buffer.data() + linkOfs, recordNo);
    hostdata::WriteRecord(Base.headerFile, prev, buffer.data());
  }
  return true;
}

namespace {

// Ids known to be taken in the base at knownIdsPath: ranges keyed by their highest id, each
// holding its lowest; ranges never touch (neighbours are merged).
std::string knownIdsPath;
std::map<int32_t, int32_t> knownIds;

// The highest id at or below id that is not known to be taken.
int32_t BelowKnownIds(int32_t id) {
  auto range = knownIds.lower_bound(id);
  if (range != knownIds.end() && range->second <= id) return range->second - 1;
  return id;
}

void RememberId(int32_t id) {
  if (BelowKnownIds(id) != id) return;   // already known
  int32_t low = id, high = id;
  if (id < INT32_MAX) {
    auto above = knownIds.lower_bound(id + 1);
    if (above != knownIds.end() && above->second == id + 1) {
      high = above->first;
      knownIds.erase(above);
    }
  }
  if (id > INT32_MIN) {
    auto below = knownIds.find(id - 1);
    if (below != knownIds.end()) {
      low = below->second;
      knownIds.erase(below);
    }
  }
  knownIds[high] = low;
}

}  // namespace

void ForgetKnownIds() {
  knownIds.clear();
  knownIdsPath.clear();
}

uint32_t InsertHeader(uint8_t* header) {
  const uint32_t recordNo = hostdata::AllocateRecord(Base.headerFile);
  if (recordNo == 0) return 0;
  if (knownIdsPath != Base.headerFile.path) {
    ForgetKnownIds();
    knownIdsPath = Base.headerFile.path;
  }
  bool changed = false;
  while (!ChainInsert(recordNo, kNumberIndex, header)) {
    SetHeaderField(header, kMessageNumberOfs, HeaderField(header, kMessageNumberOfs) + 1);
    changed = true;
  }
  for (;;) {
    const int32_t id = HeaderField(header, kMessageIdOfs);
    const int32_t free = BelowKnownIds(id);
    if (free != id) {
      SetHeaderField(header, kMessageIdOfs, free);
      changed = true;
      continue;
    }
    if (ChainInsert(recordNo, kIdIndex, header)) break;
    RememberId(id);   // met as a clash
    SetHeaderField(header, kMessageIdOfs, id - 1);
    changed = true;
  }
  RememberId(HeaderField(header, kMessageIdOfs));
  if (changed) hostdata::WriteRecord(Base.headerFile, recordNo, header);
  return recordNo;
}

namespace {

// Writes the text stream of one message into TextRecords, each pointing at the record that the
// next allocation will hand out.
class TextWriter {
 public:
  TextWriter() : record_(Base.textFile.RecordSize, 0) { piece_.reserve(kTextCapacity); }

  bool stopped() const { return stopped_; }
  uint32_t first() const { return first_; }

  void Append(std::string_view bytes) {
    while (!bytes.empty() && !stopped_) {
      size_t room = kTextCapacity - piece_.size();
      size_t take = std::min(room, bytes.size());
      piece_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (piece_.size() == kTextCapacity) Flush();
    }
  }

  void Finish() {
    if (!piece_.empty() && !stopped_) {
      uint32_t recordNo = Allocate();
      if (recordNo != 0) {
        Write(recordNo, 0);
        return;
      }
    }
    // The text ended at a record boundary, or writing stopped: the last record written ends
    // the chain.
    if (lastWritten_ != 0) {
      hostdata::ReadRecord(Base.textFile, lastWritten_, record_.data());
      platform::PutU32Le(record_.data() + kTextNextOfs, 0);
      hostdata::WriteRecord(Base.textFile, lastWritten_, record_.data());
    }
  }

 private:
  uint32_t Allocate() {
    uint32_t recordNo = hostdata::AllocateRecord(Base.textFile);
    if (first_ == 0) first_ = recordNo;
    if (recordNo == 0) return 0;
    // A healthy free chain never hands out a record twice; one that loops would chain the
    // text onto itself.
    if (std::find(used_.begin(), used_.end(), recordNo) != used_.end())
      hostdata::ReportDamagedFile(Base.textFile, "text chain");
    used_.push_back(recordNo);
    return recordNo;
  }

  void Write(uint32_t recordNo, uint32_t next) {
    std::fill(record_.begin(), record_.end(), 0);
    record_[kTextInUseOfs] = kTextInUse;
    platform::PutCounted(record_.data() + kTextOfs, kTextCapacity, piece_);
    platform::PutU32Le(record_.data() + kTextNextOfs, next);
    hostdata::WriteRecord(Base.textFile, recordNo, record_.data());
    lastWritten_ = recordNo;
  }

  void Flush() {
    uint32_t recordNo = Allocate();
    uint32_t next = 0;
    if (recordNo != 0) {
      next = hostdata::PeekNextRecord(Base.textFile);
      Write(recordNo, next);
    }
    piece_.clear();
    if (recordNo == 0 || next == 0) stopped_ = true;
  }

  std::vector<uint8_t> record_;
  std::string piece_;
  std::vector<uint32_t> used_;
  uint32_t first_ = 0;
  uint32_t lastWritten_ = 0;
  bool stopped_ = false;
};

}  // namespace

uint32_t WriteMessageText(const MessageText& text, bool pack) {
  if (!hostdata::LockFile(Base.textFile)) return 0;
  TextWriter writer;
  const size_t count = std::min(static_cast<size_t>(std::max<int16_t>(text.count, 0)), text.lines.size());
  std::string line;
  for (size_t i = 0; i < count && !writer.stopped(); ++i) {
    line.assign(text.lines[i], 0, kMaxLineLength);
    if (pack) PackLine(line);
    writer.Append(line);
    writer.Append(std::string_view(&kLineEnd, 1));
  }
  if (count > 0) writer.Finish();
  hostdata::UnlockFile(Base.textFile);
  return writer.first();
}

namespace {
uint8_t CompareMemberName(const uint8_t* key, const uint8_t* stored) {
  return hostdata::CompareCountedField(key, stored, kMemberNameOfs, kNameCapacity);
}
}  // namespace

uint32_t FindMember(std::string_view name, uint8_t* buffer) {
  if (!Base.memberFile.IsOpen) return 0;
  std::string key(name.substr(0, kNameCapacity));
  hostdata::UpCaseInPlace(key);
  std::memset(buffer, 0, MemberRecordSize());
  platform::PutCounted(buffer + kMemberNameOfs, kNameCapacity, key);
  hostdata::TreeSearchResult result = hostdata::TreeSearch(Base.memberFile, buffer, CompareMemberName);
  return result.answer == 1 ? result.found : 0;
}

void WriteMember(const uint8_t* buffer, uint32_t recordNo) {
  if (recordNo > 0) hostdata::WriteRecord(Base.memberFile, recordNo, buffer);
}

}  // namespace posting
