// The journal GLENTARO.DB (see journal.h).
//
// Every statement is prepared once with bound parameters: user names are whatever the host
// holds, and none of them is ever part of SQL text.
#include "run/journal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <unordered_map>

#include "hostdata/dates.h"
#include "hostdata/name_tree.h"
#include "hostdata/user_file.h"
#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/dos_file.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "run/journal_check.h"
#include "run/journal_schema.h"

namespace run {

namespace {

constexpr const char* kEntryColumns =
    "e.id, e.run, e.time, e.user, e.kind, e.record_no, e.before, e.after, e.alias_before, e.days, e.base, e.message,"
    " e.undoes, e.note";
// Whether an entry of a run's plan is still only planned: the run never said it came to it.
constexpr const char* kUnconfirmedColumn = "e.planned = 1 AND e.id > coalesce(r.passed, 0)";
constexpr const char* kSettleColumns = "e.settled, e.settled_by, e.mail_after, e.notice_file, e.for_run, e.posting_intent";

// How long a write waits for another connection (a sysop's sqlite3 shell, a second run) before
// it counts as failed.
constexpr int kBusyMilliseconds = 1000;

sqlite3* db = nullptr;
bool readOnly = false;
bool exitStepAdded = false;
std::string failureLine;
std::string journalPath = kJournalName;
int64_t runId = 0;
bool runEnded = true;
int32_t runDay = 0;
// Whether the entries table has the plan's columns (a journal written before them has not; it is
// read as one without plans).
bool planColumns = true;

// How many entries of the plan the walk passes before GLENTARO.DB is told (one small commit).
constexpr size_t kPassBatch = 128;
// How many entries an EntryReader reads at a time.
constexpr size_t kReaderBatch = 256;

// The stored text of each EntryKind, in its order; kOther's "?" is only ever shown, never stored.
constexpr std::string_view kEntryKindText[] = {"change", "delete", "notice", "report", "undo", "alias", "test", "?"};
static_assert(std::size(kEntryKindText) == static_cast<size_t>(EntryKind::kOther) + 1);

// ---- The plan (see journal.h): the changes and deletions the counting walk found, or what an
// undo means to do.
struct Planned {
  int64_t id = 0;
  EntryKind kind = EntryKind::kChange;
  int64_t key = 0;         // what the walk finds it by: the record number; for an undo, the entry undone
  uint32_t recordNo = 0;
  std::string name;
  std::vector<uint8_t> before, more;   // more: a change's 16 bytes, a deletion's alias record, an
                                       // undo's bytes written
  int64_t undoes = 0;
  std::string note;
};
std::vector<Planned> plan;
std::unordered_map<int64_t, size_t> planByKey;
bool planCommitted = false;
std::string undoPlanTime;
size_t planNext = 0;                // the first entry of the plan the walk has not passed
size_t planNextStored = 0;          // planNext as GLENTARO.DB knows it
std::vector<int64_t> planSkipped;   // passed without being made, not yet dropped from GLENTARO.DB
// An undo's plan is not held here: its entries go to GLENTARO.DB as the undo reads the run's
// (BeginUndoPlan), in one transaction, so their ids follow each other: step k's is first + k.
int64_t undoPlanFirst = 0;
size_t undoPlanSize = 0;

size_t PlanSize() { return undoPlanSize != 0 ? undoPlanSize : plan.size(); }
int64_t PlanIdAt(size_t at) { return undoPlanSize != 0 ? undoPlanFirst + static_cast<int64_t>(at) : plan[at].id; }

// Settlements waiting for the run's next commit: confirmations of messages stored, and what the
// run found of a cut-off run's entries.
constexpr size_t kConfirmBatch = 128;
struct PendingSettlement : EntrySettlement {
  bool byOther = false;   // an entry of another run: settled_by is this run
};
std::vector<PendingSettlement> settlementsPending;

void ClearPlan() {
  settlementsPending.clear();
  undoPlanFirst = 0;
  undoPlanSize = 0;
  plan.clear();
  planByKey.clear();
  planCommitted = false;
  planNext = planNextStored = 0;
  planSkipped.clear();
}

// Whether a notice went out today: one confirmed, or one whose end was never recorded (a run
// that kept no settled column, or this run's own, whose confirmation waits for the next commit).
// A journal that has no settled column yet (read only, before any run upgraded it) is asked the
// older way.
constexpr const char* kNoticeSentText =
    "SELECT 1 FROM entries WHERE user = ?1 AND day = ?2 AND kind = 'notice' AND days = ?3"
    " AND (settled = 1 OR (settled IS NULL AND (note IS NULL OR note <> 'not mailed'))) LIMIT 1";
constexpr const char* kNoticeSentOlderText =
    "SELECT 1 FROM entries WHERE user = ?1 AND day = ?2 AND kind = 'notice' AND days = ?3"
    " AND (note IS NULL OR note <> 'not mailed') LIMIT 1";

enum Statement {
  kInsertRun, kEndRun, kPruneEntries, kPruneRuns, kInsertEntry, kSetNote, kNoticeSent, kSetSettled, kSetPassed,
  kDeleteEntry, kDeleteUnreached, kBegin, kCommit, kSettleRun, kSetIntent, kStatementCount
};
// The statements a read-only journal needs; the others are prepared for a run only.
constexpr bool kReadStatement[kStatementCount] = {false, false, false, false, false, false, true, false, false,
                                                   false, false, false, false, false, false};
const char* const kStatementText[kStatementCount] = {
    "INSERT INTO runs(kind, day, start, switches, undoes) VALUES(?1, ?2, ?3, ?4, ?5)",
    "UPDATE runs SET end = ?2, ended = ?3, visited = ?4, changed = ?5, deleted = ?6, mailed = ?7,"
    " failed = ?8, restored = ?9 WHERE id = ?1",
    "DELETE FROM entries WHERE run IN (SELECT id FROM runs WHERE day < ?1)",
    "DELETE FROM runs WHERE day < ?1",
    "INSERT INTO entries(run, day, time, user, kind, record_no, before, after, alias_before, days, base,"
    " message, undoes, note, planned, mail_after, notice_file, for_run)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
    "UPDATE entries SET note = ?2 WHERE id = ?1",
    kNoticeSentText,
    // A message found not to be in its base is "not mailed", as one the base refused.
    "UPDATE entries SET settled = ?2, message = coalesce(?3, message), settled_by = ?4, note = CASE WHEN ?2 = 0"
    " AND kind IN ('notice', 'report') AND note IS NULL THEN 'not mailed' ELSE note END WHERE id = ?1",
    "UPDATE runs SET passed = ?2 WHERE id = ?1",
    "DELETE FROM entries WHERE id = ?1",
    "DELETE FROM entries WHERE run = ?1 AND planned = 1 AND id > ?2",
    "BEGIN",
    "COMMIT",
    "UPDATE runs SET settled_by = ?2 WHERE id = ?1",
    "UPDATE entries SET posting_intent = ?2 WHERE id = ?1",
};
sqlite3_stmt* statements[kStatementCount] = {};
// The queries of entries, each prepared once when first asked (an undo asks some of them once per
// entry) and finalized with the statements.
std::unordered_map<std::string, sqlite3_stmt*> cachedQueries;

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

// A write of a run that could not be made: the run stops here, before the change it was for.
[[noreturn]] void StopRun(const std::string& reason) {
  SetFailure(reason);
  // A transaction the failure left open is given up whole, so the ending steps commit alone.
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  const std::string line = "** " + failureLine + " -- Terminating **";
  platform::SetLastWords(line);
  platform::WriteFailureLine(line);
  platform::Terminate(kExitJournal);
}

void FinalizeStatements() {
  for (sqlite3_stmt*& statement : statements) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  for (auto& [sql, statement] : cachedQueries) sqlite3_finalize(statement);
  cachedQueries.clear();
}

void StorePlanEnd();
// At the program's end a failure to write can only be left as it is.
bool closing = false;
JournalCounts (*countsSource)() = nullptr;

void BindCounts(sqlite3_stmt* end, const JournalCounts& counts) {
  sqlite3_bind_int64(end, 4, counts.visited);
  sqlite3_bind_int64(end, 5, counts.changed);
  sqlite3_bind_int64(end, 6, counts.deleted);
  sqlite3_bind_int64(end, 7, counts.mailed);
  sqlite3_bind_int64(end, 8, counts.failed);
  sqlite3_bind_int64(end, 9, counts.restored);
}

// At any end: a run that did not reach its end says how it ended, as far as the program knows,
// and what became of its plan.
void CloseJournalStep() {
  if (db != nullptr && !readOnly && runId != 0 && !runEnded) {
    runEnded = true;
    closing = true;
    const std::string words = platform::EndWords();
    sqlite3_stmt* end = statements[kEndRun];
    if (end != nullptr) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      StorePlanEnd();
      sqlite3_reset(end);
      sqlite3_bind_int64(end, 1, runId);
      const std::string now = DateTimeText();
      sqlite3_bind_text(end, 2, now.c_str(), -1, SQLITE_TRANSIENT);
      const std::string ended = words.empty() ? std::string("ended early") : words;
      sqlite3_bind_text(end, 3, ended.c_str(), -1, SQLITE_TRANSIENT);
      // The counts are never NULL (the columns refuse it, and the row would keep no end at all).
      const JournalCounts counts = countsSource != nullptr ? countsSource() : JournalCounts{};
      BindCounts(end, counts);
      sqlite3_step(end);
      sqlite3_reset(end);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    closing = false;
  }
  CloseJournal();
}

// The columns found in the open journal. A column is never taken out again, so a column once
// found is not asked for again: the entries' queries ask on every call.
std::vector<std::string> columnsFound;

bool Open(const std::string& uri, int flags) {
  columnsFound.clear();
  if (sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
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

bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool HasColumn(const char* table, const char* column);

bool Prepare() {
  for (int i = 0; i < kStatementCount; ++i) {
    if (readOnly && !kReadStatement[i]) continue;
    const char* text = kStatementText[i];
    if (i == kNoticeSent && !HasColumn("entries", "settled")) text = kNoticeSentOlderText;
    if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &statements[i], nullptr) != SQLITE_OK) {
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

// Runs a statement that returns no rows, in a transaction of its own (autocommit).
void StepOrStop(sqlite3_stmt* statement) {
  const int result = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (result != SQLITE_DONE && !closing) StopRun(Reason());
}

struct EntryFields {
  std::string_view user;
  EntryKind kind = EntryKind::kOther;
  uint32_t recordNo = 0;
  const uint8_t* before = nullptr;
  size_t beforeSize = 0;
  const uint8_t* after = nullptr;
  size_t afterSize = 0;
  const uint8_t* aliasBefore = nullptr;
  size_t aliasSize = 0;
  bool hasDays = false;
  int16_t days = 0;
  std::string_view base;
  int64_t undoes = 0;
  std::string_view note;
  bool planned = false;
  std::string_view time;   // "" the time now
  int32_t mailAfter = -1;  // -1: none
  std::string_view noticeFile;
  int64_t forRun = 0;
};

void Step(Statement which) { StepOrStop(statements[which]); }

// The entry's row, in the transaction that is open (or one of its own).
int64_t InsertRow(const EntryFields& e) {
  sqlite3_stmt* insert = statements[kInsertEntry];
  sqlite3_bind_int64(insert, 1, runId);
  sqlite3_bind_int(insert, 2, runDay);
  const std::string clock = e.time.empty() ? ClockText() : std::string();
  BindLyingText(insert, 3, e.time.empty() ? std::string_view(clock) : e.time);
  const std::string user = platform::Cp437ToUtf8(e.user);
  BindLyingText(insert, 4, user);
  BindLyingText(insert, 5, EntryKindText(e.kind));
  if (e.recordNo != 0) sqlite3_bind_int64(insert, 6, e.recordNo);
  BindBlob(insert, 7, e.before, e.beforeSize);
  BindBlob(insert, 8, e.after, e.afterSize);
  BindBlob(insert, 9, e.aliasBefore, e.aliasSize);
  if (e.hasDays) sqlite3_bind_int(insert, 10, e.days);
  if (!e.base.empty()) BindLyingText(insert, 11, e.base);
  if (e.undoes != 0) sqlite3_bind_int64(insert, 13, e.undoes);
  if (!e.note.empty()) BindLyingText(insert, 14, e.note);
  if (e.planned) sqlite3_bind_int(insert, 15, 1);
  if (e.mailAfter >= 0) sqlite3_bind_int(insert, 16, e.mailAfter);
  if (!e.noticeFile.empty()) BindLyingText(insert, 17, e.noticeFile);
  if (e.forRun != 0) sqlite3_bind_int64(insert, 18, e.forRun);
  StepOrStop(insert);
  return sqlite3_last_insert_rowid(db);
}


// In the open transaction.
void StoreSettlements() {
  sqlite3_stmt* update = statements[kSetSettled];
  for (const PendingSettlement& s : settlementsPending) {
    sqlite3_bind_int64(update, 1, s.entry);
    if (s.settled != Settled::kUnknown) sqlite3_bind_int(update, 2, s.settled == Settled::kDone ? 1 : 0);
    if (s.message > 0) sqlite3_bind_int(update, 3, s.message);
    if (s.byOther) sqlite3_bind_int64(update, 4, runId);
    StepOrStop(update);
  }
  settlementsPending.clear();
}

// The run's passed: the entry of the plan the walk has come to.
void StorePassed(int64_t entryId) {
  sqlite3_bind_int64(statements[kSetPassed], 1, runId);
  sqlite3_bind_int64(statements[kSetPassed], 2, entryId);
  Step(kSetPassed);
}

// Tells GLENTARO.DB how far the walk has come through the plan, in the open transaction: the
// entries it passed without making them are dropped, and the run's passed is the last entry
// passed. An entry of the plan up to passed stands as any entry does: committed before its
// change, which may or may not have reached the host file.
void StorePlanProgress() {
  for (int64_t id : planSkipped) {
    sqlite3_bind_int64(statements[kDeleteEntry], 1, id);
    Step(kDeleteEntry);
  }
  planSkipped.clear();
  if (planNext != planNextStored && planNext > 0) {
    StorePassed(PlanIdAt(planNext - 1));
  }
  planNextStored = planNext;
}

bool PlanProgressPending() { return planCommitted && (planNext != planNextStored || !planSkipped.empty()); }

// At the run's end, in the open transaction: the plan's entries the walk never came to are
// dropped, and every one left stands.
void StorePlanEnd() {
  StoreSettlements();
  if (!planCommitted) return;
  StorePlanProgress();
  sqlite3_bind_int64(statements[kDeleteUnreached], 1, runId);
  sqlite3_bind_int64(statements[kDeleteUnreached], 2, planNext > 0 ? PlanIdAt(planNext - 1) : 0);
  Step(kDeleteUnreached);
  if (PlanSize() != 0) {
    StorePassed(PlanIdAt(PlanSize() - 1));
  }
  ClearPlan();
}

// An entry made at the moment of its change, committed before the call returns; the plan's
// progress goes with it.
int64_t InsertEntry(const EntryFields& e) {
  if (db == nullptr || readOnly || runId == 0) return 0;
  if (!PlanProgressPending() && settlementsPending.empty()) return InsertRow(e);
  Step(kBegin);
  StoreSettlements();
  if (PlanProgressPending()) StorePlanProgress();
  const int64_t id = InsertRow(e);
  Step(kCommit);
  return id;
}

// The settlements waiting, committed now.
void CommitSettlements() {
  if (db == nullptr || readOnly || runId == 0 || settlementsPending.empty()) return;
  Step(kBegin);
  StoreSettlements();
  Step(kCommit);
}

void QueueSettlement(const EntrySettlement& settlement, bool byOther) {
  if (db == nullptr || readOnly || runId == 0 || settlement.entry == 0) return;
  PendingSettlement& pending = settlementsPending.emplace_back();
  static_cast<EntrySettlement&>(pending) = settlement;
  pending.byOther = byOther;
  if (settlementsPending.size() >= kConfirmBatch) CommitSettlements();
}

bool SameBytes(const std::vector<uint8_t>& kept, const uint8_t* bytes, size_t size, size_t from = 0) {
  if (bytes == nullptr) return kept.empty();
  return kept.size() == size && size >= from &&
         std::equal(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end(), bytes + from);
}

// The plan's entry of a change or deletion about to be made, when the plan holds it with these
// very bytes (0: not planned so, and the caller enters it on its own). The walk goes in the
// plan's order: the entries before it were passed without being made (their users were decided
// otherwise, or are gone), and so is the plan's entry of this user when it differs. Status and
// the tree links are not compared: the run's own deletions of neighbours move them between the
// plan and the change, and the plan's entry keeps them as the plan read them.
int64_t ClaimPlanned(EntryKind kind, int64_t key, std::string_view name, uint32_t recordNo, const uint8_t* before,
                     size_t beforeSize, const uint8_t* more, size_t moreSize, std::string_view note = {}) {
  if (!planCommitted || db == nullptr || readOnly) return 0;
  const auto found = planByKey.find(key);
  if (found == planByKey.end() || found->second < planNext) return 0;
  const size_t at = found->second;
  for (size_t skipped = planNext; skipped < at; ++skipped) planSkipped.push_back(plan[skipped].id);
  planNext = at + 1;
  const Planned& p = plan[at];
  if (p.kind != kind || p.name != name || p.recordNo != recordNo || p.note != note ||
      !SameBytes(p.before, before, beforeSize, hostdata::kTreeFieldsEnd) ||
      !SameBytes(p.more, more, moreSize, kind == EntryKind::kDelete ? hostdata::kTreeFieldsEnd : 0)) {
    planSkipped.push_back(p.id);
    return 0;
  }
  if (planNext - planNextStored >= kPassBatch) {
    Step(kBegin);
    StoreSettlements();
    StorePlanProgress();
    Step(kCommit);
  }
  return p.id;
}

bool Planning() { return db != nullptr && !readOnly && runId != 0 && !planCommitted; }

Planned* PlanEntry(EntryKind kind, int64_t key, std::string name, uint32_t recordNo, std::vector<uint8_t> before,
                   std::vector<uint8_t> more) {
  if (!Planning()) return nullptr;
  Planned& p = plan.emplace_back();
  p.kind = kind;
  p.key = key;
  p.recordNo = recordNo;
  p.name = std::move(name);
  p.before = std::move(before);
  p.more = std::move(more);
  return &p;
}


// The fields of an entry of a record's change, deletion or undo: more is the record after a change
// or an undo, the alias record before a deletion.
EntryFields RecordEntryFields(EntryKind kind, std::string_view name, uint32_t recordNo, const uint8_t* before,
                              size_t beforeSize, const uint8_t* more, size_t moreSize, int64_t undoes,
                              std::string_view note) {
  EntryFields e;
  e.user = name;
  e.kind = kind;
  e.recordNo = recordNo;
  e.before = before;
  e.beforeSize = beforeSize;
  if (kind == EntryKind::kDelete) {
    e.aliasBefore = more;
    e.aliasSize = moreSize;
  } else {
    e.after = more;
    e.afterSize = moreSize;
  }
  e.undoes = undoes;
  e.note = note;
  return e;
}

// A record's change, deletion or undo about to be made: the plan's entry of it when the plan holds
// it so, else an entry of its own.
int64_t EnterRecordEntry(EntryKind kind, int64_t key, std::string_view name, uint32_t recordNo,
                         const uint8_t* before, size_t beforeSize, const uint8_t* more, size_t moreSize,
                         int64_t undoes = 0, std::string_view note = {}) {
  if (const int64_t planned = ClaimPlanned(kind, key, name, recordNo, before, beforeSize, more, moreSize, note)) {
    return planned;
  }
  return InsertEntry(RecordEntryFields(kind, name, recordNo, before, beforeSize, more, moreSize, undoes, note));
}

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

// A journal written before the plan's columns, or before the columns of settling, gets them (an
// older program reads past them).
bool AddPlanColumns() {
  struct Added {
    const char* table;
    const char* column;
  };
  constexpr Added kAdded[] = {{"entries", "planned"},   {"runs", "passed"},          {"runs", "settled_by"},
                              {"entries", "settled"},   {"entries", "settled_by"},   {"entries", "mail_after"},
                              {"entries", "notice_file"}, {"entries", "for_run"}, {"entries", "posting_intent"}};
  for (const Added& a : kAdded) {
    const std::string type = std::string(a.column) == "notice_file"      ? " TEXT"
                             : std::string(a.column) == "posting_intent" ? " BLOB"
                                                                         : " INTEGER";
    const std::string sql = std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + type;
    if (!HasColumn(a.table, a.column) && !Exec(sql.c_str())) return false;
  }
  return true;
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

// A where that ends in " LIMIT n" keeps it after the order.
std::string EntryQuery(std::string where) {
  std::string limit;
  if (const size_t at = where.find(" LIMIT "); at != std::string::npos) {
    limit = where.substr(at);
    where.erase(at);
  }
  return std::string("SELECT ") + kEntryColumns + ", " + (planColumns ? kUnconfirmedColumn : "0") +
         ", r.kind, e.day, " +
         (HasColumn("entries", "posting_intent") ? kSettleColumns : "NULL, NULL, NULL, NULL, NULL, NULL") +
         " FROM entries e LEFT JOIN runs r ON r.id = e.run WHERE " + where + " ORDER BY e.run, e.id" + limit;
}

// The entry at the query's row (a query of EntryQuery).
JournalEntry EntryOfRow(sqlite3_stmt* query) {
  JournalEntry e;
  e.id = sqlite3_column_int64(query, 0);
  e.run = sqlite3_column_int64(query, 1);
  e.time = ColumnText(query, 2);
  e.user = ColumnText(query, 3);
  e.kind = EntryKindOf(ColumnText(query, 4));
  e.recordNo = static_cast<uint32_t>(sqlite3_column_int64(query, 5));
  e.before = ColumnBlob(query, 6);
  e.after = ColumnBlob(query, 7);
  e.aliasBefore = ColumnBlob(query, 8);
  e.days = sqlite3_column_int(query, 9);
  e.base = ColumnText(query, 10);
  e.message = sqlite3_column_int64(query, 11);
  e.undoes = sqlite3_column_int64(query, 12);
  e.note = ColumnText(query, 13);
  e.unconfirmed = sqlite3_column_int(query, 14) != 0;
  e.runKind = ColumnText(query, 15);
  e.day = sqlite3_column_int(query, 16);
  if (sqlite3_column_type(query, 17) != SQLITE_NULL) {
    e.settled = sqlite3_column_int(query, 17) != 0 ? Settled::kDone : Settled::kNotDone;
  }
  e.settledBy = sqlite3_column_int64(query, 18);
  e.mailAfter = sqlite3_column_int(query, 19);
  e.noticeFile = ColumnText(query, 20);
  e.forRun = sqlite3_column_int64(query, 21);
  const std::vector<uint8_t> intent = ColumnBlob(query, 22);
  e.postingIntent.assign(intent.begin(), intent.end());
  return e;
}

// Runs a query with one integer and one text parameter (either may be unused) and hands back its
// entries; a failure to read leaves the list as far as it got and the reason in failureLine.
std::vector<JournalEntry> QueryEntries(const std::string& where, int64_t number, std::string_view text,
                                       int64_t third = 0) {
  std::vector<JournalEntry> entries;
  if (db == nullptr) return entries;
  sqlite3_stmt* query = CachedQuery(EntryQuery(where));
  if (query == nullptr) return entries;
  sqlite3_bind_int64(query, 1, number);
  const std::string utf8 = platform::Cp437ToUtf8(text);
  BindLyingText(query, 2, utf8);
  sqlite3_bind_int64(query, 3, third);
  int result;
  while ((result = sqlite3_step(query)) == SQLITE_ROW) entries.push_back(EntryOfRow(query));
  if (result != SQLITE_DONE) SetFailure(Reason());
  sqlite3_reset(query);
  sqlite3_clear_bindings(query);
  return entries;
}


}  // namespace

std::string_view EntryKindText(EntryKind kind) { return kEntryKindText[static_cast<size_t>(kind)]; }

EntryKind EntryKindOf(std::string_view text) {
  for (size_t at = 0; at < std::size(kEntryKindText); ++at) {
    if (kEntryKindText[at] == text) return static_cast<EntryKind>(at);
  }
  return EntryKind::kOther;
}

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
// written to it: no pragma that writes comes before the checks.
bool IdentifyAndCheck(JournalFound& found) {
  std::string why;
  if (!IdentifyJournal(db, found, why) || !CheckJournalPages(db, false, why)) {
    SetFailure(why);
    return false;
  }
  return true;
}

bool OpenJournal() {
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
  if (!Exec("PRAGMA locking_mode=EXCLUSIVE") || !IdentifyAndCheck(found)) {
    if (failureLine.empty()) SetFailure(Reason());
    CloseJournal();
    return false;
  }
  const std::string tables = found == JournalFound::kOurs ? std::string(kJournalSchema) : JournalStampSql();
  const bool ready = Exec("PRAGMA page_size=4096") && Exec("PRAGMA journal_mode=WAL") &&
                     Exec("PRAGMA synchronous=NORMAL") && Exec("PRAGMA cache_size=-4096") && Exec(tables.c_str()) &&
                     AddPlanColumns() && Prepare();
  if (!ready) {
    SetFailure(Reason());
    CloseJournal();
    return false;
  }
  return true;
}

bool OpenJournalReadOnly() {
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
  if (!IdentifyAndCheck(found)) {
    CloseJournal();
    return false;
  }
  // An empty file, made by a run that ended before its first write: no journal yet.
  if (found == JournalFound::kEmpty) {
    CloseJournal();
    return true;
  }
  if (!Exec("SELECT count(*) FROM runs") || !Exec("SELECT count(*) FROM entries") || !Prepare()) {
    SetFailure(Reason());
    CloseJournal();
    return false;
  }
  planColumns = HasColumn("entries", "planned") && HasColumn("runs", "passed");
  return true;
}

bool CheckJournalWhole() {
  if (db == nullptr) return true;
  std::string why;
  if (!CheckJournalPages(db, true, why)) {
    SetFailure(why);
    return false;
  }
  // An undo reads each entry of the run a few times, one at a time, and writes as many: a page
  // cache of a few MiB serves it as well as a large one (the system keeps the file's pages), and
  // the undo's memory stays flat in the number of entries.
  if (!Exec("PRAGMA cache_size=-4096")) {
    SetFailure(Reason());
    return false;
  }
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

void BeginJournalRun(std::string_view kind, std::string_view switches, int64_t undoes) {
  if (db == nullptr || readOnly) return;
  ClearPlan();
  runDay = hostdata::DayNumber(hostdata::Today());
  for (Statement prune : {kPruneEntries, kPruneRuns}) {
    sqlite3_bind_int(statements[prune], 1, runDay - kJournalKeepDays);
    Step(prune);
  }

  sqlite3_stmt* insert = statements[kInsertRun];
  BindText(insert, 1, kind);
  sqlite3_bind_int(insert, 2, runDay);
  BindText(insert, 3, DateTimeText());
  BindText(insert, 4, platform::Cp437ToUtf8(switches));
  if (undoes != 0) sqlite3_bind_int64(insert, 5, undoes);
  StepOrStop(insert);
  runId = sqlite3_last_insert_rowid(db);
  runEnded = false;
}

void EndJournalRun(std::string_view ended, const JournalCounts& counts) {
  if (db == nullptr || readOnly || runId == 0 || runEnded) return;
  sqlite3_stmt* end = statements[kEndRun];
  sqlite3_bind_int64(end, 1, runId);
  BindText(end, 2, DateTimeText());
  BindText(end, 3, ended);
  BindCounts(end, counts);
  runEnded = true;
  Step(kBegin);
  StorePlanEnd();
  StepOrStop(end);
  Step(kCommit);
  // The night is folded into GLENTARO.DB here, where a failure can still be said, not in the
  // close, which would keep it to itself.
  std::string why;
  if (!FoldJournalWal(db, why)) {
    StopRun("the journal could not be written at the close (" + why + "); the night is kept in " +
            std::string(kJournalName) + "-wal until the next run folds it in");
  }
}

int64_t JournalRunId() { return runId; }

void SetJournalCountsSource(JournalCounts (*source)()) { countsSource = source; }

void PlanJournalChange(std::string name, uint32_t recordNo, std::vector<uint8_t> before, std::vector<uint8_t> after) {
  PlanEntry(EntryKind::kChange, recordNo, std::move(name), recordNo, std::move(before), std::move(after));
}

void PlanJournalDelete(std::string name, uint32_t recordNo, std::vector<uint8_t> before,
                       std::vector<uint8_t> aliasBefore) {
  PlanEntry(EntryKind::kDelete, recordNo, std::move(name), recordNo, std::move(before), std::move(aliasBefore));
}

void ReserveJournalPlan(size_t entries) {
  if (Planning()) plan.reserve(plan.size() + entries);
}

void CommitJournalPlan() {
  if (db == nullptr || readOnly || runId == 0 || planCommitted) return;
  if (plan.empty()) return;
  // The plan's commit is synced to the disk as well: one sync, and its entries outlast even a
  // crash of the machine.
  if (!Exec("PRAGMA synchronous=FULL")) StopRun(Reason());
  Step(kBegin);
  const std::string time = ClockText();
  for (Planned& p : plan) {
    EntryFields e = RecordEntryFields(p.kind, p.name, p.recordNo, p.before.empty() ? nullptr : p.before.data(),
                                      p.before.size(), p.more.empty() ? nullptr : p.more.data(), p.more.size(),
                                      p.undoes, p.note);
    e.time = time;
    e.planned = true;
    p.id = InsertRow(e);
  }
  Step(kCommit);
  if (!Exec("PRAGMA synchronous=NORMAL")) StopRun(Reason());
  planCommitted = true;
  planByKey.reserve(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) planByKey.emplace(plan[i].key, i);
}

int64_t JournalChange(std::string_view name, uint32_t recordNo, const uint8_t* before, size_t recordSize,
                      const uint8_t* after) {
  return EnterRecordEntry(EntryKind::kChange, recordNo, name, recordNo, before, recordSize, after,
                          hostdata::kAccessWriteSize);
}

int64_t JournalDelete(std::string_view name, uint32_t recordNo, const uint8_t* before, size_t recordSize,
                      const uint8_t* aliasBefore, size_t aliasSize) {
  return EnterRecordEntry(EntryKind::kDelete, recordNo, name, recordNo, before, recordSize, aliasBefore, aliasSize);
}

namespace {

// An entry of the user or addressee's, with its note.
EntryFields EntryOf(EntryKind kind, std::string_view user, std::string_view note) {
  EntryFields e;
  e.kind = kind;
  e.user = user;
  e.note = note;
  return e;
}

}  // namespace

int64_t JournalNotice(std::string_view name, int16_t days, std::string_view base, std::string_view noticeFile,
                      int32_t mailAfter, std::string_view note) {
  EntryFields e = EntryOf(EntryKind::kNotice, name, note);
  e.hasDays = true;
  e.days = days;
  e.base = base;
  e.noticeFile = noticeFile;
  e.mailAfter = mailAfter;
  return InsertEntry(e);
}

int64_t JournalTestNotice(std::string_view name, int16_t days, std::string_view base, std::string_view addressee) {
  const std::string note = "to " + std::string(addressee);
  EntryFields e = EntryOf(EntryKind::kTest, name, note);
  e.hasDays = true;
  e.days = days;
  e.base = base;
  return InsertEntry(e);
}

int64_t JournalReport(std::string_view base, std::string_view addressee, uint32_t messages, int32_t mailAfter,
                      int64_t forRun, size_t fromLine) {
  const std::string note = std::to_string(messages) + (messages == 1 ? " message" : " messages") +
                           (fromLine != 0 ? " from line " + std::to_string(fromLine) : "");
  EntryFields e = EntryOf(EntryKind::kReport, addressee, note);
  e.base = base;
  e.mailAfter = mailAfter;
  e.forRun = forRun;
  return InsertEntry(e);
}

int64_t JournalAliasDeletion(std::string_view name, uint32_t aliasNo, const uint8_t* aliasBefore, size_t aliasSize,
                             std::string_view note) {
  // A deletion's fields, of an alias record alone.
  EntryFields e = RecordEntryFields(EntryKind::kDelete, name, aliasNo, nullptr, 0, aliasBefore, aliasSize, 0, note);
  e.kind = EntryKind::kAlias;
  return InsertEntry(e);
}

void BeginUndoPlan() {
  if (db == nullptr || readOnly || runId == 0) return;
  ClearPlan();
  // The plan's commit is synced to the disk as well, as a run's is.
  if (!Exec("PRAGMA synchronous=FULL")) StopRun(Reason());
  Step(kBegin);
  undoPlanTime = ClockText();
}

void PlanUndoStep(std::string_view name, uint32_t recordNo, const uint8_t* found, size_t foundSize,
                  const uint8_t* writes, size_t writesSize, int64_t undoes, std::string_view note) {
  if (db == nullptr || readOnly || runId == 0) return;
  EntryFields e = RecordEntryFields(EntryKind::kUndo, name, recordNo, found, foundSize, writes, writesSize, undoes,
                                    note);
  e.time = undoPlanTime;
  e.planned = true;
  const int64_t id = InsertRow(e);
  if (undoPlanSize == 0) undoPlanFirst = id;
  ++undoPlanSize;
}

bool LaterEntriesExist(int64_t run) {
  if (db == nullptr) return false;
  sqlite3_stmt* query = CachedQuery(
      "SELECT 1 FROM entries WHERE id > (SELECT coalesce(max(id), 0) FROM entries WHERE run = ?1) AND run <> ?2 LIMIT 1");
  if (query == nullptr) return true;
  sqlite3_bind_int64(query, 1, run);
  sqlite3_bind_int64(query, 2, runId);
  const bool found = sqlite3_step(query) == SQLITE_ROW;
  sqlite3_reset(query);
  sqlite3_clear_bindings(query);
  return found;
}

void CommitUndoPlan() {
  if (db == nullptr || readOnly || runId == 0) return;
  Step(kCommit);
  if (!Exec("PRAGMA synchronous=NORMAL")) StopRun(Reason());
  planCommitted = undoPlanSize != 0;
}

int64_t JournalUndo(size_t step, bool asPlanned, std::string_view name, uint32_t recordNo, const uint8_t* found,
                    size_t foundSize, const uint8_t* writes, size_t writesSize, int64_t undoes,
                    std::string_view note) {
  if (db == nullptr || readOnly || runId == 0) return 0;
  if (planCommitted && step < undoPlanSize && step >= planNext) {
    // The steps before this one were passed without a write (their users kept).
    for (size_t skipped = planNext; skipped < step; ++skipped) planSkipped.push_back(PlanIdAt(skipped));
    planNext = step + 1;
    if (asPlanned) {
      if (planNext - planNextStored >= kPassBatch) {
        Step(kBegin);
        StorePlanProgress();
        Step(kCommit);
      }
      return PlanIdAt(step);
    }
    planSkipped.push_back(PlanIdAt(step));
  }
  return InsertEntry(RecordEntryFields(EntryKind::kUndo, name, recordNo, found, foundSize, writes, writesSize,
                                       undoes, note));
}

void JournalDropEntry(int64_t entryId) {
  if (db == nullptr || readOnly || entryId == 0) return;
  sqlite3_bind_int64(statements[kDeleteEntry], 1, entryId);
  Step(kDeleteEntry);
}

void JournalMessage(int64_t entryId, int32_t messageNumber) {
  QueueSettlement(EntrySettlement{entryId, Settled::kDone, messageNumber}, false);
}

namespace {
int64_t postingEntry = 0;
}  // namespace

void SetPostingEntry(int64_t entryId) { postingEntry = entryId; }

void KeepPostingIntent(const std::string& intent, void*) {
  if (db == nullptr || readOnly || runId == 0 || postingEntry == 0) return;
  Step(kBegin);
  StoreSettlements();
  sqlite3_bind_int64(statements[kSetIntent], 1, postingEntry);
  sqlite3_bind_blob(statements[kSetIntent], 2, intent.data(), static_cast<int>(intent.size()), SQLITE_STATIC);
  Step(kSetIntent);
  Step(kCommit);
}

void ConfirmEntry(int64_t entryId, bool done) {
  QueueSettlement(EntrySettlement{entryId, done ? Settled::kDone : Settled::kNotDone, 0}, false);
}

void JournalNotMailed(int64_t entryId) {
  QueueSettlement(EntrySettlement{entryId, Settled::kNotDone, 0}, false);
  CommitSettlements();
}

void JournalNote(int64_t entryId, std::string_view note) {
  if (db == nullptr || readOnly || entryId == 0) return;
  sqlite3_stmt* update = statements[kSetNote];
  sqlite3_bind_int64(update, 1, entryId);
  BindText(update, 2, note);
  StepOrStop(update);
}

bool NoticeAlreadySent(std::string_view name, int16_t days) {
  if (db == nullptr) return false;
  sqlite3_stmt* query = statements[kNoticeSent];
  BindText(query, 1, platform::Cp437ToUtf8(name));
  sqlite3_bind_int(query, 2, runId != 0 ? runDay : hostdata::DayNumber(hostdata::Today()));
  sqlite3_bind_int(query, 3, days);
  const int result = sqlite3_step(query);
  sqlite3_reset(query);
  sqlite3_clear_bindings(query);
  if (result == SQLITE_ROW) return true;
  if (result != SQLITE_DONE && !readOnly) StopRun(Reason());
  return false;
}

std::vector<JournalRun> JournalRuns() {
  std::vector<JournalRun> runs;
  if (db == nullptr) return runs;
  // A journal only read, and older than the runs' settled_by, has none.
  const std::string sql =
      std::string("SELECT id, kind, start, end, ended, switches, undoes, visited, changed, deleted, mailed,"
                  " failed, restored, day, ") +
      (HasColumn("runs", "settled_by") ? "settled_by" : "NULL") + " FROM runs ORDER BY id";
  sqlite3_stmt* query = CachedQuery(sql);
  if (query == nullptr) return runs;
  int result;
  while ((result = sqlite3_step(query)) == SQLITE_ROW) {
    JournalRun r;
    r.id = sqlite3_column_int64(query, 0);
    r.kind = ColumnText(query, 1);
    r.start = ColumnText(query, 2);
    r.end = ColumnText(query, 3);
    r.ended = ColumnText(query, 4);
    r.switches = ColumnText(query, 5);
    r.undoes = sqlite3_column_int64(query, 6);
    r.counts.visited = static_cast<uint32_t>(sqlite3_column_int64(query, 7));
    r.counts.changed = static_cast<uint32_t>(sqlite3_column_int64(query, 8));
    r.counts.deleted = static_cast<uint32_t>(sqlite3_column_int64(query, 9));
    r.counts.mailed = static_cast<uint32_t>(sqlite3_column_int64(query, 10));
    r.counts.failed = static_cast<uint32_t>(sqlite3_column_int64(query, 11));
    r.counts.restored = static_cast<uint32_t>(sqlite3_column_int64(query, 12));
    r.day = sqlite3_column_int(query, 13);
    r.settledBy = sqlite3_column_int64(query, 14);
    runs.push_back(std::move(r));
  }
  if (result != SQLITE_DONE) SetFailure(Reason());
  sqlite3_reset(query);
  return runs;
}

bool FindJournalRun(int64_t id, JournalRun& found) {
  for (JournalRun& r : JournalRuns()) {
    if (r.id == id) {
      found = std::move(r);
      return true;
    }
  }
  return false;
}

int64_t LastUndoableRun() {
  if (db == nullptr) return 0;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT max(r.id) FROM runs r WHERE r.kind = 'run' AND EXISTS (SELECT 1 FROM entries e"
                         " WHERE e.run = r.id AND e.kind IN ('change', 'delete'))",
                         -1, &query, nullptr) != SQLITE_OK) {
    SetFailure(Reason());
    return 0;
  }
  int64_t id = 0;
  if (sqlite3_step(query) == SQLITE_ROW) id = sqlite3_column_int64(query, 0);
  sqlite3_finalize(query);
  return id;
}

namespace {

int32_t DayOfLastRun(const char* sql) {
  if (db == nullptr) return 0;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) != SQLITE_OK) {
    SetFailure(Reason());
    return 0;
  }
  sqlite3_bind_int64(query, 1, runId);
  int32_t day = 0;
  if (sqlite3_step(query) == SQLITE_ROW) day = sqlite3_column_int(query, 0);
  sqlite3_finalize(query);
  return day;
}

}  // namespace

int32_t LastRunDay() {
  return DayOfLastRun("SELECT day FROM runs WHERE kind = 'run' AND id <> ?1 ORDER BY id DESC LIMIT 1");
}

int32_t LastWalkDay() {
  return DayOfLastRun("SELECT day FROM runs WHERE kind = 'run' AND id <> ?1 AND (ended IS NULL OR ended = 'normal')"
                      " ORDER BY id DESC LIMIT 1");
}

void WarningsMailed(std::map<std::string, std::vector<std::pair<int32_t, int32_t>>>& warnings) {
  warnings.clear();
  if (db == nullptr) return;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT user, day, days FROM entries WHERE kind = 'notice' AND days > 0"
                         " AND (note IS NULL OR note <> 'not mailed') ORDER BY id",
                         -1, &query, nullptr) != SQLITE_OK) {
    SetFailure(Reason());
    return;
  }
  while (sqlite3_step(query) == SQLITE_ROW) {
    const char* user = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    std::string name;
    if (user == nullptr || !platform::Utf8ToCp437(user, name)) continue;
    const int32_t day = sqlite3_column_int(query, 1);
    warnings[name].push_back({day, day + sqlite3_column_int(query, 2)});
  }
  sqlite3_finalize(query);
}

std::vector<JournalEntry> RunEntries(int64_t run, std::string_view name) {
  return QueryEntries(name.empty() ? "e.run = ?1" : "e.run = ?1 AND e.user = ?2 COLLATE NOCASE", run, name);
}

bool OpenRunEntries(EntryReader& reader, int64_t run, std::string_view name, std::vector<EntryKind> kinds) {
  reader = EntryReader{};
  reader.run = run;
  reader.name.assign(name);
  reader.kinds = std::move(kinds);
  return db != nullptr;
}

bool NextEntry(EntryReader& reader, JournalEntry& entry) {
  if (reader.next == reader.batch.size()) {
    // A batch at a time, each query ended before the caller goes on: a statement left open
    // would hold back the commit of every entry the undo writes meanwhile.
    if (reader.done || db == nullptr) return false;
    std::string where = "e.run = ?1 AND e.id > ?3";
    if (!reader.name.empty()) where += " AND e.user = ?2 COLLATE NOCASE";
    if (!reader.kinds.empty()) {
      // The kinds' texts, from the table alone, go into the query's text.
      std::string kinds;
      for (EntryKind kind : reader.kinds) {
        kinds += (kinds.empty() ? "'" : ", '") + std::string(EntryKindText(kind)) + "'";
      }
      where += " AND e.kind IN (" + kinds + ")";
    }
    reader.batch = QueryEntries(where + " LIMIT " + std::to_string(kReaderBatch), reader.run, reader.name,
                                reader.lastId);
    reader.next = 0;
    reader.done = reader.batch.size() < kReaderBatch;
    if (reader.batch.empty()) return false;
    reader.lastId = reader.batch.back().id;
  }
  entry = std::move(reader.batch[reader.next++]);
  return true;
}

bool FindEntry(int64_t id, JournalEntry& entry) {
  std::vector<JournalEntry> found = QueryEntries("e.id = ?1", id, "");
  if (found.empty()) return false;
  entry = std::move(found.front());
  return true;
}

std::vector<JournalEntry> LaterEntries(std::string_view user, int64_t afterId) {
  // The index by user finds them; the name is compared exactly.
  return QueryEntries("e.user = ?2 AND e.id > ?1 AND e.run <> ?3", afterId, user, runId);
}

std::vector<int64_t> RunDeletionsByName(int64_t run, std::string_view name) {
  std::vector<int64_t> ids;
  if (db == nullptr) return ids;
  sqlite3_stmt* query = nullptr;
  const std::string sql = std::string("SELECT id FROM entries WHERE run = ?1 AND kind = 'delete'") +
                          (name.empty() ? "" : " AND user = ?2 COLLATE NOCASE") + " ORDER BY user, id";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) != SQLITE_OK) {
    SetFailure(Reason());
    return ids;
  }
  sqlite3_bind_int64(query, 1, run);
  BindText(query, 2, platform::Cp437ToUtf8(name));
  int result;
  while ((result = sqlite3_step(query)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(query, 0));
  if (result != SQLITE_DONE) SetFailure(Reason());
  sqlite3_finalize(query);
  return ids;
}

