// Dates and times as the host stores them, and the small text helpers of the same module.
//
// PackedDate (3 bytes): year modulo 100, month 1..12, day 1..31; all zero means no date.
// Year bytes 87..99 are 1987..1999 and 00..86 are 2000..2086.
// PackedTime (2 bytes): hour 0..23, minute 0..59.
#pragma once

#include <cstdint>
#include <string>

namespace hostdata {

// Three bytes, as the host stores them. (Held in four, aligned, the walk was 3% faster and
// glentcfg's nights chart, which moves dates night after night, 60% slower.)
struct PackedDate {
  uint8_t year = 0, month = 0, day = 0;
  bool IsZero() const { return year == 0 && month == 0 && day == 0; }
  bool operator==(const PackedDate&) const = default;
};
struct PackedTime {
  uint8_t hour = 0, minute = 0;
};

inline PackedDate GetPackedDate(const uint8_t* p) { return PackedDate{p[0], p[1], p[2]}; }
void PutPackedDate(uint8_t* p, PackedDate d);

PackedDate Today();
PackedTime TimeNow();

// " 3-01-94" (DateStyle 0) or " 1/03/94" (any other style), per the host configuration.
std::string DateText(PackedDate d);
// The same in running text, without the blank that aligns it in columns: "1-04-27".
std::string DateWords(PackedDate d);
// Real calendar days from 1 January 1987 = day 1; the all-zero date is day 0.
int32_t DayNumber(const PackedDate& d);
// DayNumber of a date asked for again and again (today's, for every user of a walk): worked out
// again only when the date differs from the last one asked for.
int32_t RepeatedDayNumber(const PackedDate& d);
// DayNumber(a) - DayNumber(b): positive when a lies after b. b is taken as RepeatedDayNumber's.
int32_t DaysBetween(const PackedDate& a, const PackedDate& b);

void ZeroPad(std::string& text);        // every blank becomes "0"
void UpCaseInPlace(std::string& text);  // a..z to A..Z, every other byte unchanged
void Trim(std::string& text);           // leading, then trailing blanks (20h only)
int16_t MinInt(int16_t a, int16_t b);
int16_t MaxInt(int16_t a, int16_t b);

}  // namespace hostdata
