// What a posting is about to write, and the next run's finish or take-back of a posting that a
// kill cut off (see posting.h).
//
// Under its locks a posting knows, before its first write, every record it will take: the
// header record is the head of the .HDR free chain, the text records follow the .MSG free chain
// and, where it runs out, the batches of 16 that growth appends in the first slot past the end.
// The intent names them, with a hash of each text record's bytes and of the header's names,
// subject, date and time, so that a record can later be told to hold this posting's bytes and
// not those of a node that took it after the kill. A batch's postings are foreseen together, each
// from where the one before it leaves the chains; a posting that finds the chains otherwise (one
// before it was refused) is foreseen again, and the intents since the last foresight withdrawn.
//
// Recovery, under the locks of all three files:
//   - the header is in NumberIndex and the base list reaches it, or HighNumber counts it and a
//     message follows it: the posting was whole; nothing is written;
//   - the header is in NumberIndex and nothing is numbered above HighNumber but this posting's
//     (no node has posted since): the message is completed, as the next posting would (IdIndex,
//     the base list, the mail chain, the BaseHeader);
//   - the header is in NumberIndex but a node has posted since: the node's message already
//     follows the base list's old end and holds a higher number, so completing ours would put it
//     behind a newer one or renumber it; it is taken back instead: every link that points at it
//     is turned back to what it pointed at before (a node's mail after it then follows its
//     predecessor), and it leaves both indexes;
//   - in every case but the first two, the records this posting took that still hold its bytes
//     (or none yet) go back on the free chains, and records it left marked free but on no chain
//     (a kill between a chain's head moving and the record's mark, or between a batch's write and
//     the header naming it) are put on the chain.
// Each step reads what is there before it writes, so a kill inside the recovery leaves a state
// the next recovery of the same intent finishes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hostdata/shared_file.h"
#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "platform/program.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "posting/save_message.h"

namespace posting {
namespace {

constexpr char kIntentMagic[4] = {'G', 'P', 'I', '1'};
// The header bytes a posting never changes: FromName, ToName, Subject, PostTime, PostDate.
constexpr uint32_t kKeyFrom = kFromNameOfs;
constexpr uint32_t kKeyTo = kPostDateOfs + 3;

PostingIntentHook intentHook = nullptr;
void* intentContext = nullptr;

uint64_t Hash(const uint8_t* bytes, size_t count) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}
uint64_t HeaderKey(const uint8_t* header) { return Hash(header + kKeyFrom, kKeyTo - kKeyFrom); }

struct FilePlan {
  std::vector<uint32_t> records;   // in the order AllocateRecord will hand them out
  std::vector<uint32_t> batches;   // the first record of each batch growth will append
};

struct Intent {
  std::string stem;
  std::string name;
  int32_t number = 0;   // HighNumber + 1 as the posting found it
  uint64_t headerKey = 0;
  FilePlan header;      // one record
  FilePlan text;
  std::vector<uint64_t> textHashes;
};

// ---- Encoding: little-endian fields, counted strings and lists -----------------------------

void PutU32(std::string& out, uint32_t v) {
  uint8_t b[4];
  platform::PutU32Le(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v));
  PutU32(out, static_cast<uint32_t>(v >> 32));
}
void PutText(std::string& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}
void PutList(std::string& out, const std::vector<uint32_t>& list) {
  PutU32(out, static_cast<uint32_t>(list.size()));
  for (uint32_t v : list) PutU32(out, v);
}

