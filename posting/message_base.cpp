// The message base files: opening and closing the one MessageBase, the base header, the two
// hash indexes of .HDR, the text chains of .MSG and the member tree of .MBR (layouts in
// message_base.h).
//
// Locking is the caller's (SaveMessage holds .HDR and .MSG for the whole change), except that
// WriteMessageText nests its own .MSG lock inside the caller's.
//
// Two kinds of reader sit side by side here. The checks (LookUpHeader, CheckFreeChain,
// LookUpMember, ...) run before a posting writes anything: they show damage and answer false,
// and the posting is refused whole. The walks that the writes use (FindHeader, ChainInsert, the
// text writer) check the same things again and end the program on damage the checks did not
// foresee, since going on would write into a record that is not what the link says it is.
#include "posting/message_base.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "hostdata/dates.h"
#include "hostdata/name_tree.h"
#include "platform/bytes.h"
#include "platform/cp437.h"
#include "platform/screen.h"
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

// What a damage line names as damaged.
constexpr const char* kIndexDamage = "message index";
constexpr const char* kFreeDamage = "free chain";
constexpr const char* kHeaderDamage = "file header";
constexpr const char* kTreeDamage = "name tree";

void DamagedIndex() { hostdata::ReportDamagedFile(Base.headerFile, kIndexDamage); }

// Walks one index chain, checking every record before its key is used: a record past the end
// of .HDR, one marked free, a key that belongs to another bucket, or a key that does not descend
// (which every loop must show) is a damaged index. Read answers false on damage; the walk then
// stops where it is.
class ChainWalk {
 public:
  ChainWalk(int index, uint32_t bucket, uint8_t* buffer)
      : index_(index),
        bucket_(bucket),
        cur_(ReadBucketHead(index, bucket)),
        buffer_(buffer),
        limit_(hostdata::RecordCount(Base.headerFile)) {}

  uint32_t cur() const { return cur_; }
  // Reads record cur into the buffer; its key in key.
  bool Read(int32_t& key) {
    if (cur_ > limit_) {
      // Another node may have appended records since we counted.
      limit_ = hostdata::RecordCount(Base.headerFile);
      if (cur_ > limit_) return false;
    }
    hostdata::ReadRecord(Base.headerFile, cur_, buffer_);
    key = HeaderField(buffer_, KeyOffset(index_));
    if (buffer_[kHeaderStatusOfs] == hostdata::kStatusFree || key < 0 || BucketOf(key) != bucket_) return false;
    if (started_ && key >= lastKey_) return false;
    started_ = true;
    lastKey_ = key;
    return true;
  }
  // The same; damage is the program's failure, which ends it, and the key then -1, below every
  // key, so that the caller's walk stops here.
  int32_t ReadOrEnd() {
    int32_t key = 0;
    if (Read(key)) return key;
    DamagedIndex();
    return -1;
  }
  // Moves to the record the buffer's link names.
  void Advance() { cur_ = platform::GetU32Le(buffer_ + LinkOffset(index_)); }

 private:
  int index_;
  uint32_t bucket_;
  uint32_t cur_;
  uint8_t* buffer_;
  uint32_t limit_;
  bool started_ = false;
  int32_t lastKey_ = 0;
};

// The records known to end their chains in this base (by index and bucket), noted where a walk
// reached a chain's end or a header was entered at it: a header whose key is below every key of
// its bucket goes after the tail, which is then read instead of the whole chain. Forgotten when
// a base is opened.
std::map<uint32_t, uint32_t> knownTails;

uint32_t TailKey(int index, uint32_t bucket) { return static_cast<uint32_t>(index) * kBucketCount + bucket; }
// The header this program entered last (its number and record): the next posting looks it up as
// the base list's end, and reads it instead of walking to it when it still holds that number.
int32_t enteredNumber = 0;
uint32_t enteredRecord = 0;

// Ids go down, so a new id ends its chain; numbers go up and head theirs: only IdIndex's ends are
// worth knowing.
void NoteTail(int index, uint32_t bucket, uint32_t recordNo) {
  if (index == kIdIndex) knownTails[TailKey(index, bucket)] = recordNo;
}

