// Tests of the program's end: exit steps, exit codes, fatal I/O errors, signal flags, HoldBreak.
#include "platform/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/child.h"

namespace {

using namespace platform;
using testsupport::ChildResult;
using testsupport::RunChild;

// The steps write their letter to the child's output.
void StepA() { std::fputs("A", stdout); }
void StepB() { std::fputs("B", stdout); }
void StepC() { std::fputs("C", stdout); }
void StepEndsAgain() {
  std::fputs("E", stdout);
  Terminate(9);
}
void StepToStderr() { std::fputs("[closed]", stderr); }

TEST(PlatformProgram, ExitStepsRunLastFirstAndOnce) {
  ChildResult plain = RunChild([] {
    AddExitStep(StepA);
    AddExitStep(StepB);
    AddExitStep(StepC);
    std::fputs("run:", stdout);
    Terminate(3);
  });
  EXPECT_EQ(plain.exitCode, 3);
  EXPECT_EQ(plain.output, "run:CBA");

  // A step that ends the program again: no step runs twice, the rest still run, and the later
  // end's code is the one the process ends with.
  ChildResult again = RunChild([] {
    AddExitStep(StepA);
    AddExitStep(StepEndsAgain);
    AddExitStep(StepC);
    Terminate(4);
  });
  EXPECT_EQ(again.exitCode, 9);
  EXPECT_EQ(again.output, "CEA");

  ChildResult none = RunChild([] { Terminate(0); });
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.output, "");
}

TEST(PlatformProgram, TerminateCodeSeenByParent) {
  for (int code : {0, 1, 2, 255}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Terminate(code);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), code);
  }
}

TEST(PlatformProgram, FatalIoErrorNamesTheErrorAndEndsWithIt) {
  struct Case {
    uint16_t error;
    const char* what;
    const char* message;
    int exitCode;
  };
  const Case cases[] = {
      {39, "writing GLENTARO.LOG", "I/O error 39 writing GLENTARO.LOG\n", 39},
      {5, "writing USERS.TXT", "I/O error 5 writing USERS.TXT\n", 5},
      {0, "", "I/O error 0\n", 1},        // never a clean end
      {300, "x", "I/O error 300 x\n", 255},  // more than the exit status can carry
  };
  for (const Case& c : cases) {
    ChildResult result = RunChild([&] {
      AddExitStep(StepToStderr);
      std::fputs("pending", stdout);  // buffered output is not lost
      FatalIoError(c.error, c.what);
    });
    EXPECT_EQ(result.exitCode, c.exitCode) << c.message;
    EXPECT_EQ(result.output, std::string("pending[closed]") + c.message);
  }
}

TEST(PlatformProgram, SignalsOnlySetTheFlag) {
  struct sigaction oldInt = {}, oldTerm = {}, oldHup = {};
  sigaction(SIGINT, nullptr, &oldInt);
  sigaction(SIGTERM, nullptr, &oldTerm);
  sigaction(SIGHUP, nullptr, &oldHup);
  InstallSignalHandlers();
  ClearPendingSignal();
  EXPECT_EQ(PendingSignal(), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(PendingSignal(), SIGTERM);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);  // Ctrl-Break does not hide the request to end
  EXPECT_EQ(PendingSignal(), SIGTERM);
  ClearPendingSignal();
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(PendingSignal(), SIGINT);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_EQ(PendingSignal(), SIGHUP);
  ClearPendingSignal();
  EXPECT_EQ(PendingSignal(), 0);

  // A write into a pipe nobody reads fails instead of killing the program.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  errno = 0;
  EXPECT_EQ(write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);
  signal(SIGPIPE, SIG_DFL);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
}

// A program waiting in a read (a key) is woken by the signal instead of sleeping on.
TEST(PlatformProgram, SignalInterruptsAWaitingRead) {
  int keys[2];
  int ready[2];
  ASSERT_EQ(pipe(keys), 0);
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    InstallSignalHandlers();
    if (write(ready[1], "R", 1) != 1) _exit(98);
    char key = 0;
    ssize_t got = read(keys[0], &key, 1);
    _exit(got < 0 && errno == EINTR ? PendingSignal() : 99);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // The child may not be in its read yet when a signal comes; it is sent until the child ends.
  int status = 0;
  pid_t done = 0;
  for (int attempt = 0; attempt < 6000 && done == 0; ++attempt) {
    kill(pid, SIGTERM);
    usleep(10000);
    done = waitpid(pid, &status, WNOHANG);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_EQ(done, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
  close(keys[0]);
  close(keys[1]);
  close(ready[0]);
  close(ready[1]);
}

TEST(PlatformProgram, HoldBreakAndEnvironment) {
  EXPECT_FALSE(BreakHeld());
  HoldBreak(true);
  EXPECT_TRUE(BreakHeld());
  HoldBreak(false);
  EXPECT_FALSE(BreakHeld());

  setenv("GLENTARO_TEST_VALUE", "C:\\BBS", 1);
  EXPECT_EQ(GetEnv("GLENTARO_TEST_VALUE"), "C:\\BBS");
  unsetenv("GLENTARO_TEST_VALUE");
  EXPECT_EQ(GetEnv("GLENTARO_TEST_VALUE"), "");
}

}  // namespace