class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  bool U32(uint32_t& v) {
    if (in_.size() - pos_ < 4) return false;
    v = platform::GetU32Le(reinterpret_cast<const uint8_t*>(in_.data() + pos_));
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    if (!U32(lo) || !U32(hi)) return false;
    v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool Text(std::string& s) {
    uint32_t n = 0;
    if (!U32(n) || in_.size() - pos_ < n) return false;
    s = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool List(std::vector<uint32_t>& list) {
    uint32_t n = 0;
    if (!U32(n) || n > (in_.size() - pos_) / 4) return false;
    list.resize(n);
    for (uint32_t& v : list) U32(v);
    return true;
  }
  bool Magic() {
    if (in_.size() < 4 || std::memcmp(in_.data(), kIntentMagic, 4) != 0) return false;
    pos_ = 4;
    return true;
  }
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  const std::string& in_;
  size_t pos_ = 0;
};

std::string Encode(const Intent& intent) {
  std::string out(kIntentMagic, 4);
  PutText(out, intent.stem);
  PutText(out, intent.name);
  PutU32(out, static_cast<uint32_t>(intent.number));
  PutU64(out, intent.headerKey);
  PutList(out, intent.header.records);
  PutList(out, intent.header.batches);
  PutList(out, intent.text.records);
  PutList(out, intent.text.batches);
  for (uint64_t h : intent.textHashes) PutU64(out, h);
  return out;
}

bool Decode(const std::string& in, Intent& intent) {
  Reader r(in);
  uint32_t number = 0;
  if (!r.Magic() || !r.Text(intent.stem) || !r.Text(intent.name) || !r.U32(number) || !r.U64(intent.headerKey) ||
      !r.List(intent.header.records) || !r.List(intent.header.batches) || !r.List(intent.text.records) ||
      !r.List(intent.text.batches))
    return false;
  intent.number = static_cast<int32_t>(number);
  intent.textHashes.resize(intent.text.records.size());
  for (uint64_t& h : intent.textHashes)
    if (!r.U64(h)) return false;
  return r.AtEnd() && intent.header.records.size() == 1 && !intent.text.records.empty();
}

// ---- What AllocateRecord will hand out ------------------------------------------------------

uint32_t NextFreeOf(hostdata::SharedFile& f, uint32_t recordNo) {
  uint8_t prefix[hostdata::kRecordPrefixSize];
  hostdata::ReadBlock(f, prefix, hostdata::RecordPosition(f, recordNo), hostdata::kRecordPrefixSize);
  return platform::GetU32Le(prefix + hostdata::kRecordNextFreeOfs);
}

// What AllocateRecord will hand out from f, foreseen one call at a time: the head of the chain,
// and a batch added whenever the chain is empty after (or before) a take; a batch's own links
// are known.
struct Allocator {
  hostdata::SharedFile* f = nullptr;
  uint32_t cur = 0;    // the chain's head
  uint32_t slot = 0;   // the first slot past the end
  std::vector<uint32_t> batches;
  std::vector<uint32_t> taken;
};

Allocator AllocatorOf(hostdata::SharedFile& f) {
  Allocator a;
  a.f = &f;
  a.cur = hostdata::FreeHead(f);
  a.slot = hostdata::FirstSlotPastEnd(f);
  return a;
}

// The record after n on the chain; false when the chain is not sound there (a record past the
// end, in use, or taken before): what follows cannot be foreseen. The chain up to what the
// posting being checked takes is known sound (CheckFreeChain); beyond it this is the check.
bool NextOf(Allocator& a, uint32_t n, uint32_t& next) {
  for (uint32_t b : a.batches)
    if (n >= b && n < b + hostdata::kGrowRecords) {
      next = n + 1 < b + hostdata::kGrowRecords ? n + 1 : 0;
      return true;
    }
  if (n > hostdata::RecordCount(*a.f)) return false;
  uint8_t prefix[hostdata::kRecordPrefixSize];
  hostdata::ReadBlock(*a.f, prefix, hostdata::RecordPosition(*a.f, n), hostdata::kRecordPrefixSize);
  if (prefix[hostdata::kRecordStatusOfs] != hostdata::kStatusFree) return false;
  next = platform::GetU32Le(prefix + hostdata::kRecordNextFreeOfs);
  return next == 0 || std::find(a.taken.begin(), a.taken.end(), next) == a.taken.end();
}

// The records `count` AllocateRecord calls will take next; false when that cannot be foreseen.
bool Take(Allocator& a, uint32_t count, FilePlan& plan) {
  plan = FilePlan{};
  while (plan.records.size() < count) {
    uint32_t n = a.cur;
    if (n != 0 && !NextOf(a, n, a.cur)) return false;
    if (a.cur == 0) {
      a.batches.push_back(a.slot);
      plan.batches.push_back(a.slot);
      a.cur = a.slot;
      a.slot += hostdata::kGrowRecords;
    }
    if (n == 0) {
      n = a.cur;
      if (!NextOf(a, n, a.cur)) return false;
    }
    plan.records.push_back(n);
    a.taken.push_back(n);
  }
  return true;
}

// ---- Recovery ---------------------------------------------------------------------------------

// The records on the free chain of f; false (shown) when the chain loops or leaves the file.
bool FreeSet(hostdata::SharedFile& f, std::set<uint32_t>& free) {
  const uint32_t count = hostdata::RecordCount(f);
  for (uint32_t cur = hostdata::FreeHead(f); cur != 0; cur = NextFreeOf(f, cur)) {
    if (cur > count || !free.insert(cur).second) {
      hostdata::ShowDamagedFile(f, "free chain");
      return false;
    }
  }
  return true;
}

// Puts a record that is marked free but on no chain at the chain's front: its link first, then
// the header, so that a kill between the two leaves it as it was.
void ChainFreeRecord(hostdata::SharedFile& f, uint32_t recordNo, std::set<uint32_t>& free) {
  hostdata::ReadHeader(f);
  uint8_t prefix[hostdata::kRecordPrefixSize];
  const uint32_t at = hostdata::RecordPosition(f, recordNo);
  hostdata::ReadBlock(f, prefix, at, hostdata::kRecordPrefixSize);
  platform::PutU32Le(prefix + hostdata::kRecordNextFreeOfs, hostdata::FreeHead(f));
  hostdata::WriteBlock(f, prefix, at, hostdata::kRecordPrefixSize);
  hostdata::SetFreeHead(f, recordNo);
  hostdata::WriteHeader(f);
  free.insert(recordNo);
}

// The record back on the chain when it is not there: one marked free is chained, one in use
// freed when owned says it is this posting's.
bool GiveBack(hostdata::SharedFile& f, uint32_t recordNo, bool owned, std::set<uint32_t>& free) {
  if (recordNo == 0 || recordNo > hostdata::RecordCount(f) || free.count(recordNo)) return false;
  std::vector<uint8_t> record(f.RecordSize);
  hostdata::ReadRecord(f, recordNo, record.data());
  if (record[hostdata::kRecordStatusOfs] == hostdata::kStatusFree) {
    ChainFreeRecord(f, recordNo, free);
    return true;
  }
  if (!owned) return false;
  hostdata::FreeRecord(f, recordNo, record.data());
  free.insert(recordNo);
  return true;
}

// The batches growth appended for this posting: those of their records still marked free and on
// no chain are chained, the last first, so that they come off it in ascending order.
bool ChainBatches(hostdata::SharedFile& f, const FilePlan& plan, std::set<uint32_t>& free) {
  bool changed = false;
  for (uint32_t b : plan.batches)
    for (uint32_t n = b + hostdata::kGrowRecords; n-- > b;) {
      if (n > hostdata::RecordCount(f) || free.count(n)) continue;
      uint8_t prefix[hostdata::kRecordPrefixSize];
      hostdata::ReadBlock(f, prefix, hostdata::RecordPosition(f, n), hostdata::kRecordPrefixSize);
      if (prefix[hostdata::kRecordStatusOfs] != hostdata::kStatusFree) continue;
      ChainFreeRecord(f, n, free);
      changed = true;
    }
  return changed;
}

// Whether header record recordNo is reached by neither index under its own keys.
bool Unindexed(uint32_t recordNo, const uint8_t* header, bool& unindexed) {
  std::vector<uint8_t> buffer(HeaderRecordSize());
  uint32_t byNumber = 0, byId = 0;
  if (!LookUpHeader(kNumberIndex, HeaderField(header, kMessageNumberOfs), buffer.data(), byNumber) ||
      !LookUpHeader(kIdIndex, HeaderField(header, kMessageIdOfs), buffer.data(), byId))
    return false;
  unindexed = byNumber != recordNo && byId != recordNo;
  return true;
}

// Sets one field of header record recordNo (read afresh) when test holds for what it holds.
template <typename Test>
void SetFieldIf(uint32_t recordNo, Test test, uint32_t ofs, int32_t value, uint32_t ofs2 = 0, int32_t value2 = 0) {
  if (recordNo == 0) return;
  std::vector<uint8_t> buffer(HeaderRecordSize());
  hostdata::ReadRecord(Base.headerFile, recordNo, buffer.data());
  if (!test(buffer.data())) return;
  SetHeaderField(buffer.data(), ofs, value);
  if (ofs2 != 0) SetHeaderField(buffer.data(), ofs2, value2);
  hostdata::WriteRecord(Base.headerFile, recordNo, buffer.data());
}

// Turns every link that points at the indexed header (record recordNo) back to what it pointed at
// before, then takes it out of both indexes: the base list's end, the mail chain (a node's mail
// after it then follows its predecessor) and the member.
void Unlink(uint32_t recordNo, const uint8_t* header) {
  const int32_t number = HeaderField(header, kMessageNumberOfs);
  std::vector<uint8_t> buffer(HeaderRecordSize());
  // Either field of the pair: a kill may have come between their two writes.
  auto pointsAtUs = [&](uint32_t numberOfs, uint32_t recordOfs) {
    return [=](const uint8_t* h) {
      return HeaderField(h, numberOfs) == number || static_cast<uint32_t>(HeaderField(h, recordOfs)) == recordNo;
    };
  };
  const uint32_t prevNo = FindHeader(kNumberIndex, HeaderField(header, kPrevNumberOfs), buffer.data());
  if (prevNo != recordNo)
    SetFieldIf(prevNo, pointsAtUs(kNextNumberOfs, kNextRecordOfs), kNextNumberOfs, 0, kNextRecordOfs, 0);

  const std::string toName = platform::GetCounted(header + kToNameOfs, kNameCapacity);
  if (!toName.empty()) {
    const int32_t prevMail = HeaderField(header, kPrevMailOfs);
    const int32_t nextMail = HeaderField(header, kNextMailOfs);
    const int32_t nextMailRecord = nextMail != 0 ? HeaderField(header, kNextMailRecordOfs) : 0;
    const uint32_t nextNo = nextMail != 0 ? FindHeader(kNumberIndex, nextMail, buffer.data()) : 0;
    if (nextNo != recordNo)
      SetFieldIf(nextNo, [&](const uint8_t* h) { return HeaderField(h, kPrevMailOfs) == number; }, kPrevMailOfs,
                 prevMail);
    const uint32_t prevMailNo = prevMail != 0 ? FindHeader(kNumberIndex, prevMail, buffer.data()) : 0;
    if (prevMailNo != recordNo)
      SetFieldIf(prevMailNo, pointsAtUs(kNextMailOfs, kNextMailRecordOfs), kNextMailOfs, nextMail,
                 kNextMailRecordOfs, nextMailRecord);
    std::vector<uint8_t> member(MemberRecordSize());
    const uint32_t memberNo = FindAddressee(toName, member.data());
    bool changed = false;
    if (memberNo != 0 && platform::GetI32Le(member.data() + kFirstMailOfs) == number) {
      platform::PutU32Le(member.data() + kFirstMailOfs, static_cast<uint32_t>(nextMail));
      changed = true;
    }
    if (memberNo != 0 && platform::GetI32Le(member.data() + kLastMailOfs) == number) {
      platform::PutU32Le(member.data() + kLastMailOfs, static_cast<uint32_t>(prevMail));
      changed = true;
    }
    if (changed) WriteMember(member.data(), memberNo);
  }
  // NumberIndex last: while the header is in it, a recovery cut off here starts again from the top.
  ChainRemove(recordNo, kIdIndex, HeaderField(header, kMessageIdOfs));
  ChainRemove(recordNo, kNumberIndex, number);
}

PostingRecovery RecoverLocked(const Intent& intent) {
  ReadBaseHeader();
  if (!CheckFileHeader(Base.headerFile) || !CheckFileHeader(Base.textFile) || !CheckFileHeader(Base.memberFile) ||
      !CheckBaseHeader())
    return PostingRecovery::kNotDone;
  std::set<uint32_t> freeHeaders, freeTexts;
  if (!FreeSet(Base.headerFile, freeHeaders) || !FreeSet(Base.textFile, freeTexts)) return PostingRecovery::kNotDone;

  const uint32_t recordNo = intent.header.records.front();
  std::vector<uint8_t> header(HeaderRecordSize(), 0);
  const bool inFile = recordNo != 0 && recordNo <= hostdata::RecordCount(Base.headerFile);
  if (inFile) hostdata::ReadRecord(Base.headerFile, recordNo, header.data());
  const bool ours = inFile && header[kHeaderStatusOfs] == hostdata::kStatusInUse &&
                    static_cast<uint32_t>(HeaderField(header.data(), kFirstTextOfs)) == intent.text.records.front() &&
                    HeaderKey(header.data()) == intent.headerKey;
  const int32_t number = HeaderField(header.data(), kMessageNumberOfs);
  uint32_t indexedAs = 0;
  std::vector<uint8_t> buffer(HeaderRecordSize());
  if (ours && !LookUpHeader(kNumberIndex, number, buffer.data(), indexedAs)) return PostingRecovery::kNotDone;

  bool changed = false;
  if (ours && indexedAs == recordNo) {
    if (BaseField(kLastNumberOfs) == number || HeaderField(header.data(), kNextNumberOfs) != 0)
      return PostingRecovery::kWhole;
    if (BaseField(kHighNumberOfs) < number) {
      std::vector<Unlinked> unlinked;
      if (!FindUnlinked(unlinked)) return PostingRecovery::kNotDone;
      for (const Unlinked& message : unlinked) CompleteMessage(message, true);
      return PostingRecovery::kCompleted;
    }
    Unlink(recordNo, header.data());
    changed = true;
  }

  // What is left of the posting goes back on the free chains.
  bool headerUnindexed = false;
  if (inFile && header[kHeaderStatusOfs] != hostdata::kStatusFree &&
      !Unindexed(recordNo, header.data(), headerUnindexed))
    return PostingRecovery::kNotDone;
  std::vector<uint8_t> record;
  for (size_t k = 0; k < intent.text.records.size(); ++k) {
    const uint32_t textNo = intent.text.records[k];
    if (textNo == 0 || textNo > hostdata::RecordCount(Base.textFile) || freeTexts.count(textNo)) continue;
    record.resize(Base.textFile.RecordSize);
    hostdata::ReadRecord(Base.textFile, textNo, record.data());
    // Taken and not yet written, or holding this posting's bytes; a node's text stays.
    const bool owned = record[kTextInUseOfs] == hostdata::kStatusInUse ||
                       Hash(record.data(), record.size()) == intent.textHashes[k];
    changed = GiveBack(Base.textFile, textNo, owned, freeTexts) || changed;
  }
  changed = ChainBatches(Base.textFile, intent.text, freeTexts) || changed;
  // An in-use header record that no index reaches is nobody's message: this posting's, taken
  // before the kill, whatever it came to hold.
  changed = GiveBack(Base.headerFile, recordNo, headerUnindexed, freeHeaders) || changed;
  changed = ChainBatches(Base.headerFile, intent.header, freeHeaders) || changed;
  return changed ? PostingRecovery::kTakenBack : PostingRecovery::kWhole;
}

}  // namespace

