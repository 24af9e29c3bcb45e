// The lines of the user listing: which users a set lists, the columns, the colours on the
// screen and the CR LF lines of the listing file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "editor/field_editor.h"
#include "editor/key_script.h"
#include "editor/user_listing.h"
#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "platform/screen.h"
#include "tests/support/host_writer.h"

namespace {

// Definitions B and D share Atrb, Msg, File and Time; they differ in Ratio and Sessn only.
void PutDefinitions() {
  std::memset(hostdata::HostConfig, 0, sizeof hostdata::HostConfig);
  for (int n : {2, 4}) {
    uint8_t* def = hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * n;
    def[hostdata::kDefAtrbOfs] = 0x04;   // flag B
    platform::PutU16Le(def + hostdata::kDefMsgOfs, 10);
    platform::PutU16Le(def + hostdata::kDefFileOfs, 20);
    platform::PutU16Le(def + hostdata::kDefTimeOfs, 60);
    def[hostdata::kDefRatioOfs] = static_cast<uint8_t>(n);
    platform::PutU16Le(def + hostdata::kDefSessnOfs, static_cast<uint16_t>(n));
  }
  const uint8_t colours[10] = {2, 15, 1, 3, 14, 6, 11, 12, 13, 10};   // 2147..2156
  std::memcpy(hostdata::HostConfig + hostdata::kColourNormal, colours, sizeof colours);
}

std::vector<uint8_t> UserRecord(const std::string& name, uint8_t atrb0, int16_t msg, int16_t file, int16_t time) {
  std::vector<uint8_t> user(256, 0x5A);
  platform::PutCounted(user.data() + hostdata::kUserNameOfs, hostdata::kNameCapacity, name);
  std::memset(user.data() + hostdata::kAtrbOfs, 0, 4);
  user[hostdata::kAtrbOfs] = atrb0;
  platform::PutU16Le(user.data() + hostdata::kMsgOfs, static_cast<uint16_t>(msg));
  platform::PutU16Le(user.data() + hostdata::kFileOfs, static_cast<uint16_t>(file));
  platform::PutU16Le(user.data() + hostdata::kTimeOfs, static_cast<uint16_t>(time));
  user[hostdata::kExpirationOfs] = 27;
  user[hostdata::kExpirationOfs + 1] = 1;
  user[hostdata::kExpirationOfs + 2] = 31;
  return user;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ScreenReset(false, &capture_);
    PutDefinitions();
  }
  std::string capture_;
};

TEST_F(ListingTest, UserOnTwoDefinitionsIsListedUnderTheHigherOnly) {
  const std::vector<uint8_t> carol = UserRecord("CAROL", 0x04, 10, 20, 60);
  const std::vector<uint8_t> nobody = UserRecord("NOBODY", 0x04, 10, 20, 61);   // Time differs
  struct Case {
    const std::vector<uint8_t>* user;
    int set;
    bool listed;
  };
  const Case cases[] = {
      {&carol, 2, false}, {&carol, 4, true}, {&carol, 0, false},
      {&nobody, 0, true}, {&nobody, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hostdata::UserName(c.user->data()) + " " + std::to_string(c.set));
    platform::ScreenReset(false, &capture_);
    editor::ListingDestination screen;
    editor::ListUserLine(c.user->data(), screen, c.set);
    EXPECT_EQ(platform::WhereY(), c.listed ? 2 : 1);
  }
}

TEST_F(ListingTest, ScreenLineColumnsAndColours) {
  const std::vector<uint8_t> carol = UserRecord("CAROL", 0x04, 10, 20, 60);
  EXPECT_EQ(editor::ListingLine(carol.data()), "CAROL" + std::string(21, ' ') + "10/20" + std::string(8, ' ') + " 1-31-27");

  platform::TextBackground(5);
  editor::ListingDestination screen;
  editor::ListUserLine(carol.data(), screen, 4);
  const std::string row = platform::RowText(1);
  EXPECT_EQ(row.substr(0, 47), editor::ListingLine(carol.data()));
  // Name in the normal colour, levels in the change colour, date in the notify colour; the
  // background stays as it was.
  EXPECT_EQ(platform::CellAt(1, 1).attr, 2 | (5 << 4));
  EXPECT_EQ(platform::CellAt(26, 1).attr, 2 | (5 << 4));
  EXPECT_EQ(platform::CellAt(27, 1).attr, 10 | (5 << 4));
  EXPECT_EQ(platform::CellAt(39, 1).attr, 10 | (5 << 4));
  EXPECT_EQ(platform::CellAt(40, 1).attr, 11 | (5 << 4));
  EXPECT_EQ(platform::CellAt(47, 1).attr, 11 | (5 << 4));

  // A 25-character name keeps one blank; the widest levels fill their column.
  const std::vector<uint8_t> wide = UserRecord(std::string(25, 'W'), 0, -32768, -32768, 0);
  EXPECT_EQ(editor::ListingLine(wide.data()), std::string(25, 'W') + " -32768/-32768 1-31-27");
}

