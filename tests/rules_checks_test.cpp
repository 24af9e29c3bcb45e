// The rule checks, from a table of rule sets over one host configuration: each finding alone,
// none for a sound set, and the renewal of a definition by itself, which is no finding.
#include "rules/rule_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hostdata/host_config.h"
#include "platform/bytes.h"

namespace {

using rules::FindingKind;
using rules::NeverSent;

constexpr int A = 1, B = 2, C = 3, D = 4, E = 5, F = 6, G = 7;
constexpr int kUnknown = 0;

uint8_t* Definition(int n) {
  return hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * n;
}

// Definition n named "Level <letter>" with days, and access values of its own (Atrb holds n).
void PutDefinition(int n, const std::string& name, int16_t days) {
  uint8_t* def = Definition(n);
  std::memset(def, 0, hostdata::kAccessDefinitionSize);
  platform::PutCounted(def + hostdata::kDefNameOfs, hostdata::kDefNameCapacity, name);
  platform::PutU16Le(def + hostdata::kDefDaysOfs, static_cast<uint16_t>(days));
  def[hostdata::kDefAtrbOfs] = static_cast<uint8_t>(n);
  platform::PutU16Le(def + hostdata::kDefMsgOfs, static_cast<uint16_t>(10 * n));
}

struct Rule {
  int set;        // 0 the unknown set
  uint8_t target;
};

struct Expected {
  Expected(FindingKind k, int s, int t = 0, int o = 0, std::string f = "")
      : kind(k), set(s), target(t), other(o), file(std::move(f)) {}
  FindingKind kind;
  int set;
  int target;
  int other;
  std::string file;
};

struct Case {
  const char* what;
  std::vector<Rule> rules;
  std::vector<rules::DirectoryEntry> entries;
  std::vector<Expected> findings;
  bool usersKnown = true;
};

class RuleChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(hostdata::HostConfig, 0, sizeof hostdata::HostConfig);
    for (int n = 1; n <= hostdata::kDefinitionCount; ++n) {
      PutDefinition(n, std::string("Level ") + static_cast<char>('A' + n - 1), 30);
    }
    PutDefinition(B, "Regular", 365);
    PutDefinition(D, "Trial", 0);          // no expiration
    PutDefinition(E, "", 30);              // left empty by the host
    // F has the access values of C: users of either are found as F.
    std::memcpy(Definition(F) + hostdata::kDefAtrbOfs, Definition(C) + hostdata::kDefAtrbOfs,
                hostdata::kDefAccessBlockSize);
    // 100 users: 50 on A, 30 on B, 10 on C's values (found as F), 10 in the unknown set.
    holders_.known = true;
    holders_.users = 100;
    holders_.of[A] = 50;
    holders_.of[B] = 30;
    holders_.of[F] = 10;
    holders_.of[kUnknown] = 10;
  }
  rules::Holders holders_;
};

rules::DirectoryEntry File(const std::string& name) { return rules::DirectoryEntry{name, false, true}; }

rules::RuleConfig ConfigOf(const std::vector<Rule>& rules) {
  rules::RuleConfig config;
  for (const Rule& rule : rules) {
    if (rule.set == kUnknown) {
      rules::SetUnknownChangeTo(config, rule.target);
    } else {
      rules::SetChangeTo(config, rule.set, rule.target);
    }
  }
  return config;
}

