// The words a notice text may hold in place of what it cannot know when the sysop writes it:
//
//   @USER@      the user's name
//   @EXPIRES@   the date the access ends, in the host's date style (for the notice that goes
//               with a change, the night of the change)
//   @DAYS@      the days left
//   @LEVEL@     the name of the user's access definition ("--Unknown--" for the unknown set)
//   @NEXT@      what happens then: the name of the definition the rule changes to, "deleted",
//               or "unchanged" for a rule that does nothing
//
// Found in any letter case. Any other @WORD@ stays as it stands (glentcfg /CHECK names it). A
// line that grows past the notice's line length by a replacement goes on in the next line,
// broken at the last blank that fits, as the host's reader wraps a long line; a line with no
// such word is cut to the line length as ever.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostdata/dates.h"
#include "rules/rule_file.h"

namespace rules {
struct Decision;
}

namespace rules {

struct NoticeVariables {
  std::string user, expires, days, level, next;
};

constexpr int kNoticeLineLength = 76;
constexpr int kNoticeMaxLines = 400;

// The lines of a notice file's contents as the operator wrote it: lines ended by CR LF, LF or
// CR; a Ctrl-Z ends the text; UTF-8 turned into code page 437 ("?" where it has no form), text
// that is not UTF-8 taken as code page 437 as it stands; each line cut to 76 characters, at
// most 400 lines. With variables, the words above are replaced first, and a line they make too
// long is wrapped rather than cut.
std::vector<std::string> NoticeLines(std::string_view contents, const NoticeVariables* variables = nullptr);
// The two halves of NoticeLines: the file's lines found and converted, at most 400, not yet cut
// (what every notice of the file is made from, so a night makes them once a file); and the lines
// a notice is mailed as, made from them.
std::vector<std::string> NoticeFileLines(std::string_view contents);
std::vector<std::string> NoticeLinesOf(const std::vector<std::string>& fileLines, const NoticeVariables* variables);


// The words for a notice of definition k (0 the unknown set) with days left, mailed today to
// the user named user, by the rules.
NoticeVariables VariablesOf(std::string_view user, int k, int16_t days, hostdata::PackedDate today,
                            const RuleConfig& rules);

// The lines a notice file (its NoticeFileLines) is mailed as to the user named user, for
// definition k with days left on the night night: the words filled in for that user.
std::vector<std::string> SpokenNotice(const std::vector<std::string>& fileLines, std::string_view user, int k,
                                      int16_t days, hostdata::PackedDate night, const RuleConfig& rules);

// One line of a notice file made into the lines it is mailed as: each word replaced, and the
// line cut or wrapped to width characters as above.
std::vector<std::string> SpokenLines(const std::string& line, const NoticeVariables& variables, size_t width);

// The line a late notice begins with: "This notice was due on 12-20-26; your access ends on
// 12-24-26." (the host's date style). A notice file's own text names the days it was written for;
// this line and the subject tell the days really left.
std::string LateNoticeLine(hostdata::PackedDate due, hostdata::PackedDate ends);
// The late line of a decision's notice on the night today, "" when the notice is not late.
std::string LateNoticeLineOf(const Decision& decision, hostdata::PackedDate today);

// The @WORD@s of text that are none of the words above, each once, in order of appearance.
std::vector<std::string> UnknownWords(std::string_view text);

}  // namespace rules
