// glentaro's journal end to end: the real program on generated installations under libfaketime,
// GLENTARO.DB read back through SQLite, the host files checked byte for byte after undoing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/dos_file.h"
#include "platform/exit_codes.h"
#include "run/journal.h"
#include "run/run_driver.h"
#include "run/undo.h"
#include "tests/support/host_writer.h"
#include "tests/support/message_reader.h"
#include "tests/support/program_runner.h"
#include "tests/support/run_here.h"

namespace {

using testsupport::Date;
using testsupport::Installation;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::User;

constexpr const char* kToday = "2026-12-21 10:30:00";

std::string ProgramPath() {
  const char* bin = std::getenv("GLENTARO_BIN");
  return std::string(bin != nullptr ? bin : GLENTARO_BINARY_DIR) + "/run/glentaro";
}

[[noreturn]] void ExecGlentaro(const std::string& dir, const std::string& when, const std::vector<std::string>& args) {
  if (chdir(dir.c_str()) != 0) _exit(97);
  setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", 1);
  setenv("FAKETIME", ("@" + when).c_str(), 1);
  setenv("TZ", "UTC", 1);
  unsetenv("SLBBS");
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  std::string program = ProgramPath();
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(98);
}

struct RunResult {
  int exitCode = -1;
  std::string output;
};

pid_t StartGlentaro(const std::string& dir, const std::vector<std::string>& args, const std::string& outputPath) {
  int fd = open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    ExecGlentaro(dir, kToday, args);
  }
  close(fd);
  return pid;
}

RunResult RunGlentaro(const std::string& dir, const std::vector<std::string>& args = {"/QUIET"}) {
  const std::string outputPath = dir + "/../glentaro_journal_out_" + std::to_string(getpid());
  const pid_t pid = StartGlentaro(dir, args, outputPath);
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<uint8_t> bytes = ReadFileBytes(outputPath);
  unlink(outputPath.c_str());
  result.output.assign(bytes.begin(), bytes.end());
  return result;
}

// One integer from a query of GLENTARO.DB (-1 when it cannot be read).
int64_t QueryNumber(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// Bytes as the hex digits of an SQL blob literal.
std::string HexOf(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// What the journal says of a user in run 1: the bytes 202..217 a change wrote, or "delete".
std::map<std::string, std::vector<uint8_t>> JournalOfRun(const std::string& dbPath, int64_t run) {
  std::map<std::string, std::vector<uint8_t>> found;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return found;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT user, kind, after FROM entries WHERE run = ?1 AND kind IN ('change', 'delete')", -1,
                     &statement, nullptr);
  sqlite3_bind_int64(statement, 1, run);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::string user = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    const auto* after = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 2));
    found[user] = kind == "delete" ? std::vector<uint8_t>{'D'}
                                   : std::vector<uint8_t>(after, after + sqlite3_column_bytes(statement, 2));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return found;
}

User U(const std::string& name, int definition, hostdata::PackedDate expiration = {}, const std::string& alias = "") {
  User user = testsupport::MakeUser(name, definition, alias, expiration);
  return user;
}

// A -> B (30 days), F deleted; every third user deleted, every third changed, some with aliases.
Installation ManyUsers(const std::string& dir, int count) {
  Installation inst;
  inst.directory = dir;
  inst.definitions[1].days = 30;
  for (int i : testsupport::BalancedOrder(count)) {
    const int definition = i % 3 == 0 ? 1 : i % 3 == 1 ? 6 : 8;
    inst.users.push_back(U(testsupport::NumberedName(i), definition, Date(2026, 12, 1),
                           i % 4 == 1 ? "ALIAS " + std::to_string(i) : ""));
  }
  inst.userFreeRecords = 3;
  return inst;
}

testsupport::Rules ChangeAndDelete() {
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('B');
  rules.changeTo[5] = testsupport::kDelete;
  return rules;
}

// Every user's record by name, Status and tree links left out.
std::map<std::string, std::vector<uint8_t>> UsersByName(const std::string& path) {
  std::map<std::string, std::vector<uint8_t>> users;
  const testsupport::TreeCheck tree = testsupport::CheckTree(path, testsupport::kUserKeyOfs);
  for (size_t i = 0; i < tree.records.size(); ++i) {
    std::vector<uint8_t> record = testsupport::ReadRecordBytes(path, tree.records[i]);
    record.erase(record.begin(), record.begin() + 9);
    users[tree.keys[i]] = record;
  }
  return users;
}

// Every user's record by name as the file holds them, whether or not the tree reaches them: a
// kill between two link writes of a deletion may leave a subtree out of the tree until the next
// start puts it right, but its users are still there. Status and tree links left out.
std::map<std::string, std::vector<uint8_t>> UsersInFile(const std::string& path) {
  std::map<std::string, std::vector<uint8_t>> users;
  const std::vector<uint8_t> file = testsupport::ReadFileBytes(path);
  const size_t size = testsupport::FileRecordSize(file);
  const size_t start = testsupport::FileDataStart(file);
  for (uint32_t i = 0; i < testsupport::FileRecordCount(file); ++i) {
    const auto at = file.begin() + static_cast<long>(start + i * size);
    if (*at != 0) continue;
    std::vector<uint8_t> record(at, at + static_cast<long>(size));
    const std::string name = testsupport::CountedAt(record, testsupport::kUserKeyOfs);
    record.erase(record.begin(), record.begin() + 9);
    users[name] = record;
  }
  return users;
}

// afterKill: a kill -9 between a deletion's unlink and its header write leaves the tree's Count
// one too high (the file layer's order of writes, not the journal's); only that is let pass.
void ExpectSoundFiles(const std::string& dir, size_t users, bool afterKill = false) {
  const testsupport::TreeCheck userTree = testsupport::CheckTree(dir + "/USER.SL2", testsupport::kUserKeyOfs);
  const bool countOnly = afterKill && userTree.problem.rfind("Count ", 0) == 0;
  EXPECT_TRUE(userTree.valid || countOnly) << userTree.problem;
  EXPECT_EQ(userTree.keys.size(), users);
  const testsupport::TreeCheck aliasTree = testsupport::CheckTree(dir + "/ALIAS.SL2", testsupport::kAliasKeyOfs);
  EXPECT_TRUE(aliasTree.valid || (afterKill && aliasTree.problem.rfind("Count ", 0) == 0)) << aliasTree.problem;
  for (const char* file : {"/USER.SL2", "/ALIAS.SL2"}) {
    bool loop = false;
    testsupport::FreeChain(dir + file, &loop);
    EXPECT_FALSE(loop) << file;
  }
}