std::vector<JournalEntry> UserEntries(std::string_view name) { return QueryEntries("e.user = ?2 COLLATE NOCASE", 0, name); }

std::vector<JournalRun> CutOffRuns() {
  std::vector<JournalRun> cutOff;
  if (db == nullptr || !HasColumn("runs", "settled_by")) return cutOff;
  sqlite3_stmt* query = nullptr;
  std::vector<int64_t> ids;
  if (sqlite3_prepare_v2(db,
                         "SELECT id FROM runs WHERE kind = 'run' AND ended IS NULL AND settled_by IS NULL AND id <> ?1"
                         " ORDER BY id",
                         -1, &query, nullptr) != SQLITE_OK) {
    SetFailure(Reason());
    return cutOff;
  }
  sqlite3_bind_int64(query, 1, runId);
  while (sqlite3_step(query) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(query, 0));
  sqlite3_finalize(query);
  if (ids.empty()) return cutOff;
  for (JournalRun& r : JournalRuns()) {
    if (std::find(ids.begin(), ids.end(), r.id) != ids.end()) cutOff.push_back(std::move(r));
  }
  return cutOff;
}

void SettleEntries(const std::vector<EntrySettlement>& settlements) {
  for (const EntrySettlement& s : settlements) QueueSettlement(s, true);
}

