// Date, time and the PC timer, on Linux.
//
// The date and time of day are local time through the C library, so libfaketime can set them in
// tests. The tick sources that waits are measured on read the kernel's clocks directly (a system
// call, not the library's clock_gettime): a faked clock that stands still must not turn every
// wait of the host's Delay methods into an endless one.

#include "platform/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/screen.h"

namespace platform {

namespace {

bool fixedDateSet = false;
DosDate fixedDate{};
bool fixedTimeSet = false;
DosTime fixedTime{};

timespec KernelClock(clockid_t clock) {
  timespec now{};
  syscall(SYS_clock_gettime, clock, &now);
  return now;
}

// The process's start on the monotonic clock, taken at start-up (or at the first use, should
// some other module's start-up code ask for the ticks earlier).
const timespec& ProcessStart() {
  static const timespec start = KernelClock(CLOCK_MONOTONIC);
  return start;
}
[[maybe_unused]] const timespec& startTakenAtStartUp = ProcessStart();

// Ticks since the process started, at 18.2065 a second.
uint64_t TicksSinceStart() {
  timespec now = KernelClock(CLOCK_MONOTONIC);
  const timespec& processStart = ProcessStart();
  long double seconds = static_cast<long double>(now.tv_sec - processStart.tv_sec) +
                        static_cast<long double>(now.tv_nsec - processStart.tv_nsec) / 1e9L;
  if (seconds < 0) seconds = 0;
  return static_cast<uint64_t>(seconds * static_cast<long double>(kTicksPerSecond));
}

struct RealClock : ClockSource {
  uint16_t BiosClockTicks(bool& midnight) override {
    midnight = false;  // the tick count here does not restart at midnight
    return static_cast<uint16_t>(TicksSinceStart());
  }
  uint8_t DosHundredths() override {
    return static_cast<uint8_t>(KernelClock(CLOCK_REALTIME).tv_nsec / 10000000);
  }
  uint32_t BiosTickCounter() override { return static_cast<uint32_t>(TicksSinceStart()); }
};

RealClock realClock;
ClockSource* clockSource = &realClock;

// The second of the clock last turned into local time, and what it gave. The key is the clock's
// own second (faked or not), so midnight and a clock that jumps are seen at once.
time_t localSecond = -1;
std::tm localOfSecond{};
DosDate dateOfSecond{};

// The dates GetDate has answered from the last clock read without reading the clock again.
// Reading the clock is the costly part of the date (through libfaketime, in tests, more so than
// the read itself): the run asks for it once for each user, so only every kDatesPerClockRead-th
// asks. A walk that crosses midnight turns to the new date within that many users; a wait, and
// every read of the time of day, start the count again.
constexpr unsigned kDatesPerClockRead = 16;
unsigned datesFromLastRead = kDatesPerClockRead;

bool LocalNow(std::tm& local, long& nanoseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  nanoseconds = now.tv_nsec;
  datesFromLastRead = 0;
  if (now.tv_sec != localSecond) {
    const time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &localOfSecond) == nullptr) {
      localSecond = -1;
      return false;
    }
    localSecond = seconds;
    dateOfSecond = DosDate{static_cast<uint16_t>(localOfSecond.tm_year + 1900),
                           static_cast<uint8_t>(localOfSecond.tm_mon + 1), static_cast<uint8_t>(localOfSecond.tm_mday)};
  }
  local = localOfSecond;
  return true;
}

}  // namespace

DosDate GetDate() {
  if (fixedDateSet) return fixedDate;
  if (localSecond != -1 && ++datesFromLastRead < kDatesPerClockRead) return dateOfSecond;
  std::tm local{};
  long nanoseconds = 0;
  if (!LocalNow(local, nanoseconds)) return DosDate{1980, 1, 1};
  return dateOfSecond;
}

DosTime GetTime() {
  if (fixedTimeSet) return fixedTime;
  std::tm local{};
  long nanoseconds = 0;
  if (!LocalNow(local, nanoseconds)) return DosTime{0, 0, 0, 0};
  // A leap second shows as second 60; DOS has no such second.
  int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  return DosTime{static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
                 static_cast<uint8_t>(second), static_cast<uint8_t>(nanoseconds / 10000000)};
}

void SetFixedDateTime(const DosDate* date, const DosTime* time) {
  fixedDateSet = date != nullptr;
  if (date != nullptr) fixedDate = *date;
  fixedTimeSet = time != nullptr;
  if (time != nullptr) fixedTime = *time;
}

void SetClockSource(ClockSource* source) { clockSource = source != nullptr ? source : &realClock; }

uint16_t BiosClockTicks(bool& midnight) { return clockSource->BiosClockTicks(midnight); }
uint8_t DosHundredths() { return clockSource->DosHundredths(); }
uint32_t BiosTickCounter() { return clockSource->BiosTickCounter(); }
uint64_t MonotonicMilliseconds() { return clockSource->MonotonicMilliseconds(); }

uint64_t ClockSource::MonotonicMilliseconds() {
  const timespec now = KernelClock(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void DateMayHaveTurned() { datesFromLastRead = kDatesPerClockRead; }

void YieldProcessor() {
  DateMayHaveTurned();
  // sched_yield alone returns at once when nothing else is runnable, which would make a polling
  // wait spin; a short sleep hands the processor over for real.
  timespec pause{0, 500000};
  nanosleep(&pause, nullptr);
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  FlushScreen();
  DateMayHaveTurned();
  timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
