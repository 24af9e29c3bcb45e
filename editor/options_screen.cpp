// The options screen (see options_screen.h).
#include "editor/options_screen.h"

#include "console/console.h"
#include "editor/check_screens.h"
#include "editor/editor_screen.h"
#include "editor/field_editor.h"
#include "editor/line_input.h"
#include "editor/rules_overview.h"
#include "hostdata/dates.h"
#include "hostdata/user_file.h"
#include "platform/error_text.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace editor {

namespace {

// Edits GLENTARO.INI in a loop that draws, waits for one key and applies it to a local
// rules::Options. The file is touched only after Esc ends the loop and AskSave gets a yes, so
// until then the edits can still be dropped. The choice is a single number: 0 to 3 are the entries
// of kKeys, 4 and up the exempt names, shown through a scrolling window. OptionRows builds the
// text of all rows and Draw picks the visible ones. The screen found on entry is put back on both
// ways out.
constexpr int kFirstRow = 3;
constexpr int kKeyCount = 4;
// With 4 keys from row 3 on, the heading lands on row 8 and the names take rows 9 to 21, so 13
// names show at once.
constexpr int kNamesHeadRow = kFirstRow + kKeyCount + 1;
constexpr int kFirstNameRow = kNamesHeadRow + 1;
constexpr int kLastNameRow = 21;
constexpr int kMessageRow = 23;
constexpr size_t kLineWidth = 79;

struct KeyLine {
  const char* key;
  const char* meaning;
};
// The order matters: ValueOf picks the value by the same index, and ShowOptionsScreen takes index
// 0 as the key that Enter turns over instead of asking for a number. Adding or moving a key means
// changing both.
constexpr KeyLine kKeys[kKeyCount] = {
    {"CatchUp", "warnings of missed nights mailed late"},
    {"MinimumNotice", "days a warning is out before a change (0: off)"},
    {"ClockJump", "days after the last run the clock is believed"},
    {"LookAhead", "coming nights the report ends with (0: off)"},
};

std::string ValueOf(const rules::Options& options, int i) {
  switch (i) {
    case 0: return options.catchUp ? "Yes" : "No";
    case 1: return std::to_string(options.minimumNotice);
    case 2: return std::to_string(options.clockJump);
    default: return std::to_string(options.lookAhead);
  }
}

void Message(const std::string& text, uint8_t colour) {
  console::SetColors(colour, 0);
  // The text is fitted to the whole row, so a short message also wipes the rest of a longer one,
  // and "" clears the row.
  console::WriteAt(1, kMessageRow, console::Fitted(text, kLineWidth));
}

void Draw(const rules::Options& options, int chosen, int firstName) {
  const std::vector<std::string> rows = OptionRows(options);
  for (int i = 0; i < kKeyCount; ++i) {
    console::SetColors(i == chosen ? 0 : 3, i == chosen ? 3 : 0);
    console::WriteAt(1, kFirstRow + i, console::Fitted(rows[static_cast<size_t>(i)], kLineWidth));
  }
  console::SetColors(15, 0);
  console::WriteAt(1, kNamesHeadRow, console::Fitted(rows[kKeyCount], kLineWidth));
  for (int row = kFirstNameRow; row <= kLastNameRow; ++row) {
    const int i = firstName + row - kFirstNameRow;   // index into the names
    // OptionRows has the heading between keys and names, so name i is element 5 + i there, while
    // its choice is 4 + i because the heading cannot be chosen. Rows past the last name are drawn
    // blank, which clears a name just deleted.
    const size_t at = static_cast<size_t>(kKeyCount + 1 + i);
    const bool isChosen = kKeyCount + i == chosen;
    console::SetColors(isChosen ? 0 : 3, isChosen ? 3 : 0);
    console::WriteAt(1, row, console::Fitted(at < rows.size() ? rows[at] : "", kLineWidth));
  }
  console::SetColors(7, 0);
}

// A line typed at the message row; "" when nothing was typed.
std::string Typed(const std::string& prompt, size_t maxLen) {
  Message(prompt, 15);
  platform::GotoXY(static_cast<int>(prompt.size()) + 1, kMessageRow);
  std::string typed = ReadLine(maxLen);
  hostdata::Trim(typed);
  Message("", 7);
  return typed;
}

// Asks until it gets an answer: Enter counts as yes, and other keys, Esc among them, are passed
// over. Extended keys are skipped first because their ch holds a scan code, which could equal a
// letter.
bool AskSave() {
  Message("Save GLENTARO.INI? (Y/n) ", 12);
  for (;;) {
    const Key key = WaitKey();
    if (key.extended) continue;
    if (key.ch == 'y' || key.ch == 'Y' || key.ch == kKeyEnter) return true;
    if (key.ch == 'n' || key.ch == 'N') return false;
  }
}

}  // namespace

