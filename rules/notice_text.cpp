// The words of notice texts (see notice_text.h).
#include "rules/notice_text.h"

#include <algorithm>

#include "console/console.h"
#include "hostdata/host_config.h"
#include "platform/cp437.h"
#include "rules/decision.h"
#include "rules/forecast.h"

namespace rules {

namespace {

// Turns the bytes of a notice file into the lines mailed to one user. NoticeFileLines finds and
// converts the lines, which does not depend on the user; NoticeLinesOf then cuts them or, given
// variables, fills in the words through SpokenLines. VariablesOf works out those words from the
// rules and the date, and SpokenNotice joins the two for one user. SpokenLines and UnknownWords
// both scan with WordAt, so a word that one replaces is not reported by the other.
constexpr char kCtrlZ = 26;

// kNone is a well-formed @WORD@ that is not in the table; text that is no @WORD@ at all shows as
// length 0 from WordAt.
enum class Word { kUser, kExpires, kDays, kLevel, kNext, kNone };
struct WordName {
  const char* name;
  Word word;
};
constexpr WordName kWords[] = {
    {"USER", Word::kUser}, {"EXPIRES", Word::kExpires}, {"DAYS", Word::kDays},
    {"LEVEL", Word::kLevel}, {"NEXT", Word::kNext},
};

bool IsWordLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// At text[at] == '@': the length of the @WORD@ that starts there (0 for none) and its word.
size_t WordAt(std::string_view text, size_t at, Word& word) {
  size_t end = at + 1;
  while (end < text.size() && IsWordLetter(text[end])) ++end;
  if (end == at + 1 || end >= text.size() || text[end] != '@') return 0;
  const std::string name = console::UpperCase(text.substr(at + 1, end - at - 1));
  word = Word::kNone;
  for (const WordName& known : kWords) {
    if (name == known.name) word = known.word;
  }
  return end - at + 1;
}

const std::string& ValueOf(const NoticeVariables& variables, Word word) {
  switch (word) {
    case Word::kUser: return variables.user;
    case Word::kExpires: return variables.expires;
    case Word::kDays: return variables.days;
    case Word::kLevel: return variables.level;
    case Word::kNext: return variables.next;
    case Word::kNone: break;
  }
  // SpokenLines handles kNone before it calls, so this return just gives the function a value on
  // every path.
  return variables.user;
}

// A definition whose name is empty after trimming goes by its letter: 2 gives 64 + 2, "B".
std::string TrimmedName(int definition) {
  std::string name = hostdata::DefinitionName(definition);
  hostdata::Trim(name);
  return name.empty() ? std::string(1, static_cast<char>(64 + definition)) : name;
}

}  // namespace

NoticeVariables VariablesOf(std::string_view user, int k, int16_t days, hostdata::PackedDate today,
                            const RuleConfig& rules) {
  NoticeVariables variables;
  variables.user = std::string(user);
  // With no days left the access ends on the day of mailing, so zero and negative counts both give
  // today.
  variables.expires = hostdata::DateWords(days > 0 ? DateAfter(today, days) : today);
  variables.days = console::NumberText(days);
  variables.level = k > 0 ? TrimmedName(k) : "--Unknown--";
  const uint8_t rule = k > 0 ? ChangeTo(rules, k) : UnknownChangeTo(rules);
  // A rule value in 1..kDefinitionCount is itself the number of the target definition; other
  // values are told apart below.
  if (rule >= 1 && rule <= hostdata::kDefinitionCount) {
    variables.next = TrimmedName(rule);
  } else {
    variables.next = rule == kTargetDelete ? "deleted" : "unchanged";
  }
  return variables;
}

std::vector<std::string> SpokenLines(const std::string& line, const NoticeVariables& variables, size_t width) {
  std::string spoken;
  bool replaced = false;
  for (size_t at = 0; at < line.size();) {
    Word word = Word::kNone;
    const size_t length = line[at] == '@' ? WordAt(line, at, word) : 0;
    if (length == 0) {
      spoken += line[at++];
    } else if (word == Word::kNone) {
      // Its closing "@" may open the next word.
      spoken.append(line, at, length - 1);
      // In "@FOO@DAYS@" the length is 5: "@FOO" is copied, at becomes 4, and "@DAYS@" is then
      // found and replaced.
      at += length - 1;
    } else {
      spoken += ValueOf(variables, word);
      replaced = true;
      at += length;
    }
  }
  // The flag decides here, not the length: a long line with a replaced word is wrapped even if the
  // value is shorter than the word.
  if (!replaced) return {spoken.substr(0, width)};
  std::vector<std::string> lines;
  while (spoken.size() > width) {
    // The search starts at index width itself, so a piece of exactly width characters followed by
    // a blank stays whole. A blank at index 0 does not count, as it would make an empty line. Each
    // pass takes at least one character off as long as width is above 0, which the loop needs to
    // end.
    size_t cut = spoken.rfind(' ', width);
    const bool atBlank = cut != std::string::npos && cut > 0;
    if (!atBlank) cut = width;
    lines.push_back(spoken.substr(0, cut));
    // The blank at the break is dropped; a break inside a long word drops nothing.
    spoken.erase(0, atBlank ? cut + 1 : cut);
  }
  lines.push_back(spoken);
  return lines;
}

std::vector<std::string> NoticeFileLines(std::string_view contents) {
  size_t end = contents.find(kCtrlZ);
  if (end != std::string_view::npos) contents = contents.substr(0, end);
  // A byte order mark is what some Linux editors put in front of UTF-8 text; it is no text.
  if (contents.substr(0, 3) == "\xEF\xBB\xBF") contents.remove_prefix(3);
  // The lines are found in the file's own bytes and only then converted: a glyph whose code page
  // 437 form is a line end (the note, CR) is a character of its line, never the end of it.
  std::string unused;
  // The whole text is judged at once, so one file is not read partly as UTF-8 and partly as code
  // page 437.
  const bool utf8 = platform::Utf8ToCp437(contents, unused);

  // Every line of the file makes at least one line of a notice: 400 of them are all a notice takes.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < contents.size() && lines.size() < static_cast<size_t>(kNoticeMaxLines)) {
    size_t stop = contents.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos) stop = contents.size();
    std::string line(contents.substr(pos, stop - pos));
    if (utf8) platform::Utf8ToCp437(contents.substr(pos, stop - pos), line);
    // A line end or Ctrl-Z byte left in a line now can only come from the conversion; as "?" it
    // cannot be taken for an end later on.
    for (char& c : line)
      if (c == '\r' || c == '\n' || c == kCtrlZ) c = '?';
    lines.push_back(std::move(line));
    pos = stop;
    // CR LF is stepped over as one end, while CR CR leaves an empty line between. An end at the
    // very end of the text adds no empty line, because the loop stops there.
    if (pos < contents.size() && contents[pos] == '\r') ++pos;
    if (pos < contents.size() && contents[pos] == '\n') ++pos;
  }
  return lines;
}

