// Dates as the host stores them (three bytes with a two-digit year), their text in the host's
// date style, day counting, and the small text and number helpers of the same module.
//
// The two-digit year is read in a window: 87..99 are 1987..1999, 00..86 are 2000..2086. Day
// numbers count real calendar days with 1 January 1987 as day 1 (31 December 1999 is day 4748,
// 1 January 2000 day 4749); the all-zero date, no date at all, is day 0.
#include "hostdata/dates.h"

#include "hostdata/host_config.h"
#include "platform/clock.h"

namespace hostdata {

namespace {

// Days of a common year before the first of each month, by month 1..12.
constexpr int32_t kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int32_t kLastDayOf1999 = 4748;

// The date RepeatedDayNumber last answered for and its day number: it is today for every user
// of a walk, so its number is worked out once for each date.
PackedDate laterDate{};
int32_t laterDayNumber = 0;

// Puts a byte's number at end, which moves past it, right-aligned in a field of two, pad in
// front of a single digit (a number above 99, which no date has but a damaged record may, takes
// three places).
inline void AppendField2(char*& end, unsigned value, char pad) {
  if (value >= 100) *end++ = static_cast<char>('0' + value / 100);
  *end++ = value >= 10 ? static_cast<char>('0' + value / 10 % 10) : pad;
  *end++ = static_cast<char>('0' + value % 10);
}

}  // namespace

void PutPackedDate(uint8_t* p, PackedDate d) {
  p[0] = d.year;
  p[1] = d.month;
  p[2] = d.day;
}

PackedDate Today() {
  platform::DosDate date = platform::GetDate();
  return PackedDate{static_cast<uint8_t>(date.year % 100), date.month, date.day};
}

PackedTime TimeNow() {
  platform::DosTime time = platform::GetTime();
  return PackedTime{time.hour, time.minute};
}

std::string DateText(PackedDate d) {
  char text[11];   // three fields of at most three places and two separators
  char* end = text;
  if (DateStyle() == 0) {
    AppendField2(end, d.month, ' ');
    *end++ = '-';
    AppendField2(end, d.day, '0');
    *end++ = '-';
  } else {
    AppendField2(end, d.day, ' ');
    *end++ = '/';
    AppendField2(end, d.month, '0');
    *end++ = '/';
  }
  AppendField2(end, d.year, '0');
  return std::string(text, static_cast<size_t>(end - text));
}

std::string DateWords(PackedDate d) {
  std::string text = DateText(d);
  Trim(text);
  return text;
}

int32_t DayNumber(const PackedDate& d) {
  if (d.IsZero()) return 0;
  // Months outside 1..12 are no date the host could have written.
  if (d.month < 1 || d.month > 12) return 0;
  int32_t month = d.month;
  int32_t day = d.day;
  if (d.year >= 87) {
    // 1987..1999: the host's own count, whose last term adds the leap days (29 February of
    // 1988, 1992, 1996) that lie before the date.
    int32_t y = d.year - 87;
    return kDaysBeforeMonth[month] + 365 * y + day + (month + 12 * y + 33) / 48;
  }
  // 2000..2086: every year divisible by four is a leap year (2000 included, 2100 out of range).
  int32_t y = d.year;
  int32_t leapDaysBefore = (y + 3) / 4;          // in 2000 .. (2000 + y - 1)
  int32_t leapThisYear = (y % 4 == 0 && month > 2) ? 1 : 0;
  return kLastDayOf1999 + 365 * y + leapDaysBefore + kDaysBeforeMonth[month] + leapThisYear + day;
}

int32_t RepeatedDayNumber(const PackedDate& d) {
  if (d.year != laterDate.year || d.month != laterDate.month || d.day != laterDate.day) {
    laterDayNumber = DayNumber(d);
    laterDate = d;
  }
  return laterDayNumber;
}

int32_t DaysBetween(const PackedDate& a, const PackedDate& b) { return DayNumber(a) - RepeatedDayNumber(b); }

void ZeroPad(std::string& text) {
  for (char& c : text) {
    if (c == ' ') c = '0';
  }
}

void UpCaseInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

void Trim(std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  size_t last = text.find_last_not_of(' ');
  text = text.substr(first, last - first + 1);
}

int16_t MinInt(int16_t a, int16_t b) { return a < b ? a : b; }
int16_t MaxInt(int16_t a, int16_t b) { return a > b ? a : b; }

}  // namespace hostdata
