// Multitasker detection, time-slice release and waits by clock ticks.
//
// None of the PC multitaskers exists here: DetectMultitasker finds kind 0 and GiveUpTimeSlice
// hands the processor to the other processes. Delay waits n ticks on the clock that the host's
// TimerMethod names, with the arithmetic of the PC clocks (platform/clock.h):
//   0 BIOS clock service, 1 DOS clock (hundredths), 2 and every other value BIOS tick counter.
// On the PC a TimerMethod beyond 2 named no clock and Delay did not wait at all; here that would
// turn the 46 waits of a lock retry into a few microseconds and a busy node into a LOCK error,
// so every Delay waits, whatever the host's setting.
#pragma once

#include <cstdint>

#include "hostdata/dates.h"

namespace hostdata {

extern uint8_t MultitaskerKind;   // 0 DOS, 1 DoubleDos, 2 DesqView, 3 Windows, 4 Windows/386, 5 OS/2
extern bool UseReleaseCall;
extern uint8_t DelayMethod;       // 1 at start, then TimerMethod

void DetectMultitasker();
void GiveUpTimeSlice();
void Delay(int16_t ticks);

// A pause for a person to read the screen: about ticks clock ticks asleep on a terminal, none at
// all in plain output, where nobody sees it. Skipped with the delays of the tests.
void Pause(int16_t ticks);

// For tests: while on, Delay and Pause return at once without reading any clock, whatever
// DelayMethod says (OpenHostFiles does not change it). Off at start.
void SkipDelaysForTest(bool skip);

// The date one day after d, with the host's calendar (February has 29 days in years divisible
// by four). The midnight flag that called for it on the PC never occurs here, and the system
// clock is never set.
PackedDate AdvanceDate(PackedDate d);

}  // namespace hostdata
