// The lines a run keeps for its end come back whole and in order, from memory and from the
// spool's file alike, also when lines are added while a reader is part way through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/line_spool.h"

namespace {

// Lines of every length up to a long one, with bytes a text file would trip over.
std::string LineNumber(size_t i) {
  std::string line = "line " + std::to_string(i) + std::string(i % 300, static_cast<char>('a' + i % 26));
  if (i % 7 == 0) line += std::string("\r\n\x1A\0 end", 9);
  if (i % 11 == 0) line.clear();
  return line;
}

TEST(RunLineSpool, LinesComeBackInOrderFromMemoryAndFile) {
  for (const size_t count : {size_t{0}, size_t{5}, size_t{1024}, size_t{1025}, size_t{3000}}) {
    run::LineSpool spool;
    for (size_t i = 0; i < count; ++i) run::AddLine(spool, LineNumber(i));
    EXPECT_EQ(spool.count, count);
    std::vector<std::string> expected;
    for (size_t i = 0; i < count; ++i) expected.push_back(LineNumber(i));
    EXPECT_EQ(run::AllLines(spool), expected) << count;
    // Read twice: a reader does not use the lines up.
    EXPECT_EQ(run::AllLines(spool), expected) << count;
    run::ClearLines(spool);
    EXPECT_EQ(spool.count, 0u);
    EXPECT_TRUE(run::AllLines(spool).empty());
  }
}

TEST(RunLineSpool, LinesAddedWhileReadingFollowInOrder) {
  run::LineSpool spool;
  for (size_t i = 0; i < 2000; ++i) run::AddLine(spool, LineNumber(i));
  run::LineReader reader = run::ReadLines(spool);
  std::string line;
  size_t next = 0;
  // Half read, then more added (a write after a read in the same file), then read to the end.
  for (; next < 1500; ++next) {
    ASSERT_TRUE(run::NextLine(reader, line));
    ASSERT_EQ(line, LineNumber(next));
  }
  for (size_t i = 2000; i < 2600; ++i) run::AddLine(spool, LineNumber(i));
  while (run::NextLine(reader, line)) {
    ASSERT_EQ(line, LineNumber(next)) << next;
    ++next;
  }
  EXPECT_EQ(next, 2600u);
  run::ClearLines(spool);
}

}  // namespace
