// GLENTARO.INI: what a text of it gives, and what it holds that is no option.
#include "rules/options_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RulesOptions, AbsentOrEmptyGivesTodaysBehaviour) {
  // The last text ends in 0x1A, the DOS end-of-file mark, which must not be taken for an exempt
  // name.
  for (const char* text : {"", "; nothing but a comment\r\n", "[Options]\r\n[Exempt]\r\n\x1A"}) {
    SCOPED_TRACE(text);
    const rules::Options options = rules::ParseOptions(text);
    EXPECT_TRUE(options.catchUp);
    EXPECT_EQ(options.minimumNotice, 0);
    EXPECT_EQ(options.clockJump, 31);
    EXPECT_EQ(options.lookAhead, 0);
    EXPECT_TRUE(options.exempt.empty());
    EXPECT_TRUE(options.problems.empty());
  }
}

TEST(RulesOptions, KeysInAnyCaseCommentsAndExemptNames) {
  // Blanks around keys and values and a comment after a value are dropped, so the catchup line
  // gives No.
  const rules::Options options = rules::ParseOptions(
      "; Glentaro's options\n"
      "[options]\n"
      "  catchup = no   ; every warning on its day only\n"
      "MinimumNotice=7\n"
      "CLOCKJUMP=45\n"
      "LookAhead=7\n"
      "[Exempt]\n"
      "Sysop\n"
      "Jörg Müller\n"        // UTF-8, kept as the host's code page 437
      "; GUEST\n");
  EXPECT_FALSE(options.catchUp);
  EXPECT_EQ(options.minimumNotice, 7);
  EXPECT_EQ(options.clockJump, 45);
  EXPECT_EQ(options.lookAhead, 7);
  // Plain letters are raised to capitals, but ö and ü stay small: their code page 437 bytes are
  // 0x94 and 0x81, where the capitals would be 0x99 and 0x9A.
  EXPECT_EQ(options.exempt, (std::vector<std::string>{"SYSOP", "J\x94RG M\x81LLER"}));
  EXPECT_TRUE(options.problems.empty());
  EXPECT_TRUE(rules::IsExempt(options, "SYSOP"));
  EXPECT_FALSE(rules::IsExempt(options, "GUEST"));
}

// Each thing that is no option is named with its line and changes nothing else.
TEST(RulesOptions, WhatIsNoOptionIsNamedWithItsLine) {
  const rules::Options options = rules::ParseOptions(
      "CatchUp=No\n"
      "[Options]\n"
      "Colour=Blue\n"
      "CatchUp=Maybe\n"
      "ClockJump=0\n"
      "LookAhead=lots\n"
      "Verbose\n"
      "[Users]\n"
      "JOHN\n"
      "[Exempt]\n"
      "A NAME FAR LONGER THAN A USER NAME CAN BE\n");
  // In file order. The long name is quoted by its first 13 characters and three dots.
  const std::vector<std::string> want = {
      "GLENTARO.INI line 1: \"CatchUp=No\" stands in no section",
      "GLENTARO.INI line 3: unknown key \"Colour\"",
      "GLENTARO.INI line 4: CatchUp takes Yes or No, not \"Maybe\"",
      "GLENTARO.INI line 5: ClockJump takes 1..3650, not \"0\"",
      "GLENTARO.INI line 6: LookAhead takes 0..90, not \"lots\"",
      "GLENTARO.INI line 7: \"Verbose\" is no key=value",
      "GLENTARO.INI line 8: unknown section \"[Users]\"",
      "GLENTARO.INI line 11: \"A NAME FAR LO...\" is too long for a user name",
  };
  std::vector<std::string> got;
  for (const rules::OptionsProblem& problem : options.problems) got.push_back(rules::ProblemLine(problem));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(options.catchUp);
  EXPECT_EQ(options.clockJump, 31);
  EXPECT_TRUE(options.exempt.empty());
}

// What glentcfg writes reads back as the options it wrote.
TEST(RulesOptions, WrittenTextReadsBack) {
  // Each value differs from its default (Yes, 0, 31, 0), so a key that is not written would show
  // when the text is read back. The names hold code page 437 bytes, which have to come back
  // unchanged.
  rules::Options options;
  options.catchUp = false;
  options.minimumNotice = 5;
  options.clockJump = 60;
  options.lookAhead = 7;
  options.exempt = {"SYSOP", "J\x94RG M\x81LLER"};
  const rules::Options back = rules::ParseOptions(rules::OptionsText(options));
  EXPECT_FALSE(back.catchUp);
  EXPECT_EQ(back.minimumNotice, 5);
  EXPECT_EQ(back.clockJump, 60);
  EXPECT_EQ(back.lookAhead, 7);
  EXPECT_EQ(back.exempt, options.exempt);
  EXPECT_TRUE(back.problems.empty());
}

}  // namespace
