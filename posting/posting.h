// Posting a message into a subboard's message base: what the expiration run uses.
//
// The posting sequence: build a MessageText; LoadSubboardList; OpenMessageBase of the
// subboard's name; fill a zeroed MessageHeader (FromName, ToName, Subject, PostTime, PostDate)
// and SaveMessage; CloseMessageBase; FreeMessageText.
//
// MessageHeader fields a poster fills (offsets in the 256-byte record):
//   21 FromName CountedString[25]   51 ToName CountedString[25]   81 Subject CountedString[40]
//  122 PostTime PackedTime          124 PostDate PackedDate
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostdata/dates.h"

namespace posting {

constexpr uint32_t kMessageHeaderSize = 256;
constexpr uint32_t kFromNameOfs = 21;
constexpr uint32_t kToNameOfs = 51;
constexpr uint32_t kNameCapacity = 25;
constexpr uint32_t kSubjectOfs = 81;
constexpr uint32_t kSubjectCapacity = 40;
constexpr uint32_t kPostTimeOfs = 122;
constexpr uint32_t kPostDateOfs = 124;

constexpr int kMaxTextLines = 400;
constexpr size_t kMaxLineLength = 255;

struct MessageText {
  int16_t count = 0;
  std::vector<std::string> lines;   // line i (1-based) is lines[i - 1]; each up to 255 bytes
};

std::unique_ptr<MessageText> NewMessageText();
void ClearMessageText(MessageText& text);
// Appends a copy of line (cut to 255 characters); false, adding nothing, when the text already
// holds 400 lines.
bool AddTextLine(MessageText& text, std::string_view line);
void FreeMessageText(std::unique_ptr<MessageText>& text);

// Start-up: the one MessageBase closed, its exit step registered, the id generator seeded.
void PostingInit();

// What loading SUBBOARD.SL2 found. Not opened: the list is empty, why in hostdata::OpenFailure.
// Damaged (its records cannot hold a subboard): the list is empty, and every look-up says so
// (hostdata::OpenFailure "...: it is damaged (subboard file)"); the caller decides whether that
// ends the program. A link of the tree that leads nowhere still ends it in the record layer.
enum class SubboardLoad : uint8_t { kLoaded, kNotOpened, kDamaged };
SubboardLoad LoadSubboardList();
void FreeSubboardList();
struct SubboardInfo;
const SubboardInfo* FindSubboard(std::string_view name);
std::string SubboardName(const SubboardInfo& subboard);

// False when the subboard is not found, a file cannot be opened, or a file's records cannot hold
// what the base keeps in them (shown as "Damaged file header in file <path>").
bool OpenMessageBase(std::string_view name);
void CloseMessageBase();

// A night of postings: while kept, the subboard directory is read by the first LoadSubboardList
// only, OpenMessageBase of the base that is open keeps its files as they are, and CloseMessageBase
// leaves them open (every posting still takes and lets go of the base's locks itself, and reads
// what it needs under them). KeepBasesOpen(false) closes what is open; so does the program's end.
void KeepBasesOpen(bool keep);

// Fills the header's name, subject, date and time fields (date and time: Today, TimeNow).
void FillMessageHeader(uint8_t* header, std::string_view from, std::string_view to, std::string_view subject);
// Stores the message in the open base: record number of its header, 0 when nothing was stored.
// A base damaged anywhere the posting would go is refused before anything is written, with a
// line "Damaged <what> in file <path>" on the screen; the program goes on. A message that an
// earlier posting left half-linked (stopped after entering its header) is completed first.
uint32_t SaveMessage(MessageText& text, uint8_t* header);

// A night's messages into the open base in one taking of its locks: each as SaveMessage stores it,
// in order, its header updated in place and its record number (0: nothing stored) in recordNo. A
// host node waits for the base no longer than the batch takes: callers keep batches small
// (kPostingBatch messages at most).
struct Outgoing {
  MessageText* text = nullptr;   // the caller's
  uint8_t* header = nullptr;     // the caller's kMessageHeaderSize bytes
  uint32_t recordNo = 0;
};
constexpr size_t kPostingBatch = 64;
void SaveMessages(std::vector<Outgoing>& batch);

// ---- A posting cut off by a kill -------------------------------------------------------------
// A posting changes several records of three files; a kill between two of its writes leaves a
// message half made. Before its first write, under the base's locks, a posting hands the hook
// (when one is set) a record of what it is about to write: the base, the records it will take
// and what they will hold, as bytes the caller keeps (in its journal, written before the hook
// returns) until SaveMessage has answered. A run after a kill hands every record so kept to
// RecoverPosting before its first write to that base.
// The hook is called once for the messages first.. of a batch (one for SaveMessage): intents[k]
// is what message first + k is about to write ("" for a message that stores nothing), foreseen
// for all of them before the first writes. When a message then finds the base otherwise than
// foreseen (one before it was refused), the hook is called again, for the messages since the last
// call: "" for those done or refused (their intents withdrawn: a refused one's would name records
// that the next takes in its place), then the new intents.
using PostingIntentHook = void (*)(size_t first, const std::vector<std::string>& intents, void* context);
void SetPostingIntentHook(PostingIntentHook hook, void* context);

enum class PostingRecovery {
  kWhole,       // the message is whole in the base, or the posting never wrote: nothing changed
  kCompleted,   // the message was indexed and no node had posted since: it is finished
  kTakenBack,   // what the posting wrote is taken back: the message is not in the base
  kNotDone,     // no intent, or the base could not be opened or locked, or is damaged: kept
};
// Under the locks of all three files of the intent's base (opened for it, and closed again
// unless it was open): finishes or takes back the posting the intent describes, so that the base
// is sound and the message in it once or not at all. Safe to repeat, also after a kill inside it.
PostingRecovery RecoverPosting(const std::string& intent);

// The MessageId for the header's PostDate and PostTime, with r from the id generator.
int32_t ComputeMessageId(const uint8_t* header);
// The same from its parts (yy the year modulo 100) and r in 0..127.
int32_t MessageIdFor(uint8_t yy, uint8_t mo, uint8_t dd, uint8_t hh, uint8_t mi, uint8_t r);
// For tests: r from source instead of the generator seeded at start (nullptr: the generator).
using IdRandomSource = uint8_t (*)();
void SetIdRandomSource(IdRandomSource source);
// For tests: post as a host node does, leaving alone a message an earlier posting left half made.
void PostAsHostNodeForTest(bool hostNode);

}  // namespace posting
