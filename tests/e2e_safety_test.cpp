// What the real programs make, follow and refuse on an installation that others may reach: the
// modes of GLENTARO.DB and GLENTARO.LOG under a sysop's umasks, links planted in the directory,
// a directory that every user may write, a journal that is damaged, another program's, or not
// this account's, a journal that cannot be folded in at the close (a file size limit stands for
// a full disk), a notice file that is a directory, and a night previewed by an account that may
// only read the installation.
//
// Links of another owner, and runs as another account, need root (lchown, setuid in the child):
// those cases are skipped without it, saying why.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run/journal/check.h"
#include "tests/support/host_writer.h"
#include "tests/support/message_reader.h"
#include "tests/support/program_runner.h"

namespace {

using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::ProgramRun;
using testsupport::ReadFileBytes;
using testsupport::TempDir;

constexpr int kNobody = 65534;

uint32_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// ALICE (A, expired: to B), BOB (B, not expired), CAROL (A, due a notice of 7 days), the
// notice A7.TXT, MAIL and REPORTS subboards in MSGS\, the report to SYSOP.
testsupport::Installation Small(const std::string& dir) {
  testsupport::Installation inst;
  inst.directory = dir;
  inst.definitions[1].days = 30;
  inst.users = {testsupport::MakeUser("ALICE", 1, "", testsupport::Date(2026, 12, 1)),
                testsupport::MakeUser("BOB", 2, "", testsupport::Date(2027, 6, 1)),
                testsupport::MakeUser("CAROL", 1, "", testsupport::Date(2026, 12, 28))};
  inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\", {"ALICE", "BOB", "CAROL"}),
                    testsupport::MakeSubboard("REPORTS", "MSGS\\", {"SYSOP"})};
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('B');
  rules.reportSub = "REPORTS";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(dir + "/GLENTARO.CFG", rules);
  testsupport::WriteNotice(dir + "/A7.TXT", {"Your access ends in a week."});
  return inst;
}

ProgramResult Glentaro(const std::string& dir, std::vector<std::string> args,
                  const std::function<void(ProgramRun&)>& adjust = nullptr,
                  Program program = Program::kGlentaro) {
  ProgramRun run;
  run.dir = dir;
  run.args = std::move(args);
  if (adjust) adjust(run);
  return testsupport::RunProgram(program, run);
}

// Standard error as one text: a long line may wrap at the screen's edge.
std::string Flat(std::string text) {
  std::erase(text, '\n');
  return text;
}

// The start of a line as standard error shows it, where a line wider than the screen may be cut:
// the whole line is checked in GLENTARO.LOG.
std::string Start(const std::string& line) { return line.substr(0, 60); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Log(const std::string& dir) { return Flat(testsupport::ReadFileText(dir + "/GLENTARO.LOG")); }

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void Sql(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  sqlite3_free(error);
  sqlite3_close(handle);
}

int64_t SqlNumber(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  sqlite3_stmt* query = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(handle, sql.c_str(), -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW) {
    value = sqlite3_column_int64(query, 0);
  }
  sqlite3_finalize(query);
  sqlite3_close(handle);
  return value;
}

// Gives the installation, and every file in it, to the account.
void GiveTo(const std::string& dir, int uid, int gid) {
  ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(lchown(entry.path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0) << entry.path();
  }
}

// A journal of one night's run, in dir.
void NightRun(const std::string& dir) {
  const ProgramResult result = Glentaro(dir, {"/QUIET"});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
}

// ---- Modes ------------------------------------------------------------------------------------

TEST(Safety, ModesOfTheJournalAndTheLogFollowUserSl2TheUmaskAndTheDirectory) {
  struct Case {
    int umask;
    uint32_t users, directory;   // USER.SL2's mode and the installation directory's
    uint32_t journal, log;
  } cases[] = {
      {022, 0600, 0755, 0600, 0644}, {000, 0600, 0755, 0600, 0644}, {000, 0644, 0755, 0644, 0644},
      {000, 0660, 0770, 0660, 0660}, {000, 0666, 0777, 0664, 0664}, {077, 0640, 0750, 0640, 0600},
      {002, 0660, 0775, 0660, 0664},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << ", USER.SL2 " << c.users << ", directory "
                                    << c.directory);
    TempDir dir;
    Small(dir.path());
    ASSERT_EQ(chmod(dir.File("USER.SL2").c_str(), c.users), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), c.directory), 0);
    const ProgramResult result = Glentaro(dir.path(), {"/QUIET"}, [&](ProgramRun& run) { run.umask = c.umask; });
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_EQ(ModeOf(dir.File("GLENTARO.DB")), c.journal) << std::oct << ModeOf(dir.File("GLENTARO.DB"));
    EXPECT_EQ(ModeOf(dir.File("GLENTARO.LOG")), c.log) << std::oct << ModeOf(dir.File("GLENTARO.LOG"));
    EXPECT_FALSE(Has(result.errors, "narrowed")) << result.errors;
  }
}

