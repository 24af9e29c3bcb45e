// The keyboard in the BIOS model: raw terminal input decoded into characters and scan codes.
//
// Escape sequences decoded (xterm, tmux, screen, the Linux console; normal and application
// cursor-key modes; modifier parameters such as ESC [ 1 ; 5 A are accepted and dropped):
//   Up    ESC [ A   ESC O A        72      Insert  ESC [ 2 ~                  82
//   Down  ESC [ B   ESC O B        80      Delete  ESC [ 3 ~                  83
//   Right ESC [ C   ESC O C        77      PgUp    ESC [ 5 ~                  73
//   Left  ESC [ D   ESC O D        75      PgDn    ESC [ 6 ~                  81
//   Home  ESC [ H   ESC O H   ESC [ 1 ~   ESC [ 7 ~                           71
//   End   ESC [ F   ESC O F   ESC [ 4 ~   ESC [ 8 ~                           79
//   F1..F4   ESC O P .. ESC O S,  ESC [ 11 ~ .. ESC [ 14 ~,  ESC [ [ A .. ESC [ [ D   59..62
//   F5       ESC [ 15 ~,  ESC [ [ E                                                   63
//   F6..F10  ESC [ 17 ~  ESC [ 18 ~  ESC [ 19 ~  ESC [ 20 ~  ESC [ 21 ~                64..68
//   F11 F12  ESC [ 23 ~  ESC [ 24 ~                                                   133 134
//   keypad Enter in application mode  ESC O M                                         13
// Other escape sequences are swallowed whole. An ESC with no further byte within 30 ms is the
// Esc key (27); ESC followed by anything else is the Esc key, and the rest a key of its own.
// Single bytes: 127 and 8 are Backspace (8), CR and LF are Enter (13), 0 is Ctrl-@ (0, 3);
// a UTF-8 character arrives as its code page 437 byte, "?" when it has none.
//
// Raw mode (no echo, no line editing, no signals from Ctrl-C, which arrives as byte 3) is on
// between KeyboardInit and KeyboardRestore; the restore is an exit step, so every end of the
// program gives the operator the terminal mode back.
#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <string>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/program.h"
#include "platform/screen.h"

