// The rules overview of F3: the rows of the table, the notice files found for each set, and the
// screen put back cell for cell after the key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "editor/editor_screen.h"
#include "editor/editor_state.h"
#include "editor/field_editor.h"
#include "editor/key_script.h"
#include "editor/rules_overview.h"
#include "hostdata/host_config.h"
#include "platform/bytes.h"
#include "platform/screen.h"

namespace {

void PutDefinition(int n, const std::string& name, int16_t days) {
  uint8_t* def = hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * n;
  platform::PutCounted(def + hostdata::kDefNameOfs, hostdata::kDefNameCapacity, name);
  platform::PutU16Le(def + hostdata::kDefDaysOfs, static_cast<uint16_t>(days));
}

class OverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ScreenReset(false, &capture_);
    console::SetProgram(console::Program::kGlentcfg);
    std::memset(hostdata::HostConfig, 0, sizeof hostdata::HostConfig);
    editor::Rules = rules::RuleConfig{};
    PutDefinition(1, "NEW USER", 7);
    PutDefinition(2, "REGULAR", 365);
    PutDefinition(25, "TWENTY CHARACTERS XY", -5);
  }
  void TearDown() override { editor::UsePlatformKeyboard(); }
  std::string capture_;
};

TEST_F(OverviewTest, RowsShowTargetAndItsDays) {
  rules::SetChangeTo(editor::Rules, 1, 2);
  rules::SetChangeTo(editor::Rules, 2, rules::kTargetDelete);
  rules::SetChangeTo(editor::Rules, 3, 27);
  rules::SetChangeTo(editor::Rules, 4, 25);
  rules::SetUnknownChangeTo(editor::Rules, 1);
  struct Case {
    int set;
    char letter;
    std::string name, target, days;
  };
  const Case cases[] = {
      {1, 'A', "NEW USER", "B REGULAR", "365"},
      {2, 'B', "REGULAR", "Delete", ""},
      {3, 'C', "", "No Action (27)", ""},
      {4, 'D', "", "Y TWENTY CHARACTERS XY", "-5"},
      {5, 'E', "", "No Action", ""},
      {editor::kUnknownSet, 'Z', "--Unknown--", "A NEW USER", "7"},
  };
  for (const Case& c : cases) {
    const editor::OverviewRow row = editor::RuleRow(c.set);
    EXPECT_EQ(row.letter, c.letter) << c.set;
    EXPECT_EQ(row.name, c.name) << c.set;
    EXPECT_EQ(row.target, c.target) << c.set;
    EXPECT_EQ(row.targetDays, c.days) << c.set;
  }
}

// The files the run would mail, in any case of the name, in the run's spelling and in the order
// of their days; names the run never asks for are left out.
TEST_F(OverviewTest, NoticeFilesAsTheRunFindsThem) {
  const std::vector<std::string> names = {"A7.TXT", "a0.txt", "A-3.TXT", "A07.TXT", "A+7.TXT", "A.TXT",
                                          "A7.TXT.BAK", "AB.TXT", "A99999.TXT", "B3.TXT", "_0.TXT",
                                          "_12.txt", "Z1.TXT", "A-0.TXT", "A7.DOC"};
  struct Case {
    int set;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {1, {"A-3.TXT", "A0.TXT", "A7.TXT"}},
      {2, {"B3.TXT"}},
      {3, {}},
      {26, {"_0.TXT", "_12.TXT"}},
  };
  for (const Case& c : cases) EXPECT_EQ(editor::NoticeFilesOf(c.set, names), c.files) << c.set;
}

// Whatever the editor showed comes back after the key: every cell, the cursor and the colours.
TEST_F(OverviewTest, KeyPutsTheScreenBack) {
  editor::DrawMainScreen();
  editor::HighlightItem(editor::kItemSubField);
  editor::ShowSet(2, editor::Pane::kUpper);
  platform::GotoXY(24, 12);
  platform::TextColor(3);
  std::vector<platform::Cell> before;
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) before.push_back(platform::CellAt(col, row));
  }
  editor::PlayKeys(editor::keys::kF5);
  editor::ShowRulesOverview();
  EXPECT_EQ(editor::KeysLeft(), 0u);
  EXPECT_FALSE(editor::KeysRanDry());
  size_t i = 0;
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col, ++i) {
      EXPECT_EQ(platform::CellAt(col, row).ch, before[i].ch) << col << "," << row;
      EXPECT_EQ(platform::CellAt(col, row).attr, before[i].attr) << col << "," << row;
    }
  }
  EXPECT_EQ(platform::WhereX(), 24);
  EXPECT_EQ(platform::WhereY(), 12);
  EXPECT_EQ(platform::TextAttr(), 3);
}

}  // namespace
