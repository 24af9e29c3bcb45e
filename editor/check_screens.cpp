// The checks line, the findings screen and the timeline screen (see check_screens.h).
#include "editor/check_screens.h"

#include <cstring>

#include "console/console.h"
#include "editor/editor_screen.h"
#include "editor/editor_state.h"
#include "editor/field_editor.h"
#include "editor/line_input.h"
#include "editor/rules_overview.h"
#include "editor/user_listing.h"
#include "hostdata/dates.h"
#include "hostdata/user_file.h"
#include "platform/dos_file.h"
#include "platform/screen.h"

namespace editor {

namespace {

// Shows what the edited rules lead to: a line with the count of findings on the main screen, a
// paged list of those findings, and the timeline of one user. The variables here keep the last
// facts gathered and the last check made of them; RefreshFacts replaces the facts and marks the
// check stale, so UpdateChecks has to follow before the findings match them. Both full screens
// build plain text lines and hand them to ShowPaged, between a SaveScreen and a RestoreScreen. For
// the timeline, a typed name passes through UsersNamed, PickUser if several users fit, and
// FindUser, whose record is then turned into steps.
HostFacts facts;
std::vector<rules::Finding> findings;
// The rules as they were at the last check; UpdateChecks compares Rules with this copy to notice a
// change.
rules::RuleConfig checkedRules;
bool checked = false;

constexpr int kFirstListRow = 3;
constexpr int kLastListRow = 23;
constexpr size_t kLineWidth = 79;

using console::Fitted;

void Title(const std::string& text) {
  console::SetColors(7, 0);
  platform::ClrScr();
  console::SetColors(14, 1);
  console::WriteAt(1, 1, Fitted(text, kLineWidth));
  console::SetColors(7, 0);
}

// Shows lines from row kFirstListRow on, a page at a time: Enter or a blank shows the next
// page, Esc ends; the last page waits for any key.
// A line longer than the screen goes on in the next row, indented, broken at a blank.
std::vector<std::string> Wrapped(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (std::string line : lines) {
    while (line.size() > kLineWidth) {
      size_t cut = line.rfind(' ', kLineWidth);
      // A blank before column 8 may be just the indent of a continued row. Cutting there would
      // take off no more than the six blanks put back below, and the loop would never end, so such
      // a line is broken hard at 79.
      if (cut == std::string::npos || cut < 8) cut = kLineWidth;
      rows.push_back(line.substr(0, cut));
      // The blanks at the break are dropped before the indent goes on; if nothing but blanks is
      // left, they are kept.
      line = "      " + line.substr(line.find_first_not_of(' ', cut) == std::string::npos ? cut : line.find_first_not_of(' ', cut));
    }
    rows.push_back(line);
  }
  return rows;
}

void ShowPaged(const std::vector<std::string>& unwrapped, const char* lastHelp) {
  const std::vector<std::string> lines = Wrapped(unwrapped);
  // Rows 3 to 23 make 21 lines a page: 50 lines start pages at 0, 21 and 42, and exactly 21 lines
  // fit on one page.
  const size_t perPage = kLastListRow - kFirstListRow + 1;
  size_t first = 0;
  for (;;) {
    for (int row = kFirstListRow; row <= kLastListRow; ++row) {
      const size_t i = first + static_cast<size_t>(row - kFirstListRow);
      console::SetColors(i < lines.size() && i == 0 ? 15 : 3, 0);
      // Rows past the last line are written as blanks, which wipes what the page before left
      // there.
      console::WriteAt(1, row, Fitted(i < lines.size() ? lines[i] : "", kLineWidth));
    }
    const bool more = first + perPage < lines.size();
    ShowHelpLine(more ? " Enter: next page   Esc: back to the editor " : lastHelp);
    platform::GotoXY(1, platform::kScreenRows);
    const Key key = WaitKey();
    // The extended flag is tested because a scan code may have the same value as a plain
    // character.
    if (!more || (!key.extended && key.ch == kKeyEsc)) return;
    if (!key.extended && (key.ch == kKeyEnter || key.ch == ' ')) first += perPage;
  }
}

// Can be called in the middle of other drawing, since the cursor and the colours are put back at
// the end.
void DrawChecksLine() {
  const int x = platform::WhereX(), y = platform::WhereY();
  const uint8_t attr = platform::TextAttr();
  platform::GotoXY(2, kChecksRow);
  console::SetColors(11, 0);
  platform::Write(" F4 : ");
  console::SetColors(findings.empty() ? 3 : 12, 0);
  // The fixed width of 23 keeps the F6 and F7 labels in place and covers a longer count written
  // before.
  platform::Write(Fitted("Checks: " + FindingCount(findings.size()), 23));
  console::SetColors(11, 0);
  platform::Write(" F6 : ");
  console::SetColors(3, 0);
  platform::Write("User Timeline ");
  console::SetColors(11, 0);
  platform::Write(" F7 : ");
  console::SetColors(3, 0);
  platform::Write("Coming Nights ");
  platform::SetTextAttr(attr);
  platform::GotoXY(x, y);
}

// The users whose names start with what the sysop typed, in name order: at most kOffered of
// them kept, all of them counted. A name typed whole is the user meant, whoever else it starts.
constexpr size_t kOffered = kLastListRow - kFirstListRow - 2;

struct NameMatches {
  std::string start;
  std::vector<std::string> names;
  size_t count = 0;
  std::string exact;
};

void MatchName(uint8_t* record, uint32_t /*recordNo*/, void* context) {
  NameMatches& matches = *static_cast<NameMatches*>(context);
  const std::string name = hostdata::UserName(record);
  if (name.compare(0, matches.start.size(), matches.start) != 0) return;
  // The exact name is kept apart from the list, so it is found even when 18 other names were
  // stored before it.
  if (name == matches.start) matches.exact = name;
  ++matches.count;
  if (matches.names.size() < kOffered) matches.names.push_back(name);
}

// Names are stored in upper case; what the sysop typed is tried as typed first.
NameMatches UsersNamed(const std::string& typed) {
  NameMatches matches;
  std::vector<uint8_t> record = hostdata::RecordBuffer(hostdata::UserFile);
  for (const std::string& start : {typed, console::UpperCase(typed)}) {
    // Each try starts from nothing, and start ends as the spelling that matched: "smi" finds no
    // one, then "SMI" is walked for.
    matches = NameMatches{start, {}, 0, ""};
    hostdata::WalkTree(hostdata::UserFile, hostdata::UserTreeRoot(), hostdata::kUserNameOfs, hostdata::kNameCapacity,
                       record.data(), MatchName, &matches);
    if (matches.count > 0) break;
  }
  return matches;
}

// Offers the users found to pick one by number; "" when the sysop picked none.
std::string PickUser(const NameMatches& matches) {
  Title(" User timeline: " + std::to_string(matches.count) + " users' names start with " + matches.start);
  for (size_t i = 0; i < matches.names.size(); ++i) {
    console::SetColors(3, 0);
    const std::string number = console::RightAligned(std::to_string(i + 1), 4);
    console::WriteAt(1, kFirstListRow + static_cast<int>(i), number + "  " + matches.names[i]);
  }
  const int promptRow = kFirstListRow + static_cast<int>(matches.names.size()) + 1;
  if (matches.count > matches.names.size()) {
    console::WriteAt(1, promptRow - 1, "      and " + std::to_string(matches.count - matches.names.size()) +
                                           " more: type more of the name to see them");
  }
  ShowHelpLine(" Type the user's number and Enter; Enter or Esc alone returns to the editor. ");
  console::SetColors(15, 0);
  platform::GotoXY(1, promptRow);
  platform::Write("Which user? ");
  const std::string answer = ReadLine(4);
  size_t picked = 0;
  for (char c : answer) {
    if (c < '0' || c > '9') return "";
    picked = picked * 10 + static_cast<size_t>(c - '0');
  }
  // Only a number on the screen counts: 0, an empty answer or 19 with 18 names shown all give "".
  // The limit of 4 characters also keeps the sum far from overflowing.
  return picked >= 1 && picked <= matches.names.size() ? matches.names[picked - 1] : "";
}

}  // namespace

void RefreshFacts() {
  // A damaged message base is shown as the run would show it, as a line at the cursor: the
  // screen is put back, and the checks name the damage.
  const SavedScreen saved = SaveScreen();
  facts = GatherFacts();
  RestoreScreen(saved);
  // The rules may be unchanged while the users are not, so comparing the rules alone would miss
  // that a new check is due.
  checked = false;
}

const HostFacts& CurrentFacts() { return facts; }

void UpdateChecks(bool redraw) {
  // A check is made on the first call, after RefreshFacts, or when any rule byte differs;
  // otherwise the old findings stand and the line is drawn only if the caller asked.
  if (!checked || std::memcmp(checkedRules.bytes, Rules.bytes, sizeof Rules.bytes) != 0) {
    findings = CheckEditedRules(Rules, facts);
    checkedRules = Rules;
    checked = true;
    redraw = true;
  }
  if (redraw) DrawChecksLine();
}

// Counts the findings of the last check, so after RefreshFacts it is out of date until
// UpdateChecks has run.
size_t FindingsNow() { return findings.size(); }

std::vector<std::string> FindingLines(const std::vector<rules::Finding>& found) {
  std::vector<std::string> lines;
  lines.push_back(found.empty() ? "No findings: the rules look sound." : "Checks: " + FindingCount(found.size()));
  for (const rules::Finding& finding : found) lines.push_back("  " + FindingLine(finding));
  return lines;
}

// Makes no check of its own; it relies on DoCommand calling UpdateChecks after each command.
void ShowFindings() {
  const SavedScreen saved = SaveScreen();
  Title(" Rule checks: the rules as they stand in the editor, saved or not");
  std::vector<std::string> lines = FindingLines(findings);
  if (!facts.usersRead) lines.push_back("USER.SL2 could not be read, so the checks of users were left out:" + facts.usersFailure);
  ShowPaged(lines, " Any key returns to the editor. ");
  RestoreScreen(saved);
}

void ShowUserTimeline() {
  const SavedScreen saved = SaveScreen();
  Title(" User timeline: what the rules as they stand will do to one user");
  ShowHelpLine(" Enter the user's name, or its start; an empty name or Esc returns to the editor. ");
  console::SetColors(15, 0);
  platform::GotoXY(1, kFirstListRow);
  platform::Write("Timeline of which user? ");
  const std::string typed = ReadLine(hostdata::kNameCapacity);
  if (typed.empty()) {
    RestoreScreen(saved);
    return;
  }
  std::vector<std::string> lines;
  // The former setting is kept and put back on every way out below, as the editor must still be
  // able to save the rules later.
  const bool refused = platform::WritesRefused();
  platform::SetWritesRefused(true);
  if (!hostdata::OpenUserFiles()) {
    lines = {"USER.SL2 could not be read:", hostdata::OpenFailureLine()};
  } else {
    std::vector<uint8_t> record = hostdata::RecordBuffer(hostdata::UserFile);
    const NameMatches matches = UsersNamed(typed);
    // An exact name wins over longer ones: "SMITH" goes straight to SMITH though SMITHSON starts
    // the same. A single match needs no question either.
    std::string name = !matches.exact.empty() ? matches.exact : matches.count == 1 ? matches.names[0] : "";
    if (name.empty() && matches.count > 1) {
      name = PickUser(matches);
      if (name.empty()) {
        hostdata::CloseUserFiles();
        platform::SetWritesRefused(refused);
        RestoreScreen(saved);
        return;
      }
    }
    const uint32_t found = name.empty() ? 0 : hostdata::FindUser(name, record.data());
    // The record stays in its buffer after the files are closed, and the timeline below is built
    // from that copy.
    hostdata::CloseUserFiles();
    if (found == 0) {
      lines = {"No user of that name: " + typed};
    } else {
      // The steps depend on facts.known, so it is read anew here; the caller then runs
      // UpdateChecks to bring the findings up to date as well.
      RefreshFacts();
      const rules::UserAccess user = rules::AccessOf(record.data());
      lines.push_back(TimelineHead(hostdata::UserName(record.data()), user));
      const std::string name = hostdata::UserName(record.data());
      const std::vector<rules::TimelineStep> steps =
          rules::UserTimeline(user, hostdata::Today(), Rules, facts.known);
      for (const rules::TimelineStep& step : steps) lines.push_back("  " + TimelineLine(step));
      const std::vector<std::string> notice = NextNoticeLines(name, steps, Rules);
      lines.insert(lines.end(), notice.begin(), notice.end());
    }
  }
  platform::SetWritesRefused(refused);
  // Clears the question or the list of names, which ShowPaged would otherwise overwrite only in
  // its own rows.
  Title(" User timeline: what the rules as they stand will do to one user");
  ShowPaged(lines, " Any key returns to the editor. ");
  RestoreScreen(saved);
}

}  // namespace editor
