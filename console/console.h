// Console frames, the banner and the help screen that both programs show, and the small text
// and file helpers they share. Drawn with the screen operations of platform/screen.h.
//
// Frame characters (code page 437), top-left, top-right, bottom-left, bottom-right, horizontal,
// vertical: single DAh BFh C0h D9h C4h B3h, double C9h BBh C8h BCh CDh BAh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace console {

enum class Program { kGlentaro, kGlentcfg };
// Which program's forms of DrawFrame, ShowBanner and ShowHelp are used; glentaro at start.
// Setting glentaro, before the first output, also asks for plain lines in a terminal smaller
// than 80 by 25 (platform::UsePlainLinesWhenSmall).
void SetProgram(Program program);

void SetColors(uint8_t fg, uint8_t bg);
void WriteAt(int x, int y, std::string_view text);
void DrawFrame(bool isDouble, int top, int left, int bottom, int right, std::string_view title,
               uint8_t frameColor, uint8_t titleFg, uint8_t titleBg);
void ShowBanner();
// The help screen; the program then ends with exit code 0.
void ShowHelp();
// The help screen's last line: where the manual is. "Installed as PATH" when the program runs
// where it was installed (the manual found beside it), else the manual in the sources it was
// built from. manual receives the path alone.
std::string ManualLine(std::string& manual);

std::string UpperCase(std::string_view text);
std::string NumberText(int32_t number);
// The text cut to width, or padded with spaces to it.
std::string Fitted(std::string text, size_t width);
// The text with spaces before it to width; a longer text as it is.
std::string RightAligned(const std::string& text, size_t width);
bool FileExists(std::string_view name);

}  // namespace console
