// Lines a run keeps for its end (the report of changes, what a dry run would have written), in
// the order they come, read back in the same order. The first of them stay in memory, the rest go
// to a temporary file that the system removes when it is closed, so that what a run keeps does
// not grow with the night. Where no temporary file can be made, or it cannot be written, the
// lines from there on stay in memory: nothing is lost either way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace run {

struct LineSpool {
  std::vector<std::string> head;   // the first lines, in memory
  std::FILE* file = nullptr;       // then these, each a 32-bit length and the bytes
  size_t inFile = 0;
  uint64_t fileBytes = 0;
  bool fileFailed = false;
  // Where the file stands now: at its end after a write, where a reader left it after a read.
  // Only a move elsewhere costs a seek (and the buffer behind it).
  mutable uint64_t filePosition = 0;
  mutable bool writing = true;
  std::vector<std::string> tail;   // after the file failed
  size_t count = 0;
};

void AddLine(LineSpool& spool, std::string_view line);
// Forgets every line (the file is closed and gone).
void ClearLines(LineSpool& spool);

// Reading the lines back, from the first: NextLine answers false after the last. A reader stays
// good while lines are only added.
struct LineReader {
  const LineSpool* spool = nullptr;
  size_t next = 0;
  uint64_t offset = 0;   // in the file, of the next line there
};
LineReader ReadLines(const LineSpool& spool);
bool NextLine(LineReader& reader, std::string& line);
// Every line, in memory: for the few places that keep a short list whole.
std::vector<std::string> AllLines(const LineSpool& spool);

}  // namespace run
