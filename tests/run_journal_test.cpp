// The journal module: what a run keeps, what it drops after 400 days, and the notices it knows
// were mailed, on a real GLENTARO.DB in a temporary directory with the date fixed.
#include "run/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostdata/user_file.h"
#include "platform/clock.h"
#include "run/undo.h"
#include "tests/support/host_writer.h"

namespace {

class RunJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("GLENTARO.DB");
    run::SetJournalPath(path_.c_str());
  }
  void TearDown() override {
    run::CloseJournal();
    run::SetJournalPath(nullptr);
    platform::SetFixedDateTime(nullptr, nullptr);
  }
  void On(uint16_t year, uint8_t month, uint8_t day) {
    date_ = platform::DosDate{year, month, day};
    platform::SetFixedDateTime(&date_, &time_);
  }
  // A run of one notice to name on the date set.
  void RunWithNotice(const std::string& name, int16_t days) {
    ASSERT_TRUE(run::OpenJournal()) << run::JournalFailureLine();
    run::BeginJournalRun("run", "/QUIET", 0);
    run::JournalMessage(run::JournalNotice(name, days, "MAIL", "A7.TXT", 0), 1);
    run::EndJournalRun("normal", run::JournalCounts{});
    run::CloseJournal();
  }
  // A journal as an older Glentaro wrote it, made by sql.
  void WriteOlderJournal(const std::string& sql) {
    sqlite3* older = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &older), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(older, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(older);
    sqlite3_close(older);
  }
  testsupport::TempDir dir_;
  std::string path_;
  platform::DosDate date_{2026, 12, 21};
  platform::DosTime time_{10, 30, 0, 0};
};

// Whether the journal's notices of today hold one of days to name.
bool Sent(const std::string& name, int16_t days) {
  std::set<std::pair<std::string, int16_t>> sent;
  run::NoticesSentToday(sent);
  return sent.count({name, days}) != 0;
}

TEST_F(RunJournal, NoticeIsKnownForTheSameUserDayCountAndDateOnly) {
  On(2026, 12, 21);
  RunWithNotice("O'BRIEN \"X\"; --", 7);
  ASSERT_TRUE(run::OpenJournal());
  run::BeginJournalRun("run", "", 0);
  struct Case {
    const char* name;
    int16_t days;
    bool sent;
  } cases[] = {{"O'BRIEN \"X\"; --", 7, true}, {"O'BRIEN \"X\"; --", 6, false}, {"ALICE", 7, false}};
  for (const Case& c : cases) EXPECT_EQ(Sent(c.name, c.days), c.sent) << c.name << c.days;
  // A notice the base did not take was not mailed: the next run mails it.
  const int64_t failed = run::JournalNotice("BOB", 3, "MAIL", "A3.TXT", 0);
  EXPECT_TRUE(Sent("BOB", 3));
  run::JournalNotMailed(failed);
  EXPECT_FALSE(Sent("BOB", 3));
  run::CloseJournal();
  On(2026, 12, 22);
  ASSERT_TRUE(run::OpenJournal());
  run::BeginJournalRun("run", "", 0);
  EXPECT_FALSE(Sent("O'BRIEN \"X\"; --", 7));
}

TEST_F(RunJournal, RunsOlderThan400DaysAreDropped) {
  On(2025, 1, 1);
  RunWithNotice("OLDEST", 1);
  On(2025, 1, 2);
  RunWithNotice("KEPT", 1);
  // From 2025-01-01 it is 365 days to 2026-01-01 and 36 more to this date. An age of exactly 400
  // days is kept, 401 is dropped.
  On(2026, 2, 6);   // 401 days after the first run, 400 after the second
  RunWithNotice("NEW", 1);
  ASSERT_TRUE(run::OpenJournalReadOnly());
  const std::vector<run::JournalRun> runs = run::JournalRuns();
  ASSERT_EQ(runs.size(), 2u);
  // The surviving runs keep their ids and are listed oldest first: 2, then 3.
  EXPECT_EQ(runs[0].id, 2);
  // The entries of a dropped run go with it.
  EXPECT_TRUE(run::UserEntries("OLDEST").empty());
  // The lower-case name finds the entry written as KEPT, so the lookup ignores case.
  EXPECT_EQ(run::UserEntries("kept").size(), 1u);
}

