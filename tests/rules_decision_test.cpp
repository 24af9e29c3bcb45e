// What the rules do to a user, decided from record bytes, today and the rules alone: the
// decision table, the host's date arithmetic and the latest expiration the stored year holds.
#include "rules/decision.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"

namespace {

using hostdata::PackedDate;
using rules::Action;

PackedDate P(int year, int month, int day) {
  return PackedDate{static_cast<uint8_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day)};
}

TEST(RulesAddDays, CalendarOnTwoDigitYears) {
  struct Case {
    PackedDate from;
    uint16_t days;
    PackedDate to;
  };
  const Case cases[] = {
      {P(99, 12, 31), 1, P(0, 1, 1)},      // across 99/00
      {P(0, 2, 28), 1, P(0, 2, 29)},       // 2000 is a leap year
      {P(0, 2, 29), 1, P(0, 3, 1)},
      {P(26, 2, 28), 1, P(26, 3, 1)},      // 2026 is not
      {P(28, 2, 28), 1, P(28, 2, 29)},
      {P(26, 12, 21), 30, P(27, 1, 20)},
      {P(26, 12, 21), 365, P(27, 12, 21)},
      {P(27, 12, 21), 366, P(28, 12, 21)}, // 2028 holds 29 February
      {P(94, 7, 3), 0, P(94, 7, 3)},
      {P(0, 1, 1), 0, P(0, 1, 1)},
      {P(95, 1, 31), 29, P(95, 3, 1)},
      {P(99, 1, 1), 1000, P(1, 9, 27)},
  };
  for (const Case& c : cases) {
    PackedDate got = rules::AddDays(c.from.day, c.from.month, c.from.year, c.days);
    EXPECT_EQ(got, c.to) << int(c.from.year) << "-" << int(c.from.month) << "-" << int(c.from.day) << " + "
                         << c.days << " gave " << int(got.year) << "-" << int(got.month) << "-" << int(got.day);
  }
}

// A new expiration ends at 31 December 2086 at the latest: a later one would be stored with a
// year that reads back as 19xx. 2026-12-21 + 21925 days is 2086-12-31 exactly.
TEST(RulesNewExpiration, ClampedToTheLastDayTheYearCanHold) {
  struct Case {
    PackedDate today;
    uint16_t days;
    PackedDate to;
  };
  const Case cases[] = {
      {P(26, 12, 21), 0, P(0, 0, 0)},          // no expiration
      {P(26, 12, 21), 30, P(27, 1, 20)},
      {P(26, 12, 21), 21925, P(86, 12, 31)},   // the last day, reached exactly
      {P(26, 12, 21), 21926, P(86, 12, 31)},
      {P(26, 12, 21), 30000, P(86, 12, 31)},
      {P(26, 12, 21), 65535, P(86, 12, 31)},   // beyond what the 16-bit arithmetic holds
      {P(95, 6, 1), 30000, P(77, 7, 20)},
  };
  for (const Case& c : cases) {
    PackedDate got = rules::NewExpiration(c.today, c.days);
    EXPECT_EQ(got, c.to) << c.days << " days gave " << int(got.year) << "-" << int(got.month) << "-" << int(got.day);
  }
}

// Definition k holds Atrb {k}, Msg = File = 10k, Time 30 + k and k * 10 days; a user of the
// unknown set matches none of them.
class RulesDecide : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(hostdata::HostConfig, 0, hostdata::kHostConfigSize);
    for (int k = 1; k <= hostdata::kDefinitionCount; ++k) {
      uint8_t* def = hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * k;
      platform::PutU16Le(def + hostdata::kDefDaysOfs, static_cast<uint16_t>(k * 10));
      def[hostdata::kDefAtrbOfs + k / 8] = static_cast<uint8_t>(1u << (k % 8));
      platform::PutU16Le(def + hostdata::kDefMsgOfs, static_cast<uint16_t>(10 * k));
      platform::PutU16Le(def + hostdata::kDefFileOfs, static_cast<uint16_t>(10 * k));
      platform::PutU16Le(def + hostdata::kDefTimeOfs, static_cast<uint16_t>(30 + k));
    }
    platform::PutU16Le(hostdata::HostConfig + hostdata::kAccessDefinitionBase + hostdata::kAccessDefinitionSize * 4 +
                           hostdata::kDefDaysOfs,
                       0);   // D: 0 days
  }
  // A record of definition k (0: the unknown set) expiring on expiration.
  static std::vector<uint8_t> User(int k, PackedDate expiration) {
    std::vector<uint8_t> user(256, 0);
    if (k > 0) {
      const uint8_t* def = hostdata::AccessDefinition(k);
      std::memcpy(user.data() + hostdata::kAtrbOfs, def + hostdata::kDefAtrbOfs, hostdata::kAccessBlockSize);
    } else {
      platform::PutU16Le(user.data() + hostdata::kMsgOfs, 999);
    }
    hostdata::PutPackedDate(user.data() + hostdata::kExpirationOfs, expiration);
    return user;
  }
};

