// The words of notice texts: each replaced in each of the host's date styles, unknown ones left
// and named, and a line made too long wrapped at a blank.
#include "rules/notice_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "platform/bytes.h"

namespace {

// 14 days on from here crosses into 2027, which tries the year as well as the date order.
constexpr hostdata::PackedDate kToday{26, 12, 21};

// HostConfig is shared by the whole process, so SetUp clears it and names two definitions; config_
// starts new with each test. Set 1 changes to 2 and set 2 is deleted, which gives @NEXT@ two kinds
// of answer.
class NoticeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(hostdata::HostConfig, 0, hostdata::kHostConfigSize);
    Name(1, "NEW USER");
    Name(2, "REGULAR             ");   // padded as the host may keep it
    rules::SetChangeTo(config_, 1, 2);
    rules::SetChangeTo(config_, 2, rules::kTargetDelete);
  }
  static void Name(int k, const char* name) {
    platform::PutCounted(hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * k +
                             hostdata::kDefNameOfs,
                         20, name);
  }
  rules::RuleConfig config_;
};

TEST_F(NoticeTextTest, EveryWordInEachDateStyle) {
  const std::string line = "Dear @User@: your @LEVEL@ access ends on @EXPIRES@ (in @DAYS@ days), then @NEXT@. @FOO@";
  struct Case {
    uint8_t dateStyle;
    int k;
    int16_t days;
    std::string want;
  } cases[] = {
      {0, 1, 7, "Dear JOHN DOE: your NEW USER access ends on 12-28-26 (in 7 days), then REGULAR. @FOO@"},
      {1, 1, 7, "Dear JOHN DOE: your NEW USER access ends on 28/12/26 (in 7 days), then REGULAR. @FOO@"},
      {0, 2, 14, "Dear JOHN DOE: your REGULAR access ends on 1-04-27 (in 14 days), then deleted. @FOO@"},
      {1, 2, 14, "Dear JOHN DOE: your REGULAR access ends on 4/01/27 (in 14 days), then deleted. @FOO@"},
      {0, 0, 0, "Dear JOHN DOE: your --Unknown-- access ends on 12-21-26 (in 0 days), then unchanged. @FOO@"},
  };
  // In style 0 the month comes first with dashes, in style 1 the day with slashes, and the leading
  // number loses its zero: 4 January is 1-04-27 or 4/01/27. k = 0 has no definition and no rule,
  // hence --Unknown-- and unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    hostdata::HostConfig[hostdata::kDateStyleOfs] = c.dateStyle;
    const rules::NoticeVariables words = rules::VariablesOf("JOHN DOE", c.k, c.days, kToday, config_);
    EXPECT_EQ(rules::SpokenLines(line, words, 255), std::vector<std::string>{c.want});
  }
}

TEST_F(NoticeTextTest, LongLinesAreWrappedOnlyWhereAWordMadeThemLong) {
  const rules::NoticeVariables words = rules::VariablesOf("BARTHOLOMEW FITZGERALD-SMYTHE", 1, 7, kToday, config_);
  const std::string plain(80, 'x');
  // No word is replaced in this line, so its last 4 characters are cut off and not wrapped.
  EXPECT_EQ(rules::SpokenLines(plain, words, 76), std::vector<std::string>{std::string(76, 'x')});
  // The name takes 29 characters, so the first line is 36 long and the next word with its blank
  // would make 41.
  EXPECT_EQ(rules::SpokenLines("Hello @USER@, this notice is to tell you that your access ends on @EXPIRES@.", words, 40),
            (std::vector<std::string>{"Hello BARTHOLOMEW FITZGERALD-SMYTHE,", "this notice is to tell you that your",
                                      "access ends on 12-28-26."}));
  // No blank to break at: cut at the width, the rest on the next line.
  EXPECT_EQ(rules::SpokenLines("@USER@@USER@", words, 40),
            (std::vector<std::string>{"BARTHOLOMEW FITZGERALD-SMYTHEBARTHOLOMEW", "FITZGERALD-SMYTHE"}));
}

TEST(NoticeWords, UnknownOnesAreNamedOnce) {
  EXPECT_EQ(rules::UnknownWords("@USER@ @Name@ a@b.c @DAYS@@NAME@ @NAME@ @ @@ @EXPIRY@ 50@ off"),
            (std::vector<std::string>{"@Name@", "@NAME@", "@EXPIRY@"}));
  EXPECT_TRUE(rules::UnknownWords("@user@ on @expires@, @Days@ days, @LEVEL@ then @next@").empty());
}

}  // namespace
