// The text screen: the 80 by 25 cell model (the video memory) and its three renderings.
//
// The cells are the truth; every operation changes them first. The output is built from them in
// one append buffer, which goes out paced (see "Pacing" below):
//   - terminal, before the program takes the screen over (nothing cleared or positioned yet):
//     text is streamed where the shell left the cursor, as DOS writes at the cursor, so a start-up
//     error line appears below the command that was typed;
//   - terminal, after the first ClrScr, GotoXY or smaller Window: rows 1..25 of the terminal are
//     the screen. Direct writes send only the cells that differ from what the terminal shows;
//     BIOS writes send every cell written, changed or not. The output window scrolls through a
//     scroll region when it spans the full width, else by redrawing the cells that moved;
//   - plain lines when standard output is not a terminal: a row goes out, right-trimmed and in
//     UTF-8, when it leaves the screen (scrolled off the window's top or cleared) or at the end.
//     Rows go out in screen order and rows above it first, so a frame drawn around text that was
//     written line by line (the banner) is complete when its rows go out.
//
// Pacing. A terminal is brought up to date from the cells at most every kFrameMs while the
// program writes (a frame: the cells that differ from what it shows, the scrolls it still owes
// as one scroll of its region), so a run over many users sends a few frames a second, not a row
// for every user; plain lines go out in blocks of kPlainBlockBytes, at least every kPlainMs.
// Everything goes out at once before any wait (a key, a Delay, a sleep: FlushScreen), at the
// restore that every end runs as its exit step, and before a failure line goes to standard
// error. The pace is read from the clock source (clock.h), only every few operations: a clock
// read costs about as much as the operation.
//
// Cells are kept by row through rowAt: the window spanning the full width, as the run's user
// rows scroll it, scrolls by turning the order of its rows instead of moving their cells.
//
// Escape sequences this file sends (all ECMA-48 / VT100 or xterm, understood by xterm, tmux,
// screen and the Linux console):
//   ESC [ row ; col H       cursor position
//   ESC [ 0 ; fg ; bg [;5] m colours: fg 30-37 or 90-97 (bright), bg 40-47, 5 blink; 0 resets
//   ESC [ 2 J               erase the screen (when the program takes the screen over)
//   ESC [ K                 erase to the end of the line (ClrEol before the take-over)
//   ESC [ top ; bottom r    scroll region; ESC [ r resets it
//   ESC [ ? 25 l / h        cursor hidden / visible
//   ESC [ n SP q            cursor shape: 1 blinking block, 3 blinking underline, 0 default
//   BEL, CR, LF
// The alternate screen is never used: what the program leaves stays in the terminal.
#include "platform/screen.h"

#include <poll.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/dos_file.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/terminal_size.h"

namespace platform {
namespace {

constexpr uint8_t kDefaultAttr = 7;

constexpr uint64_t kFrameMs = 33;                 // about 30 frames a second
constexpr uint64_t kPlainMs = 1000;
constexpr size_t kPlainBlockBytes = 32 * 1024;
constexpr unsigned kOperationsPerClockRead = 64;
// The colour runs a deferred row keeps (see DeferredRow): a line of more parts stores its cells.
constexpr size_t kDeferredRuns = 8;

// Plain output: a row of blanks that a line is written into in one go (PutPlainLine), or that a
// scroll of the full-width window brings in, keeps its text and colours in place of its cells;
// the cells are made from them only when something reads or changes the row (RowCells). The
// run's user rows pass through the window on their way out, and nothing else ever looks at
// their cells. The row's cells are text[0..length) in the colours of the runs (run i from
// runStart[i] to the next run's start, the last to length), then blanks in blankAttr. A row of
// plain ASCII goes out as text[0..lineEnd), its line right-trimmed.
struct DeferredRow {
  bool deferred = false;
  bool ascii = false;
  uint8_t blankAttr = 0;
  uint8_t length = 0;
  uint8_t lineEnd = 0;
  uint8_t runs = 0;
  uint8_t runStart[kDeferredRuns] = {};
  uint8_t runAttr[kDeferredRuns] = {};
  char text[kScreenColumns] = {};
};

struct ScreenState {
  Cell cells[kScreenRows][kScreenColumns];   // by storage row: see RowCells
  uint8_t rowAt[kScreenRows];                // screen row -> storage row
  // Terminal rendering: what the terminal shows, and which of it is known.
  Cell shown[kScreenRows][kScreenColumns];
  bool shownValid[kScreenRows][kScreenColumns] = {};
  bool rowDirty[kScreenRows] = {};
  // Plain lines: the row holds text (or a line end) that has not gone out yet.
  bool rowPending[kScreenRows] = {};
  bool rowFailure[kScreenRows] = {};   // plain output: the row goes to standard error
  // Plain output: text ran past the right edge of the full-width window into the next row; the
  // two go out as one line, so that a long failure line (a path and its reason) stays whole in
  // a cron mail and for grep.
  bool rowContinued[kScreenRows] = {};
  // Plain output: the line a row goes out as, made when the row was written as one line
  // (WriteLine), by storage row. It stands for the row's cells until one of them changes.
  std::string rowLine[kScreenRows];
  bool rowLineValid[kScreenRows] = {};
  DeferredRow deferred[kScreenRows];   // by storage row

  int cursorX = 1, cursorY = 1;  // absolute
  int winLeft = 1, winTop = 1, winRight = kScreenColumns, winBottom = kScreenRows;
  uint8_t attr = kDefaultAttr;

  bool terminal = false;
  bool takenOver = false;
  bool bios = false;
  bool breakChecking = false;
  bool broken = false;   // a write failed: nothing more is sent
  std::string* capture = nullptr;
  std::string out;

