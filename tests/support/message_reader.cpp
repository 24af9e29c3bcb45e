// Reading back a host message base: headers and text chains, with the packed form of the text
// unpacked as the system's own reader does.
#include "tests/support/message_reader.h"

#include <algorithm>

#include "posting/unpack_text.h"
#include "tests/support/host_writer.h"

namespace testsupport {

namespace {

// Both files are read whole, then the headers are walked in steps of their record size, and each
// one kept leads through its linked text records in the .MSG file. Their pieces are joined first
// and cut into lines afterwards, so a line may run across two records. Numbers are stored low byte
// first, and U32 checks no bounds: its callers make sure that four bytes are there.
uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

std::string UnpackLine(const std::string& packed) { return posting::UnpackLine(packed); }

std::vector<StoredMessage> ReadBaseMessages(const std::string& stem) {
  const std::vector<uint8_t> hdr = ReadFileBytes(stem + ".HDR");
  const std::vector<uint8_t> msg = ReadFileBytes(stem + ".MSG");
  std::vector<StoredMessage> messages;
  if (hdr.size() < 12 + 128 || msg.size() < 12) return messages;
  const bool packed = hdr[12 + 82] != 0;
  const uint32_t hdrSize = FileRecordSize(hdr), hdrStart = FileDataStart(hdr);
  const uint32_t msgSize = FileRecordSize(msg), msgStart = FileDataStart(msg);
  // Each record is read up to its byte 255, and a size of 0 would also stop the header walk from
  // advancing and divide by zero in the chain guard.
  if (hdrSize < 256 || msgSize < 256) return messages;
  uint32_t record = 0;
  for (size_t at = hdrStart; at + hdrSize <= hdr.size(); at += hdrSize) {
    ++record;
    // Skipped records have been counted already, so m.record stays the position in the file: with
    // the second of three skipped, the results are 1 and 3.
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
    // Record number 0 ends a chain. The guard ends one that loops back on itself: 1036 bytes in
    // records of 256 allow five steps at most.
    for (size_t guard = 0; text != 0 && guard <= msg.size() / msgSize; ++guard) {
      // Text records count from 1: with a start of 12 and a size of 256, record 3 lies at 12 + 2 *
      // 256 = 524.
      const size_t pos = msgStart + static_cast<size_t>(text - 1) * msgSize;
      if (pos + 256 > msg.size()) break;
      // The length byte is capped at 250, so the text stops short of the link at offset 252.
      stream.append(reinterpret_cast<const char*>(&msg[pos + 2]), std::min<size_t>(msg[pos + 1], 250));
      text = U32(msg, pos + 252);
    }
    size_t start = 0;
    while (start < stream.size()) {
      size_t end = stream.find('\r', start);
      // Text after the last carriage return still makes a line, while a closing return adds no
      // empty one.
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