// A journal found wider than USER.SL2 (made by an older run): narrowed, said once, on standard
// error and in the log; the next run finds nothing to say.
TEST(Safety, WiderJournalIsNarrowedAndSaidOnce) {
  TempDir dir;
  Small(dir.path());
  ASSERT_EQ(chmod(dir.File("USER.SL2").c_str(), 0600), 0);
  ASSERT_EQ(Glentaro(dir.path(), {"/QUIET"}).exitCode, 0);
  ASSERT_EQ(chmod(dir.File("GLENTARO.DB").c_str(), 0644), 0);
  const std::string line = "GLENTARO.DB was open to more than USER.SL2 is (mode 644): narrowed to 600";
  ProgramResult result = Glentaro(dir.path(), {"/QUIET", "/FORCE"});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(Occurrences(Flat(result.errors), line), 1u) << result.errors;
  EXPECT_EQ(Occurrences(Log(dir.path()), line), 1u);
  EXPECT_EQ(ModeOf(dir.File("GLENTARO.DB")), 0600u);
  result = Glentaro(dir.path(), {"/QUIET", "/FORCE"});
  EXPECT_EQ(Occurrences(Log(dir.path()), line), 1u);
}

// ---- Links ------------------------------------------------------------------------------------

struct LinkCase {
  const char* what;
  const char* name;        // the link in the installation
  bool targetThere;        // the link's target exists (with the words "secret words")
  int refusedExit;         // the exit code when the link is refused
};
const LinkCase kLinkCases[] = {
    {"the log appended to a file elsewhere", "GLENTARO.LOG", true, 5},
    {"the journal made at a missing path elsewhere", "GLENTARO.DB", false, 1},
    {"a notice mailing a file elsewhere", "A7.TXT", true, 0},
};

// Plants each link, owned by owner (-1: the running user, who owns the directory), and runs.
void RunWithLink(const LinkCase& c, int owner, bool followed) {
  SCOPED_TRACE(std::string(c.what) + (followed ? ", made by the directory's owner" : ", made by another user"));
  TempDir dir, elsewhere;
  Small(dir.path());
  const std::string target = elsewhere.File("target");
  if (c.targetThere) testsupport::WriteNotice(target, {"secret words"});
  const std::string link = dir.File(c.name);
  std::remove(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  if (owner >= 0) {
    ASSERT_EQ(lchown(link.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)), 0);
  }
  const std::vector<uint8_t> users = ReadFileBytes(dir.File("USER.SL2"));
  const ProgramResult result = Glentaro(dir.path(), {"/QUIET"});
  const std::vector<testsupport::StoredMessage> mail = testsupport::ReadBaseMessages(dir.File("MSGS/MAIL"));
  const bool secretMailed = std::any_of(mail.begin(), mail.end(), [](const testsupport::StoredMessage& m) {
    return std::find(m.lines.begin(), m.lines.end(), "secret words") != m.lines.end();
  });
  const std::string refusal = link + ": it is a symbolic link to " + target + " that belongs to nobody, not to the directory's owner";
  if (followed) {
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_FALSE(Has(Flat(result.errors), "symbolic link")) << result.errors;
    EXPECT_EQ(ModeOf(link) & 0777, 0777u) << "the link stays";
    const std::string name = c.name;
    EXPECT_EQ(Has(Flat(testsupport::ReadFileText(target)), "Normal Termination"), name == "GLENTARO.LOG");
    EXPECT_EQ(SqlNumber(target, "SELECT count(*) FROM runs"), name == "GLENTARO.DB" ? 1 : -1);
    EXPECT_EQ(secretMailed, name == "A7.TXT");
    return;
  }
  EXPECT_EQ(result.exitCode, c.refusedExit) << result.output << result.errors;
  // A log refused has no log to say it in: its line is the last of standard error, whole.
  const bool logRefused = std::string(c.name) == "GLENTARO.LOG";
  EXPECT_TRUE(Has(logRefused ? result.errors : Log(dir.path()), refusal)) << result.errors;
  const std::string name = c.name;
  const std::string said = (name == "A7.TXT" ? "** Notices not mailed: A7.TXT: " : name == "GLENTARO.DB" ? "** GLENTARO.DB: " : "  GLENTARO.LOG: ") + refusal;
  EXPECT_TRUE(Has(Flat(result.errors), Start(said))) << result.errors;
  EXPECT_EQ(testsupport::ReadFileText(target), c.targetThere ? "secret words\r\n" : "") << "the target untouched";
  EXPECT_EQ(access(target.c_str(), F_OK) == 0, c.targetThere) << "nothing made at the target";
  EXPECT_FALSE(secretMailed);
  if (c.refusedExit != 0) {
    EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), users) << "nothing changed";
  } else {
    EXPECT_TRUE(Has(Log(dir.path()), "** Notices not mailed: A7.TXT: " + refusal)) << Log(dir.path());
  }
}