void SetPostingIntentHook(PostingIntentHook hook, void* context) {
  intentHook = hook;
  intentContext = context;
}

void Foresee(const std::vector<std::string>& streams, const std::vector<const uint8_t*>& headers, size_t first,
             ForeseenBatch& foreseen) {
  // Foreseen again: the messages since the last foresight are done or were refused, and a refused
  // one's intent names records the next takes in its place. Their intents are withdrawn ("").
  const size_t withdrawn = foreseen.start.empty() ? first : foreseen.first;
  foreseen = ForeseenBatch{};
  foreseen.first = first;
  if (intentHook == nullptr) return;
  Allocator headerRecords = AllocatorOf(Base.headerFile);
  Allocator textRecords = AllocatorOf(Base.textFile);
  std::vector<std::string> intents(first - withdrawn);
  int32_t number = BaseField(kHighNumberOfs);
  for (size_t i = first; i < streams.size(); ++i) {
    const std::array<uint32_t, 4> start = {headerRecords.cur, headerRecords.slot, textRecords.cur, textRecords.slot};
    const uint32_t needed = TextRecordsFor(streams[i]);
    Intent intent;
    if (needed != 0) {
      // Beyond the first message, only as far as the chains soundly go; the rest are foreseen
      // again when their turn comes.
      if (!Take(headerRecords, 1, intent.header) || !Take(textRecords, needed, intent.text)) {
        break;
      }
      intent.stem = BaseStem();
      intent.name = Base.name;
      intent.number = ++number;
      intent.headerKey = HeaderKey(headers[i]);
      std::vector<uint8_t> bytes;
      for (uint32_t k = 0; k < needed; ++k) {
        TextRecordBytes(streams[i], k, intent.text.records, bytes);
        intent.textHashes.push_back(Hash(bytes.data(), bytes.size()));
      }
    }
    foreseen.start.push_back(start);
    intents.push_back(needed != 0 ? Encode(intent) : std::string());
  }
  intentHook(withdrawn, intents, intentContext);
}