// The clock runs on from the fixed start: the seconds of the times are left out.
std::string WithoutSeconds(std::string text) {
  for (size_t at = text.find("10:30:"); at != std::string::npos; at = text.find("10:30:", at + 1)) {
    if (at + 8 <= text.size()) text.replace(at + 6, 2, "ss");
  }
  return text;
}

class Journal : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

TEST_F(Journal, UndoOfAWholeRunGivesBackEveryUser) {
  Installation inst = ManyUsers(dir_.path(), 60);
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  const auto before = UsersByName(Path("USER.SL2"));
  const auto aliasesBefore = testsupport::CheckTree(Path("ALIAS.SL2"), testsupport::kAliasKeyOfs).keys;

  ASSERT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/YES"}).exitCode, 0);
  ASSERT_EQ(UsersByName(Path("USER.SL2")).size(), 40u);
  const RunResult undo = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO"});
  ASSERT_EQ(undo.exitCode, 0) << undo.output;
  EXPECT_NE(undo.output.find("Undo of run 1: 20 changed back, 20 restored, 0 kept."), std::string::npos) << undo.output;
  // Back with their old expirations, every one of them is due again at the next run, and is told so.
  EXPECT_NE(undo.output.find("The next run deletes USER 0000001 again (expired 12-01-26)."), std::string::npos)
      << undo.output;
  EXPECT_NE(undo.output.find("The next run changes USER 0000000 to B again (expired 12-01-26)."), std::string::npos)
      << undo.output;
  EXPECT_NE(undo.output.find("40 users given back will be changed or deleted again by the next run"),
            std::string::npos)
      << undo.output;
  // The rows in name order.
  EXPECT_LT(undo.output.find("USER 0000000 "), undo.output.find("USER 0000001 "));
  EXPECT_LT(undo.output.find("USER 0000001 "), undo.output.find("USER 0000059 "));

  // Every user back with the same bytes, found by name and walked in order.
  EXPECT_EQ(UsersByName(Path("USER.SL2")), before);
  for (const auto& [name, record] : before) EXPECT_NE(testsupport::FindUserRecord(Path("USER.SL2"), name), 0u) << name;
  EXPECT_EQ(testsupport::CheckTree(Path("ALIAS.SL2"), testsupport::kAliasKeyOfs).keys, aliasesBefore);
  ExpectSoundFiles(dir_.path(), 60);
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT count(*) FROM entries WHERE run = 2 AND kind = 'undo'"), 40);
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT restored FROM runs WHERE id = 2"), 20);
}

TEST_F(Journal, UndoRefusedPerUserWhenChangedOrTakenSince) {
  Installation inst;
  inst.directory = dir_.path();
  inst.definitions[1].days = 30;
  inst.users = {U("ALICE", 1, Date(2026, 12, 1)), U("BOB", 6, Date(2026, 12, 1)),
                U("CAROL", 6, Date(2026, 12, 1), "WREN"), U("DAVE", 1, Date(2026, 12, 1))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  ASSERT_EQ(RunGlentaro(dir_.path()).exitCode, 0);

  // Since the run: a new BOB, the alias WREN given to ERIN, ALICE renewed by hand (the files
  // written afresh; the journal stays).
  Installation since = inst;
  since.users = {U("ALICE", 2, Date(2027, 6, 1)), U("BOB", 8), U("DAVE", 2, Date(2027, 1, 20)),
                 U("ERIN", 8, {}, "WREN")};
  testsupport::WriteInstallation(since);
  testsupport::ProgramRun split;
  split.dir = dir_.path();
  split.when = kToday;
  split.args = {"/QUIET", "/UNDO=1"};
  const testsupport::ProgramResult streams = testsupport::RunProgram(testsupport::Program::kGlentaro, split);
  const RunResult undo{streams.exitCode, streams.output + streams.errors};
  // Why each user was kept goes where every line of something not done goes: standard error, as
  // the line alone; the rows stay on standard output.
  for (const char* why : {"  ALICE: access or expiration changed since run 1", "  the name BOB has been taken",
                          "  the alias WREN of CAROL has been taken since run 1"}) {
    EXPECT_NE(streams.errors.find(why), std::string::npos) << why << "\n" << streams.errors;
    EXPECT_EQ(streams.output.find(why), std::string::npos) << why << "\n" << streams.output;
  }
  EXPECT_NE(streams.output.find("12-01-26  Kept: alias taken"), std::string::npos) << streams.output;
  // Not everyone the run changed or deleted could be given back: the undo says so, and its exit
  // code too.
  ASSERT_EQ(undo.exitCode, platform::kExitUndoKept) << undo.output;
  EXPECT_NE(undo.output.find("Undo of run 1 incomplete: 1 of 4 users given back"), std::string::npos) << undo.output;
  EXPECT_NE(undo.output.find("ALICE: access or expiration changed since run 1"), std::string::npos) << undo.output;
  // The action stands apart from the date, however long.
  EXPECT_NE(undo.output.find("12-01-26  Kept: alias taken"), std::string::npos) << undo.output;
  EXPECT_NE(undo.output.find("the name BOB has been taken since run 1"), std::string::npos) << undo.output;
  EXPECT_NE(undo.output.find("the alias WREN of CAROL has been taken since run 1"), std::string::npos) << undo.output;
  EXPECT_NE(undo.output.find("1 changed back, 0 restored, 3 kept."), std::string::npos) << undo.output;
  // The undo's planned entries of the users it left alone before trying are gone; the restore it
  // tried and gave up holds its note.
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT count(*) FROM entries WHERE run = 2"), 2);
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"),
                        "SELECT count(*) FROM entries WHERE run = 2 AND user = 'CAROL' AND note = 'Kept: alias taken'"),
            1);
  const std::vector<uint8_t> dave = testsupport::ReadRecordBytes(Path("USER.SL2"), 3);
  EXPECT_EQ(dave[215], 26);   // DAVE's 12-01-26 again
  EXPECT_EQ(dave[216], 12);
  EXPECT_EQ(dave[217], 1);
  ExpectSoundFiles(dir_.path(), 4);

  // One user of the run alone, and a run that never was.
  EXPECT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/UNDO=1:dave"}).exitCode, 0);
  const RunResult none = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO=9"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.output.find("GLENTARO.DB holds no run 9."), std::string::npos) << none.output;
}

