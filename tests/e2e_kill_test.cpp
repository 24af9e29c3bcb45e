// glentaro killed with SIGKILL in the middle of a night, at chosen writes (the first of every kind
// of write the night makes to the host's files, the run log and GLENTARO.DB, and after each kind
// of journal commit) and at writes drawn at random, then run again on the same date and on the
// next night. Whatever the moment, the files must end as a whole night and the next one leave
// them: every user and alias, sound message bases, every notice mailed exactly once, every user
// acted on reported exactly once, and every rerun ending with exit code 0.
//
// The kill points are chosen from a trace of a whole night's writes (tests/support/kill_points.h).
// GLENTARO_KILL_USERS=N and GLENTARO_KILL_RANDOM=M set the installation's size and the number of
// random kills (a larger measurement, run by hand); GLENTARO_KILL_SEED repeats one draw.
// GLENTARO_KILL_TABLE=1 prints the findings by kind instead of failing on them (and every kill's);
// GLENTARO_KILL_SHOW_TRACE=1 prints the whole night's writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/posting_test_fixture.h"
#include "tests/support/host_writer.h"
#include "tests/support/kill_points.h"
#include "tests/support/message_reader.h"
#include "tests/support/program_runner.h"

namespace {

using testsupport::Date;
using testsupport::TracedWrite;

constexpr const char* kNight = "2026-12-21 10:30:00";
constexpr const char* kNextNight = "2026-12-22 10:30:00";

long EnvNumber(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atol(value) : otherwise;
}

// A night that does every kind of work: users of A expired (changed to B, with A0.TXT mailed),
// of F expired (deleted, every other one with an alias), of B seven days from expiry (B7.TXT
// tonight, B6.TXT the next night), of H left alone; MAIL with every user a member, REPORTS for
// the report; and one deletion whose predecessor is the deleted user's own left child. Two nodes,
// so every structural change is made under the host's lock.
void Install(const std::string& dir, int count) {
  testsupport::Installation inst;
  inst.directory = dir;
  inst.nodeCount = 2;
  inst.definitions[1].days = 30;
  std::vector<std::string> members;
  for (int i : testsupport::BalancedOrder(count)) {
    const std::string name = testsupport::NumberedName(i);
    const int kind = i % 4;
    const int definition = kind == 0 ? 1 : kind == 1 ? 6 : kind == 2 ? 2 : 8;
    const hostdata::PackedDate expiry = kind == 2 ? Date(2026, 12, 28) : Date(2026, 12, 1);
    inst.users.push_back(
        testsupport::MakeUser(name, definition, kind == 1 && i % 8 == 1 ? "ALIAS " + std::to_string(i) : "", expiry));
    members.push_back(name);
  }
  // A deletion whose predecessor is its own left child: ZED B, with ZED A left and ZED C right.
  for (const char* name : {"ZED B", "ZED A", "ZED C"}) {
    inst.users.push_back(testsupport::MakeUser(name, name[4] == 'B' ? 6 : 8, "", Date(2026, 12, 1)));
    members.push_back(name);
  }
  inst.userFreeRecords = 2;
  inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\", members),
                    testsupport::MakeSubboard("REPORTS", "MSGS\\", {"SYSOP"})};
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('B');
  rules.changeTo[5] = testsupport::kDelete;
  rules.reportSub = "REPORTS";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(dir + "/GLENTARO.CFG", rules);
  testsupport::WriteNotice(dir + "/A0.TXT", {"Your access has changed."});
  testsupport::WriteNotice(dir + "/B7.TXT", {"A week left."});
  testsupport::WriteNotice(dir + "/B6.TXT", {"Six days left."});
}

testsupport::ProgramRun Night(const std::string& dir, const char* when) {
  testsupport::ProgramRun run;
  run.dir = dir;
  run.when = when;
  run.args = {"/QUIET", "/YES"};
  return run;
}

// What the nights left.
struct Outcome {
  std::map<std::string, std::vector<uint8_t>> users;   // by name; Status and tree links left out
  std::set<std::string> aliases;
  std::multiset<std::string> notices;                  // "addressee|subject"
  std::multiset<std::string> reported;                 // "name|action word"
  std::vector<std::string> unsound;                    // what is wrong with a tree or a base
};

std::string ReportedAction(const std::string& line) {
  for (const char* word : {"Change ", "Delete", "Notify"}) {
    const size_t at = line.find(word);
    if (at != std::string::npos) return line.substr(at, std::string(word) == "Change " ? 8 : 6);
  }
  return "";
}

