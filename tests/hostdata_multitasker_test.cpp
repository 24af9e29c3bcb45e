// Waits on the three PC clocks, driven by a scripted clock (also for the TimerMethods that name
// none of them), the tests' switch that skips every wait, and the host calendar's next day.
#include <gtest/gtest.h>

#include <vector>

#include "hostdata/multitasker.h"
#include "platform/clock.h"
#include "platform/screen.h"

namespace {

// Answers the scripted readings one after the other, on whichever clock the wait uses. Running
// past the script is a failure of the test (the wait went on longer than it should); the
// readings then jump far ahead so that no wait can hang.
class ScriptedClock : public platform::ClockSource {
 public:
  explicit ScriptedClock(std::vector<uint32_t> readings) : readings_(std::move(readings)) {}
  uint16_t BiosClockTicks(bool& midnight) override {
    midnight = false;
    return static_cast<uint16_t>(Next());
  }
  uint8_t DosHundredths() override { return static_cast<uint8_t>(Next()); }
  uint32_t BiosTickCounter() override { return Next(); }
  size_t reads() const { return reads_; }
  bool overran() const { return reads_ > readings_.size(); }

 private:
  uint32_t Next() {
    ++reads_;
    if (reads_ <= readings_.size()) return readings_[reads_ - 1];
    return static_cast<uint32_t>(reads_ * 40);   // hundredths differ, ticks climb fast
  }
  std::vector<uint32_t> readings_;
  size_t reads_ = 0;
};

struct DelayCase {
  const char* what;
  uint8_t method;
  int16_t ticks;
  std::vector<uint32_t> readings;   // the wait must end exactly on the last one
};

class HostdataDelay : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetClockSource(nullptr);
    hostdata::SkipDelaysForTest(false);
    hostdata::DelayMethod = 1;
  }
};

// A pause for a person sleeps on a terminal without watching any clock, and in plain output,
// where nobody sees it, does not wait at all (a pause of half an hour there would hang the test).
TEST_F(HostdataDelay, PauseSleepsOnATerminalAndIsLeftOutOfPlainOutput) {
  ScriptedClock clock({});
  platform::SetClockSource(&clock);
  std::string output;
  for (bool terminal : {false, true}) {
    platform::ScreenReset(terminal, &output);
    hostdata::Pause(terminal ? 1 : 32767);
    EXPECT_EQ(clock.reads(), 0u) << (terminal ? "terminal" : "plain output");
  }
  platform::ScreenReset(false, nullptr);
}

TEST_F(HostdataDelay, EndsExactlyWhenTheBudgetIsSpent) {
  const DelayCase cases[] = {
      // DOS clock: 9 ticks are 49 hundredths, counted from the first change of the reading.
      {"dos clock budget 49", 1, 9, {10, 10, 11, 20, 30, 40, 50, 59, 60}},
      // Across a full second: 98 then 03 counts 5, the whole budget of one tick.
      {"dos clock across a second", 1, 1, {97, 98, 3}},
      {"dos clock across a second, budget 11", 1, 2, {95, 96, 98, 3, 7}},  // 2 + 5 + 4
      // BIOS clock service: ticks counted modulo 65536, so the 16-bit wrap counts right.
      {"bios clock", 0, 9, {100, 100, 101, 105, 110}},
      {"bios clock over the 16-bit wrap", 0, 9, {65533, 65534, 65535, 2, 7}},
      // Midnight resets the count (its low 16 bits stand near 175 then): the difference modulo
      // 65536 exceeds any budget.
      {"bios clock across midnight", 0, 32767, {170, 171, 175, 3}},
      // BIOS tick counter: until the count reaches the first edge plus n.
      {"tick counter", 2, 9, {500, 501, 505, 509, 510}},
      // The counter drops at midnight: the wait ends instead of waiting for it to climb back.
      {"tick counter across midnight", 2, 9, {1572000, 1572001, 1572005, 2}},
  };
  for (const DelayCase& c : cases) {
    ScriptedClock clock(c.readings);
    platform::SetClockSource(&clock);
    hostdata::DelayMethod = c.method;
    hostdata::Delay(c.ticks);
    EXPECT_EQ(clock.reads(), c.readings.size()) << c.what;
    EXPECT_FALSE(clock.overran()) << c.what;
  }
}

// A TimerMethod that names no clock still waits, on the tick counter: a Delay that returned at
// once would let the 46 lock attempts of a retry pass while another node holds the lock.
TEST_F(HostdataDelay, MethodsThatNameNoClockWaitOnTheTickCounter) {
  for (uint8_t method : {3, 4, 200, 255}) {
    ScriptedClock clock({500, 501, 505, 509, 510});
    platform::SetClockSource(&clock);
    hostdata::DelayMethod = method;
    hostdata::Delay(9);
    EXPECT_EQ(clock.reads(), 5u) << int(method);
    EXPECT_FALSE(clock.overran()) << int(method);
  }
}

// The tests' switch: no clock is read on any method, the host's TimerMethod does not undo it,
// and once it is off every wait is back.
TEST_F(HostdataDelay, TheTestSwitchSkipsEveryWaitUntilItIsOff) {
  hostdata::SkipDelaysForTest(true);
  for (uint8_t method : {0, 1, 2, 3, 255}) {
    ScriptedClock clock({});
    platform::SetClockSource(&clock);
    hostdata::DelayMethod = method;
    hostdata::Delay(9);
    EXPECT_EQ(clock.reads(), 0u) << int(method);
  }
  hostdata::DetectMultitasker();
  ScriptedClock untouched({});
  platform::SetClockSource(&untouched);
  hostdata::Delay(9);
  EXPECT_EQ(untouched.reads(), 0u);

  hostdata::SkipDelaysForTest(false);
  ScriptedClock clock({10, 11, 60});
  platform::SetClockSource(&clock);
  hostdata::Delay(9);   // DOS clock, as detection left it
  EXPECT_EQ(clock.reads(), 3u);
}

TEST_F(HostdataDelay, DetectionFindsPlainDosAndWaitsOnTheDosClock) {
  hostdata::MultitaskerKind = 5;
  hostdata::UseReleaseCall = false;
  hostdata::DelayMethod = 3;
  hostdata::DetectMultitasker();
  EXPECT_EQ(hostdata::MultitaskerKind, 0);
  EXPECT_TRUE(hostdata::UseReleaseCall);
  EXPECT_EQ(hostdata::DelayMethod, 1);

  ScriptedClock clock({10, 11, 60});
  platform::SetClockSource(&clock);
  hostdata::Delay(9);
  EXPECT_EQ(clock.reads(), 3u);
  hostdata::GiveUpTimeSlice();   // hands the processor back and returns
}

TEST(HostdataAdvanceDate, NextDayInTheHostCalendar) {
  struct Case {
    hostdata::PackedDate from, to;
  };
  const Case cases[] = {
      {{96, 2, 28}, {96, 2, 29}},
      {{96, 2, 29}, {96, 3, 1}},
      {{95, 2, 28}, {95, 3, 1}},
      {{99, 12, 31}, {0, 1, 1}},
      {{0, 2, 28}, {0, 2, 29}},    // 2000 is a leap year
      {{24, 2, 29}, {24, 3, 1}},
      {{26, 4, 30}, {26, 5, 1}},
      {{26, 12, 21}, {26, 12, 22}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostdata::AdvanceDate(c.from), c.to)
        << int(c.from.year) << "-" << int(c.from.month) << "-" << int(c.from.day);
  }
}

}  // namespace
