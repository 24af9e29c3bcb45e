// Expiration notices: the operator's text files, such as A7.TXT or _0.TXT, mailed to users in
// the host's mail area "MAIL".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace run {

constexpr int kNoticeLineLength = 76;
constexpr int kNoticeMaxLines = 400;

// "A7.TXT", "_0.TXT", "B-3.TXT": the letter of definition k ("_" for the unknown set), the day
// count and ".TXT".
std::string NoticeFileName(int k, int16_t days);

// The lines of a notice file's contents as the operator wrote it: lines ended by CR LF, LF or
// CR; a Ctrl-Z ends the text; UTF-8 turned into code page 437 ("?" where it has no form), text
// that is not UTF-8 taken as code page 437 as it stands; each line cut to 76 characters, at
// most 400 lines.
std::vector<std::string> NoticeLines(std::string_view contents);

// Mails the notice of definition k for days to the user named name. When logged, a notice that
// was sent completes the user's screen row with "Notify" and gets its report and log lines.
// True when the notice was sent (also for an empty notice file); this sets ChangesMade.
bool SendNotice(std::string_view name, int k, int16_t days, bool logged);

}  // namespace run
