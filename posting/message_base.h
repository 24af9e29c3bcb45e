// The three files of a subboard's message base and the one open MessageBase.
//
// All three are host record files (FileHeader at 0, record n at (n - 1) * RecordSize +
// DataStart). Every RecordSize and DataStart is taken from the file's own FileHeader.
//
// <name>.HDR, the base header, two hash indexes and one header record per message:
//   OFFSET SIZE FIELD
//        0   12 FileHeader
//       12  128 BaseHeader
//      140 4096 NumberIndex  1024 bucket heads (record numbers, 0 = empty); bucket b at 140 + 4b
//     4236 4096 IdIndex      1024 bucket heads; bucket b at 4236 + 4b
//   DataStart   MessageHeader records (DataStart at least 8332, RecordSize at least 256)
// A header is in bucket MessageNumber mod 1024 of NumberIndex and MessageId mod 1024 of IdIndex;
// each bucket is a chain through the header, in strictly descending order of its key.
//
// BaseHeader (offsets within its 128 bytes; the rest is the host's, written back as read):
//   OFFSET SIZE FIELD
//       82    1 PackText      nonzero: text is stored packed
//       83    4 MessageCount
//       87    4 HighNumber    highest MessageNumber given out
//       91    4 FirstNumber   oldest message of the base list, 0 while empty
//       95    4 LastNumber    newest message of the base list, 0 while empty
//      113    1 AliasLookup   nonzero: an addressee who is no member is looked up as an alias
//
// MessageHeader, 256 bytes; a new header starts all zero and unnamed bytes stay zero:
//   OFFSET SIZE FIELD
//        0    1 Status          0 in use
//        1    4 MessageNumber
//        5    4 MessageId
//        9    4 NumberLink      next header of the NumberIndex chain, 0 at its end
//       13    4 IdLink          next header of the IdIndex chain, 0 at its end
//       17    4 FirstText       first TextRecord in .MSG
//       21   26 FromName        CountedString[25]
//       51   26 ToName          CountedString[25], empty for nobody in particular
//       81   41 Subject         CountedString[40]
//      122    2 PostTime        hour, minute
//      124    3 PostDate        year mod 100, month, day
//      131    4 ReplyCount
//      198    4 PrevNumber      base list, by MessageNumber
//      202    4 NextNumber
//      206    4 ThreadPrev      reply thread, by MessageId
//      210    4 ThreadNext
//      214    4 ThreadRoot
//      218    4 LastReply
//      222    4 ReplyTo
//      226    4 PrevMail        the member's mail chain, by MessageNumber
//      230    4 NextMail
//      236    4 NextRecord      header record of NextNumber
//      240    4 NextMailRecord  header record of NextMail
//
// <name>.MSG, TextRecord (RecordSize at least 256):
//   OFFSET SIZE FIELD
//        0    1 InUse   1
//        1  251 Text    CountedString[250], the next piece of the message's text stream
//      252    4 Next    following TextRecord of the message, 0 in the last
// The text stream is the lines in order, each followed by a carriage return, cut into pieces
// of exactly 250 characters; the last piece holds the rest.
//
// <name>.MBR, a name tree (TreeHeader at 12), MemberRecord (RecordSize at least 61):
//   OFFSET SIZE FIELD
//        0    1 Status
//        1    4 Left
//        5    4 Right
//       17   26 MemberName  CountedString[25], upper case, the tree key
//       53    4 FirstMail   MessageNumber of the member's first message in this base, 0 none
//       57    4 LastMail    MessageNumber of the member's newest message, 0 none
//
// Links are never trusted: an index chain that does not descend (a loop) or a link past the
// end of a file, and a record handed out twice for one text, end the program with
// ReportDamagedFile naming the file. A healthy base is only read by these checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hostdata/shared_file.h"
#include "posting/posting.h"

