// The text screen: an 80 by 25 cell model that is the video memory, rendered to the terminal.
//
// Each cell holds a code page 437 byte and a colour attribute (low nibble foreground 0..15,
// bits 4..6 background 0..7, bit 7 blink). Positions are column and row from 1, relative to the
// current output window, as the console of the host's own programs has them.
//
// Direct mode (the default) writes cells and sends the changed cells to the terminal as ANSI
// sequences; BIOS mode ("/BIOS") sends every cell written, changed or not. Both render code
// page 437 as UTF-8 and the sixteen colours with blink, on the normal screen (never the
// alternate screen), so what a program leaves on the screen stays visible.
//
// Pacing: the cells are the truth, and the terminal is brought up to date from them in frames,
// one buffer and one write each, about 30 a second at most while the program writes, so a run
// over many users writes a few frames a second rather than a row per user. Plain lines go out
// in blocks of 32 KiB (half a pipe's buffer), at least once a second while the program writes. Everything
// held back goes out at once before any wait (a key, a Delay, a sleep), at the restore that
// every end runs, and in plain output before a failure line goes to standard error. The pace
// follows the clock source of clock.h.
//
// When standard output is not a terminal (cron, a redirect) the output is plain lines without
// escape sequences, in UTF-8: a row that holds new text or was ended by a line end goes out,
// right-trimmed, when it is scrolled off the top of the window, when it is cleared, or at the
// restore at the end, always after the rows above it. Every user row, message and error line
// thus appears once and in order, and a frame drawn around lines already written (the banner)
// goes out complete. A row marked as a failure line goes to standard error instead.
//
// Terminal size: the screen is 80 by 25 whatever the terminal's size. A program that would
// rather write plain lines than draw into a smaller terminal says so (UsePlainLinesWhenSmall)
// before its first output; otherwise a smaller terminal shows the top left part of the screen.
// When the terminal is resized while the program runs (SIGWINCH, program.h), the next frame or
// key wait erases the terminal and sends every cell again from the model; a terminal made
// smaller than 80 by 25 then shows what fits, and the whole screen again once it is large
// enough. The choice between terminal and plain lines is not made again after a resize: plain
// lines already written stay plain.
//
// Ctrl-Break: when break checking is on, every Write and WriteLn first looks for a pending
// signal (program.h); unless held, a SIGINT echoes "^C", ends the line and ends the program
// with 255; SIGTERM and SIGHUP end it with 128 + the signal number. The exit steps run.
//
// A failed write to the terminal (of a frame or block) ends the program through FatalIoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
};

// Sets up the screen (terminal or plain output) and registers the terminal's restore as the
// first exit step. Safe to call once per process; tests may call ScreenReset.
void ScreenInit();
// Plain lines instead of the screen when standard output is a terminal smaller than 80 by 25
// (the unattended run: a garbled screen helps nobody, its lines do). Only before anything has
// been written; a terminal that does not tell its size counts as large enough. A program that
// must have the whole screen (the rule editor) refuses a small terminal itself instead.
void UsePlainLinesWhenSmall();
// For a program that must have the whole screen (the rule editor): a terminal made smaller than
// 80 by 25 while it runs shows a notice that says so in place of the screen, and the keyboard
// drops the keys typed until a resize makes it large enough again, when the whole screen comes
// back. ScreenTooSmall tells whether that is the case now.
void RequireWholeScreen();
bool ScreenTooSmall();
// True while the output is drawn on a terminal, false for plain lines (cron, a redirect, a
// terminal too small for the unattended run).
bool DrawsOnTerminal();
void SetBiosWrites(bool bios);
void SetBreakChecking(bool on);
// Acts on a pending signal as Write and WriteLn do (the keyboard's waits call it too), after
// sending the output when it is due: the run calls it for every user, written or not.
void CheckBreak();

// Colours: fg 0..15, a value above 15 is the colour of its low four bits, blinking; bg 0..7.
void TextColor(uint8_t fg);
void TextBackground(uint8_t bg);
uint8_t TextAttr();
void SetTextAttr(uint8_t attr);

void GotoXY(int column, int row);   // within the window
int WhereX();
int WhereY();
void Window(int left, int top, int right, int bottom);  // absolute screen positions
void ClrScr();   // clears the window, cursor to its top left
void ClrEol();   // clears from the cursor to the window's right edge

// Writes code page 437 text at the cursor; the cursor moves on, wrapping at the window's right
// edge and scrolling the window at its bottom.
void Write(std::string_view cp437);
// Ends the line: cursor to column 1 of the next row (scrolling at the window's bottom).
void WriteLn(std::string_view cp437 = {});

// A piece of a line and its colour: TextColor's fg, or kKeepColour for the colour as it is.
constexpr int kKeepColour = -1;
struct LinePart {
  std::string_view cp437;
  int colour = kKeepColour;
};
// Writes a line in pieces and ends it, in the colour colourAfter: the same as TextColor (unless
// kept) and Write (unless empty) for each piece, then TextColor(colourAfter) and WriteLn. In
// plain output a line that starts its row and fits on it is one operation, and the row's line
// is made from the text itself (the run writes one for every user).
void WriteLineParts(const LinePart* parts, size_t count, uint8_t colourAfter);

// Marks the row at the cursor as a line that reports a failure: in plain output it goes to
// standard error instead of standard output, so that "glentaro >/dev/null" in a crontab still
// mails the failures. On a terminal nothing changes.
void MarkFailureLine();
// Writes text at the cursor as a failure line and ends the line.
void WriteFailureLine(std::string_view cp437);

// Cursor shape as the video BIOS sets it: start and end scan line (6,7 underline; 1,7 block).
void SetCursorShape(uint8_t start, uint8_t end);

// Brings the terminal up to date and sends everything held back, whether due or not: before a
// wait (the keyboard, Delay and SleepMilliseconds call it) and before other output to the same
// place.
void FlushScreen();

// Restores the terminal: colours, cursor shape and visibility, scroll region; the cursor is left
// below the last row written. Plain output puts out its rows still waiting. Runs as an exit step.
void RestoreTerminal();

// For tests: the cell at an absolute position, a row's characters, and a fresh screen whose
// terminal output goes into a string instead of standard output.
const Cell& CellAt(int column, int row);
std::string RowText(int row);            // 80 code page 437 bytes
void ScreenReset(bool terminal, std::string* captureOutput);
// For tests: the terminal size that the screen finds at the next reset and at each resize,
// instead of asking standard output's terminal; 0, 0 asks again (captured output then counts
// as 80 by 25).
void ScreenUseTerminalSize(int columns, int rows);

}  // namespace platform
