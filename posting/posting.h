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

void LoadSubboardList();
void FreeSubboardList();
struct SubboardInfo;
const SubboardInfo* FindSubboard(std::string_view name);
std::string SubboardName(const SubboardInfo& subboard);

// False when the subboard is not found, a file cannot be opened, or a file's records cannot hold
// what the base keeps in them (shown as "Damaged file header in file <path>").
bool OpenMessageBase(std::string_view name);
void CloseMessageBase();

// Fills the header's name, subject, date and time fields (date and time: Today, TimeNow).
void FillMessageHeader(uint8_t* header, std::string_view from, std::string_view to, std::string_view subject);
// Stores the message in the open base: record number of its header, 0 when nothing was stored.
// A base damaged anywhere the posting would go is refused before anything is written, with a
// line "Damaged <what> in file <path>" on the screen; the program goes on. A message that an
// earlier posting left half-linked (stopped after entering its header) is completed first.
uint32_t SaveMessage(MessageText& text, uint8_t* header);

// The MessageId for the header's PostDate and PostTime, with r from the id generator.
int32_t ComputeMessageId(const uint8_t* header);
// The same from its parts (yy the year modulo 100) and r in 0..127.
int32_t MessageIdFor(uint8_t yy, uint8_t mo, uint8_t dd, uint8_t hh, uint8_t mi, uint8_t r);
// For tests: r from source instead of the generator seeded at start (nullptr: the generator).
using IdRandomSource = uint8_t (*)();
void SetIdRandomSource(IdRandomSource source);

}  // namespace posting