std::vector<std::string> OptionRows(const rules::Options& options) {
  std::vector<std::string> rows;
  for (int i = 0; i < kKeyCount; ++i) {
    rows.push_back("  " + console::Fitted(kKeys[i].key, 15) + console::Fitted(ValueOf(options, i), 7) + kKeys[i].meaning);
  }
  rows.push_back("  Exempt: never changed, deleted or warned (" + std::to_string(options.exempt.size()) +
                 (options.exempt.size() == 1 ? " name)" : " names)"));
  for (const std::string& name : options.exempt) rows.push_back("    " + name);
  return rows;
}

void ShowOptionsScreen() {
  const SavedScreen saved = SaveScreen();
  rules::Options options;
  const bool readable = rules::LoadOptions(options);
  console::SetColors(7, 0);
  platform::ClrScr();
  console::SetColors(14, 1);
  console::WriteAt(1, 1, console::Fitted(" Options: GLENTARO.INI, beside GLENTARO.CFG (GLENTARO.DOC, section 13)", kLineWidth));
  ShowHelpLine(" Up/Down: choose  Enter: change  Ins: add a name  Del: remove it  Esc: done ");
  // Returning before the loop keeps a file that could not be read from being written over by this
  // screen.
  if (!readable) {
    Message("GLENTARO.INI cannot be read:" + rules::OptionsFailureLine() + " -- any key returns", 12);
    WaitKey();
    RestoreScreen(saved);
    return;
  }
  if (!options.problems.empty()) {
    Message(std::to_string(options.problems.size()) + " line(s) of GLENTARO.INI are no option (glentcfg /CHECK names "
                                                        "them); saving leaves them out",
            12);
  } else if (options.present) {
    Message("Saving writes GLENTARO.INI anew in this form: its comments are not kept.", 3);
  }
  int chosen = 0, firstName = 0;
  bool changed = false;
  const int visibleNames = kLastNameRow - kFirstNameRow + 1;
  for (;;) {
    const int lines = kKeyCount + static_cast<int>(options.exempt.size());
    // Deleting the last name leaves the choice one past the end. When no name remains, it falls
    // back to the last key.
    if (chosen >= lines) chosen = lines - 1;
    const int name = chosen - kKeyCount;
    if (name >= 0 && name < firstName) firstName = name;
    // Scrolls no further than needed: with 13 rows and firstName 0, choosing name 13 makes
    // firstName 1, and names 1 to 13 show.
    if (name >= firstName + visibleNames) firstName = name - visibleNames + 1;
    Draw(options, chosen, firstName);
    platform::GotoXY(1, platform::kScreenRows);
    const Key key = WaitKey();
    if (!key.extended && key.ch == kKeyEsc) break;
    if (key.extended && key.ch == platform::Scan::kUp && chosen > 0) --chosen;
    if (key.extended && key.ch == platform::Scan::kDown && chosen + 1 < lines) ++chosen;
    if (key.extended && key.ch == platform::Scan::kInsert) {
      const std::string typed = Typed("Exempt user: ", hostdata::kNameCapacity);
      if (!typed.empty()) {
        options.exempt.push_back(console::UpperCase(typed));
        chosen = kKeyCount + static_cast<int>(options.exempt.size()) - 1;
        changed = true;
      }
    }
    if (key.extended && key.ch == platform::Scan::kDelete && chosen >= kKeyCount) {
      options.exempt.erase(options.exempt.begin() + (chosen - kKeyCount));
      changed = true;
    }
    if (!key.extended && key.ch == kKeyEnter) {
      if (chosen == 0) {
        options.catchUp = !options.catchUp;
        changed = true;
      } else if (chosen < kKeyCount) {
        const std::string typed = Typed(std::string(kKeys[chosen].key) + " (days): ", 5);
        if (!typed.empty()) {
          // SetOption returns the reason for a refusal, or "" once the value is taken. A refused
          // value leaves changed alone, so it does not bring up the save question by itself.
          const std::string why = rules::SetOption(options, kKeys[chosen].key, typed);
          if (why.empty()) changed = true;
          Message(why, 12);
        }
      } else {
        const std::string typed = Typed("Exempt user: ", hostdata::kNameCapacity);
        if (!typed.empty()) {
          options.exempt[static_cast<size_t>(chosen - kKeyCount)] = console::UpperCase(typed);
          changed = true;
        }
      }
    }
  }
  if (changed && AskSave()) {
    uint16_t error = 0;
    if (!rules::SaveOptions(options, error)) {
      const std::string words = rules::RuleSaveFailureWords();
      Message("ERROR Writing GLENTARO.INI: " + (words.empty() ? platform::DosErrorText(error) : words) +
                  " -- any key returns",
              12);
      // Without this wait RestoreScreen would wipe the error before it could be read.
      WaitKey();
    }
  }
  RestoreScreen(saved);
  // The forecast and the checks see the options as they now stand.
  RefreshFacts();
}

}  // namespace editor