TEST_F(RunJournal, EntriesReadBackWholeAndReadOnlyOpenCreatesNothing) {
  ASSERT_TRUE(run::OpenJournalReadOnly());
  EXPECT_FALSE(run::JournalIsOpen());
  EXPECT_TRUE(testsupport::ReadFileBytes(path_).empty());

  On(2026, 12, 21);
  ASSERT_TRUE(run::OpenJournal());
  run::BeginJournalRun("run", "/YES", 0);
  std::vector<uint8_t> record(256), alias(300);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < alias.size(); ++i) alias[i] = static_cast<uint8_t>(i * 3 + 1);
  run::JournalChange("JOHN", 4, record.data(), record.size(), record.data() + 202);
  run::JournalDelete("ANNA", 9, record.data(), record.size(), alias.data(), alias.size());
  run::CloseJournal();
  ASSERT_TRUE(run::OpenJournalReadOnly());
  const std::vector<run::JournalEntry> entries = run::RunEntries(1, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, run::EntryKind::kChange);
  EXPECT_EQ(entries[0].recordNo, 4u);
  EXPECT_EQ(entries[0].before, record);
  EXPECT_EQ(entries[0].after, std::vector<uint8_t>(record.begin() + 202, record.begin() + 218));
  EXPECT_EQ(entries[1].kind, run::EntryKind::kDelete);
  EXPECT_EQ(entries[1].aliasBefore, alias);
  // A run that never reached its end (killed) has no end.
  const std::vector<run::JournalRun> runs = run::JournalRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].end.empty());
  EXPECT_EQ(run::LastUndoableRun(), 1);
}

// The tables of a journal written by an older Glentaro, each ended by what is given (its last
// columns and ");").
std::string OlderTables(const char* runsEnd, const char* entriesEnd) {
  return std::string("CREATE TABLE runs(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, day INTEGER NOT NULL,"
                     " start TEXT NOT NULL, end TEXT, ended TEXT, switches TEXT NOT NULL, undoes INTEGER,"
                     " visited INTEGER NOT NULL DEFAULT 0, changed INTEGER NOT NULL DEFAULT 0,"
                     " deleted INTEGER NOT NULL DEFAULT 0, mailed INTEGER NOT NULL DEFAULT 0,"
                     " failed INTEGER NOT NULL DEFAULT 0, restored INTEGER NOT NULL DEFAULT 0") +
         runsEnd +
         "CREATE TABLE entries(id INTEGER PRIMARY KEY, run INTEGER NOT NULL, day INTEGER NOT NULL,"
         " time TEXT NOT NULL, user TEXT NOT NULL, kind TEXT NOT NULL, record_no INTEGER,"
         " before BLOB, after BLOB, alias_before BLOB, days INTEGER, base TEXT, message INTEGER,"
         " undoes INTEGER, note TEXT" +
         entriesEnd;
}

