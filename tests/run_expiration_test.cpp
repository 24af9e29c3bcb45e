// The pieces of the expiration run that need no installation: colour codes, notice file names
// and texts, the report decision and the splitting of a long report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "platform/clock.h"
#include "run/expiration.h"
#include "run/notice.h"
#include "run/report.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace {



// Colours 0 to 15 have one code each. 142 is 128 + 14, so it gets "\bi" followed by the code of
// 14; 16, 127 and 255 get "\bi" alone.
TEST(RunLog, ColourCodes) {
  struct Case {
    uint8_t colour;
    const char* code;
  };
  const Case cases[] = {{0, "\\bk"},  {1, "\\bl"},  {7, "\\gy"},       {8, "\\dg"},   {14, "\\ye"},
                        {15, "\\wh"}, {142, "\\bi\\ye"}, {128, "\\bi\\bk"}, {16, "\\bi"}, {127, "\\bi"},
                        {255, "\\bi"}};
  // The cast makes a failure print the number; a uint8_t would be streamed as a character.
  for (const Case& c : cases) EXPECT_EQ(run::ColourCode(c.colour), c.code) << int(c.colour);
}

// The first number picks the letter, 1 for A up to 25 for Y here, and 0 gives an underscore. The
// second is written in plain decimal, unpadded and with its sign, down to the lowest 16-bit value.
TEST(RunNotice, FileNames) {
  EXPECT_EQ(run::NoticeFileName(1, 7), "A7.TXT");
  EXPECT_EQ(run::NoticeFileName(2, 14), "B14.TXT");
  EXPECT_EQ(run::NoticeFileName(25, 0), "Y0.TXT");
  EXPECT_EQ(run::NoticeFileName(0, 0), "_0.TXT");
  EXPECT_EQ(run::NoticeFileName(1, -3), "A-3.TXT");
  EXPECT_EQ(run::NoticeFileName(0, -32768), "_-32768.TXT");
}

TEST(RunNotice, LinesAsTheOperatorWroteThem) {
  struct Case {
    const char* what;
    std::string contents;
    std::vector<std::string> lines;
  };
  // Expected lines are code page 437 bytes: C3 A4 becomes 84, E2 94 80 becomes C4, and the euro
  // sign, which that page lacks, becomes a question mark.
  const Case cases[] = {
      {"empty", "", {}},
      {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
      {"LF, no end on the last line", "one\ntwo", {"one", "two"}},
      {"empty lines kept", "one\n\n\nfour\n", {"one", "", "", "four"}},
      {"CR alone ends a line", "one\rtwo\r\n", {"one", "two"}},
      {"Ctrl-Z ends the text", "one\r\ntwo\x1Athree\r\n", {"one", "two"}},
      {"UTF-8", "\xC3\xA4rger \xE2\x94\x80\xE2\x82\xAC\n", {"\x84rger \xC4?"}},
      {"byte order mark", "\xEF\xBB\xBFhi\n", {"hi"}},
      // The note, the inverse circle and the arrow are CR, LF and Ctrl-Z in code page 437.
      {"glyphs of line ends", "la \xE2\x99\xAA la\n\xE2\x97\x99\xE2\x86\x92 end\n", {"la ? la", "?? end"}},
      {"not UTF-8: code page 437 as it stands", "\x84rger \xC4\xFF\n", {"\x84rger \xC4\xFF"}},
      {"cut to 76", std::string(80, 'x') + "\n" + std::string(76, 'y'), {std::string(76, 'x'), std::string(76, 'y')}},
  };
  for (const Case& c : cases) EXPECT_EQ(run::NoticeLines(c.contents), c.lines) << c.what;

  // Of 500 lines the first 400 are kept, so the last one is number 399.
  std::string many;
  for (int i = 0; i < 500; ++i) many += "line " + std::to_string(i) + "\r\n";
  std::vector<std::string> lines = run::NoticeLines(many);
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.back(), "line 399");
}

