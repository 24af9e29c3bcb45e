// Tests of the date, time and tick sources.
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using namespace platform;

TEST(PlatformClock, FixedDateTimeAndBack) {
  DosDate date{1996, 2, 28};
  DosTime time{23, 59, 58, 99};
  SetFixedDateTime(&date, &time);
  DosDate gotDate = GetDate();
  DosTime gotTime = GetTime();
  EXPECT_EQ(gotDate.year, 1996);
  EXPECT_EQ(gotDate.month, 2);
  EXPECT_EQ(gotDate.day, 28);
  EXPECT_EQ(gotTime.hour, 23);
  EXPECT_EQ(gotTime.minute, 59);
  EXPECT_EQ(gotTime.second, 58);
  EXPECT_EQ(gotTime.hundredths, 99);

  SetFixedDateTime(nullptr, nullptr);
  gotDate = GetDate();
  gotTime = GetTime();
  EXPECT_GE(gotDate.month, 1);
  EXPECT_LE(gotDate.month, 12);
  EXPECT_GE(gotDate.day, 1);
  EXPECT_LE(gotDate.day, 31);
  EXPECT_LE(gotTime.hour, 23);
  EXPECT_LE(gotTime.minute, 59);
  EXPECT_LE(gotTime.second, 59);
  EXPECT_LE(gotTime.hundredths, 99);
}

// Run under libfaketime (started by FollowsFakedLocalTime): the date and time are the faked
// ones, and the ticks still advance.
TEST(PlatformClock, UnderFaketime) {
  if (std::getenv("GLENTARO_EXPECT_FAKED") == nullptr) GTEST_SKIP() << "started by FollowsFakedLocalTime";
  DosDate date = GetDate();
  DosTime time = GetTime();
  EXPECT_EQ(date.year, 2026);
  EXPECT_EQ(date.month, 12);
  EXPECT_EQ(date.day, 21);
  EXPECT_EQ(time.hour, 10);
  EXPECT_EQ(time.minute, 30);
  uint32_t before = BiosTickCounter();
  SleepMilliseconds(120);
  EXPECT_GE(BiosTickCounter(), before + 2);
}

// Run under libfaketime a second before midnight: the date, worked out once for every second
// of the clock, turns at midnight and not a second later.
TEST(PlatformClock, AcrossMidnightUnderFaketime) {
  if (std::getenv("GLENTARO_EXPECT_FAKED") == nullptr) GTEST_SKIP() << "started by FollowsFakedLocalTime";
  DosDate date = GetDate();
  EXPECT_TRUE(date.day == 21 || date.day == 22) << int(date.day);
  DosTime time = GetTime();
  for (int waits = 0; waits < 100 && date.day == 21; ++waits) {   // a guard only, against a hang
    SleepMilliseconds(20);
    date = GetDate();
    time = GetTime();
  }
  EXPECT_EQ(date.year, 2026);
  EXPECT_EQ(date.month, 12);
  EXPECT_EQ(date.day, 22);
  EXPECT_EQ(time.hour, 0);
  EXPECT_EQ(time.minute, 0);
  // Within the same second the time of day is the date's: never 23:59 of the day before.
  EXPECT_EQ(GetDate().day, 22);
  EXPECT_EQ(GetTime().hour, 0);
}