namespace posting {

constexpr uint32_t kBaseHeaderOfs = 12;
constexpr uint32_t kBaseHeaderSize = 128;
constexpr uint32_t kPackTextOfs = 82;
constexpr uint32_t kMessageCountOfs = 83;
constexpr uint32_t kHighNumberOfs = 87;
constexpr uint32_t kFirstNumberOfs = 91;
constexpr uint32_t kLastNumberOfs = 95;
constexpr uint32_t kAliasLookupOfs = 113;

constexpr uint32_t kNumberIndexOfs = 140;
constexpr uint32_t kIdIndexOfs = 4236;
constexpr uint32_t kBucketCount = 1024;
constexpr uint32_t kMinHeaderDataStart = 8332;

constexpr int kNumberIndex = 0;
constexpr int kIdIndex = 1;

constexpr uint32_t kHeaderStatusOfs = 0;
constexpr uint32_t kMessageNumberOfs = 1;
constexpr uint32_t kMessageIdOfs = 5;
constexpr uint32_t kNumberLinkOfs = 9;
constexpr uint32_t kIdLinkOfs = 13;
constexpr uint32_t kFirstTextOfs = 17;
constexpr uint32_t kReplyCountOfs = 131;
constexpr uint32_t kPrevNumberOfs = 198;
constexpr uint32_t kNextNumberOfs = 202;
constexpr uint32_t kThreadPrevOfs = 206;
constexpr uint32_t kThreadNextOfs = 210;
constexpr uint32_t kThreadRootOfs = 214;
constexpr uint32_t kLastReplyOfs = 218;
constexpr uint32_t kReplyToOfs = 222;
constexpr uint32_t kPrevMailOfs = 226;
constexpr uint32_t kNextMailOfs = 230;
constexpr uint32_t kNextRecordOfs = 236;
constexpr uint32_t kNextMailRecordOfs = 240;

constexpr uint32_t kTextRecordSize = 256;
constexpr uint32_t kTextInUseOfs = 0;
constexpr uint32_t kTextOfs = 1;
constexpr uint32_t kTextCapacity = 250;
constexpr uint32_t kTextNextOfs = 252;
constexpr uint8_t kTextInUse = 1;
constexpr char kLineEnd = '\r';

constexpr uint32_t kMemberNameOfs = 17;
constexpr uint32_t kFirstMailOfs = 53;
constexpr uint32_t kLastMailOfs = 57;
constexpr uint32_t kMinMemberRecordSize = 61;

struct MessageBase {
  hostdata::SharedFile headerFile;   // .HDR
  hostdata::SharedFile textFile;     // .MSG
  hostdata::SharedFile memberFile;   // .MBR
  std::string name;                  // as OpenMessageBase was called, at most 8 characters
  uint8_t baseHeader[kBaseHeaderSize] = {};
};

// The one MessageBase of the program, used for every posting.
extern MessageBase Base;

// Integer fields of the base's copy of the BaseHeader.
int32_t BaseField(uint32_t offset);
void SetBaseField(uint32_t offset, int32_t value);
bool PackText();
bool AliasLookup();

// The 128 bytes at .HDR offset 12, to and from Base.baseHeader. No lock taken.
void ReadBaseHeader();
void WriteBaseHeader();

// Record size of the header records; buffers handed to FindHeader, ChainInsert and
// InsertHeader hold at least this many bytes (the caller's 256 followed by zeros).
uint32_t HeaderRecordSize();
uint32_t MemberRecordSize();

// The header whose MessageNumber (index 0) or MessageId (index 1) is key: its record number,
// with the record in buffer; 0 when there is none.
uint32_t FindHeader(int index, int32_t key, uint8_t* buffer);
// Enters the header, as record n, into the chain of index; false on a clash (the key is already
// in the chain), and then nothing is written.
bool ChainInsert(uint32_t recordNo, int index, uint8_t* header);
// Allocates a header record, enters the header into both indexes, moving MessageNumber up and
// MessageId down until each is free. The record number, 0 when none could be allocated.
//
// Messages posted in the same minute differ only in 7 random bits, so a run that posts many
// notices lowers each new id past all ids it gave out before. The ids known to be taken in this
// base (given out here, or met as a clash) are remembered as ranges, and lowering skips them
// without walking the index again; every id finally taken is still checked by ChainInsert.
uint32_t InsertHeader(uint8_t* header);
// Forgets the ids known to be taken (start-up, and whenever another base is opened).
void ForgetKnownIds();
// Writes the text stream into chained TextRecords under the .MSG lock (nested in the caller's):
// the first record's number, 0 when nothing was written.
uint32_t WriteMessageText(const MessageText& text, bool pack);

// The member called name (cut to 25, upper case): its record number with the record in buffer
// (MemberRecordSize bytes), 0 when there is none or .MBR is not open.
uint32_t FindMember(std::string_view name, uint8_t* buffer);
void WriteMember(const uint8_t* buffer, uint32_t recordNo);

// The number and id fields of a header buffer.
int32_t HeaderField(const uint8_t* header, uint32_t offset);
void SetHeaderField(uint8_t* header, uint32_t offset, int32_t value);

}  // namespace posting