// A journal written before the plan's columns, with pages of 16 KiB (not the size a new journal
// gets): a run opens it, keeps its page size, gives it the columns, and plans and claims in it.
TEST_F(RunJournal, OlderJournalWithOtherPagesTakesAPlannedRun) {
  WriteOlderJournal(std::string("PRAGMA page_size=16384; PRAGMA journal_mode=WAL;") + OlderTables(");", ");") +
                    "INSERT INTO runs(kind, day, start, end, ended, switches)"
                    " VALUES('run', 14599, '2026-12-20 10:30:00', '2026-12-20 10:31:00', 'normal', '');"
                    "INSERT INTO entries(run, day, time, user, kind, days, base)"
                    " VALUES(1, 14599, '10:30:05', 'ANNA', 'notice', 7, 'MAIL');");

  On(2026, 12, 21);
  ASSERT_TRUE(run::OpenJournal()) << run::JournalFailureLine();
  run::BeginJournalRun("run", "", 0);
  std::vector<uint8_t> record(256, 0x41);
  run::PlanJournalChange("JOHN", 4, record, std::vector<uint8_t>(record.begin() + 202, record.begin() + 218));
  run::CommitJournalPlan();
  const int64_t planned = run::JournalChange("JOHN", 4, record.data(), record.size(), record.data() + 202);
  run::EndJournalRun("normal", run::JournalCounts{});
  run::CloseJournal();

  sqlite3* older = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &older), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(older, "PRAGMA page_size", -1, &query, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(query, 0), 16384);
  sqlite3_finalize(query);
  // The columns that settle what a run cut off by a kill left were added in place.
  ASSERT_EQ(sqlite3_prepare_v2(older,
                               "SELECT count(*) FROM pragma_table_info('entries') WHERE name IN ('settled',"
                               " 'settled_by', 'mail_after', 'notice_file', 'for_run')",
                               -1, &query, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(query, 0), 5);
  sqlite3_finalize(query);
  sqlite3_close(older);

  ASSERT_TRUE(run::OpenJournalReadOnly());
  ASSERT_EQ(run::JournalRuns().size(), 2u);
  ASSERT_EQ(run::UserEntries("ANNA").size(), 1u);
  EXPECT_EQ(run::UserEntries("ANNA")[0].days, 7);
  const std::vector<run::JournalEntry> entries = run::RunEntries(2, "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, planned);
  EXPECT_EQ(entries[0].before, record);
  EXPECT_FALSE(entries[0].unconfirmed);
}

// A user record of 256 bytes with the name, its other bytes from fill.
std::vector<uint8_t> UserRecord(const std::string& name, uint8_t fill) {
  std::vector<uint8_t> record(256, fill);
  record[hostdata::kUserNameOfs] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), record.begin() + hostdata::kUserNameOfs + 1);
  return record;
}

// A plan made in the order of the file's records (their names in no order) or of the names (the
// record numbers in no order), and a walk that meets the users by name: the walk finds each
// user's planned entry by the record number. A change made as planned stands under the plan's
// entry; the entry of a user met and kept, and the one of a user changed otherwise (entered on
// its own), are dropped with the next commit, which tells the name the walk came to; the entry
// of a user the walk never met (gone meanwhile) stands until the run's end drops it.
TEST_F(RunJournal, WalkFindsThePlansEntriesByRecordNumber) {
  struct User {
    const char* name;
    uint32_t recordNo;
  };
  const User fileOrder[] = {{"DORA", 2}, {"ALF", 5}, {"CARL", 7}, {"BEA", 9}};
  const User nameOrder[] = {{"ALF", 5}, {"BEA", 9}, {"CARL", 7}, {"DORA", 2}};
  for (const User* plan : {fileOrder, nameOrder}) {
    SCOPED_TRACE(plan == fileOrder ? "file order" : "name order");
    std::remove(path_.c_str());
    On(2026, 12, 21);
    ASSERT_TRUE(run::OpenJournal()) << run::JournalFailureLine();
    run::BeginJournalRun("run", "/YES", 0);
    std::map<std::string, std::vector<uint8_t>> record;
    std::map<std::string, int64_t> planned;
    for (size_t i = 0; i < 4; ++i) {
      record[plan[i].name] = UserRecord(plan[i].name, static_cast<uint8_t>(0x30 + i));
      const std::vector<uint8_t>& r = record[plan[i].name];
      run::PlanJournalChange(plan[i].name, plan[i].recordNo, r, std::vector<uint8_t>(r.begin() + 202, r.begin() + 218));
    }
    run::CommitJournalPlan();
    for (const run::JournalEntry& e : run::RunEntries(1, "")) planned[e.user] = e.id;
    ASSERT_EQ(planned.size(), 4u);
    const auto meet = [&](const char* name, uint32_t recordNo) {
      run::JournalWalkMeets(record[name].data(), record[name].size(), recordNo);
    };
    meet("ALF", 5);
    EXPECT_EQ(run::JournalChange("ALF", 5, record["ALF"].data(), 256, record["ALF"].data() + 202), planned["ALF"]);
    meet("BEA", 9);   // kept; CARL is gone
    meet("DORA", 2);
    std::vector<uint8_t> other = record["DORA"];
    other[100] ^= 1;   // a node changed DORA in between
    const int64_t own = run::JournalChange("DORA", 2, other.data(), 256, other.data() + 202);
    EXPECT_NE(own, 0);
    const auto users = [](const std::vector<run::JournalEntry>& entries) {
      std::vector<std::pair<std::string, bool>> found;
      for (const run::JournalEntry& e : entries) found.emplace_back(e.user, e.unconfirmed);
      std::sort(found.begin(), found.end());
      return found;
    };
    EXPECT_EQ(users(run::RunEntries(1, "")),
              (std::vector<std::pair<std::string, bool>>{{"ALF", false}, {"CARL", false}, {"DORA", false}}));
    run::EndJournalRun("normal", run::JournalCounts{});
    const std::vector<run::JournalEntry> kept = run::RunEntries(1, "");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, planned["ALF"]);
    EXPECT_EQ(kept[1].id, own);
    EXPECT_EQ(kept[1].before, other);
    run::CloseJournal();
  }
}

