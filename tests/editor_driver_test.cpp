// The editor's key loop and save question, driven by a key script on the cell model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "editor/check_screens.h"
#include "editor/editor_driver.h"
#include "editor/editor_screen.h"
#include "editor/editor_state.h"
#include "editor/field_editor.h"
#include "editor/key_script.h"
#include "hostdata/host_config.h"
#include "platform/bytes.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "tests/support/host_writer.h"

namespace {

using editor::ExtendedKey;
namespace Scan = platform::Scan;

using namespace editor::keys;

// Feeds key scripts to the editor and checks the bytes in editor::Rules, the cells of the modelled
// screen and the editor's global state. Play runs ReadCommand and DoCommand until the script is
// used up, while the save question is asked directly through ConfirmSave. The fixture prepares
// screen, definitions and rules before each test, and StartScreen goes back to the start state
// within a test. Steps with no StartScreen between them build on the pane and set the step before
// left. Columns and rows count from 1, so TextAt subtracts one for the string index.
std::string TextAt(int column, int row, int count) { return platform::RowText(row).substr(column - 1, count); }
// Joins the text of all 25 rows for before-and-after comparisons. It carries characters only, so a
// change of colour has to be checked through CellAt.
std::string Screen() {
  std::string all;
  for (int row = 1; row <= 25; ++row) all += platform::RowText(row);
  return all;
}

// The access definitions of the fixture installation, straight into the host configuration.
void PutDefaultDefinitions() {
  // Cleared first, so that bytes not written below are 0 and nothing is left from an earlier test.
  std::memset(hostdata::HostConfig, 0, sizeof hostdata::HostConfig);
  const auto definitions = testsupport::DefaultDefinitions();
  for (int n = 1; n <= 25; ++n) {
    const testsupport::Definition& d = definitions[n - 1];
    // Definitions count from 1 here, so the first lies one record size past the base, while the
    // fixture's list starts at 0.
    uint8_t* def = hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * n;
    platform::PutCounted(def + hostdata::kDefNameOfs, hostdata::kDefNameCapacity, d.name);
    platform::PutU16Le(def + hostdata::kDefDaysOfs, static_cast<uint16_t>(d.days));
    auto atrb = testsupport::AtrbBytes(d.access.atrb);
    std::memcpy(def + hostdata::kDefAtrbOfs, atrb.data(), 4);
    platform::PutU16Le(def + hostdata::kDefMsgOfs, static_cast<uint16_t>(d.access.msg));
    platform::PutU16Le(def + hostdata::kDefFileOfs, static_cast<uint16_t>(d.access.file));
  }
}

class EditorDriverTest : public ::testing::Test {
 protected:
  std::string capture_;   // the terminal output of the plain screen, unused
  // The order matters: the screen model and the definitions have to be in place before StartScreen
  // draws.
  void SetUp() override {
    platform::ScreenReset(false, &capture_);
    console::SetProgram(console::Program::kGlentcfg);
    PutDefaultDefinitions();
    editor::Rules = rules::RuleConfig{};
    StartScreen();
  }
  // Gives input back to the real keyboard, so the next test doesn't start on this one's script.
  void TearDown() override { editor::UsePlatformKeyboard(); }

  // The screen and state as start-up leaves them.
  void StartScreen() {
    // State is reset before drawing, and the highlights come last because they are laid over the
    // drawn screen.
    editor::ResetEditorState();
    editor::DrawMainScreen();
    editor::HighlightItem(editor::kItemReportPane);
    editor::HighlightItem(editor::kItemSubField);
  }

