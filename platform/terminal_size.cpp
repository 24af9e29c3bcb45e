// The terminal's size as the kernel keeps it for the terminal (TIOCGWINSZ); a resize of the
// window updates it before SIGWINCH is sent.
#include "platform/terminal_size.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool TerminalSize(int& columns, int& rows) {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return false;
  if (size.ws_col == 0 || size.ws_row == 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

}  // namespace platform
