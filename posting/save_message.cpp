// Posting a message into the open MessageBase: SaveMessage numbers it, gives it a MessageId,
// stores its text, enters its header into both indexes and the base list, and appends it to
// the addressee's mail chain when the addressee is a member of the base. Also the start-up of
// the posting layer and the header fields a poster fills.
//
// Locks are taken in the order .HDR, .MSG, .MBR and released in reverse; .HDR and .MSG are held
// for the whole change, .MBR while the member's chain changes. A lock that cannot be had stores
// nothing at all.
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
#include "platform/program.h"
#include "posting/message_base.h"

namespace posting {
namespace {

constexpr uint32_t kAliasUserNameOfs = 17;

std::minstd_rand idGenerator;
IdRandomSource idRandomSource = nullptr;

uint8_t NextIdRandom() {
  if (idRandomSource != nullptr) return static_cast<uint8_t>(idRandomSource() & 127);
  return static_cast<uint8_t>((idGenerator() >> 8) & 127);
}

void CloseBaseAtExit() { CloseMessageBase(); }

std::string ToName(const uint8_t* header) { return platform::GetCounted(header + kToNameOfs, kNameCapacity); }

// The member the addressee names: by name, or in "MAIL" (and in bases that ask for it) by the
// user name of the alias the addressee is.
uint32_t FindAddressee(const std::string& toName, uint8_t* member) {
  uint32_t memberNo = FindMember(toName, member);
  if (memberNo != 0 || !(AliasLookup() || Base.name == "MAIL")) return memberNo;
  std::vector<uint8_t> alias(std::max<uint32_t>(hostdata::AliasFile.RecordSize, hostdata::kAliasRecordBuffer));
  if (hostdata::FindAlias(toName, alias.data()) == 0) return 0;
  return FindMember(platform::GetCounted(alias.data() + kAliasUserNameOfs, kNameCapacity), member);
}

// Appends the message (record n) to the addressee's mail chain, under the .MBR lock.
void LinkMail(uint8_t* header, uint32_t recordNo, const std::string& toName) {
  if (!Base.memberFile.IsOpen || !hostdata::LockFile(Base.memberFile)) return;
  const int32_t number = HeaderField(header, kMessageNumberOfs);
  std::vector<uint8_t> member(MemberRecordSize());
  const uint32_t memberNo = FindAddressee(toName, member.data());
  if (memberNo != 0) {
    const int32_t lastMail = platform::GetI32Le(member.data() + kLastMailOfs);
    if (lastMail == 0) {
      platform::PutU32Le(member.data() + kFirstMailOfs, static_cast<uint32_t>(number));
      platform::PutU32Le(member.data() + kLastMailOfs, static_cast<uint32_t>(number));
      WriteMember(member.data(), memberNo);
      SetHeaderField(header, kPrevMailOfs, 0);
      SetHeaderField(header, kNextMailOfs, 0);
      SetHeaderField(header, kNextMailRecordOfs, 0);
    } else {
      std::vector<uint8_t> previous(HeaderRecordSize());
      const uint32_t previousNo = FindHeader(kNumberIndex, lastMail, previous.data());
      // Our own record can only answer in a base whose LastMail named a number not yet given
      // out; linking it to itself would loop the chain.
      if (previousNo != 0 && previousNo != recordNo) {
        SetHeaderField(header, kPrevMailOfs, HeaderField(previous.data(), kMessageNumberOfs));
        SetHeaderField(header, kNextMailOfs, 0);
        SetHeaderField(header, kNextMailRecordOfs, 0);
        SetHeaderField(previous.data(), kNextMailOfs, number);
        SetHeaderField(previous.data(), kNextMailRecordOfs, static_cast<int32_t>(recordNo));
        hostdata::WriteRecord(Base.headerFile, previousNo, previous.data());
        platform::PutU32Le(member.data() + kLastMailOfs, static_cast<uint32_t>(number));
        WriteMember(member.data(), memberNo);
      }
    }
  }
  hostdata::UnlockFile(Base.memberFile);
}

}  // namespace

void PostingInit() {
  static bool started = false;
  CloseMessageBase();
  Base = MessageBase{};
  ForgetKnownIds();
  if (started) return;
  started = true;
  platform::AddExitStep(CloseBaseAtExit);
  platform::DosTime now = platform::GetTime();
  idGenerator.seed(((now.hour * 60u + now.minute) * 60u + now.second) * 100u + now.hundredths + 1u);
}

void SetIdRandomSource(IdRandomSource source) { idRandomSource = source; }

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

void LinkMessage(uint8_t* header, uint32_t recordNo) {
  const int32_t number = HeaderField(header, kMessageNumberOfs);
  const int32_t id = HeaderField(header, kMessageIdOfs);

  // The message starts a thread of its own.
  SetHeaderField(header, kThreadRootOfs, id);
  SetHeaderField(header, kLastReplyOfs, id);
  SetHeaderField(header, kReplyToOfs, 0);
  SetHeaderField(header, kThreadPrevOfs, 0);
  SetHeaderField(header, kThreadNextOfs, 0);

  // The end of the base list.
  const int32_t lastNumber = BaseField(kLastNumberOfs);
  SetHeaderField(header, kPrevNumberOfs, lastNumber);
  SetHeaderField(header, kNextNumberOfs, 0);
  SetHeaderField(header, kNextRecordOfs, 0);
  if (lastNumber == 0) {
    SetBaseField(kFirstNumberOfs, number);
    SetBaseField(kLastNumberOfs, number);
    WriteBaseHeader();
  } else {
    std::vector<uint8_t> previous(HeaderRecordSize());
    const uint32_t previousNo = FindHeader(kNumberIndex, lastNumber, previous.data());
    if (previousNo == recordNo) {
      // LastNumber named a number not given out, which this message now holds: it has no
      // predecessor, and must not point back at itself.
      SetHeaderField(header, kPrevNumberOfs, 0);
    } else if (previousNo != 0) {
      SetHeaderField(previous.data(), kNextNumberOfs, number);
      SetHeaderField(previous.data(), kNextRecordOfs, static_cast<int32_t>(recordNo));
      hostdata::WriteRecord(Base.headerFile, previousNo, previous.data());
    }
  }

  const std::string toName = ToName(header);
  if (!toName.empty()) LinkMail(header, recordNo, toName);

  hostdata::WriteRecord(Base.headerFile, recordNo, header);
}

uint32_t SaveMessage(MessageText& text, uint8_t* header) {
  if (!Base.headerFile.IsOpen || !Base.textFile.IsOpen) return 0;
  // A posting is one change of several records: Ctrl-Break waits until it is complete.
  const bool breakWasHeld = platform::BreakHeld();
  platform::HoldBreak(true);
  uint32_t recordNo = 0;
  if (hostdata::LockFile(Base.headerFile)) {
    if (hostdata::LockFile(Base.textFile)) {
      ReadBaseHeader();
      std::vector<uint8_t> record(HeaderRecordSize(), 0);
      std::memcpy(record.data(), header, kMessageHeaderSize);
      SetHeaderField(record.data(), kMessageNumberOfs, BaseField(kHighNumberOfs) + 1);
      SetHeaderField(record.data(), kMessageIdOfs, ComputeMessageId(record.data()));
      const uint32_t firstText = WriteMessageText(text, PackText());
      if (firstText != 0) {
        SetHeaderField(record.data(), kFirstTextOfs, static_cast<int32_t>(firstText));
        recordNo = InsertHeader(record.data());
      }
      if (recordNo != 0) {
        LinkMessage(record.data(), recordNo);
        const int32_t number = HeaderField(record.data(), kMessageNumberOfs);
        SetBaseField(kMessageCountOfs, BaseField(kMessageCountOfs) + 1);
        SetBaseField(kHighNumberOfs, number);
        if (BaseField(kFirstNumberOfs) == 0) SetBaseField(kFirstNumberOfs, number);
        SetBaseField(kLastNumberOfs, number);
        WriteBaseHeader();
        std::memcpy(header, record.data(), kMessageHeaderSize);
      }
      hostdata::UnlockFile(Base.textFile);
    }
    hostdata::UnlockFile(Base.headerFile);
  }
  platform::HoldBreak(breakWasHeld);
  return recordNo;
}

}  // namespace posting