  // Runs the key loop over the keys (a quit command ends nothing here).
  void Play(const std::string& keys) {
    // Commands that read further keys themselves, such as the text of a field after Enter, take
    // them from this same script. An empty script runs no command at all.
    editor::PlayKeys(keys);
    while (editor::KeysLeft() > 0) editor::DoCommand(editor::ReadCommand());
    // Fails when a command asked for more keys than the script holds, for example by waiting for a
    // key that the test didn't expect.
    EXPECT_FALSE(editor::KeysRanDry());
  }
};

TEST_F(EditorDriverTest, KeySequencesStoreRules) {
  using Bytes = std::vector<std::pair<uint32_t, uint8_t>>;   // file offset, value
  struct Case {
    const char* what;
    std::string keys;
    Bytes before, after;
  };
  // The rule of set n lies at offset 10 + n and that of the unknown set at 71. The stored value is
  // the target's number, 26 for Delete or 0 for no action. So C (3) followed by Delete puts 26 at
  // offset 13, and Y (25) followed by A puts 1 at offset 35.
  const Case cases[] = {
      {"delete C", kRight + "C" + kDown + kDelete + kEsc, {}, {{13, 26}}},
      {"unknown set to B", kRight + "Z" + kDown + "B" + kEsc, {}, {{71, 2}}},
      {"lower case letters", kRight + "y" + kDown + "a", {}, {{35, 1}}},
      {"Z in the lower pane is no action", kRight + "D" + kDown + "Z", {{14, 7}}, {{14, 0}}},
      {"the last choice counts", kRight + "E" + kDown + "A" + "B" + kDelete + "C", {}, {{15, 3}}},
      {"Up and choose another set", kRight + "A" + kDown + "B" + kUp + "C" + kDown + "D", {}, {{11, 2}, {13, 4}}},
      {"choosing in the upper pane stores nothing", kRight + "F" + "G" + "Z", {{16, 9}}, {{16, 9}}},
      {"F2 keeps the chosen set", kRight + "C" + kDown + kF2 + " " + kRight + kDown + "B", {}, {{13, 2}}},
  };
  testsupport::TempDir dir;   // no user files here: F2 says why and returns after a key
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The working directory belongs to the whole process, so it is put back after the loop.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    editor::Rules = rules::RuleConfig{};
    for (auto [offset, value] : c.before) editor::Rules.bytes[offset] = value;
    StartScreen();
    // Starts from the values in before, so only the offsets listed in after may differ.
    rules::RuleConfig expected = editor::Rules;
    for (auto [offset, value] : c.after) expected.bytes[offset] = value;
    Play(c.keys);
    // Compares the whole record, not just the expected offsets, so a store to a wrong place is
    // caught too.
    for (uint32_t offset = 0; offset < rules::kRuleSize; ++offset) {
      EXPECT_EQ(editor::Rules.bytes[offset], expected.bytes[offset]) << "offset " << offset;
    }
  }
  ASSERT_EQ(chdir(previous), 0);
}

TEST_F(EditorDriverTest, NothingIsStoredBeforeASetIsChosen) {
  const std::string sequences[] = {
      kRight + kDown + "Q",
      kRight + kDown + "Z",
      kRight + kDown + kDelete,
      "C" + kDelete + "Z" + kDown + "D" + kDelete,   // all in the Report pane
  };
  for (const std::string& keys : sequences) {
    SCOPED_TRACE(keys.size());
    editor::Rules = rules::RuleConfig{};
    // Fills the rules of sets 1 to 25, offsets 11 to 35. The value 5 differs from what the
    // scripted keys would store (17, 0, 26 or 4), so a stray store shows up.
    std::memset(editor::Rules.bytes + 11, 5, 25);
    editor::Rules.bytes[71] = 5;
    const rules::RuleConfig before = editor::Rules;
    StartScreen();
    Play(keys);
    EXPECT_EQ(std::memcmp(editor::Rules.bytes, before.bytes, rules::kRuleSize), 0);
    // 0 means that no set has been chosen yet.
    EXPECT_EQ(editor::SourceSet, 0);
  }
  // Delete in the lower pane shows the deletion all the same.
  StartScreen();
  Play(kRight + kDown + kDelete);
  EXPECT_EQ(TextAt(53, 17, 10), "**Delete**");
  // TargetValue follows the key even though no rule was written.
  EXPECT_EQ(editor::TargetValue, 26);
}

