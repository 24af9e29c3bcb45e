// Test support: the real programs run under a fixed date (see program_runner.h).
#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace testsupport {

namespace {

// The whole of a file, then the file removed.
std::string TakeFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY);
  // ReadToEnd closes the descriptor; a file that cannot be opened gives an empty string.
  if (fd >= 0) text = ReadToEnd(fd);
  unlink(path.c_str());
  return text;
}

// A new empty file under /tmp for one stream of a run.
int NewCaptureFile(std::string& path) {
  char name[] = "/tmp/glentaro_run_XXXXXX";
  int fd = mkstemp(name);
  // Copied only now, because mkstemp writes the real name over the X's.
  path = name;
  return fd;
}

}  // namespace

std::string ProgramPath(Program program) {
  const char* bin = std::getenv("GLENTARO_BIN");
  const std::string root = bin != nullptr ? bin : GLENTARO_BINARY_DIR;
  return root + (program == Program::kGlentaro ? "/run/glentaro" : "/editor/glentcfg");
}

void ExecProgram(Program program, const ProgramRun& run) {
  // Setup failures leave with codes of their own: 97 for the directory, 96 for the size limit, 95
  // for the account and 98 for the exec.
  if (!run.dir.empty() && chdir(run.dir.c_str()) != 0) _exit(97);
  setenv("LD_PRELOAD", kFakeTimeLibrary, 1);
  setenv("FAKETIME", ("@" + run.when).c_str(), 1);
  setenv("TZ", "UTC", 1);
  unsetenv("SLBBS");
  // The sanitizer runtime must come first among the libraries unless told otherwise.
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::string asan = given != nullptr ? given : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  // Set after the defaults above, so a run can replace any of them, LD_PRELOAD and TZ included.
  for (const auto& [name, value] : run.env) setenv(name.c_str(), value.c_str(), 1);
  if (run.fileSizeLimit > 0) {
    signal(SIGXFSZ, SIG_IGN);   // kept across exec: the write fails with EFBIG instead
    const rlimit limit{static_cast<rlim_t>(run.fileSizeLimit), static_cast<rlim_t>(run.fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(96);
  }
  if (run.umask >= 0) umask(static_cast<mode_t>(run.umask));
  // The groups change before the user, since a process that has given up root may no longer change
  // them.
  if (run.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(run.gid)) != 0)) _exit(95);
  if (run.uid >= 0 && setuid(static_cast<uid_t>(run.uid)) != 0) _exit(95);
  std::string path = ProgramPath(program);
  // execv wants writable char pointers, so the arguments are copied; copies must not change once
  // argv points into its strings.
  std::vector<std::string> copies = run.args;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  // Reached only when execv fails. _exit keeps the forked child from running the test's exit
  // handlers or flushing its buffers a second time.
  _exit(98);
}

bool UnprivilegedAccount(int& uid, int& gid) {
  // Only root can switch to another account, so other users get false and uid and gid stay
  // untouched.
  if (geteuid() != 0) return false;
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return false;
  uid = static_cast<int>(nobody->pw_uid);
  gid = static_cast<int>(nobody->pw_gid);
  return true;
}

int WaitForProgram(pid_t pid, int limitSeconds, int* signal) {
  int status = 0;
  if (signal != nullptr) *signal = 0;
  // One look every 10 ms, a hundred to the second: a limit of 5 gives 500 looks. The result is the
  // exit code, -1 for an end by signal, or -2 when time ran out.
  for (int waited = 0; waited < limitSeconds * 100; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (signal != nullptr && WIFSIGNALED(status)) *signal = WTERMSIG(status);
      return -1;
    }
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  // The killed child is still waited for, or it would stay behind as a zombie.
  waitpid(pid, &status, 0);
  return -2;
}

ProgramResult RunProgram(Program program, const ProgramRun& run) {
  std::string outputPath, errorPath, inputPath;
  const int outputFd = NewCaptureFile(outputPath);
  // Without splitErrors both streams share one descriptor, so their output lands in one file in
  // the order written, and it must be closed only once below.
  const int errorFd = run.splitErrors ? NewCaptureFile(errorPath) : outputFd;
  int inputFd = -1;
  if (run.input.empty()) {
    inputFd = open("/dev/null", O_RDONLY);
  } else {
    // Input goes through a file, not a pipe, so all of it can be written before the program starts
    // without blocking.
    inputFd = NewCaptureFile(inputPath);
    if (write(inputFd, run.input.data(), run.input.size()) != static_cast<ssize_t>(run.input.size())) {
      close(inputFd);
      inputFd = -1;
    } else {
      // The child shares this file offset and would otherwise start reading at the end.
      lseek(inputFd, 0, SEEK_SET);
    }
  }
  ProgramResult result;
  // If any descriptor is missing nothing is forked, and exitCode keeps its default.
  const pid_t pid = outputFd >= 0 && errorFd >= 0 && inputFd >= 0 ? fork() : -1;
  if (pid == 0) {
    dup2(inputFd, 0);
    dup2(outputFd, 1);
    dup2(errorFd, 2);
    ExecProgram(program, run);
  }
  if (inputFd >= 0) close(inputFd);
  if (outputFd >= 0) close(outputFd);
  if (run.splitErrors && errorFd >= 0) close(errorFd);
  if (pid > 0) result.exitCode = WaitForProgram(pid, run.limitSeconds, &result.signal);
  // Read after the wait, when the program has written all it will.
  result.output = TakeFile(outputPath);
  if (run.splitErrors) result.errors = TakeFile(errorPath);
  if (!inputPath.empty()) unlink(inputPath.c_str());
  return result;
}

pid_t StartProgram(Program program, const ProgramRun& run, int& outputFd, int pipeBytes) {
  return StartChild([&] { ExecProgram(program, run); }, outputFd, pipeBytes);
}

pid_t StartChild(const std::function<void()>& body, int& outputFd, int pipeBytes) {
  int pipeFds[2];
  outputFd = -1;
  if (pipe(pipeFds) != 0) return -1;
  // A small pipe makes the child block sooner when the caller does not read.
  if (pipeBytes > 0) fcntl(pipeFds[1], F_SETPIPE_SZ, pipeBytes);
  std::fflush(nullptr);   // nothing of ours held in a buffer goes out again from the child
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[1]);
    body();
    // Reached only if body returns; the child must not go on into the test's own code.
    _exit(97);
  }
  // While the parent held this write end open, ReadToEnd would never see the end of the output.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return -1;
  }
  // The caller now owns the read end; ReadToEnd closes it.
  outputFd = pipeFds[0];
  return pid;
}

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return text;
}

}  // namespace testsupport