// The known tail of the chain of key, when it still is one and key goes after it or is its own:
// in use, of this bucket, keyed at or above key and linking nowhere (another node's header
// appended after it, or a message deleted, shows). 0 otherwise; the tail's key in tailKey.
uint32_t KnownTail(int index, int32_t key, uint8_t* buffer, int32_t& tailKey) {
  const auto known = knownTails.find(TailKey(index, BucketOf(key)));
  if (known == knownTails.end()) return 0;
  const uint32_t tail = known->second;
  if (tail == 0 || tail > hostdata::RecordCount(Base.headerFile)) return 0;
  hostdata::ReadRecord(Base.headerFile, tail, buffer);
  tailKey = HeaderField(buffer, KeyOffset(index));
  const bool still = buffer[kHeaderStatusOfs] != hostdata::kStatusFree && tailKey >= key &&
                     BucketOf(tailKey) == BucketOf(key) && platform::GetU32Le(buffer + LinkOffset(index)) == 0;
  return still ? tail : 0;
}

bool GeometryFits(const hostdata::SharedFile& f) {
  if (&f == &Base.headerFile) return f.RecordSize >= kMessageHeaderSize && f.DataStart >= kMinHeaderDataStart;
  if (&f == &Base.textFile) return f.RecordSize >= kTextRecordSize;
  return f.RecordSize >= kMinMemberRecordSize && f.DataStart >= kMinMemberDataStart;
}