Outcome Read(const std::string& dir) {
  Outcome o;
  const testsupport::TreeCheck users = testsupport::CheckTree(dir + "/USER.SL2", testsupport::kUserKeyOfs);
  if (!users.valid) o.unsound.push_back("USER.SL2: " + users.problem);
  for (size_t i = 0; i < users.records.size(); ++i) {
    std::vector<uint8_t> record = testsupport::ReadRecordBytes(dir + "/USER.SL2", users.records[i]);
    record.erase(record.begin(), record.begin() + 9);
    o.users[users.keys[i]] = record;
  }
  const testsupport::TreeCheck aliases = testsupport::CheckTree(dir + "/ALIAS.SL2", testsupport::kAliasKeyOfs);
  if (!aliases.valid) o.unsound.push_back("ALIAS.SL2: " + aliases.problem);
  o.aliases.insert(aliases.keys.begin(), aliases.keys.end());
  for (const char* file : {"/USER.SL2", "/ALIAS.SL2"}) {
    bool loop = false;
    testsupport::FreeChain(dir + file, &loop);
    if (loop) o.unsound.push_back(std::string(file + 1) + ": free chain loops");
  }
  std::map<std::string, std::set<uint32_t>> indexed;   // the header records the indexes reach
  for (const char* base : {"MAIL", "REPORTS"}) {
    const std::string stem = dir + "/MSGS/" + base;
    const postingtest::BaseCheck check = postingtest::CheckBase(stem);
    if (!check.valid) o.unsound.push_back(std::string(base) + ": " + check.problem);
    const std::vector<uint8_t> hdr = testsupport::ReadFileBytes(stem + ".HDR");
    if (hdr.size() >= 140 && postingtest::U32(hdr, 12 + 83) != check.headers.size()) {
      o.unsound.push_back(std::string(base) + ": MessageCount " + std::to_string(postingtest::U32(hdr, 12 + 83)) +
                          " for " + std::to_string(check.headers.size()) + " messages");
    }
    int32_t highest = 0;
    for (const postingtest::Header& h : check.headers) highest = std::max(highest, h.number);
    if (hdr.size() >= 140 && postingtest::I32(hdr, 12 + 87) != highest) {
      o.unsound.push_back(std::string(base) + ": HighNumber " + std::to_string(postingtest::I32(hdr, 12 + 87)) +
                          " below " + std::to_string(highest));
    }
    if (check.leakedHeaders != 0) {
      o.unsound.push_back(std::string(base) + ": " + std::to_string(check.leakedHeaders) + " header(s) in no index");
    }
    // A message is what the host's reader finds through the indexes.
    if (std::string(base) == "MAIL") {
      for (const postingtest::Header& h : check.headers) o.notices.insert(h.toName + "|" + h.subject);
    }
    for (const postingtest::Header& h : check.headers) indexed[base].insert(h.record);
  }
  for (const testsupport::StoredMessage& m : testsupport::ReadBaseMessages(dir + "/MSGS/REPORTS")) {
    if (!indexed["REPORTS"].count(m.record)) continue;
    for (const std::string& line : m.lines) {
      const std::string action = ReportedAction(line);
      if (line.rfind("  ", 0) == 0 && !action.empty() && line.size() > 32) {
        std::string name = line.substr(2, 30);
        name.erase(name.find_last_not_of(' ') + 1);
        o.reported.insert(name + "|" + action);
      }
    }
  }
  return o;
}

// How many elements of a are not matched in b.
template <typename T>
size_t Missing(const std::multiset<T>& a, const std::multiset<T>& b) {
  std::multiset<T> left = b;
  size_t missing = 0;
  for (const T& x : a) {
    auto at = left.find(x);
    if (at == left.end()) {
      ++missing;
    } else {
      left.erase(at);
    }
  }
  return missing;
}

// The findings of one kill, by kind, against the whole nights.
std::map<std::string, size_t> Compare(const Outcome& whole, const Outcome& got, int rerunExit, int nextExit) {
  std::map<std::string, size_t> found;
  found["notice lost"] = Missing(whole.notices, got.notices);
  found["notice twice"] = Missing(got.notices, whole.notices);
  size_t aliasesLeft = 0;
  for (const std::string& alias : got.aliases) aliasesLeft += whole.aliases.count(alias) == 0;
  found["alias left"] = aliasesLeft;
  size_t users = 0;
  for (const auto& [name, record] : whole.users) {
    const auto there = got.users.find(name);
    users += there == got.users.end() || there->second != record;
  }
  for (const auto& [name, record] : got.users) users += whole.users.count(name) == 0;
  found["user not as a whole night leaves"] = users;
  found["base or tree unsound"] = got.unsound.size();
  found["user acted on not reported"] = Missing(whole.reported, got.reported);
  found["user reported twice"] = Missing(got.reported, whole.reported);
  found["rerun not exit 0"] = (rerunExit != 0) + (nextExit != 0);
  return found;
}

