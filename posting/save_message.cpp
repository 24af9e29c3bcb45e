// Posting a message into the open MessageBase: SaveMessage numbers it, gives it a MessageId,
// stores its text, enters its header into both indexes and the base list, and appends it to
// the addressee's mail chain when the addressee is a member of the base. Also the start-up of
// the posting layer and the header fields a poster fills.
//
// Locks are taken in the order .HDR, .MSG, .MBR and released in reverse, all three held for the
// whole change (.MBR only when an addressee's mail chain is to change). A lock on .HDR or .MSG
// that cannot be had stores nothing at all; without the .MBR lock the message is stored outside
// any mail chain.
//
// A posting is decided before it is done. Under the locks, and before its first write, it
// checks every structure it will walk or change (message_base.h); a damaged base is refused
// with a line naming the file, nothing is written, and SaveMessage answers 0. Then it writes in
// an order that leaves a sound base wherever the program is stopped (a kill, a power cut, a fatal
// error):
//   1. the header record and the text records are taken off the free chains, all of them
//      before the first is written (a stop here leaks free records, nothing else);
//   2. the text records, chained;
//   3. the header, complete with its number, id, index links and list fields, written once;
//   4. NumberIndex, then IdIndex pointed at it, then the last message of the base list, the
//      addressee's newest mail and the member;
//   5. the BaseHeader: MessageCount, HighNumber, FirstNumber, LastNumber in one write.
// A posting stopped inside 4 leaves a header numbered above HighNumber that is indexed but not
// the base list's end. The next posting looks for such headers first and completes them, steps
// 3 to 5 being safe to repeat, before it posts its own message.
//
// A night's notices come as a batch (SaveMessages): the locks are taken once for all of them, and
// each is posted as above in turn. Before the first of them writes, the intent hook has what every
// one of them is about to write (posting_intent.cpp), each message's records being those the free
// chains hand out after the messages before it took theirs.
//
// MessageId, 32 bits from PostDate (yy, mo, dd) and PostTime (hh, mi) and r in 0..127:
//   byte 3: (yy - 87) mod 32 in bits 7..3, mo div 2 in bits 2..0
//   byte 2: low bit of mo in bit 7, dd in bits 6..2, hh div 8 in bits 1..0
//   byte 1: low three bits of hh in bits 7..5, mi div 2 in bits 4..0
//   byte 0: low bit of mi in bit 7, r in bits 6..0
// read as a signed number; the id is its absolute value.
#include "posting/save_message.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hostdata/dates.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "posting/message_base.h"

