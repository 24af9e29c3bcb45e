// Reading back a host message base: headers, text chains and the packed form of the text.
#include "tests/support/message_reader.h"

#include <algorithm>

#include "tests/support/host_writer.h"

namespace testsupport {

namespace {

// The host's letter groups by code; 13 and 26 stand for themselves.
const char* const kDigrams[32] = {
    nullptr, nullptr, nullptr, "th", "he", "in", "es", "re", "an", "te", "er", "or", "to",
    nullptr, "le",    "CR",    "se", "ou", "at", "is", "nd", "il", "en", "co", "ed", "ti",
    nullptr, "it",    "the",   "you", "and", "ing"};

// Little-endian: the bytes 16, 1, 0, 0 give 272. The top byte is cast before its shift because 128
// or more moved up 24 bits does not fit in an int. The caller makes sure that four bytes are
// there.
uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

// A first byte other than 2, 4 or 6 belongs to the text, and then only runs are expanded.
std::string UnpackLine(const std::string& packed) {
  size_t i = 0;
  uint8_t flags = 0;
  if (!packed.empty()) {
    const uint8_t first = static_cast<uint8_t>(packed[0]);
    if (first == 2 || first == 4 || first == 6) {
      flags = first;
      i = 1;
    }
  }
  const bool groups = (flags & 4) != 0;
  const bool blanks = (flags & 2) != 0;
  auto expand = [&](uint8_t b) -> std::string {
    if (groups && b < 32 && kDigrams[b] != nullptr) return kDigrams[b];
    return std::string(1, static_cast<char>(b));
  };
  // Past the end this yields 0, so a line cut off right after a 1 gives 13 zero bytes instead of a
  // read outside the string.
  auto next = [&]() -> uint8_t { return i < packed.size() ? static_cast<uint8_t>(packed[i++]) : 0; };
  std::string out;
  while (i < packed.size()) {
    uint8_t b = next();
    for (;;) {
      if (blanks && b >= 128) {
        out += ' ';
        b = static_cast<uint8_t>(b - 128);
      }
      if (b != 1) {
        out += expand(b);
        break;
      }
      int length = next();
      // A stored 13 would be taken for the carriage return at which ReadBaseMessages cuts the
      // stream before unpacking.
      if (length == 0) length = 13;
      const uint8_t repeated = next();
      if (blanks && repeated >= 128) {  // a run of blanks: the byte behind it comes folded
        out.append(static_cast<size_t>(length), ' ');
        // With length 3 and 193 here, the result is three blanks and "A" (193 - 128 = 65). A 1
        // left over opens another run, hence the further round.
        b = static_cast<uint8_t>(repeated - 128);
        if (b == 1) continue;
        out += expand(b);
        break;
      }
      for (int k = 0; k < length; ++k) out += expand(repeated);
      break;
    }
  }
  return out;
}

std::vector<StoredMessage> ReadBaseMessages(const std::string& stem) {
  const std::vector<uint8_t> hdr = ReadFileBytes(stem + ".HDR");
  const std::vector<uint8_t> msg = ReadFileBytes(stem + ".MSG");
  std::vector<StoredMessage> messages;
  if (hdr.size() < 12 + 128 || msg.size() < 12) return messages;
  const bool packed = hdr[12 + 82] != 0;
  const uint32_t hdrSize = FileRecordSize(hdr), hdrStart = FileDataStart(hdr);
  const uint32_t msgSize = FileRecordSize(msg), msgStart = FileDataStart(msg);
  // Records are read 256 bytes deep below, and a size of 0 would keep the loop from advancing and
  // divide by zero.
  if (hdrSize < 256 || msgSize < 256) return messages;
  uint32_t record = 0;
  for (size_t at = hdrStart; at + hdrSize <= hdr.size(); at += hdrSize) {
    ++record;
    // A record in another state is left out but already counted, so m.record stays the position in
    // the file.
    if (hdr[at] != 0) continue;
    const std::vector<uint8_t> header(hdr.begin() + static_cast<long>(at), hdr.begin() + static_cast<long>(at) + 256);
    StoredMessage m;
    m.record = record;
    m.number = U32(header, 1);
    m.id = U32(header, 5);
    m.from = CountedAt(header, 21);
    m.to = CountedAt(header, 51);
    m.subject = CountedAt(header, 81, 40);
    std::copy(header.begin() + 124, header.begin() + 127, m.postDate);
    std::copy(header.begin() + 122, header.begin() + 124, m.postTime);
    std::string stream;
    uint32_t text = U32(header, 17);
    // Link 0 ends the chain; the guard ends one that runs in a circle.
    for (size_t guard = 0; text != 0 && guard <= msg.size() / msgSize; ++guard) {
      const size_t pos = msgStart + static_cast<size_t>(text - 1) * msgSize;
      if (pos + 256 > msg.size()) break;
      // Capped at 250 so that the text (bytes 2..251) cannot run into the link at 252.
      stream.append(reinterpret_cast<const char*>(&msg[pos + 2]), std::min<size_t>(msg[pos + 1], 250));
      text = U32(msg, pos + 252);
    }
    // Cut only after the records are joined, since a line may cross from one to the next. "A", CR,
    // CR, "B" gives three lines, the middle one empty; a CR at the very end adds none.
    size_t start = 0;
    while (start < stream.size()) {
      size_t end = stream.find('\r', start);
      if (end == std::string::npos) end = stream.size();
      const std::string line = stream.substr(start, end - start);
      m.lines.push_back(packed ? UnpackLine(line) : line);
      start = end + 1;
    }
    messages.push_back(m);
  }
  return messages;
}

}  // namespace testsupport
