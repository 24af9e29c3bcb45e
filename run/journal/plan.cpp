// The journal's plan: what the planning pass found, or what an undo means to do, committed in one
// transaction before the first change, and the walk's progress through it.
#include "run/journal/internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "hostdata/name_tree.h"
#include "hostdata/user_file.h"
#include "platform/cp437.h"

namespace run {

namespace {

// ---- The plan (see journal.h): the changes and deletions the planning pass found, or what an
// undo means to do. Neither is held here: both are rows of GLENTARO.DB, in one transaction while
// they are made, their ids following each other once committed (step k's is first + k), in the
// order the walk (or the undo) goes.
//
// The run's plan is made in the order USER.SL2 holds its records and walked in the order of the
// user names, the tree's: while it is made its rows wait in a table of the connection's temporary
// database (on disk beyond a small cache), and its commit copies them into entries ordered by the
// bytes of the name, which is the order the walk visits them in.
bool planTransaction = false;       // a plan's transaction is open (not yet committed)
size_t runPlanRows = 0;             // rows of the run's plan made so far
int64_t runPlanFirst = 0;           // the run's plan once committed: its first id and its size
size_t runPlanSize = 0;
bool planCommitted = false;
std::string undoPlanTime;
size_t planNext = 0;                // the first entry of the plan the walk has not passed
size_t planNextStored = 0;          // planNext as GLENTARO.DB knows it
std::vector<int64_t> planSkipped;   // passed without being made, not yet dropped from GLENTARO.DB
// An undo's plan: its entries go to GLENTARO.DB as the undo reads the run's (BeginUndoPlan).
int64_t undoPlanFirst = 0;
size_t undoPlanSize = 0;

size_t PlanSize() { return undoPlanSize != 0 ? undoPlanSize : runPlanSize; }
int64_t PlanIdAt(size_t at) {
  return (undoPlanSize != 0 ? undoPlanFirst : runPlanFirst) + static_cast<int64_t>(at);
}

// The run's plan as the walk reads it back: the entries from windowFrom on, a batch at a time.
constexpr size_t kWindowRows = 128;
std::vector<JournalEntry> window;
size_t windowFrom = 0;

}  // namespace

using namespace journal_internal;

namespace {

// How many entries of the plan the walk passes before GLENTARO.DB is told (one small commit).
constexpr size_t kPassBatch = 128;

bool SameBytes(const std::vector<uint8_t>& kept, const uint8_t* bytes, size_t size, size_t from = 0) {
  if (bytes == nullptr) return kept.empty();
  return kept.size() == size && size >= from &&
         std::equal(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end(), bytes + from);
}

// The entry of the run's plan at index at (nullptr past its end), read with the batch it begins.
const JournalEntry* PlannedAt(size_t at) {
  if (at >= runPlanSize) return nullptr;
  if (at < windowFrom || at >= windowFrom + window.size()) {
    windowFrom = at;
    window.clear();
    // The records of the plan's entries and where each alias record was, by the rowid: the walk
    // reads each entry once.
    sqlite3_stmt* query = CachedQuery(
        "SELECT e.id, e.run, e.user, e.kind, e.record_no, e.before, e.after, e.alias_before, 0, e.alias_no"
        " FROM entries e WHERE e.id >= ?1 AND e.id <= ?2 ORDER BY e.id");
    if (query == nullptr) StopRun(Reason());
    sqlite3_bind_int64(query, 1, PlanIdAt(at));
    sqlite3_bind_int64(query, 2, PlanIdAt(std::min(at + kWindowRows, runPlanSize) - 1));
    int result;
    while ((result = sqlite3_step(query)) == SQLITE_ROW) {
      JournalEntry& row = window.emplace_back(EntryOfRow(query, EntryParts::kRecords));
      row.aliasNo = static_cast<uint32_t>(sqlite3_column_int64(query, 9));
    }
    sqlite3_reset(query);
    sqlite3_clear_bindings(query);
    if (result != SQLITE_DONE) StopRun(Reason());
    // The plan's rows are all there from the first the walk has not passed: one missing is a
    // journal that cannot be trusted.
    if (window.empty() || window.front().id != PlanIdAt(at)) StopRun("the run's plan is not as it was committed");
  }
  const JournalEntry& row = window[at - windowFrom];
  return row.id == PlanIdAt(at) ? &row : nullptr;
}

// The plan's entry of a change or deletion about to be made, when the plan holds it with these
// very bytes (0: not planned so, and the caller enters it on its own). The walk goes in the
// plan's order, the order of the names: the entries of names before this one were passed
// without being made (their users were decided otherwise, or are gone), and so is the plan's
// entry of this user when it differs. Status and the tree links are not compared: the run's own
// deletions of neighbours move them between the plan and the change, and the plan's entry keeps
// them as the plan read them.
int64_t ClaimPlanned(EntryKind kind, std::string_view name, uint32_t recordNo, const uint8_t* before,
                     size_t beforeSize, const uint8_t* more, size_t moreSize, std::string_view note = {}) {
  if (!planCommitted || undoPlanSize != 0 || db == nullptr || readOnly || before == nullptr ||
      beforeSize < hostdata::kMinUserRecordSize) {
    return 0;
  }
  const std::string utf8 = platform::Cp437ToUtf8(name);
  for (;;) {
    const JournalEntry* p = PlannedAt(planNext);
    if (p == nullptr) return 0;
    // The plan's next entry is of a user after this one: this user is not in the plan.
    const uint8_t order = p->before.size() >= hostdata::kMinUserRecordSize
                              ? hostdata::CompareUserName(before, p->before.data())
                              : uint8_t{2};
    if (order == 0) return 0;
    planNext += 1;
    if (order == 2 || p->recordNo != recordNo) {
      planSkipped.push_back(p->id);
      continue;
    }
    const bool deletion = kind == EntryKind::kDelete;
    if (p->kind != kind || p->user != utf8 || p->note != note ||
        !SameBytes(p->before, before, beforeSize, hostdata::kTreeFieldsEnd) ||
        !SameBytes(deletion ? p->aliasBefore : p->after, more, moreSize, deletion ? hostdata::kTreeFieldsEnd : 0)) {
      planSkipped.push_back(p->id);
      return 0;
    }
    const int64_t id = p->id;
    if (planNext - planNextStored >= kPassBatch) {
      Step(kBegin);
      StoreSettlements();
      StorePlanProgress();
      Step(kCommit);
    }
    return id;
  }
}

bool Planning() { return db != nullptr && !readOnly && runId != 0 && !planCommitted && undoPlanSize == 0; }

// The name's bytes, which order the plan's rows as the walk will meet them: a counted string
// compared byte by byte, a shorter prefix first, as SQLite compares blobs.
std::string_view NameKey(const std::vector<uint8_t>& record) {
  if (record.size() < hostdata::kUserNameOfs + 1 + hostdata::kNameCapacity) return {};
  const uint8_t length = std::min<uint8_t>(record[hostdata::kUserNameOfs], hostdata::kNameCapacity);
  return {reinterpret_cast<const char*>(record.data() + hostdata::kUserNameOfs + 1), length};
}

int64_t PlanEntry(EntryKind kind, const std::string& name, uint32_t recordNo, const std::vector<uint8_t>& before,
                  const std::vector<uint8_t>& more, uint32_t aliasNo = 0) {
  if (!Planning()) return 0;
  if (!planTransaction) {
    // The plan's commit is synced to the disk as well: one sync, and its entries outlast even a
    // crash of the machine.
    if (!Exec("PRAGMA synchronous=FULL")) StopRun(Reason());
    Step(kBegin);
    planTransaction = true;
    // The temporary table lives in a cache of its own, beside the journal's.
    if (!Exec("PRAGMA temp.cache_size=-1024") ||
        !Exec("CREATE TEMP TABLE IF NOT EXISTS plan_rows(name_key BLOB, kind TEXT, user TEXT, record_no INTEGER,"
              " before BLOB, more BLOB, alias_no INTEGER)") ||
        !Exec("DELETE FROM temp.plan_rows")) {
      StopRun(Reason());
    }
  }
  sqlite3_stmt* insert = CachedQuery(
      "INSERT INTO temp.plan_rows(name_key, kind, user, record_no, before, more, alias_no)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (insert == nullptr) StopRun(Reason());
  const std::string_view key = NameKey(before);
  sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  BindLyingText(insert, 2, EntryKindText(kind));
  const std::string user = platform::Cp437ToUtf8(name);
  BindLyingText(insert, 3, user);
  sqlite3_bind_int64(insert, 4, recordNo);
  BindBlob(insert, 5, before.empty() ? nullptr : before.data(), before.size());
  BindBlob(insert, 6, more.empty() ? nullptr : more.data(), more.size());
  if (aliasNo != 0) sqlite3_bind_int64(insert, 7, aliasNo);
  StepOrStop(insert);
  ++runPlanRows;
  return sqlite3_last_insert_rowid(db);
}

// A record's change, deletion or undo about to be made: the plan's entry of it when the plan holds
// it so, else an entry of its own.
int64_t EnterRecordEntry(EntryKind kind, std::string_view name, uint32_t recordNo, const uint8_t* before,
                         size_t beforeSize, const uint8_t* more, size_t moreSize, int64_t undoes = 0,
                         std::string_view note = {}) {
  if (const int64_t planned = ClaimPlanned(kind, name, recordNo, before, beforeSize, more, moreSize, note)) {
    return planned;
  }
  return InsertEntry(RecordEntryFields(kind, name, recordNo, before, beforeSize, more, moreSize, undoes, note));
}

}  // namespace

namespace journal_internal {

void AbandonOpenPlan() {
  if (planTransaction && db != nullptr && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (planTransaction && db != nullptr) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  planTransaction = false;
}

void ClearPlan() {
  AbandonOpenPlan();
  settlementsPending.clear();
  undoPlanFirst = 0;
  undoPlanSize = 0;
  runPlanRows = 0;
  runPlanFirst = 0;
  runPlanSize = 0;
  window.clear();
  windowFrom = 0;
  planCommitted = false;
  planNext = planNextStored = 0;
  planSkipped.clear();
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


}  // namespace journal_internal

void PlanJournalChange(std::string name, uint32_t recordNo, std::vector<uint8_t> before, std::vector<uint8_t> after) {
  PlanEntry(EntryKind::kChange, name, recordNo, before, after);
}

int64_t PlanJournalDelete(std::string name, uint32_t recordNo, std::vector<uint8_t> before,
                          std::vector<uint8_t> aliasBefore, uint32_t aliasNo) {
  return PlanEntry(EntryKind::kDelete, name, recordNo, before, aliasBefore, aliasBefore.empty() ? 0 : aliasNo);
}

void PlanJournalAlias(int64_t planRow, const std::vector<uint8_t>& aliasBefore, uint32_t aliasNo) {
  if (!Planning() || !planTransaction || planRow == 0 || aliasBefore.empty()) return;
  sqlite3_stmt* update = CachedQuery("UPDATE temp.plan_rows SET more = ?2, alias_no = ?3 WHERE rowid = ?1");
  if (update == nullptr) StopRun(Reason());
  sqlite3_bind_int64(update, 1, planRow);
  BindBlob(update, 2, aliasBefore.data(), aliasBefore.size());
  sqlite3_bind_int64(update, 3, aliasNo);
  StepOrStop(update);
}

const std::vector<uint8_t>* PlannedAliasRecord(const uint8_t* user, uint32_t recordNo, uint32_t& aliasNo) {
  aliasNo = 0;
  if (!planCommitted || undoPlanSize != 0 || db == nullptr || readOnly) return nullptr;
  // The entries of names before this one are still ahead of the walk's claim: looked past here.
  for (size_t at = planNext;; ++at) {
    const JournalEntry* p = PlannedAt(at);
    if (p == nullptr || p->before.size() < hostdata::kMinUserRecordSize) return nullptr;
    const uint8_t order = hostdata::CompareUserName(user, p->before.data());
    if (order == 0) return nullptr;
    if (order == 1 && p->recordNo == recordNo) {
      if (p->kind != EntryKind::kDelete || p->aliasNo == 0 || p->aliasBefore.empty()) return nullptr;
      aliasNo = p->aliasNo;
      return &p->aliasBefore;
    }
  }
}

void CommitJournalPlan() {
  if (db == nullptr || readOnly || runId == 0 || planCommitted || !planTransaction) return;
  // In the walk's order; the rows of one name (there is only one, in a sound tree) as planned.
  sqlite3_stmt* copy = CachedQuery(
      "INSERT INTO entries(run, day, time, user, kind, record_no, before, after, alias_before, planned, alias_no)"
      " SELECT ?1, ?2, ?3, user, kind, record_no, before, CASE WHEN kind = 'change' THEN more END,"
      " CASE WHEN kind = 'delete' THEN more END, 1, alias_no FROM temp.plan_rows ORDER BY name_key, rowid");
  if (copy == nullptr) StopRun(Reason());
  // Ordering the rows takes memory as large as the journal's cache, beside the cache itself: both
  // are halved while the plan is copied.
  if (!Exec("PRAGMA main.cache_size=-2048")) StopRun(Reason());
  sqlite3_bind_int64(copy, 1, runId);
  sqlite3_bind_int(copy, 2, runDay);
  const std::string time = ClockText();
  BindLyingText(copy, 3, time);
  StepOrStop(copy);
  const size_t copied = static_cast<size_t>(sqlite3_changes(db));
  const int64_t last = sqlite3_last_insert_rowid(db);
  if (copied != runPlanRows || !Exec("DELETE FROM temp.plan_rows")) StopRun(Reason());
  Step(kCommit);
  planTransaction = false;
  if (!Exec("PRAGMA synchronous=NORMAL") || !Exec("PRAGMA main.cache_size=-4096")) StopRun(Reason());
  sqlite3_db_release_memory(db);
  planCommitted = true;
  runPlanSize = copied;
  runPlanFirst = last - static_cast<int64_t>(copied) + 1;
}

int64_t JournalChange(std::string_view name, uint32_t recordNo, const uint8_t* before, size_t recordSize,
                      const uint8_t* after) {
  return EnterRecordEntry(EntryKind::kChange, name, recordNo, before, recordSize, after, hostdata::kAccessWriteSize);
}

int64_t JournalDelete(std::string_view name, uint32_t recordNo, const uint8_t* before, size_t recordSize,
                      const uint8_t* aliasBefore, size_t aliasSize) {
  return EnterRecordEntry(EntryKind::kDelete, name, recordNo, before, recordSize, aliasBefore, aliasSize);
}

void BeginUndoPlan() {
  if (db == nullptr || readOnly || runId == 0) return;
  ClearPlan();
  // The plan's commit is synced to the disk as well, as a run's is.
  if (!Exec("PRAGMA synchronous=FULL")) StopRun(Reason());
  Step(kBegin);
  planTransaction = true;
  undoPlanTime = ClockText();
}

namespace {

// Runs one of the undo plan's copies, whose parameters 1 to 3 are the undo's run, day and time
// (the others bound by the caller): the rows it inserts follow each other, as the steps.
size_t CopyIntoUndoPlan(sqlite3_stmt* copy) {
  sqlite3_bind_int64(copy, 1, runId);
  sqlite3_bind_int(copy, 2, runDay);
  BindLyingText(copy, 3, undoPlanTime);
  StepOrStop(copy);
  const int64_t copied = sqlite3_changes64(db);
  if (copied <= 0) return 0;
  if (undoPlanSize == 0) undoPlanFirst = sqlite3_last_insert_rowid(db) - copied + 1;
  undoPlanSize += static_cast<size_t>(copied);
  return static_cast<size_t>(copied);
}

// The entry an undo's entry undoes.
int64_t EntryUndoneBy(int64_t undoEntry) {
  sqlite3_stmt* query = CachedQuery("SELECT undoes FROM entries WHERE id = ?1");
  if (query == nullptr) StopRun(Reason());
  sqlite3_bind_int64(query, 1, undoEntry);
  const int64_t undoes = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int64(query, 0) : 0;
  sqlite3_reset(query);
  if (undoes == 0) StopRun(Reason());
  return undoes;
}

sqlite3_stmt* UndoPlanCopy(const std::string& sql) {
  sqlite3_stmt* copy = CachedQuery(sql);
  if (copy == nullptr) StopRun(Reason());
  return copy;
}

}  // namespace

void PlanUndoRestores(const int64_t* ids, size_t count, size_t recordSize) {
  if (db == nullptr || readOnly || runId == 0 || count == 0) return;
  // A restore's entry as PutBack enters it, but for its bytes: the record it writes back is the
  // deletion's before (journal.h).
  sqlite3_stmt* copy = UndoPlanCopy(
      "INSERT INTO entries(run, day, time, user, kind, undoes, note, planned)"
      " SELECT ?1, ?2, ?3, e.user, 'undo', e.id, 'Restored', 1"
      " FROM json_each(?4) AS j CROSS JOIN entries AS e ON e.id = j.value"
      " WHERE e.kind = 'delete' AND length(e.before) = ?5 ORDER BY j.key");
  const std::string list = IdList(ids, count);
  BindLyingText(copy, 4, list);
  sqlite3_bind_int64(copy, 5, static_cast<int64_t>(recordSize));
  CopyIntoUndoPlan(copy);
}

void PlanUndoChanges(int64_t run, std::string_view name, size_t recordSize) {
  if (db == nullptr || readOnly || runId == 0) return;
  // A change back's entry as ChangeBack enters it when the user is as the run left the record,
  // but for its bytes, which follow from the change's (journal.h). A batch at a time, after the
  // last change copied: a copy of entries into their own table is made whole before it is
  // inserted.
  const std::string size = std::to_string(hostdata::kAccessWriteSize);
  sqlite3_stmt* copy = UndoPlanCopy(
      "INSERT INTO entries(run, day, time, user, kind, record_no, undoes, note, planned)"
      " SELECT ?1, ?2, ?3, e.user, 'undo', nullif(e.record_no, 0), e.id, 'Changed back', 1 FROM entries AS e"
      " WHERE e.run = ?4 AND e.kind = 'change' AND length(e.before) = ?5 AND length(e.after) = " + size +
      " AND e.id > ?7" + (name.empty() ? "" : " AND e.user = ?6 COLLATE NOCASE") + " ORDER BY e.id LIMIT " +
      std::to_string(kEntryBatch));
  const std::string utf8 = platform::Cp437ToUtf8(name);
  for (int64_t after = 0;;) {
    sqlite3_bind_int64(copy, 4, run);
    sqlite3_bind_int64(copy, 5, static_cast<int64_t>(recordSize));
    if (!name.empty()) BindLyingText(copy, 6, utf8);
    sqlite3_bind_int64(copy, 7, after);
    const size_t copied = CopyIntoUndoPlan(copy);
    if (copied < kEntryBatch) break;
    after = EntryUndoneBy(undoPlanFirst + static_cast<int64_t>(undoPlanSize) - 1);   // the last change copied
  }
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
  planTransaction = false;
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

}  // namespace run