// Run under libfaketime a second before midnight, asking for the date alone (no time of day, no
// wait of the platform's, either of which reads the clock at once): the dates answered from an
// earlier read of the clock turn too, and stay turned.
TEST(PlatformClock, DateAloneTurnsAtMidnightUnderFaketime) {
  if (std::getenv("GLENTARO_EXPECT_FAKED") == nullptr) GTEST_SKIP() << "started by FollowsFakedLocalTime";
  DosDate date = GetDate();
  EXPECT_TRUE(date.day == 21 || date.day == 22) << int(date.day);
  for (int asks = 0; asks < 2000 && date.day == 21; ++asks) {   // a guard only, against a hang
    usleep(2000);
    date = GetDate();
  }
  EXPECT_EQ(date.day, 22);
  for (int asks = 0; asks < 100; ++asks) EXPECT_EQ(GetDate().day, 22);
  EXPECT_EQ(GetTime().hour, 0);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(PlatformClock, FollowsFakedLocalTime) {
  if (std::getenv("GLENTARO_EXPECT_FAKED") != nullptr) GTEST_SKIP();
  // libfaketime preloaded into a sanitizer build hangs at start-up.
  if (kSanitized) GTEST_SKIP() << "not with the address sanitizer";
  const char* library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (access(library, R_OK) != 0) GTEST_SKIP() << "faketime not installed";
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  struct Case {
    const char* when;
    const char* filter;
  } cases[] = {{"2026-12-21 10:30:00", "--gtest_filter=PlatformClock.UnderFaketime"},
               {"2026-12-21 23:59:59", "--gtest_filter=PlatformClock.AcrossMidnightUnderFaketime"},
               {"2026-12-21 23:59:59", "--gtest_filter=PlatformClock.DateAloneTurnsAtMidnightUnderFaketime"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setpgid(0, 0);
      setenv("GLENTARO_EXPECT_FAKED", "1", 1);
      setenv("TZ", "UTC", 1);
      // The library is preloaded directly: the faketime wrapper names a semaphore after its
      // process id and refuses to start when a killed wrapper left one of that name behind.
      setenv("LD_PRELOAD", library, 1);
      setenv("FAKETIME", (std::string("@") + c.when).c_str(), 1);
      execl(self, self, c.filter, static_cast<char*>(nullptr));
      _exit(127);
    }
    // The limit only guards against a hang, it measures nothing.
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 6000 && done == 0; ++waited) {
      done = waitpid(pid, &status, WNOHANG);
      if (done == 0) usleep(10000);
    }
    if (done == 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_EQ(done, pid) << "hung under faketime";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(PlatformClock, TicksAdvanceOnTheMonotonicClock) {
  uint32_t first = BiosTickCounter();
  bool midnight = true;
  uint16_t low = BiosClockTicks(midnight);
  uint32_t second = BiosTickCounter();
  EXPECT_FALSE(midnight);
  EXPECT_LE(first, second);
  // The BIOS clock service's count is the low 16 bits of the same ticks.
  EXPECT_LE(static_cast<uint16_t>(low - static_cast<uint16_t>(first)),
            static_cast<uint16_t>(second - first));
  // 120 ms are at least 2.18 ticks, however slow the machine.
  SleepMilliseconds(120);
  EXPECT_GE(BiosTickCounter(), second + 2);
  for (int i = 0; i < 50; ++i) {
    EXPECT_LT(DosHundredths(), 100);
    YieldProcessor();
  }
}

struct FakeClock : ClockSource {
  uint16_t bios = 0xFFFE;
  uint8_t hundredths = 98;
  uint32_t counter = 123456;
  int calls = 0;
  uint16_t BiosClockTicks(bool& midnight) override {
    ++calls;
    midnight = true;
    return bios;
  }
  uint8_t DosHundredths() override {
    ++calls;
    return hundredths;
  }
  uint32_t BiosTickCounter() override {
    ++calls;
    return counter;
  }
};

TEST(PlatformClock, FakeSourceReplacesAllThree) {
  FakeClock fake;
  SetClockSource(&fake);
  bool midnight = false;
  EXPECT_EQ(BiosClockTicks(midnight), 0xFFFE);
  EXPECT_TRUE(midnight);
  EXPECT_EQ(DosHundredths(), 98);
  EXPECT_EQ(BiosTickCounter(), 123456u);
  fake.counter = 7;
  EXPECT_EQ(BiosTickCounter(), 7u);
  EXPECT_EQ(fake.calls, 4);
  SetClockSource(nullptr);
  BiosClockTicks(midnight);
  EXPECT_FALSE(midnight);
  EXPECT_EQ(fake.calls, 4);
}

extern "C" void IgnoreAlarm(int) {}

// A signal in the middle of a sleep does not cut it short.
TEST(PlatformClock, SleepLastsThroughSignals) {
  struct sigaction action = {}, old = {};
  action.sa_handler = IgnoreAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: nanosleep sees EINTR
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  itimerval timer = {};
  timer.it_value.tv_usec = 20000;
  timer.it_interval.tv_usec = 20000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  auto start = std::chrono::steady_clock::now();
  SleepMilliseconds(150);
  auto slept = std::chrono::steady_clock::now() - start;
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 150);
}

}  // namespace
