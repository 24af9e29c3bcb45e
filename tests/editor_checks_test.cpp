// The words of the checks: every finding fits one line of the 80-column screen beside its
// indent, with the longest letters, counts and file names a finding can carry.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "editor/rule_report.h"
#include "editor/rules_overview.h"

namespace {

using rules::FindingKind;
using rules::NeverSent;

// Findings come from three sources: the add lambda, CheckOptions run on small option texts, and
// two built by hand. All gather in one vector, and the last loop measures the line FindingLine
// makes of each.
TEST(CheckLines, EveryFindingFitsOneScreenLine) {
  std::vector<rules::Finding> findings;
  // Sets the numbers, the round and the file name wide for whatever kind is passed, so a kind that
  // prints one of them is measured with a long value and not a short default.
  auto add = [&](FindingKind kind, NeverSent why = NeverSent::kNegativeDays, bool directory = false) {
    rules::Finding f;
    f.kind = kind;
    f.set = 25;
    f.target = 24;
    f.other = 23;
    f.round = {1, 2, 3, 4};
    f.periodDays = 99999;
    f.count = 4000000;
    f.users = 4000000;
    f.file = "_-32768.TXT";
    f.why = why;
    f.directory = directory;
    findings.push_back(f);
  };
  for (FindingKind kind : {FindingKind::kRoundTrip, FindingKind::kZeroDays, FindingKind::kNoName,
                           FindingKind::kFoundAsOther, FindingKind::kNobodyHolds, FindingKind::kMassDelete,
                           FindingKind::kNoticeNoName}) {
    add(kind);
  }
  // This kind is added once per reason, since the wording may differ with why.
  for (NeverSent why : {NeverSent::kNegativeDays, NeverSent::kNoChange, NeverSent::kFoundAsOther,
                        NeverSent::kUnknownLetterZ, NeverSent::kSpelling}) {
    add(FindingKind::kNoticeNeverSent, why);
  }
  add(FindingKind::kNoticeUnreadable, NeverSent::kNegativeDays, true);
  add(FindingKind::kNoticeUnreadable, NeverSent::kNegativeDays, false);
  // GLENTARO.INI's findings, with the longest texts they quote, as the checks make them.
  for (const auto& [text, kind] :
       std::vector<std::pair<std::string, FindingKind>>{{"[Exempt]\nA NAME FAR LONGER THAN ANY USER NAME\n", FindingKind::kOptionsProblem},
                                                       {"[Options]\nAVeryLongKeyNameIndeed=AVeryLongValue\n", FindingKind::kOptionsProblem},
                                                       {"[Options]\nMinimumNotice=a very long value\n", FindingKind::kOptionsProblem},
                                                       {"[A Section Of A Very Long Name]\n", FindingKind::kOptionsProblem}}) {
    for (rules::Finding f : rules::CheckOptions(rules::ParseOptions(text), rules::Holders{})) {
      EXPECT_EQ(f.kind, kind);
      // The count is replaced after the check has made the finding, because texts this short would
      // not give a five-digit number by themselves.
      f.count = 99999;
      findings.push_back(f);
    }
  }
  rules::Finding exempt;
  exempt.kind = FindingKind::kExemptNotUser;
  exempt.file = std::string(25, 'W');
  findings.push_back(exempt);
  rules::Finding words;
  words.kind = FindingKind::kNoticeUnknownWord;
  words.file = "_-32768.TXT";
  words.words = "@SYSOPNAME@, @BOARDNAME@, ...";  // as cut where a screen line ends
  findings.push_back(words);
  for (const rules::Finding& f : findings) {
    // The two blanks stand for the indent and count towards the 79, which leaves the last of the
    // 80 columns free.
    const std::string line = "  " + editor::FindingLine(f);
    EXPECT_LE(line.size(), 79u) << line;
    // The lower bound catches a kind that yields no or hardly any text: with the indent taken off,
    // at least 19 characters must remain.
    EXPECT_GT(line.size(), 20u) << line;
  }
}

TEST(CheckLines, Counts) {
  EXPECT_EQ(editor::FindingCount(0), "no findings");
  EXPECT_EQ(editor::FindingCount(1), "1 finding");
  EXPECT_EQ(editor::FindingCount(12), "12 findings");
  // The overview's impact columns hold four characters and a blank.
  for (auto [count, text] : std::vector<std::pair<uint32_t, std::string>>{
           {0, "0"}, {9999, "9999"}, {10000, "10k"}, {21429, "21k"}, {999999, "999k"}, {1000000, "1M"}, {4000000, "4M"}}) {
    // Counts are cut, not rounded: 21429 gives 21k, and 999999 stays 999k, where rounding up would
    // give 1000k, five characters in a four-character column.
    EXPECT_EQ(editor::CountText(count), text);
  }
}

}  // namespace
