// What the rules do to one user tonight: a value computed from the user's record, today's date
// and the rules, touching no file and no screen. The run applies it and shows it; a dry run
// only shows it; the limit on mass action counts it over the whole tree first.
//
//   expired (Expiration not all zero and on or before today):
//     rule 1..25   kChange  to that definition, with its access values and a new Expiration
//     rule 26      kDelete
//     otherwise    kNone
//   not expired    kNotice  the notice of the user's definition for daysLeft days, which is
//                           mailed when the operator wrote its file
//   exempt         kExempt  named under [Exempt] in GLENTARO.INI: never changed, deleted or
//                           warned, whatever the date
// A change also mails the day-0 notice of the old definition when its file exists.
#pragma once

#include <cstdint>

#include "hostdata/dates.h"
#include "rules/options_file.h"
#include "rules/rule_file.h"

namespace rules {

enum class Action : uint8_t { kNone, kNotice, kChange, kDelete, kExempt };

struct Decision {
  Action action = Action::kNone;
  int definition = 0;                  // the user's: 1..25, 0 the unknown set
  hostdata::PackedDate expiration;     // as the record holds it
  int32_t daysLeft = 0;                // Expiration minus today, in days
  int target = 0;                      // kChange: the new definition, 1..25
  hostdata::PackedDate newExpiration;  // kChange: all zero for a definition of 0 days
};

// The decision for the USER.SL2 record user (its name, access fields and Expiration), by the
// rules and the sysop's options. The run, its count before the walk, the dry run and glentcfg's
// forecast all decide through this one function.
Decision Decide(const uint8_t* user, hostdata::PackedDate today, const RuleConfig& rules, const Options& options);

// The date that lies days after the given day, month and two-digit year, with the host's
// arithmetic on 16-bit values (every year whose number is divisible by four is a leap year).
hostdata::PackedDate AddDays(uint8_t day, uint8_t month, uint8_t year, uint16_t days);

// The expiration of a user changed today to a definition of days days: none for 0 days, else
// today plus days, but never past 31 December 2086, the last day the stored year can hold.
hostdata::PackedDate NewExpiration(hostdata::PackedDate today, uint16_t days);

// The notice day count of a decision, as the notice file names carry it (16 bits).
int16_t NoticeDays(const Decision& decision);

}  // namespace rules
