// The rules overview of F3: the table of all 26 rules and the notice files beside them.
#include "editor/rules_overview.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "console/console.h"
#include "editor/check_screens.h"
#include "editor/editor_driver.h"
#include "editor/editor_screen.h"
#include "editor/editor_state.h"
#include "editor/field_editor.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "platform/bytes.h"
#include "platform/screen.h"
#include "rules/forecast.h"

namespace editor {

namespace {

// Shows two pages that F3 switches between, the table of the rules and tonight's impact, and puts
// the editor's screen back on any other key. Each page is a table of 26 sets in two halves of 13
// rows: RuleRow and ImpactRowOf turn a set into text, and the Draw functions place it. The rules
// come from the editor's shared Rules, so unsaved edits show. SaveScreen and RestoreScreen work as
// a pair around a whole visit and serve other screens as well.
constexpr int kTitleRow = 1;
constexpr int kHeadRow = 3;
constexpr int kFirstRuleRow = 4;
constexpr int kRowsPerHalf = 13;
// Bounds the left half: a rule row takes 2 + 15 + 15 + 5 = 37 columns and an impact row 2 + 6 + 15
// + 1 + 15 = 39. From column 41 the wider one ends at column 79, short of the screen's last
// column.
constexpr int kRightHalfColumn = 41;
constexpr int kNoticeHeadRow = 18;
constexpr int kFirstNoticeRow = 19;
constexpr int kLastNoticeRow = 23;
constexpr size_t kNameWidth = 14;
constexpr size_t kTargetWidth = 14;
constexpr size_t kDaysWidth = 5;
constexpr size_t kLineWidth = 79;
constexpr size_t kImpactRuleWidth = 6;
constexpr size_t kImpactCountWidth = 5;

using console::Fitted;
using console::RightAligned;

// Here the unknown set is kUnknownSet and not 0 as in LetterOfSet, so a set number must not be
// passed from one to the other unchanged.
char SetLetter(int set) { return set == kUnknownSet ? 'Z' : static_cast<char>('A' + set - 1); }

// The first letter of the set's notice files: the definition's letter, "_" for the unknown set.
char NoticeLetter(int set) { return set == kUnknownSet ? '_' : static_cast<char>('A' + set - 1); }

// Takes a definition number from 1 to kDefinitionCount; RuleRow checks the target against that
// range before it asks.
int16_t DefinitionDays(int definition) {
  return platform::GetI16Le(hostdata::AccessDefinition(definition) + hostdata::kDefDaysOfs);
}

// The regular files of the current directory, as DOS's find-first over "*.TXT" would give them.
std::vector<std::string> FilesHere() {
  std::vector<std::string> names;
  std::error_code failure;
  std::filesystem::directory_iterator entries(".", failure);
  if (failure) return names;
  for (const std::filesystem::directory_entry& entry : entries) {
    std::error_code kind;
    // An entry whose kind cannot be found out counts as no regular file and is left out, without
    // ending the listing.
    if (entry.is_regular_file(kind)) names.push_back(entry.path().filename().string());
  }
  return names;
}

void DrawRuleRow(int set, int column, int row) {
  const OverviewRow rule = RuleRow(set);
  console::SetColors(11, 0);
  // Only this first piece is placed by column and row. The others go on from the cursor, so their
  // order and widths make up the columns.
  console::WriteAt(column, row, std::string(1, rule.letter) + " ");
  console::SetColors(3, 0);
  platform::Write(Fitted(rule.name, kNameWidth) + " ");
  // Only the plain "No Action" is dimmed; an odd target such as "No Action (200)" stays bright and
  // stands out.
  console::SetColors(rule.target == "No Action" ? 7 : 15, 0);
  platform::Write(Fitted(rule.target, kTargetWidth) + " ");
  console::SetColors(3, 0);
  platform::Write(RightAligned(rule.targetDays, kDaysWidth));
}

// "A: A0.TXT A7.TXT" for every set that has notice files, wrapped between entries; what does
// not fit into the rows of the section ends in "...".
void DrawNoticeFiles() {
  const std::vector<std::string> names = FilesHere();
  std::vector<std::string> entries;
  for (int set = 1; set <= kUnknownSet; ++set) {
    const std::vector<std::string> files = NoticeFilesOf(set, names);
    if (files.empty()) continue;
    std::string entry = std::string(1, SetLetter(set)) + ":";
    for (const std::string& file : files) entry += " " + file;
    entries.push_back(entry);
  }
  console::SetColors(15, 0);
  console::WriteAt(1, kNoticeHeadRow, "Notice files (mailed that many days before the end; 0: when changed):");
  console::SetColors(3, 0);
  if (entries.empty()) {
    console::WriteAt(1, kFirstNoticeRow, "none");
    return;
  }
  // Starts with one empty line, so that lines.back() is valid from the first entry on.
  std::vector<std::string> lines(1);
  for (const std::string& entry : entries) {
    const std::string gap = lines.back().empty() ? "" : "   ";
    // Entries on one line are parted by three blanks, and the gap counts towards the 79 columns.
    // The first entry of a line has no gap.
    if (lines.back().size() + gap.size() + entry.size() <= kLineWidth) {
      lines.back() += gap + entry;
    } else {
      lines.push_back(entry.substr(0, kLineWidth));
    }
  }
  const size_t rows = kLastNoticeRow - kFirstNoticeRow + 1;
  if (lines.size() > rows) {
    lines.resize(rows);
    std::string& last = lines.back();
    // Cuts the fifth line to 75 characters at most, so that the 4 of " ..." still fit into the 79.
    if (last.size() > kLineWidth - 4) last.resize(kLineWidth - 4);
    last += " ...";
  }
  for (size_t i = 0; i < lines.size(); ++i) console::WriteAt(1, kFirstNoticeRow + static_cast<int>(i), lines[i]);
}

}  // namespace

// Cells are stored row by row, so the cell at (col, row), both counted from 1, is at (row - 1) *
// kScreenColumns + (col - 1). RestoreScreen relies on this order. The cursor and the current
// colour are kept too, since drawing another screen changes both.
SavedScreen SaveScreen() {
  SavedScreen saved;
  for (int row = 1; row <= platform::kScreenRows; ++row) {
    for (int col = 1; col <= platform::kScreenColumns; ++col) saved.cells.push_back(platform::CellAt(col, row));
  }
  saved.x = platform::WhereX();
  saved.y = platform::WhereY();
  saved.attr = platform::TextAttr();
  return saved;
}

// Writes the cells back in runs of one colour. The bottom right cell cannot be written without
// scrolling the screen; the editor leaves it blank, so it is put back as a blank by ClrEol.
void RestoreScreen(const SavedScreen& saved) {
  for (int row = 1; row <= platform::kScreenRows; ++row) {
    const int lastColumn = row == platform::kScreenRows ? platform::kScreenColumns - 1 : platform::kScreenColumns;
    int col = 1;
    while (col <= lastColumn) {
      const uint8_t attr = saved.cells[(row - 1) * platform::kScreenColumns + (col - 1)].attr;
      std::string run;
      const int start = col;
      // The run ends at a change of colour or at the end of the row, because one Write can use
      // only one colour. Each run is placed anew, so nothing depends on where the last one left
      // the cursor.
      while (col <= lastColumn && saved.cells[(row - 1) * platform::kScreenColumns + (col - 1)].attr == attr) {
        run += static_cast<char>(saved.cells[(row - 1) * platform::kScreenColumns + (col - 1)].ch);
        ++col;
      }
      platform::SetTextAttr(attr);
      platform::GotoXY(start, row);
      platform::Write(run);
    }
  }
  // The last cell saved is the bottom right one; its colour is set first so that the blank ClrEol
  // leaves there has it.
  platform::SetTextAttr(saved.cells.back().attr);
  platform::GotoXY(platform::kScreenColumns, platform::kScreenRows);
  platform::ClrEol();
  // Comes after all the writing, which moves the cursor and changes the colour.
  platform::SetTextAttr(saved.attr);
  platform::GotoXY(saved.x, saved.y);
}

// Turns the rule of a set into text. targetDays is filled only when the target is a definition, so
// the column stays blank for a rule that deletes or does nothing. Target 2 gives "B" with its
// name, and the days of definition 2.
OverviewRow RuleRow(int set) {
  OverviewRow row;
  row.letter = SetLetter(set);
  const uint8_t target = set == kUnknownSet ? rules::UnknownChangeTo(Rules) : rules::ChangeTo(Rules, set);
  row.name = set == kUnknownSet ? "--Unknown--" : hostdata::DefinitionName(set);
  if (target >= 1 && target <= hostdata::kDefinitionCount) {
    row.target = std::string(1, SetLetter(target)) + " " + hostdata::DefinitionName(target);
    row.targetDays = console::NumberText(DefinitionDays(target));
  } else if (target == rules::kTargetDelete) {
    row.target = "Delete";
  } else if (target == rules::kTargetNone) {
    row.target = "No Action";
  } else {
    // A target the editor never stores: the run leaves such a user alone.
    row.target = "No Action (" + std::to_string(target) + ")";
  }
  return row;
}

// Picks the notice files of one set and returns their names in upper case, sorted by days as
// numbers, so A2.TXT comes before A10.TXT. Names that differ only in case are listed once.
std::vector<std::string> NoticeFilesOf(int set, const std::vector<std::string>& fileNames) {
  std::vector<std::pair<int, std::string>> found;
  const char letter = NoticeLetter(set);
  for (const std::string& name : fileNames) {
    const std::string upper = console::UpperCase(name);
    // Six characters are the shortest possible name: the letter, one digit and ".TXT".
    if (upper.size() < 6 || upper[0] != letter || upper.compare(upper.size() - 4, 4, ".TXT") != 0) continue;
    // Drops the letter in front and the four characters at the end: "A-3.TXT" has 7 characters, so
    // 2 are taken, "-3".
    const std::string days = upper.substr(1, upper.size() - 5);
    // Only the spelling the run asks for: "A7.TXT", not "A07.TXT" or "A+7.TXT".
    size_t digits = days[0] == '-' ? 1 : 0;
    // Refuses a lone "-" and more than 5 digits. With the digits checked on the next line, stoi
    // gets 99999 at most and can neither fail nor overflow.
    if (digits == days.size() || days.size() - digits > 5) continue;
    if (days.find_first_not_of("0123456789", digits) != std::string::npos) continue;
    const int value = std::stoi(days);
    // Days must fit a signed 16-bit number. Writing the value out again and comparing catches the
    // other spellings: "07" comes back as "7" and "-0" as "0".
    if (value < -32768 || value > 32767 || console::NumberText(value) != days) continue;
    found.emplace_back(value, upper);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> files;
  for (const auto& [days, name] : found) {
    // Sorting has put equal names side by side, so comparing with the last one kept is enough.
    if (files.empty() || files.back() != name) files.push_back(name);
  }
  return files;
}

namespace {

void DrawRulesPage() {
  console::SetColors(7, 0);
  platform::ClrScr();
  console::SetColors(14, 1);
  console::WriteAt(1, kTitleRow,
                   Fitted(" Rules overview: what the run does to a user whose access has expired", kLineWidth));
  for (int column : {1, kRightHalfColumn}) {
    console::SetColors(15, 0);
    console::WriteAt(column, kHeadRow,
                     Fitted("  Set", kNameWidth + 3) + Fitted("Changed to", kTargetWidth) + RightAligned("Days", kDaysWidth + 1));
  }
  for (int i = 0; i < kRowsPerHalf; ++i) {
    DrawRuleRow(i + 1, 1, kFirstRuleRow + i);
    // The right half goes on where the left one ends: sets 1 to 13 on the left, 14 to 26 on the
    // right, the unknown set last.
    DrawRuleRow(i + 1 + kRowsPerHalf, kRightHalfColumn, kFirstRuleRow + i);
  }
  DrawNoticeFiles();
  ShowHelpLine(" F3 : Tonight's impact   Any other key returns to the editor. ");
}

void DrawImpactRow(const ImpactRow& row, int column, int screenRow) {
  console::SetColors(11, 0);
  console::WriteAt(column, screenRow, std::string(1, row.letter) + " ");
  console::SetColors(row.rule == "None" ? 7 : 15, 0);
  platform::Write(Fitted(row.rule, kImpactRuleWidth));
  console::SetColors(3, 0);
  std::string counts;
  for (const std::string& count : row.acted) counts += RightAligned(count, kImpactCountWidth);
  platform::Write(counts + " ");
  counts.clear();
  for (const std::string& count : row.mailed) counts += RightAligned(count, kImpactCountWidth);
  platform::Write(counts);
}

// The heading is drawn before the facts are read, so the page has already changed while the users
// are being counted. The counting is done on every visit to this page, also when F3 comes back to
// it.
void DrawImpactPage() {
  console::SetColors(7, 0);
  platform::ClrScr();
  console::SetColors(14, 1);
  console::WriteAt(1, kTitleRow,
                   Fitted(" Tonight's impact: users each rule changes or deletes, and notices mailed", kLineWidth));
  // Read afresh: the users may have changed since the editor started.
  RefreshFacts();
  const HostFacts& facts = CurrentFacts();
  const hostdata::PackedDate today = hostdata::Today();
  const rules::Impact impact = rules::CountImpact(facts.users, today, Rules, facts.known);
  for (int column : {1, kRightHalfColumn}) {
    console::SetColors(15, 0);
    const std::string windows =
        RightAligned("1", kImpactCountWidth) + RightAligned("7", kImpactCountWidth) + RightAligned("30", kImpactCountWidth);
    // The group headings follow the columns of DrawImpactRow: 8 for letter and rule, 15 for the
    // first three counts and a blank, then 15 for the notices.
    console::WriteAt(column, kHeadRow - 1, Fitted("", kImpactRuleWidth + 2) + Fitted("Changed/deleted", 16) + "   Notified");
    console::WriteAt(column, kHeadRow, Fitted("  Rule", kImpactRuleWidth + 2) + windows + " " + windows);
  }
  for (int i = 0; i < kRowsPerHalf; ++i) {
    DrawImpactRow(ImpactRowOf(impact, i + 1), 1, kFirstRuleRow + i);
    DrawImpactRow(ImpactRowOf(impact, i + 1 + kRowsPerHalf), kRightHalfColumn, kFirstRuleRow + i);
  }
  console::SetColors(3, 0);
  // GatherFacts leaves the list of users empty when USER.SL2 does not open. The table is drawn all
  // the same, and these lines say why nobody is counted in it.
  if (!facts.usersRead) {
    console::SetColors(12, 0);
    console::WriteAt(1, kNoticeHeadRow, "USER.SL2 could not be read, so no user is counted:");
    console::WriteAt(1, kFirstNoticeRow, facts.usersFailure.substr(0, kLineWidth));
  } else {
    console::WriteAt(1, kNoticeHeadRow,
                     "Users counted: " + console::NumberText(static_cast<int32_t>(impact.users)) + ", from tonight, " +
                         hostdata::DateWords(today) + ", for tonight (1), 7 and 30 nights,");
    console::WriteAt(1, kFirstNoticeRow,
                     "by the rules as they stand in the editor, saved or not. Each user counts once");
    console::WriteAt(1, kFirstNoticeRow + 1, "per rule and column; a user changed on to another set counts there too.");
  }
  ShowHelpLine(" F3 : The rules   Any other key returns to the editor. ");
}

}  // namespace

// Keeps a count within the 5 columns of its field by rounding down: 9999 stays as it is, 10000
// becomes "10k", 999999 "999k" and 1000000 "1M". The largest uint32_t gives "4294M", just 5
// characters.
std::string CountText(uint32_t count) {
  if (count < 10000) return console::NumberText(static_cast<int32_t>(count));
  if (count < 1000000) return console::NumberText(static_cast<int32_t>(count / 1000)) + "k";
  return console::NumberText(static_cast<int32_t>(count / 1000000)) + "M";
}

ImpactRow ImpactRowOf(const rules::Impact& impact, int set) {
  ImpactRow row;
  row.letter = SetLetter(set);
  // The impact counts the unknown set at index 0, while the screen numbers it kUnknownSet, so the
  // number is translated before the lookup.
  const int k = set == kUnknownSet ? 0 : set;
  const uint8_t target = set == kUnknownSet ? rules::UnknownChangeTo(Rules) : rules::ChangeTo(Rules, set);
  const rules::SetImpact& counts = impact.of[k];
  const bool deletes = target == rules::kTargetDelete;
  if (target >= 1 && target <= hostdata::kDefinitionCount) {
    row.rule = std::string("-> ") + SetLetter(target);
  } else {
    row.rule = deletes ? "Delete" : "None";
  }
  for (int w = 0; w < rules::kImpactWindowCount; ++w) {
    // A rule either changes or deletes, so both share one column and the target decides which
    // count is shown. A rule that does nothing shows its count of changes.
    const uint32_t acted = deletes ? counts.deleted[w] : counts.changed[w];
    row.acted[w] = CountText(acted);
    row.mailed[w] = CountText(counts.notified[w]);
  }
  return row;
}

void ShowRulesOverview() {
  const SavedScreen saved = SaveScreen();
  bool impactPage = false;
  for (;;) {
    if (impactPage) {
      DrawImpactPage();
    } else {
      DrawRulesPage();
    }
    platform::GotoXY(1, platform::kScreenRows);
    const Key key = WaitKey();
    // The test for an extended key matters, as a plain character can have the same code as the
    // scan code of F3.
    if (!(key.extended && key.ch == kScanF3)) break;
    impactPage = !impactPage;
  }
  RestoreScreen(saved);
}

}  // namespace editor