TEST_F(Journal, SameDayRerunMailsNothingTwiceAndPostsNoReport) {
  Installation inst;
  inst.directory = dir_.path();
  inst.users = {U("ALICE", 1, Date(2026, 12, 28)), U("BOB", 1, Date(2026, 12, 28))};
  inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\", {"ALICE", "BOB"}),
                    testsupport::MakeSubboard("REPORTS", "MSGS\\", {"SYSOP"})};
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.reportSub = "REPORTS";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(Path("GLENTARO.CFG"), rules);
  testsupport::WriteNotice(Path("A7.TXT"), {"A week left."});

  ASSERT_EQ(RunGlentaro(dir_.path()).exitCode, 0);
  ASSERT_EQ(testsupport::ReadBaseMessages(Path("MSGS/MAIL")).size(), 2u);
  ASSERT_EQ(testsupport::ReadBaseMessages(Path("MSGS/REPORTS")).size(), 1u);
  const RunResult rerun = RunGlentaro(dir_.path(), {"/QUIET"});
  ASSERT_EQ(rerun.exitCode, 0);
  EXPECT_EQ(testsupport::ReadBaseMessages(Path("MSGS/MAIL")).size(), 2u);
  EXPECT_EQ(testsupport::ReadBaseMessages(Path("MSGS/REPORTS")).size(), 1u);
  EXPECT_NE(rerun.output.find("Notified today"), std::string::npos) << rerun.output;
  ASSERT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/FORCE"}).exitCode, 0);
  EXPECT_EQ(testsupport::ReadBaseMessages(Path("MSGS/REPORTS")).size(), 2u);
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT count(*) FROM entries WHERE kind = 'notice'"), 2);
  // Each notice and each report message carries its base and its number in the base.
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT message FROM entries WHERE kind = 'notice' AND user = 'ALICE'"), 1);
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT message FROM entries WHERE kind = 'notice' AND user = 'BOB'"), 2);
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"),
                        "SELECT count(*) FROM entries WHERE kind = 'report' AND base = 'REPORTS' AND message IN (1, 2)"),
            2);
}

// A journal that cannot be kept: nothing changes, one line names GLENTARO.DB, exit code 1.
TEST_F(Journal, UnusableJournalChangesNothing) {
  struct Case {
    const char* what;
    const char* reason;
  } cases[] = {{"damaged", "file is not a database"},
               {"a directory", "it is a directory"},
               {"locked by another", "database is locked"}};
  for (const Case& c : cases) {
    TempDir dir;
    Installation inst = ManyUsers(dir.path(), 9);
    testsupport::WriteInstallation(inst);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), ChangeAndDelete());
    const std::string db = dir.File("GLENTARO.DB");
    sqlite3* holder = nullptr;
    if (std::string(c.what) == "damaged") testsupport::WriteBytes(db, std::vector<uint8_t>(4096, 0x5A));
    if (std::string(c.what) == "a directory") mkdir(db.c_str(), 0755);
    if (std::string(c.what) == "locked by another") {
      ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1)", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
    }
    const std::vector<uint8_t> users = ReadFileBytes(dir.File("USER.SL2"));
    const std::vector<uint8_t> aliases = ReadFileBytes(dir.File("ALIAS.SL2"));
    const RunResult run = RunGlentaro(dir.path(), {"/QUIET", "/YES"});
    sqlite3_close(holder);
    EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.output;
    // The line wraps at the screen's edge.
    std::string flat = run.output;
    std::erase(flat, '\n');
    EXPECT_NE(flat.find("** GLENTARO.DB: " + db + ": " + c.reason + " -- Terminating **"), std::string::npos)
        << c.what << "\n" << run.output;
    EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), users) << c.what;
    EXPECT_EQ(ReadFileBytes(dir.File("ALIAS.SL2")), aliases) << c.what;
  }
}

TEST_F(Journal, DryRunWritesNoJournal) {
  testsupport::WriteInstallation(ManyUsers(dir_.path(), 9));
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  ASSERT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/DRY"}).exitCode, 0);
  EXPECT_NE(access(Path("GLENTARO.DB").c_str(), F_OK), 0);
  ASSERT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/YES"}).exitCode, 0);
  const std::vector<uint8_t> journal = ReadFileBytes(Path("GLENTARO.DB"));
  const std::vector<uint8_t> users = ReadFileBytes(Path("USER.SL2"));
  const RunResult dryUndo = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO", "/DRY"});
  ASSERT_EQ(dryUndo.exitCode, 0) << dryUndo.output;
  EXPECT_NE(dryUndo.output.find("Undo of run 1: 3 changed back, 3 restored, 0 kept."), std::string::npos)
      << dryUndo.output;
  EXPECT_EQ(ReadFileBytes(Path("GLENTARO.DB")), journal);
  EXPECT_EQ(ReadFileBytes(Path("USER.SL2")), users);
  EXPECT_NE(access(Path("GLENTARO.DB-wal").c_str(), F_OK), 0);
  EXPECT_NE(access(Path("GLENTARO.DB-shm").c_str(), F_OK), 0);
}

