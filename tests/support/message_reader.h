// Test support: reads back what is stored in a host message base straight from its files, apart
// from the posting code's own walks: the headers in record order, each message's text followed
// through its .MSG chain and cut into lines at the carriage returns, and unpacked (by the
// system's one unpacking) when the base packs its text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct StoredMessage {
  uint32_t record = 0;
  uint32_t number = 0;
  uint32_t id = 0;
  std::string from, to, subject;
  uint8_t postDate[3] = {};      // year mod 100, month, day
  uint8_t postTime[2] = {};      // hour, minute
  std::vector<std::string> lines;
};

// One line of text in the host's packed form, unpacked: the leading flag byte (2 blanks folded,
// 4 letter groups, 6 both), letter groups, runs (1, length or 0 for 13, byte), folded blanks.
std::string UnpackLine(const std::string& packed);

// Every message of the base whose files are stem + ".HDR" and stem + ".MSG" (a Linux path), in
// header record order. Empty when the files are missing or too short.
std::vector<StoredMessage> ReadBaseMessages(const std::string& stem);

}  // namespace testsupport