// A run killed in a journal written before the walk told the name it came to: its planned
// entries are only planned above the last one it came to (passed), read so before and after a
// run gives the journal the new columns.
TEST_F(RunJournal, KilledRunOfAnOlderJournalIsReadByTheEntryItCameTo) {
  WriteOlderJournal(std::string("PRAGMA journal_mode=WAL;") + OlderTables(", passed INTEGER);", ", planned INTEGER);") +
                    "INSERT INTO runs(kind, day, start, switches, passed)"
                    " VALUES('run', 14599, '2026-12-20 10:30:00', '/YES', 2);"
                    "INSERT INTO entries(run, day, time, user, kind, record_no, planned) VALUES"
                    " (1, 14599, '10:30:01', 'ANNA', 'change', 3, 1), (1, 14599, '10:30:01', 'BOB', 'change', 1, 1),"
                    " (1, 14599, '10:30:01', 'CAROL', 'delete', 2, 1),"
                    " (1, 14599, '10:30:02', 'ANNA', 'notice', NULL, NULL);");
  const auto unconfirmed = [] {
    std::vector<bool> flags;
    for (const run::JournalEntry& e : run::RunEntries(1, "")) flags.push_back(e.unconfirmed);
    return flags;
  };
  const std::vector<bool> expected = {false, false, true, false};
  ASSERT_TRUE(run::OpenJournalReadOnly()) << run::JournalFailureLine();
  EXPECT_EQ(unconfirmed(), expected);
  run::CloseJournal();
  On(2026, 12, 21);
  ASSERT_TRUE(run::OpenJournal()) << run::JournalFailureLine();
  EXPECT_EQ(unconfirmed(), expected);
  run::CloseJournal();
}

// What /HISTORY says of each kind of message entry: a day or days, mailed or not, a report posted
// as a message or not posted at all; headed with the name as the journal holds it.
TEST_F(RunJournal, HistorySaysWhatEachMessageBecame) {
  On(2026, 12, 21);
  ASSERT_TRUE(run::OpenJournal()) << run::JournalFailureLine();
  run::BeginJournalRun("run", "", 0);
  run::JournalNotice("SYSOP", 1, "MAIL");
  run::JournalNote(run::JournalNotice("SYSOP", 7, "MAIL"), run::kNoteNotMailed);
  run::JournalMessage(run::JournalReport("REPORTS", "SYSOP", 1), 12);
  run::JournalReport("REPORTS", "SYSOP", 2);
  run::EndJournalRun("normal", run::JournalCounts{});
  const std::vector<std::string> lines = run::HistoryLines("sysop");
  const std::vector<std::string> texts = {
      "Notice of 1 day mailed on MAIL",
      "Notice of 7 days not mailed on MAIL",
      "Report posted on REPORTS, message 12",
      "Report of 2 messages for REPORTS: not posted",
  };
  ASSERT_EQ(lines.size(), texts.size() + 2) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "History of SYSOP:");
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(lines[i + 2].substr(12), texts[i]) << lines[i + 2];
}