// Opens one file of the base: false when it cannot be opened (nothing shown) or its records
// cannot hold what the base keeps in them (shown as a damaged file header).
bool OpenBaseFile(hostdata::SharedFile& f) {
  if (!hostdata::OpenShared(f)) return false;
  if (GeometryFits(f)) return true;
  hostdata::ShowDamagedFile(f, kHeaderDamage);
  hostdata::NoteOpenFailure(f.path, 0, std::string("it is damaged (") + kHeaderDamage + ")");
  return false;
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

bool BasesKept = false;

void CloseBaseFiles() {
  hostdata::CloseShared(Base.headerFile);
  hostdata::CloseShared(Base.textFile);
  hostdata::CloseShared(Base.memberFile);
}

void CloseMessageBase() {
  if (!BasesKept) CloseBaseFiles();
}

void KeepBasesOpen(bool keep) {
  BasesKept = keep;
  if (!keep) CloseBaseFiles();
}

bool OpenMessageBase(std::string_view name) {
  const SubboardInfo* subboard = FindSubboard(name);
  if (subboard == nullptr) {
    CloseBaseFiles();
    return false;
  }
  // The caller's name, not the subboard's (which may be a longer one matched by prefix).
  const std::string stem = subboard->BaseDir + std::string(name);
  if (BasesKept && Base.headerFile.IsOpen && Base.textFile.IsOpen && Base.memberFile.IsOpen && BaseStem() == stem &&
      Base.name == name.substr(0, kNameKeep))
    return true;
  return OpenMessageBaseFiles(stem, name);
}

std::string BaseStem() {
  const std::string& path = Base.headerFile.path;
  return path.size() < 4 ? std::string() : path.substr(0, path.size() - 4);
}

bool OpenMessageBaseFiles(const std::string& stem, std::string_view name) {
  CloseBaseFiles();
  knownTails.clear();
  enteredRecord = 0;
  Base.headerFile.path = stem + ".HDR";
  Base.textFile.path = stem + ".MSG";
  Base.memberFile.path = stem + ".MBR";
  if (!OpenBaseFile(Base.headerFile)) return false;
  Base.name = std::string(name.substr(0, kNameKeep));
  ReadBaseHeader();
  return OpenBaseFile(Base.textFile) && OpenBaseFile(Base.memberFile);
}

uint32_t FindHeader(int index, int32_t key, uint8_t* buffer) {
  if (key < 0) return 0;   // never a key: in no chain
  ChainWalk walk(index, BucketOf(key), buffer);
  while (walk.cur() != 0) {
    int32_t found = walk.ReadOrEnd();
    if (found == key) return walk.cur();
    if (found < key) return 0;   // descending: the key is not in this chain
    walk.Advance();
  }
  return 0;
}

void ChainRemove(uint32_t recordNo, int index, int32_t key) {
  if (key < 0) return;
  const uint32_t bucket = BucketOf(key);
  std::vector<uint8_t> buffer(HeaderRecordSize());
  ChainWalk walk(index, bucket, buffer.data());
  uint32_t prev = 0;
  while (walk.cur() != 0) {
    const int32_t found = walk.ReadOrEnd();
    if (found < key) return;   // descending: not in this chain
    if (walk.cur() == recordNo) {
      knownTails.erase(TailKey(index, bucket));
      if (recordNo == enteredRecord) enteredRecord = 0;
      const uint32_t next = platform::GetU32Le(buffer.data() + LinkOffset(index));
      if (prev == 0) {
        WriteBucketHead(index, bucket, next);
      } else {
        hostdata::ReadRecord(Base.headerFile, prev, buffer.data());
        platform::PutU32Le(buffer.data() + LinkOffset(index), next);
        hostdata::WriteRecord(Base.headerFile, prev, buffer.data());
      }
      return;
    }
    prev = walk.cur();
    walk.Advance();
  }
}

bool FindChainPlace(int index, int32_t key, ChainPlace& place) {
  place = ChainPlace{};
  std::vector<uint8_t> buffer(HeaderRecordSize());
  int32_t tailKey = 0;
  place.prev = KnownTail(index, key, buffer.data(), tailKey);
  if (place.prev != 0) return tailKey != key;
  ChainWalk walk(index, BucketOf(key), buffer.data());
  while (walk.cur() != 0) {
    const int32_t found = walk.ReadOrEnd();
    if (found == key) return false;
    if (found < key) {
      place.next = walk.cur();   // in front of it
      return true;
    }
    place.prev = walk.cur();
    walk.Advance();
  }
  if (place.prev != 0) NoteTail(index, BucketOf(key), place.prev);
  return true;
}

void LinkChainPlace(uint32_t recordNo, int index, int32_t key, const ChainPlace& place) {
  const uint32_t bucket = BucketOf(key);
  if (place.prev == 0) {
    WriteBucketHead(index, bucket, recordNo);
  } else {
    uint8_t link[4];
    platform::PutU32Le(link, recordNo);
    hostdata::WriteBlock(Base.headerFile, link, hostdata::RecordPosition(Base.headerFile, place.prev) + LinkOffset(index), 4);
  }
  if (place.next == 0) NoteTail(index, bucket, recordNo);
}

bool ChainInsert(uint32_t recordNo, int index, uint8_t* header) {
  const int32_t key = HeaderField(header, KeyOffset(index));
  ChainPlace place;
  if (!FindChainPlace(index, key, place)) return false;
  platform::PutU32Le(header + LinkOffset(index), place.next);
  hostdata::WriteRecord(Base.headerFile, recordNo, header);
  LinkChainPlace(recordNo, index, key, place);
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
  knownTails.clear();
  enteredRecord = 0;
}

void PlaceHeader(uint8_t* header, ChainPlace places[2], const HeaderPlaces* known) {
  if (knownIdsPath != Base.headerFile.path) {
    ForgetKnownIds();
    knownIdsPath = Base.headerFile.path;
  }
  if (known != nullptr) {
    SetHeaderField(header, kMessageNumberOfs, known->number);
    SetHeaderField(header, kMessageIdOfs, known->id);
    for (int32_t clash : known->clashes) RememberId(clash);
    RememberId(known->id);
    places[kNumberIndex] = known->at[kNumberIndex];
    places[kIdIndex] = known->at[kIdIndex];
    platform::PutU32Le(header + kNumberLinkOfs, places[kNumberIndex].next);
    platform::PutU32Le(header + kIdLinkOfs, places[kIdIndex].next);
    return;
  }
  while (!FindChainPlace(kNumberIndex, HeaderField(header, kMessageNumberOfs), places[kNumberIndex]))
    SetHeaderField(header, kMessageNumberOfs, HeaderField(header, kMessageNumberOfs) + 1);
  for (;;) {
    const int32_t id = HeaderField(header, kMessageIdOfs);
    const int32_t free = BelowKnownIds(id);
    if (free != id) {
      SetHeaderField(header, kMessageIdOfs, free);
      continue;
    }
    if (FindChainPlace(kIdIndex, id, places[kIdIndex])) break;
    RememberId(id);   // met as a clash
    SetHeaderField(header, kMessageIdOfs, id - 1);
  }
  RememberId(HeaderField(header, kMessageIdOfs));
  platform::PutU32Le(header + kNumberLinkOfs, places[kNumberIndex].next);
  platform::PutU32Le(header + kIdLinkOfs, places[kIdIndex].next);
}

void LinkHeader(uint32_t recordNo, const uint8_t* header, const ChainPlace places[2]) {
  LinkChainPlace(recordNo, kNumberIndex, HeaderField(header, kMessageNumberOfs), places[kNumberIndex]);
  enteredNumber = HeaderField(header, kMessageNumberOfs);
  enteredRecord = recordNo;
  LinkChainPlace(recordNo, kIdIndex, HeaderField(header, kMessageIdOfs), places[kIdIndex]);
}

void EnterHeader(uint32_t recordNo, uint8_t* header) {
  ChainPlace places[2];
  PlaceHeader(header, places);
  hostdata::WriteRecord(Base.headerFile, recordNo, header);
  LinkHeader(recordNo, header, places);
}

uint32_t InsertHeader(uint8_t* header) {
  const uint32_t recordNo = hostdata::AllocateRecord(Base.headerFile);
  if (recordNo != 0) EnterHeader(recordNo, header);
  return recordNo;
}

void EnterIdIndex(uint32_t recordNo, uint8_t* header) {
  std::vector<uint8_t> buffer(HeaderRecordSize());
  if (FindHeader(kIdIndex, HeaderField(header, kMessageIdOfs), buffer.data()) == recordNo) return;
  while (!ChainInsert(recordNo, kIdIndex, header))
    SetHeaderField(header, kMessageIdOfs, HeaderField(header, kMessageIdOfs) - 1);
  RememberId(HeaderField(header, kMessageIdOfs));
}

std::string TextStream(const MessageText& text, bool pack) {
  const size_t count = std::min(static_cast<size_t>(std::max<int16_t>(text.count, 0)), text.lines.size());
  std::string stream;
  std::string line;
  for (size_t i = 0; i < count; ++i) {
    line.assign(text.lines[i], 0, kMaxLineLength);
    // A report line holds user names from the user file and a notice whatever its writer typed:
    // no byte of them may end the stream (Ctrl-Z), split a line (CR) or act on the reader's
    // terminal once stored.
    platform::ReplaceTextControls(line);
    if (pack) PackLine(line);
    stream += line;
    stream += kLineEnd;
  }
  return stream;
}

uint32_t TextRecordsFor(const std::string& stream) {
  return static_cast<uint32_t>((stream.size() + kTextCapacity - 1) / kTextCapacity);
}

uint32_t WriteTextStream(const std::string& stream) {
  const uint32_t needed = TextRecordsFor(stream);
  if (needed == 0) return 0;
  // Every record is taken before the first is written, so that each one's link names a record
  // that really is the text's: what the free chain or the growth of the file hands out next is
  // known only once it has been handed out (growth passes over a partial last record).
  std::vector<uint32_t> records;
  records.reserve(needed);
  while (records.size() < needed) {
    const uint32_t recordNo = hostdata::AllocateRecord(Base.textFile);
    if (recordNo == 0) {
      // A lock failure inside the allocation: nothing is stored, and the records taken so far
      // go back on the chain, the last taken first so that the chain's order comes back too.
      for (auto taken = records.rbegin(); taken != records.rend(); ++taken) hostdata::FreeRecord(Base.textFile, *taken);
      return 0;
    }
    // A healthy free chain hands out whole records inside the file, each once; one that loops
    // would chain the text onto itself.
    if (recordNo > hostdata::RecordCount(Base.textFile) ||
        std::find(records.begin(), records.end(), recordNo) != records.end()) {
      hostdata::ReportDamagedFile(Base.textFile, "text chain");
      return 0;
    }
    records.push_back(recordNo);
  }
  std::vector<uint8_t> record(Base.textFile.RecordSize, 0);
  for (uint32_t k = 0; k < needed; ++k) {
    TextRecordBytes(stream, k, records, record);
    hostdata::WriteRecord(Base.textFile, records[k], record.data());
  }
  return records.front();
}

void TextRecordBytes(const std::string& stream, uint32_t k, const std::vector<uint32_t>& records,
                     std::vector<uint8_t>& record) {
  record.assign(Base.textFile.RecordSize, 0);
  record[kTextInUseOfs] = kTextInUse;
  platform::PutCounted(record.data() + kTextOfs, kTextCapacity,
                       std::string_view(stream).substr(static_cast<size_t>(k) * kTextCapacity, kTextCapacity));
  platform::PutU32Le(record.data() + kTextNextOfs, k + 1 < records.size() ? records[k + 1] : 0);
}

uint32_t WriteMessageText(const MessageText& text, bool pack) {
  if (!hostdata::LockFile(Base.textFile)) return 0;
  const uint32_t first = WriteTextStream(TextStream(text, pack));
  hostdata::UnlockFile(Base.textFile);
  return first;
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

// ---- Checks before the first write ---------------------------------------------------------


bool CheckFileHeader(hostdata::SharedFile& f) {
  const uint16_t recordSize = f.RecordSize;
  const uint32_t dataStart = f.DataStart;
  if (!hostdata::ReadHeader(f)) return false;   // cannot fail under the caller's lock
  const bool same = platform::GetU16Le(f.header + hostdata::kHeaderRecordSizeOfs) == recordSize &&
                    platform::GetU32Le(f.header + hostdata::kHeaderDataStartOfs) == dataStart;
  if (same && GeometryFits(f)) return true;
  hostdata::ShowDamagedFile(f, kHeaderDamage);
  return false;
}

bool CheckBaseHeader() {
  // The next number is HighNumber + 1, and a number or a count never goes below 0.
  const int32_t high = BaseField(kHighNumberOfs);
  const bool sound = high >= 0 && high < INT32_MAX - static_cast<int32_t>(kBucketCount) &&
                     BaseField(kMessageCountOfs) >= 0 && BaseField(kMessageCountOfs) < INT32_MAX &&
                     BaseField(kFirstNumberOfs) >= 0 && BaseField(kLastNumberOfs) >= 0;
  if (!sound) hostdata::ShowDamagedFile(Base.headerFile, "base header");
  return sound;
}

namespace {

// Whether recordNo is a whole record inside the file (of count records) marked free; its
// NextFree in next.
bool IsFreeRecord(hostdata::SharedFile& f, uint32_t recordNo, uint32_t count, uint32_t& next) {
  if (recordNo == 0 || recordNo > count) return false;
  uint8_t prefix[hostdata::kRecordPrefixSize];
  hostdata::ReadBlock(f, prefix, hostdata::RecordPosition(f, recordNo), hostdata::kRecordPrefixSize);
  next = platform::GetU32Le(prefix + hostdata::kRecordNextFreeOfs);
  return prefix[hostdata::kRecordStatusOfs] == hostdata::kStatusFree;
}

// More keys found taken than the file has records: each clash is another header, so only a
// damaged index can answer this (a guard that a sound index never reaches).
bool TooManyClashes() {
  hostdata::ShowDamagedFile(Base.headerFile, kIndexDamage);
  return false;
}

}  // namespace

bool CheckFreeChain(hostdata::SharedFile& f, uint32_t taking) {
  // RecordCount counts whole records only: a partial last record (a node that died while it
  // grew the file) is never one the chain may name.
  const uint32_t count = hostdata::RecordCount(f);
  std::vector<uint32_t> seen;
  uint32_t cur = hostdata::FreeHead(f);
  uint32_t next = 0;
  bool sound = cur == 0 || (IsFreeRecord(f, cur, count, next));
  for (uint32_t taken = 0; sound && taken < taking && cur != 0; ++taken) {
    seen.push_back(cur);
    // Taking cur makes next the head: the allocator takes a record only when that link is sound.
    uint32_t afterNext = 0;
    if (next != 0)
      sound = IsFreeRecord(f, next, count, afterNext) && std::find(seen.begin(), seen.end(), next) == seen.end();
    cur = next;
    next = afterNext;
  }
  if (!sound) hostdata::ShowDamagedFile(f, kFreeDamage);
  return sound;
}

bool LookUpHeader(int index, int32_t key, uint8_t* buffer, uint32_t& recordNo, ChainPlace* place) {
  recordNo = 0;
  ChainPlace at;
  if (place != nullptr) *place = at;
  if (key < 0) return true;   // never a key: in no chain
  std::vector<uint8_t> walked(HeaderRecordSize());
  if (index == kNumberIndex && key == enteredNumber && enteredRecord != 0 &&
      enteredRecord <= hostdata::RecordCount(Base.headerFile)) {
    hostdata::ReadRecord(Base.headerFile, enteredRecord, walked.data());
    if (walked[kHeaderStatusOfs] != hostdata::kStatusFree && HeaderField(walked.data(), kMessageNumberOfs) == key) {
      recordNo = enteredRecord;
      std::copy(walked.begin(), walked.end(), buffer);
      return true;
    }
  }
  int32_t tailKey = 0;
  const uint32_t tail = KnownTail(index, key, walked.data(), tailKey);
  if (tail != 0) {
    // Below every key before it, or the key itself with none after it.
    if (tailKey == key) {
      recordNo = tail;
      std::copy(walked.begin(), walked.end(), buffer);
    } else if (place != nullptr) {
      place->prev = tail;
    }
    return true;
  }
  ChainWalk walk(index, BucketOf(key), walked.data());
  while (walk.cur() != 0) {
    int32_t found = 0;
    if (!walk.Read(found)) {
      hostdata::ShowDamagedFile(Base.headerFile, kIndexDamage);
      return false;
    }
    if (recordNo != 0) return true;   // the record after the one found is sound too
    if (found < key) {
      // Descending: the key is not in this chain, and would go in front of this record.
      at.next = walk.cur();
      if (place != nullptr) *place = at;
      return true;
    }
    if (found == key) {
      recordNo = walk.cur();
      std::copy(walked.begin(), walked.end(), buffer);
    }
    at.prev = walk.cur();
    walk.Advance();
  }
  if (at.prev != 0 && recordNo == 0) NoteTail(index, BucketOf(key), at.prev);
  if (place != nullptr) *place = at;
  return true;
}

bool CheckEnterHeaderId(int32_t id, const std::vector<int32_t>& alsoTaken, HeaderPlaces* places) {
  std::vector<uint8_t> buffer(HeaderRecordSize());
  const uint32_t limit = hostdata::RecordCount(Base.headerFile);
  uint32_t recordNo = 0;
  ChainPlace place;
  for (uint32_t clashes = 0;; ++clashes) {
    const int32_t free = BelowKnownIds(id);
    if (free != id) {
      id = free;
      continue;
    }
    if (!LookUpHeader(kIdIndex, id, buffer.data(), recordNo, &place)) return false;
    const bool taken = std::find(alsoTaken.begin(), alsoTaken.end(), id) != alsoTaken.end();
    if (recordNo == 0 && !taken) break;
    if (recordNo != 0 && places != nullptr) places->clashes.push_back(id);
    if (clashes > limit + alsoTaken.size()) return TooManyClashes();
    --id;
  }
  if (places != nullptr) {
    places->id = id;
    places->at[kIdIndex] = place;
  }
  return true;
}

bool CheckEnterIdIndex(const uint8_t* header, uint32_t recordNo, const std::vector<int32_t>& alsoTaken,
                       int32_t& id) {
  std::vector<uint8_t> buffer(HeaderRecordSize());
  const uint32_t limit = hostdata::RecordCount(Base.headerFile);
  id = HeaderField(header, kMessageIdOfs);
  uint32_t found = 0;
  if (!LookUpHeader(kIdIndex, id, buffer.data(), found)) return false;
  if (found == recordNo) return true;   // already entered
  for (uint32_t clashes = 0;; ++clashes) {
    const bool taken = std::find(alsoTaken.begin(), alsoTaken.end(), id) != alsoTaken.end();
    if (found == 0 && !taken) return true;
    if (clashes > limit + alsoTaken.size()) return TooManyClashes();
    --id;
    if (!LookUpHeader(kIdIndex, id, buffer.data(), found)) return false;
  }
}

namespace {

// The member tree's records as searches met them (Status, links and name: what a search reads),
// kept while the tree's header reads as it did: a member added or taken out changes its count.
// A record read from here is read afresh at the end of the search and must still hold the name
// sought; a search that ends elsewhere is made again from the file. Only the levels every search
// passes through are kept: the first kMemberLevelsKept of the tree, at most 4,095 records.
constexpr uint32_t kMemberSearchBytes = kMemberNameOfs + 1 + kNameCapacity;
constexpr uint32_t kMemberLevelsKept = 12;
struct MemberNode {
  uint8_t bytes[kMemberSearchBytes];
};
std::map<uint32_t, MemberNode> memberNodes;
uint8_t memberTreeSeen[hostdata::kTreeHeaderSize] = {};
std::string memberTreePath;

enum class Search { kFound, kNotFound, kDamaged, kAgain };

Search SearchMember(const uint8_t* key, const uint8_t* treeHeader, bool fromFile, uint8_t* buffer, uint32_t& recordNo) {
  const uint32_t count = hostdata::RecordCount(Base.memberFile);
  std::vector<uint8_t> record(MemberRecordSize());
  bool cached = false;
  uint32_t cur = platform::GetU32Le(treeHeader + hostdata::kTreeRootOfs);
  // A search enters each record at most once; more steps than records can only be a loop.
  for (uint32_t steps = 1; cur != 0; ++steps) {
    if (cur > count || steps > count) return Search::kDamaged;
    const auto known = fromFile ? memberNodes.end() : memberNodes.find(cur);
    const uint8_t* node = nullptr;
    if (known != memberNodes.end()) {
      node = known->second.bytes;
      cached = true;
    } else {
      hostdata::ReadRecord(Base.memberFile, cur, record.data());
      if (record[hostdata::kRecordStatusOfs] == hostdata::kStatusFree) return Search::kDamaged;
      if (steps <= kMemberLevelsKept) std::copy(record.begin(), record.begin() + kMemberSearchBytes, memberNodes[cur].bytes);
      node = record.data();
    }
    const uint8_t order = CompareMemberName(key, node);
    if (order == 1) {
      if (node != record.data()) hostdata::ReadRecord(Base.memberFile, cur, record.data());
      if (record[hostdata::kRecordStatusOfs] == hostdata::kStatusFree || CompareMemberName(key, record.data()) != 1)
        return Search::kAgain;
      recordNo = cur;
      std::copy(record.begin(), record.end(), buffer);
      return Search::kFound;
    }
    cur = order == 0 ? hostdata::Left(node) : hostdata::Right(node);
  }
  return cached ? Search::kAgain : Search::kNotFound;
}

}  // namespace

bool LookUpMember(std::string_view name, uint8_t* buffer, uint32_t& recordNo) {
  recordNo = 0;
  if (!Base.memberFile.IsOpen) return true;
  std::vector<uint8_t> key(MemberRecordSize(), 0);
  std::string upper(name.substr(0, kNameCapacity));
  hostdata::UpCaseInPlace(upper);
  platform::PutCounted(key.data() + kMemberNameOfs, kNameCapacity, upper);
  uint8_t treeHeader[hostdata::kTreeHeaderSize];
  hostdata::ReadBlock(Base.memberFile, treeHeader, hostdata::kTreeHeaderOfs, hostdata::kTreeHeaderSize);
  if (memberTreePath != Base.memberFile.path || std::memcmp(treeHeader, memberTreeSeen, sizeof treeHeader) != 0) {
    memberNodes.clear();
    memberTreePath = Base.memberFile.path;
    std::memcpy(memberTreeSeen, treeHeader, sizeof treeHeader);
  }
  Search result = SearchMember(key.data(), treeHeader, false, buffer, recordNo);
  if (result == Search::kAgain) {
    memberNodes.clear();
    result = SearchMember(key.data(), treeHeader, true, buffer, recordNo);
  }
  if (result == Search::kDamaged) {
    memberNodes.clear();
    hostdata::ShowDamagedFile(Base.memberFile, kTreeDamage);
    return false;
  }
  return true;
}

}  // namespace posting
