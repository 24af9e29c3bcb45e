// Test support: a program in a real terminal. A tmux server of its own (its own socket, no
// configuration of the caller's, never nested in the caller's tmux) runs one shell command in
// an 80 by 25 pane; keys are sent as a person types them and the screen is read back with
// capture-pane. The server is killed at the end of the scope.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// The output of a shell command (its standard output only).
std::string CommandOutput(const std::string& command);
// Text as one word of a shell command, in single quotes: 'it'\''s'.
std::string Quoted(const std::string& text);

class TmuxPane {
 public:
  static bool Available();   // tmux is installed

  // Starts shellCommand (run by /bin/sh) in directory (the current one when empty).
  explicit TmuxPane(const std::string& shellCommand, const std::string& directory = "");
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // What the pane shows, one line per row; with colours, as tmux's escape sequences.
  std::string Capture(bool withColours = false) const;
  static constexpr std::chrono::milliseconds kLookEvery{20};
  // Waits until the screen shows text, or until done answers true, looking again every so
  // often (a benchmark timing a screen looks more often); the limit only guards against a hang.
  // False when it never happened.
  bool WaitFor(const std::string& text, std::chrono::milliseconds every = kLookEvery) const;
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds every = kLookEvery) const;

  // Named keys of tmux, one argument each: "Right", "DC", "Escape", "Enter", "F2", "BSpace".
  void Keys(const std::string& keys) const;
  // Text typed as it stands.
  void Type(const std::string& text) const;
  // Any other tmux command on this server (e.g. "list-panes -F '#{pane_pid}'"): its output.
  std::string Run(const std::string& arguments) const;

 private:
  std::string Tmux() const;
  std::string socket_;
};

}  // namespace testsupport