TEST_F(RuleChecksTest, EachFindingAloneAndNoneForASoundSet) {
  const Case cases[] = {
      {"sound: A to B, B renewed, the unknown set deleted (a tenth exactly)",
       {{A, B}, {B, B}, {kUnknown, rules::kTargetDelete}},
       {File("A7.TXT"), File("a0.txt"), File("B14.TXT"), File("_3.TXT"), File("README.TXT"), File("GLENTARO.CFG")},
       {}},
      {"the renewal of a definition by itself is no round", {{A, A}}, {}, {}},
      {"no rules at all", {}, {}, {}},
      {"a round through two definitions", {{A, G}, {G, A}}, {}, {{FindingKind::kRoundTrip, A}}},
      {"a round that a 0-day target ends is none", {{A, D}, {D, A}}, {}, {{FindingKind::kZeroDays, A, D}}},
      {"a target with 0 days", {{A, D}}, {}, {{FindingKind::kZeroDays, A, D}}},
      {"a target the host leaves without a name", {{A, E}}, {}, {{FindingKind::kNoName, A, E}}},
      {"a target whose users are found as another letter", {{A, C}}, {}, {{FindingKind::kFoundAsOther, A, C, F}}},
      {"a rule on a definition nobody holds", {{G, rules::kTargetDelete}}, {}, {{FindingKind::kNobodyHolds, G}}},
      {"nobody holds it, but a rule changes users to it", {{A, G}, {G, B}}, {}, {}},
      {"a delete rule on more than a tenth", {{B, rules::kTargetDelete}}, {}, {{FindingKind::kMassDelete, B}}},
      {"a delete rule on exactly a tenth is none", {{kUnknown, rules::kTargetDelete}, {A, B}}, {}, {}},
      {"without users nothing is said about holders", {{G, rules::kTargetDelete}}, {}, {}, false},
      {"a notice for a definition the host leaves empty", {}, {File("E7.TXT")}, {{FindingKind::kNoticeNoName, E, 0, 0, "E7.TXT"}}},
      {"a notice for past the expiration", {}, {File("A-3.TXT")}, {{FindingKind::kNoticeNeverSent, A, 0, 0, "A-3.TXT"}}},
      {"a day-0 notice without a change", {{B, rules::kTargetDelete}}, {File("B0.TXT")},
       {{FindingKind::kMassDelete, B}, {FindingKind::kNoticeNeverSent, B, 0, 0, "B0.TXT"}}},
      {"a notice for access values found as another letter", {}, {File("C7.TXT")},
       {{FindingKind::kNoticeNeverSent, C, 0, F, "C7.TXT"}}},
      {"Z is no notice letter", {}, {File("Z7.TXT")}, {{FindingKind::kNoticeNeverSent, 0, 0, 0, "Z7.TXT"}}},
      {"a spelling the run never asks for", {}, {File("A07.TXT")}, {{FindingKind::kNoticeNeverSent, 0, 0, 0, "A07.TXT"}}},
      {"a notice name that is a directory", {}, {rules::DirectoryEntry{"A7.TXT", true, true}},
       {{FindingKind::kNoticeUnreadable, A, 0, 0, "A7.TXT"}}},
      {"a notice file that cannot be read", {}, {rules::DirectoryEntry{"A7.TXT", false, false}},
       {{FindingKind::kNoticeUnreadable, A, 0, 0, "A7.TXT"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const rules::RuleConfig config = ConfigOf(c.rules);
    rules::Holders holders = holders_;
    holders.known = c.usersKnown;
    const std::vector<rules::Finding> found = rules::CheckRules(config, holders, c.entries);
    ASSERT_EQ(found.size(), c.findings.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].kind, c.findings[i].kind) << i;
      EXPECT_EQ(found[i].set, c.findings[i].set) << i;
      EXPECT_EQ(found[i].target, c.findings[i].target) << i;
      EXPECT_EQ(found[i].other, c.findings[i].other) << i;
      EXPECT_EQ(found[i].file, c.findings[i].file) << i;
    }
  }
}

// The night's facts make findings only where the rules need them: a refused ALIAS.SL2 matters
// to a rule that deletes (the unknown set's too), a report subboard only to rules that post.
TEST_F(RuleChecksTest, NightFactsFindOnlyWhatTheRulesNeed) {
  struct NightCase {
    const char* what;
    std::vector<Rule> rules;
    bool aliasRefused;
    bool mailTakes;
    std::vector<FindingKind> findings;
  } cases[] = {
      {"ALIAS.SL2 refused, a rule deletes", {{A, rules::kTargetDelete}}, true, true, {FindingKind::kAliasRefused}},
      {"ALIAS.SL2 refused, the unknown set deleted", {{kUnknown, rules::kTargetDelete}}, true, true,
       {FindingKind::kAliasRefused}},
      {"ALIAS.SL2 refused, no rule deletes", {{A, B}}, true, true, {}},
      {"ALIAS.SL2 usable", {{A, rules::kTargetDelete}}, false, true, {}},
      {"MAIL cannot take notices, ALIAS.SL2 refused", {{A, rules::kTargetDelete}}, true, false,
       {FindingKind::kNoticesNotMailed, FindingKind::kAliasRefused}},
  };
  for (const NightCase& c : cases) {
    SCOPED_TRACE(c.what);
    const rules::RuleConfig config = ConfigOf(c.rules);
    rules::Facts facts;
    facts.aliasRefused = c.aliasRefused;
    facts.mail.canTake = c.mailTakes;
    std::vector<FindingKind> kinds;
    for (const rules::Finding& f : rules::CheckNightFacts(config, facts)) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, c.findings);
  }
}

// The details a finding carries for its line: the round in order with its period, the share
// of a mass deletion, and why a notice is never mailed.
TEST_F(RuleChecksTest, FindingsCarryWhatTheirLinesSay) {
  rules::RuleConfig config;
  rules::SetChangeTo(config, B, C);   // 365 days on B, 30 on C ... found as F
  rules::SetChangeTo(config, F, B);
  rules::SetChangeTo(config, A, rules::kTargetDelete);
  const std::vector<rules::Finding> found =
      rules::CheckRules(config, holders_, {File("Z7.TXT"), File("A+7.TXT"), File("F0.TXT"), File("A-1.TXT")});
  ASSERT_GE(found.size(), 1u);
  EXPECT_EQ(found[0].kind, FindingKind::kRoundTrip);
  EXPECT_EQ(found[0].round, (std::vector<int>{B, F}));
  EXPECT_EQ(found[0].periodDays, 30 + 365);
  std::vector<NeverSent> why;
  for (const rules::Finding& f : found) {
    if (f.kind == FindingKind::kMassDelete) {
      EXPECT_EQ(f.count, 50u);
      EXPECT_EQ(f.users, 100u);
    }
    if (f.kind == FindingKind::kNoticeNeverSent) why.push_back(f.why);
  }
  // By name: A+7.TXT, A-1.TXT, Z7.TXT; F0.TXT goes with F's change to B and is mailed.
  EXPECT_EQ(why, (std::vector<NeverSent>{NeverSent::kSpelling, NeverSent::kNegativeDays, NeverSent::kUnknownLetterZ}));
}

TEST_F(RuleChecksTest, FoundAsFollowsTheRunsMatching) {
  EXPECT_EQ(rules::FoundAs(A), A);
  EXPECT_EQ(rules::FoundAs(C), F);
  EXPECT_EQ(rules::FoundAs(F), F);
}

}  // namespace