TEST_F(Journal, HistoryAndRunsListings) {
  Installation inst;
  inst.directory = dir_.path();
  inst.definitions[1].days = 30;
  inst.users = {U("ALICE", 1, Date(2026, 12, 1)), U("O'BRIEN; DROP TABLE runs", 6, Date(2026, 12, 1))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  ASSERT_EQ(RunGlentaro(dir_.path()).exitCode, 0);
  ASSERT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/UNDO=1:ALICE"}).exitCode, 0);

  const RunResult runs = RunGlentaro(dir_.path(), {"/RUNS"});
  EXPECT_EQ(runs.exitCode, 0);
  EXPECT_EQ(WithoutSeconds(runs.output),
            "Run 1  run  2026-12-21 10:30:ss to 2026-12-21 10:30:ss, normal  [/QUIET]: 2 visited, 1 changed, "
            "1 deleted, 0 mailed, 0 failed\n"
            "Run 2  undo of run 1  2026-12-21 10:30:ss to 2026-12-21 10:30:ss, normal  [/QUIET /UNDO=1:ALICE]: "
            "1 changed back, 0 restored, 0 kept\n");
  const RunResult history = RunGlentaro(dir_.path(), {"/HISTORY=alice"});
  EXPECT_EQ(history.exitCode, 0);
  EXPECT_EQ(WithoutSeconds(history.output),
            "History of ALICE:\n"
            "Run 1 (run, 2026-12-21 10:30:ss):\n"
            "  10:30:ss  Changed (record 1): expiration 12-01-26 -> 1-20-27, access fields of B Level B\n"
            "Run 2 (undo, 2026-12-21 10:30:ss):\n"
            "  10:30:ss  Undo of entry 1 (record 1) -- Changed back\n");
  const RunResult other = RunGlentaro(dir_.path(), {"/HISTORY=O'BRIEN; DROP TABLE runs"});
  EXPECT_NE(other.output.find("Deleted (record 2)"), std::string::npos) << other.output;
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT count(*) FROM runs"), 2);
}

// The undo's entries of users found as the run left them stand as planned, holding no bytes (they
// are the undone entries'); a user a node changed elsewhere in the record gets an entry of its
// own, with the record found and the 16 bytes written. /HISTORY reads both alike.
TEST_F(Journal, UndoEntriesHoldBytesOnlyWhereTheUserWasFoundOtherwise) {
  Installation inst;
  inst.directory = dir_.path();
  inst.definitions[1].days = 30;
  inst.users = {U("ALICE", 1, Date(2026, 12, 1)), U("BOB", 6, Date(2026, 12, 1)), U("DAVE", 1, Date(2026, 12, 1))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  ASSERT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/YES"}).exitCode, 0);
  // A node writes a field of DAVE's own (past Expiration) after the run.
  std::vector<uint8_t> users = ReadFileBytes(Path("USER.SL2"));
  const uint32_t dave = testsupport::FindUserRecord(Path("USER.SL2"), "DAVE");
  ASSERT_NE(dave, 0u);
  const size_t daveAt = testsupport::FileDataStart(users) + (dave - 1) * testsupport::FileRecordSize(users);
  users[daveAt + 230] ^= 0x5A;
  testsupport::WriteBytes(Path("USER.SL2"), users);
  // As the undo finds it, but for its tree links (Status, Left, Right), which BOB's restore may set.
  const std::vector<uint8_t> daveFound = testsupport::ReadRecordBytes(Path("USER.SL2"), dave);

  const RunResult undo = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO"});
  ASSERT_EQ(undo.exitCode, 0) << undo.output;
  EXPECT_NE(undo.output.find("2 changed back, 1 restored, 0 kept."), std::string::npos) << undo.output;
  const std::string db = Path("GLENTARO.DB");
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries WHERE run = 2 AND planned = 1 AND before IS NULL AND"
                            " after IS NULL AND user IN ('ALICE', 'BOB')"),
            2);
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries WHERE run = 2 AND coalesce(planned, 0) = 0 AND"
                            " user = 'DAVE' AND note = 'Changed back' AND length(after) = 16 AND"
                            " substr(before, 10) = x'" +
                                HexOf({daveFound.begin() + 9, daveFound.end()}) + "'"),
            1);
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries AS u JOIN entries AS c ON c.id = u.undoes WHERE u.run = 2"
                            " AND u.user = 'DAVE' AND u.after = substr(c.before, 203, 16)"),
            1);
  const RunResult history = RunGlentaro(dir_.path(), {"/HISTORY=DAVE"});
  EXPECT_NE(history.output.find("Undo of entry "), std::string::npos) << history.output;
  EXPECT_NE(history.output.find(" -- Changed back\n"), std::string::npos) << history.output;
}

// Killed (SIGKILL) at many moments of a run that changes and deletes many users: every change
// found in the host files has its entry, and the undo of the killed run gives everyone back.
TEST_F(Journal, KilledRunLeavesEveryChangeInTheJournal) {
  for (int killAt : {0, 1, 7, 20, 45, 90}) {
    TempDir dir;
    Installation inst = ManyUsers(dir.path(), 150);
    testsupport::WriteInstallation(inst);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), ChangeAndDelete());
    const auto before = UsersByName(dir.File("USER.SL2"));
    const std::string db = dir.File("GLENTARO.DB");
    const pid_t pid = StartGlentaro(dir.path(), {"/QUIET", "/YES"}, dir.path() + "/../journal_kill_out");
    int status = 0;
    // Killed once USER.SL2 shows killAt users changed or deleted (or when the run ended first).
    // The run holds GLENTARO.DB exclusively: the host file is what can be watched meanwhile.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      const auto now = UsersByName(dir.File("USER.SL2"));
      int done = 0;
      for (const auto& [name, record] : before) {
        const auto found = now.find(name);
        if (found == now.end() || found->second != record) ++done;
      }
      if (done >= killAt) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      usleep(200);
    }
    unlink((dir.path() + "/../journal_kill_out").c_str());

    const auto journal = JournalOfRun(db, 1);
    const auto after = UsersInFile(dir.File("USER.SL2"));
    for (const auto& [name, record] : before) {
      auto now = after.find(name);
      if (now == after.end()) {
        EXPECT_EQ(journal.count(name), 1u) << name << " deleted without an entry (kill at " << killAt << ")";
      } else if (now->second != record) {
        ASSERT_EQ(journal.count(name), 1u) << name << " changed without an entry (kill at " << killAt << ")";
        EXPECT_EQ(journal.at(name), std::vector<uint8_t>(now->second.begin() + 193, now->second.begin() + 209));
      }
    }
    // Killed before it made its journal, the run leaves none, and the undo makes none.
    const bool noJournal = access(db.c_str(), F_OK) != 0;
    const RunResult undo = RunGlentaro(dir.path(), {"/QUIET", "/UNDO"});
    if (journal.empty()) {
      // Killed before its plan was entered: nothing was changed, and there is nothing to undo.
      EXPECT_EQ(after, before) << "kill at " << killAt;
      EXPECT_EQ(undo.exitCode, 1) << undo.output;
      EXPECT_NE(undo.output.find(noJournal ? "there is no journal in this directory"
                                           : "holds no run that changed or deleted anyone"),
                std::string::npos)
          << undo.output;
    } else {
      ASSERT_EQ(undo.exitCode, 0) << undo.output;
    }
    EXPECT_EQ(UsersByName(dir.File("USER.SL2")), before) << "kill at " << killAt;
    ExpectSoundFiles(dir.path(), 150, true);
  }
}

