// The impact of the rules over the next nights and one user's timeline (see forecast.h).
#include "rules/forecast.h"

#include <cstring>
#include <map>

#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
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
  // What the run writes for a change: the target's six access fields and the new Expiration.
  void Apply(const Decision& decision) {
    std::memcpy(record + kAccessBytesOfs, hostdata::AccessDefinition(decision.target) + hostdata::kDefAtrbOfs,
                hostdata::kAccessBlockSize);
    hostdata::PutPackedDate(record + hostdata::kExpirationOfs, decision.newExpiration);
  }
};

}  // namespace

UserAccess AccessOf(const uint8_t* user) {
  UserAccess access;
  std::memcpy(access.bytes.data(), user + kAccessBytesOfs, access.bytes.size());
  std::memcpy(access.name.data(), user + hostdata::kUserNameOfs, access.name.size());
  return access;
}

hostdata::PackedDate DateAfter(hostdata::PackedDate d, int32_t days) {
  while (days > 30000) {
    d = AddDays(d.day, d.month, d.year, 30000);
    days -= 30000;
  }
  return AddDays(d.day, d.month, d.year, static_cast<uint16_t>(days));
}

Impact CountImpact(const std::vector<UserAccess>& users, hostdata::PackedDate today, const RuleConfig& rules,
                   const Options& options, const NoticeFiles& notices) {
  constexpr int kNights = kImpactWindowDays[kImpactWindowCount - 1];
  hostdata::PackedDate nights[kNights];
  for (int i = 0; i < kNights; ++i) nights[i] = DateAfter(today, i);

  Impact impact;
  impact.users = static_cast<uint32_t>(users.size());
  // The first night of each kind and set for the user at hand; kNights for none.
  enum { kChanged, kDeleted, kNotified, kKinds };
  int first[kKinds][26];
  for (const UserAccess& user : users) {
    for (auto& kind : first) {
      for (int& night : kind) night = kNights;
    }
    Scratch scratch(user);
    for (int i = 0; i < kNights; ++i) {
      const Decision decision = Decide(scratch.record, nights[i], rules, options);
      const int k = decision.definition;
      auto note = [&](int kind) {
        if (first[kind][k] == kNights) first[kind][k] = i;
      };
      bool done = false;
      switch (decision.action) {
        case Action::kNotice:
          if (notices.Has(k, NoticeDays(decision))) note(kNotified);
          break;
        case Action::kChange:
          note(kChanged);
          if (notices.Has(k, 0)) note(kNotified);
          scratch.Apply(decision);
          break;
        case Action::kDelete:
          note(kDeleted);
          done = true;
          break;
        case Action::kExempt:
          ++impact.exempt;
          done = true;
          break;
        case Action::kNone:
          // Expired with no action: every later night decides the same.
          done = true;
          break;
      }
      if (done) break;
    }
    for (int k = 0; k < 26; ++k) {
      SetImpact& set = impact.of[k];
      for (int w = 0; w < kImpactWindowCount; ++w) {
        if (first[kChanged][k] < kImpactWindowDays[w]) ++set.changed[w];
        if (first[kDeleted][k] < kImpactWindowDays[w]) ++set.deleted[w];
        if (first[kNotified][k] < kImpactWindowDays[w]) ++set.notified[w];
      }
    }
  }
  return impact;
}

const TimelineStep* NextNotice(const std::vector<TimelineStep>& steps) {
  for (const TimelineStep& step : steps) {
    if (step.kind == StepKind::kNotice) return &step;
  }
  return nullptr;
}

std::vector<TimelineStep> UserTimeline(const UserAccess& user, hostdata::PackedDate today, const RuleConfig& rules,
                                       const Options& options, const NoticeFiles& notices) {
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
    const Decision decision = Decide(scratch.record, step.date, rules, options);
    step.definition = decision.definition;
    if (decision.action == Action::kNotice && decision.expiration.IsZero()) {
      step.kind = StepKind::kNoExpiration;
      steps.push_back(step);
      return steps;
    }
    switch (decision.action) {
      case Action::kNotice:
        if (notices.Has(decision.definition, NoticeDays(decision))) {
          step.kind = StepKind::kNotice;
          step.noticeDays = NoticeDays(decision);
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
        if (notices.Has(decision.definition, 0)) {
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
    }
  }
}

}  // namespace rules