namespace platform {
namespace {

constexpr uint8_t kF11 = 133, kF12 = 134;
constexpr int kSequenceWaitMs = 30;
constexpr uint8_t kInsertActive = 0x80;

struct Sequence {
  std::string_view bytes;
  uint8_t ch;    // the character, 0 for an extended key
  uint8_t scan;
};
constexpr Sequence kSequences[] = {
    {"\x1b[A", 0, Scan::kUp},       {"\x1b[B", 0, Scan::kDown},
    {"\x1b[C", 0, Scan::kRight},    {"\x1b[D", 0, Scan::kLeft},
    {"\x1bOA", 0, Scan::kUp},       {"\x1bOB", 0, Scan::kDown},
    {"\x1bOC", 0, Scan::kRight},    {"\x1bOD", 0, Scan::kLeft},
    {"\x1b[H", 0, Scan::kHome},     {"\x1b[F", 0, Scan::kEnd},
    {"\x1bOH", 0, Scan::kHome},     {"\x1bOF", 0, Scan::kEnd},
    {"\x1b[1~", 0, Scan::kHome},    {"\x1b[4~", 0, Scan::kEnd},
    {"\x1b[7~", 0, Scan::kHome},    {"\x1b[8~", 0, Scan::kEnd},
    {"\x1b[2~", 0, Scan::kInsert},  {"\x1b[3~", 0, Scan::kDelete},
    {"\x1b[5~", 0, Scan::kPgUp},    {"\x1b[6~", 0, Scan::kPgDn},
    {"\x1bOP", 0, 59},              {"\x1bOQ", 0, 60},
    {"\x1bOR", 0, 61},              {"\x1bOS", 0, 62},
    {"\x1b[11~", 0, 59},            {"\x1b[12~", 0, 60},
    {"\x1b[13~", 0, 61},            {"\x1b[14~", 0, 62},
    {"\x1b[15~", 0, 63},            {"\x1b[17~", 0, 64},
    {"\x1b[18~", 0, 65},            {"\x1b[19~", 0, 66},
    {"\x1b[20~", 0, 67},            {"\x1b[21~", 0, 68},
    {"\x1b[23~", 0, kF11},          {"\x1b[24~", 0, kF12},
    {"\x1b[[A", 0, 59},             {"\x1b[[B", 0, 60},
    {"\x1b[[C", 0, 61},             {"\x1b[[D", 0, 62},
    {"\x1b[[E", 0, 63},             {"\x1bOM", 13, 0},
};

DecodedKey Key(size_t length, uint8_t ch) {
  DecodedKey key;
  key.length = length;
  key.count = 1;
  key.bytes[0] = ch;
  return key;
}

DecodedKey Extended(size_t length, uint8_t scan) {
  DecodedKey key;
  key.length = length;
  key.count = 2;
  key.bytes[1] = scan;
  return key;
}

DecodedKey NoKey(size_t length) {
  DecodedKey key;
  key.length = length;
  return key;
}

DecodedKey FromTable(std::string_view sequence, size_t length) {
  for (const Sequence& entry : kSequences) {
    if (entry.bytes == sequence) {
      return entry.ch != 0 ? Key(length, entry.ch) : Extended(length, entry.scan);
    }
  }
  return NoKey(length);
}

// ESC [ parameters intermediates final, starting at input[2].
DecodedKey DecodeCsi(std::string_view input, bool complete) {
  size_t pos = 2;
  while (pos < input.size()) {
    const uint8_t byte = static_cast<uint8_t>(input[pos]);
    if (byte >= 0x40 && byte <= 0x7E) break;
    if (byte < 0x20 || byte > 0x3F) return Key(1, 27);  // not a sequence after all
    ++pos;
  }
  if (pos >= input.size()) return complete ? NoKey(input.size()) : NoKey(0);
  const size_t length = pos + 1;
  const std::string_view params = input.substr(2, pos - 2);
  const char final = input[pos];
  const size_t semicolon = params.find(';');
  if (semicolon == std::string_view::npos) return FromTable(input.substr(0, length), length);
  // With modifiers (Shift, Ctrl, Alt): the key without them.
  const std::string_view first = params.substr(0, semicolon);
  std::string plain;
  if (final == '~') {
    plain = "\x1b[" + std::string(first) + "~";
  } else if (final >= 'P' && final <= 'S') {
    plain = std::string("\x1bO") + final;
  } else {
    plain = std::string("\x1b[") + final;
  }
  return FromTable(plain, length);
}

DecodedKey DecodeEscape(std::string_view input, bool complete) {
  if (input.size() < 2) return complete ? Key(1, 27) : NoKey(0);
  const char second = input[1];
  if (second == 'O') {
    if (input.size() < 3) return complete ? Key(1, 27) : NoKey(0);
    return FromTable(input.substr(0, 3), 3);
  }
  if (second != '[') return Key(1, 27);
  if (input.size() >= 3 && input[2] == '[') {  // the Linux console's function keys
    if (input.size() < 4) return complete ? NoKey(3) : NoKey(0);
    return FromTable(input.substr(0, 4), 4);
  }
  return DecodeCsi(input, complete);
}

// ---- input ----------------------------------------------------------------------------------

int inputFd = STDIN_FILENO;
std::string pendingBytes;
std::deque<uint8_t> readyKeys;
uint8_t shiftState = 0;
bool endOfInput = false;

bool rawMode = false;
bool restoreRegistered = false;
termios originalMode;

// Waits up to waitMs (-1: without end) for bytes and takes what has arrived.
bool ReadInput(int waitMs) {
  pollfd descriptor{inputFd, POLLIN, 0};
  const int ready = ::poll(&descriptor, 1, waitMs);
  if (waitMs != 0) DateMayHaveTurned();
  if (ready <= 0) return false;  // time up, or a signal (looked at by the caller)
  char buffer[256];
  ssize_t count;
  do {
    count = ::read(inputFd, buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    endOfInput = true;  // the terminal went away or the input ended
    return false;
  }
  pendingBytes.append(buffer, static_cast<size_t>(count));
  return true;
}

void DecodePending(bool complete) {
  while (!pendingBytes.empty()) {
    const DecodedKey key = DecodeKey(pendingBytes, complete);
    if (key.length == 0) return;
    pendingBytes.erase(0, key.length);
    for (int i = 0; i < key.count; ++i) readyKeys.push_back(key.bytes[i]);
    if (key.count == 2 && key.bytes[1] == Scan::kInsert) shiftState ^= kInsertActive;
  }
}

// Takes in what the terminal has sent, waiting up to waitMs for the first byte; a sequence
// cut between two reads gets a short wait for its rest.
bool Intake(int waitMs) {
  if (!readyKeys.empty()) return true;
  if (endOfInput || !ReadInput(waitMs)) return !readyKeys.empty();
  DecodePending(false);
  while (!pendingBytes.empty()) {
    if (!ReadInput(kSequenceWaitMs)) {
      DecodePending(true);
      break;
    }
    DecodePending(false);
  }
  return !readyKeys.empty();
}

// Ends the program when the operator or the system asked for it while we wait for a key.
void CheckSignals() {
  CheckBreak();
  const int signal = PendingSignal();
  if ((signal == SIGTERM || signal == SIGHUP) && !BreakHeld()) EndForSignal(signal);
}

}  // namespace

DecodedKey DecodeKey(std::string_view input, bool complete) {
  if (input.empty()) return NoKey(0);
  const uint8_t lead = static_cast<uint8_t>(input[0]);
  switch (lead) {
    case 0x1b:
      return DecodeEscape(input, complete);
    case 127:
    case 8:
      return Key(1, 8);
    case 13:
    case 10:
      return Key(1, 13);
    case 0:
      return Extended(1, 3);
    default:
      break;
  }
  if (lead < 0x80) return Key(1, lead);
  const int length = Utf8SequenceLength(lead);
  if (length == 0) return Key(1, '?');
  for (size_t i = 1; i < input.size() && i < static_cast<size_t>(length); ++i) {
    if ((static_cast<uint8_t>(input[i]) & 0xC0) != 0x80) return Key(1, '?');
  }
  if (input.size() < static_cast<size_t>(length)) return complete ? Key(1, '?') : NoKey(0);
  size_t pos = 0;
  char32_t ch = 0;
  if (!DecodeUtf8(input.substr(0, length), pos, ch)) return Key(1, '?');
  return Key(static_cast<size_t>(length), UnicodeToCp437(ch));
}

void KeyboardInit() {
  if (!restoreRegistered) {
    restoreRegistered = true;
    AddExitStep(KeyboardRestore);
  }
  if (rawMode || ::isatty(inputFd) != 1) return;
  if (::tcgetattr(inputFd, &originalMode) != 0) return;
  termios raw = originalMode;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(inputFd, TCSADRAIN, &raw) == 0) rawMode = true;
}

void KeyboardRestore() {
  if (!rawMode) return;
  ::tcsetattr(inputFd, TCSADRAIN, &originalMode);
  rawMode = false;
}

bool KeyPressed(int waitMs) {
  CheckSignals();
  FlushScreen();
  bool pressed = Intake(waitMs > 0 ? waitMs : 0);
  CheckSignals();
  // Keys typed at a screen the terminal cannot show are not taken (see RequireWholeScreen).
  if (pressed && ScreenTooSmall()) {
    readyKeys.clear();
    pressed = false;
  }
  return pressed;
}

uint8_t ReadKey() {
  FlushScreen();
  for (;;) {
    CheckSignals();
    if (ScreenTooSmall()) readyKeys.clear();
    if (!readyKeys.empty()) {
      const uint8_t byte = readyKeys.front();
      readyKeys.pop_front();
      return byte;
    }
    // The input ended (the terminal hung up): as a hang-up would end the program.
    if (endOfInput) EndForSignal(SIGHUP);
    // A resize wakes the wait (EINTR) too: the screen repaints here, not at the next key.
    FlushScreen();
    Intake(1000);
  }
}

uint8_t ShiftState() { return shiftState; }

void KeyboardUseInput(int fd) {
  inputFd = fd;
  pendingBytes.clear();
  readyKeys.clear();
  shiftState = 0;
  endOfInput = false;
}

}  // namespace platform
