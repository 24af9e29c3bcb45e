// What the rules will do, worked out ahead: timelines from a table of users and rule sets, and
// the impact counts over the next nights.
#include "rules/forecast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"

namespace {

using hostdata::PackedDate;
using rules::StepKind;

constexpr int A = 1, B = 2, C = 3, D = 4;
constexpr int kUnknown = 0;
constexpr PackedDate kToday{26, 12, 21};

uint8_t* Definition(int n) {
  return hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * n;
}

void PutDefinition(int n, int16_t days) {
  uint8_t* def = Definition(n);
  std::memset(def, 0, hostdata::kAccessDefinitionSize);
  platform::PutU16Le(def + hostdata::kDefDaysOfs, static_cast<uint16_t>(days));
  def[hostdata::kDefAtrbOfs] = static_cast<uint8_t>(n);
  platform::PutU16Le(def + hostdata::kDefMsgOfs, static_cast<uint16_t>(10 * n));
}

PackedDate In(int days) { return rules::DateAfter(kToday, days); }

// A user of definition k (0: access values of no definition) expiring days from today
// (kNever: no expiration date).
constexpr int kNever = 100000;
rules::UserAccess User(int k, int days) {
  uint8_t record[hostdata::kMinUserRecordSize] = {};
  if (k > 0) {
    std::memcpy(record + hostdata::kAtrbOfs, Definition(k) + hostdata::kDefAtrbOfs, hostdata::kAccessBlockSize);
  } else {
    record[hostdata::kAtrbOfs + 3] = 0x80;   // a flag no definition has
  }
  PackedDate expiration{};
  if (days != kNever) expiration = days >= 0 ? In(days) : PackedDate{26, 12, static_cast<uint8_t>(21 + days)};
  hostdata::PutPackedDate(record + hostdata::kExpirationOfs, expiration);
  return rules::AccessOf(record);
}

rules::UserAccess Named(rules::UserAccess user, const char* name) {
  platform::PutCounted(user.name.data(), hostdata::kNameCapacity, name);
  return user;
}

// The facts of a forecast from tonight, the run having gone last night.
rules::Facts FactsOf(const char* ini, const std::vector<std::string>& notices) {
  rules::Facts facts;
  facts.options = rules::ParseOptions(ini);
  facts.notices = rules::NoticeFilesFrom(notices);
  facts.lastRunDay = hostdata::DayNumber(kToday) - 1;
  return facts;
}

class ForecastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(hostdata::HostConfig, 0, sizeof hostdata::HostConfig);
    for (int n = 1; n <= hostdata::kDefinitionCount; ++n) PutDefinition(n, 30);
    PutDefinition(B, 365);
    PutDefinition(C, 0);
    PutDefinition(D, 5);
  }
};

struct Step {
  StepKind kind;
  int night;            // days from today
  int definition = 0;
  int target = 0;       // kChange; kRepeats: the target; kNotice: the day count
  int expires = -1;     // kChange: the new expiration, in days from today; -1 none
};