class Kill : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = static_cast<int>(EnvNumber("GLENTARO_KILL_USERS", 48));
    testsupport::TempDir whole;
    Install(whole.path(), users_);
    testsupport::ProgramResult first;
    writes_ = testsupport::TraceRun(Night(whole.path(), kNight), &first);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    ASSERT_FALSE(writes_.empty());
    if (EnvNumber("GLENTARO_KILL_SHOW_TRACE", 0) != 0) {
      for (const TracedWrite& w : writes_) {
        std::printf("%ld %s %lld %zu%s\n", w.number, w.file.c_str(), w.offset, w.size, w.commit ? " commit" : "");
      }
    }
    const testsupport::ProgramResult next = testsupport::RunProgram(testsupport::Program::kGlentaro,
                                                                    Night(whole.path(), kNextNight));
    ASSERT_EQ(next.exitCode, 0) << next.output;
    whole_ = Read(whole.path());
    ASSERT_TRUE(whole_.unsound.empty()) << whole_.unsound.front();
  }

  // Killed at write `at` of the night, the rerun, the next night: the findings.
  std::map<std::string, size_t> KilledAt(long at, std::string& detail) {
    testsupport::TempDir dir;
    Install(dir.path(), users_);
    const testsupport::ProgramResult killed = testsupport::RunKilledAt(Night(dir.path(), kNight), at);
    if (EnvNumber("GLENTARO_KILL_KEEP", 0) == at) {
      (void)!std::system(("rm -rf /tmp/glentaro_kept && cp -r " + dir.path() + " /tmp/glentaro_kept").c_str());
    }
    return RerunAndCompare(dir.path(), killed.signal == SIGKILL, detail);
  }

  // Killed at write `at` of the night, then the rerun killed at its write `rerunAt` (0: the rerun's
  // writes traced instead, into rerunWrites), then the rerun again and the next night.
  std::map<std::string, size_t> KilledTwice(long at, long rerunAt, std::string& detail,
                                            std::vector<TracedWrite>* rerunWrites = nullptr) {
    testsupport::TempDir dir;
    Install(dir.path(), users_);
    testsupport::RunKilledAt(Night(dir.path(), kNight), at);
    if (rerunWrites != nullptr) {
      *rerunWrites = testsupport::TraceRun(Night(dir.path(), kNight));
      return {};
    }
    const testsupport::ProgramResult killed = testsupport::RunKilledAt(Night(dir.path(), kNight), rerunAt);
    return RerunAndCompare(dir.path(), killed.signal == SIGKILL, detail);
  }

  // The rerun on the same date and the next night after a kill: the findings, and in detail what
  // differs from the whole nights.
  std::map<std::string, size_t> RerunAndCompare(const std::string& dir, bool wasKilled, std::string& detail) {
    const testsupport::ProgramResult rerun =
        testsupport::RunProgram(testsupport::Program::kGlentaro, Night(dir, kNight));
    const testsupport::ProgramResult next =
        testsupport::RunProgram(testsupport::Program::kGlentaro, Night(dir, kNextNight));
    const Outcome got = Read(dir);
    detail = wasKilled ? "" : "(not killed) ";
    for (const std::string& problem : got.unsound) detail += problem + "; ";
    const auto differ = [&](const char* what, const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
      for (const std::string& x : std::set<std::string>(a.begin(), a.end())) {
        if (a.count(x) > b.count(x)) {
          detail += std::string(what) + " " + x + " " + std::to_string(a.count(x)) + " for " + std::to_string(b.count(x)) + "; ";
        }
      }
    };
    differ("reported", got.reported, whole_.reported);
    differ("reported", whole_.reported, got.reported);
    differ("notice", got.notices, whole_.notices);
    differ("notice", whole_.notices, got.notices);
    if (rerun.exitCode != 0) detail += "rerun: " + rerun.output;
    if (detail.size() > 600) detail = detail.substr(0, 600) + " ...";
    const std::map<std::string, size_t> found = Compare(whole_, got, rerun.exitCode, next.exitCode);
    if (EnvNumber("GLENTARO_KILL_KEEP_FOUND", 0) != 0 && got.reported != whole_.reported) {
      (void)!std::system(("rm -rf /tmp/glentaro_found && cp -r " + dir + " /tmp/glentaro_found").c_str());
    }
    return found;
  }

  int users_ = 0;
  std::vector<TracedWrite> writes_;
  Outcome whole_;
};

bool In(const TracedWrite& w, const char* file) { return w.file == file; }
// The user and alias files: a header (file and tree header), a record's tree links, a record
// freed (its Status and free link), or the 16 bytes of a change.
constexpr long long kRecordsStart = 512;   // DataStart of both, as tests/support writes them
bool UserRecordWrite(const TracedWrite& w) {
  return In(w, "USER.SL2") && w.offset >= kRecordsStart && (w.offset - kRecordsStart) % 256 == 202;
}
// A tree's links are written with the whole record, a record freed with its Status and link.
bool TreeLinkWrite(const TracedWrite& w, const char* file) {
  return In(w, file) && w.offset >= kRecordsStart && (w.offset - kRecordsStart) % 256 == 0 && w.size == 256;
}
bool FreedWrite(const TracedWrite& w, const char* file) {
  return In(w, file) && w.offset >= kRecordsStart && (w.offset - kRecordsStart) % 256 == 0 && w.size < 256;
}
bool HeaderWrite(const TracedWrite& w, const char* file) { return In(w, file) && w.offset < 24; }

