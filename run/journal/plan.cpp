// The journal's plan: what the counting walk found, or what an undo means to do, committed in one
// transaction before the first change, and the walk's progress through it.
#include "run/journal/internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "hostdata/name_tree.h"
#include "hostdata/user_file.h"
#include "platform/cp437.h"

namespace run {

namespace {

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

}  // namespace

namespace journal_internal {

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

void BeginUndoPlan() {
  if (db == nullptr || readOnly || runId == 0) return;
  ClearPlan();
  // The plan's commit is synced to the disk as well, as a run's is.
  if (!Exec("PRAGMA synchronous=FULL")) StopRun(Reason());
  Step(kBegin);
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
