// The impact of the rules over the next nights and one user's timeline (see forecast.h).
#include "rules/forecast.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "rules/decision.h"

namespace rules {

namespace {

constexpr uint32_t kAccessBytesOfs = hostdata::kAtrbOfs;   // 202: Atrb .. Expiration
constexpr hostdata::PackedDate kLastStoredDate{86, 12, 31};

// A record as large as deciding reads, holding the user's access bytes.
struct Scratch {
  uint8_t record[hostdata::kMinUserRecordSize] = {};
  explicit Scratch(const UserAccess& user) {
    std::memcpy(record + kAccessBytesOfs, user.bytes.data(), user.bytes.size());
    std::memcpy(record + hostdata::kUserNameOfs, user.name.data(), user.name.size());
  }
  // What the run writes for a change: the target's access fields and the new Expiration.
  void Apply(const Decision& decision) { hostdata::PutAccess(record, decision.target, decision.newExpiration); }
};

// The facts night after night for one user at a time: the journal's for tonight, then a run
// every night, with the warnings the forecast mails added to the user's own. The notices mailed
// today already count for tonight alone.
class NightFacts {
 public:
  explicit NightFacts(const Facts& facts) : all_(facts) {
    local_.options = facts.options;
    local_.notices = facts.notices;
    local_.mail = facts.mail;
    local_.aliasRefused = facts.aliasRefused;
  }
  void Begin(const UserAccess& user) {
    name_ = platform::GetCounted(user.name.data(), hostdata::kNameCapacity);
    local_.warnings.clear();
    const auto found = all_.warnings.find(name_);
    if (found != all_.warnings.end()) local_.warnings[name_] = found->second;
    local_.sentToday.clear();
    if (!all_.sentToday.empty()) {
      for (auto sent = all_.sentToday.lower_bound({name_, INT16_MIN});
           sent != all_.sentToday.end() && sent->first == name_; ++sent) {
        local_.sentToday.insert(*sent);
      }
    }
    tonight_ = true;
  }
  Decision Decide(const uint8_t* record, hostdata::PackedDate night, const RuleConfig& rules) {
    const int32_t day = hostdata::DayNumber(night);
    local_.lastRunDay = tonight_ ? all_.lastRunDay : day - 1;
    if (!tonight_ && !local_.sentToday.empty()) local_.sentToday.clear();
    tonight_ = false;
    const Decision decision = rules::Decide(record, night, rules, local_);
    if (Warns(decision)) local_.warnings[name_].push_back({day, day + NoticeDays(decision)});
    return decision;
  }
  // Whether the decision mails a notice of its own (a warning, late or not, or a hold's): one
  // that the mail area cannot take is not mailed.
  bool Mails(const Decision& decision) const {
    return (decision.action == Action::kHeld || decision.action == Action::kNotice) &&
           decision.notice == NoticeOutcome::kMailed;
  }

