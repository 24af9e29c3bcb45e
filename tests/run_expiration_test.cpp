// The pieces of the expiration run that need no installation: date arithmetic, colour codes,
// notice file names and texts, the report decision and the splitting of a long report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "platform/clock.h"
#include "run/expiration.h"
#include "run/notice.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace {

using hostdata::PackedDate;

PackedDate P(int year, int month, int day) {
  return PackedDate{static_cast<uint8_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day)};
}

TEST(RunAddDays, CalendarOnTwoDigitYears) {
  struct Case {
    PackedDate from;
    uint16_t days;
    PackedDate to;
  };
  const Case cases[] = {
      {P(99, 12, 31), 1, P(0, 1, 1)},      // across 99/00
      {P(0, 2, 28), 1, P(0, 2, 29)},       // 2000 is a leap year
      {P(0, 2, 29), 1, P(0, 3, 1)},
      {P(26, 2, 28), 1, P(26, 3, 1)},      // 2026 is not
      {P(28, 2, 28), 1, P(28, 2, 29)},
      {P(26, 12, 21), 30, P(27, 1, 20)},
      {P(26, 12, 21), 365, P(27, 12, 21)},
      {P(27, 12, 21), 366, P(28, 12, 21)}, // 2028 holds 29 February
      {P(94, 7, 3), 0, P(94, 7, 3)},
      {P(0, 1, 1), 0, P(0, 1, 1)},
      {P(95, 1, 31), 29, P(95, 3, 1)},
      {P(99, 1, 1), 1000, P(1, 9, 27)},
  };
  for (const Case& c : cases) {
    PackedDate got = run::AddDays(c.from.day, c.from.month, c.from.year, c.days);
    EXPECT_EQ(got, c.to) << int(c.from.year) << "-" << int(c.from.month) << "-" << int(c.from.day) << " + "
                         << c.days << " gave " << int(got.year) << "-" << int(got.month) << "-" << int(got.day);
  }
}

// A new expiration ends at 31 December 2086 at the latest: a later one would be stored with a
// year that reads back as 19xx. 2026-12-21 + 21925 days is 2086-12-31 exactly.
TEST(RunNewExpiration, ClampedToTheLastDayTheYearCanHold) {
  struct Case {
    PackedDate today;
    uint16_t days;
    PackedDate to;
  };
  const Case cases[] = {
      {P(26, 12, 21), 0, P(0, 0, 0)},          // no expiration
      {P(26, 12, 21), 30, P(27, 1, 20)},
      {P(26, 12, 21), 21925, P(86, 12, 31)},   // the last day, reached exactly
      {P(26, 12, 21), 21926, P(86, 12, 31)},
      {P(26, 12, 21), 30000, P(86, 12, 31)},
      {P(26, 12, 21), 65535, P(86, 12, 31)},   // beyond what the 16-bit arithmetic holds
      {P(95, 6, 1), 30000, P(77, 7, 20)},
  };
  for (const Case& c : cases) {
    PackedDate got = run::NewExpiration(c.today, c.days);
    EXPECT_EQ(got, c.to) << c.days << " days gave " << int(got.year) << "-" << int(got.month) << "-" << int(got.day);
  }
}

TEST(RunLog, ColourCodes) {
  struct Case {
    uint8_t colour;
    const char* code;
  };
  const Case cases[] = {{0, "\\bk"},  {1, "\\bl"},  {7, "\\gy"},       {8, "\\dg"},   {14, "\\ye"},
                        {15, "\\wh"}, {142, "\\bi\\ye"}, {128, "\\bi\\bk"}, {16, "\\bi"}, {127, "\\bi"},
                        {255, "\\bi"}};
  for (const Case& c : cases) EXPECT_EQ(run::ColourCode(c.colour), c.code) << int(c.colour);
}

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
  const Case cases[] = {
      {"empty", "", {}},
      {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
      {"LF, no end on the last line", "one\ntwo", {"one", "two"}},
      {"empty lines kept", "one\n\n\nfour\n", {"one", "", "", "four"}},
      {"CR alone ends a line", "one\rtwo\r\n", {"one", "two"}},
      {"Ctrl-Z ends the text", "one\r\ntwo\x1Athree\r\n", {"one", "two"}},
      {"UTF-8", "\xC3\xA4rger \xE2\x94\x80\xE2\x82\xAC\n", {"\x84rger \xC4?"}},
      {"byte order mark", "\xEF\xBB\xBFhi\n", {"hi"}},
      {"not UTF-8: code page 437 as it stands", "\x84rger \xC4\xFF\n", {"\x84rger \xC4\xFF"}},
      {"cut to 76", std::string(80, 'x') + "\n" + std::string(76, 'y'), {std::string(76, 'x'), std::string(76, 'y')}},
  };
  for (const Case& c : cases) EXPECT_EQ(run::NoticeLines(c.contents), c.lines) << c.what;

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
  const platform::DosTime times[] = {{7, 5, 59, 99}, {23, 40, 0, 0}, {0, 0, 0, 0}};
  const char* texts[] = {"07:05", "23:40", "00:00"};
  for (int i = 0; i < 3; ++i) {
    platform::SetFixedDateTime(&date, &times[i]);
    EXPECT_EQ(run::TimeText(), texts[i]);
  }
  platform::SetFixedDateTime(nullptr, nullptr);
}

TEST(RunReport, LongReportSplitsIntoWholeMessages) {
  hostdata::HostConfig[hostdata::kColourHeaderFg] = 15;
  hostdata::HostConfig[hostdata::kColourHeaderBg] = 1;
  struct Case {
    int events;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {{0, {6}}, {1, {7}}, {394, {400}}, {395, {400, 7}}, {800, {400, 400, 18}}};
  for (const Case& c : cases) {
    run::BeginReport();
    for (int i = 0; i < c.events; ++i) run::AddReportLine("event " + std::to_string(i));
    std::vector<std::vector<std::string>> messages = run::ReportMessages();
    ASSERT_EQ(messages.size(), c.sizes.size()) << c.events;
    int next = 0;
    for (size_t m = 0; m < messages.size(); ++m) {
      const std::vector<std::string>& lines = messages[m];
      ASSERT_EQ(lines.size(), c.sizes[m]) << c.events;
      EXPECT_EQ(lines[0], "\\lbGlentaro \\lrv1.00  \\wh--  \\lbStatus Report");
      EXPECT_EQ(lines[2], "\\bl\\iv\\wh UserName                    Access Definition        Expiration    Action   \\no");
      EXPECT_EQ(lines[lines.size() - 2], "\\wh");
      EXPECT_EQ(lines.back(), "--- \\lbGlentaro \\lrv1.00\\no");
      for (size_t i = 4; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i], "event " + std::to_string(next++));
    }
    EXPECT_EQ(next, c.events);
  }
}

}  // namespace
