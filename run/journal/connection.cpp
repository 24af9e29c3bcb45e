// The journal's connection: opening GLENTARO.DB for a run or for reading, its statements, the
// binding of values, a failure's line, and the close.
//
// Every statement is prepared once with bound parameters: user names are whatever the host
// holds, and none of them is ever part of SQL text.
#include "run/journal/internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>

#include "hostdata/user_file.h"
#include "platform/clock.h"
#include "platform/dos_file.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "run/journal/check.h"
#include "run/journal/schema.h"

namespace run {

namespace journal_internal {

sqlite3* db = nullptr;
bool readOnly = false;
std::string failureLine;
std::string journalPath = kJournalName;
int64_t runId = 0;
bool runEnded = true;
int32_t runDay = 0;
// Whether the entries table has the plan's columns (a journal written before them has not; it is
// read as one without plans).
bool planColumns = true;

sqlite3_stmt* statements[kStatementCount] = {};

bool closing = false;
JournalCounts (*countsSource)() = nullptr;

}  // namespace journal_internal

using namespace journal_internal;

namespace {

// How long a write waits for another connection (a sysop's sqlite3 shell, a second run) before
// it counts as failed.
constexpr int kBusyMilliseconds = 1000;

bool exitStepAdded = false;

// The statements of a run's writes, prepared once; a read-only journal needs none of them (what
// it reads is asked once a night).
const char* const kStatementText[kStatementCount] = {
    "INSERT INTO runs(kind, day, start, switches, undoes) VALUES(?1, ?2, ?3, ?4, ?5)",
    "UPDATE runs SET end = ?2, ended = ?3, visited = ?4, changed = ?5, deleted = ?6, mailed = ?7,"
    " failed = ?8, restored = ?9 WHERE id = ?1",
    "DELETE FROM entries WHERE run IN (SELECT id FROM runs WHERE day < ?1)",
    "DELETE FROM runs WHERE day < ?1",
    "INSERT INTO entries(run, day, time, user, kind, record_no, before, after, alias_before, days, base,"
    " message, undoes, note, planned, mail_after, notice_file, for_run, name_key)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
    // An entry of the run's plan.
    "INSERT INTO entries(run, day, time, user, kind, record_no, before, after, alias_before, planned, alias_no,"
    " name_key) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?11)",
    "UPDATE entries SET note = ?2 WHERE id = ?1",
    // A message found not to be in its base is "not mailed", as one the base refused.
    "UPDATE entries SET settled = ?2, message = coalesce(?3, message), settled_by = ?4, note = CASE WHEN ?2 = 0"
    " AND kind IN ('notice', 'report') AND note IS NULL THEN 'not mailed' ELSE note END WHERE id = ?1",
    "UPDATE runs SET passed = ?2, passed_name = ?3 WHERE id = ?1",
    "DELETE FROM entries WHERE id = ?1",
    "DELETE FROM entries WHERE run = ?1 AND planned = 1 AND id > ?2",
    "DELETE FROM entries WHERE run = ?1 AND planned = 1 AND id BETWEEN ?2 AND ?3",
    "BEGIN",
    "COMMIT",
    "UPDATE runs SET settled_by = ?2 WHERE id = ?1",
    "UPDATE entries SET posting_intent = ?2 WHERE id = ?1",
};
// The queries of entries, each prepared once when first asked (an undo asks some of them once per
// entry) and finalized with the statements.
std::unordered_map<std::string, sqlite3_stmt*> cachedQueries;

void FinalizeStatements() {
  for (sqlite3_stmt*& statement : statements) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  for (auto& [sql, statement] : cachedQueries) sqlite3_finalize(statement);
  cachedQueries.clear();
}

// The columns found in the open journal. A column is never taken out again, so a column once
// found is not asked for again: the entries' queries ask on every call.
std::vector<std::string> columnsFound;

bool Open(const std::string& uri, int flags) {
  columnsFound.clear();
  // The journal is one connection of one thread: SQLite need not count its memory under a lock
  // (asked before its first use; later the answer is a refusal that changes nothing), nor lock
  // the connection around every call.
  static const bool memoryUncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)memoryUncounted;
  if (sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    SetFailure(Reason());
    sqlite3_close(db);
    db = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db, kBusyMilliseconds);
  sqlite3_extended_result_codes(db, 0);
  if (!exitStepAdded) {
    platform::AddExitStep(CloseJournalStep);
    exitStepAdded = true;
  }
  return true;
}

bool Prepare() {
  if (readOnly) return true;
  for (int i = 0; i < kStatementCount; ++i) {
    if (sqlite3_prepare_v3(db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT, &statements[i], nullptr) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

// A URI for a path: the characters that a URI gives meaning to are escaped.
std::string FileUri(const std::string& path, const char* query) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + query;
}


// A journal written before the plan's columns, or before the columns of settling, gets them (an
// older program reads past them).
bool AddPlanColumns() {
  struct Added {
    const char* table;
    const char* column;
    const char* type = "INTEGER";
  };
  constexpr Added kAdded[] = {{"entries", "planned"},
                              {"runs", "passed"},
                              {"runs", "settled_by"},
                              {"entries", "settled"},
                              {"entries", "settled_by"},
                              {"entries", "mail_after"},
                              {"entries", "notice_file", "TEXT"},
                              {"entries", "for_run"},
                              {"entries", "posting_intent", "BLOB"},
                              {"entries", "alias_no"},
                              {"runs", "passed_name", "BLOB"},
                              {"entries", "name_key", "BLOB"}};
  for (const Added& a : kAdded) {
    const std::string sql = std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + " " + a.type;
    if (!HasColumn(a.table, a.column) && !Exec(sql.c_str())) return false;
  }
  return true;
}

}  // namespace

namespace journal_internal {

std::string DateTimeText() {
  const platform::DosDate date = platform::GetDate();
  const platform::DosTime time = platform::GetTime();
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", date.year, date.month, date.day, time.hour,
                time.minute, time.second);
  return text;
}

std::string ClockText() { return DateTimeText().substr(11); }

bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

std::string Reason() { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

void SetFailure(const std::string& reason) {
  std::error_code ignored;
  const std::filesystem::path whole = std::filesystem::absolute(journalPath, ignored);
  failureLine = std::string(kJournalName) + ": " + (whole.empty() ? journalPath : whole.string()) + ": " + reason;
}

// A write of a run that could not be made: the program's failure, which ends the run before the
// change the write was for (the host-file layer writes nothing after it).
void StopRun(const std::string& reason) {
  if (platform::FailurePending()) return;   // a consequence of the failure already kept
  SetFailure(reason);
  // A transaction the failure left open is given up whole, so the ending steps commit alone.
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  platform::Failure failure;
  failure.kind = platform::FailureKind::kJournal;
  failure.file = platform::DescribePath(journalPath, 0, reason);
  failure.what = failureLine;
  platform::NoteFailure(failure);
}

bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void BindText(sqlite3_stmt* statement, int column, std::string_view text) {
  sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Text and blobs that stay where they are until the statement has run (StepOrStop clears the
// bindings after the step) are bound where they lie, not copied.
void BindLyingText(sqlite3_stmt* statement, int column, std::string_view text) {
  sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void BindBlob(sqlite3_stmt* statement, int column, const uint8_t* bytes, size_t size) {
  if (bytes == nullptr) {
    sqlite3_bind_null(statement, column);
  } else {
    sqlite3_bind_blob(statement, column, bytes, static_cast<int>(size), SQLITE_STATIC);
  }
}

// Runs a statement that returns no rows, in a transaction of its own (autocommit); false when it
// failed. After the program's failure only the closing steps write: no step may confirm what
// the failure kept from happening (the end's own steps still write).
bool StepOrStop(sqlite3_stmt* statement) {
  const bool refused = platform::FailurePending() && !closing && !platform::ExitStepsRunning();
  const int result = refused ? SQLITE_ABORT : sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (result == SQLITE_DONE) return true;
  if (!closing) StopRun(Reason());
  return false;
}

void Step(Statement which) { StepOrStop(statements[which]); }

bool HasColumn(const char* table, const char* column) {
  const std::string key = std::string(table) + "." + column;
  if (std::find(columnsFound.begin(), columnsFound.end(), key) != columnsFound.end()) return true;
  sqlite3_stmt* query = nullptr;
  bool has = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", -1, &query, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(query, 1, table, -1, SQLITE_STATIC);
    sqlite3_bind_text(query, 2, column, -1, SQLITE_STATIC);
    has = sqlite3_step(query) == SQLITE_ROW;
  }
  sqlite3_finalize(query);
  if (has) columnsFound.push_back(key);
  return has;
}


std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::vector<uint8_t> ColumnBlob(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
}

// The query of entries (with the run's kind and whether each is only planned) that where picks.
// The prepared statement of sql, prepared on first use (nullptr, with the reason kept, when it
// cannot be).
sqlite3_stmt* CachedQuery(const std::string& sql) {
  const auto found = cachedQueries.find(sql);
  if (found != cachedQueries.end()) return found->second;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &query, nullptr) != SQLITE_OK) {
    SetFailure(Reason());
    sqlite3_finalize(query);
    return nullptr;
  }
  cachedQueries.emplace(sql, query);
  return query;
}

}  // namespace journal_internal

void SetJournalPath(const char* path) { journalPath = path != nullptr ? path : kJournalName; }

// The failure the file layer recorded for GLENTARO.DB or a companion, as the journal's line.
void SetFileFailure() {
  const platform::FileFailure& failure = platform::LastFileFailure();
  failureLine = std::string(kJournalName) + ": " + failure.linuxPath + ": " + failure.reason;
}

// Whether this account may read the file, said in the file system's words when not (SQLite
// would say only that it is "unable to open database file"). A missing file is no failure.
bool Readable(const std::string& path) {
  if (!Exists(path)) return true;
  platform::Handle probe = platform::kNoHandle;
  const bool readable = platform::OpenFileReadOnly(path, probe) == platform::DosError::kNone;
  platform::CloseFile(probe);
  if (!readable) SetFileFailure();
  return readable;
}

// The run's journal is made ours (stamped) or, when it is not ours, refused before anything is
// written to it: no pragma that writes comes before the checks. whole: integrity_check, which
// makes every check quick_check makes and the indexes' besides.
bool IdentifyAndCheck(JournalFound& found, bool whole) {
  std::string why;
  if (!IdentifyJournal(db, found, why) || !CheckJournalPages(db, whole, why)) {
    SetFailure(why);
    return false;
  }
  return true;
}

bool OpenJournal(bool wholeCheck) {
  CloseJournal();
  failureLine.clear();
  readOnly = false;
  // The files are looked at first, so that a journal that cannot be written says why in the
  // words of the file system (read-only, permission denied and whose), and the database is made
  // here with USER.SL2's bits: SQLite makes its WAL with the database's own.
  std::string dbPath, narrowed;
  const platform::Handle model = hostdata::UserFile.IsOpen ? hostdata::UserFile.handle : platform::kNoHandle;
  if (!PrepareJournalFiles(journalPath, model, dbPath, narrowed)) {
    SetFileFailure();
    return false;
  }
  // Said on the screen and, where the program keeps a log, in it.
  if (!narrowed.empty()) {
    platform::WriteFailureLine(narrowed);
    platform::LogFailure(narrowed);
  }
  if (!Open(FileUri(dbPath, ""), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW)) return false;
  // The first statements read the file's header and schema: a file that is no database, a
  // damaged one or another program's fails here, before the run has touched anything.
  // The run holds the journal for itself (a second run at the same time finds it busy and
  // changes nothing), which also spares every entry's commit the file locks of a shared WAL.
  // NORMAL is enough: a commit is in the WAL when the call returns, and a kill -9 loses nothing.
  // A new journal gets pages of 4 KiB (an existing one keeps its own size): a commit writes every
  // page it touched whole, and a notice's entry touches the table's last page and a page of each
  // index, which with pages of 16 KiB made some 70 KB of WAL per notice mailed; the night's plan,
  // one commit, is written as fast in the smaller pages.
  JournalFound found = JournalFound::kOurs;
  if (!Exec("PRAGMA locking_mode=EXCLUSIVE") || !IdentifyAndCheck(found, wholeCheck)) {
    if (failureLine.empty()) SetFailure(Reason());
    CloseJournal();
    return false;
  }
  // An undo folds its WAL into GLENTARO.DB once, at its end (EndJournalRun), not also after its
  // plan's commit, which is larger than the WAL's automatic fold allows: one sync of the
  // database fewer, and its pages written once.
  const std::string tables = found == JournalFound::kOurs ? std::string(kJournalSchema) : JournalStampSql();
  const bool ready = Exec("PRAGMA page_size=4096") && Exec("PRAGMA journal_mode=WAL") &&
                     Exec("PRAGMA synchronous=NORMAL") && Exec("PRAGMA cache_size=-4096") && Exec(tables.c_str()) &&
                     AddPlanColumns() && Prepare() && (!wholeCheck || Exec("PRAGMA wal_autocheckpoint=0"));
  if (!ready) {
    SetFailure(Reason());
    CloseJournal();
    return false;
  }
  return true;
}

bool OpenJournalReadOnly(bool wholeCheck) {
  CloseJournal();
  failureLine.clear();
  readOnly = true;
  if (!Exists(journalPath)) return true;
  // Without a WAL file the database is complete in itself and read as it stands, which needs no
  // shared-memory file beside it; with one, a run may be writing it now (or was killed), and
  // the WAL's commits are read too.
  const bool walThere = Exists(journalPath + "-wal");
  if (!Readable(journalPath) || !Readable(journalPath + "-wal")) return false;
  if (!Open(FileUri(journalPath, walThere ? "?mode=ro" : "?mode=ro&immutable=1"), SQLITE_OPEN_READONLY)) {
    return false;
  }
  JournalFound found = JournalFound::kOurs;
  if (!IdentifyAndCheck(found, wholeCheck)) {
    CloseJournal();
    return false;
  }
  // An empty file, made by a run that ended before its first write: no journal yet.
  if (found == JournalFound::kEmpty) {
    CloseJournal();
    return true;
  }
  // An undo's preview reads as an undo does, in the same page cache (OpenJournal).
  if (!Exec("SELECT count(*) FROM runs") || !Exec("SELECT count(*) FROM entries") || !Prepare() ||
      (wholeCheck && !Exec("PRAGMA cache_size=-4096"))) {
    SetFailure(Reason());
    CloseJournal();
    return false;
  }
  planColumns = HasColumn("entries", "planned") && HasColumn("runs", "passed");
  return true;
}

bool JournalIsOpen() { return db != nullptr; }

bool JournalExists() { return Exists(journalPath); }

void CloseJournal() {
  ClearPlan();
  planColumns = true;
  FinalizeStatements();
  if (db != nullptr) sqlite3_close(db);
  db = nullptr;
  runId = 0;
  runEnded = true;
}

const std::string& JournalFailureLine() { return failureLine; }

}  // namespace run