TEST_F(EditorDriverTest, PanesAndHighlightsFollowTheArrows) {
  struct Step {
    std::string keys;
    bool inReport, onUpper;
    uint8_t report, upper, lower;   // top-left corner of each frame
    std::string label;              // highlighted field label at column 4, or ""
  };
  // The steps run on from each other without a restart. 0xC9 is the double-line corner of the
  // active frame and 0xDA the single-line corner of the others. Up and Down stop at the ends of a
  // pane, and a change between the Report pane and the set panes lands on the upper field, even
  // from Addressee or the lower pane.
  const Step steps[] = {
      {"", true, true, 0xC9, 0xDA, 0xDA, "Sub to post report"},
      {kUp, true, true, 0xC9, 0xDA, 0xDA, "Sub to post report"},
      {kDown, true, false, 0xC9, 0xDA, 0xDA, "Addressee"},
      {kDown, true, false, 0xC9, 0xDA, 0xDA, "Addressee"},
      {kRight, false, true, 0xDA, 0xC9, 0xDA, ""},
      {kRight, false, true, 0xDA, 0xC9, 0xDA, ""},
      {kDown, false, false, 0xDA, 0xDA, 0xC9, ""},
      {kUp, false, true, 0xDA, 0xC9, 0xDA, ""},
      {kDown + kLeft, true, true, 0xC9, 0xDA, 0xDA, "Sub to post report"},
      {kLeft, true, true, 0xC9, 0xDA, 0xDA, "Sub to post report"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.keys.size());
    Play(step.keys);
    EXPECT_EQ(editor::InReportPane, step.inReport);
    EXPECT_EQ(editor::OnUpperField, step.onUpper);
    EXPECT_EQ(platform::CellAt(1, 11).ch, step.report);
    EXPECT_EQ(platform::CellAt(45, 4).ch, step.upper);
    EXPECT_EQ(platform::CellAt(45, 16).ch, step.lower);
    const uint8_t subAttr = platform::CellAt(4, 12).attr, addrAttr = platform::CellAt(4, 13).attr;
    // 0x71 marks the highlighted label and 0x07 a plain one; in the set panes both labels are
    // plain.
    EXPECT_EQ(subAttr, step.label == "Sub to post report" ? 0x71 : 0x07);
    EXPECT_EQ(addrAttr, step.label == "Addressee" ? 0x71 : 0x07);
  }
}

TEST_F(EditorDriverTest, ChoosingSetsShowsTheirValues) {
  editor::Rules.bytes[10 + 3] = 26;    // C is deleted
  editor::Rules.bytes[10 + 4] = 27;    // D holds a target the editor never stores
  editor::Rules.bytes[10 + 5] = 200;   // E too
  editor::Rules.bytes[71] = 7;
  struct Step {
    std::string keys;
    std::string upperLetter, upperName, lowerLetter, lowerName;
  };
  // These steps also run on from each other, which is why only the first needs Right. Letters come
  // from the stored number: 7 at offset 71 shows as G. A value above 26 shows as no action with
  // the number in brackets.
  const Step steps[] = {
      {kRight + "a", "A", "Level A", "-", "No Action"},
      {"C", "C", "Level C", "-", "**Delete**"},
      {"d", "D", "Level D", "-", "No Action (27)"},
      {"E", "E", "Level E", "-", "No Action (200)"},
      {"z", "-", "--Unknown--", "G", "Level G"},
      {kDown + "Y", "-", "--Unknown--", "Y", "Level Y"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.upperName + "/" + step.lowerName);
    Play(step.keys);
    EXPECT_EQ(TextAt(52, 4, 1), step.upperLetter);
    // Padded to 20 columns, so the tail of a longer name drawn before, such as "No Action (200)"
    // ahead of "Level G", would fail the comparison.
    EXPECT_EQ(TextAt(53, 5, 20), step.upperName + std::string(20 - step.upperName.size(), ' '));
    EXPECT_EQ(TextAt(52, 16, 1), step.lowerLetter);
    EXPECT_EQ(TextAt(53, 17, 20), step.lowerName + std::string(20 - step.lowerName.size(), ' '));
  }
  // The last step chose Y for the unknown set, which replaced the 7.
  EXPECT_EQ(rules::UnknownChangeTo(editor::Rules), 25);
  // The values the editor never stores stay until their rule is set.
  EXPECT_EQ(rules::ChangeTo(editor::Rules, 4), 27);
  EXPECT_EQ(rules::ChangeTo(editor::Rules, 5), 200);
  // Choosing D again and moving through the panes only looks at the rule; the 27 has to survive
  // it.
  Play(kUp + "D" + kDown + kUp + kLeft + kRight);
  EXPECT_EQ(rules::ChangeTo(editor::Rules, 4), 27);
  // Set D is still chosen after the trip to the Report pane, so the letter stores 2 for it.
  Play(kDown + "b");
  EXPECT_EQ(rules::ChangeTo(editor::Rules, 4), 2);
  // The title letter of the lower pane follows TargetValue.
  EXPECT_EQ(TextAt(48, 16, 5), "Set B");
}