 private:
  bool Warns(const Decision& decision) const { return Mails(decision) && NoticeDays(decision) > 0; }
  const Facts& all_;
  Facts local_;
  std::string name_;
  bool tonight_ = true;
};

}  // namespace

UserAccess AccessOf(const uint8_t* user) {
  UserAccess access;
  std::memcpy(access.bytes.data(), user + kAccessBytesOfs, access.bytes.size());
  std::memcpy(access.name.data(), user + hostdata::kUserNameOfs, access.name.size());
  return access;
}

hostdata::PackedDate DateOfDay(int32_t dayNumber) {
  return DateAfter(hostdata::PackedDate{87, 1, 1}, dayNumber > 1 ? dayNumber - 1 : 0);
}

// AddDays is handed its day count as 16 bits, so a long span is walked in steps of 30000: 70000
// days become 30000, 30000 and a last 10000. A negative count would skip the loop and wrap in the
// cast.
hostdata::PackedDate DateAfter(hostdata::PackedDate d, int32_t days) {
  while (days > 30000) {
    d = AddDays(d.day, d.month, d.year, 30000);
    days -= 30000;
  }
  return AddDays(d.day, d.month, d.year, static_cast<uint16_t>(days));
}

namespace {

// What happens to one user on one night of the forecast.
struct NightEvent {
  int night = 0;             // 0 tonight
  Decision decision;
  bool mails = false;        // a notice goes out: a warning (late or not), a hold's, or day 0's
  bool warns = false;        // of them, a warning (days above 0)
};

// Decides every night of every user from tonight on, as the run would night after night, and
// hands each night to visit(userIndex, event); a user's nights end when nothing more can happen
// to the user (deleted, expired on a rule that does nothing, exempt) or the nights are over.
template <typename Visit>
void WalkNights(const std::vector<UserAccess>& users, hostdata::PackedDate today, const RuleConfig& rules,
                const Facts& facts, int nightCount, Visit visit) {
  NightFacts nightFacts(facts);
  std::vector<hostdata::PackedDate> nights(static_cast<size_t>(nightCount));
  for (int i = 0; i < nightCount; ++i) nights[static_cast<size_t>(i)] = DateAfter(today, i);
  for (size_t u = 0; u < users.size(); ++u) {
    Scratch scratch(users[u]);
    nightFacts.Begin(users[u]);
    for (int i = 0; i < nightCount; ++i) {
      // The decision is made in the event, not copied into it: the copy, read back at once,
      // cost a tenth of glentcfg's whole forecast.
      NightEvent event{i, nightFacts.Decide(scratch.record, nights[static_cast<size_t>(i)], rules)};
      const Action action = event.decision.action;
      if (action == Action::kChange) {
        event.mails = event.decision.notice == NoticeOutcome::kMailed;
      } else {
        event.mails = nightFacts.Mails(event.decision);
        event.warns = event.mails && NoticeDays(event.decision) > 0;
      }
      visit(u, event);
      if (action == Action::kChange) scratch.Apply(event.decision);
      if (action == Action::kDelete || action == Action::kNone || action == Action::kExempt) break;
    }
  }
}

}  // namespace

Impact CountImpact(const std::vector<UserAccess>& users, hostdata::PackedDate today, const RuleConfig& rules,
                   const Facts& facts) {
  constexpr int kNights = kImpactWindowDays[kImpactWindowCount - 1];
  Impact impact;
  impact.users = static_cast<uint32_t>(users.size());
  // The first night of each kind and set for the user at hand; kNights for none.
  enum { kChanged, kDeleted, kNotified, kHeld, kKinds };
  int first[kKinds][26];
  auto count = [&]() {
    for (int k = 0; k < 26; ++k) {
      SetImpact& set = impact.of[k];
      for (int w = 0; w < kImpactWindowCount; ++w) {
        if (first[kChanged][k] < kImpactWindowDays[w]) ++set.changed[w];
        if (first[kDeleted][k] < kImpactWindowDays[w]) ++set.deleted[w];
        if (first[kNotified][k] < kImpactWindowDays[w]) ++set.notified[w];
      }
    }
    int held = kNights;
    for (int night : first[kHeld]) held = std::min(held, night);
    for (int w = 0; w < kImpactWindowCount; ++w) {
      if (held < kImpactWindowDays[w]) ++impact.held[w];
    }
  };
  size_t current = users.size();
  WalkNights(users, today, rules, facts, kNights, [&](size_t u, const NightEvent& event) {
    if (u != current) {
      if (current != users.size()) count();
      current = u;
      for (auto& kind : first) {
        for (int& night : kind) night = kNights;
      }
    }
    const int k = event.decision.definition;
    auto note = [&](int kind) {
      if (first[kind][k] == kNights) first[kind][k] = event.night;
    };
    if (event.mails) note(kNotified);
    switch (event.decision.action) {
      case Action::kChange: note(kChanged); break;
      case Action::kDelete: note(kDeleted); break;
      case Action::kHeld: note(kHeld); break;
      case Action::kExempt: ++impact.exempt; break;
      case Action::kNotice:
      case Action::kNone: break;
    }
  });
  if (current != users.size()) count();
  return impact;
}

std::vector<NightCounts> CountNights(const std::vector<UserAccess>& users, hostdata::PackedDate today,
                                     const RuleConfig& rules, const Facts& facts, int nightCount) {
  std::vector<NightCounts> nights(static_cast<size_t>(nightCount));
  for (int i = 0; i < nightCount; ++i) nights[static_cast<size_t>(i)].date = DateAfter(today, i);
  WalkNights(users, today, rules, facts, nightCount, [&](size_t, const NightEvent& event) {
    NightCounts& night = nights[static_cast<size_t>(event.night)];
    if (event.decision.action == Action::kChange) ++night.changes;
    if (event.decision.action == Action::kDelete) ++night.deletions;
    if (event.warns) ++night.warnings;
  });
  return nights;
}

const TimelineStep* NextNotice(const std::vector<TimelineStep>& steps) {
  for (const TimelineStep& step : steps) {
    if (step.kind == StepKind::kNotice) return &step;
  }
  return nullptr;
}

std::vector<TimelineStep> UserTimeline(const UserAccess& user, hostdata::PackedDate today, const RuleConfig& rules,
                                       const Facts& facts) {
  const NoticeFiles& notices = facts.notices;
  NightFacts nightFacts(facts);
  nightFacts.Begin(user);
  std::vector<TimelineStep> steps;
  Scratch scratch(user);
  const int32_t lastNight = hostdata::DaysBetween(kLastStoredDate, today);
  std::map<int, int32_t> changedTo;   // target -> the night of the first change to it
  for (int32_t i = 0;; ++i) {
    TimelineStep step;
    step.date = DateAfter(today, i);
    if (i > lastNight) {
      step.kind = StepKind::kBeyond;
      steps.push_back(step);
      return steps;
    }
    const Decision decision = nightFacts.Decide(scratch.record, step.date, rules);
    step.definition = decision.definition;
    if (decision.action == Action::kNotice && decision.expiration.IsZero()) {
      step.kind = StepKind::kNoExpiration;
      steps.push_back(step);
      return steps;
    }
    switch (decision.action) {
      case Action::kNotice:
        if (nightFacts.Mails(decision)) {
          step.kind = StepKind::kNotice;
          step.noticeDays = NoticeFileDays(decision);
          step.toldDays = NoticeDays(decision);
          step.late = decision.lateFileDays != 0;
          steps.push_back(step);
        }
        if (decision.daysLeft > 1) {
          // Nothing but a notice can happen before the night of the expiration: the nights
          // without a notice file are skipped.
          int32_t next = decision.daysLeft;
          for (int32_t d = decision.daysLeft - 1; d >= 1; --d) {
            if (notices.Has(decision.definition, d)) {
              next = decision.daysLeft - d;
              break;
            }
          }
          i += next - 1;
        }
        break;
      case Action::kChange: {
        if (decision.notice == NoticeOutcome::kMailed) {
          TimelineStep notice = step;
          notice.kind = StepKind::kNotice;
          notice.noticeDays = 0;
          steps.push_back(notice);
        }
        step.kind = StepKind::kChange;
        step.target = decision.target;
        step.newExpiration = decision.newExpiration;
        steps.push_back(step);
        const auto earlier = changedTo.find(decision.target);
        if (earlier != changedTo.end()) {
          TimelineStep repeats = step;
          repeats.kind = StepKind::kRepeats;
          repeats.periodDays = i - earlier->second;
          steps.push_back(repeats);
          return steps;
        }
        changedTo[decision.target] = i;
        scratch.Apply(decision);
        break;
      }
      case Action::kDelete:
        step.kind = StepKind::kDelete;
        steps.push_back(step);
        return steps;
      case Action::kNone:
        step.kind = StepKind::kNoAction;
        steps.push_back(step);
        return steps;
      case Action::kExempt:
        step.kind = StepKind::kExempt;
        steps.push_back(step);
        return steps;
      case Action::kHeld: {
        if (nightFacts.Mails(decision)) {
          TimelineStep notice = step;
          notice.kind = StepKind::kNotice;
          notice.noticeDays = decision.lateFileDays;
          notice.toldDays = NoticeDays(decision);
          notice.late = true;
          steps.push_back(notice);
        }
        step.kind = StepKind::kHeld;
        step.heldUntil = decision.heldUntil;
        steps.push_back(step);
        // Nothing happens before the hold ends.
        i += hostdata::DaysBetween(decision.heldUntil, step.date) - 1;
        break;
      }
    }
  }
}

}  // namespace rules