// The plan, found in the order USER.SL2 holds its records (balanced: not the names' order), is
// entered in the walk's order, so that the walk makes every change and deletion under the plan's
// own entry: none of its own, none dropped, the entries' ids ascending with the names.
TEST_F(Journal, PlanFoundInTheFilesOrderIsEnteredInTheWalksOrder) {
  TempDir dir;
  Installation inst = ManyUsers(dir.path(), 150);
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(dir.File("GLENTARO.CFG"), ChangeAndDelete());
  const RunResult run = RunGlentaro(dir.path(), {"/QUIET", "/YES"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string db = dir.File("GLENTARO.DB");
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries WHERE run = 1 AND kind IN ('change', 'delete')"), 100);
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries WHERE run = 1 AND kind IN ('change', 'delete')"
                            " AND planned IS NOT 1"),
            0);
  // Each entry's user sorts after the one before it (the names are ASCII: UTF-8 orders them so).
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries a JOIN entries b ON b.id = (SELECT min(id) FROM entries"
                            " WHERE run = 1 AND kind IN ('change', 'delete') AND id > a.id)"
                            " WHERE a.run = 1 AND a.kind IN ('change', 'delete') AND b.user <= a.user"),
            0);
  // The deletions of users with an alias hold the alias record, and where it was.
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries WHERE run = 1 AND kind = 'delete' AND alias_before IS NOT NULL"
                            " AND alias_no > 0"),
            QueryNumber(db, "SELECT count(*) FROM entries WHERE run = 1 AND kind = 'delete' AND alias_before IS NOT NULL"));
  ExpectSoundFiles(dir.path(), 100);
}

// Patches bytes of record recordNo of a host file, as a node writing it would.
void PatchRecord(const std::string& path, uint32_t recordNo, size_t at, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> file = ReadFileBytes(path);
  const size_t position = testsupport::FileDataStart(file) + (recordNo - 1) * testsupport::FileRecordSize(file) + at;
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(position));
  testsupport::WriteBytes(path, file);
}

// The record numbers and records of the named users in a user file.
struct UserRecords {
  std::map<std::string, uint32_t> at;
  std::map<std::string, std::vector<uint8_t>> record;
};
UserRecords RecordsOf(const std::string& users, std::initializer_list<const char*> names) {
  UserRecords found;
  for (const char* name : names) {
    found.at[name] = testsupport::FindUserRecord(users, name);
    found.record[name] = testsupport::ReadRecordBytes(users, found.at[name]);
  }
  return found;
}