TEST_F(EditorDriverTest, UnmappedKeysChangeNothing) {
  // With a set chosen and the lower pane active, a key wrongly taken for a letter would store a
  // rule.
  Play(kRight + "C" + kDown);
  const std::string before = Screen();
  const rules::RuleConfig rulesBefore = editor::Rules;
  // "[" comes right after "Z" in ASCII and so tests the end of the letter range. The PC scan codes
  // of PgDn and Home, 81 and 71, are also the codes of Q and G, so the extended flag has to be
  // looked at.
  Play(kF5 + "1" + "[" + ExtendedKey(Scan::kPgDn) + "\t" + ExtendedKey(Scan::kHome));
  EXPECT_EQ(Screen(), before);
  EXPECT_EQ(std::memcmp(editor::Rules.bytes, rulesBefore.bytes, rules::kRuleSize), 0);
}

TEST_F(EditorDriverTest, EnterEditsTheReportFields) {
  rules::SetReportSub(editor::Rules, "LONGNAME");
  StartScreen();
  // Eight backspaces empty the eight-letter name. The blanks around "mail" are trimmed and the
  // rest is put in upper case before it is stored.
  Play(kEnter + std::string(8, '\b') + "  mail " + kEnter);
  EXPECT_EQ(rules::ReportSub(editor::Rules), "MAIL");
  // The blanks after the name show that the rest of LONGNAME was wiped.
  EXPECT_EQ(TextAt(24, 12, 12), "MAIL        ");
  EXPECT_EQ(platform::CellAt(24, 12).attr, 0x03);
  EXPECT_EQ(platform::CellAt(4, 12).attr, 0x71);
  // The help line is that of the field again, not one left from editing.
  EXPECT_EQ(TextAt(1, 24, 20), " If you want a repor");

  // Only 25 of the 30 characters fit. They fill columns 15 to 39, which leaves a blank at 40 and
  // the frame at 41.
  Play(kDown + kEnter + std::string(30, 'x') + kEnter);
  EXPECT_EQ(rules::ReportAddressee(editor::Rules), std::string(25, 'X'));
  EXPECT_EQ(TextAt(15, 13, 27), std::string(25, 'X') + " " + "\xBA");   // the active pane's frame stays
  EXPECT_EQ(platform::CellAt(4, 13).attr, 0x71);

  // Esc keeps the stored text; Enter in the set panes edits nothing.
  Play(kEnter + "abc" + kEsc + kRight + kEnter);
  EXPECT_EQ(rules::ReportAddressee(editor::Rules), std::string(25, 'X'));
  // Enter was the last key, so an edit opened in a set pane would also have failed Play's check
  // for a dry script.
  EXPECT_FALSE(editor::InReportPane);
}