struct KillPoint {
  const char* what;
  std::function<long(const std::vector<TracedWrite>&)> at;
};

long First(const std::vector<TracedWrite>& writes, const std::function<bool(const TracedWrite&)>& accept) {
  return testsupport::FirstWrite(writes, accept);
}
// The write after the nth commit of GLENTARO.DB's WAL is complete (its frame written): the
// commit stands, and what it describes is not yet done.
long AfterCommit(const std::vector<TracedWrite>& writes, int nth) {
  int seen = 0;
  for (const TracedWrite& w : writes) {
    if (w.commit && ++seen == nth) return w.number + 2 <= static_cast<long>(writes.size()) ? w.number + 2 : 0;
  }
  return 0;
}
long AtCommit(const std::vector<TracedWrite>& writes, int nth) {
  int seen = 0;
  for (const TracedWrite& w : writes) {
    if (w.commit && ++seen == nth) return w.number;
  }
  return 0;
}

// The commit before the first write of USER.SL2 (the plan's), or the first after it (the walk's
// first entry of its own: a notice).
long CommitAroundFirstChange(const std::vector<TracedWrite>& writes, bool after) {
  const long change = First(writes, [](const TracedWrite& w) { return In(w, "USER.SL2"); });
  long found = 0;
  for (const TracedWrite& w : writes) {
    if (!w.commit) continue;
    if (w.number < change) found = w.number;
    if (after && w.number > change) return w.number;
  }
  return after ? 0 : found;
}
const std::vector<KillPoint>& KillPoints() {
  static const std::vector<KillPoint> points = {
      {"the first change of a user record", [](auto& w) { return First(w, UserRecordWrite); }},
      {"the first tree link of USER.SL2", [](auto& w) { return First(w, [](auto& x) { return TreeLinkWrite(x, "USER.SL2"); }); }},
      {"between two tree link writes of one deletion", [](auto& w) {
         for (size_t i = 1; i < w.size(); ++i) {
           if (TreeLinkWrite(w[i - 1], "USER.SL2") && TreeLinkWrite(w[i], "USER.SL2")) return w[i].number;
         }
         return 0L;
       }},
      {"before the relink of a deletion whose predecessor is the left child", [](auto& w) {
         // Its two link writes: the predecessor taking the right subtree over, then the relink.
         for (size_t i = 1; i + 2 < w.size(); ++i) {
           if (!TreeLinkWrite(w[i - 1], "USER.SL2") && TreeLinkWrite(w[i], "USER.SL2") &&
               TreeLinkWrite(w[i + 1], "USER.SL2") && HeaderWrite(w[i + 2], "USER.SL2")) {
             return w[i + 1].number;
           }
         }
         return 0L;
       }},
      {"the first record freed in USER.SL2", [](auto& w) { return First(w, [](auto& x) { return FreedWrite(x, "USER.SL2"); }); }},
      {"the first header write of USER.SL2", [](auto& w) { return First(w, [](auto& x) { return HeaderWrite(x, "USER.SL2"); }); }},
      {"the first write of ALIAS.SL2", [](auto& w) { return First(w, [](auto& x) { return In(x, "ALIAS.SL2"); }); }},
      {"the first record freed in ALIAS.SL2", [](auto& w) { return First(w, [](auto& x) { return FreedWrite(x, "ALIAS.SL2"); }); }},
      {"the first header write of ALIAS.SL2", [](auto& w) { return First(w, [](auto& x) { return HeaderWrite(x, "ALIAS.SL2"); }); }},
      {"the first text of a notice", [](auto& w) { return First(w, [](auto& x) { return In(x, "MAIL.MSG"); }); }},
      {"the first message header of MAIL", [](auto& w) { return First(w, [](auto& x) { return In(x, "MAIL.HDR") && x.offset >= 8332; }); }},
      {"the first index write of MAIL", [](auto& w) { return First(w, [](auto& x) { return In(x, "MAIL.HDR") && x.offset >= 140 && x.offset < 8332; }); }},
      {"the first base header write of MAIL", [](auto& w) { return First(w, [](auto& x) { return In(x, "MAIL.HDR") && x.offset >= 12 && x.offset < 140; }); }},
      {"the first member write of MAIL", [](auto& w) { return First(w, [](auto& x) { return In(x, "MAIL.MBR"); }); }},
      {"the first write of the report", [](auto& w) { return First(w, [](auto& x) { return x.file.rfind("REPORTS.", 0) == 0; }); }},
      {"the report's base header", [](auto& w) { return First(w, [](auto& x) { return In(x, "REPORTS.HDR") && x.offset >= 12 && x.offset < 140; }); }},
      {"the first line of GLENTARO.LOG", [](auto& w) { return First(w, [](auto& x) { return In(x, "GLENTARO.LOG"); }); }},
      {"the last line of GLENTARO.LOG", [](auto& w) {
         long last = 0;
         for (const TracedWrite& x : w) if (In(x, "GLENTARO.LOG")) last = x.number;
         return last;
       }},
      {"the first write of GLENTARO.DB", [](auto& w) { return First(w, [](auto& x) { return In(x, "GLENTARO.DB"); }); }},
      {"inside the run's first commit", [](auto& w) { return AtCommit(w, 1); }},
      {"after the run's first commit", [](auto& w) { return AfterCommit(w, 1); }},
      {"inside the plan's commit", [](auto& w) { return CommitAroundFirstChange(w, false); }},
      {"inside the first commit of the walk (a notice's)", [](auto& w) { return CommitAroundFirstChange(w, true); }},
      {"after the first commit of the walk", [](auto& w) { return CommitAroundFirstChange(w, true) + 2; }},
      {"in the middle of a batch of notices (their intents committed, some posted)", [](auto& w) {
         // Halfway from the batch's commit to the next commit.
         const long batch = CommitAroundFirstChange(w, true);
         for (const TracedWrite& x : w) if (x.commit && x.number > batch) return (batch + x.number) / 2;
         return 0L;
       }},
      {"inside the last commit", [](auto& w) {
         long last = 0;
         for (const TracedWrite& x : w) if (x.commit) last = x.number;
         return last;
       }},
  };
  return points;
}

