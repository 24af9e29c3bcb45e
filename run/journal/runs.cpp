// The journal's runs: a run's row from its start to its end (or its close, however it ends),
// and the runs read back.
#include "run/journal/internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "hostdata/dates.h"
#include "platform/cp437.h"
#include "platform/program.h"
#include "run/journal/check.h"

namespace run {

using namespace journal_internal;

namespace journal_internal {

// A run's row is inserted by BeginJournalRun, which sets runId, and is ended by EndJournalRun or,
// failing that, by CloseJournalStep; runEnded keeps the second from ending it again. Both bind the
// same kEndRun statement: id, time and words at 1 to 3, and the counts here at 4 to 9. The reading
// functions return nothing or 0 when no journal is open. CutOffRuns finds the runs that still need
// settling, and SettleRun marks one as settled by the current run.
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
    AbandonOpenPlan();
    const std::string words = platform::EndWords();
    sqlite3_stmt* end = statements[kEndRun];
    if (end != nullptr) {
      // The plan's end and the run's end go into one transaction, so they are committed together.
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      StorePlanEnd();
      sqlite3_reset(end);
      sqlite3_bind_int64(end, 1, runId);
      const std::string now = DateTimeText();
      sqlite3_bind_text(end, 2, now.c_str(), -1, SQLITE_TRANSIENT);
      // A run closed without words still gets some: any text but 'normal' or the mass action limit
      // makes CutOffRuns return it.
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
  // Reached for a journal only read, or with no run begun, as well.
  CloseJournal();
}

}  // namespace journal_internal

void BeginJournalRun(std::string_view kind, std::string_view switches, int64_t undoes) {
  if (db == nullptr || readOnly) return;
  ClearPlan();
  runDay = hostdata::DayNumber(hostdata::Today());
  for (Statement prune : {kPruneEntries, kPruneRuns}) {
    // Both prunes get the same cut-off day: with runDay 1000 and 30 days kept it would be 970.
    sqlite3_bind_int(statements[prune], 1, runDay - kJournalKeepDays);
    Step(prune);
  }

  sqlite3_stmt* insert = statements[kInsertRun];
  BindText(insert, 1, kind);
  sqlite3_bind_int(insert, 2, runDay);
  BindText(insert, 3, DateTimeText());
  BindText(insert, 4, platform::Cp437ToUtf8(switches));
  // A parameter never bound is NULL to SQLite, and JournalRuns reads a NULL undoes back as 0.
  if (undoes != 0) sqlite3_bind_int64(insert, 5, undoes);
  if (!StepOrStop(insert)) return;
  // The table's id is its INTEGER PRIMARY KEY, hence the rowid. It is taken only once the row is
  // in, so a failed insert leaves runId as it was.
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
  // Set before the writes, so that a close following a failure below does not write a second end
  // over this one.
  runEnded = true;
  AbandonOpenPlan();
  Step(kBegin);
  StorePlanEnd();
  StepOrStop(end);
  Step(kCommit);
  // The night is folded into GLENTARO.DB here, where a failure can still be said, not in the
  // close, which would keep it to itself.
  std::string why;
  // This comes after the commit because SQLite does not checkpoint a WAL while the same connection
  // has a write transaction open.
  if (!FoldJournalWal(db, why)) {
    StopRun("the journal could not be written at the close (" + why + "); the night is kept in " +
            std::string(kJournalName) + "-wal until the next run folds it in");
  }
}

int64_t JournalRunId() { return runId; }

// The source is called during the close, so whatever it reads must still exist then. With none
// set, a run ended by the close gets zero counts.
void SetJournalCountsSource(JournalCounts (*source)()) { countsSource = source; }

// Runs come in ascending id order. If a read fails midway, the failure is set and the runs read so
// far are still returned.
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
    // NULL reads as 0, so 0 means not settled, or a journal without the column.
    r.settledBy = sqlite3_column_int64(query, 14);
    runs.push_back(std::move(r));
  }
  if (result != SQLITE_DONE) SetFailure(Reason());
  // The statement is cached for the next call, so it is reset and not finalized.
  sqlite3_reset(query);
  return runs;
}

// Reads every run to find one; found is left untouched when the id is not there.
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
  // max() over no rows still gives one row, holding NULL, which reads as 0: no run to undo.
  if (sqlite3_step(query) == SQLITE_ROW) id = sqlite3_column_int64(query, 0);
  sqlite3_finalize(query);
  return id;
}

namespace {

// The query must give the day in its first column and take at ?1 the run to leave out. Before a
// run has begun runId is 0, which matches no id SQLite assigns, so nothing is left out. 0 is
// returned for no such run and for a failed query alike.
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

// If run 10 ended 'normal' on day 100 and run 11 'ended early' on day 101, this gives 100 and
// LastRunDay 101. A run with no end stored counts here too.
int32_t LastWalkDay() {
  return DayOfLastRun("SELECT day FROM runs WHERE kind = 'run' AND id <> ?1 AND (ended IS NULL OR ended = 'normal')"
                      " ORDER BY id DESC LIMIT 1");
}

std::vector<JournalRun> CutOffRuns() {
  std::vector<JournalRun> cutOff;
  if (db == nullptr || !HasColumn("runs", "settled_by")) return cutOff;
  sqlite3_stmt* query = nullptr;
  std::vector<int64_t> ids;
  // NULL is tested apart because NULL NOT IN (...) is not true in SQL, and a run that never stored
  // its end would be missed.
  if (sqlite3_prepare_v2(db,
                         "SELECT id FROM runs WHERE kind = 'run' AND settled_by IS NULL AND id <> ?1 AND (ended IS NULL"
                         " OR ended NOT IN ('normal', 'stopped by the limit on mass action')) ORDER BY id",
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

// The settlements are only queued here; SettleRun calls StoreSettlements, so queue a run's entries
// before settling the run.
void SettleEntries(const std::vector<EntrySettlement>& settlements) {
  for (const EntrySettlement& s : settlements) QueueSettlement(s, true);
}

void SettleRun(int64_t run) {
  if (db == nullptr || readOnly || runId == 0) return;
  // The entries' settlements and the run's mark share a transaction. Once marked, the run is no
  // longer returned by CutOffRuns.
  Step(kBegin);
  StoreSettlements();
  sqlite3_bind_int64(statements[kSettleRun], 1, run);
  sqlite3_bind_int64(statements[kSettleRun], 2, runId);
  Step(kSettleRun);
  Step(kCommit);
}

}  // namespace run