TEST_F(EditorDriverTest, ConfirmSaveWaitsForYesOrNo) {
  struct Case {
    std::string keys;
    bool answer;
  };
  // Only a plain Y or N in either case, or Enter for yes, answers. An extended key whose code
  // happens to be that of "y" does not count, nor does Esc.
  const Case cases[] = {
      {kEsc + "x" + kF2 + ExtendedKey('y') + "n", false},
      {"N", false},
      {"y", true},
      {"Y", true},
      {kEsc + kEnter, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.size());
    StartScreen();
    editor::PlayKeys(c.keys);
    EXPECT_EQ(editor::ConfirmSave(), c.answer);
    // Nothing left over means that the question didn't close on an earlier key.
    EXPECT_EQ(editor::KeysLeft(), 0u);
    EXPECT_FALSE(editor::KeysRanDry());
  }
  // The box of the last case is still on the screen: corners at 30,7 and 52,11, with 21 columns
  // between the side borders.
  EXPECT_EQ(platform::CellAt(30, 7).ch, 0xC9);
  EXPECT_EQ(platform::CellAt(30, 7).attr, 0x0F);
  EXPECT_EQ(platform::CellAt(52, 11).ch, 0xBC);
  EXPECT_EQ(TextAt(33, 7, 5), "Save?");
  EXPECT_EQ(TextAt(31, 9, 21), "  Save Config?(Y/n)  ");
  EXPECT_EQ(platform::CellAt(31, 9).attr, 0x0C);
  EXPECT_EQ(TextAt(31, 8, 21), std::string(21, ' '));
  EXPECT_EQ(platform::CellAt(31, 10).attr, 0x0C);
  const std::string help = " Yes or no, do you want to save the configuration in its current form? ";
  EXPECT_EQ(TextAt(1, 24, 79), help + std::string(79 - help.size(), ' '));
}

}  // namespace

namespace {

// Row 23 follows every change of a rule in the key loop; F4 and F6 put the screen back as it
// was and leave the rules alone.
TEST_F(EditorDriverTest, ChecksLineFollowsTheRules) {
  testsupport::TempDir dir;   // no user files: the checks of users are left out
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The facts are gathered after the change of directory, so they come from the empty one.
  editor::RefreshFacts();
  editor::UpdateChecks(true);
  EXPECT_EQ(TextAt(2, 23, 30), " F4 : Checks: no findings     ");
  // Every definition of the fixture has 0 days: a change to one is a finding.
  Play(kRight + "A" + kDown + "B");
  // The space is part of the expected text: the line is padded, so the shorter "1 finding" leaves
  // nothing of "no findings" behind.
  EXPECT_EQ(TextAt(2, 23, 30), " F4 : Checks: 1 finding       ");
  Play("C");
  // A new target replaces the rule of A, so the count stays at one.
  EXPECT_EQ(TextAt(2, 23, 30), " F4 : Checks: 1 finding       ");
  Play(kDelete);
  EXPECT_EQ(TextAt(2, 23, 30), " F4 : Checks: no findings     ");
  Play("B");
  // Taken with one finding showing, so the commands below have a rule and a count to disturb.
  const std::string screen = Screen();
  const rules::RuleConfig rules = editor::Rules;
  Play(ExtendedKey(editor::kScanF4) + " ");
  EXPECT_EQ(Screen(), screen);
  // An empty name returns at once, while the name in the next script needs a further key to leave.
  Play(ExtendedKey(editor::kScanF6) + kEnter);
  EXPECT_EQ(Screen(), screen);
  Play(ExtendedKey(editor::kScanF6) + "NOBODY" + kEnter + " ");
  EXPECT_EQ(Screen(), screen);
  EXPECT_EQ(std::memcmp(editor::Rules.bytes, rules.bytes, rules::kRuleSize), 0);
  EXPECT_EQ(editor::FindingsNow(), 1u);
  ASSERT_EQ(chdir(previous), 0);
}

}  // namespace
