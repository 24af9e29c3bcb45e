// Date, time and the PC timer, on Linux.
//
// The date and time of day come from local time (so libfaketime can fix them in tests). The
// timer ticks 18.2065 times a second on the monotonic clock. The three clocks that the host's
// Delay methods wait on are offered as they were on the PC:
//   - BiosClockTicks: the BIOS clock service, low 16 bits of the tick count, with the midnight
//     flag (which never occurs here);
//   - DosHundredths: the hundredths of a second of the DOS time;
//   - BiosTickCounter: the 32-bit tick counter of the BIOS data area.
// A test replaces these sources with a fake through SetClockSource. The real sources read the
// kernel's clocks directly, past libfaketime, so that a faked clock standing still cannot make a
// wait endless; GetTime's hundredths are the faked ones.
// BiosTickCounter counts from the program's start; BiosClockTicks is its low 16 bits.
// MonotonicMilliseconds paces the screen's output (frames, plain blocks); a fake source that
// does not override it keeps the real one, so a test of the PC clocks counts only their reads.
//
// The local date and time are worked out once for every second of the clock: the run asks for
// today's date once for each user, and turning the clock into a local date is the costly part.
// GetDate reads the clock itself only at every 16th call; the calls in between answer the date
// of the last read (its own, or GetTime's). After a wait (DateMayHaveTurned) it reads the clock
// at once, so a program idle over midnight, in a key wait, a sleep or a lock's retries, does not
// go on with yesterday's date.
//
// Waits are relative sleeps (nanosleep): under libfaketime an absolute clock_nanosleep fails.
#pragma once

#include <cstdint>

namespace platform {

struct DosDate {
  uint16_t year;   // full year, e.g. 2026
  uint8_t month;   // 1..12
  uint8_t day;     // 1..31
};
struct DosTime {
  uint8_t hour, minute, second, hundredths;
};

DosDate GetDate();
DosTime GetTime();
// For tests: a fixed date and time in place of the local clock (nullptr: the real clock again).
void SetFixedDateTime(const DosDate* date, const DosTime* time);

constexpr double kTicksPerSecond = 18.2065;

struct ClockSource {
  virtual ~ClockSource() = default;
  virtual uint16_t BiosClockTicks(bool& midnight) = 0;
  virtual uint8_t DosHundredths() = 0;
  virtual uint32_t BiosTickCounter() = 0;
  virtual uint64_t MonotonicMilliseconds();
};
// The real source (nullptr) or a test's fake; the caller keeps the fake alive.
void SetClockSource(ClockSource* source);

uint16_t BiosClockTicks(bool& midnight);
uint8_t DosHundredths();
uint32_t BiosTickCounter();
uint64_t MonotonicMilliseconds();

// A wait has passed (the keyboard's, for one): the next GetDate reads the clock. The waits of
// this file call it themselves.
void DateMayHaveTurned();
// Hands the processor to others: a yield or a sleep of at most a millisecond, never a busy loop.
void YieldProcessor();
// Sleeps; what the screen holds back goes out first (a wait is never spent on stale output).
void SleepMilliseconds(int milliseconds);

}  // namespace platform