bool AsForeseen(const ForeseenBatch& foreseen, size_t i) {
  if (intentHook == nullptr) return true;
  if (i < foreseen.first || i - foreseen.first >= foreseen.start.size()) return false;
  const std::array<uint32_t, 4>& start = foreseen.start[i - foreseen.first];
  return start[0] == hostdata::FreeHead(Base.headerFile) && start[1] == hostdata::FirstSlotPastEnd(Base.headerFile) &&
         start[2] == hostdata::FreeHead(Base.textFile) && start[3] == hostdata::FirstSlotPastEnd(Base.textFile);
}

PostingRecovery RecoverPosting(const std::string& encoded) {
  Intent intent;
  if (!Decode(encoded, intent)) return PostingRecovery::kNotDone;
  const bool wasOpen = Base.headerFile.IsOpen && BaseStem() == intent.stem && Base.textFile.IsOpen &&
                       Base.memberFile.IsOpen;
  if (!wasOpen && !OpenMessageBaseFiles(intent.stem, intent.name)) {
    CloseMessageBase();
    return PostingRecovery::kNotDone;
  }
  const bool breakWasHeld = platform::BreakHeld();
  platform::HoldBreak(true);
  PostingRecovery result = PostingRecovery::kNotDone;
  if (hostdata::LockFile(Base.headerFile)) {
    if (hostdata::LockFile(Base.textFile)) {
      if (hostdata::LockFile(Base.memberFile)) {
        result = RecoverLocked(intent);
        hostdata::UnlockFile(Base.memberFile);
      }
      hostdata::UnlockFile(Base.textFile);
    }
    hostdata::UnlockFile(Base.headerFile);
  }
  platform::HoldBreak(breakWasHeld);
  if (!wasOpen) CloseMessageBase();
  return result;
}

}  // namespace posting