TEST_F(ForecastTest, TimelinesOfUsersUnderRuleSets) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint8_t>> rules;   // set, target
    std::vector<std::string> notices;
    rules::UserAccess user;
    std::vector<Step> steps;
    const char* ini = "";
  };
  const Case cases[] = {
      {"a chain of changes to a definition without expiration",
       {{A, D}, {D, C}},
       {"A3.TXT", "D1.TXT", "A0.TXT"},
       User(A, 10),
       {{StepKind::kNotice, 7, A, 3},
        {StepKind::kNotice, 10, A, 0},
        {StepKind::kChange, 10, A, D, 15},
        {StepKind::kNotice, 14, D, 1},
        {StepKind::kChange, 15, D, C, -1},
        {StepKind::kNoExpiration, 16, C}}},
      {"deletion", {{A, rules::kTargetDelete}}, {"A7.TXT"}, User(A, 3), {{StepKind::kDelete, 3, A}}},
      {"expired before today: tonight", {{A, rules::kTargetDelete}}, {}, User(A, -4), {{StepKind::kDelete, 0, A}}},
      {"a renewal repeats with its days", {{B, B}}, {"B30.TXT"}, User(B, 40),
       {{StepKind::kNotice, 10, B, 30},
        {StepKind::kChange, 40, B, B, 405},
        {StepKind::kNotice, 375, B, 30},
        {StepKind::kChange, 405, B, B, 770},
        {StepKind::kRepeats, 405, B, B}}},
      {"a round of two repeats with the sum of their days", {{A, D}, {D, A}}, {}, User(A, 0),
       {{StepKind::kChange, 0, A, D, 5},
        {StepKind::kChange, 5, D, A, 35},
        {StepKind::kChange, 35, A, D, 40},
        {StepKind::kRepeats, 35, A, D}}},
      {"a user of the unknown set", {{kUnknown, A}, {A, rules::kTargetDelete}}, {"_2.TXT", "_0.TXT"}, User(kUnknown, 2),
       {{StepKind::kNotice, 0, kUnknown, 2},
        {StepKind::kNotice, 2, kUnknown, 0},
        {StepKind::kChange, 2, kUnknown, A, 32},
        {StepKind::kDelete, 32, A}}},
      {"a definition with no action", {{A, B}}, {}, User(B, 3), {{StepKind::kNoAction, 3, B}}},
      {"no expiration date", {{A, B}}, {"A7.TXT"}, User(A, kNever), {{StepKind::kNoExpiration, 0, A}}},
      {"an exempt user", {{A, rules::kTargetDelete}}, {"A3.TXT"}, Named(User(A, 3), "SYSOP"),
       {{StepKind::kExempt, 0, A}}, "[Exempt]\nsysop\n"},
      // No warning on time (A2.TXT was before tonight): held, warned late, deleted three days on.
      {"held for MinimumNotice", {{A, rules::kTargetDelete}}, {"A2.TXT"}, User(A, 1),
       {{StepKind::kNotice, 1, A, 2}, {StepKind::kHeld, 1, A}, {StepKind::kDelete, 4, A}}, "[Options]\nMinimumNotice=3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rules::RuleConfig config;
    for (auto [set, target] : c.rules) {
      if (set == kUnknown) {
        rules::SetUnknownChangeTo(config, target);
      } else {
        rules::SetChangeTo(config, set, target);
      }
    }
    const std::vector<rules::TimelineStep> steps =
        rules::UserTimeline(c.user, kToday, config, FactsOf(c.ini, c.notices));
    ASSERT_EQ(steps.size(), c.steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& want = c.steps[i];
      EXPECT_EQ(steps[i].kind, want.kind);
      EXPECT_EQ(steps[i].date, In(want.night));
      EXPECT_EQ(steps[i].definition, want.definition);
      if (want.kind == StepKind::kNotice) {
        EXPECT_EQ(steps[i].noticeDays, want.target);
      }
      if (want.kind == StepKind::kHeld) {
        EXPECT_EQ(steps[i].heldUntil, In(4));
      }
      if (want.kind == StepKind::kChange || want.kind == StepKind::kRepeats) {
        EXPECT_EQ(steps[i].target, want.target);
      }
      if (want.kind == StepKind::kChange) {
        EXPECT_EQ(steps[i].newExpiration, want.expires < 0 ? PackedDate{} : In(want.expires));
      }
    }
    if (!steps.empty() && steps.back().kind == StepKind::kRepeats) {
      // The period from the earlier change to the same target.
      const int32_t period = std::string(c.what).find("renewal") != std::string::npos ? 365 : 35;
      EXPECT_EQ(steps.back().periodDays, period);
    }
  }
}