  int termX = 0, termY = 0;   // the terminal's cursor, 0 when not known
  int termAttr = -1;          // the colours last sent, -1 when not known
  uint8_t cursorStart = 6, cursorEnd = 7;
  int shapeSent = -1;         // DECSCUSR value sent, -1 none (terminal default)
  bool cursorHidden = false;
  // The terminal's size as last asked (at the start and after each resize); 80 by 25 when it
  // does not tell. Cells beyond it are not sent: a smaller terminal shows the top left part.
  int termColumns = kScreenColumns, termRows = kScreenRows;
  // RequireWholeScreen: a terminal smaller than the screen shows a notice instead of cells.
  bool wholeScreenOnly = false;
  bool smallNoticeShown = false;

  // Pacing: when the output last went out, and the operations since the clock was last read.
  uint64_t sentAtMs = 0;
  unsigned unclocked = 0;
  bool unpaced = false;       // after the restore: what little comes then goes out at once
  // Scrolls of the full-width region scrollTop..scrollBottom (0-based) that the terminal has not
  // been sent yet; what it shows (shown) has been moved already.
  int scrollsOwed = 0;
  int scrollTop = 0, scrollBottom = 0;
};

ScreenState s;
bool registered = false;
int testColumns = 0, testRows = 0;   // ScreenUseTerminalSize

void StoreCells(Cell* to, std::string_view text, uint8_t attr);

// Makes the cells of a deferred row (storage row stored) from its text and colours.
void MakeDeferredCells(uint8_t stored) {
  DeferredRow& row = s.deferred[stored];
  row.deferred = false;
  Cell* cells = s.cells[stored];
  for (uint8_t i = 0; i < row.runs; ++i) {
    const size_t end = i + 1 < row.runs ? row.runStart[i + 1] : row.length;
    StoreCells(cells + row.runStart[i], std::string_view(row.text + row.runStart[i], end - row.runStart[i]),
               row.runAttr[i]);
  }
  for (size_t col = row.length; col < kScreenColumns; ++col) cells[col] = Cell{' ', row.blankAttr};
}

// A row of blanks in the colours attr, deferred.
void DeferBlankRow(uint8_t stored, uint8_t attr) {
  DeferredRow& row = s.deferred[stored];
  row.deferred = true;
  row.ascii = true;
  row.blankAttr = attr;
  row.length = 0;
  row.lineEnd = 0;
  row.runs = 0;
}

Cell* RowCells(int row) {   // 0-based screen row
  const uint8_t stored = s.rowAt[row];
  if (s.deferred[stored].deferred) MakeDeferredCells(stored);
  return s.cells[stored];
}
// A cell of the row is about to change: its line made by WriteLine no longer stands for it.
void RowChanges(int row) { s.rowLineValid[s.rowAt[row]] = false; }

// ---- output ---------------------------------------------------------------------------------

void Send() {
  if (s.out.empty()) return;
  if (s.broken) {
    s.out.clear();
    return;
  }
  if (s.capture != nullptr) {
    *s.capture += s.out;
    s.out.clear();
    return;
  }
  const char* data = s.out.data();
  size_t left = s.out.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A terminal left non-blocking by another program: wait until it takes more.
      pollfd descriptor{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&descriptor, 1, 100);
      continue;
    }
    if (written <= 0) {
      const int err = written < 0 ? errno : EIO;
      s.broken = true;
      s.out.clear();
      uint16_t code = DosErrorFromErrno(err);
      if (code == 0) code = DosError::kWriteFault;
      FatalIoError(code, "the screen");
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  s.out.clear();
}

// A failure line of plain output. Standard error is not ours to fail on: a write that does not
// go through is dropped (the line is in the log too).
void SendToStandardError(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void AppendNumber(int value) { s.out += std::to_string(value); }

void AppendSgr(uint8_t attr) {
  // DOS numbers the colours blue-green-red, ANSI red-green-blue.
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  if (s.termAttr == attr) return;
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x07;
  s.out += "\x1b[0;";
  AppendNumber(fg >= 8 ? 90 + kAnsi[fg - 8] : 30 + kAnsi[fg]);
  s.out += ';';
  AppendNumber(40 + kAnsi[bg]);
  if (attr & 0x80) s.out += ";5";
  s.out += 'm';
  s.termAttr = attr;
}

// Before the take-over the text lands among the shell's lines: the usual light grey on black is
// shown in the terminal's own colours.
void AppendInlineSgr(uint8_t attr) {
  if (attr == kDefaultAttr) {
    if (s.termAttr != kDefaultAttr) s.out += "\x1b[0m";
    s.termAttr = kDefaultAttr;
    return;
  }
  AppendSgr(attr);
}

void AppendInlineLineEnd() {
  if (s.termAttr != kDefaultAttr) {
    // A scroll fills the new line with the current background; keep the terminal's own.
    s.out += "\x1b[0m";
    s.termAttr = kDefaultAttr;
  }
  s.out += "\r\n";
}

void AppendGoto(int column, int row) {
  s.out += "\x1b[";
  AppendNumber(row);
  s.out += ';';
  AppendNumber(column);
  s.out += 'H';
  s.termX = column;
  s.termY = row;
}

void AppendGlyph(uint8_t ch) { AppendUtf8(s.out, Cp437ToUnicode(ch)); }

bool Rendered() { return s.terminal && s.takenOver; }

// The size of the terminal the output goes to; false when it is not known (captured output
// knows only the size a test gives it).
bool AskSize(int& columns, int& rows) {
  if (testColumns > 0 && testRows > 0) {
    columns = testColumns;
    rows = testRows;
    return true;
  }
  if (s.capture != nullptr) return false;
  return TerminalSize(columns, rows);
}

void TakeSize() {
  int columns = kScreenColumns, rows = kScreenRows;
  if (!AskSize(columns, rows)) columns = kScreenColumns, rows = kScreenRows;
  s.termColumns = columns;
  s.termRows = rows;
}

// The whole 80 by 25 screen fits in the terminal.
bool Fits() { return s.termColumns >= kScreenColumns && s.termRows >= kScreenRows; }
int ShownColumns() { return s.termColumns < kScreenColumns ? s.termColumns : kScreenColumns; }
int ShownRows() { return s.termRows < kScreenRows ? s.termRows : kScreenRows; }

void EmitOwedScrolls();

// Adds to the buffer the scrolls the terminal owes, then every cell of the dirty rows that it
// does not show yet, as far as the terminal's size reaches.
void RenderCells() {
  EmitOwedScrolls();
  const int columns = ShownColumns(), rows = ShownRows();
  for (int row = 0; row < kScreenRows; ++row) {
    if (!s.rowDirty[row]) continue;
    s.rowDirty[row] = false;
    if (row >= rows) continue;
    const Cell* cells = RowCells(row);
    for (int col = 0; col < columns; ++col) {
      const Cell& cell = cells[col];
      Cell& shown = s.shown[row][col];
      if (s.shownValid[row][col] && shown.ch == cell.ch && shown.attr == cell.attr) continue;
      if (s.termX != col + 1 || s.termY != row + 1) AppendGoto(col + 1, row + 1);
      AppendSgr(cell.attr);
      AppendGlyph(cell.ch);
      shown = cell;
      s.shownValid[row][col] = true;
      // After the last column the terminal waits to wrap; its cursor is not known then.
      s.termX = col + 1 < columns ? col + 2 : 0;
    }
  }
}

void MarkAllDirty() {
  for (bool& dirty : s.rowDirty) dirty = true;
}

// The scrolls the terminal still owes, as one scroll of its region by as many lines (no more
// than the region is high: after that it is blank all the same).
void EmitOwedScrolls() {
  if (s.scrollsOwed == 0) return;
  AppendSgr(kDefaultAttr);   // the lines scrolled in take the terminal's own background
  s.out += "\x1b[";
  AppendNumber(s.scrollTop + 1);
  s.out += ';';
  AppendNumber(s.scrollBottom + 1);
  s.out += 'r';
  AppendGoto(1, s.scrollBottom + 1);
  s.out.append(static_cast<size_t>(s.scrollsOwed), '\n');
  s.out += "\x1b[r";
  s.termX = s.termY = 0;
  s.scrollsOwed = 0;
}

// After a resize the terminal may have cut, moved or scrolled what it showed: once the program
// has the screen, it is erased and every cell is sent again from the model, so a terminal made
// large enough again shows the whole screen. Made smaller than 80 by 25, the program goes on:
// the terminal shows the top left part that fits (the rest is cut), and the cells beyond wait
// in the model for the next resize; or, for a program that must have the whole screen, a
// notice that says so stands alone until the terminal is large enough again. Plain output and
// text streamed before the take-over have nothing to repaint.
void CheckResize() {
  if (!TakeTerminalResized() || !s.terminal) return;
  TakeSize();
  if (!s.takenOver) return;
  s.out += "\x1b[0m\x1b[r\x1b[H\x1b[2J";
  s.termAttr = -1;
  s.termX = 1;
  s.termY = 1;
  s.scrollsOwed = 0;   // erased: every cell goes again
  s.smallNoticeShown = false;
  std::memset(s.shownValid, 0, sizeof s.shownValid);
  MarkAllDirty();
}

bool TooSmallForTheScreen() { return s.wholeScreenOnly && Rendered() && !Fits(); }

// In place of the cells, in a terminal too small for them: what is wrong and how to go on. The
// cells stay dirty and go out once a resize makes the terminal large enough.
void ShowSmallNotice() {
  if (s.smallNoticeShown) return;
  s.smallNoticeShown = true;
  s.out += "\x1b[0m\x1b[H\x1b[2J";
  // Short lines: the terminal may be narrow.
  s.out += "The screen needs " + std::to_string(kScreenColumns) + "x" + std::to_string(kScreenRows) + ";\r\n";
  s.out += "this terminal is " + std::to_string(s.termColumns) + "x" + std::to_string(s.termRows) + ".\r\n";
  s.out += "Make it larger to go on.\r\nUntil then keys are ignored.";
  s.termAttr = kDefaultAttr;
  s.termX = s.termY = 0;
}

// Brings the output up to date and sends it: a frame on the terminal, the block of plain lines.
void Frame() {
  CheckResize();
  if (TooSmallForTheScreen()) {
    ShowSmallNotice();
  } else if (Rendered()) {
    RenderCells();
    if (s.termX != s.cursorX || s.termY != s.cursorY) {
      const bool outside = s.cursorX > ShownColumns() || s.cursorY > ShownRows();
      AppendGoto(outside ? ShownColumns() : s.cursorX, outside ? ShownRows() : s.cursorY);
      if (outside) s.termX = s.termY = 0;   // where the terminal put it is its own choice
    }
  }
  Send();
  if (!s.unpaced) s.sentAtMs = MonotonicMilliseconds();
}

// Whether the output is due, at the end of an operation. Plain lines wait for a full block or
// for kPlainMs; a terminal waits for its next frame.
bool OutputDue() {
  if (s.unpaced) return true;
  if (!s.terminal) {
    if (s.out.empty()) return false;
    if (s.out.size() >= kPlainBlockBytes) return true;
  }
  if (++s.unclocked < kOperationsPerClockRead) return false;
  s.unclocked = 0;
  return MonotonicMilliseconds() - s.sentAtMs >= (s.terminal ? kFrameMs : kPlainMs);
}

// Ends an operation: the output goes out when it is due.
void Update() {
  if (OutputDue()) Frame();
}

// The program positions or clears: rows 1..25 of the terminal become the screen.
void TakeOver() {
  if (!s.terminal || s.takenOver) return;
  s.takenOver = true;
  s.out += "\x1b[0m\x1b[H\x1b[2J";
  s.termAttr = -1;
  s.termX = 1;
  s.termY = 1;
  std::memset(s.shownValid, 0, sizeof s.shownValid);
  MarkAllDirty();
}

// ---- plain lines ----------------------------------------------------------------------------

// Appends count code page 437 bytes in UTF-8 to out: plain ASCII runs as they are, any other
// byte as its glyph (0 is a blank). ascii: the bytes are known to be plain ASCII.
void AppendTextUtf8(std::string& out, const char* text, size_t count, bool ascii) {
  if (ascii) {
    out.append(text, count);
    return;
  }
  size_t run = 0;
  for (size_t at = 0; at < count; ++at) {
    const uint8_t ch = static_cast<uint8_t>(text[at]);
    if (ch >= 0x20 && ch < 0x7F) {
      ++run;
      continue;
    }
    out.append(text + at - run, run);
    run = 0;
    AppendUtf8(out, Cp437ToUnicode(ch));
  }
  out.append(text + count - run, run);
}

// Appends a row's text in UTF-8 to out: right-trimmed, or whole (blanks at its end included,
// the first part of a line that goes on below).
void AppendRowUtf8(std::string& out, int row, bool whole) {
  const Cell* cells = RowCells(row);
  int end = kScreenColumns;
  if (!whole) {
    while (end > 0 && (cells[end - 1].ch == ' ' || cells[end - 1].ch == 0)) --end;
  }
  char text[kScreenColumns];
  for (int col = 0; col < end; ++col) text[col] = static_cast<char>(cells[col].ch);
  AppendTextUtf8(out, text, static_cast<size_t>(end), false);
}

// Appends a row's line as AppendRowUtf8 does; a row written as one line since its last change
// is copied from the line made then, or from its text when deferred in plain ASCII.
void AppendRowLine(std::string& out, int row, bool whole) {
  const uint8_t stored = s.rowAt[row];
  const DeferredRow& deferred = s.deferred[stored];
  if (!whole && deferred.deferred && deferred.ascii) {
    out.append(deferred.text, deferred.lineEnd);
    return;
  }
  if (!whole && s.rowLineValid[stored]) {
    out += s.rowLine[stored];
    return;
  }
  AppendRowUtf8(out, row, whole);
}

// Puts out every pending row from the top down to row (0-based), in screen order. A row whose
// text went on into the next one is joined to it when that row goes the same way.
void EmitPlainThrough(int row) {
  if (s.terminal) return;
  const int last = std::min(row, kScreenRows - 1);
  for (int r = 0; r <= last; ++r) {
    // The next pending row, looked for a word at a time (a true bool is the byte 1).
    static_assert(sizeof(bool) == 1);
    const void* next = std::memchr(s.rowPending + r, 1, static_cast<size_t>(last + 1 - r));
    if (next == nullptr) break;
    r = static_cast<int>(static_cast<const bool*>(next) - s.rowPending);
    s.rowPending[r] = false;
    const bool joined = s.rowContinued[r] && r + 1 < kScreenRows && s.rowPending[r + 1] &&
                        s.rowFailure[r + 1] == s.rowFailure[r];
    if (s.rowFailure[r] && s.capture == nullptr) {
      // The lines before it go out first, so the order stays when both go to one place.
      Send();
      std::string text;
      AppendRowLine(text, r, joined);
      if (!joined) text += '\n';
      SendToStandardError(text);
    } else {
      AppendRowLine(s.out, r, joined);
      if (!joined) s.out += '\n';
    }
    s.rowFailure[r] = false;
    s.rowContinued[r] = false;
  }
}

// ---- the cell model -------------------------------------------------------------------------

void SetCell(int column, int row, uint8_t ch, uint8_t attr) {
  RowChanges(row - 1);
  Cell& cell = RowCells(row - 1)[column - 1];
  if (cell.ch != ch) s.rowPending[row - 1] = true;
  cell.ch = ch;
  cell.attr = attr;
  s.rowDirty[row - 1] = true;
  if (s.bios) s.shownValid[row - 1][column - 1] = false;
}

void ClearCells(int left, int top, int right, int bottom, uint8_t attr) {
  for (int row = top; row <= bottom; ++row) {
    RowChanges(row - 1);
    Cell* cells = RowCells(row - 1);
    for (int col = left; col <= right; ++col) cells[col - 1] = Cell{' ', attr};
    s.rowDirty[row - 1] = true;
  }
}

// A full row of blanks in the colours attr, made again only when the colours differ from the
// last ones asked for: a scroll copies it into the row it brings in.
const Cell* BlankRow(uint8_t attr) {
  static Cell row[kScreenColumns];
  static int rowAttr = -1;
  if (rowAttr != attr) {
    for (Cell& cell : row) cell = Cell{' ', attr};
    rowAttr = attr;
  }
  return row;
}

// Scrolls the window up by one line; the new bottom line is blank in the current colours.
void ScrollWindow() {
  const int top = s.winTop - 1, bottom = s.winBottom - 1;
  const int left = s.winLeft - 1, right = s.winRight - 1;
  const bool fullWidth = s.winLeft == 1 && s.winRight == kScreenColumns;

  EmitPlainThrough(top);
  // The terminal scrolls the region itself only when all of the screen fits in it; else the
  // moved cells are sent. The scroll is owed until the next frame, and what the terminal will
  // show after it moves now.
  if (Rendered() && fullWidth && Fits()) {
    if (s.scrollsOwed > 0 && (s.scrollTop != top || s.scrollBottom != bottom)) EmitOwedScrolls();
    s.scrollTop = top;
    s.scrollBottom = bottom;
    if (s.scrollsOwed <= bottom - top) ++s.scrollsOwed;
    const size_t rows = static_cast<size_t>(bottom - top);
    std::memmove(s.shown[top], s.shown[top + 1], rows * sizeof s.shown[0]);
    std::memmove(s.shownValid[top], s.shownValid[top + 1], rows * sizeof s.shownValid[0]);
    std::memset(s.shownValid[bottom], 0, sizeof s.shownValid[bottom]);
  }
  if (fullWidth) {
    const uint8_t leaving = s.rowAt[top];
    std::memmove(s.rowAt + top, s.rowAt + top + 1, static_cast<size_t>(bottom - top));
    s.rowAt[bottom] = leaving;
  } else {
    for (int row = top; row < bottom; ++row) {
      RowChanges(row);
      Cell* to = RowCells(row);
      const Cell* from = RowCells(row + 1);
      for (int col = left; col <= right; ++col) to[col] = from[col];
    }
  }
  const size_t moved = static_cast<size_t>(bottom - top);
  std::memset(s.rowDirty + top, true, moved);
  std::memmove(s.rowPending + top, s.rowPending + top + 1, moved);
  std::memmove(s.rowFailure + top, s.rowFailure + top + 1, moved);
  std::memmove(s.rowContinued + top, s.rowContinued + top + 1, moved);
  RowChanges(bottom);
  if (fullWidth && !s.terminal) {
    DeferBlankRow(s.rowAt[bottom], s.attr);
  } else {
    std::memcpy(RowCells(bottom) + left, BlankRow(s.attr), static_cast<size_t>(right - left + 1) * sizeof(Cell));
  }
  s.rowDirty[bottom] = true;
  s.rowPending[bottom] = false;
  s.rowFailure[bottom] = false;
  s.rowContinued[bottom] = false;
}

void LineFeed() {
  if (s.cursorY >= s.winBottom) {
    ScrollWindow();
  } else {
    ++s.cursorY;
  }
}

void PutChar(uint8_t ch) {
  switch (ch) {
    case 7:
      if (s.terminal) s.out += '\a';
      return;
    case 8:
      if (s.cursorX > s.winLeft) --s.cursorX;
      if (s.terminal && !s.takenOver) s.out += '\b';
      return;
    case 10:
      LineFeed();
      if (s.terminal && !s.takenOver) s.out += '\n';
      return;
    case 13:
      s.cursorX = s.winLeft;
      if (s.terminal && !s.takenOver) s.out += '\r';
      return;
    default:
      break;
  }
  SetCell(s.cursorX, s.cursorY, ch, s.attr);
  if (s.terminal && !s.takenOver) {
    AppendInlineSgr(s.attr);
    AppendGlyph(ch);
  }
  if (++s.cursorX > s.winRight) {
    s.cursorX = s.winLeft;
    if (!s.terminal && s.winLeft == 1 && s.winRight == kScreenColumns) s.rowContinued[s.cursorY - 1] = true;
    LineFeed();
    if (s.terminal && !s.takenOver) AppendInlineLineEnd();
  }
}

bool IsControl(uint8_t ch) { return ch == 7 || ch == 8 || ch == 10 || ch == 13; }

// Stores count bytes at the cursor that neither are control bytes nor reach the window's right
// edge: what PutChar does for each, in one go.
void PutRun(const char* text, int count) {
  RowChanges(s.cursorY - 1);
  Cell* cells = RowCells(s.cursorY - 1) + (s.cursorX - 1);
  const uint8_t attr = s.attr;   // read once: the cell stores could otherwise change it
  bool changed = false;
  for (int i = 0; i < count; ++i) {
    const uint8_t ch = static_cast<uint8_t>(text[i]);
    changed |= cells[i].ch != ch;
    cells[i] = Cell{ch, attr};
  }
  if (changed) s.rowPending[s.cursorY - 1] = true;
  s.rowDirty[s.cursorY - 1] = true;
  if (s.bios) std::memset(&s.shownValid[s.cursorY - 1][s.cursorX - 1], 0, static_cast<size_t>(count));
  if (s.terminal && !s.takenOver) {
    AppendInlineSgr(s.attr);
    for (int i = 0; i < count; ++i) AppendGlyph(static_cast<uint8_t>(text[i]));
  }
  s.cursorX += count;
}

void PutText(std::string_view cp437) {
  size_t at = 0;
  while (at < cp437.size()) {
    // The last cell before the edge goes through PutChar, which wraps.
    const size_t room = s.winRight > s.cursorX ? static_cast<size_t>(s.winRight - s.cursorX) : 0;
    size_t run = 0;
    while (run < room && at + run < cp437.size() && !IsControl(static_cast<uint8_t>(cp437[at + run]))) ++run;
    if (run == 0) {
      PutChar(static_cast<uint8_t>(cp437[at]));
      ++at;
      continue;
    }
    PutRun(cp437.data() + at, static_cast<int>(run));
    at += run;
  }
}

void LineEnd() {
  s.rowPending[s.cursorY - 1] = true;  // an ended row is a line of output, even when empty
  s.cursorX = s.winLeft;
  LineFeed();
  if (s.terminal && !s.takenOver) AppendInlineLineEnd();
}

bool RowUsed(int row) {
  const Cell* cells = RowCells(row);
  for (int col = 0; col < kScreenColumns; ++col) {
    if ((cells[col].ch != ' ' && cells[col].ch != 0) || (cells[col].attr & 0x70) != 0) return true;
  }
  return false;
}

void AppendCursorShape() {
  if (!s.terminal) return;
  const bool hidden = (s.cursorStart & 0x20) != 0 || s.cursorStart > s.cursorEnd;
  if (hidden) {
    if (!s.cursorHidden) s.out += "\x1b[?25l";
    s.cursorHidden = true;
    return;
  }
  if (s.cursorHidden) s.out += "\x1b[?25h";
  s.cursorHidden = false;
  const int shape = s.cursorStart >= 5 ? 3 : 1;  // low start line: underline, else a block
  if (shape != s.shapeSent) {
    s.out += "\x1b[";
    AppendNumber(shape);
    s.out += " q";
    s.shapeSent = shape;
  }
}

void ResetState(bool terminal, std::string* capture) {
  s = ScreenState();
  s.terminal = terminal;
  s.capture = capture;
  for (auto& row : s.cells) {
    for (Cell& cell : row) cell = Cell{' ', kDefaultAttr};
  }
  for (int row = 0; row < kScreenRows; ++row) s.rowAt[row] = static_cast<uint8_t>(row);
  s.sentAtMs = MonotonicMilliseconds();
  if (terminal) TakeSize();
}

}  // namespace

// ---- set-up ---------------------------------------------------------------------------------

void ScreenInit() {
  if (!registered) {
    registered = true;
    AddExitStep(RestoreTerminal);
    // A closed pipe is a failed write (FatalIoError), not a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
  }
  ResetState(::isatty(STDOUT_FILENO) == 1, nullptr);
}

void ScreenReset(bool terminal, std::string* captureOutput) { ResetState(terminal, captureOutput); }

void ScreenUseTerminalSize(int columns, int rows) {
  testColumns = columns;
  testRows = rows;
}

void RequireWholeScreen() { s.wholeScreenOnly = true; }

bool ScreenTooSmall() {
  CheckResize();
  return TooSmallForTheScreen();
}

void UsePlainLinesWhenSmall() {
  if (!s.terminal || s.takenOver) return;
  // Text already streamed at the shell's cursor would come out a second time as plain lines.
  for (bool pending : s.rowPending) {
    if (pending) return;
  }
  if (!Fits()) s.terminal = false;
}

bool DrawsOnTerminal() { return s.terminal; }

void SetBiosWrites(bool bios) { s.bios = bios; }
void SetBreakChecking(bool on) { s.breakChecking = on; }

namespace {

// Acts on a pending signal (see CheckBreak).
void ActOnBreak() {
  if (!s.breakChecking) return;
  const int signal = PendingSignal();
  // A failure kept before is the end that happens: its driver ends the program at its next stage.
  if (signal == 0 || BreakHeld() || FailurePending()) return;
  s.breakChecking = false;
  if (signal == SIGINT) {
    PutText("^C");
    LineEnd();
    Frame();
  }
  EndForSignal(signal);
}

}  // namespace

void CheckBreak() {
  // The program's safe points are where the output also goes out when due, even when nothing
  // was written since (a quiet run's walk writes only now and then).
  Update();
  ActOnBreak();
}

// ---- colours --------------------------------------------------------------------------------

void TextColor(uint8_t fg) {
  s.attr = static_cast<uint8_t>((s.attr & 0x70) | (fg & 0x0F) | (fg > 15 ? 0x80 : 0));
}

void TextBackground(uint8_t bg) {
  s.attr = static_cast<uint8_t>((s.attr & 0x8F) | ((bg & 0x07) << 4));
}

uint8_t TextAttr() { return s.attr; }
void SetTextAttr(uint8_t attr) { s.attr = attr; }

// ---- cursor and window ----------------------------------------------------------------------

// A cursor placed anywhere means the text that wrapped into the cursor's row goes no further.
void EndContinuation() {
  if (s.cursorX == s.winLeft && s.cursorY >= 2) s.rowContinued[s.cursorY - 2] = false;
}

void GotoXY(int column, int row) {
  const int x = s.winLeft + column - 1, y = s.winTop + row - 1;
  if (column < 1 || row < 1 || x > s.winRight || y > s.winBottom) return;  // as the Crt does
  TakeOver();
  EndContinuation();
  s.cursorX = x;
  s.cursorY = y;
  Update();
}

int WhereX() { return s.cursorX - s.winLeft + 1; }
int WhereY() { return s.cursorY - s.winTop + 1; }

void Window(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > kScreenColumns || bottom > kScreenRows || left > right ||
      top > bottom) {
    return;
  }
  if (left != 1 || top != 1 || right != kScreenColumns || bottom != kScreenRows) TakeOver();
  EndContinuation();
  s.winLeft = left;
  s.winTop = top;
  s.winRight = right;
  s.winBottom = bottom;
  s.cursorX = left;
  s.cursorY = top;
  Update();
}

void ClrScr() {
  EmitPlainThrough(s.winBottom - 1);
  TakeOver();
  ClearCells(s.winLeft, s.winTop, s.winRight, s.winBottom, s.attr);
  for (int row = s.winTop; row <= s.winBottom; ++row) {
    s.rowPending[row - 1] = s.rowFailure[row - 1] = s.rowContinued[row - 1] = false;
  }
  s.cursorX = s.winLeft;
  s.cursorY = s.winTop;
  Update();
}

void MarkFailureLine() {
  if (s.cursorY >= 1 && s.cursorY <= kScreenRows) s.rowFailure[s.cursorY - 1] = true;
}

void WriteFailureLine(std::string_view cp437) {
  MarkFailureLine();
  Write(cp437);
  MarkFailureLine();   // the row it ended on, when it wrapped
  WriteLn();
}

void ClrEol() {
  const bool eraseAsIs = Rendered() && s.bios && Fits();
  for (int col = s.cursorX; col <= s.winRight; ++col) {
    SetCell(col, s.cursorY, ' ', s.attr);
    if (eraseAsIs) s.shownValid[s.cursorY - 1][col - 1] = true;  // erased in one piece below
  }
  if (s.terminal && (!s.takenOver || eraseAsIs)) {
    if (s.takenOver) {
      // BIOS writes: the erase goes out as it is, not as cells.
      EmitOwedScrolls();
      if (s.termX != s.cursorX || s.termY != s.cursorY) AppendGoto(s.cursorX, s.cursorY);
      AppendSgr(s.attr);
      for (int col = s.cursorX; col <= s.winRight; ++col) {
        s.out += ' ';
        s.shown[s.cursorY - 1][col - 1] = Cell{' ', s.attr};
      }
      s.termX = s.winRight < kScreenColumns ? s.winRight + 1 : 0;
    } else {
      AppendInlineSgr(s.attr);
      s.out += "\x1b[K";
    }
  }
  Update();
}

// ---- text -----------------------------------------------------------------------------------

void Write(std::string_view cp437) {
  ActOnBreak();
  PutText(cp437);
  Update();
}

void WriteLn(std::string_view cp437) {
  ActOnBreak();
  PutText(cp437);
  LineEnd();
  Update();
}

namespace {

// Whether every one of the count bytes is plain ASCII (a blank up to a tilde), which goes into
// UTF-8 as it is. With SSE2, sixteen bytes are looked at in one step: as signed bytes, plain
// ASCII is above 0x1F and below 0x7F (a byte from 0x80 up is negative). Elsewhere eight: in each,
// a byte below 0x20 borrows into its top bit when 0x20 is taken from it, and one above 0x7E has
// its top bit set or sets it when 1 is added (a carry into the next byte only follows a byte that
// is outside already).
bool PlainAscii(const char* text, size_t count) {
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i belowBlank = _mm_set1_epi8(0x1F), pastTilde = _mm_set1_epi8(0x7F);
  __m128i inside = _mm_set1_epi8(-1);
  for (; at + 16 <= count; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    inside = _mm_and_si128(inside, _mm_and_si128(_mm_cmpgt_epi8(bytes, belowBlank), _mm_cmplt_epi8(bytes, pastTilde)));
  }
  if (_mm_movemask_epi8(inside) != 0xFFFF) return false;
#endif
  constexpr uint64_t kEachByte = 0x0101010101010101ull;
  constexpr uint64_t kTopBits = 0x8080808080808080ull;
  uint64_t outside = 0;
  for (; at + 8 <= count; at += 8) {
    uint64_t word;
    std::memcpy(&word, text + at, sizeof word);
    outside |= (((word - kEachByte * 0x20) & ~word) | (word + kEachByte) | word) & kTopBits;
  }
  for (; at < count; ++at) {
    const uint8_t ch = static_cast<uint8_t>(text[at]);
    if (ch < 0x20 || ch > 0x7E) return false;
  }
  return outside == 0;
}

// Stores text into the cells from to on, each in the colours attr. With SSE2 sixteen cells are
// made in one step (the bytes interleaved with the colours: a cell's character comes first); on
// another little-endian machine four (the four bytes spread out to every other byte, the colours
// in the bytes between); elsewhere one by one.
void StoreCells(Cell* to, std::string_view text, uint8_t attr) {
  static_assert(sizeof(Cell) == 2 && offsetof(Cell, ch) == 0 && offsetof(Cell, attr) == 1);
  constexpr bool kLowByteFirst = std::endian::native == std::endian::little;
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i colours = _mm_set1_epi8(static_cast<char>(attr));
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), _mm_unpacklo_epi8(bytes, colours));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at + 8), _mm_unpackhi_epi8(bytes, colours));
  }