TEST_F(RulesDecide, FromRecordTodayAndRules) {
  rules::RuleConfig config;
  rules::SetChangeTo(config, 1, 2);     // A -> B
  rules::SetChangeTo(config, 3, 3);     // C -> C: renewal
  rules::SetChangeTo(config, 5, 4);     // E -> D, which has no expiration
  rules::SetChangeTo(config, 6, rules::kTargetDelete);
  rules::SetChangeTo(config, 7, 27);    // not a target
  rules::SetUnknownChangeTo(config, 3);
  const PackedDate today = P(26, 12, 21);
  struct Case {
    const char* what;
    int k;
    PackedDate expiration;
    Action action;
    int target;
    PackedDate newExpiration;
    int32_t daysLeft;
  } cases[] = {
      {"expires today", 1, P(26, 12, 21), Action::kChange, 2, P(27, 1, 10), 0},
      {"expired long ago", 1, P(95, 3, 1), Action::kChange, 2, P(27, 1, 10), -11618},
      {"tomorrow: a notice for 1 day", 1, P(26, 12, 22), Action::kNotice, 0, P(0, 0, 0), 1},
      {"never expires", 1, P(0, 0, 0), Action::kNotice, 0, P(0, 0, 0), hostdata::DaysBetween(P(0, 0, 0), today)},
      {"1 January 2000 is a real date", 1, P(0, 1, 1), Action::kChange, 2, P(27, 1, 10), -9851},
      {"renewal", 3, P(26, 12, 1), Action::kChange, 3, P(27, 1, 20), -20},
      {"to a definition of 0 days", 5, P(26, 12, 1), Action::kChange, 4, P(0, 0, 0), -20},
      {"delete", 6, P(26, 12, 1), Action::kDelete, 0, P(0, 0, 0), -20},
      {"rule 27 is no action", 7, P(26, 12, 1), Action::kNone, 0, P(0, 0, 0), -20},
      {"rule 0 is no action", 8, P(26, 12, 1), Action::kNone, 0, P(0, 0, 0), -20},
      {"the unknown set has a rule of its own", 0, P(26, 12, 1), Action::kChange, 3, P(27, 1, 20), -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> user = User(c.k, c.expiration);
    rules::Decision d = rules::Decide(user.data(), today, config, rules::Facts{});
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.definition, c.k);
    EXPECT_EQ(d.expiration, c.expiration);
    EXPECT_EQ(d.target, c.target);
    EXPECT_EQ(d.newExpiration, c.newExpiration);
    EXPECT_EQ(d.daysLeft, c.daysLeft);
  }
}

// A name under [Exempt] spares its user every action, typed in any case; other names, even one
// that begins like it, are decided as ever.
TEST_F(RulesDecide, ExemptNamesAreSparedEveryAction) {
  rules::RuleConfig config;
  rules::SetChangeTo(config, 1, 2);
  rules::SetChangeTo(config, 6, rules::kTargetDelete);
  rules::Facts facts;
  facts.options = rules::ParseOptions("[Exempt]\r\nSysop\r\n  co-sysop  ; the night shift\r\n");
  const PackedDate today = P(26, 12, 21);
  struct Case {
    const char* name;
    int k;
    PackedDate expiration;
    Action action;
  } cases[] = {
      {"SYSOP", 1, P(26, 12, 1), Action::kExempt},        // would be changed
      {"CO-SYSOP", 6, P(26, 12, 1), Action::kExempt},     // would be deleted
      {"SYSOP", 1, P(26, 12, 28), Action::kExempt},       // would be warned
      {"SYSOP", 1, P(0, 0, 0), Action::kExempt},          // never expires
      {"SYSOPS", 6, P(26, 12, 1), Action::kDelete},
      {"sysop", 1, P(26, 12, 1), Action::kChange},        // the host stores names in upper case
      {"JOHN DOE", 1, P(26, 12, 1), Action::kChange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> user = User(c.k, c.expiration);
    platform::PutCounted(user.data() + hostdata::kUserNameOfs, hostdata::kNameCapacity, c.name);
    const rules::Decision d = rules::Decide(user.data(), today, config, facts);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.definition, c.k);
  }
}