TEST(Safety, LinksOfAnotherUserAreDeclined) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another owner can be made only as root (lchown)";
  for (const LinkCase& c : kLinkCases) RunWithLink(c, kNobody, false);
}

TEST(Safety, LinksOfTheDirectorysOwnerAreFollowed) {
  for (const LinkCase& c : kLinkCases) RunWithLink(c, -1, true);
}

// SQLite makes and opens the WAL beside the journal and never through a link, whoever made it:
// a link there is refused before anything is written, and nothing is made where it points.
TEST(Safety, LinkAtTheJournalsWalIsRefused) {
  TempDir dir, elsewhere;
  Small(dir.path());
  NightRun(dir.path());
  const std::string wal = dir.File("GLENTARO.DB-wal");
  ASSERT_EQ(symlink(elsewhere.File("wal").c_str(), wal.c_str()), 0);
  const std::vector<uint8_t> users = ReadFileBytes(dir.File("USER.SL2"));
  const ProgramResult result = Glentaro(dir.path(), {"/QUIET"});
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  EXPECT_TRUE(Has(Log(dir.path()), "** GLENTARO.DB: " + wal +
                                       ": it is a symbolic link, which SQLite does not follow for a journal's companion"
                                       " file -- Terminating **"))
      << Log(dir.path());
  EXPECT_NE(access(elsewhere.File("wal").c_str(), F_OK), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), users);
}

// ---- Who else may write -------------------------------------------------------------------------

TEST(Safety, AnInstallationEveryUserMayWriteIsSaidOnce) {
  struct Case {
    const char* what;
    uint32_t directory, users;
    bool said;
  } cases[] = {{"a group-writable directory", 0775, 0660, false},
               {"a directory every user may write", 0777, 0600, true},
               {"a sticky directory every user may write", 01777, 0600, true},
               {"USER.SL2 every user may write", 0755, 0666, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Small(dir.path());
    ASSERT_EQ(chmod(dir.File("USER.SL2").c_str(), c.users), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), c.directory), 0);
    const ProgramResult result = Glentaro(dir.path(), {"/QUIET"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const std::string named = c.users == 0666 ? dir.File("USER.SL2") : dir.path();
    const std::string line = "** Every user of this machine may write " + named +
                             ": anyone who can write them can steer the run **";
    EXPECT_EQ(Occurrences(Flat(result.errors), line), c.said ? 1u : 0u) << result.errors;
    EXPECT_EQ(Occurrences(Log(dir.path()), line), c.said ? 1u : 0u);
  }
}

// ---- The journal: damaged, foreign, not this account's -----------------------------------------

// Overwrites the first bytes of page `page` (of the size the file's header gives) with a b-tree
// page header that cannot be.
void DamagePage(const std::string& db, int page) {
  std::vector<uint8_t> bytes = ReadFileBytes(db);
  ASSERT_GE(bytes.size(), 100u);
  const size_t pageSize = bytes[16] == 0 && bytes[17] == 1 ? 65536 : size_t{bytes[16]} << 8 | bytes[17];
  const size_t at = static_cast<size_t>(page - 1) * pageSize;
  ASSERT_GE(bytes.size(), at + pageSize);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 40, 0xFF);
  bytes[at] = 0x0D;
  testsupport::WriteBytes(db, bytes);
}

TEST(Safety, DamagedOrForeignJournalChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& db)> spoil;
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {"a damaged b-tree page", [](const std::string& db) { DamagePage(db, 4); }, {"/QUIET"},
       "damaged (Page 4: btreeInitPage() returns error code 11"},
      {"a damaged page, undone", [](const std::string& db) { DamagePage(db, 4); }, {"/QUIET", "/UNDO"},
       "damaged (Page 4: btreeInitPage() returns error code 11"},
      {"a damaged page, dry run", [](const std::string& db) { DamagePage(db, 4); }, {"/QUIET", "/DRY"},
       "damaged (Page 4: btreeInitPage() returns error code 11"},
      {"another program's database",
       [](const std::string& db) {
         std::remove(db.c_str());
         Sql(db, "CREATE TABLE accounts(name TEXT); CREATE TABLE runs(x); INSERT INTO accounts VALUES('x')");
       },
       {"/QUIET"}, "not Glentaro's journal (it holds the table accounts of another program)"},
      {"another program's application_id", [](const std::string& db) { Sql(db, "PRAGMA application_id = 7"); },
       {"/QUIET"}, "not Glentaro's journal (its application_id is 7, another program's)"},
      {"user_version 99", [](const std::string& db) { Sql(db, "PRAGMA user_version = 99"); }, {"/QUIET"},
       "not a journal this Glentaro can use (its user_version is 99; this program writes 1)"},
      {"user_version 99, listed", [](const std::string& db) { Sql(db, "PRAGMA user_version = 99"); }, {"/RUNS"},
       "not a journal this Glentaro can use (its user_version is 99; this program writes 1)"},
      {"read-only", [](const std::string& db) { chmod(db.c_str(), 0444); }, {"/QUIET"},
       "it is read-only (no write permission at all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Small(dir.path());
    NightRun(dir.path());
    const std::string db = dir.File("GLENTARO.DB");
    c.spoil(db);
    const std::vector<uint8_t> users = ReadFileBytes(dir.File("USER.SL2"));
    const std::vector<uint8_t> journal = ReadFileBytes(db);
    const size_t mail = testsupport::ReadBaseMessages(dir.File("MSGS/MAIL")).size();
    const ProgramResult result = Glentaro(dir.path(), c.args);
    EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
    EXPECT_TRUE(Has(Flat(result.errors), "** GLENTARO.DB: " + db + ": " + c.reason)) << result.errors;
    EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), users);
    EXPECT_EQ(ReadFileBytes(db), journal) << "the journal as it was";
    EXPECT_EQ(testsupport::ReadBaseMessages(dir.File("MSGS/MAIL")).size(), mail);
  }
}

// A journal of the program as it was before it stamped its journals: taken, and stamped.
TEST(Safety, UnstampedJournalOfOurOwnIsTakenAndStamped) {
  TempDir dir;
  Small(dir.path());
  NightRun(dir.path());
  const std::string db = dir.File("GLENTARO.DB");
  Sql(db, "PRAGMA application_id = 0; PRAGMA user_version = 0");
  const ProgramResult result = Glentaro(dir.path(), {"/QUIET", "/FORCE"});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(SqlNumber(db, "PRAGMA application_id"), run::kJournalApplicationId);
  EXPECT_EQ(SqlNumber(db, "PRAGMA user_version"), run::kJournalVersion);
  EXPECT_EQ(SqlNumber(db, "SELECT count(*) FROM runs"), 2);
}

