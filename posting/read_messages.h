// Reading what a subboard's message base holds, for the sysop at a Linux prompt: the newest
// messages' headers, and one message's text unpacked. Read only: nothing is written, and the
// base's header lock is held while a message is read, so a node posting at the same time is
// waited for rather than read half-posted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostdata/dates.h"

namespace posting {

struct StoredMessage {
  int32_t number = 0;
  hostdata::PackedDate date;
  hostdata::PackedTime time;
  std::string from, to, subject;   // code page 437
  std::vector<std::string> lines;  // ReadOneMessage only: the text, unpacked
};

// The message a header record of the open base describes: its number, date, time and names (no
// text).
StoredMessage MessageOfHeader(const uint8_t* header);

// The newest count messages of subboard sub, newest first. False with why ("no subboard is
// named X", the open failure) when the base cannot be read.
bool ListMessages(std::string_view sub, size_t count, std::vector<StoredMessage>& messages, std::string& why);
// Message number of subboard sub with its text. False with why when there is no such message.
bool ReadOneMessage(std::string_view sub, int32_t number, StoredMessage& message, std::string& why);

}  // namespace posting