// The notice a decision mails is foreseen from the facts: mailed while the mail area can take it,
// not mailed when it cannot, none without its file, not again when one of the same days went to
// the user today; a user with an alias is kept from deletion while ALIAS.SL2 is refused.
TEST_F(RulesDecide, NoticesAndAliasesForeseenFromTheFacts) {
  rules::RuleConfig config;
  rules::SetChangeTo(config, 1, 2);
  rules::SetChangeTo(config, 6, rules::kTargetDelete);
  const PackedDate today = P(26, 12, 21);
  using rules::NoticeOutcome;
  struct Case {
    const char* what;
    int k;
    PackedDate expiration;
    const char* alias;
    bool mailCanTake, aliasRefused;
    Action action;
    NoticeOutcome notice;
    bool kept;
    int16_t sentToday = -1;   // the days of a notice mailed to the user today; -1 none
  } cases[] = {
      {"a warning", 1, P(26, 12, 28), "", true, false, Action::kNotice, NoticeOutcome::kMailed, false},
      {"a warning MAIL cannot take", 1, P(26, 12, 28), "", false, false, Action::kNotice, NoticeOutcome::kNotMailed, false},
      {"no file for the day", 1, P(26, 12, 27), "", false, false, Action::kNotice, NoticeOutcome::kNone, false},
      {"a change's day-0 notice", 1, P(26, 12, 1), "", true, false, Action::kChange, NoticeOutcome::kMailed, false},
      {"a day-0 notice MAIL cannot take", 1, P(26, 12, 1), "", false, false, Action::kChange, NoticeOutcome::kNotMailed,
       false},
      {"a deletion", 6, P(26, 12, 1), "WREN", true, false, Action::kDelete, NoticeOutcome::kNone, false},
      {"a deletion with ALIAS.SL2 refused", 6, P(26, 12, 1), "WREN", true, true, Action::kDelete, NoticeOutcome::kNone,
       true},
      {"no alias to delete", 6, P(26, 12, 1), "", true, true, Action::kDelete, NoticeOutcome::kNone, false},
      {"a warning mailed today already", 1, P(26, 12, 28), "", true, false, Action::kNotice, NoticeOutcome::kSentToday,
       false, 7},
      {"mailed today already, and MAIL cannot take one", 1, P(26, 12, 28), "", false, false, Action::kNotice,
       NoticeOutcome::kSentToday, false, 7},
      {"another warning mailed today", 1, P(26, 12, 28), "", true, false, Action::kNotice, NoticeOutcome::kMailed,
       false, 8},
      {"a day-0 notice mailed today already", 1, P(26, 12, 1), "", true, false, Action::kChange,
       NoticeOutcome::kSentToday, false, 0},
      {"a warning mailed today, but its file is gone", 1, P(26, 12, 27), "", true, false, Action::kNotice,
       NoticeOutcome::kNone, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rules::Facts facts;
    facts.notices = rules::NoticeFilesFrom({"A7.TXT", "A0.TXT"});
    facts.mail.canTake = c.mailCanTake;
    facts.aliasRefused = c.aliasRefused;
    // Another user's notice of the same days is no notice of this one.
    facts.sentToday = {{"SOMEONE ELSE", 7}, {"SOMEONE ELSE", 0}};
    std::vector<uint8_t> user = User(c.k, c.expiration);
    if (c.sentToday >= 0) facts.sentToday.insert({hostdata::UserName(user.data()), c.sentToday});
    platform::PutCounted(user.data() + hostdata::kAliasOfs, hostdata::kNameCapacity, c.alias);
    const rules::Decision d = rules::Decide(user.data(), today, config, facts);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.notice, c.notice);
    EXPECT_EQ(d.keptForAlias, c.kept);
  }
}