// Fails on every finding; or, when only the table is asked for, prints them.
void Expect(const std::map<std::string, size_t>& found, const std::string& where, const std::string& detail,
            bool tableOnly) {
  for (const auto& [kind, count] : found) {
    if (!tableOnly) {
      EXPECT_EQ(count, 0u) << kind << " -- killed at " << where << ": " << detail;
    }
    if (tableOnly && count != 0) std::printf("  %s -- killed at %s: %s\n", kind.c_str(), where.c_str(), detail.c_str());
  }
}

// Prints the findings of a series of kills: for every kind, in how many kills it was found.
void Table(const std::string& series, const std::vector<std::map<std::string, size_t>>& kills) {
  std::map<std::string, size_t> killsWith;
  for (const auto& found : kills) {
    for (const auto& [kind, count] : found) killsWith[kind] += count != 0;
  }
  std::printf("%s: %zu kills\n", series.c_str(), kills.size());
  for (const auto& [kind, count] : killsWith) std::printf("  %-36s %zu\n", kind.c_str(), count);
}

TEST_F(Kill, AtEveryKindOfWriteTheNextRunsLeaveWhatAWholeNightLeaves) {
  const bool tableOnly = EnvNumber("GLENTARO_KILL_TABLE", 0) != 0;
  std::vector<std::map<std::string, size_t>> kills;
  for (const KillPoint& point : KillPoints()) {
    const long at = point.at(writes_);
    ASSERT_GT(at, 0) << "no write is " << point.what;
    std::string detail;
    kills.push_back(KilledAt(at, detail));
    Expect(kills.back(), point.what + std::string(" (write ") + std::to_string(at) + ")", detail, tableOnly);
  }
  if (tableOnly) Table("chosen", kills);
}

TEST_F(Kill, AtRandomWritesTheNextRunsLeaveWhatAWholeNightLeaves) {
  const bool tableOnly = EnvNumber("GLENTARO_KILL_TABLE", 0) != 0;
  const long seed = EnvNumber("GLENTARO_KILL_SEED", 19);
  std::mt19937 draw(static_cast<uint32_t>(seed));
  std::uniform_int_distribution<long> write(1, static_cast<long>(writes_.size()));
  std::vector<std::map<std::string, size_t>> kills;
  const long count = EnvNumber("GLENTARO_KILL_RANDOM", 6);
  for (long i = 0; i < count; ++i) {
    const long at = write(draw);
    std::string detail;
    kills.push_back(KilledAt(at, detail));
    Expect(kills.back(), "write " + std::to_string(at) + " (seed " + std::to_string(seed) + ")", detail, tableOnly);
  }
  if (tableOnly) Table("random", kills);
}

}  // namespace

