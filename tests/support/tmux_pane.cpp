// A program in a real terminal, through a tmux server of the test's own.
#include "tests/support/tmux_pane.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace testsupport {

namespace {

// WaitUntil reads this limit, and WaitFor goes through WaitUntil, so the one value bounds both
// waits.
constexpr auto kScreenTimeout = std::chrono::seconds(30);

}  // namespace

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  // The shell has no escape inside single quotes, so a quote in the text closes the word, adds \'
  // and opens it again. Dollar signs, spaces and backslashes need nothing, as they are literal
  // between the quotes.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The exit status is dropped: a command that fails, or a pipe that cannot be opened, yields
// whatever was read, possibly an empty string.
std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  return output;
}

bool TmuxPane::Available() { return std::system("tmux -V > /dev/null 2>&1") == 0; }

TmuxPane::TmuxPane(const std::string& shellCommand, const std::string& directory) {
  static int serial = 0;
  // The process id keeps test programs running side by side apart, the serial keeps apart the
  // panes of one process.
  socket_ = "glentaro-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  // The status line goes off before the session starts, so the pane has all 25 rows from the
  // first byte the program writes.
  CommandOutput(Tmux() + "-f /dev/null start-server \\; set-option -g status off \\; new-session -d -s pane -x 80 -y 25 " +
                (directory.empty() ? "" : "-c " + Quoted(directory) + " ") + Quoted(shellCommand) +
                " 2>&1");
}

TmuxPane::~TmuxPane() { CommandOutput(Tmux() + "kill-server 2>&1"); }

// The trailing space lets callers append a tmux command directly.
std::string TmuxPane::Tmux() const {
  return "env -u TMUX SHELL=/bin/sh LC_ALL=C.UTF-8 tmux -u -L " + socket_ + " ";
}

std::string TmuxPane::Capture(bool withColours) const {
  return CommandOutput(Tmux() + "capture-pane -p " + (withColours ? "-e " : "") + "-t pane 2>/dev/null");
}

bool TmuxPane::WaitFor(const std::string& text, std::chrono::milliseconds every) const {
  // The search sees rows separated by line breaks, so text that wraps from one row to the next is
  // not found.
  return WaitUntil([&] { return Capture().find(text) != std::string::npos; }, every);
}

bool TmuxPane::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds every) const {
  const auto end = std::chrono::steady_clock::now() + kScreenTimeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  // One last look, since the final sleep may run past the deadline while the screen changes.
  return done();
}

void TmuxPane::Keys(const std::string& keys) const {
  // The keys stay unquoted so that the shell splits them: "Right Enter" sends two keys.
  CommandOutput(Tmux() + "send-keys -t pane " + keys + " 2>&1");
}

std::string TmuxPane::Run(const std::string& arguments) const {
  return CommandOutput(Tmux() + arguments + " 2>/dev/null");
}

void TmuxPane::Type(const std::string& text) const {
  // With -l tmux looks up no key names, so "Enter" arrives as five letters.
  CommandOutput(Tmux() + "send-keys -t pane -l " + Quoted(text) + " 2>&1");
}

}  // namespace testsupport