// Missed nights: the nearest warning of the nights the run missed goes out late, when tonight
// has none of its own; MinimumNotice holds a user who would be changed or deleted without a
// warning that many days before, until that many days after the first one.
TEST_F(RulesDecide, LateWarningsAndHolds) {
  rules::RuleConfig config;
  rules::SetChangeTo(config, 1, 2);
  rules::SetChangeTo(config, 6, rules::kTargetDelete);
  const PackedDate today = P(26, 12, 21);
  const int32_t todayNo = hostdata::DayNumber(today);
  struct Case {
    const char* what;
    const char* ini;
    int32_t lastRun;                 // days before today; 0: no run known
    std::vector<int32_t> warnedAgo;  // days before today a warning was mailed for this expiration
    int k;
    PackedDate expiration;
    Action action;
    int16_t lateFile;
    int32_t heldFor;                 // kHeld: days from today to the end of the hold
    std::vector<std::string> files = {"A7.TXT", "A6.TXT", "A3.TXT", "F0.TXT"};
  } cases[] = {
      {"last night: nothing late", "", 1, {}, 1, P(26, 12, 26), Action::kNotice, 0, 0},
      {"three nights missed: A7 late", "", 4, {}, 1, P(26, 12, 27), Action::kNotice, 7, 0, {"A7.TXT"}},
      {"the nearest of A7 and A6", "", 4, {}, 1, P(26, 12, 25), Action::kNotice, 6, 0},
      {"tonight's own A3 comes first", "", 6, {}, 1, P(26, 12, 24), Action::kNotice, 0, 0},
      {"missed nights hold no warning", "", 3, {}, 1, P(26, 12, 30), Action::kNotice, 0, 0},
      {"CatchUp=No", "[Options]\nCatchUp=No\n", 4, {}, 1, P(26, 12, 26), Action::kNotice, 0, 0},
      {"no journal: no nights known missed", "", 0, {}, 1, P(26, 12, 26), Action::kNotice, 0, 0},
      {"no MinimumNotice: changed", "", 1, {}, 1, P(26, 12, 21), Action::kChange, 0, 0},
      {"never warned: held, warned now", "[Options]\nMinimumNotice=5\n", 1, {}, 1, P(26, 12, 21), Action::kHeld, 3, 5},
      {"warned 2 days ago: held 3 more", "[Options]\nMinimumNotice=5\n", 1, {2}, 1, P(26, 12, 21), Action::kHeld, 0, 3},
      {"warned 5 days ago: changed", "[Options]\nMinimumNotice=5\n", 1, {5, 2}, 1, P(26, 12, 21), Action::kChange, 0, 0},
      {"a deletion is held too", "[Options]\nMinimumNotice=5\n", 1, {1}, 6, P(26, 12, 20), Action::kHeld, 0, 4},
      {"a set without warnings is not held", "[Options]\nMinimumNotice=5\n", 1, {}, 6, P(26, 12, 20), Action::kDelete,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rules::Facts facts;
    facts.options = rules::ParseOptions(c.ini);
    facts.notices = rules::NoticeFilesFrom(c.files);
    facts.lastRunDay = c.lastRun == 0 ? 0 : todayNo - c.lastRun;
    const int32_t expirationNo = hostdata::DayNumber(c.expiration);
    for (int32_t ago : c.warnedAgo) facts.warnings["JOHN DOE"].push_back({todayNo - ago, expirationNo});
    // A warning of an earlier expiration does not count for this one.
    facts.warnings["JOHN DOE"].push_back({todayNo - 40, expirationNo - 30});
    std::vector<uint8_t> user = User(c.k, c.expiration);
    platform::PutCounted(user.data() + hostdata::kUserNameOfs, hostdata::kNameCapacity, "JOHN DOE");
    const rules::Decision d = rules::Decide(user.data(), today, config, facts);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.lateFileDays, c.lateFile);
    if (c.action == Action::kHeld) {
      EXPECT_EQ(hostdata::DaysBetween(d.heldUntil, today), c.heldFor);
      EXPECT_EQ(rules::NoticeDays(d), c.heldFor);
    } else if (c.action == Action::kNotice) {
      EXPECT_EQ(rules::NoticeDays(d), d.daysLeft);
      EXPECT_EQ(rules::NoticeFileDays(d), c.lateFile != 0 ? c.lateFile : d.daysLeft);
    }
  }
}

}  // namespace