TEST_F(ListingTest, FileLinesEndWithCrLf) {
  testsupport::TempDir dir;
  const std::string path = dir.File("LIST.TXT");
  editor::ListingDestination file;
  file.toFile = true;
  file.fileName = path;
  ASSERT_EQ(platform::CreateNewFile(path, file.file), platform::DosError::kNone);
  const std::vector<uint8_t> carol = UserRecord("CAROL", 0x04, 10, 20, 60);
  const std::vector<uint8_t> bob = UserRecord("BOB", 0x04, 10, 20, 60);
  editor::ListUserLine(carol.data(), file, 4);
  editor::ListUserLine(carol.data(), file, 2);
  editor::ListUserLine(bob.data(), file, 4);
  platform::CloseFile(file.file);
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            editor::ListingLine(carol.data()) + "\r\n" + editor::ListingLine(bob.data()) + "\r\n");
  EXPECT_EQ(platform::RowText(1), std::string(80, ' '));   // nothing on the screen
}

// The screen pages: a full screen of lines, then the page question in the last row. Enter (or
// Space) goes on, Esc stops; other keys are not taken. A listing that just fills the screen asks
// nothing.
TEST_F(ListingTest, ScreenListingPagesAfterAScreenful) {
  struct Case {
    const char* what;
    int users;
    std::string keys;
    int lastListed;        // the number of the last user on the screen
    bool stopped;
    size_t keysLeft;
  };
  const Case cases[] = {
      {"one screenful", 24, "\x1b", 24, false, 1},
      {"one more line", 25, "x\r\x1b", 25, false, 1},
      {"stopped on the third page", 80, "x\r \x1b", 72, true, 0},
      {"Esc on the first page", 60, "\x1b", 24, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ScreenReset(false, &capture_);
    editor::PlayKeys(c.keys);
    editor::ListingDestination screen;
    int listed = 0;
    for (int i = 1; i <= c.users && !screen.stopped; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "USER %02d", i);
      const std::vector<uint8_t> user = UserRecord(name, 0x04, 10, 20, 60);
      editor::ListUserLine(user.data(), screen, 4);
      if (!screen.stopped) listed = i;
    }
    EXPECT_EQ(screen.stopped, c.stopped);
    EXPECT_EQ(editor::KeysLeft(), c.keysLeft);
    EXPECT_FALSE(editor::KeysRanDry());
    if (!c.stopped) {
      EXPECT_EQ(listed, c.users);
    }
    // The last page: the lines of its users, ending with the last one listed; the question is
    // gone from the bottom row.
    const int lastRow = c.lastListed <= 24 ? c.lastListed : 24;
    char name[16];
    std::snprintf(name, sizeof name, "USER %02d", c.lastListed);
    EXPECT_EQ(platform::RowText(lastRow).substr(0, 7), name);
    if (c.stopped || c.users > 24) {
      EXPECT_EQ(platform::RowText(25), std::string(80, ' '));
    }
    editor::UsePlatformKeyboard();
  }
}

// A name DOS would refuse is refused with the reason; long names and paths are taken.
TEST(ListingFileName, NamesDosWouldRefuse) {
  struct Case {
    std::string name;
    std::string fault;
  };
  const Case cases[] = {
      {"LIST.TXT", ""},
      {"a-very-long-listing-name.text", ""},
      {"C:\\LISTS\\A.TXT", ""},
      {"lists/a.txt", ""},
      {"ÄRGER.TXT", ""},
      {"*.TXT", "DOS does not allow * in a file name"},
      {"WHAT?.TXT", "DOS does not allow ? in a file name"},
      {"A\"B", "DOS does not allow \" in a file name"},
      {"A[1]", "DOS does not allow [ in a file name"},
      {"A:B:C", "DOS does not allow : in a file name"},
      {"x:y", ""},
      {"1:y", "DOS does not allow : in a file name"},
      {"A|B", "DOS does not allow | in a file name"},
      {"A<B", "DOS does not allow < in a file name"},
      {"A>B", "DOS does not allow > in a file name"},
      {"A+B", "DOS does not allow + in a file name"},
      {"A=B", "DOS does not allow = in a file name"},
      {"A;B", "DOS does not allow ; in a file name"},
      {"A,B", "DOS does not allow , in a file name"},
      {"dir*/a.txt", "DOS does not allow * in a file name"},
      {std::string("A\x01B"), "DOS does not allow control characters in a file name"},
      {"lists/", "no file name after the directory"},
      {"..", "it is a directory"},
      {"lists\\.", "it is a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(editor::ListingNameFault(c.name), c.fault) << c.name;
}

}  // namespace
