// Dates: the host's two date styles, day numbers on both sides of 2000, and the text helpers.
#include <gtest/gtest.h>

#include <string>

#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "platform/clock.h"

namespace {

using hostdata::PackedDate;

// Keeps only the last two digits of the year, so D(2026, 1, 5) holds the bytes 26, 1, 5. Years a
// hundred apart give the same value: the tests stay within 1987 to 2086, where each pair of digits
// means one year. Month and day are not checked.
PackedDate D(int year, int month, int day) {
  return PackedDate{static_cast<uint8_t>(year % 100), static_cast<uint8_t>(month), static_cast<uint8_t>(day)};
}

// Writes straight into the global host configuration, so the style outlasts the calling test
// unless it is set back.
void SetDateStyle(uint8_t style) { hostdata::HostConfig[hostdata::kDateStyleOfs] = style; }

TEST(HostdataDates, DateTextInBothStyles) {
  struct Case {
    PackedDate date;
    const char* dashes;   // DateStyle 0
    const char* slashes;  // any other DateStyle
  };
  // The first number is padded with a space and the second with a zero, whichever of month and day
  // comes first. A year byte of 200 prints in full, not reduced to two digits.
  const Case cases[] = {
      {D(1999, 12, 31), "12-31-99", "31/12/99"},
      {D(1995, 7, 9), " 7-09-95", " 9/07/95"},
      {D(1994, 3, 1), " 3-01-94", " 1/03/94"},
      {D(2026, 1, 5), " 1-05-26", " 5/01/26"},
      {D(2000, 10, 10), "10-10-00", "10/10/00"},
      {PackedDate{}, " 0-00-00", " 0/00/00"},
      {PackedDate{200, 13, 255}, "13-255-200", "255/13/200"},   // a damaged record's bytes as they are
  };
  for (const Case& c : cases) {
    SetDateStyle(0);
    EXPECT_EQ(hostdata::DateText(c.date), c.dashes);
    SetDateStyle(1);
    EXPECT_EQ(hostdata::DateText(c.date), c.slashes);
    // Together with 1, this shows that any nonzero value picks the slashes, not one particular bit
    // or number.
    SetDateStyle(0xFF);
    EXPECT_EQ(hostdata::DateText(c.date), c.slashes);
  }
  SetDateStyle(0);
}

TEST(HostdataDates, DayNumbers) {
  struct Case {
    PackedDate date;
    int32_t day;
  };
  // Day 1 is 1 Jan 1987 and the all-zero date is 0. The last day of 1999 is 13 * 365 + 3 = 4748,
  // the 3 being the leap days of 1988, 1992 and 1996.
  const Case cases[] = {
      {PackedDate{}, 0},
      {D(1987, 1, 1), 1},
      {D(1987, 12, 31), 365},
      {D(1988, 2, 28), 424},
      {D(1988, 2, 29), 425},
      {D(1988, 3, 1), 426},
      {D(1999, 12, 31), 4748},
      {D(2000, 1, 1), 4749},
      {D(2000, 2, 28), 4749 + 58},
      {D(2000, 2, 29), 4749 + 59},
      {D(2000, 3, 1), 4749 + 60},
      {D(2000, 12, 31), 4749 + 365},
      {D(2001, 1, 1), 4749 + 366},
      {D(2086, 12, 31), 36525},   // a hundred years with 25 leap days
  };
  for (const Case& c : cases) {
    // The bytes are cast to int because a stream would print a uint8_t as a character.
    EXPECT_EQ(hostdata::DayNumber(c.date), c.day)
        << int(c.date.year) << "-" << int(c.date.month) << "-" << int(c.date.day);
  }
}

TEST(HostdataDates, DayNumbersFollowTheCalendarDayByDay) {
  // Every day from 1 Jan 1987 to 31 Dec 2086 is one more than the day before; the leap days
  // are exactly those of years divisible by four (2000 included).
  static const int kLength[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int32_t expected = 0;
  int leapDays = 0;
  for (int year = 1987; year <= 2086; ++year) {
    for (int month = 1; month <= 12; ++month) {
      // Division by four is enough here: 2000 is a leap year, and 1900 and 2100 lie outside the
      // range.
      int length = kLength[month] + (month == 2 && year % 4 == 0 ? 1 : 0);
      for (int day = 1; day <= length; ++day) {
        ++expected;
        // ASSERT rather than EXPECT, since one slip would make each later day fail too.
        ASSERT_EQ(hostdata::DayNumber(D(year, month, day)), expected) << year << "-" << month << "-" << day;
      }
      if (month == 2 && length == 29) ++leapDays;
    }
  }
  EXPECT_EQ(leapDays, 25);   // 1988 .. 2084
}

// The result is the first date minus the second, negative when the first is earlier.
TEST(HostdataDates, DaysBetween) {
  EXPECT_EQ(hostdata::DaysBetween(D(1995, 7, 9), D(1995, 7, 9)), 0);
  EXPECT_EQ(hostdata::DaysBetween(D(1990, 1, 1), D(1989, 12, 31)), 1);
  EXPECT_EQ(hostdata::DaysBetween(D(1989, 12, 31), D(1990, 1, 1)), -1);
  EXPECT_EQ(hostdata::DaysBetween(D(2000, 1, 1), D(1999, 12, 31)), 1);
  // Two days, because 29 Feb 2024 lies between.
  EXPECT_EQ(hostdata::DaysBetween(D(2024, 3, 1), D(2024, 2, 28)), 2);
  EXPECT_EQ(hostdata::DaysBetween(D(2026, 12, 21), D(2026, 12, 14)), 7);
  // Wider than 16 bits could hold with room to spare either way.
  EXPECT_EQ(hostdata::DaysBetween(D(2086, 12, 31), D(1987, 1, 1)), 36524);
  EXPECT_EQ(hostdata::DaysBetween(D(1987, 1, 1), D(2086, 12, 31)), -36524);
  // No date lies before every real date.
  EXPECT_LT(hostdata::DaysBetween(PackedDate{}, D(1987, 1, 1)), 0);
}

TEST(HostdataDates, TodayAndTimeNowFromTheDosClock) {
  platform::DosDate date{2026, 12, 21};
  // The trailing 59 and 99 must not round the minute up to 31.
  platform::DosTime time{10, 30, 59, 99};
  platform::SetFixedDateTime(&date, &time);
  EXPECT_EQ(hostdata::Today(), D(2026, 12, 21));
  hostdata::PackedTime now = hostdata::TimeNow();
  EXPECT_EQ(now.hour, 10);
  EXPECT_EQ(now.minute, 30);
  platform::DosDate old{1999, 2, 3};
  platform::SetFixedDateTime(&old, &time);
  EXPECT_EQ(hostdata::Today(), D(1999, 2, 3));
  // The earlier calls passed addresses of this test's locals, so these are replaced before the
  // locals go away.
  platform::SetFixedDateTime(nullptr, nullptr);
}

TEST(HostdataDates, PackedDateBytes) {
  uint8_t bytes[3] = {0, 0, 0};
  hostdata::PutPackedDate(bytes, D(2024, 2, 29));
  EXPECT_EQ(bytes[0], 24);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(bytes[2], 29);
  EXPECT_EQ(hostdata::GetPackedDate(bytes), D(2024, 2, 29));
}

TEST(HostdataDates, TextHelpers) {
  // The inner space must become a zero as well, not just the leading one.
  std::string text = " 7 09";
  hostdata::ZeroPad(text);
  EXPECT_EQ(text, "07009");

  // The characters { and ` sit right beside a to z in ASCII, so they catch a range check that is
  // off by one. Bytes from 80h up must stay as they are.
  text = "abz AZ 09 {}@` \x81\xE1\xFF";
  hostdata::UpCaseInPlace(text);
  EXPECT_EQ(text, "ABZ AZ 09 {}@` \x81\xE1\xFF");

  struct TrimCase {
    const char* in;
    const char* out;
  };
  // Only spaces at the two ends go: tabs and inner spaces stay, and a text of nothing but spaces
  // becomes empty.
  const TrimCase trims[] = {
      {"  JOHN DOE  ", "JOHN DOE"}, {"     ", ""}, {"", ""}, {"X", "X"},
      {"\tTAB\t", "\tTAB\t"},       {" A B ", "A B"},
  };
  for (const TrimCase& c : trims) {
    std::string t = c.in;
    hostdata::Trim(t);
    EXPECT_EQ(t, c.out) << "[" << c.in << "]";
  }

  EXPECT_EQ(hostdata::MinInt(-3, 2), -3);
  EXPECT_EQ(hostdata::MaxInt(-3, 2), 2);
  // The 16-bit extremes differ by 65535, so a comparison made by 16-bit subtraction would overflow
  // and fail here.
  EXPECT_EQ(hostdata::MinInt(32767, -32768), -32768);
  EXPECT_EQ(hostdata::MaxInt(32767, -32768), 32767);
}

}  // namespace
