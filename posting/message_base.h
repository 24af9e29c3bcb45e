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
// <name>.MBR, a name tree (TreeHeader at 12, so DataStart at least 24), MemberRecord (RecordSize
// at least 61):
//   OFFSET SIZE FIELD
//        0    1 Status
//        1    4 Left
//        5    4 Right
//       17   26 MemberName  CountedString[25], upper case, the tree key
//       53    4 FirstMail   MessageNumber of the member's first message in this base, 0 none
//       57    4 LastMail    MessageNumber of the member's newest message, 0 none
//
// A posting checks, under its locks and before its first write, every structure it will walk or
// change: the three FileHeaders, the free records it will take, the index buckets, the end of the
// base list and the member's path in the tree. A damaged one is shown as "Damaged <what> in file
// <path>" and the posting is refused with nothing written; the program goes on. The walks keep
// their own checks as a backstop: damage they meet all the same (an index chain that does not
// descend, a link past the end of a file or to a record not in use, a record handed out twice
// for one text) is the program's failure (ReportDamagedFile naming the file): the posting is then
// not stored as far as its caller knows. A healthy base is only
// read by these checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
constexpr uint32_t kMinMemberDataStart = 24;   // FileHeader and TreeHeader come first

struct MessageBase {
  hostdata::SharedFile headerFile;   // .HDR
  hostdata::SharedFile textFile;     // .MSG
  hostdata::SharedFile memberFile;   // .MBR
  std::string name;                  // as OpenMessageBase was called, at most 8 characters
  uint8_t baseHeader[kBaseHeaderSize] = {};
};

// The one MessageBase of the program, used for every posting.
extern MessageBase Base;
// Whether KeepBasesOpen holds the base and the subboard directory for the night.
extern bool BasesKept;
// Closes the three files whether or not they are kept.
void CloseBaseFiles();

// Integer fields of the base's copy of the BaseHeader.
int32_t BaseField(uint32_t offset);
void SetBaseField(uint32_t offset, int32_t value);
bool PackText();
bool AliasLookup();

// Opens the base whose files are stem + ".HDR", ".MSG" and ".MBR" under the name given (as
// OpenMessageBase does once it has found the subboard's BaseDir).
bool OpenMessageBaseFiles(const std::string& stem, std::string_view name);
// The stem of the open base's files ("" when none was opened).
std::string BaseStem();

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
// Where a key goes in its chain: between prev (0: the bucket head) and next (0: the end).
struct ChainPlace {
  uint32_t prev = 0;
  uint32_t next = 0;
};
// The place of key in its chain of index; false on a clash (the key is in the chain). No write.
bool FindChainPlace(int index, int32_t key, ChainPlace& place);
// Points the chain at record n at its place (the record written already, linking to place.next).
void LinkChainPlace(uint32_t recordNo, int index, int32_t key, const ChainPlace& place);
// Where a new header goes, as the checks before a posting's first write found it: its number and
// id, its places in NumberIndex and IdIndex, and the ids met taken on the way down.
struct HeaderPlaces {
  int32_t number = 0;
  int32_t id = 0;
  ChainPlace at[2];
  std::vector<int32_t> clashes;
};
// Decides a header's number (moved up past every one indexed) and id (moved down past every one
// indexed or known taken) and its two links, without writing; places receives where it goes.
// Given what the checks found (known, with nothing written since), the chains are not walked again.
void PlaceHeader(uint8_t* header, ChainPlace places[2], const HeaderPlaces* known = nullptr);
// Enters record n, written already as placed, into both chains.
void LinkHeader(uint32_t recordNo, const uint8_t* header, const ChainPlace places[2]);
// Takes record n out of the chain of index that its key belongs to; nothing when it is not there.
void ChainRemove(uint32_t recordNo, int index, int32_t key);
// Allocates a header record, enters the header into both indexes, moving MessageNumber up and
// MessageId down until each is free. The record number, 0 when none could be allocated.
//
// Messages posted in the same minute differ only in 7 random bits, so a run that posts many
// notices lowers each new id past all ids it gave out before. The ids known to be taken in this
// base (given out here, or met as a clash) are remembered as ranges, and lowering skips them
// without walking the index again; every id finally taken is still checked by ChainInsert.
uint32_t InsertHeader(uint8_t* header);
// InsertHeader for a record already allocated.
void EnterHeader(uint32_t recordNo, uint8_t* header);
// Enters a header that is already in NumberIndex into IdIndex, unless it is there: its MessageId
// moves down until free, and the record is written.
void EnterIdIndex(uint32_t recordNo, uint8_t* header);
// Forgets the ids known to be taken (start-up, and whenever another base is opened).
void ForgetKnownIds();

