// What the rules do to one user tonight (see decision.h).
#include "rules/decision.h"

#include <algorithm>
#include <limits>

#include "hostdata/access_match.h"
#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "rules/forecast.h"

namespace rules {

namespace {

// Days before month m + 1 (m = 0..12) of an ordinary and of a leap year.
constexpr uint16_t kCumulative[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

bool IsLeap(uint32_t year) { return year % 4 == 0; }

uint16_t Cumulative(bool leap, int month) {
  if (month < 0) month = 0;
  if (month > 12) month = 12;
  return kCumulative[leap ? 1 : 0][month];
}

// The last day the stored two-digit year can hold: year bytes 00..86 are 2000..2086.
constexpr hostdata::PackedDate kLastStoredDate{86, 12, 31};

}  // namespace

int32_t Facts::FirstWarning(const std::string& name, int32_t expirationDay) const {
  const auto found = warnings.find(name);
  if (found == warnings.end()) return 0;
  int32_t first = 0;
  for (const auto& [mailed, ends] : found->second) {
    if (ends >= expirationDay && (first == 0 || mailed < first)) first = mailed;
  }
  return first;
}

int32_t Facts::MissedNights(hostdata::PackedDate today) const {
  if (!options.catchUp || lastRunDay <= 0) return 0;
  const int32_t missed = hostdata::RepeatedDayNumber(today) - lastRunDay - 1;
  // No further back than the clock guard believes a gap (a run with /YES past it).
  return missed <= 0 ? 0 : missed < options.clockJump ? missed : options.clockJump;
}

namespace {

// The warning of set k mailed to a held user who had none: the notice file with the fewest days
// above 0, the last the user would have had. 0 for none.
int16_t LastWarningFile(const NoticeFiles& notices, int k) {
  return static_cast<int16_t>(notices.FirstAbove(k, 0, std::numeric_limits<int>::max()));
}

// MinimumNotice: whether an expired user about to be changed or deleted is held instead.
void HoldWithoutNotice(const uint8_t* user, hostdata::PackedDate today, const Facts& facts, Decision& decision) {
  const int32_t minimum = facts.options.minimumNotice;
  if (minimum <= 0) return;
  const int32_t todayNo = hostdata::RepeatedDayNumber(today);
  const int32_t first = facts.FirstWarning(hostdata::UserName(user), hostdata::DayNumber(decision.expiration));
  int32_t until = first + minimum;
  if (first == 0) {
    // None went out: the nearest warning goes now, and the hold counts from it. A set without any
    // warning file cannot be warned, and holding would keep it for ever.
    decision.lateFileDays = LastWarningFile(facts.notices, decision.definition);
    if (decision.lateFileDays == 0) return;
    until = todayNo + minimum;
  }
  if (todayNo >= until) return;
  decision.action = Action::kHeld;
  decision.heldUntil = DateAfter(today, until - todayNo);
}

// The outcome of the notice the decision mails, if any, from the notice files, the notices
// mailed today and the mail area.
void ForeseeNotice(const uint8_t* user, const Facts& facts, Decision& decision) {
  bool due = false;
  switch (decision.action) {
    case Action::kNotice: due = facts.notices.Has(decision.definition, NoticeFileDays(decision)); break;
    case Action::kHeld: due = decision.lateFileDays != 0; break;
    case Action::kChange: due = facts.notices.Has(decision.definition, 0); break;
    case Action::kNone:
    case Action::kDelete:
    case Action::kExempt: break;
  }
  if (!due) return;
  if (!facts.sentToday.empty() && facts.sentToday.count({hostdata::UserName(user), ToldDays(decision)}) != 0) {
    decision.notice = NoticeOutcome::kSentToday;
  } else {
    decision.notice = facts.mail.canTake ? NoticeOutcome::kMailed : NoticeOutcome::kNotMailed;
  }
}

Decision DecideAction(const uint8_t* user, hostdata::PackedDate today, const RuleConfig& rules, const Facts& facts);

}  // namespace

Decision Decide(const uint8_t* user, hostdata::PackedDate today, const RuleConfig& rules, const Facts& facts) {
  Decision decision = DecideAction(user, today, rules, facts);
  ForeseeNotice(user, facts, decision);
  decision.keptForAlias =
      decision.action == Action::kDelete && facts.aliasRefused && !hostdata::UserAlias(user).empty();
  return decision;
}

namespace {

Decision DecideAction(const uint8_t* user, hostdata::PackedDate today, const RuleConfig& rules, const Facts& facts) {
  Decision decision;
  decision.definition = hostdata::FindAccessDefinition(user);
  // The date is worked on from where it was read, not read back from the decision just written.
  const hostdata::PackedDate expiration = hostdata::GetPackedDate(user + hostdata::kExpirationOfs);
  decision.expiration = expiration;
  decision.daysLeft = hostdata::DaysBetween(expiration, today);
  if (!facts.options.exempt.empty() && IsExempt(facts.options, hostdata::UserName(user))) {
    decision.action = Action::kExempt;
    return decision;
  }
  // The all-zero date means no expiration; a date in 2000 has year byte 0 and is a real date.
  const bool expired = !expiration.IsZero() && decision.daysLeft <= 0;
  if (!expired) {
    decision.action = Action::kNotice;
    // A warning whose night was missed goes out late, the nearest one, when tonight has none.
    const int32_t missed = expiration.IsZero() ? 0 : facts.MissedNights(today);
    if (missed > 0 && !facts.notices.Has(decision.definition, decision.daysLeft)) {
      decision.lateFileDays = static_cast<int16_t>(facts.notices.FirstAbove(
          decision.definition, decision.daysLeft, std::min<int32_t>(decision.daysLeft + missed, 32767)));
    }
    return decision;
  }
  const uint8_t rule = decision.definition > 0 ? ChangeTo(rules, decision.definition) : UnknownChangeTo(rules);
  if (rule >= 1 && rule <= hostdata::kDefinitionCount) {
    decision.action = Action::kChange;
    decision.target = rule;
    decision.newExpiration = NewExpiration(today, static_cast<uint16_t>(hostdata::DefinitionDays(rule)));
  } else if (rule == kTargetDelete) {
    decision.action = Action::kDelete;
  }
  if (decision.action != Action::kNone) HoldWithoutNotice(user, today, facts, decision);
  return decision;
}

}  // namespace

int16_t NoticeDays(const Decision& decision) {
  if (decision.action == Action::kHeld) {
    return static_cast<int16_t>(hostdata::DaysBetween(decision.heldUntil, decision.expiration) + decision.daysLeft);
  }
  return static_cast<int16_t>(decision.daysLeft);
}

int16_t ToldDays(const Decision& decision) { return decision.action == Action::kChange ? 0 : NoticeDays(decision); }

int16_t NoticeFileDays(const Decision& decision) {
  return decision.lateFileDays != 0 ? decision.lateFileDays : static_cast<int16_t>(decision.daysLeft);
}

hostdata::PackedDate AddDays(uint8_t day, uint8_t month, uint8_t year, uint16_t days) {
  const bool leapYear = IsLeap(year);
  uint16_t s = static_cast<uint16_t>(365u * year + year / 4u - (leapYear ? 1u : 0u) +
                                     Cumulative(leapYear, month - 1) + day + days);
  uint32_t y = (4u * static_cast<uint32_t>(s)) / 1461u;
  uint16_t r = static_cast<uint16_t>(s - (365u * y + y / 4u) + (IsLeap(y) ? 1u : 0u));
  int m = 0;
  while (m < 12 && Cumulative(IsLeap(y), m) < r) ++m;
  hostdata::PackedDate result;
  result.year = static_cast<uint8_t>(y % 100);
  result.month = static_cast<uint8_t>(m);
  result.day = static_cast<uint8_t>(r - Cumulative(IsLeap(y), m - 1));
  return result;
}

hostdata::PackedDate NewExpiration(hostdata::PackedDate today, uint16_t days) {
  if (days == 0) return hostdata::PackedDate{};
  // Past 2086 the two-digit year would read back as 19xx, and the user would expire again the
  // next night: the last day the stored year can hold is as far as an expiration goes.
  if (hostdata::DayNumber(today) + static_cast<int32_t>(days) > hostdata::DayNumber(kLastStoredDate)) {
    return kLastStoredDate;
  }
  return AddDays(today.day, today.month, today.year, days);
}

}  // namespace rules