#endif
  const uint64_t colours4 = uint64_t{attr} * 0x0100010001000100ull;
  for (; kLowByteFirst && at + 4 <= text.size(); at += 4) {
    uint32_t four;
    std::memcpy(&four, text.data() + at, sizeof four);
    uint64_t spread = four;
    spread = (spread | spread << 16) & 0x0000FFFF0000FFFFull;
    spread = (spread | spread << 8) & 0x00FF00FF00FF00FFull;
    spread |= colours4;
    std::memcpy(static_cast<void*>(to + at), &spread, sizeof spread);
  }
  for (; at < text.size(); ++at) to[at] = Cell{static_cast<uint8_t>(text[at]), attr};
}

bool HoldsControl(std::string_view text) {
  for (const char c : text) {
    if (IsControl(static_cast<uint8_t>(c))) return true;
  }
  return false;
}

// Whether the cells from col to the row's end hold only blanks (or NULs), in any colours. With
// SSE2 eight cells are looked at in one step: the character bytes, each a blank or 0.
bool BlankFrom(const Cell* cells, size_t col) {
#if defined(__SSE2__)
  const __m128i characters = _mm_set1_epi16(0x00FF), blank = _mm_set1_epi16(' '), zero = _mm_setzero_si128();
  for (; col + 8 <= kScreenColumns; col += 8) {
    const __m128i ch = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + col)), characters);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(ch, blank), _mm_cmpeq_epi16(ch, zero))) != 0xFFFF) return false;
  }