// A batch of notices: their entries are made with their postings' intents in the hook's commit,
// in the batch's order; foreseen again, the intents since are withdrawn and the new ones kept,
// and no entry is made twice. A notice past the intents handed over has no entry yet.
TEST_F(RunJournal, BatchOfNoticesIsEnteredWithItsIntents) {
  On(2026, 12, 21);
  ASSERT_TRUE(run::OpenJournal()) << run::JournalFailureLine();
  run::BeginJournalRun("run", "", 0);
  std::vector<run::BatchNotice> batch = {{"ANNA", 7, "A7.TXT", 40, 0}, {"BOB", 0, "A0.TXT", 40, 0},
                                         {"CAROL", 7, "A7.TXT", 40, 0}, {"DAVE", 7, "A7.TXT", 40, 0}};
  run::SetPostingNotices(&batch);
  run::KeepPostingIntent(0, {"intent of anna", "", "intent of carol"}, nullptr);
  EXPECT_EQ(batch[3].entry, 0);
  run::KeepPostingIntent(0, {"", "", "carol again", "intent of dave"}, nullptr);
  run::SetPostingNotices(nullptr);
  const std::vector<std::string> intents = {"", "", "carol again", "intent of dave"};
  const std::vector<run::JournalEntry> entries = run::RunEntries(run::JournalRunId(), "");
  ASSERT_EQ(entries.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(entries[i].id, batch[i].entry);
    EXPECT_EQ(entries[i].user, batch[i].name);
    EXPECT_EQ(entries[i].kind, run::EntryKind::kNotice);
    EXPECT_EQ(entries[i].days, batch[i].days);
    EXPECT_EQ(entries[i].noticeFile, batch[i].noticeFile);
    EXPECT_EQ(entries[i].mailAfter, 40);
    EXPECT_EQ(entries[i].postingIntent, intents[i]) << batch[i].name;
    EXPECT_EQ(entries[i].settled, run::Settled::kUnknown);
  }
}

// The journal and the WAL SQLite makes beside it take USER.SL2's bits, whatever the umask would
// give; with no USER.SL2 open to take them from, they are the owner's alone.
TEST_F(RunJournal, JournalAndItsWalTakeUserSl2sBits) {
  struct Case {
    uint32_t users;   // 0: no USER.SL2 open
    uint32_t journal;
  } cases[] = {{0, 0600}, {0640, 0640}, {0666, 0664}};
  const mode_t old = umask(0);
  On(2026, 12, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.users);
    std::remove(path_.c_str());
    if (c.users != 0) {
      testsupport::WriteBytes(dir_.File("USER.SL2"), {1, 2, 3});
      ASSERT_EQ(chmod(dir_.File("USER.SL2").c_str(), c.users), 0);
      hostdata::UserFile.handle = open(dir_.File("USER.SL2").c_str(), O_RDONLY);
      hostdata::UserFile.IsOpen = true;
    }
    ASSERT_TRUE(run::OpenJournal()) << run::JournalFailureLine();
    run::BeginJournalRun("run", "", 0);
    run::JournalNotice("ANNA", 7, "MAIL");
    struct stat st;
    for (const std::string& file : {path_, path_ + "-wal"}) {
      ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, c.journal) << file;
    }
    run::EndJournalRun("normal", run::JournalCounts{});
    run::CloseJournal();
    if (c.users != 0) close(hostdata::UserFile.handle);
    hostdata::UserFile = hostdata::SharedFile{};
  }
  umask(old);
}

}  // namespace
