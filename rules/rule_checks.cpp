// The checks of a rule set (see rule_checks.h).
#include "rules/rule_checks.h"

#include <algorithm>
#include <cstring>

#include "hostdata/access_match.h"
#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "rules/notice_names.h"

namespace rules {

namespace {

// Examines a rule set, the options and the facts of a night, and returns what the sysop should
// know as a list of findings. CheckRules runs four checks over rounds, targets, holders and notice
// files, and their order is the order of the findings. The checks ask FoundAs where a changed user
// will really be found, since the host matches access blocks and may pick another definition than
// the rule names. CountHolders supplies the counts and names; where they are not known, the checks
// that need them are left out.
constexpr int kSets = 26;   // 0 the unknown set, 1..25

uint8_t RuleOf(const RuleConfig& rules, int k) { return k == 0 ? UnknownChangeTo(rules) : ChangeTo(rules, k); }

bool IsChange(uint8_t target) { return target >= 1 && target <= hostdata::kDefinitionCount; }
// A deletion acts but is no change; the checks below depend on keeping the two apart.
bool Acts(uint8_t target) { return IsChange(target) || target == kTargetDelete; }

bool HasName(int definition) {
  const std::string name = hostdata::DefinitionName(definition);
  // A name made of blanks alone counts as no name.
  return name.find_first_not_of(' ') != std::string::npos;
}

// Where a user changed by the rule of k stands the next night, and after how many days the
// user expires there; 0 when the chain ends at k (no change, or a target without a positive
// day count, whose users never expire again or not before 2086).
int NextInChain(const RuleConfig& rules, int k, int32_t& days) {
  const uint8_t target = RuleOf(rules, k);
  if (!IsChange(target)) return 0;
  // days is written even when the chain ends on the next line, so a caller should use it only when
  // the result is not 0.
  days = hostdata::DefinitionDays(target);
  if (days <= 0) return 0;
  return FoundAs(target);
}

void CheckRoundTrips(const RuleConfig& rules, std::vector<Finding>& findings) {
  // Each round is found once, from its lowest set; a set that only leads into a round is no
  // part of it.
  for (int start = 1; start <= hostdata::kDefinitionCount; ++start) {
    std::vector<int> path;
    int32_t period = 0;
    int k = start;
    // The walk ends when the chain stops (k is 0) or comes to a set already in path; there are
    // finitely many sets, so it must end.
    while (k != 0 && std::find(path.begin(), path.end(), k) == path.end()) {
      path.push_back(k);
      int32_t days = 0;
      k = NextInChain(rules, k, days);
      // The step that closes the round is added too: a round of 2 and 3 with 7 and 30 days has a
      // period of 37.
      if (k != 0) period += days;
    }
    if (k != start || path.size() < 2) continue;   // no round, or a renewal of the own set
    // Take 1 to 2, 2 to 3 and 3 to 2. From 1 the walk closes at 2, not at its start, and is passed
    // over. From 2 it closes at 2 and is reported. From 3 it closes as well, but the lowest set is
    // 2, so the same round is not reported again.
    if (*std::min_element(path.begin(), path.end()) != start) continue;
    Finding finding;
    finding.kind = FindingKind::kRoundTrip;
    finding.set = start;
    finding.round = path;
    finding.periodDays = period;
    findings.push_back(finding);
  }
}

void CheckTargets(const RuleConfig& rules, std::vector<Finding>& findings) {
  // The kind is the outer loop, so findings come grouped by kind and, within a kind, by set.
  for (FindingKind kind : {FindingKind::kZeroDays, FindingKind::kNoName, FindingKind::kFoundAsOther}) {
    for (int k = 1; k <= kSets; ++k) {
      // 1..25 stay as they are and 26 % 26 is 0, which puts the unknown set last.
      const int set = k % kSets;   // A..Y, then the unknown set
      const uint8_t target = RuleOf(rules, set);
      if (!IsChange(target)) continue;
      Finding finding;
      finding.kind = kind;
      finding.set = set;
      finding.target = target;
      if (kind == FindingKind::kZeroDays && hostdata::DefinitionDays(target) == 0) {
        findings.push_back(finding);
      } else if (kind == FindingKind::kNoName && !HasName(target)) {
        findings.push_back(finding);
      } else if (kind == FindingKind::kFoundAsOther && FoundAs(target) != target) {
        finding.other = FoundAs(target);
        findings.push_back(finding);
      }
    }
  }
}

void CheckHolders(const RuleConfig& rules, const Holders& holders, std::vector<Finding>& findings) {
  if (!holders.known) return;
  // Marks the sets that some rule moves users into. Such a set may be empty today and filled
  // later, so its rule is not reported as idle. The mark goes on the set users are found in, not
  // on the one the rule names.
  bool changedInto[kSets] = {};
  for (int k = 0; k < kSets; ++k) {
    const uint8_t target = RuleOf(rules, k);
    if (IsChange(target)) changedInto[FoundAs(target)] = true;
  }
  for (int k = 1; k <= hostdata::kDefinitionCount; ++k) {
    if (!Acts(RuleOf(rules, k)) || holders.of[k] != 0 || changedInto[k]) continue;
    Finding finding;
    finding.kind = FindingKind::kNobodyHolds;
    finding.set = k;
    findings.push_back(finding);
  }
  for (int i = 1; i <= kSets; ++i) {
    const int k = i % kSets;
    if (RuleOf(rules, k) != kTargetDelete) continue;
    // Reported when more than a tenth of the users would go: of 100 users, 10 give 100 and are
    // passed over, 11 give 110 and are reported. With no users both sides are 0 and nothing is
    // reported. The 64-bit product cannot overflow.
    if (uint64_t{holders.of[k]} * 10 <= holders.users) continue;
    Finding finding;
    finding.kind = FindingKind::kMassDelete;
    finding.set = k;
    finding.count = holders.of[k];
    finding.users = holders.users;
    findings.push_back(finding);
  }
}

// A name that looks like a notice file but is not in the run's spelling: a letter or "_", a
// signed day count, ".TXT".
bool LooksLikeNotice(const std::string& name) {
  // "A7.TXT" is the shortest that fits; the test also leaves at least one character for count[0].
  if (name.size() < 6) return false;
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (upper.compare(upper.size() - 4, 4, ".TXT") != 0) return false;
  const char letter = upper[0];
  if (!(letter == '_' || (letter >= 'A' && letter <= 'Z'))) return false;
  std::string count = upper.substr(1, upper.size() - 5);
  if (count[0] == '-' || count[0] == '+') count.erase(0, 1);
  // Looser than ParseNoticeName on purpose of the caller: "A+7.TXT", "A07.TXT" and "Z7.TXT" fail
  // there but pass here, and so can be reported.
  return !count.empty() && count.size() <= 6 && count.find_first_not_of("0123456789") == std::string::npos;
}

void CheckNotices(const RuleConfig& rules, const std::vector<DirectoryEntry>& entries,
                  std::vector<Finding>& findings) {
  std::vector<DirectoryEntry> sorted = entries;
  // Sorting by name makes the order of the findings independent of the order of the entries.
  std::sort(sorted.begin(), sorted.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  std::vector<Finding> noName, neverSent, unreadable;
  for (const DirectoryEntry& entry : sorted) {
    int k = 0;
    int16_t days = 0;
    Finding finding;
    finding.file = entry.name;
    if (!ParseNoticeName(entry.name, k, days)) {
      // A directory with a nearly right name is ignored, while one with an exact notice name is
      // reported below as unreadable.
      if (entry.directory || !LooksLikeNotice(entry.name)) continue;
      finding.kind = FindingKind::kNoticeNeverSent;
      const char letter = entry.name[0];
      finding.why = (letter == 'Z' || letter == 'z') ? NeverSent::kUnknownLetterZ : NeverSent::kSpelling;
      neverSent.push_back(finding);
      continue;
    }
    finding.set = k;
    // The tests run from here in order of weight, and each file gives at most one finding:
    // unreadable comes before a set without a name, and that before the reasons for not being
    // sent.
    if (entry.directory || !entry.readable) {
      finding.kind = FindingKind::kNoticeUnreadable;
      finding.directory = entry.directory;
      unreadable.push_back(finding);
      continue;
    }
    if (k > 0 && !HasName(k)) {
      finding.kind = FindingKind::kNoticeNoName;
      noName.push_back(finding);
      continue;
    }
    finding.kind = FindingKind::kNoticeNeverSent;
    // Users with the access of set k are found under another set, so a file bearing the letter of
    // k is not chosen for them.
    if (k > 0 && FoundAs(k) != k) {
      finding.why = NeverSent::kFoundAsOther;
      finding.other = FoundAs(k);
    } else if (days < 0) {
      finding.why = NeverSent::kNegativeDays;
    } else if (days == 0 && !IsChange(RuleOf(rules, k))) {
      finding.why = NeverSent::kNoChange;
    } else {
      continue;
    }
    neverSent.push_back(finding);
  }
  // The groups are joined in this fixed order, each still sorted by file name.
  for (auto* group : {&noName, &neverSent, &unreadable}) findings.insert(findings.end(), group->begin(), group->end());
}

}  // namespace

// Puts the access block of definition t into an otherwise zeroed user record and asks the host's
// own match which definition that user has. When nothing matches (0), t itself is the answer, so
// callers passing 1..25 do not get the unknown set back.
int FoundAs(int t) {
  uint8_t user[hostdata::kMinUserRecordSize] = {};
  std::memcpy(user + hostdata::kAtrbOfs, hostdata::AccessDefinition(t) + hostdata::kDefAtrbOfs,
              hostdata::kAccessBlockSize);
  const int found = hostdata::FindAccessDefinition(user);
  return found == 0 ? t : found;
}

Holders CountHolders(const std::vector<UserAccess>& users) {
  Holders holders;
  holders.known = true;
  holders.users = static_cast<uint32_t>(users.size());
  // One record serves all users: just the access block is overwritten in each pass, and the rest
  // stays zero.
  uint8_t user[hostdata::kMinUserRecordSize] = {};
  for (const UserAccess& access : users) {
    std::memcpy(user + hostdata::kAtrbOfs, access.bytes.data(), access.bytes.size());
    // Users that match no definition come back as 0 and are counted under the unknown set.
    ++holders.of[hostdata::FindAccessDefinition(user)];
    holders.names.insert(platform::GetCounted(access.name.data(), hostdata::kNameCapacity));
  }
  return holders;
}

std::vector<Finding> CheckOptions(const Options& options, const Holders& holders) {
  std::vector<Finding> findings;
  for (const OptionsProblem& problem : options.problems) {
    Finding finding;
    finding.kind = FindingKind::kOptionsProblem;
    // For this kind of finding count carries the line number and file carries the text of the
    // problem.
    finding.count = static_cast<uint32_t>(problem.line);
    finding.file = problem.text;
    findings.push_back(finding);
  }
  // Problems of the file need no user list and are returned even without one; the exempt names
  // cannot be checked then.
  if (!holders.known) return findings;
  for (const std::string& name : options.exempt) {
    if (holders.names.count(name) != 0) continue;
    Finding finding;
    finding.kind = FindingKind::kExemptNotUser;
    finding.file = name;
    findings.push_back(finding);
  }
  return findings;
}

std::vector<Finding> CheckNightFacts(const RuleConfig& rules, const Facts& facts) {
  std::vector<Finding> findings;
  // Takes the leading blanks off a reason; a line that is empty or all blanks is returned
  // unchanged.
  auto why = [](const std::string& line) {
    const size_t start = line.find_first_not_of(' ');
    return start == std::string::npos ? line : line.substr(start);
  };
  if (!facts.mail.canTake) {
    Finding finding;
    finding.kind = FindingKind::kNoticesNotMailed;
    finding.words = why(facts.mail.why);
    findings.push_back(finding);
  }
  // Without a subboard and an addressee the rules post no report.
  if (!facts.report.canTake && facts.reportSub == ReportSub(rules) && !ReportSub(rules).empty() &&
      !ReportAddressee(rules).empty()) {
    Finding finding;
    finding.kind = FindingKind::kReportNotPosted;
    finding.file = facts.reportSub;
    finding.words = why(facts.report.why);
    findings.push_back(finding);
  }
  // Only a deletion needs ALIAS.SL2: without a rule that deletes, a refused one changes nothing.
  bool deletes = UnknownChangeTo(rules) == kTargetDelete;
  for (int k = 1; k <= hostdata::kDefinitionCount; ++k) deletes = deletes || ChangeTo(rules, k) == kTargetDelete;
  if (facts.aliasRefused && deletes) {
    Finding finding;
    finding.kind = FindingKind::kAliasRefused;
    finding.words = why(facts.aliasWhy);
    findings.push_back(finding);
  }
  return findings;
}

std::vector<Finding> CheckRules(const RuleConfig& rules, const Holders& holders,
                                const std::vector<DirectoryEntry>& entries) {
  std::vector<Finding> findings;
  CheckRoundTrips(rules, findings);
  CheckTargets(rules, findings);
  CheckHolders(rules, holders, findings);
  CheckNotices(rules, entries, findings);
  return findings;
}

}  // namespace rules