TEST(RunDriver, ReportDecision) {
  struct Case {
    bool changes, force;
    std::string sub, addressee;
    bool post;
  };
  // With changes, both the sub and the addressee must be filled in, and force does not make up for
  // an empty one. Without changes force alone decides, even when both are empty.
  const Case cases[] = {
      {false, false, "S", "A", false}, {false, true, "S", "A", true}, {false, true, "", "", true},
      {true, false, "S", "A", true},   {true, true, "S", "A", true},  {true, false, "", "A", false},
      {true, true, "S", "", false},    {true, true, "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run::ShouldPostReport(c.changes, c.force, c.sub, c.addressee), c.post)
        << c.changes << c.force << "[" << c.sub << "][" << c.addressee << "]";
  }
}

TEST(RunDriver, TimeTextHasTwoDigitParts) {
  const platform::DosDate date{2026, 12, 21};
  // 07:05:59.99 must give 07:05: seconds are dropped, not rounded up.
  const platform::DosTime times[] = {{7, 5, 59, 99}, {23, 40, 0, 0}, {0, 0, 0, 0}};
  const char* texts[] = {"07:05", "23:40", "00:00"};
  for (int i = 0; i < 3; ++i) {
    platform::SetFixedDateTime(&date, &times[i]);
    EXPECT_EQ(run::TimeText(), texts[i]);
  }
  // The date and times are locals of this test, so the clock must not be left pointing at them for
  // later tests.
  platform::SetFixedDateTime(nullptr, nullptr);
}

TEST(RunReport, LongReportSplitsIntoWholeMessages) {
  // These two colours show up in the column heading expected below: 1 as "\bl" before "\iv", 15 as
  // "\wh" after it.
  hostdata::HostConfig[hostdata::kColourHeaderFg] = 15;
  hostdata::HostConfig[hostdata::kColourHeaderBg] = 1;
  struct Case {
    int events;
    // Lines per message: four of heading, two of closing and at most 394 events, 400 in all. 800
    // events make 394 + 394 + 12, so the last message has 12 + 6 = 18 lines.
    std::vector<size_t> sizes;
  };
  // 2,000 events: more than a spool keeps in memory, the rest read back from its file.
  const Case cases[] = {{0, {6}}, {1, {7}}, {394, {400}}, {395, {400, 7}}, {800, {400, 400, 18}},
                        {2000, {400, 400, 400, 400, 400, 36}}};
  for (const Case& c : cases) {
    run::BeginReport();
    for (int i = 0; i < c.events; ++i) run::AddReportLine("event " + std::to_string(i));
    std::vector<std::vector<std::string>> messages;
    for (const std::vector<std::string>& message : run::ReportMessages()) messages.push_back(message);
    ASSERT_EQ(messages.size(), c.sizes.size()) << c.events;
    // Counts on across the messages, so an event lost, repeated or out of order at a split shows
    // up.
    int next = 0;
    for (size_t m = 0; m < messages.size(); ++m) {
      const std::vector<std::string>& lines = messages[m];
      // Must stop the test on a mismatch, as the fixed indexes below rely on at least six lines.
      ASSERT_EQ(lines.size(), c.sizes[m]) << c.events;
      EXPECT_EQ(lines[0], "\\lbGlentaro \\lrv1.00  \\wh--  \\lbStatus Report");
      EXPECT_EQ(lines[2], "\\bl\\iv\\wh UserName                    Access Definition        Expiration    Action   \\no");
      EXPECT_EQ(lines[lines.size() - 2], "\\wh");
      EXPECT_EQ(lines.back(), "--- \\lbGlentaro \\lrv1.00\\no");
      // Events start after the four heading lines and end before the two closing ones.
      for (size_t i = 4; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i], "event " + std::to_string(next++));
    }
    EXPECT_EQ(next, c.events);
  }
}

}  // namespace