#endif
  for (; col < kScreenColumns; ++col) {
    if (cells[col].ch != ' ' && cells[col].ch != 0) return false;
  }
  return true;
}

// WriteLineParts in plain output, for a line that starts its row, ends before the window's right
// edge, holds no control byte and leaves only blanks to its right: the parts are gathered into
// one text, the cells stored as Write stores them (a run of parts in one colour at a time), and
// the row's line (right-trimmed, UTF-8) made from the text, to be copied when the row goes out.
// A deferred row of blanks stays deferred, with the line's text and colours (the text gathered
// in its place: the bytes past its length stand for nothing). False, with nothing done, for any
// other line.
bool PutPlainLine(const LinePart* parts, size_t count) {
  if (s.terminal || s.cursorX != 1) return false;
  const int row = s.cursorY - 1;
  DeferredRow& deferred = s.deferred[s.rowAt[row]];
  const bool defer = deferred.deferred && deferred.length == 0 && count < kDeferredRuns;
  char gathered[kScreenColumns];
  char* const text = defer ? deferred.text : gathered;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view part = parts[i].cp437;
    if (part.size() >= static_cast<size_t>(s.winRight) - total) return false;   // the last cell would wrap
    if (!part.empty()) std::memcpy(text + total, part.data(), part.size());
    total += part.size();
  }
  const bool ascii = PlainAscii(text, total);
  if (!ascii && HoldsControl(std::string_view(text, total))) return false;
  Cell* cells = defer ? nullptr : RowCells(row);
  if (!defer && !BlankFrom(cells, total)) return false;
  // The end of the line's last byte that is not a blank: the line is right-trimmed there.
  size_t textEnd = total;
  while (textEnd > 0 && (text[textEnd - 1] == ' ' || text[textEnd - 1] == 0)) --textEnd;

  ActOnBreak();
  const bool lineInText = defer && ascii;
  if (!lineInText) {
    std::string& line = s.rowLine[s.rowAt[row]];
    line.clear();
    AppendTextUtf8(line, text, textEnd, ascii);
  }
  size_t runStart = 0, col = 0;
  uint8_t runs = 0;
  const auto storeRun = [&](size_t end, uint8_t attr) {
    if (defer) {
      deferred.runStart[runs] = static_cast<uint8_t>(runStart);
      deferred.runAttr[runs] = attr;
      ++runs;
    } else {
      StoreCells(cells + runStart, std::string_view(text + runStart, end - runStart), attr);
    }
  };
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].colour != kKeepColour) {
      const uint8_t before = s.attr;
      TextColor(static_cast<uint8_t>(parts[i].colour));
      if (s.attr != before) {
        storeRun(col, before);
        runStart = col;
      }
    }
    col += parts[i].cp437.size();
  }
  storeRun(total, s.attr);
  if (defer) {
    deferred.ascii = ascii;
    deferred.length = static_cast<uint8_t>(total);
    deferred.lineEnd = static_cast<uint8_t>(textEnd);
    deferred.runs = runs;
  }
  // The line end that follows marks the row as a line to go out.
  s.rowDirty[row] = true;
  if (s.bios) std::memset(s.shownValid[row], 0, total);
  s.rowLineValid[s.rowAt[row]] = !lineInText;
  s.cursorX = 1 + static_cast<int>(total);
  return true;
}

}  // namespace

