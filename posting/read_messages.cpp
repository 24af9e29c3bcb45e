// Reading a message base (see read_messages.h). The base list runs from LastNumber back through
// each header's PrevNumber; a message's text from its FirstText through the .MSG records' Next
// links. Every link is checked against what the files hold, so a damaged base ends the list or
// the text where the damage is, rather than looping.
#include "posting/read_messages.h"

#include <set>

#include "hostdata/shared_file.h"
#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "posting/message_base.h"
#include "posting/subboards.h"
#include "posting/unpack_text.h"

namespace posting {

namespace {

// Opens the base of sub (exactly that subboard) with the header lock taken; false with why.
bool OpenForReading(std::string_view sub, std::string& why) {
  LoadSubboardList();
  const SubboardInfo* found = FindSubboard(sub);
  if (found == nullptr || SubboardName(*found) != sub) {
    why = found == nullptr && !hostdata::OpenFailureLine().empty() ? hostdata::OpenFailureLine()
                                                                    : "no subboard is named " + std::string(sub);
    return false;
  }
  if (!OpenMessageBase(sub)) {
    CloseMessageBase();
    why = hostdata::OpenFailureLine();
    return false;
  }
  if (!hostdata::LockFile(Base.headerFile)) {
    CloseMessageBase();
    why = "the base of " + std::string(sub) + " stays locked by another node";
    return false;
  }
  ReadBaseHeader();
  return true;
}

void CloseAfterReading() {
  hostdata::UnlockFile(Base.headerFile);
  CloseMessageBase();
}

// The message's lines, from its text stream.
std::vector<std::string> TextOf(const uint8_t* header) {
  const uint32_t records = hostdata::RecordCount(Base.textFile);
  std::vector<uint8_t> record(Base.textFile.RecordSize, 0);
  std::string stream;
  std::set<uint32_t> visited;
  for (uint32_t next = static_cast<uint32_t>(HeaderField(header, kFirstTextOfs));
       next != 0 && next <= records && visited.insert(next).second;) {
    hostdata::ReadRecord(Base.textFile, next, record.data());
    const size_t length = record[kTextOfs] <= kTextCapacity ? record[kTextOfs] : kTextCapacity;
    stream.append(reinterpret_cast<const char*>(record.data() + kTextOfs + 1), length);
    next = platform::GetU32Le(record.data() + kTextNextOfs);
  }
  std::vector<std::string> lines;
  for (size_t start = 0; start < stream.size();) {
    size_t end = stream.find(kLineEnd, start);
    if (end == std::string::npos) end = stream.size();
    const std::string line = stream.substr(start, end - start);
    lines.push_back(PackText() ? UnpackLine(line) : line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

StoredMessage MessageOfHeader(const uint8_t* header) {
  StoredMessage message;
  message.number = HeaderField(header, kMessageNumberOfs);
  message.date = hostdata::GetPackedDate(header + kPostDateOfs);
  message.time = hostdata::PackedTime{header[kPostTimeOfs], header[kPostTimeOfs + 1]};
  message.from = platform::GetCounted(header + kFromNameOfs, kNameCapacity);
  message.to = platform::GetCounted(header + kToNameOfs, kNameCapacity);
  message.subject = platform::GetCounted(header + kSubjectOfs, kSubjectCapacity);
  return message;
}

bool ListMessages(std::string_view sub, size_t count, std::vector<StoredMessage>& messages, std::string& why) {
  messages.clear();
  if (!OpenForReading(sub, why)) return false;
  std::vector<uint8_t> header(HeaderRecordSize(), 0);
  std::set<int32_t> visited;
  for (int32_t number = BaseField(kLastNumberOfs);
       number > 0 && messages.size() < count && visited.insert(number).second;) {
    if (FindHeader(kNumberIndex, number, header.data()) == 0) break;
    messages.push_back(MessageOfHeader(header.data()));
    number = HeaderField(header.data(), kPrevNumberOfs);
  }
  CloseAfterReading();
  return true;
}

bool ReadOneMessage(std::string_view sub, int32_t number, StoredMessage& message, std::string& why) {
  if (!OpenForReading(sub, why)) return false;
  std::vector<uint8_t> header(HeaderRecordSize(), 0);
  const bool found = number > 0 && FindHeader(kNumberIndex, number, header.data()) != 0;
  if (found) {
    message = MessageOfHeader(header.data());
    message.lines = TextOf(header.data());
  } else {
    why = "subboard " + std::string(sub) + " holds no message " + std::to_string(number);
  }
  CloseAfterReading();
  return found;
}

}  // namespace posting
