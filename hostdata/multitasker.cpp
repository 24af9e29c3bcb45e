// Multitasker detection, giving up time slices, and waits counted in clock ticks.
//
// No PC multitasker exists here, so detection finds plain DOS and a time slice is handed back to
// the system's scheduler. Delay keeps the arithmetic of the three PC clocks the host's
// TimerMethod chooses from; each first waits for the next clock edge without giving up time, so
// a wait of n ticks lasts between n and n + 1 ticks. A TimerMethod that names none of the three
// waits on the tick counter: a Delay that does not wait would let the lock retries of the shared
// files run out while another node still holds the lock.
#include "hostdata/multitasker.h"

#include "platform/clock.h"
#include "platform/screen.h"

namespace hostdata {

uint8_t MultitaskerKind = 0;
bool UseReleaseCall = true;
uint8_t DelayMethod = 1;

namespace {

bool SkipDelays = false;

// Method 0: the BIOS clock service, low 16 bits of the tick count. A reading after midnight
// lies far below the one before, its difference modulo 65536 exceeds any budget, and the wait
// ends there.
void DelayOnBiosClock(int32_t ticks) {
  bool midnight = false;
  uint16_t first = platform::BiosClockTicks(midnight);
  uint16_t prev = first;
  while (prev == first) prev = platform::BiosClockTicks(midnight);
  do {
    GiveUpTimeSlice();
    uint16_t now = platform::BiosClockTicks(midnight);
    ticks -= static_cast<uint16_t>(now - prev);
    prev = now;
  } while (ticks > 0);
}

// Method 1: the hundredths of the DOS time, 5.5 hundredths for every tick.
void DelayOnDosClock(int32_t ticks) {
  int32_t budget = 5 * ticks + ticks / 2;
  uint8_t first = platform::DosHundredths();
  uint8_t prev = first;
  while (prev == first) prev = platform::DosHundredths();
  do {
    GiveUpTimeSlice();
    uint8_t now = platform::DosHundredths();
    budget -= now >= prev ? now - prev : 100 - prev + now;
    prev = now;
  } while (budget > 0);
}

// Method 2: the 32-bit tick counter. The BIOS resets it at midnight; a count that drops ends
// the wait rather than waiting for it to climb back to the target.
void DelayOnTickCounter(int32_t ticks) {
  uint32_t first = platform::BiosTickCounter();
  uint32_t start = first;
  while (start == first) start = platform::BiosTickCounter();
  int64_t target = static_cast<int64_t>(start) + ticks;
  uint32_t prev = start;
  for (;;) {
    GiveUpTimeSlice();
    uint32_t now = platform::BiosTickCounter();
    if (now < prev || static_cast<int64_t>(now) >= target) return;
    prev = now;
  }
}

}  // namespace

void DetectMultitasker() {
  MultitaskerKind = 0;
  UseReleaseCall = true;
  DelayMethod = 1;
}

void GiveUpTimeSlice() { platform::YieldProcessor(); }

void Delay(int16_t ticks) {
  // What the screen holds back goes out before the wait, not after it.
  platform::FlushScreen();
  if (SkipDelays) return;
  switch (DelayMethod) {
    case 0: DelayOnBiosClock(ticks); break;
    case 1: DelayOnDosClock(ticks); break;
    default: DelayOnTickCounter(ticks); break;   // 2, and the values that name no clock
  }
}

void Pause(int16_t ticks) {
  if (SkipDelays || !platform::DrawsOnTerminal()) {
    platform::FlushScreen();
    return;
  }
  platform::SleepMilliseconds(static_cast<int>(ticks * 1000.0 / platform::kTicksPerSecond));
}

void SkipDelaysForTest(bool skip) { SkipDelays = skip; }

PackedDate AdvanceDate(PackedDate d) {
  static const uint8_t kMonthLength[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint8_t length = (d.month >= 1 && d.month <= 12) ? kMonthLength[d.month] : 31;
  if (d.month == 2) length = d.year % 4 == 0 ? 29 : 28;
  PackedDate next = d;
  next.day = static_cast<uint8_t>(d.day + 1);
  if (next.day > length) {
    next.day = 1;
    next.month = static_cast<uint8_t>(d.month + 1);
    if (next.month > 12) {
      next.month = 1;
      next.year = static_cast<uint8_t>((d.year + 1) % 100);
    }
  }
  return next;
}

}  // namespace hostdata