// The text stream of a message: every line with the bytes a reader would act on replaced by '?'
// (platform::ReplaceTextControls), packed when pack is set, followed by a carriage return.
std::string TextStream(const MessageText& text, bool pack);
// The TextRecords a stream fills: one per 250 characters begun.
uint32_t TextRecordsFor(const std::string& stream);
// Takes every record the stream needs off the .MSG free chain first, then writes them chained
// in the order taken: the first record's number. 0 when the stream is empty or a record could not
// be had, and then nothing is stored (the records already taken go back on the free chain). No
// lock taken.
uint32_t WriteTextStream(const std::string& stream);
// TextRecord k of the stream as WriteTextStream writes it into records[k] (RecordSize bytes).
void TextRecordBytes(const std::string& stream, uint32_t k, const std::vector<uint32_t>& records,
                     std::vector<uint8_t>& record);
// WriteTextStream(TextStream(text, pack)) under the .MSG lock (nested in the caller's): the first
// record's number, 0 when nothing was written.
uint32_t WriteMessageText(const MessageText& text, bool pack);

// The member called name (cut to 25, upper case): its record number with the record in buffer
// (MemberRecordSize bytes), 0 when there is none or .MBR is not open.
uint32_t FindMember(std::string_view name, uint8_t* buffer);
void WriteMember(const uint8_t* buffer, uint32_t recordNo);

// ---- Checks before the first write ---------------------------------------------------------
// Each answers false when it found damage, after showing it with hostdata::ShowDamagedFile; none writes.

// The FileHeader read again (under the caller's lock): RecordSize and DataStart still those the
// file was opened with, and fit for the file's records.
bool CheckFileHeader(hostdata::SharedFile& f);
// The counters and anchors of the base's copy of the BaseHeader: never negative, room to count.
bool CheckBaseHeader();
// The records the next `taking` AllocateRecord calls will take off the free chain, and the link
// each leaves as the new head: every one 0 or a whole record inside the file marked free, none
// twice. Past the end of the chain the file grows, which needs no check.
bool CheckFreeChain(hostdata::SharedFile& f, uint32_t taking);
// The header keyed key in index, as FindHeader finds it, after walking its bucket as far as a
// posting walks it (to the place of the key, and one record past a header found): every link
// inside .HDR to a record in use, every key in this bucket, the keys strictly descending.
// recordNo is 0 when there is no such header; when found, buffer holds it; when not, place
// (when given) receives where the key would go.
bool LookUpHeader(int index, int32_t key, uint8_t* buffer, uint32_t& recordNo, ChainPlace* place = nullptr);
// The IdIndex buckets EnterHeader will walk for a header of this id, which moves down past every
// id indexed or in alsoTaken. (Its number moves up from HighNumber + 1 past every number
// indexed: the caller walks those buckets when it looks for headers above HighNumber.) places,
// when given, receives the id it ends with, its place in IdIndex and the ids met on the way.
bool CheckEnterHeaderId(int32_t id, const std::vector<int32_t>& alsoTaken, HeaderPlaces* places = nullptr);
// The buckets EnterIdIndex will walk for this header; id receives the id it will end with.
bool CheckEnterIdIndex(const uint8_t* header, uint32_t recordNo, const std::vector<int32_t>& alsoTaken,
                       int32_t& id);
// The member called name, as FindMember finds it, along the path the search follows: the root
// and every link a whole record inside .MBR, no record entered twice, none marked free.
bool LookUpMember(std::string_view name, uint8_t* buffer, uint32_t& recordNo);

// The number and id fields of a header buffer.
int32_t HeaderField(const uint8_t* header, uint32_t offset);
void SetHeaderField(uint8_t* header, uint32_t offset, int32_t value);

}  // namespace posting
