// glentaro /READ (see read_command.h).
#include "run/read_command.h"

#include <cstdio>
#include <vector>

#include "console/command_line.h"
#include "console/console.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "platform/cp437.h"
#include "platform/dos_file.h"
#include "platform/exit_codes.h"
#include "platform/failure.h"
#include "platform/keyboard.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "platform/terminal_size.h"
#include "posting/posting.h"
#include "posting/read_messages.h"
#include "run/run_log.h"

namespace run {

namespace {

// Splits the /READ value into a subboard and an optional message number, gets the list or the one
// message from the posting layer, and prints it. ReadMessages gathers all output lines in memory;
// the host files are closed and the terminal restored before ShowLines prints the first. A refusal
// or failure on the way ends in an exit code with no part of the listing shown.
constexpr const char* kMorePrompt = "-- More: Enter or Space for the next page, Q to stop --";

// Keeps the last two digits, so 7 gives 07 and 123 gives 23; value must not be negative.
std::string TwoDigits(int value) {
  return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

std::vector<std::string> ListLines(const std::string& sub, const std::vector<posting::StoredMessage>& messages) {
  std::vector<std::string> lines;
  lines.push_back(messages.empty() ? "Subboard " + sub + " holds no messages."
                                   : "Subboard " + sub + ": the newest " + std::to_string(messages.size()) +
                                         (messages.size() == 1 ? " message" : " messages") + ", newest first");
  if (messages.empty()) return lines;
  lines.push_back("Number  Date      From                  To                    Subject");
  for (const posting::StoredMessage& m : messages) {
    // The subject comes last and is not fitted to a width, so a long one stays whole without
    // pushing other columns aside.
    lines.push_back(console::RightAligned(std::to_string(m.number), 6) + "  " +
                    console::Fitted(hostdata::DateWords(m.date), 8) + "  " + console::Fitted(m.from, 20) + "  " +
                    console::Fitted(m.to, 20) + "  " + m.subject);
  }
  return lines;
}

std::vector<std::string> MessageLines(const std::string& sub, const posting::StoredMessage& m) {
  std::vector<std::string> lines = {
      "Message " + std::to_string(m.number) + " on " + sub + ", posted " + hostdata::DateWords(m.date) + " " +
          TwoDigits(m.time.hour) + ":" + TwoDigits(m.time.minute),
      "From:    " + m.from,
      "To:      " + m.to,
      "Subject: " + m.subject,
      "",
  };
  for (const std::string& line : m.lines) lines.push_back(WithoutColourCodes(line));
  return lines;
}

// The lines on standard output in UTF-8; on a terminal a page at a time.
void ShowLines(const std::vector<std::string>& lines) {
  int columns = 0, rows = 0;
  const bool paged = platform::TerminalSize(columns, rows) && rows > 2;
  if (paged) platform::KeyboardInit();
  // One row is kept for the prompt: 24 rows show 23 lines a page, so 60 lines pause before
  // lines[23] and lines[46]. The rows > 2 test above also keeps perPage from being zero in the
  // modulo below.
  const size_t perPage = paged ? static_cast<size_t>(rows - 1) : lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (paged && i > 0 && i % perPage == 0) {
      std::fputs(kMorePrompt, stdout);
      // The prompt has no newline, so without the flush it could stay in the buffer while ReadKey
      // waits.
      std::fflush(stdout);
      uint8_t key = 0;
      do {
        key = platform::ReadKey();
      } while (key != '\r' && key != ' ' && key != 'q' && key != 'Q' && key != 27);
      // Blanks the prompt and returns to the start of its row, also before a stop, so what is
      // written next begins on a clean row.
      std::fputs(("\r" + std::string(std::char_traits<char>::length(kMorePrompt), ' ') + "\r").c_str(), stdout);
      if (key == 'q' || key == 'Q' || key == 27) break;
    }
    std::fputs((platform::Cp437ToUtf8(lines[i]) + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
}

// The line that says why nothing is shown; the exit code of the end. After the program's failure
// the driver says why it ends.
int Refuse(const std::string& line) {
  if (!platform::FailurePending()) platform::WriteFailureLine(line);
  return platform::kExitRefused;
}

}  // namespace

int ReadMessages(const std::string& value) {
  std::string sub = value;
  int32_t number = 0;
  const size_t colon = value.find(':');
  if (colon != std::string::npos) {
    sub = value.substr(0, colon);
    const std::string digits = value.substr(colon + 1);
    // Nine digits at most: stol cannot throw, and the largest value, 999999999, fits an int32_t. A
    // sign or a second colon is refused here too.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
      console::RefuseArgument("glentaro", "/READ=" + value, "/READ= takes a subboard, or SUB:N, in");
      return platform::kExitRefused;
    }
    // A number of 0, as in GENERAL:0, lists the subboard just as no number does.
    number = static_cast<int32_t>(std::stol(digits));
  }
  sub = console::UpperCase(sub);
  // Tested after the split, so :12 is refused as well as an empty value.
  if (sub.empty()) {
    console::RefuseArgument("glentaro", "/READ=" + value, "/READ= takes a subboard, or SUB:N, in");
    return platform::kExitRefused;
  }
  // Reading writes nothing: the file layer refuses any write that would slip through.
  platform::SetWritesRefused(true);
  if (!hostdata::OpenHostFiles(1 | 2)) {
    if (platform::FailurePending()) return platform::kExitRefused;
    platform::WriteFailureLine("Error -- Problem Opening SL data files!");
    return Refuse(hostdata::OpenFailureLine());
  }
  std::string why;
  std::vector<std::string> lines;
  if (number == 0) {
    std::vector<posting::StoredMessage> messages;
    if (!posting::ListMessages(sub, kReadListCount, messages, why)) return Refuse(why);
    lines = ListLines(sub, messages);
  } else {
    posting::StoredMessage message;
    if (!posting::ReadOneMessage(sub, number, message, why)) return Refuse(why);
    lines = MessageLines(sub, message);
  }
  // Closed before anything is shown, so a reader who lingers at the page prompt does not keep the
  // host files open.
  hostdata::CloseHostFiles();
  if (platform::FailurePending()) return platform::kExitHostFile;   // the driver says why
  platform::RestoreTerminal();
  ShowLines(lines);
  return platform::kExitNormal;
}

}  // namespace run