// A run that is killed (SIGKILL): in a child, this process's journal calls of a run begun on
// 21 December 2026 at 10:30 in journal, then steps, then the kill. True when the child died so.
bool KilledRun(const std::string& journal, const std::function<void()>& steps) {
  const pid_t pid = fork();
  if (pid == 0) {
    platform::DosDate date{2026, 12, 21};
    platform::DosTime time{10, 30, 0, 0};
    platform::SetFixedDateTime(&date, &time);
    run::SetJournalPath(journal.c_str());
    if (!run::OpenJournal()) _exit(3);
    run::BeginJournalRun("run", "/QUIET", 0);
    steps();
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

// A run killed (SIGKILL) just after its plan was committed and one change was made: the
// planned entries it never came to are not undone and not shown as done, whatever a node did to
// those users meanwhile; the one made is undone. The killed run is this process's journal calls,
// in a child, against the installation's own records.
TEST_F(Journal, PlannedEntriesOfAKilledRunAreNotTakenAsDone) {
  Installation inst;
  inst.directory = dir_.path();
  inst.users = {U("ALICE", 1, Date(2026, 12, 1)), U("BOB", 6, Date(2026, 12, 1)), U("CAROL", 1, Date(2026, 12, 1)),
                U("DAVE", 6, Date(2026, 12, 1))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  const std::string users = Path("USER.SL2");
  UserRecords found = RecordsOf(users, {"ALICE", "BOB", "CAROL", "DAVE"});
  std::map<std::string, uint32_t>& at = found.at;
  std::map<std::string, std::vector<uint8_t>>& record = found.record;
  const auto written = [&](const std::string& name) {
    std::vector<uint8_t> access(record[name].begin() + 202, record[name].begin() + 218);
    for (uint8_t& byte : access) byte ^= 0x5A;
    return access;
  };

  ASSERT_TRUE(KilledRun(Path("GLENTARO.DB"), [&] {
    // In the walk's order: A is changed to B, F deleted.
    for (const char* name : {"ALICE", "BOB", "CAROL", "DAVE"}) {
      const std::vector<uint8_t>& r = record[name];
      if (name[0] == 'A' || name[0] == 'C') {
        run::PlanJournalChange(name, at[name], r, written(name));
      } else {
        run::PlanJournalDelete(name, at[name], r, {});
      }
    }
    run::CommitJournalPlan();
    run::JournalChange("ALICE", at["ALICE"], record["ALICE"].data(), record["ALICE"].size(), written("ALICE").data());
    PatchRecord(users, at["ALICE"], 202, written("ALICE"));
  }));
  // Meanwhile a node changes CAROL's access fields and BOB's last call.
  PatchRecord(users, at["CAROL"], 202, std::vector<uint8_t>(16, 0x11));
  PatchRecord(users, at["BOB"], 100, {0x42, 0x42});
  const std::vector<uint8_t> carol = testsupport::ReadRecordBytes(users, at["CAROL"]);
  const std::vector<uint8_t> bob = testsupport::ReadRecordBytes(users, at["BOB"]);

  const RunResult history = RunGlentaro(dir_.path(), {"/HISTORY=CAROL"});
  EXPECT_NE(history.output.find("Changed (record " + std::to_string(at["CAROL"]) + ")"), std::string::npos)
      << history.output;
  EXPECT_NE(history.output.find("planned only: the run was killed before it was known to be made"), std::string::npos)
      << history.output;
  const RunResult undo = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO=1"});
  ASSERT_EQ(undo.exitCode, 0) << undo.output;
  EXPECT_NE(undo.output.find("CAROL was never changed by run 1 (planned only"), std::string::npos) << undo.output;
  EXPECT_NE(undo.output.find("BOB was never deleted by run 1 (planned only; still in USER.SL2)"), std::string::npos)
      << undo.output;
  EXPECT_NE(undo.output.find("DAVE was never deleted by run 1 (not in the host file)"), std::string::npos)
      << undo.output;
  EXPECT_NE(undo.output.find("Undo of run 1: 1 changed back, 0 restored, 3 kept."), std::string::npos) << undo.output;
  EXPECT_EQ(testsupport::ReadRecordBytes(users, at["ALICE"]), record["ALICE"]);
  EXPECT_EQ(testsupport::ReadRecordBytes(users, at["CAROL"]), carol);
  EXPECT_EQ(testsupport::ReadRecordBytes(users, at["BOB"]), bob);
  ExpectSoundFiles(dir_.path(), 4);
}

// A run killed between a change and its day-0 notice: the next run mails the notice the killed
// run owed, once, to the user whose record still holds the change, whether the killed run had
// entered the notice (and never stored it) or not; not for a planned change the killed run never
// made (that user is changed, and mailed, by the next run itself).
TEST_F(Journal, DayZeroNoticeCutOffByAKillIsMailedByTheNextRun) {
  Installation inst;
  inst.directory = dir_.path();
  inst.users = {U("ALICE", 1, Date(2026, 12, 1)), U("CAROL", 1, Date(2026, 12, 1)), U("DAVE", 1, Date(2026, 12, 1)),
                U("ZED", 2, Date(2027, 1, 20))};
  inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\", {"ALICE", "CAROL", "DAVE", "ZED"})};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  testsupport::WriteNotice(Path("A0.TXT"), {"Your access has changed."});
  const std::string users = Path("USER.SL2");
  UserRecords found = RecordsOf(users, {"ALICE", "CAROL", "DAVE", "ZED"});
  std::map<std::string, uint32_t>& at = found.at;
  std::map<std::string, std::vector<uint8_t>>& record = found.record;
  // What the change to B writes: B's access fields, an expiration a month ahead (ZED's).
  const std::vector<uint8_t> written(record["ZED"].begin() + 202, record["ZED"].begin() + 218);

  ASSERT_TRUE(KilledRun(Path("GLENTARO.DB"), [&] {
    for (const char* name : {"ALICE", "CAROL", "DAVE"}) {
      run::PlanJournalChange(name, at[name], record[name], written);
    }
    run::CommitJournalPlan();
    run::JournalChange("ALICE", at["ALICE"], record["ALICE"].data(), record["ALICE"].size(), written.data());
    PatchRecord(users, at["ALICE"], 202, written);
    run::JournalChange("DAVE", at["DAVE"], record["DAVE"].data(), record["DAVE"].size(), written.data());
    PatchRecord(users, at["DAVE"], 202, written);
    run::JournalNotice("DAVE", 0, "MAIL", "A0.TXT", 0);
    // Killed here: DAVE's notice was never stored, ALICE's never entered; CAROL was never reached.
  }));

  const RunResult rerun = RunGlentaro(dir_.path());
  ASSERT_EQ(rerun.exitCode, 0) << rerun.output;
  std::vector<std::string> mailedTo;
  for (const testsupport::StoredMessage& message : testsupport::ReadBaseMessages(Path("MSGS/MAIL"))) {
    mailedTo.push_back(message.to);
  }
  EXPECT_EQ(mailedTo, (std::vector<std::string>{"DAVE", "ALICE", "CAROL"}));
  const std::string log = testsupport::ReadFileText(Path("GLENTARO.LOG"));
  EXPECT_NE(log.find("Notices of run 1, which was cut off before it mailed them, mailed now:"), std::string::npos)
      << log;
  EXPECT_NE(rerun.output.find("1 changed, 0 deleted, 3 mailed, 0 failed."), std::string::npos) << rerun.output;
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT count(*) FROM entries WHERE note = 'owed by run 1'"), 2);
  EXPECT_EQ(QueryNumber(Path("GLENTARO.DB"), "SELECT settled_by FROM runs WHERE id = 1"), 2);
  const RunResult runs = RunGlentaro(dir_.path(), {"/RUNS"});
  EXPECT_NE(runs.output.find("cut off; settled by run 2"), std::string::npos) << runs.output;
  EXPECT_EQ(runs.output.find("did not end"), std::string::npos) << runs.output;

  // Owed once: the run after mails nothing more.
  ASSERT_EQ(RunGlentaro(dir_.path()).exitCode, 0);
  EXPECT_EQ(testsupport::ReadBaseMessages(Path("MSGS/MAIL")).size(), 3u);
}

}  // namespace

namespace {

// Every end of a run that ran is in its row, with its reason: /RUNS says how each ended.
TEST_F(Journal, EveryEndOfARunIsRecordedWithItsReason) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    const char* ended;
  } cases[] = {
      {"normal", {"/QUIET", "/YES"}, 0, "normal"},
      {"limit", {"/QUIET", "/LIMIT=1"}, 3, "stopped by the limit on mass action"},
      {"damaged tree", {"/QUIET", "/YES"}, 2, "** Damaged name tree in file USER.SL2 -- Terminating **"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Installation inst = ManyUsers(dir.path(), 90);
    testsupport::WriteInstallation(inst);
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), ChangeAndDelete());
    if (std::string(c.what) == "damaged tree") {
      // A leaf's Left link past the end of the file: found by the walk that counts tonight.
      const std::string users = dir.File("USER.SL2");
      for (uint32_t r = 1;; ++r) {
        const std::vector<uint8_t> record = testsupport::ReadRecordBytes(users, r);
        if (record[0] == 0 && platform::GetU32Le(record.data() + 1) == 0) {
          PatchRecord(users, r, 1, {0x9F, 0x86, 0x01, 0x00});
          break;
        }
      }
    }
    const RunResult run = RunGlentaro(dir.path(), c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.output;
    const RunResult runs = RunGlentaro(dir.path(), {"/RUNS"});
    EXPECT_NE(runs.output.find(std::string(", ") + c.ended + "  ["), std::string::npos) << c.what << "\n"
                                                                                          << runs.output;
    EXPECT_EQ(runs.output.find("did not end"), std::string::npos) << c.what << "\n" << runs.output;
    // A dry run names the run it leaves to be settled as the row says it ended.
    const RunResult dryRun = RunGlentaro(dir.path(), {"/QUIET", "/DRY"});
    EXPECT_EQ(dryRun.output.find("Run 1 was ") != std::string::npos, c.exitCode == 2) << c.what << "\n" << dryRun.output;
    if (c.exitCode == 2) {
      EXPECT_NE(dryRun.output.find("Run 1 was ended by a failure (Damaged name tree in file USER.SL2): a real run "
                                   "settles what it left before anything else."),
                std::string::npos)
          << dryRun.output;
    }
  }
}

// glentaro in a child (this process's RunMain, in dir, on 21 December 2026), killed (SIGKILL) at
// its killAtWrite-th write to a file, before that write is made. True when it was killed there,
// false when it ended before it came to that write.
bool KilledAtWrite(const std::string& dir, const std::vector<std::string>& args, int killAtWrite) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    if (chdir(dir.c_str()) != 0) _exit(97);
    platform::InjectFault(platform::FaultKind::kWrite, killAtWrite, platform::kFaultKill);
    testsupport::RunGlentaroHere(args);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Every record of a host file is in its tree or on its free chain: none lost between them.
void ExpectNoRecordLost(const std::string& path) {
  const std::vector<uint8_t> file = ReadFileBytes(path);
  const uint32_t records = testsupport::FileRecordCount(file);
  std::vector<int> seen(records + 1, 0);
  for (uint32_t r : testsupport::CheckTree(path, path.find("ALIAS") != std::string::npos ? testsupport::kAliasKeyOfs
                                                                                          : testsupport::kUserKeyOfs)
                        .records) {
    ++seen[r];
  }
  for (uint32_t r : testsupport::FreeChain(path)) ++seen[r];
  for (uint32_t r = 1; r <= records; ++r) EXPECT_EQ(seen[r], 1) << path << " record " << r;
}

// An undo killed (SIGKILL) at any of its writes, then undone again: every user back exactly as
// before the run, the trees (their Counts included) and free chains sound, no record lost; and
// a third undo finds the run undone.
TEST_F(Journal, UndoKilledAtAnyWriteIsFinishedByTheNextUndo) {
  Installation inst = ManyUsers(dir_.path(), 18);
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  const auto before = UsersByName(Path("USER.SL2"));
  const auto aliasesBefore = testsupport::CheckTree(Path("ALIAS.SL2"), testsupport::kAliasKeyOfs).keys;
  ASSERT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/YES"}).exitCode, 0);
  const std::vector<std::string> kept = {"USER.SL2", "ALIAS.SL2", "GLENTARO.DB", "GLENTARO.LOG"};
  std::map<std::string, std::vector<uint8_t>> afterRun;
  for (const std::string& file : kept) afterRun[file] = ReadFileBytes(Path(file));

  int kills = 0;
  for (int killAt = 1;; ++killAt) {
    SCOPED_TRACE("undo killed at write " + std::to_string(killAt));
    for (const std::string& file : kept) testsupport::WriteBytes(Path(file), afterRun.at(file));
    unlink(Path("GLENTARO.DB-wal").c_str());
    unlink(Path("GLENTARO.DB-shm").c_str());
    if (!KilledAtWrite(dir_.path(), {"/QUIET", "/UNDO"}, killAt)) break;
    ++kills;
    // Killed after its end was journaled (at the last log lines), the undo is complete already.
    const RunResult again = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO=1"});
    const bool doneBefore = again.output.find("Run 1 was undone by run 2.") != std::string::npos;
    ASSERT_EQ(again.exitCode, doneBefore ? 1 : 0) << again.output;
    EXPECT_EQ(UsersByName(Path("USER.SL2")), before);
    EXPECT_EQ(testsupport::CheckTree(Path("ALIAS.SL2"), testsupport::kAliasKeyOfs).keys, aliasesBefore);
    ExpectSoundFiles(dir_.path(), before.size());
    ExpectNoRecordLost(Path("USER.SL2"));
    ExpectNoRecordLost(Path("ALIAS.SL2"));
    const RunResult third = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO=1"});
    EXPECT_EQ(third.exitCode, 1);
    EXPECT_NE(third.output.find("Run 1 was undone by run "), std::string::npos) << third.output;
    if (HasFailure()) break;
  }
  // Every write of the undo was a kill point: the changes back, the records placed and linked,
  // the Counts, the log.
  EXPECT_GT(kills, 20);
}

// A run killed at a chosen write, then rerun the same night: the undo of the killed run takes
// back only what the killed run did, leaving the rerun's work; the undo of the rerun then gives
// every user back as before both.
TEST_F(Journal, UndoOfAKilledRunLeavesTheRerunsWork) {
  for (int killAt : {3, 6, 9, 14, 22, 35}) {
    SCOPED_TRACE("run killed at write " + std::to_string(killAt));
    TempDir dir;
    testsupport::WriteInstallation(ManyUsers(dir.path(), 45));
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), ChangeAndDelete());
    const auto before = UsersByName(dir.File("USER.SL2"));
    ASSERT_TRUE(KilledAtWrite(dir.path(), {"/QUIET", "/YES"}, killAt));
    const auto afterKill = UsersByName(dir.File("USER.SL2"));
    ASSERT_EQ(RunGlentaro(dir.path(), {"/QUIET", "/YES"}).exitCode, 0);
    const auto afterRerun = UsersByName(dir.File("USER.SL2"));
    // The killed run's row, when the kill came after it was entered; the rerun's.
    const int64_t killed = QueryNumber(dir.File("GLENTARO.DB"), "SELECT max(id) FROM runs WHERE ended IS NULL");
    const int64_t rerun = QueryNumber(dir.File("GLENTARO.DB"), "SELECT max(id) FROM runs WHERE kind = 'run'");
    if (killed <= 0) continue;

    // What the killed run did is what its kill left changed or gone; the rest is the rerun's.
    std::map<std::string, std::vector<uint8_t>> expected;
    for (const auto& [name, record] : before) {
      const auto killed = afterKill.find(name);
      const bool byKilledRun = killed == afterKill.end() || killed->second != record;
      if (byKilledRun) {
        expected[name] = record;
      } else if (afterRerun.count(name) != 0) {
        expected[name] = afterRerun.at(name);
      }
    }
    const RunResult undoKilled = RunGlentaro(dir.path(), {"/QUIET", "/UNDO=" + std::to_string(killed)});
    ASSERT_EQ(undoKilled.exitCode, 0) << undoKilled.output;
    EXPECT_EQ(UsersByName(dir.File("USER.SL2")), expected);
    const RunResult undoRerun = RunGlentaro(dir.path(), {"/QUIET", "/UNDO=" + std::to_string(rerun)});
    ASSERT_EQ(undoRerun.exitCode, 0) << undoRerun.output;
    EXPECT_EQ(UsersByName(dir.File("USER.SL2")), before);
    ExpectSoundFiles(dir.path(), before.size(), true);
    if (HasFailure()) break;
  }
}