void SettleRun(int64_t run) {
  if (db == nullptr || readOnly || runId == 0) return;
  Step(kBegin);
  StoreSettlements();
  sqlite3_bind_int64(statements[kSettleRun], 1, run);
  sqlite3_bind_int64(statements[kSettleRun], 2, runId);
  Step(kSettleRun);
  Step(kCommit);
}

void CommitJournalSettlements() { CommitSettlements(); }

std::vector<int32_t> MessagesHeld(std::string_view base, int32_t above) {
  std::vector<int32_t> numbers;
  if (db == nullptr) return numbers;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT message FROM entries WHERE base = ?1 AND message > ?2", -1, &query, nullptr) !=
      SQLITE_OK) {
    SetFailure(Reason());
    return numbers;
  }
  BindText(query, 1, base);
  sqlite3_bind_int(query, 2, above);
  while (sqlite3_step(query) == SQLITE_ROW) numbers.push_back(sqlite3_column_int(query, 0));
  sqlite3_finalize(query);
  // This run's confirmations not yet committed hold theirs too.
  for (const PendingSettlement& s : settlementsPending) {
    if (s.message > above) numbers.push_back(s.message);
  }
  return numbers;
}

std::vector<JournalEntry> ReportsFor(int64_t forRun) {
  if (!HasColumn("entries", "for_run")) return {};
  return QueryEntries("e.kind = 'report' AND e.for_run = ?1", forRun, "");
}

std::vector<JournalEntry> UnsettledEntries(int64_t run) {
  if (!HasColumn("entries", "settled")) return {};
  std::vector<JournalEntry> entries = QueryEntries("e.run = ?1 AND e.settled IS NULL", run, "");
  // Settled meanwhile by this run, not yet committed.
  std::erase_if(entries, [](const JournalEntry& e) {
    return std::any_of(settlementsPending.begin(), settlementsPending.end(),
                       [&](const PendingSettlement& s) { return s.entry == e.id; });
  });
  return entries;
}

}  // namespace run