namespace {

// Killed between a user's deletion and the alias's: the next run deletes the alias and says so,
// but only while it is the record the run found and no user names it.
TEST_F(Kill, AnAliasLeftByACutOffDeletionIsDeletedUnlessItChangedMeanwhile) {
  const long at = First(writes_, [](const TracedWrite& w) { return In(w, "ALIAS.SL2"); });
  ASSERT_GT(at, 0);
  for (const bool givenAway : {false, true}) {
    SCOPED_TRACE(givenAway ? "given to another meanwhile" : "left as it was");
    testsupport::TempDir dir;
    Install(dir.path(), users_);
    ASSERT_EQ(testsupport::RunKilledAt(Night(dir.path(), kNight), at).signal, SIGKILL);
    // The alias whose user is gone.
    const std::string aliases = dir.File("ALIAS.SL2");
    const testsupport::TreeCheck tree = testsupport::CheckTree(aliases, testsupport::kAliasKeyOfs);
    std::string alias;
    uint32_t aliasAt = 0;
    for (size_t i = 0; i < tree.records.size(); ++i) {
      const std::vector<uint8_t> record = testsupport::ReadRecordBytes(aliases, tree.records[i]);
      if (testsupport::FindUserRecord(dir.File("USER.SL2"), testsupport::CountedAt(record, 17)) == 0) {
        alias = tree.keys[i];
        aliasAt = tree.records[i];
      }
    }
    ASSERT_FALSE(alias.empty());
    if (givenAway) {
      // A node gave the alias to USER 0000003 meanwhile (the alias record names that user now).
      std::vector<uint8_t> file = testsupport::ReadFileBytes(aliases);
      const size_t at17 = kRecordsStart + (aliasAt - 1) * 256 + 17;
      const std::string owner = "USER 0000003";
      file[at17] = static_cast<uint8_t>(owner.size());
      std::copy(owner.begin(), owner.end(), file.begin() + static_cast<std::ptrdiff_t>(at17 + 1));
      testsupport::WriteBytes(aliases, file);
    }
    // A dry run says that there is a run to settle, and settles nothing.
    testsupport::ProgramRun dry = Night(dir.path(), kNight);
    dry.args.push_back("/DRY");
    const testsupport::ProgramResult dryRun = testsupport::RunProgram(testsupport::Program::kGlentaro, dry);
    EXPECT_NE(dryRun.output.find("Run 1 was cut off by a kill"), std::string::npos) << dryRun.output;
    EXPECT_EQ(testsupport::CheckTree(aliases, testsupport::kAliasKeyOfs).keys, tree.keys);
    const testsupport::ProgramResult rerun =
        testsupport::RunProgram(testsupport::Program::kGlentaro, Night(dir.path(), kNight));
    ASSERT_EQ(rerun.exitCode, 0) << rerun.output;
    const std::vector<std::string> left = testsupport::CheckTree(aliases, testsupport::kAliasKeyOfs).keys;
    EXPECT_EQ(std::count(left.begin(), left.end(), alias), givenAway ? 1 : 0);
    const std::string log = testsupport::ReadFileText(dir.File("GLENTARO.LOG"));
    EXPECT_EQ(log.find("Alias " + alias + " of ") != std::string::npos, !givenAway) << log;
    EXPECT_NE(log.find(givenAway ? "" : "deleted from ALIAS.SL2: the deletion of "), std::string::npos) << log;
  }
}

}  // namespace

namespace {

// The rerun that settles what a killed run left is killed in turn, at each of its writes before
// its own walk changes anyone (its notices owed, the alias it finishes, the killed night's report,
// their entries): the run after it settles both, and still every notice goes out once and every
// user is reported once.
TEST_F(Kill, ARerunKilledWhileItSettlesIsSettledInTurn) {
  const bool tableOnly = EnvNumber("GLENTARO_KILL_TABLE", 0) != 0;
  const KillPoint firstKills[] = {
      {"after the first commit of the walk", [](auto& w) { return CommitAroundFirstChange(w, true) + 2; }},
      {"the first write of ALIAS.SL2", [](auto& w) { return First(w, [](auto& x) { return In(x, "ALIAS.SL2"); }); }},
      {"the first write of the report", [](auto& w) { return First(w, [](auto& x) { return x.file.rfind("REPORTS.", 0) == 0; }); }},
  };
  std::vector<std::map<std::string, size_t>> kills;
  for (const KillPoint& first : firstKills) {
    const long at = first.at(writes_);
    ASSERT_GT(at, 0) << first.what;
    std::string detail;
    std::vector<TracedWrite> rerun;
    KilledTwice(at, 0, detail, &rerun);
    if (EnvNumber("GLENTARO_KILL_SHOW_TRACE", 0) != 0) {
      std::printf("The rerun after a kill %s:\n", first.what);
      for (const TracedWrite& w : rerun) {
        std::printf("%ld %s %lld %zu%s\n", w.number, w.file.c_str(), w.offset, w.size, w.commit ? " commit" : "");
      }
    }
    // The writes of the rerun's settling, but the pages of the WAL beside their frame headers and
    // the log's lines: every fourth of them (GLENTARO_KILL_RERUN_STRIDE=1: every one).
    const long walk = First(rerun, UserRecordWrite);
    const long stride = EnvNumber("GLENTARO_KILL_RERUN_STRIDE", 4);
    long hostWrites = 0;
    for (const TracedWrite& w : rerun) {
      if ((walk != 0 && w.number >= walk) || In(w, "GLENTARO.LOG") || (In(w, "GLENTARO.DB-wal") && w.size != 24)) {
        continue;
      }
      if (hostWrites++ % stride != 0) continue;
      kills.push_back(KilledTwice(at, w.number, detail));
      Expect(kills.back(), first.what + std::string(", then the rerun at its write ") + std::to_string(w.number) +
                               " (" + w.file + ")", detail, tableOnly);
    }
  }
  if (tableOnly) Table("killed twice", kills);
}

}  // namespace