namespace posting {
namespace {

constexpr uint32_t kAliasUserNameOfs = 17;

std::minstd_rand idGenerator;
bool postAsHostNode = false;
IdRandomSource idRandomSource = nullptr;

uint8_t NextIdRandom() {
  if (idRandomSource != nullptr) return static_cast<uint8_t>(idRandomSource() & 127);
  return static_cast<uint8_t>((idGenerator() >> 8) & 127);
}

void CloseBaseAtExit() { CloseBaseFiles(); }

std::string ToName(const uint8_t* header) { return platform::GetCounted(header + kToNameOfs, kNameCapacity); }

}  // namespace

uint32_t FindAddressee(const std::string& toName, uint8_t* member) {
  uint32_t memberNo = FindMember(toName, member);
  if (memberNo != 0 || !(AliasLookup() || Base.name == "MAIL")) return memberNo;
  std::vector<uint8_t> alias(std::max<uint32_t>(hostdata::AliasFile.RecordSize, hostdata::kAliasRecordBuffer));
  if (hostdata::FindAlias(toName, alias.data()) == 0) return 0;
  return FindMember(platform::GetCounted(alias.data() + kAliasUserNameOfs, kNameCapacity), member);
}

namespace {

// The same along checked paths, before the first write: false when the member tree is damaged
// (shown). The alias file is the user layer's, which ends the program on damage.
bool LookUpAddressee(const std::string& toName, uint8_t* member, uint32_t& memberNo) {
  if (!LookUpMember(toName, member, memberNo)) return false;
  if (memberNo != 0 || !(AliasLookup() || Base.name == "MAIL")) return true;
  std::vector<uint8_t> alias(std::max<uint32_t>(hostdata::AliasFile.RecordSize, hostdata::kAliasRecordBuffer));
  if (hostdata::FindAlias(toName, alias.data()) == 0) return true;
  return LookUpMember(platform::GetCounted(alias.data() + kAliasUserNameOfs, kNameCapacity), member, memberNo);
}

// What the checks found on the way of the new message: its writes go by it when nothing was
// written in between (no half-made message was completed first).
struct Found {
  uint32_t lastNo = 0;         // the header of LastNumber, 0 none
  uint32_t memberNo = 0;       // the addressee's member record, 0 none
  std::vector<uint8_t> member;
  uint32_t lastMailNo = 0;     // the header of the member's newest mail, 0 none
  HeaderPlaces places;         // the new header's number, id and places in both indexes
  bool placed = false;         // places filled (the base was walked for them)
};

void LinkPosted(uint8_t* header, uint32_t recordNo, bool mailLocked, const ChainPlace* places, const Found* found);

// What linking a message to toName will walk: the member's search path and the bucket of the
// member's newest mail; what it found in found.
bool CheckMailLink(const std::string& toName, Found& found) {
  found.member.assign(MemberRecordSize(), 0);
  if (!LookUpAddressee(toName, found.member.data(), found.memberNo)) return false;
  if (found.memberNo == 0) return true;
  const int32_t lastMail = platform::GetI32Le(found.member.data() + kLastMailOfs);
  if (lastMail == 0) return true;
  std::vector<uint8_t> buffer(HeaderRecordSize());
  return LookUpHeader(kNumberIndex, lastMail, buffer.data(), found.lastMailNo);
}

// Sets two link fields of header record recordNo, each written on its own: the rest of the
// record is not ours to write (an earlier step of this posting may have changed another field).
void PointAt(uint32_t recordNo, uint32_t numberOfs, int32_t number, uint32_t recordOfs, uint32_t target) {
  const uint32_t at = hostdata::RecordPosition(Base.headerFile, recordNo);
  uint8_t field[4];
  platform::PutU32Le(field, static_cast<uint32_t>(number));
  hostdata::WriteBlock(Base.headerFile, field, at + numberOfs, 4);
  platform::PutU32Le(field, target);
  hostdata::WriteBlock(Base.headerFile, field, at + recordOfs, 4);
}

// What joining the addressee's mail chain changes, decided before anything is written.
struct MailLink {
  uint32_t memberNo = 0;         // the member record to write, 0 for none
  std::vector<uint8_t> member;
  uint32_t previousNo = 0;       // the header of the member's newest mail, to point on; 0 none
};

// Decides the mail fields of the header (record n) and what the member's chain needs; by what
// the checks found, when given.
MailLink PlanMail(uint8_t* header, uint32_t recordNo, const std::string& toName, const Found* found) {
  MailLink link;
  const int32_t number = HeaderField(header, kMessageNumberOfs);
  link.member.resize(MemberRecordSize());
  if (found != nullptr) link.member = found->member;
  const uint32_t memberNo = found != nullptr ? found->memberNo : FindAddressee(toName, link.member.data());
  if (memberNo == 0) return link;
  const int32_t lastMail = platform::GetI32Le(link.member.data() + kLastMailOfs);
  if (lastMail == number) return link;   // linked already, by a posting that was stopped after it
  if (lastMail == 0) {
    platform::PutU32Le(link.member.data() + kFirstMailOfs, static_cast<uint32_t>(number));
    platform::PutU32Le(link.member.data() + kLastMailOfs, static_cast<uint32_t>(number));
    link.memberNo = memberNo;
    SetHeaderField(header, kPrevMailOfs, 0);
    SetHeaderField(header, kNextMailOfs, 0);
    SetHeaderField(header, kNextMailRecordOfs, 0);
    return link;
  }
  std::vector<uint8_t> previous(HeaderRecordSize());
  const uint32_t previousNo = found != nullptr ? found->lastMailNo : FindHeader(kNumberIndex, lastMail, previous.data());
  // Our own record can only answer in a base whose LastMail named a number not yet given out;
  // linking it to itself would loop the chain.
  if (previousNo == 0 || previousNo == recordNo) return link;
  SetHeaderField(header, kPrevMailOfs, lastMail);
  SetHeaderField(header, kNextMailOfs, 0);
  SetHeaderField(header, kNextMailRecordOfs, 0);
  platform::PutU32Le(link.member.data() + kLastMailOfs, static_cast<uint32_t>(number));
  link.memberNo = memberNo;
  link.previousNo = previousNo;
  return link;
}

// The BaseHeader counts the message (now the newest of the base list) in one write.
void CountMessage(int32_t number) {
  SetBaseField(kMessageCountOfs, BaseField(kMessageCountOfs) + 1);
  SetBaseField(kHighNumberOfs, std::max(BaseField(kHighNumberOfs), number));
  if (BaseField(kFirstNumberOfs) == 0) SetBaseField(kFirstNumberOfs, number);
  SetBaseField(kLastNumberOfs, number);
  WriteBaseHeader();
}

}  // namespace

// Headers numbered above HighNumber are either in the base list already (its end, or followed
// by another: a HighNumber that lags behind) or left by a posting that was stopped. Numbers are
// given out upwards from HighNumber + 1 past every number indexed, so they follow each other
// without a gap; the search walks the very buckets that numbering the new message will walk.
// False when an index is damaged (shown).
bool FindUnlinked(std::vector<Unlinked>& unlinked, HeaderPlaces* places) {
  const int32_t lastNumber = BaseField(kLastNumberOfs);
  std::vector<uint8_t> buffer(HeaderRecordSize());
  for (int32_t number = BaseField(kHighNumberOfs) + 1;; ++number) {
    uint32_t recordNo = 0;
    ChainPlace place;
    if (!LookUpHeader(kNumberIndex, number, buffer.data(), recordNo, &place)) return false;
    if (recordNo == 0) {
      if (places != nullptr) {
        places->number = number;
        places->at[kNumberIndex] = place;
      }
      return true;
    }
    if (number == lastNumber || HeaderField(buffer.data(), kNextNumberOfs) != 0) continue;
    unlinked.push_back(Unlinked{recordNo, buffer});
  }
}

namespace {

// Everything the posting will walk or change, checked before its first write (FindUnlinked has
// walked the NumberIndex buckets from HighNumber + 1 on).
bool CheckPosting(uint32_t textRecords, const uint8_t* header, const std::vector<Unlinked>& unlinked,
                  bool mailLocked, Found& found) {
  if (mailLocked && !CheckFileHeader(Base.memberFile)) return false;
  if (!CheckFreeChain(Base.textFile, textRecords) || !CheckFreeChain(Base.headerFile, 1)) return false;
  std::vector<uint8_t> buffer(HeaderRecordSize());
  const int32_t lastNumber = BaseField(kLastNumberOfs);
  if (lastNumber != 0 && !LookUpHeader(kNumberIndex, lastNumber, buffer.data(), found.lastNo)) return false;
  std::vector<int32_t> takenIds;
  for (const Unlinked& message : unlinked) {
    int32_t id = 0;
    if (!CheckEnterIdIndex(message.header.data(), message.recordNo, takenIds, id)) return false;
    takenIds.push_back(id);
    const std::string toName = ToName(message.header.data());
    Found mail;
    if (mailLocked && !toName.empty() && !CheckMailLink(toName, mail)) return false;
  }
  if (!CheckEnterHeaderId(HeaderField(header, kMessageIdOfs), takenIds, &found.places)) return false;
  const std::string toName = ToName(header);
  return !(mailLocked && !toName.empty() && !CheckMailLink(toName, found));
}

}  // namespace

void CompleteMessage(const Unlinked& message, bool mailLocked) {
  // Read afresh: completing an earlier one may have pointed a link of this one on.
  std::vector<uint8_t> header(HeaderRecordSize());
  hostdata::ReadRecord(Base.headerFile, message.recordNo, header.data());
  EnterIdIndex(message.recordNo, header.data());
  LinkMessage(header.data(), message.recordNo, mailLocked);
  CountMessage(HeaderField(header.data(), kMessageNumberOfs));
}

namespace {

// Stores the message whose text stream is stream, header in record (HeaderRecordSize bytes):
// its record number, 0 when nothing was stored.
uint32_t StoreMessage(const std::string& stream, uint8_t* record, bool mailLocked, const Found* found) {
  const uint32_t recordNo = hostdata::AllocateRecord(Base.headerFile);
  if (recordNo == 0) return 0;
  if (recordNo > hostdata::RecordCount(Base.headerFile)) {
    hostdata::ReportDamagedFile(Base.headerFile, "free chain");
    return 0;
  }
  const uint32_t firstText = WriteTextStream(stream);
  if (firstText == 0) {
    hostdata::FreeRecord(Base.headerFile, recordNo);
    return 0;
  }
  SetHeaderField(record, kFirstTextOfs, static_cast<int32_t>(firstText));
  SetHeaderField(record, kMessageNumberOfs, BaseField(kHighNumberOfs) + 1);
  ChainPlace places[2];
  PlaceHeader(record, places, found != nullptr && found->placed ? &found->places : nullptr);
  LinkPosted(record, recordNo, mailLocked, places, found);
  CountMessage(HeaderField(record, kMessageNumberOfs));
  return recordNo;
}

// Message i of a batch inside the .HDR and .MSG locks, its text stream streams[i]: its header's
// record number, 0 when nothing was stored. Its first write waits for its intent: foreseen with
// the messages after it, when the base is not as an earlier foresight had it.
uint32_t PostLocked(Outgoing& message, const std::vector<std::string>& streams,
                    const std::vector<const uint8_t*>& headers, size_t i, ForeseenBatch& foreseen) {
  ReadBaseHeader();
  const std::string& stream = streams[i];
  const uint32_t textRecords = TextRecordsFor(stream);
  if (textRecords == 0) return 0;   // no lines: nothing to store
  std::vector<uint8_t> record(HeaderRecordSize(), 0);
  std::memcpy(record.data(), message.header, kMessageHeaderSize);
  SetHeaderField(record.data(), kMessageIdOfs, ComputeMessageId(record.data()));

  if (!CheckFileHeader(Base.headerFile) || !CheckFileHeader(Base.textFile) || !CheckBaseHeader()) return 0;
  std::vector<Unlinked> unlinked;
  Found found;
  if (!postAsHostNode && !FindUnlinked(unlinked, &found.places)) return 0;
  found.placed = !postAsHostNode;
  bool needMembers = !ToName(record.data()).empty();
  for (const Unlinked& other : unlinked) needMembers = needMembers || !ToName(other.header.data()).empty();
  const bool mailLocked = needMembers && Base.memberFile.IsOpen && hostdata::LockFile(Base.memberFile);

  uint32_t recordNo = 0;
  if (CheckPosting(textRecords, record.data(), unlinked, mailLocked, found)) {
    for (const Unlinked& other : unlinked) CompleteMessage(other, mailLocked);
    if (!AsForeseen(foreseen, i)) Foresee(streams, headers, i, foreseen);
    if (AsForeseen(foreseen, i)) {
      recordNo = StoreMessage(stream, record.data(), mailLocked, unlinked.empty() ? &found : nullptr);
      if (recordNo != 0) std::memcpy(message.header, record.data(), kMessageHeaderSize);
    }
  }
  if (mailLocked) hostdata::UnlockFile(Base.memberFile);
  return recordNo;
}

// The batch inside the .HDR and .MSG locks; the .MBR lock, when a message has an addressee, is
// taken once for all of them too (each posting's own taking of it nests inside).
void PostBatchLocked(std::vector<Outgoing>& batch) {
  ReadBaseHeader();
  std::vector<std::string> streams;
  std::vector<const uint8_t*> headers;
  bool anyAddressee = false;
  for (const Outgoing& message : batch) {
    streams.push_back(TextStream(*message.text, PackText()));
    headers.push_back(message.header);
    anyAddressee = anyAddressee || !ToName(message.header).empty();
  }
  const bool mailLocked = anyAddressee && Base.memberFile.IsOpen && hostdata::LockFile(Base.memberFile);
  ForeseenBatch foreseen;
  for (size_t i = 0; i < batch.size(); ++i) batch[i].recordNo = PostLocked(batch[i], streams, headers, i, foreseen);
  if (mailLocked) hostdata::UnlockFile(Base.memberFile);
}

}  // namespace

void PostingInit() {
  static bool started = false;
  BasesKept = false;
  CloseBaseFiles();
  Base = MessageBase{};
  ForgetKnownIds();
  if (started) return;
  started = true;
  platform::AddExitStep(CloseBaseAtExit);
  platform::DosTime now = platform::GetTime();
  idGenerator.seed(((now.hour * 60u + now.minute) * 60u + now.second) * 100u + now.hundredths + 1u);
}

void SetIdRandomSource(IdRandomSource source) { idRandomSource = source; }
void PostAsHostNodeForTest(bool hostNode) { postAsHostNode = hostNode; }

int32_t MessageIdFor(uint8_t yy, uint8_t mo, uint8_t dd, uint8_t hh, uint8_t mi, uint8_t r) {
  const uint32_t b3 = static_cast<uint32_t>((yy - 87) * 8 + mo / 2) & 0xFF;
  const uint32_t b2 = static_cast<uint32_t>(mo * 128 + dd * 4 + hh / 8) & 0xFF;
  const uint32_t b1 = static_cast<uint32_t>(hh * 32 + mi / 2) & 0xFF;
  const uint32_t b0 = static_cast<uint32_t>(mi * 128 + (r & 127)) & 0xFF;
  const int64_t v = static_cast<int32_t>((b3 << 24) | (b2 << 16) | (b1 << 8) | b0);
  const int64_t id = v < 0 ? -v : v;
  return static_cast<int32_t>(id > INT32_MAX ? INT32_MAX : id);   // -2^31 has no positive twin
}

int32_t ComputeMessageId(const uint8_t* header) {
  const hostdata::PackedDate date = hostdata::GetPackedDate(header + kPostDateOfs);
  return MessageIdFor(date.year, date.month, date.day, header[kPostTimeOfs], header[kPostTimeOfs + 1],
                      NextIdRandom());
}

void FillMessageHeader(uint8_t* header, std::string_view from, std::string_view to, std::string_view subject) {
  std::memset(header + kFromNameOfs, 0, kNameCapacity + 1);
  std::memset(header + kToNameOfs, 0, kNameCapacity + 1);
  std::memset(header + kSubjectOfs, 0, kSubjectCapacity + 1);
  platform::PutCounted(header + kFromNameOfs, kNameCapacity, from);
  platform::PutCounted(header + kToNameOfs, kNameCapacity, to);
  platform::PutCounted(header + kSubjectOfs, kSubjectCapacity, subject);
  const hostdata::PackedTime now = hostdata::TimeNow();
  header[kPostTimeOfs] = now.hour;
  header[kPostTimeOfs + 1] = now.minute;
  hostdata::PutPackedDate(header + kPostDateOfs, hostdata::Today());
}

void LinkMessage(uint8_t* header, uint32_t recordNo, bool mailLocked) {
  LinkPosted(header, recordNo, mailLocked, nullptr, nullptr);
}

namespace {

void LinkPosted(uint8_t* header, uint32_t recordNo, bool mailLocked, const ChainPlace* places, const Found* found) {
  const int32_t number = HeaderField(header, kMessageNumberOfs);
  const int32_t id = HeaderField(header, kMessageIdOfs);

  // The message starts a thread of its own (unless it was given one before it was stopped).
  if (HeaderField(header, kThreadRootOfs) == 0) {
    SetHeaderField(header, kThreadRootOfs, id);
    SetHeaderField(header, kLastReplyOfs, id);
    SetHeaderField(header, kReplyToOfs, 0);
    SetHeaderField(header, kThreadPrevOfs, 0);
    SetHeaderField(header, kThreadNextOfs, 0);
  }

  // The end of the base list. An empty base gets its FirstNumber and LastNumber with the count,
  // in the one BaseHeader write that ends the posting.
  const int32_t lastNumber = BaseField(kLastNumberOfs);
  SetHeaderField(header, kPrevNumberOfs, lastNumber);
  SetHeaderField(header, kNextNumberOfs, 0);
  SetHeaderField(header, kNextRecordOfs, 0);
  uint32_t previousNo = 0;
  if (lastNumber != 0) {
    std::vector<uint8_t> previous(HeaderRecordSize());
    previousNo = found != nullptr ? found->lastNo : FindHeader(kNumberIndex, lastNumber, previous.data());
    // (Found before this message was entered, a LastNumber of its own number found nothing.)
    if (previousNo == recordNo || (found != nullptr && lastNumber == number)) {
      // LastNumber named a number not given out, which this message now holds: it has no
      // predecessor, and must not point back at itself.
      SetHeaderField(header, kPrevNumberOfs, 0);
      previousNo = 0;
    }
  }

  const std::string toName = ToName(header);
  MailLink mail;
  if (mailLocked && !toName.empty()) mail = PlanMail(header, recordNo, toName, found);

  // The header first, complete and written once; then what points at it: the indexes (when it is
  // to be entered), the base list's end, the newest mail and the member.
  hostdata::WriteRecord(Base.headerFile, recordNo, header);
  if (places != nullptr) LinkHeader(recordNo, header, places);
  if (previousNo != 0) PointAt(previousNo, kNextNumberOfs, number, kNextRecordOfs, recordNo);
  if (mail.previousNo != 0) PointAt(mail.previousNo, kNextMailOfs, number, kNextMailRecordOfs, recordNo);
  if (mail.memberNo != 0) WriteMember(mail.member.data(), mail.memberNo);
}

}  // namespace

void SaveMessages(std::vector<Outgoing>& batch) {
  for (Outgoing& message : batch) message.recordNo = 0;
  if (batch.empty() || !Base.headerFile.IsOpen || !Base.textFile.IsOpen) return;
  // A posting is one change of several records: Ctrl-Break waits until the batch is complete.
  const bool breakWasHeld = platform::BreakHeld();
  platform::HoldBreak(true);
  if (hostdata::LockFile(Base.headerFile)) {
    if (hostdata::LockFile(Base.textFile)) {
      PostBatchLocked(batch);
      hostdata::UnlockFile(Base.textFile);
    }
    hostdata::UnlockFile(Base.headerFile);
  }
  platform::HoldBreak(breakWasHeld);
  // A batch that met the program's failure is not taken as stored: the next run finds out from
  // the base what became of each of its messages.
  if (platform::FailurePending()) {
    for (Outgoing& message : batch) message.recordNo = 0;
  }
}

uint32_t SaveMessage(MessageText& text, uint8_t* header) {
  std::vector<Outgoing> batch(1);
  batch.front().text = &text;
  batch.front().header = header;
  SaveMessages(batch);
  return batch.front().recordNo;
}

}  // namespace posting