// Run once as root, then as the BBS's account: the files root left say so in the file system's
// words; a journal root makes now belongs to USER.SL2's owner, so the next run as that account
// goes on.
TEST(Safety, JournalOfAnotherAccountSaysPermissionDenied) {
  int uid = -1, gid = -1;
  if (!testsupport::UnprivilegedAccount(uid, gid)) GTEST_SKIP() << "needs root, to run the program as another account";
  TempDir dir;
  Small(dir.path());
  const auto asBbs = [&](ProgramRun& run) {
    run.uid = uid;
    run.gid = gid;
  };
  GiveTo(dir.path(), uid, gid);
  // The journal a run as root makes belongs to the BBS's account.
  NightRun(dir.path());
  struct stat st;
  ASSERT_EQ(stat(dir.File("GLENTARO.DB").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid)) << "USER.SL2's group";
  ASSERT_EQ(chown(dir.File("GLENTARO.LOG").c_str(), uid, gid), 0);
  ProgramResult result = Glentaro(dir.path(), {"/QUIET", "/FORCE"}, asBbs);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  // One left by an older run as root, and its WAL.
  ASSERT_EQ(chown(dir.File("GLENTARO.DB").c_str(), 0, 0), 0);
  const std::vector<uint8_t> users = ReadFileBytes(dir.File("USER.SL2"));
  result = Glentaro(dir.path(), {"/QUIET", "/FORCE"}, asBbs);
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  EXPECT_TRUE(Has(Flat(result.errors), "** GLENTARO.DB: " + dir.File("GLENTARO.DB") +
                                           ": Permission denied (it belongs to root, mode 644)"))
      << result.errors;
  EXPECT_FALSE(Has(result.errors, "disk I/O error"));
  EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), users);
  // The journal the account's own, in a directory it may not write: the WAL cannot be made.
  ASSERT_EQ(chown(dir.File("GLENTARO.DB").c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  result = Glentaro(dir.path(), {"/QUIET", "/FORCE"}, asBbs);
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  EXPECT_TRUE(Has(Log(dir.path()), "** GLENTARO.DB: " + dir.File("GLENTARO.DB-wal") + ": Permission denied (it cannot be made in " +
                                       dir.path() + ") -- Terminating **"))
      << Log(dir.path());
  EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), users);
}