void WriteLineParts(const LinePart* parts, size_t count, uint8_t colourAfter) {
  if (PutPlainLine(parts, count)) {
    TextColor(colourAfter);
    LineEnd();
    Update();
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].colour != kKeepColour) TextColor(static_cast<uint8_t>(parts[i].colour));
    if (!parts[i].cp437.empty()) Write(parts[i].cp437);
  }
  TextColor(colourAfter);
  WriteLn();
}

void SetCursorShape(uint8_t start, uint8_t end) {
  s.cursorStart = start;
  s.cursorEnd = end;
  AppendCursorShape();
  Update();
}

void FlushScreen() { Frame(); }

void RestoreTerminal() {
  s.unpaced = true;
  if (!s.terminal) {
    EmitPlainThrough(kScreenRows - 1);
    Send();
    return;
  }
  CheckResize();
  if (s.takenOver) {
    RenderCells();
    s.out += "\x1b[0m\x1b[r";
    int lastUsed = 0;
    for (int row = 0; row < kScreenRows; ++row) {
      if (RowUsed(row)) lastUsed = row + 1;
    }
    const int target = s.cursorY > lastUsed ? s.cursorY : lastUsed + 1;
    if (target <= ShownRows()) {
      AppendGoto(1, target);
    } else {
      AppendGoto(1, ShownRows());
      s.out += "\r\n";
    }
  } else {
    s.out += "\x1b[0m";
    if (s.cursorX > 1) s.out += "\r\n";
  }
  s.out += "\x1b[?25h";
  if (s.shapeSent != -1) s.out += "\x1b[0 q";
  Send();
  // Anything written after this (a later exit step's line) streams at the cursor again.
  s.takenOver = false;
  s.termAttr = -1;
  s.termX = s.termY = 0;
  s.shapeSent = -1;
  s.cursorHidden = false;
  s.cursorX = s.winLeft;
}

// ---- for tests ------------------------------------------------------------------------------

const Cell& CellAt(int column, int row) {
  static const Cell kOutside{};
  if (column < 1 || row < 1 || column > kScreenColumns || row > kScreenRows) return kOutside;
  return RowCells(row - 1)[column - 1];
}

std::string RowText(int row) {
  std::string text;
  if (row < 1 || row > kScreenRows) return text;
  const Cell* cells = RowCells(row - 1);
  for (int col = 0; col < kScreenColumns; ++col) text += static_cast<char>(cells[col].ch);
  return text;
}

}  // namespace platform
