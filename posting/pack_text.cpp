// PackLine: the host's packed form of one line of message text (see pack_text.h).
//
// DigramTable, code -> letter group (13 and 26 are the line end and Ctrl-Z, never substituted):
//    3 th   4 he   5 in   6 es   7 re   8 an   9 te  10 er  11 or  12 to
//   14 le  15 CR  16 se  17 ou  18 at  19 is  20 nd  21 il  22 en  23 co
//   24 ed  25 ti  27 it  28 the 29 you 30 and 31 ing
#include "posting/pack_text.h"

#include <string_view>

namespace posting {
namespace {

constexpr const char* kDigramTable[32] = {
    "",   "",   "",   "th", "he", "in",  "es",  "re",  "an",  "te",  "er",
    "or", "to", "",   "le", "CR", "se",  "ou",  "at",  "is",  "nd",  "il",
    "en", "co", "ed", "ti", "",   "it",  "the", "you", "and", "ing"};

constexpr size_t kMinRun = 4;

bool IsOwnControl(uint8_t c) { return c >= 3 && c <= 31 && c != 13 && c != 26; }

// Run lengths whose byte would be misread in the stream: 26 is Ctrl-Z, 32 a blank the blank
// step would fold.
bool IsUnsafeRunLength(size_t length) { return length == 26 || length == 32; }

void DropMarkBytes(std::string& s) {
  size_t kept = 0;
  for (char c : s) {
    uint8_t byte = static_cast<uint8_t>(c);
    if (byte > kFoldMark) s[kept++] = c;
  }
  s.resize(kept);
}

bool ReplaceLetterGroups(std::string& s) {
  bool replaced = false;
  for (int code = 31; code >= 3; --code) {
    const std::string_view group = kDigramTable[code];
    if (group.empty()) continue;
    for (size_t at = s.find(group); at != std::string::npos; at = s.find(group)) {
      s[at] = static_cast<char>(code);
      s.erase(at + 1, group.size() - 1);
      replaced = true;
    }
  }
  return replaced;
}

void EncodeRuns(std::string& s) {
  size_t p = 0;
  while (p + kMinRun < s.size()) {   // at least one byte behind the fourth of the run
    const char c = s[p];
    if (s[p + 1] != c || s[p + 2] != c || s[p + 3] != c) {
      ++p;
      continue;
    }
    size_t end = p + kMinRun;   // one past the run
    while (end < s.size() && s[end] == c) ++end;
    size_t length = end - p;
    const bool literalBehind = IsUnsafeRunLength(length);
    if (literalBehind) --length;   // the last byte of the run stays as itself
    s.erase(p + 3, length - 3);
    s[p] = static_cast<char>(kRunMark);
    s[p + 1] = static_cast<char>(length == 13 ? 0 : length);
    p += literalBehind ? 4 : 3;
  }
}

bool FoldBlanks(std::string& s) {
  bool folded = false;
  for (size_t p = s.find(' '); p != std::string::npos && p + 1 < s.size(); p = s.find(' ', p + 1)) {
    s[p] = static_cast<char>(kFoldMark);
    s[p + 1] = static_cast<char>(static_cast<uint8_t>(s[p + 1]) + 128);
    folded = true;
  }
  if (!folded) return false;
  size_t kept = 0;
  for (char c : s)
    if (static_cast<uint8_t>(c) != kFoldMark) s[kept++] = c;
  s.resize(kept);
  return true;
}

}  // namespace

const char* DigramText(uint8_t code) { return code < 32 ? kDigramTable[code] : ""; }

void PackLine(std::string& s) {
  if (s.size() > 255) s.resize(255);
  DropMarkBytes(s);

  bool high = false;
  bool control = false;
  for (char c : s) {
    uint8_t byte = static_cast<uint8_t>(c);
    if (byte > 127) high = true;
    if (IsOwnControl(byte)) control = true;
  }

  uint8_t flags = 0;
  if (!control && ReplaceLetterGroups(s)) flags |= kFlagLetterGroups;
  EncodeRuns(s);
  if (!high && FoldBlanks(s)) flags += kFlagBlanks;
  if (flags != 0) s.insert(s.begin(), static_cast<char>(flags));
}

}  // namespace posting