// An undo cut off by a damaged ALIAS.SL2 (exit code 2) keeps entries of what it did only: the
// users it put back, and the one it was putting back when the damage was found, noted so.
TEST_F(Journal, UndoCutOffByADamagedAliasFileRecordsWhatItDid) {
  testsupport::WriteInstallation(ManyUsers(dir_.path(), 12));
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  ASSERT_EQ(RunGlentaro(dir_.path(), {"/QUIET", "/YES"}).exitCode, 0);
  // ALIAS.SL2's Root points past its last record.
  std::vector<uint8_t> aliases = ReadFileBytes(Path("ALIAS.SL2"));
  platform::PutU32Le(aliases.data() + 12, 9999);
  testsupport::WriteBytes(Path("ALIAS.SL2"), aliases);

  const RunResult undo = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO"});
  EXPECT_EQ(undo.exitCode, 2) << undo.output;
  const std::string db = Path("GLENTARO.DB");
  // The three users without an alias put back before USER 0000001, whose alias the undo looked
  // for in the damaged tree; nothing of the changes it never came to.
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries WHERE run = 2 AND note = 'Restored'"), 3);
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM entries WHERE run = 2"), 4);
  const RunResult history = RunGlentaro(dir_.path(), {"/HISTORY=USER 0000001"});
  EXPECT_NE(history.output.find("-- Cut off: the undo ended during this step"), std::string::npos) << history.output;
  EXPECT_EQ(testsupport::CheckTree(Path("USER.SL2"), testsupport::kUserKeyOfs).keys.size(), 11u);
}