namespace {

// ---- A host file's write or read that fails mid-night ---------------------------------------
//
// The disk gives out at one write or read (EIO) of a host file. The run ends at once, as a kill
// would end it, but through its exit steps: exit code 2, the failure's line, the same words as
// the log's last line and as the run's end in the journal; no row, log line or journal entry
// claims what the host files do not show; and the next runs settle what was left, so that the
// files end as a whole night leaves them.

std::string QueryText(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// The numbers of the messages the indexes of a base reach.
std::set<int32_t> MessageNumbers(const std::string& stem) {
  std::set<int32_t> numbers;
  for (const postingtest::Header& h : postingtest::CheckBase(stem).headers) numbers.insert(h.number);
  return numbers;
}

// What the failed night claims and its files do not bear out: a user logged as changed whose
// record is as it was, one logged as deleted who is still in USER.SL2, a notice or report
// journaled as mailed whose number is in no index.
std::vector<std::string> UnfoundedClaims(const std::string& dir, const Outcome& before) {
  std::vector<std::string> unfounded;
  const Outcome after = Read(dir);
  std::istringstream log(testsupport::ReadFileText(dir + "/GLENTARO.LOG"));
  std::string line;
  // A user's log line: the time, the name in 28 columns, the definition, the date, the word last.
  constexpr size_t kNameAt = 7, kNameWidth = 28;
  const auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  while (std::getline(log, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() <= kNameAt + kNameWidth) continue;
    std::string name = line.substr(kNameAt, kNameWidth);
    name.erase(name.find_last_not_of(' ') + 1);
    const auto was = before.users.find(name);
    if (was == before.users.end()) continue;
    const auto now = after.users.find(name);
    const bool changed = line.size() >= 8 && line.compare(line.size() - 8, 7, "Change ") == 0;
    if (changed && (now == after.users.end() || now->second == was->second)) unfounded.push_back("logged a change: " + name);
    if (endsWith(line, "Delete") && now != after.users.end()) unfounded.push_back("logged Delete: " + name);
  }
  const std::string db = dir + "/GLENTARO.DB";
  for (const auto& [kind, base] : {std::pair<const char*, const char*>{"notice", "MAIL"}, {"report", "REPORTS"}}) {
    const std::set<int32_t> numbers = MessageNumbers(dir + "/MSGS/" + base);
    const std::string mailed = QueryText(db, std::string("SELECT group_concat(message) FROM entries WHERE run = 1 AND kind = '") +
                                                 kind + "' AND message IS NOT NULL");
    std::istringstream list(mailed);
    std::string number;
    while (std::getline(list, number, ',')) {
      if (numbers.count(std::stoi(number)) == 0) unfounded.push_back(std::string(kind) + " " + number + " journaled, not in " + base);
    }
  }
  return unfounded;
}

struct FailPoint {
  const char* what;
  const char* kind;       // "READ" or "WRITE"
  const char* file;       // the file that fails, as its line names it at the end
  std::function<long(const std::vector<TracedWrite>&)> write;   // the write that fails; nullptr: a read
  long read = 0;          // the read of file that fails
};

TEST_F(Kill, AFailedWriteOrReadEndsTheNightAndTheNextRunsSettleIt) {
  const auto nth = [](const char* file, int n, std::function<bool(const TracedWrite&)> accept) {
    return [file, n, accept](const std::vector<TracedWrite>& w) {
      int seen = 0;
      for (const TracedWrite& x : w) {
        if (In(x, file) && accept(x) && ++seen == n) return x.number;
      }
      return 0L;
    };
  };
  const auto any = [](const TracedWrite&) { return true; };
  const FailPoint points[] = {
      {"the walk's first change of a user", "WRITE", "USER.SL2", nth("USER.SL2", 1, UserRecordWrite)},
      {"the walk's fifth change of a user", "WRITE", "USER.SL2", nth("USER.SL2", 5, UserRecordWrite)},
      {"a deletion's tree link", "WRITE", "USER.SL2", nth("USER.SL2", 1, [](auto& x) { return TreeLinkWrite(x, "USER.SL2"); })},
      {"a deletion's record freed", "WRITE", "USER.SL2", nth("USER.SL2", 2, [](auto& x) { return FreedWrite(x, "USER.SL2"); })},
      {"a deletion's alias", "WRITE", "ALIAS.SL2", nth("ALIAS.SL2", 1, any)},
      {"a notice's text", "WRITE", "MAIL.MSG", nth("MAIL.MSG", 1, any)},
      {"a notice's member record", "WRITE", "MAIL.MBR", nth("MAIL.MBR", 2, any)},
      {"the report's header", "WRITE", "REPORTS.HDR", nth("REPORTS.HDR", 1, any)},
      {"a read of USER.SL2 in the count", "READ", "USER.SL2", nullptr, 20},
      {"a read of USER.SL2 in the walk", "READ", "USER.SL2", nullptr, 150},
      {"a read of ALIAS.SL2 in a deletion", "READ", "ALIAS.SL2", nullptr, 6},
      {"a read of MAIL.HDR in a posting", "READ", "MAIL.HDR", nullptr, 12},
  };
  for (const FailPoint& point : points) {
    SCOPED_TRACE(point.what);
    testsupport::TempDir dir;
    Install(dir.path(), users_);
    const Outcome before = Read(dir.path());
    const long at = point.write ? point.write(writes_) : 0;
    if (point.write) {
      ASSERT_GT(at, 0) << "no write is " << point.what;
    }
    const testsupport::ProgramResult failed =
        point.write ? testsupport::RunFailedAt(Night(dir.path(), kNight), at)
                    : testsupport::RunReadFailedAt(Night(dir.path(), kNight), point.file, point.read);
    ASSERT_EQ(failed.exitCode, 2) << failed.output << failed.errors;
    // The line names the kind, EIO's DOS error and the file as the run names it.
    const std::string code = std::string(point.kind) == "READ" ? "30" : "29";
    const std::string said = failed.errors + failed.output;
    const size_t at_line = said.find(std::string(point.kind) + " Error " + code + " on file ");
    ASSERT_NE(at_line, std::string::npos) << said;
    const std::string line = said.substr(at_line, said.find('\n', at_line) - at_line);
    EXPECT_EQ(line.substr(line.size() - std::strlen(point.file)), point.file) << line;
    const std::string words = "** " + line + " -- Terminating **";
    EXPECT_EQ(failed.errors, line + "\n") << "the one line on standard error";
    // The night went as a whole night goes up to the failure: the log's one failure line is its last.
    std::istringstream log(testsupport::ReadFileText(dir.File("GLENTARO.LOG")));
    std::string last, logLine;
    size_t failureLines = 0;
    while (std::getline(log, logLine)) {
      last = logLine;
      failureLines += logLine.find("  ** ") != std::string::npos;
    }
    if (!last.empty() && last.back() == '\r') last.pop_back();
    EXPECT_EQ(last.substr(last.find("  ") + 2), words);
    EXPECT_EQ(failureLines, 1u) << testsupport::ReadFileText(dir.File("GLENTARO.LOG"));
    EXPECT_EQ(QueryText(dir.File("GLENTARO.DB"), "SELECT ended FROM runs WHERE id = 1"), words);
    EXPECT_EQ(UnfoundedClaims(dir.path(), before), std::vector<std::string>{});
    std::string detail;
    Expect(RerunAndCompare(dir.path(), true, detail), point.what, detail, false);
    EXPECT_EQ(QueryText(dir.File("GLENTARO.DB"), "SELECT settled_by FROM runs WHERE id = 1"), "2");
  }
}

// The same in the undo of the night: the undo ends with the failure's line and row, and the next
// undo of the night finishes what it left, giving every user and alias back.
TEST_F(Kill, AFailedWriteEndsTheUndoAndTheNextUndoFinishesIt) {
  testsupport::TempDir traced;
  Install(traced.path(), users_);
  const Outcome before = Read(traced.path());
  ASSERT_EQ(testsupport::RunProgram(testsupport::Program::kGlentaro, Night(traced.path(), kNight)).exitCode, 0);
  testsupport::ProgramRun undo = Night(traced.path(), kNight);
  undo.args = {"/QUIET", "/UNDO=1"};
  const std::vector<TracedWrite> undoWrites = testsupport::TraceRun(undo);
  const KillPoint points[] = {
      {"a user put back", [](auto& w) { return First(w, [](auto& x) { return TreeLinkWrite(x, "USER.SL2"); }); }},
      {"a user changed back", [](auto& w) { return First(w, UserRecordWrite); }},
      {"an alias put back", [](auto& w) { return First(w, [](auto& x) { return In(x, "ALIAS.SL2"); }); }},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.what);
    const long at = point.at(undoWrites);
    ASSERT_GT(at, 0) << "no write is " << point.what;
    testsupport::TempDir dir;
    Install(dir.path(), users_);
    ASSERT_EQ(testsupport::RunProgram(testsupport::Program::kGlentaro, Night(dir.path(), kNight)).exitCode, 0);
    undo.dir = dir.path();
    const testsupport::ProgramResult failed = testsupport::RunFailedAt(undo, at);
    ASSERT_EQ(failed.exitCode, 2) << failed.output << failed.errors;
    const std::string said = failed.errors + failed.output;
    const size_t atLine = said.find("WRITE Error 29 on file ");
    ASSERT_NE(atLine, std::string::npos) << said;
    const std::string words = "** " + said.substr(atLine, said.find('\n', atLine) - atLine) + " -- Terminating **";
    EXPECT_EQ(QueryText(dir.File("GLENTARO.DB"), "SELECT ended FROM runs WHERE id = 2"), words);
    const testsupport::ProgramResult again = testsupport::RunProgram(testsupport::Program::kGlentaro, undo);
    EXPECT_EQ(again.exitCode, 0) << again.output;
    const Outcome after = Read(dir.path());
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.aliases, before.aliases);
    EXPECT_EQ(after.unsound, std::vector<std::string>{});
  }
}

}  // namespace
