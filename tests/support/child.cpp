// Test support: a test body in a forked child, its output and exit code read by the parent.
#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/failure.h"
#include "platform/program.h"

namespace testsupport {

ChildResult RunChild(const std::function<void()>& body, const std::string& workDir, int limitSeconds) {
  ChildResult result;
  char outputPath[] = "/tmp/glentaro_child_XXXXXX";
  int outputFd = mkstemp(outputPath);
  if (outputFd < 0) {
    result.output = "mkstemp failed";
    return result;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outputFd, 1);
    dup2(outputFd, 2);
    close(outputFd);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(99);
    body();
    // A failure the body's layers kept ends the child as a program's driver ends it.
    if (platform::FailurePending()) platform::EndWithFailure(platform::PendingFailure());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  int status = 0;
  bool ended = false;
  if (pid > 0) {
    // Polls with short sleeps: the limit only guards against a child that never ends.
    for (long waited = 0; waited < static_cast<long>(limitSeconds) * 100; ++waited) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        ended = true;
        break;
      }
      timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timedOut = true;
    }
  }
  if (pid > 0 && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (pid > 0 && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  lseek(outputFd, 0, SEEK_SET);
  char chunk[4096];
  ssize_t got;
  while ((got = read(outputFd, chunk, sizeof chunk)) > 0) result.output.append(chunk, static_cast<size_t>(got));
  close(outputFd);
  unlink(outputPath);
  return result;
}

}  // namespace testsupport