// A user whose alias cannot be put back with them (ALIAS.SL2 refused since the run) is kept, and
// the undo says why ALIAS.SL2 was refused, as the run does.
TEST_F(Journal, UndoKeepsAUserWhoseAliasFileIsRefusedAndSaysWhy) {
  Installation inst;
  inst.directory = dir_.path();
  inst.definitions[1].days = 30;
  inst.users = {U("ALICE", 6, Date(2026, 12, 1), "WREN"), U("BOB", 6, Date(2026, 12, 1))};
  testsupport::WriteInstallation(inst);
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  ASSERT_EQ(RunGlentaro(dir_.path()).exitCode, 0);
  std::vector<uint8_t> aliases = ReadFileBytes(Path("ALIAS.SL2"));
  aliases.resize(100);   // shorter than its header
  testsupport::WriteBytes(Path("ALIAS.SL2"), aliases);

  const RunResult undo = RunGlentaro(dir_.path(), {"/QUIET", "/UNDO"});
  EXPECT_EQ(undo.exitCode, platform::kExitUndoKept) << undo.output;
  const std::string why = "ALIAS.SL2 could not be used: ALICE has the alias WREN; ALIAS.SL2: " + Path("ALIAS.SL2") +
                          ": its header is damaged (DataStart 512)";
  EXPECT_NE(undo.output.find("12-01-26    Kept: ALIAS.SL2\n"), std::string::npos) << undo.output;
  EXPECT_NE(undo.output.find("  " + why + "\n"), std::string::npos) << undo.output;
  EXPECT_NE(testsupport::ReadFileText(Path("GLENTARO.LOG")).find("  ** " + why + " **\r\n"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(Path("ALIAS.SL2")), aliases);
  EXPECT_EQ(testsupport::CheckTree(Path("USER.SL2"), testsupport::kUserKeyOfs).keys, std::vector<std::string>{"BOB"});
}

// /UNDO where there is no journal: one line, exit code 1, and no GLENTARO.DB made.
TEST_F(Journal, UndoWithoutAJournalMakesNone) {
  testsupport::WriteInstallation(ManyUsers(dir_.path(), 3));
  testsupport::WriteRules(Path("GLENTARO.CFG"), ChangeAndDelete());
  for (const char* undo : {"/UNDO", "/UNDO=1"}) {
    const RunResult result = RunGlentaro(dir_.path(), {"/QUIET", undo});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("GLENTARO.DB: there is no journal in this directory"), std::string::npos)
        << result.output;
    EXPECT_NE(access(Path("GLENTARO.DB").c_str(), F_OK), 0) << undo;
  }
}

}  // namespace