// Without variables each file line gives one line, so the limit of 400 rests on NoticeFileLines.
// With them a line may become several, and those past 400 are dropped.
std::vector<std::string> NoticeLinesOf(const std::vector<std::string>& fileLines, const NoticeVariables* variables) {
  std::vector<std::string> lines;
  for (const std::string& line : fileLines) {
    if (variables == nullptr) {
      lines.push_back(line.substr(0, kNoticeLineLength));
      continue;
    }
    for (std::string& spoken : SpokenLines(line, *variables, kNoticeLineLength)) {
      if (lines.size() < static_cast<size_t>(kNoticeMaxLines)) lines.push_back(std::move(spoken));
    }
  }
  return lines;
}

std::vector<std::string> NoticeLines(std::string_view contents, const NoticeVariables* variables) {
  return NoticeLinesOf(NoticeFileLines(contents), variables);
}

std::vector<std::string> SpokenNotice(const std::vector<std::string>& fileLines, std::string_view user, int k,
                                      int16_t days, hostdata::PackedDate night, const RuleConfig& rules) {
  const NoticeVariables variables = VariablesOf(user, k, days, night, rules);
  return NoticeLinesOf(fileLines, &variables);
}

std::string LateNoticeLine(hostdata::PackedDate due, hostdata::PackedDate ends) {
  return "This notice was due on " + hostdata::DateWords(due) + "; your access ends on " + hostdata::DateWords(ends) +
         ".";
}

// A lateFileDays of 0 means the notice is not late. Otherwise the due day is counted back from the
// expiration: day number 1000 with 7 late file days gives 993. The end of access is counted
// forward from today by the days now left.
std::string LateNoticeLineOf(const Decision& decision, hostdata::PackedDate today) {
  if (decision.lateFileDays == 0) return "";
  const int32_t due = hostdata::DayNumber(decision.expiration) - decision.lateFileDays;
  return LateNoticeLine(DateOfDay(due), DateAfter(today, NoticeDays(decision)));
}

std::vector<std::string> UnknownWords(std::string_view text) {
  std::vector<std::string> unknown;
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    Word word = Word::kNone;
    const size_t length = WordAt(text, at, word);
    if (length == 0) continue;
    if (word == Word::kNone) {
      // The word is kept in the letter case it was written in, so "@Foo@" and "@FOO@" are listed
      // separately.
      const std::string found(text.substr(at, length));
      if (std::find(unknown.begin(), unknown.end(), found) == unknown.end()) unknown.push_back(found);
      // For "@FOO@DAYS@" at becomes 3, and the next search, from at + 1, starts on the closing
      // "@".
      at += length - 2;   // the closing "@" may open the next
    } else {
      at += length - 1;
    }
  }
  return unknown;
}

}  // namespace rules