// The close cannot fold the night into GLENTARO.DB (the file may not grow past a size the
// journal already has: as a full disk). The night itself was done and is kept in the WAL; the
// run says so, names GLENTARO.DB, and ends with the journal's exit code; the next run folds
// it in.
TEST(Safety, FailedFoldAtTheCloseIsSaidAndTheNextRunFoldsItIn) {
  TempDir dir;
  Small(dir.path());
  NightRun(dir.path());
  const std::string db = dir.File("GLENTARO.DB");
  // Old entries enough to put the journal's end past the limit; the night's WAL stays below it.
  Sql(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO entries(run, day,"
          " time, user, kind, before) SELECT 1, (SELECT day FROM runs), '00:00:00', 'OLD', 'change', zeroblob(16000) FROM n");
  const ProgramResult result = Glentaro(dir.path(), {"/QUIET", "/FORCE"}, [](ProgramRun& run) { run.fileSizeLimit = 3000000; });
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  const std::string line = "** GLENTARO.DB: " + db + ": the journal could not be written at the close (";
  EXPECT_TRUE(Has(Flat(result.errors), Start(line))) << result.errors;
  EXPECT_TRUE(Has(Log(dir.path()), line));
  EXPECT_TRUE(Has(Log(dir.path()), "); the night is kept in GLENTARO.DB-wal until the next run folds it in -- Terminating **"));
  EXPECT_EQ(access((db + "-wal").c_str(), F_OK), 0);
  const ProgramResult next = Glentaro(dir.path(), {"/QUIET", "/FORCE"});
  EXPECT_EQ(next.exitCode, 0) << next.errors;
  EXPECT_NE(access((db + "-wal").c_str(), F_OK), 0) << "folded in";
  EXPECT_EQ(SqlNumber(db, "SELECT count(*) FROM runs WHERE ended = 'normal'"), 3);
}

// ---- Files that cannot be used ------------------------------------------------------------------

// A notice file that is there but cannot be read: its notices are not mailed, and the real
// reason is said once, on standard error and in the log; the run goes on.
TEST(Safety, NoticeFileThatCannotBeReadIsSaid) {
  int uid = -1, gid = -1;
  const bool otherAccount = testsupport::UnprivilegedAccount(uid, gid);
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> spoil;
    bool asAccount;   // run as the BBS's account (root reads any file)
    const char* reason;
  } cases[] = {{"a directory", [](const std::string& file) { std::remove(file.c_str()); mkdir(file.c_str(), 0755); },
                false, "it is a directory"},
               {"a file its account may not read", [](const std::string& file) { chmod(file.c_str(), 0); }, true,
                "Permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asAccount && !otherAccount) GTEST_SKIP() << "needs root, to run the program as another account";
    TempDir dir;
    Small(dir.path());
    if (c.asAccount) GiveTo(dir.path(), uid, gid);
    c.spoil(dir.File("A7.TXT"));
    const ProgramResult result = Glentaro(dir.path(), {"/QUIET"}, [&](ProgramRun& run) {
      if (c.asAccount) {
        run.uid = uid;
        run.gid = gid;
      }
    });
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const std::string line = "** Notices not mailed: A7.TXT: " + dir.File("A7.TXT") + ": " + c.reason + " **";
    EXPECT_EQ(Occurrences(Flat(result.errors), Start(line)), 1u) << result.errors;
    EXPECT_EQ(Occurrences(Log(dir.path()), line), 1u) << Log(dir.path());
    EXPECT_TRUE(testsupport::ReadBaseMessages(dir.File("MSGS/MAIL")).empty());
  }
}

// ---- A night previewed by an account that may only read -----------------------------------------

TEST(Safety, ReadOnlyAccountPreviewsTheNight) {
  int uid = -1, gid = -1;
  if (!testsupport::UnprivilegedAccount(uid, gid)) GTEST_SKIP() << "needs root, to run the program as another account";
  TempDir dir;
  Small(dir.path());
  ASSERT_EQ(chmod(dir.File("USER.SL2").c_str(), 0644), 0);
  NightRun(dir.path());
  // A second night on the next day, so that there is a run to undo and a notice to foresee.
  testsupport::WriteNotice(dir.File("A6.TXT"), {"Six days."});
  for (const char* file : {"USER.SL2", "ALIAS.SL2", "CONFIG.SL2", "NODES.SL2", "GLENTARO.CFG", "GLENTARO.DB",
                           "GLENTARO.LOG", "A7.TXT", "A6.TXT", "SUBBOARD.SL2"}) {
    ASSERT_EQ(chmod(dir.File(file).c_str(), 0444), 0) << file;
  }
  ASSERT_EQ(chmod(dir.File("MSGS").c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const auto readOnly = [&](ProgramRun& run) {
    run.uid = uid;
    run.gid = gid;
    run.when = "2026-12-22 10:30:00";
  };
  struct Case {
    std::vector<std::string> args;
    Program program;
    std::string shown;
  } cases[] = {{{"/DRY"}, Program::kGlentaro, "Dry run: nothing was written."},
               {{"/UNDO", "/DRY"}, Program::kGlentaro, "Dry run: nothing was written."},
               {{"/RUNS"}, Program::kGlentaro, "Run 1"},
               {{"/HISTORY=ALICE"}, Program::kGlentaro, "Changed (record 1)"},
               {{"/CHECK"}, Program::kGlentcfg, "Rule checks of GLENTARO.CFG"}};
  const std::vector<uint8_t> users = ReadFileBytes(dir.File("USER.SL2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ProgramResult result = Glentaro(dir.path(), c.args, readOnly, c.program);
    EXPECT_TRUE(result.exitCode == 0 || (c.program == Program::kGlentcfg && result.exitCode == 4))
        << result.exitCode << "\n" << result.output << result.errors;
    EXPECT_TRUE(Has(result.output, c.shown)) << result.output;
    EXPECT_FALSE(Has(result.errors, "ermission denied")) << result.errors;
  }
  EXPECT_EQ(ReadFileBytes(dir.File("USER.SL2")), users);
  chmod(dir.path().c_str(), 0700);
}

}  // namespace
