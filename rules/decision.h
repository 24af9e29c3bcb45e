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
//   held           kHeld    expired, but with MinimumNotice=D no warning went out D days before:
//                           left as is until D days after the first warning, which is mailed now
//                           when none was (the nearest notice file of the set)
// A user not expired whose warning day fell in nights the run missed (CatchUp) is mailed the
// nearest of those warnings late, when tonight has none of its own.
// A change also mails the day-0 notice of the old definition when its file exists.
// Every notice a decision mails carries its outcome, foreseen from the facts read before the
// walk: mailed, not mailed because the mail area cannot take it, or not mailed again because it
// went out today already. A user with an alias whose deletion is decided while ALIAS.SL2 is
// refused is kept, and the decision says so.
#pragma once

#include <cstdint>

#include "hostdata/dates.h"
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rules/notice_names.h"
#include "rules/options_file.h"
#include "rules/rule_file.h"

namespace rules {

enum class Action : uint8_t { kNone, kNotice, kChange, kDelete, kExempt, kHeld };

// The notice of a decision (a warning, a hold's warning, or a change's day-0 notice), as foreseen.
enum class NoticeOutcome : uint8_t {
  kNone,        // no notice: none is due, or the operator wrote no file for it
  kMailed,      // its file is there and the mail area can take it
  kNotMailed,   // its file is there, but the mail area cannot take it (Facts::mail says why)
  kSentToday,   // its file is there, but a notice of the same days went to the user today
                // (Facts::sentToday): it is not mailed again
};

struct Decision {
  Action action = Action::kNone;
  int definition = 0;                  // the user's: 1..25, 0 the unknown set
  hostdata::PackedDate expiration;     // as the record holds it
  int32_t daysLeft = 0;                // Expiration minus today, in days
  int target = 0;                      // kChange: the new definition, 1..25
  hostdata::PackedDate newExpiration;  // kChange: all zero for a definition of 0 days
  int16_t lateFileDays = 0;            // kNotice, kHeld: the day count of the notice file to mail
                                       // late (0: none; a kNotice mails its own daysLeft's file)
  hostdata::PackedDate heldUntil;      // kHeld: the first night the rule acts again
  NoticeOutcome notice = NoticeOutcome::kNone;
  bool keptForAlias = false;           // kDelete: the user has an alias and ALIAS.SL2 is refused
};

// Whether a subboard can take what the run posts there tonight, as read before the walk.
struct PostingFacts {
  bool canTake = true;
  std::string why;   // when it cannot: the line that says why, "  MAIL.HDR: ...: No such file"
};

// What deciding knows beyond the record, the date and the rules: read once before the walk
// (GLENTARO.INI, the directory, the journal), so the run, its dry run and glentcfg's forecast
// decide on the same facts.
struct Facts {
  Options options;
  NoticeFiles notices;
  int32_t lastRunDay = 0;   // the last night a run walked the users (DayNumber); 0 none known
  // The warnings mailed (days above 0), by user name: the day mailed and the day the access was
  // to end then (the day mailed plus the days the notice told).
  std::map<std::string, std::vector<std::pair<int32_t, int32_t>>> warnings;
  PostingFacts mail;         // the subboard named exactly MAIL and its base, for the notices
  PostingFacts report;       // the report's subboard and its base
  std::string reportSub;     // the subboard report was read for
  bool aliasRefused = false; // ALIAS.SL2 is there but cannot be used
  std::string aliasWhy;      // when it cannot: the line that says why, "  ALIAS.SL2: ...: it is read-only"
  // The notices the journal says went out today, by user name and the days they told.
  std::set<std::pair<std::string, int16_t>> sentToday;
  // The day of the first warning for an expiration on expirationDay (those for a later end, as
  // a hold's warning is, count too); 0 for none.
  int32_t FirstWarning(const std::string& name, int32_t expirationDay) const;
  // The missed nights before today: nights after lastRunDay and before today; 0 with CatchUp=No.
  int32_t MissedNights(hostdata::PackedDate today) const;
};

// The decision for the USER.SL2 record user (its name, access fields and Expiration), by the
// rules and the sysop's options. The run, its count before the walk, the dry run and glentcfg's
// forecast all decide through this one function.
Decision Decide(const uint8_t* user, hostdata::PackedDate today, const RuleConfig& rules, const Facts& facts);

// The date that lies days after the given day, month and two-digit year, with the host's
// arithmetic on 16-bit values (every year whose number is divisible by four is a leap year).
hostdata::PackedDate AddDays(uint8_t day, uint8_t month, uint8_t year, uint16_t days);

// The expiration of a user changed today to a definition of days days: none for 0 days, else
// today plus days, but never past 31 December 2086, the last day the stored year can hold.
hostdata::PackedDate NewExpiration(hostdata::PackedDate today, uint16_t days);

// The days a decision's notice tells (16 bits): the days left, or for a hold the days until it
// ends.
int16_t NoticeDays(const Decision& decision);
// The day count of the notice file a decision's notice is: the days left, or the late file's.
int16_t NoticeFileDays(const Decision& decision);
// The days the notice a decision mails tells in its subject: 0 for a change's day-0 notice, else
// NoticeDays.
int16_t ToldDays(const Decision& decision);

}  // namespace rules
