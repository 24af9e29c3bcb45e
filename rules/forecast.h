// What the rules will do, worked out ahead by the run's own deciding step (decision.h): for
// every user over the next nights (the impact of each rule), and for one user from today on
// until nothing more can happen (the user's timeline). Each night is decided as the run would
// decide it, and a change is carried into the next night as the run would write it: the
// target's access values and the new Expiration. Nothing here reads or writes a file.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hostdata/dates.h"
#include "rules/decision.h"
#include "rules/notice_names.h"
#include "rules/options_file.h"
#include "rules/rule_file.h"

namespace rules {

// The bytes of a USER.SL2 record that deciding reads: Atrb .. Sessn and Expiration (202..217),
// and the name (17..42), which exemptions are matched against.
struct UserAccess {
  std::array<uint8_t, 16> bytes{};
  std::array<uint8_t, 26> name{};
};
UserAccess AccessOf(const uint8_t* user);

// The windows of the impact: tonight, the next 7 nights (tonight included), the next 30.
constexpr int kImpactWindowCount = 3;
constexpr int kImpactWindowDays[kImpactWindowCount] = {1, 7, 30};

// Per set and window: how many users the set's rule would change or delete, and how many users
// of the set would be mailed a notice (a warning, or the day-0 notice of a change).
struct SetImpact {
  std::array<uint32_t, kImpactWindowCount> changed{};
  std::array<uint32_t, kImpactWindowCount> deleted{};
  std::array<uint32_t, kImpactWindowCount> notified{};
};
// Indexed by set: 0 the unknown set, 1..25 definition A..Y. A user is counted once per set and
// kind in a window, however often it happens in it; a user changed from A on the third night
// and from B on the tenth counts for A in 7 and 30 days and for B in 30 days.
struct Impact {
  std::array<SetImpact, 26> of{};
  uint32_t users = 0;
  uint32_t exempt = 0;   // users named under [Exempt], counted in no set
  std::array<uint32_t, kImpactWindowCount> held{};   // users held by MinimumNotice, all sets
};
// From tonight on the run is taken to go every night: only tonight can have missed nights
// before it (facts.lastRunDay), and the warnings mailed on the way join those of facts.
Impact CountImpact(const std::vector<UserAccess>& users, hostdata::PackedDate today, const RuleConfig& rules,
                   const Facts& facts);

// What one coming night does over all users: the changes, deletions and warnings (notices of
// days above 0, late ones too) it makes, by the same nights as CountImpact.
struct NightCounts {
  hostdata::PackedDate date;
  uint32_t changes = 0, deletions = 0, warnings = 0;
};
// Tonight and the nightCount - 1 nights after it.
std::vector<NightCounts> CountNights(const std::vector<UserAccess>& users, hostdata::PackedDate today,
                                     const RuleConfig& rules, const Facts& facts, int nightCount);

enum class StepKind : uint8_t {
  kNotice,         // definition is mailed its noticeDays notice
  kChange,         // changed from definition to target, with newExpiration
  kDelete,         // deleted by the rule of definition
  kNoAction,       // expired on definition, whose rule does nothing: nothing more happens
  kNoExpiration,   // holds definition without an expiration date: nothing more happens
  kRepeats,        // the steps since the earlier change to target come round again
  kBeyond,         // the next step would lie after 31 December 2086
  kExempt,         // named under [Exempt]: nothing happens
  kHeld,           // the rule of definition waits for MinimumNotice until heldUntil
};
struct TimelineStep {
  StepKind kind = StepKind::kNoAction;
  hostdata::PackedDate date;            // the night it happens on
  int definition = 0;                   // the user's set that night, 0..25
  int target = 0;                       // kChange, kRepeats
  hostdata::PackedDate newExpiration;   // kChange
  int16_t noticeDays = 0;               // kNotice: the notice file's day count
  int16_t toldDays = 0;                 // kNotice: the days it tells (others than its own: late)
  bool late = false;                    // kNotice: mailed late (missed nights, or a hold)
  hostdata::PackedDate heldUntil;       // kHeld
  int32_t periodDays = 0;               // kRepeats
};
// From tonight on, one step per thing the rules do to the user, in date order, ending with
// kDelete, kNoAction, kNoExpiration, kRepeats, kBeyond or kExempt.
std::vector<TimelineStep> UserTimeline(const UserAccess& user, hostdata::PackedDate today, const RuleConfig& rules,
                                       const Facts& facts);

// The first notice of a timeline, the one the user would get next; nullptr for none.
const TimelineStep* NextNotice(const std::vector<TimelineStep>& steps);

// The date of a DayNumber (1 is 1 January 1987).
hostdata::PackedDate DateOfDay(int32_t dayNumber);

// The date days after d (days >= 0), by the run's date arithmetic.
hostdata::PackedDate DateAfter(hostdata::PackedDate d, int32_t days);

}  // namespace rules