// Each user counts once per set, kind and window; a chain is followed from night to night.
TEST_F(ForecastTest, ImpactCountsUsersPerRuleAndWindow) {
  rules::RuleConfig config;
  rules::SetChangeTo(config, A, D);                  // A to D (5 days)
  rules::SetChangeTo(config, D, rules::kTargetDelete);
  rules::SetUnknownChangeTo(config, B);
  const std::vector<rules::UserAccess> users = {
      User(A, 0),          // changed tonight, deleted on night 5
      User(A, 3),          // changed on night 3, deleted on night 8
      User(A, 29),         // changed on the last night counted
      User(A, 30),         // not within 30 nights
      User(D, 1),          // deleted on night 1
      User(kUnknown, -2),  // changed tonight
      User(B, kNever),     // never expires
      Named(User(A, 0), "SYSOP"),   // exempt: in no count
  };
  const rules::NoticeFiles notices = rules::NoticeFilesFrom({"A1.TXT", "A0.TXT", "D2.TXT"});
  rules::Facts facts;
  facts.options = rules::ParseOptions("[Exempt]\nSYSOP");
  facts.notices = notices;
  const rules::Impact impact = rules::CountImpact(users, kToday, config, facts);
  using Triple = std::array<uint32_t, 3>;
  EXPECT_EQ(impact.users, 8u);
  EXPECT_EQ(impact.exempt, 1u);
  EXPECT_EQ(impact.of[A].changed, (Triple{1, 2, 3}));
  EXPECT_EQ(impact.of[A].deleted, (Triple{0, 0, 0}));
  // A1.TXT to the users on nights 2, 28 and 29; A0.TXT with each change: nights 0, 3, 29.
  EXPECT_EQ(impact.of[A].notified, (Triple{1, 2, 4}));
  EXPECT_EQ(impact.of[D].deleted, (Triple{0, 2, 3}));
  // D2.TXT: the user changed tonight on night 3, the one of night 3 on night 6.
  EXPECT_EQ(impact.of[D].notified, (Triple{0, 2, 2}));
  EXPECT_EQ(impact.of[kUnknown].changed, (Triple{1, 1, 1}));
  EXPECT_EQ(impact.of[B].changed, (Triple{0, 0, 0}));

  // A mail area that cannot take the notices: the same changes and deletions, no one notified.
  facts.mail.canTake = false;
  const rules::Impact unmailed = rules::CountImpact(users, kToday, config, facts);
  EXPECT_EQ(unmailed.of[A].changed, (Triple{1, 2, 3}));
  EXPECT_EQ(unmailed.of[D].deleted, (Triple{0, 2, 3}));
  EXPECT_EQ(unmailed.of[A].notified, (Triple{0, 0, 0}));
  EXPECT_EQ(unmailed.of[D].notified, (Triple{0, 0, 0}));
}

// A notice the journal says went out today is not mailed again tonight, in the impact and in the
// timeline, as the run does not mail it; the same notice on a later night counts again.
TEST_F(ForecastTest, NoticesMailedTodayCountForTonightAlone) {
  rules::RuleConfig config;
  rules::SetChangeTo(config, D, D);   // renewed for 5 days, with D0.TXT each time
  const std::vector<rules::UserAccess> users = {Named(User(D, 0), "DAN"), Named(User(D, 0), "DORA")};
  rules::Facts facts = FactsOf("", {"D0.TXT"});
  facts.sentToday = {{"DAN", 0}, {"DORA", 7}};
  const rules::Impact impact = rules::CountImpact(users, kToday, config, facts);
  using Triple = std::array<uint32_t, 3>;
  EXPECT_EQ(impact.of[D].changed, (Triple{2, 2, 2}));
  EXPECT_EQ(impact.of[D].notified, (Triple{1, 2, 2}));

  std::vector<StepKind> kinds;
  std::vector<int32_t> nights;
  for (const rules::TimelineStep& step : rules::UserTimeline(users[0], kToday, config, facts)) {
    kinds.push_back(step.kind);
    nights.push_back(hostdata::DaysBetween(step.date, kToday));
  }
  EXPECT_EQ(kinds, (std::vector<StepKind>{StepKind::kChange, StepKind::kNotice, StepKind::kChange, StepKind::kRepeats}));
  EXPECT_EQ(nights, (std::vector<int32_t>{0, 5, 5, 5}));
  EXPECT_EQ(rules::UserTimeline(users[1], kToday, config, facts).front().kind, StepKind::kNotice);
}

}  // namespace
