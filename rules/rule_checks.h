// The checks of a rule set against the host's definitions, its users and the notice files: the
// things a sysop would otherwise learn only from the next night's log. A finding is a value;
// the editor and glentcfg /CHECK put it into words (editor/check_lines.h). Findings never stop
// anything: the rules are the sysop's.
//
// Sets are numbered as the run numbers them: 0 the unknown set, 1..25 definition A..Y.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "rules/forecast.h"
#include "rules/options_file.h"
#include "rules/rule_file.h"

namespace rules {

enum class FindingKind : uint8_t {
  kRoundTrip,        // the rules send users round the sets of `round` for ever, every periodDays
  kZeroDays,         // set's rule changes to target, whose Days is 0: they never expire again
  kNoName,           // set's rule changes to target, which the host leaves without a name
  kFoundAsOther,     // set's rule changes to target, whose access values are other's as well
  kNobodyHolds,      // set's rule acts, but no user holds set and no rule changes users to it
  kMassDelete,       // set's rule deletes, and set holds count of the users (over a tenth)
  kNoticeNoName,     // file is a notice for set, which the host leaves without a name
  kNoticeNeverSent,  // file would never be mailed, for the reason `why`
  kNoticeUnreadable, // file is named as a notice but is no file the run can read
  kOptionsProblem,   // GLENTARO.INI holds what is no option, at line `count`: `file` says what
  kExemptNotUser,    // `file` is exempt in GLENTARO.INI but is no user of USER.SL2
  kNoticeUnknownWord,  // notice `file` holds the @WORD@s `words`, mailed as they stand
  kNoticesNotMailed, // the notices cannot be mailed tonight: MAIL cannot take them, `words` says why
  kReportNotPosted,  // the report cannot be posted on subboard `file` tonight, `words` says why
  kAliasRefused,     // ALIAS.SL2 cannot be used tonight: a rule deletes, and users with an alias stay; `words` says why
};

enum class NeverSent : uint8_t {
  kNegativeDays,     // a user that many days past the expiration has been dealt with
  kNoChange,         // a day-0 notice for a set whose rule changes nobody
  kFoundAsOther,     // the set's access values are other's as well: no user is found as set
  kUnknownLetterZ,   // "Z": the unknown set's notices begin with "_"
  kSpelling,         // "A07.TXT", "A+7.TXT": the run asks for "A7.TXT"
};

struct Finding {
  FindingKind kind = FindingKind::kRoundTrip;
  int set = 0;
  int target = 0;
  int other = 0;
  std::vector<int> round;    // kRoundTrip: the sets in order, the first coming again after them
  int32_t periodDays = 0;    // kRoundTrip
  uint32_t count = 0;        // kMassDelete: users of set
  uint32_t users = 0;        // kMassDelete: all users
  std::string file;          // the notice findings
  NeverSent why = NeverSent::kNegativeDays;
  bool directory = false;    // kNoticeUnreadable: a directory rather than an unreadable file
  std::string words;         // kNoticeUnknownWord: "@NAME@, @EXPIRY@"
};

// How many users hold each set (index as above); known is false when USER.SL2 could not be
// read, and the checks that need users are left out.
struct Holders {
  bool known = false;
  std::array<uint32_t, 26> of{};
  uint32_t users = 0;
  std::set<std::string> names;   // as USER.SL2 holds them
};
Holders CountHolders(const std::vector<UserAccess>& users);

// An entry of the current directory: its name, and whether the run could read it as a file.
struct DirectoryEntry {
  std::string name;
  bool directory = false;
  bool readable = true;
};

// The definition users of definition t's access values are found as (t itself, or a later
// letter with the same values).
int FoundAs(int t);

// Every finding of the rules, in the order of the list in FindingKind.
std::vector<Finding> CheckRules(const RuleConfig& rules, const Holders& holders,
                                const std::vector<DirectoryEntry>& entries);

// The findings of the facts read before a night: a mail area that cannot take the notices, a
// report subboard that cannot take the report (while it is the one the rules name, with an
// addressee), an ALIAS.SL2 refused (while a rule deletes).
std::vector<Finding> CheckNightFacts(const RuleConfig& rules, const Facts& facts);

// The findings of GLENTARO.INI: what it holds that is no option, and exempt names that are no
// user (left out while holders are not known).
std::vector<Finding> CheckOptions(const Options& options, const Holders& holders);

}  // namespace rules
