// What glentcfg knows about the rules beyond the rule file: the host's users and notice files
// as they are (read, never written), and the words in which the checks, the impact of each
// rule and a user's timeline are shown, on the editor's screens and by glentcfg /CHECK.
#pragma once

#include <string>
#include <vector>

#include "hostdata/dates.h"
#include "rules/forecast.h"
#include "rules/rule_checks.h"
#include "rules/rule_file.h"

namespace editor {

struct HostFacts {
  bool usersRead = false;
  std::string usersFailure;             // why USER.SL2 could not be read, as the failure line
  std::vector<rules::UserAccess> users;
  rules::Holders holders;
  std::vector<rules::DirectoryEntry> entries;   // the current directory
  std::vector<rules::Finding> noticeWords;   // kNoticeUnknownWord, of the notice files read
  // What the forecast decides on, as the run does: GLENTARO.INI, the notice files, and what
  // the journal GLENTARO.DB holds of earlier nights.
  rules::Facts known;
  std::string optionsFailure;           // why GLENTARO.INI could not be read, "" when it could
};

// Reads every user of USER.SL2 (every record in use, writing nothing), GLENTARO.INI and lists the
// current directory. USER.SL2 is closed again afterwards.
HostFacts GatherFacts();

std::vector<rules::Finding> CheckEditedRules(const rules::RuleConfig& rules, const HostFacts& facts);

// The editor's letter of a set (0 the unknown set: "Z").
char LetterOfSet(int k);

// One finding on one line: "Rule A -> B: B has 0 days, so users changed to it never expire again".
std::string FindingLine(const rules::Finding& finding);
// "no findings", "1 finding", "3 findings".
std::string FindingCount(size_t count);

// The rule of set k in a few words: "Change to B", "Delete", "No Action".
std::string RuleWords(const rules::RuleConfig& rules, int k);
// The lines of /CHECK's impact: a heading, then one line per set A..Y and Z.
std::vector<std::string> ImpactLines(const rules::Impact& impact, const rules::RuleConfig& rules,
                                     hostdata::PackedDate today);

// One step of a timeline: " 1-04-27  Change from A to B REGULAR, expires 1-04-28".
std::string TimelineLine(const rules::TimelineStep& step);
// The notice the user would get next, as glentaro /TEST=NAME mails it: a heading line and the
// text with its words filled in for the user; nothing when the timeline holds no notice.
std::vector<std::string> NextNoticeLines(const std::string& name, const std::vector<rules::TimelineStep>& steps,
                                         const rules::RuleConfig& rules);

// The user's standing: "JOHN DOE: A NEW USER, expires 1-04-27".
std::string TimelineHead(const std::string& name, const rules::UserAccess& user);

}  // namespace editor
