// The host's users and notice files as the checks see them, and the words of the checks, the
// impact and the timeline (see rule_report.h).
#include "editor/rule_report.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "console/console.h"
#include "editor/editor_state.h"
#include "hostdata/access_match.h"
#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/dos_file.h"
#include "rules/notice_names.h"
#include "run/journal.h"
#include "run/night_facts.h"
#include "rules/notice_text.h"

namespace editor {

namespace {

// Collects what the checks and the forecast need to know of the host, and turns their results into
// lines of text. GatherFacts reads the directory, the notice files, the options, the journal and
// the users into one HostFacts; CheckEditedRules then runs the checks on that snapshot together
// with the rules it is given. FindingLine, ImpactLines, TimelineLine and their helpers only build
// words and leave the drawing or printing to their callers. Sets are numbered with 0 for the
// unknown set and 1 upwards for the definitions, and LetterOfSet gives the letter.
std::vector<rules::DirectoryEntry> ListDirectory() {
  std::vector<rules::DirectoryEntry> entries;
  std::error_code failure;
  std::filesystem::directory_iterator it(".", failure);
  // A directory that cannot be opened gives an empty list, not an error, so the checks then run as
  // if no file were there.
  if (failure) return entries;
  for (const std::filesystem::directory_entry& entry : it) {
    rules::DirectoryEntry found;
    found.name = entry.path().filename().string();
    std::error_code kind;
    found.directory = entry.is_directory(kind);
    // A directory counts as readable, so that an entry with readable false is a plain access
    // failure and the two cases stay apart in the findings.
    found.readable = found.directory || ::access(found.name.c_str(), R_OK) == 0;
    entries.push_back(found);
  }
  return entries;
}

std::string Letter(int k) { return std::string(1, LetterOfSet(k)); }

std::string Number(uint32_t n) { return console::NumberText(static_cast<int32_t>(n)); }

using console::RightAligned;

// Fills up to width but never cuts, so a text that is too long pushes the rest of its line to the
// right instead of losing characters.
std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Completes the line FindingLine begins with "is never mailed: ". Only the reasons that speak of
// sets use set and other.
std::string NeverSentReason(const rules::Finding& f) {
  switch (f.why) {
    case rules::NeverSent::kNegativeDays: return "users past their expiration get no notice";
    case rules::NeverSent::kNoChange:
      return "it goes with a change; " + Letter(f.set) + "'s rule changes nobody";
    case rules::NeverSent::kFoundAsOther:
      return "users with " + Letter(f.set) + "'s access values are found as " + Letter(f.other);
    case rules::NeverSent::kUnknownLetterZ:
      return "the unknown set's notices begin with _";
    case rules::NeverSent::kSpelling: return "the run asks for names like A7.TXT";
  }
  return "";
}

// Gives "B REGULAR" for a named definition and the bare letter for one without a name, so no blank
// is left hanging at the end.
std::string TargetName(int t) {
  const std::string name = hostdata::DefinitionName(t);
  return name.empty() ? Letter(t) : Letter(t) + " " + name;
}

}  // namespace

// Fills the facts in an order that counts: the options come before the journal, since
// minimumNotice decides whether the mailed warnings are fetched, and the journal stays open until
// the night's facts have been read. What fails is recorded in a failure text or leaves its
// default, and the gathering goes on.
HostFacts GatherFacts() {
  HostFacts facts;
  facts.entries = ListDirectory();
  std::vector<std::string> names;
  for (const rules::DirectoryEntry& entry : facts.entries) {
    // Directories are left out of the names taken for notices but stay in entries, where
    // CheckEditedRules can still report one that bears a notice's name.
    if (!entry.directory) names.push_back(entry.name);
  }
  facts.known.notices = rules::NoticeFilesFrom(names);
  for (const std::string& name : names) {
    int k = 0;
    int16_t days = 0;
    std::string text;
    // Files whose names are no notice names are passed over without being opened. A notice that
    // cannot be read is skipped here too; its readable flag in entries is what the checks go by.
    if (!rules::ParseNoticeName(name, k, days) || platform::ReadWholeFile(name, text) != platform::DosError::kNone) continue;
    const std::vector<std::string> unknown = rules::UnknownWords(text);
    if (unknown.empty()) continue;
    rules::Finding finding;
    finding.kind = rules::FindingKind::kNoticeUnknownWord;
    finding.set = k;
    finding.file = name;
    // As many as a screen line holds beside the file's name.
    for (const std::string& word : unknown) {
      // The first unknown word is taken whatever its length, cut to 17 characters and "..." when
      // it is longer than 20. After that the length so far and the next word may come to 18
      // together: a word of 10 followed by one of 9 makes 19, so the second is replaced by ", ..."
      // and the list ends.
      if (!finding.words.empty() && finding.words.size() + word.size() > 18) {
        finding.words += ", ...";
        break;
      }
      finding.words += (finding.words.empty() ? "" : ", ") + (word.size() <= 20 ? word : word.substr(0, 17) + "...");
    }
    facts.noticeWords.push_back(finding);
  }
  if (!rules::LoadOptions(facts.known.options)) facts.optionsFailure = rules::OptionsFailureLine();
  // What the journal holds of earlier nights, read as a dry run reads it; without a journal (or
  // while a run holds it) the forecast takes the run to have gone last night.
  facts.known.lastRunDay = hostdata::DayNumber(hostdata::Today()) - 1;
  if (run::OpenJournalReadOnly() && run::JournalIsOpen()) {
    const int32_t lastWalk = run::LastWalkDay();
    // A day of 0 means the journal knows of no earlier walk, so the assumption of last night
    // stands.
    if (lastWalk != 0) facts.known.lastRunDay = lastWalk;
    // With MinimumNotice off the earlier warnings are not fetched, and known.warnings keeps its
    // default.
    if (facts.known.options.minimumNotice > 0) run::WarningsMailed(facts.known.warnings);
  }
  // Nothing of USER.SL2 is written here; the refusal makes sure of it.
  const bool refused = platform::WritesRefused();
  platform::SetWritesRefused(true);
  if (hostdata::OpenUserFiles()) {
    facts.usersRead = true;
    // Every record in use, in record order: the counts need no name order, and a damaged name
    // tree, which ends a walk, must not keep the sysop out of the editor (F2 and the run still
    // say it is damaged).
    std::vector<uint8_t> record = hostdata::RecordBuffer(hostdata::UserFile);
    const uint32_t records = hostdata::RecordCount(hostdata::UserFile);
    facts.users.reserve(records);
    // Record numbers start at 1, and the last one is the record count itself. One buffer serves
    // all records, so AccessOf has to take what is needed before the next read.
    for (uint32_t n = 1; n <= records; ++n) {
      hostdata::ReadUser(n, record.data());
      if (record[hostdata::kRecordStatusOfs] == hostdata::kStatusInUse) facts.users.push_back(rules::AccessOf(record.data()));
    }
    // Must run while the user files and the journal are still open. The other branch makes the
    // same call without user files, so the remaining facts of the night are read there too.
    run::ReadNightFacts(facts.known, rules::ReportSub(Rules), false);
    hostdata::CloseUserFiles();
    facts.holders = rules::CountHolders(facts.users);
  } else {
    facts.usersFailure = hostdata::OpenFailureLine();
    run::ReadNightFacts(facts.known, rules::ReportSub(Rules), false);
  }
  // The night's facts read the notices mailed today from it too.
  run::CloseJournal();
  platform::SetWritesRefused(refused);
  return facts;
}

// Joins four groups in a fixed order: the rules, the options, the facts of the night and the
// unknown words. The last group is copied from facts, so it shows the notice files as they were
// when GatherFacts read them.
std::vector<rules::Finding> CheckEditedRules(const rules::RuleConfig& rules, const HostFacts& facts) {
  std::vector<rules::Finding> findings = rules::CheckRules(rules, facts.holders, facts.entries);
  for (rules::Finding& finding : rules::CheckOptions(facts.known.options, facts.holders)) findings.push_back(std::move(finding));
  for (rules::Finding& finding : rules::CheckNightFacts(rules, facts.known)) findings.push_back(std::move(finding));
  findings.insert(findings.end(), facts.noticeWords.begin(), facts.noticeWords.end());
  return findings;
}

// 0 gives Z, 1 gives A and 25 gives Y. The screens that number the unknown set as kUnknownSet need
// their own mapping.
char LetterOfSet(int k) { return k == 0 ? 'Z' : static_cast<char>('A' + k - 1); }

// Which fields of a finding hold something depends on its kind, and some are used for more than
// their names say: file can be a notice file, a subboard or an exempt name.
std::string FindingLine(const rules::Finding& f) {
  const std::string rule = "Rule " + Letter(f.set) + " -> " + Letter(f.target) + ": ";
  switch (f.kind) {
    // The first set is repeated to close the circle: sets 1 and 2 with a period of 60 days read
    // "Users go round A -> B -> A for ever, one round every 60 days".
    case rules::FindingKind::kRoundTrip: {
      std::string round;
      for (int k : f.round) round += Letter(k) + " -> ";
      round += Letter(f.round.front());
      std::string line = "Users go round " + round + " for ever, one round every " +
                         console::NumberText(f.periodDays) + " days";
      // As many days as sets in the round means one day per set, such as 2 days for A and B.
      if (f.periodDays == static_cast<int32_t>(f.round.size())) line += ": a move every night";
      return line;
    }
    case rules::FindingKind::kZeroDays:
      return rule + Letter(f.target) + " has 0 days, so users changed to it never expire again";
    case rules::FindingKind::kNoName:
      return rule + Letter(f.target) + " has no name: the host configuration leaves it empty";
    case rules::FindingKind::kFoundAsOther:
      return rule + Letter(f.target) + "'s access values are " + Letter(f.other) + "'s too, so its users are found as " +
             Letter(f.other);
    case rules::FindingKind::kNobodyHolds:
      return "Rule " + Letter(f.set) + ": no user holds " + Letter(f.set) + " and no rule changes users to it";
    case rules::FindingKind::kMassDelete:
      return "Rule " + Letter(f.set) + " deletes: " + Letter(f.set) + " holds " + Number(f.count) + " of " +
             Number(f.users) + " users, more than a tenth";
    case rules::FindingKind::kNoticeNoName:
      return f.file + " is a notice for " + Letter(f.set) + ", which the host configuration leaves empty";
    case rules::FindingKind::kNoticeNeverSent:
      return f.file + " is never mailed: " + NeverSentReason(f);
    case rules::FindingKind::kNoticeUnreadable:
      return f.directory ? f.file + " is a directory, not a notice file: no notice is mailed"
                         : f.file + " cannot be read: the run would end when it mails it";
    case rules::FindingKind::kOptionsProblem:
      // The finding carries the two fields of an options problem in count and file, and they are
      // put together again here so that ProblemLine does the wording.
      return rules::ProblemLine(rules::OptionsProblem{static_cast<int>(f.count), f.file});
    case rules::FindingKind::kNoticeUnknownWord:
      return f.file + ": " + f.words + " unknown, mailed as it stands";
    case rules::FindingKind::kNoticesNotMailed:
      return "No notice can be mailed tonight: " + f.words;
    case rules::FindingKind::kReportNotPosted:
      return "The report cannot be posted on subboard " + f.file + " tonight: " + f.words;
    case rules::FindingKind::kAliasRefused:
      if (f.words.empty()) return "ALIAS.SL2 cannot be used tonight: users with an alias are not deleted";
      return "ALIAS.SL2 cannot be used tonight, so users with an alias are not deleted: " + f.words;
    case rules::FindingKind::kExemptNotUser:
      return std::string(rules::kOptionsFileName) + ": " + f.file + " is exempt but is no user of USER.SL2";
  }
  return "";
}

std::string FindingCount(size_t count) {
  if (count == 0) return "no findings";
  return std::to_string(count) + (count == 1 ? " finding" : " findings");
}

// Set 0 has its target in a place of its own, hence the two getters. A target that is neither a
// definition nor kTargetDelete reads as "No Action": 2 gives "Change to B".
std::string RuleWords(const rules::RuleConfig& rules, int k) {
  const uint8_t target = k == 0 ? rules::UnknownChangeTo(rules) : rules::ChangeTo(rules, k);
  if (target >= 1 && target <= hostdata::kDefinitionCount) return "Change to " + Letter(target);
  if (target == rules::kTargetDelete) return "Delete";
  return "No Action";
}

std::vector<std::string> ImpactLines(const rules::Impact& impact, const rules::RuleConfig& rules,
                                     hostdata::PackedDate today) {
  std::vector<std::string> lines;
  lines.push_back("Impact from tonight, " + hostdata::DateWords(today) + ", over " + Number(impact.users) +
                  " users (tonight / 7 days / 30 days):");
  // The last window is the longest, 30 days, so the line is left out when nobody is held within
  // it.
  if (impact.held[rules::kImpactWindowCount - 1] != 0) {
    std::string triple;
    for (int w = 0; w < rules::kImpactWindowCount; ++w) triple += (w == 0 ? "" : " / ") + Number(impact.held[w]);
    lines.push_back("Held for MinimumNotice (tonight / 7 days / 30 days): " + triple + " users");
  }
  if (impact.exempt != 0) {
    lines.push_back("Exempt in " + std::string(rules::kOptionsFileName) + ", in no count below: " + Number(impact.exempt) +
                    (impact.exempt == 1 ? " user" : " users"));
  }
  lines.push_back("Set Rule           Changed             Deleted             Notified");
  // Taking the remainder puts the unknown set last: i from 1 to 25 gives A to Y, and 26 gives 0,
  // which is Z.
  for (int i = 1; i <= 26; ++i) {
    const int k = i % 26;
    const rules::SetImpact& set = impact.of[k];
    std::string line = Padded(Letter(k), 4) + Padded(RuleWords(rules, k), 12);
    for (const auto* counts : {&set.changed, &set.deleted, &set.notified}) {
      std::string triple;
      // At least one blank between the figures, however large.
      for (int w = 0; w < rules::kImpactWindowCount; ++w) triple += " " + RightAligned(Number((*counts)[w]), 5);
      // A group is three figures of 1 + 5 columns and two blanks, 20 in all, which is the distance
      // between the words of the heading. Larger figures shift their line but stay apart.
      line += triple + "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A user's own definition as the run's log names it: the unknown set is "?"; its rule is still the
// editor's Z.
std::string UserLetter(int k) { return k == 0 ? "?" : Letter(k); }

// Steps that happen on a night begin with their date. Those that describe a lasting state, such as
// no expiration, a repeating round or an exemption, have no date to show.
std::string TimelineLine(const rules::TimelineStep& step) {
  const std::string date = hostdata::DateText(step.date) + "  ";
  switch (step.kind) {
    case rules::StepKind::kNotice:
      // Builds the file's name as it stands on disk, with "_" for the unknown set where the editor
      // shows Z. A notice of set 1 for 7 days, sent late with 3 days left, reads "Notice A7.TXT
      // late, telling 3 days left". With 0 days the words about the change win, late or not.
      return date + "Notice " + std::string(1, step.definition == 0 ? '_' : LetterOfSet(step.definition)) +
             console::NumberText(step.noticeDays) + ".TXT" +
             (step.noticeDays == 0 ? " (with the change)"
              : step.late        ? " late, telling " + console::NumberText(step.toldDays) + " days left"
                                 : "");
    case rules::StepKind::kChange:
      return date + "Change from " + UserLetter(step.definition) + " to " + TargetName(step.target) +
             (step.newExpiration.IsZero() ? ", no expiration date"
                                          : ", expires " + hostdata::DateWords(step.newExpiration));
    case rules::StepKind::kDelete: return date + "Delete (the rule of " + Letter(step.definition) + ")";
    case rules::StepKind::kNoAction:
      return date + "Expired on " + UserLetter(step.definition) + ", whose rule does nothing: nothing more happens";
    case rules::StepKind::kNoExpiration:
      return "No expiration date on " + UserLetter(step.definition) + ": nothing more happens";
    case rules::StepKind::kRepeats:
      return "From the change to " + Letter(step.target) + " on, this repeats every " +
             console::NumberText(step.periodDays) + " days";
    case rules::StepKind::kBeyond: return "Nothing more happens before 31 December 2086";
    case rules::StepKind::kHeld:
      return date + "Held for MinimumNotice: the rule of " + Letter(step.definition) + " waits until " +
             hostdata::DateWords(step.heldUntil);
    case rules::StepKind::kExempt:
      return "Exempt in " + std::string(rules::kOptionsFileName) + ": never changed, deleted or warned";
  }
  return "";
}

// The first line returned is empty, to set the notice off from the timeline above it. If the file
// cannot be read, the heading stays and the reason takes the place of the text.
std::vector<std::string> NextNoticeLines(const std::string& name, const std::vector<rules::TimelineStep>& steps,
                                         const rules::RuleConfig& rules) {
  const rules::TimelineStep* next = rules::NextNotice(steps);
  if (next == nullptr) return {};
  const std::string fileName = rules::NoticeFileName(next->definition, next->noticeDays);
  std::vector<std::string> lines = {"", "The next notice, " + fileName + " on " + hostdata::DateWords(next->date) +
                                            ", as glentaro /TEST=NAME mails it:"};
  std::string contents;
  if (platform::ReadWholeFile(fileName, contents) != platform::DosError::kNone) {
    lines.push_back("  " + platform::FailureText(fileName, platform::LastFileFailure()));
    return lines;
  }
  // The words are filled in for the date of the notice, not for today, so the text reads as it
  // will on the night it goes out.
  for (const std::string& line :
       rules::SpokenNotice(rules::NoticeFileLines(contents), name, next->definition, next->noticeDays, next->date,
                           rules)) {
    lines.push_back("  | " + line);
  }
  return lines;
}

std::string TimelineHead(const std::string& name, const rules::UserAccess& user) {
  uint8_t record[hostdata::kMinUserRecordSize] = {};
  // The kept bytes go back to their place in an otherwise zeroed record, so that the lookup and
  // the expiration's offset work as they do on a record read from USER.SL2.
  std::copy(user.bytes.begin(), user.bytes.end(), record + hostdata::kAtrbOfs);
  const int k = hostdata::FindAccessDefinition(record);
  const hostdata::PackedDate expiration = hostdata::GetPackedDate(record + hostdata::kExpirationOfs);
  const std::string set = k == 0 ? UserLetter(0) + " --Unknown--" : TargetName(k);
  return name + ": " + set + (expiration.IsZero() ? ", no expiration date" : ", expires " + hostdata::DateWords(expiration));
}

}  // namespace editor
