// Lines kept for the run's end, in memory and then in a temporary file (see line_spool.h).
#include "run/line_spool.h"

#include "platform/bytes.h"

namespace run {

namespace {

// The lines kept in memory before the file is used.
constexpr size_t kHeadLines = 1024;

bool WriteAll(std::FILE* file, const void* bytes, size_t size) {
  return size == 0 || std::fwrite(bytes, 1, size, file) == size;
}

// Puts the file's position at offset, to write there or to read; a change between reading and
// writing always seeks, as the C library asks.
bool MoveTo(const LineSpool& spool, uint64_t offset, bool toWrite) {
  if (spool.filePosition == offset && spool.writing == toWrite) return true;
  if (std::fseek(spool.file, static_cast<long>(offset), SEEK_SET) != 0) return false;
  spool.filePosition = offset;
  spool.writing = toWrite;
  return true;
}

bool PutInFile(LineSpool& spool, std::string_view line) {
  if (spool.fileFailed) return false;
  if (spool.file == nullptr) {
    spool.file = std::tmpfile();
    if (spool.file == nullptr) {
      spool.fileFailed = true;
      return false;
    }
  }
  uint8_t prefix[4];
  platform::PutU32Le(prefix, static_cast<uint32_t>(line.size()));
  // Written at the file's end, wherever a reader left the position.
  if (!MoveTo(spool, spool.fileBytes, true) || !WriteAll(spool.file, prefix, sizeof prefix) ||
      !WriteAll(spool.file, line.data(), line.size())) {
    // What went into the file before stays readable; this line and those after stay in memory.
    spool.fileFailed = true;
    return false;
  }
  spool.fileBytes += sizeof prefix + line.size();
  spool.filePosition = spool.fileBytes;
  ++spool.inFile;
  return true;
}

}  // namespace

void AddLine(LineSpool& spool, std::string_view line) {
  ++spool.count;
  if (spool.head.size() < kHeadLines && spool.inFile == 0 && spool.tail.empty()) {
    spool.head.emplace_back(line);
  } else if (!spool.tail.empty() || !PutInFile(spool, line)) {
    spool.tail.emplace_back(line);
  }
}

void ClearLines(LineSpool& spool) {
  if (spool.file != nullptr) std::fclose(spool.file);
  spool = LineSpool{};
}

LineReader ReadLines(const LineSpool& spool) {
  LineReader reader;
  reader.spool = &spool;
  return reader;
}

bool NextLine(LineReader& reader, std::string& line) {
  const LineSpool& spool = *reader.spool;
  size_t at = reader.next;
  if (at >= spool.count) return false;
  if (at < spool.head.size()) {
    line = spool.head[at];
  } else if (at < spool.head.size() + spool.inFile) {
    uint8_t prefix[4];
    if (!MoveTo(spool, reader.offset, false) || std::fread(prefix, 1, sizeof prefix, spool.file) != sizeof prefix) {
      return false;
    }
    const uint32_t length = platform::GetU32Le(prefix);
    line.resize(length);
    if (length != 0 && std::fread(line.data(), 1, length, spool.file) != length) return false;
    reader.offset += sizeof prefix + length;
    spool.filePosition = reader.offset;
  } else {
    line = spool.tail[at - spool.head.size() - spool.inFile];
  }
  reader.next = at + 1;
  return true;
}

std::vector<std::string> AllLines(const LineSpool& spool) {
  std::vector<std::string> lines;
  LineReader reader = ReadLines(spool);
  std::string line;
  while (NextLine(reader, line)) lines.push_back(line);
  return lines;
}

}  // namespace run
