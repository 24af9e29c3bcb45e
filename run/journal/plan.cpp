// The journal's plan: what the planning pass found, or what an undo means to do, committed in one
// transaction before the first change, and the walk's progress through it.
#include "run/journal/internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hostdata/name_tree.h"
#include "hostdata/user_file.h"
#include "platform/cp437.h"

namespace run {

namespace {

// ---- The plan (see journal.h): the changes and deletions the planning pass found, or what an
// undo means to do. Neither is held here: both are rows of GLENTARO.DB, in one transaction while
// they are made, their ids following each other once committed (the k-th row's is first + k).
//
// An undo's rows are in the order the undo goes, and it tells its progress by the step it came
// to. The run's rows are in the order the planning pass met the users (USER.SL2's own, as a
// rule), and the walk meets them in the order of their names and never reads them back: what is
// held here of each row is a check of what it holds (below) and what became of it, nine bytes
// a row, and which records have one (a bit per record).
constexpr size_t npos() { return static_cast<size_t>(-1); }

bool planTransaction = false;       // a plan's transaction is open (not yet committed)
bool planCommitted = false;
std::string planTime;               // the time of the plan: its rows' time
std::string undoPlanTime;
// An undo's plan: its entries go to GLENTARO.DB as the undo reads the run's (BeginUndoPlan).
int64_t undoPlanFirst = 0;
size_t undoPlanSize = 0;
size_t planNext = 0;                // the first step of the undo's plan it has not passed
size_t planNextStored = 0;          // planNext as GLENTARO.DB knows it
std::vector<int64_t> planSkipped;   // passed without being made, not yet dropped from GLENTARO.DB

// The run's plan: its first id and its rows. Rows whose record numbers rise (the pass read the
// file in its order) are found by a bit per record number and, once committed, the count of rows
// before each 64 of them; others (the pass walked the tree) by each row's record number and the
// rows in the order of their record numbers.
int64_t runPlanFirst = 0;
size_t planRows = 0;
uint32_t lastPlanRecord = 0;
std::vector<uint64_t> planBits;
std::vector<uint32_t> planRank;
std::vector<uint32_t> planRecords;
std::vector<uint32_t> planByRecord;
// A check of what each row holds (RowCheck), and where the alias record of each deletion that
// holds one was (by row, in the rows' order).
std::vector<uint64_t> planChecks;
std::vector<std::pair<uint32_t, uint32_t>> planAliasNos;
// What became of a row of the run's plan.
enum class RowState : uint8_t {
  kAhead,     // the walk has not met its user
  kMet,       // the walk is at its user, which may yet be changed or deleted under it
  kClaimed,   // made under the row (or about to be)
  kSkipped,   // met and decided otherwise: the row is dropped
};
std::vector<RowState> planStates;
size_t planMet = npos();            // the row of the user the walk is at
size_t metSinceStored = 0;          // rows met since GLENTARO.DB was told how far the walk came
// The name the walk has come to (the bytes of the counted name, which order the walk), and as
// GLENTARO.DB knows it.
std::string reachedName, reachedStored;

int64_t PlanIdAt(size_t at) {
  return (undoPlanSize != 0 ? undoPlanFirst : runPlanFirst) + static_cast<int64_t>(at);
}

// A 64-bit check of bytes (each span with its length), mixed as xxHash64 mixes them: four
// lanes, a word each in turn, folded together at the end. Two rows that differ are told apart
// but for a chance of one in 2^64.
class Check {
 public:
  explicit Check(uint64_t start) : v_{start + kPrime1 + kPrime2, start + kPrime2, start, start - kPrime1} {}
  Check& Add(const uint8_t* bytes, size_t size) {
    v_[0] = Round(v_[0], size);
    uint64_t v1 = v_[0], v2 = v_[1], v3 = v_[2], v4 = v_[3];
    for (; size >= 32; bytes += 32, size -= 32) {
      v1 = Round(v1, Load(bytes, 8));
      v2 = Round(v2, Load(bytes + 8, 8));
      v3 = Round(v3, Load(bytes + 16, 8));
      v4 = Round(v4, Load(bytes + 24, 8));
    }
    for (; size != 0; bytes += std::min<size_t>(size, 8), size -= std::min<size_t>(size, 8)) {
      v1 = Round(v1, Load(bytes, std::min<size_t>(size, 8)));
    }
    v_[0] = v1;
    v_[1] = v2;
    v_[2] = v3;
    v_[3] = v4;
    return *this;
  }
  uint64_t Value() const {
    uint64_t h = std::rotl(v_[0], 1) + std::rotl(v_[1], 7) + std::rotl(v_[2], 12) + std::rotl(v_[3], 18);
    for (uint64_t v : v_) h = (h ^ Round(0, v)) * kPrime1 + kPrime4;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    return h ^ (h >> 32);
  }

 private:
  static constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
  static constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
  static constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
  static constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
  static uint64_t Load(const uint8_t* bytes, size_t size) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, size);
    return word;
  }
  static uint64_t Round(uint64_t lane, uint64_t word) { return std::rotl(lane + word * kPrime2, 31) * kPrime1; }
  uint64_t v_[4];
};

// What a row of the plan is compared by when the walk makes its change or deletion: the kind,
// the name, the record before and the bytes a change writes or the alias record a deletion
// deletes (none: a span of its own), each record's Status and tree links aside (the run's own
// deletions of neighbours move them between the plan and the change, and the plan's entry keeps
// them as the plan read them).
uint64_t RowCheck(EntryKind kind, std::string_view name, const uint8_t* before, size_t beforeSize, const uint8_t* more,
                  size_t moreSize) {
  Check check(static_cast<uint64_t>(kind));
  check.Add(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  const size_t from = std::min<size_t>(beforeSize, hostdata::kTreeFieldsEnd);
  check.Add(before + from, beforeSize - from);
  const uint8_t hasMore = more != nullptr ? 1 : 0;
  check.Add(&hasMore, 1);
  if (more != nullptr) {
    const size_t moreFrom = kind == EntryKind::kDelete ? std::min<size_t>(moreSize, hostdata::kTreeFieldsEnd) : 0;
    check.Add(more + moreFrom, moreSize - moreFrom);
  }
  return check.Value();
}

}  // namespace

using namespace journal_internal;

namespace {

bool RunPlanCommitted() { return planCommitted && undoPlanSize == 0 && db != nullptr && !readOnly; }

// How many entries of the plan the walk passes before GLENTARO.DB is told (one small commit).
constexpr size_t kPassBatch = 128;

// The row of the run's plan of the user in record recordNo that the walk has not passed (npos:
// none).
size_t PlanRowOf(uint32_t recordNo) {
  if (planRecords.empty()) {
    const size_t word = recordNo / 64;
    if (word >= planBits.size()) return npos();
    const uint64_t bit = uint64_t{1} << (recordNo % 64);
    if ((planBits[word] & bit) == 0) return npos();
    const size_t row = planRank[word] + static_cast<size_t>(std::popcount(planBits[word] & (bit - 1)));
    return planStates[row] <= RowState::kMet ? row : npos();
  }
  const auto below = [](uint32_t row, uint32_t number) { return planRecords[row] < number; };
  for (auto at = std::lower_bound(planByRecord.begin(), planByRecord.end(), recordNo, below);
       at != planByRecord.end() && planRecords[*at] == recordNo; ++at) {
    if (planStates[*at] <= RowState::kMet) return *at;
  }
  return npos();
}

// Where the alias record of the row's deletion was (0: it holds none).
uint32_t PlannedAliasNoOf(size_t row) {
  const auto at = std::lower_bound(planAliasNos.begin(), planAliasNos.end(), std::make_pair(static_cast<uint32_t>(row), 0u));
  return at != planAliasNos.end() && at->first == row ? at->second : 0;
}

// Notes the record number of the plan's next row: a bit while they rise, else the number.
void NoteRecord(uint32_t recordNo) {
  if (planRecords.empty() && (planRows == 0 || recordNo > lastPlanRecord)) {
    if (planBits.size() <= recordNo / 64) planBits.resize(recordNo / 64 + 1, 0);
    planBits[recordNo / 64] |= uint64_t{1} << (recordNo % 64);
    lastPlanRecord = recordNo;
    return;
  }
  if (planRecords.empty()) {
    // The rows so far, in the order they were made: their bits in rising order.
    planRecords.reserve(planRows + 1);
    for (size_t word = 0; word < planBits.size(); ++word) {
      for (uint64_t bits = planBits[word]; bits != 0; bits &= bits - 1) {
        planRecords.push_back(static_cast<uint32_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
    std::vector<uint64_t>().swap(planBits);
  }
  planRecords.push_back(recordNo);
}

void SkipRow(size_t row) {
  planStates[row] = RowState::kSkipped;
  planSkipped.push_back(PlanIdAt(row));
}

// The walk's progress told to GLENTARO.DB in a small commit, once it has met kPassBatch rows.
void StoreProgressWhenDue() {
  if (metSinceStored < kPassBatch) return;
  Step(kBegin);
  StoreSettlements();
  StorePlanProgress();
  Step(kCommit);
}

// The walk is at the user in record recordNo (the plan's row of it, when it has one, is met).
// The row of the user it met before, unless made under it, was decided otherwise: dropped.
void MeetUser(const uint8_t* user, size_t size, uint32_t recordNo) {
  if (planMet != npos() && planStates[planMet] == RowState::kMet) SkipRow(planMet);
  planMet = npos();
  const std::string_view name = NameKeyOf(user, size);
  if (name > std::string_view(reachedName)) reachedName.assign(name);
  const size_t row = PlanRowOf(recordNo);
  if (row == npos() || planStates[row] != RowState::kAhead) return;
  planStates[row] = RowState::kMet;
  planMet = row;
  ++metSinceStored;
}

// The row of the plan of the user in record recordNo, met now unless the walk is at it already
// (npos: none the walk has not passed).
size_t MetRow(const uint8_t* user, size_t size, uint32_t recordNo) {
  if (planMet == npos() || PlanRowOf(recordNo) != planMet) {
    MeetUser(user, size, recordNo);
    StoreProgressWhenDue();
  }
  return planMet != npos() && planStates[planMet] == RowState::kMet ? planMet : npos();
}

// Whether the row holds this very change or deletion (more: the bytes a change writes, or the
// alias record a deletion deletes).
bool RowHolds(size_t row, EntryKind kind, std::string_view name, const uint8_t* before, size_t beforeSize,
              const uint8_t* more, size_t moreSize) {
  return planChecks[row] == RowCheck(kind, name, before, beforeSize, more, moreSize);
}

// The plan's entry of a change or deletion about to be made, when the plan holds it with these
// very bytes (0: not planned so, and the caller enters it on its own). The plan's row of this
// user is found by its record number; one that differs (a node changed the user in between) is
// dropped.
int64_t ClaimPlanned(EntryKind kind, std::string_view name, uint32_t recordNo, const uint8_t* before,
                     size_t beforeSize, const uint8_t* more, size_t moreSize, std::string_view note = {}) {
  if (!RunPlanCommitted() || before == nullptr || beforeSize < hostdata::kMinUserRecordSize) return 0;
  const size_t row = MetRow(before, beforeSize, recordNo);
  if (row == npos()) return 0;
  if (!note.empty() || !RowHolds(row, kind, name, before, beforeSize, more, moreSize)) {
    SkipRow(row);
    return 0;
  }
  planStates[row] = RowState::kClaimed;
  return PlanIdAt(row);
}

bool Planning() { return db != nullptr && !readOnly && runId != 0 && !planCommitted && undoPlanSize == 0; }

int64_t PlanEntry(EntryKind kind, const std::string& name, uint32_t recordNo, const std::vector<uint8_t>& before,
                  const std::vector<uint8_t>& more, uint32_t aliasNo = 0) {
  if (!Planning()) return 0;
  if (!planTransaction) {
    // The plan's commit is synced to the disk as well: one sync, and its entries outlast even a
    // crash of the machine.
    if (!Exec("PRAGMA synchronous=FULL")) StopRun(Reason());
    Step(kBegin);
    planTransaction = true;
    planTime = ClockText();
  }
  sqlite3_stmt* insert = statements[kInsertPlanned];
  sqlite3_bind_int64(insert, 1, runId);
  sqlite3_bind_int(insert, 2, runDay);
  BindLyingText(insert, 3, planTime);
  const std::string user = platform::Cp437ToUtf8(name);
  BindLyingText(insert, 4, user);
  BindLyingText(insert, 5, EntryKindText(kind));
  sqlite3_bind_int64(insert, 6, recordNo);
  BindBlob(insert, 7, before.empty() ? nullptr : before.data(), before.size());
  const uint8_t* moreBytes = more.empty() ? nullptr : more.data();
  BindBlob(insert, kind == EntryKind::kDelete ? 9 : 8, moreBytes, more.size());
  if (aliasNo != 0) sqlite3_bind_int64(insert, 10, aliasNo);
  const std::string_view key = NameKeyOf(before.data(), before.size());
  sqlite3_bind_blob(insert, 11, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  if (!StepOrStop(insert)) return 0;
  const int64_t id = sqlite3_last_insert_rowid(db);
  if (planRows == 0) runPlanFirst = id;
  // The rows follow each other: nothing else is entered while the plan is made.
  if (id != runPlanFirst + static_cast<int64_t>(planRows)) {
    StopRun("the run's plan is not as it was made");
    return 0;
  }
  NoteRecord(recordNo);
  planChecks.push_back(RowCheck(kind, name, before.data(), before.size(), moreBytes, more.size()));
  if (aliasNo != 0) planAliasNos.emplace_back(static_cast<uint32_t>(planRows), aliasNo);
  ++planRows;
  return id;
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

// The run's passed: the entry of the plan the walk has come to (an undo's, or the run's at its
// end), or the name it has come to (0 and name).
void StorePassed(int64_t entryId, std::string_view name = {}) {
  sqlite3_bind_int64(statements[kSetPassed], 1, runId);
  if (entryId != 0) sqlite3_bind_int64(statements[kSetPassed], 2, entryId);
  if (entryId == 0) sqlite3_bind_blob(statements[kSetPassed], 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  Step(kSetPassed);
}

// Drops the rows of the run's plan from..to (ids), in the open transaction.
void DropPlanRows(int64_t from, int64_t to) {
  sqlite3_bind_int64(statements[kDeleteRange], 1, runId);
  sqlite3_bind_int64(statements[kDeleteRange], 2, from);
  sqlite3_bind_int64(statements[kDeleteRange], 3, to);
  Step(kDeleteRange);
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
  runPlanFirst = 0;
  planRows = 0;
  lastPlanRecord = 0;
  std::vector<uint32_t>().swap(planRecords);
  std::vector<uint32_t>().swap(planByRecord);
  std::vector<uint64_t>().swap(planBits);
  std::vector<uint32_t>().swap(planRank);
  std::vector<uint64_t>().swap(planChecks);
  std::vector<std::pair<uint32_t, uint32_t>>().swap(planAliasNos);
  std::vector<RowState>().swap(planStates);
  planMet = npos();
  metSinceStored = 0;
  reachedName.clear();
  reachedStored.clear();
  planCommitted = false;
  planNext = planNextStored = 0;
  planSkipped.clear();
}

// Tells GLENTARO.DB how far the walk has come through the plan, in the open transaction: the
// entries it passed without making them are dropped, and the run's passed is the last step of
// an undo's plan passed, or the name the run's walk has come to. An entry of the plan up to
// there stands as any entry does: committed before its change, which may or may not have
// reached the host file.
void StorePlanProgress() {
  for (int64_t id : planSkipped) {
    sqlite3_bind_int64(statements[kDeleteEntry], 1, id);
    Step(kDeleteEntry);
  }
  planSkipped.clear();
  if (undoPlanSize != 0) {
    if (planNext != planNextStored && planNext > 0) StorePassed(PlanIdAt(planNext - 1));
    planNextStored = planNext;
    return;
  }
  if (reachedName != reachedStored) StorePassed(0, reachedName);
  reachedStored = reachedName;
  metSinceStored = 0;
}

bool PlanProgressPending() {
  if (!planCommitted) return false;
  if (!planSkipped.empty()) return true;
  return undoPlanSize != 0 ? planNext != planNextStored : metSinceStored != 0;
}

// At the run's end, in the open transaction: the plan's entries the walk never came to, or
// passed without making them, are dropped, and every one left stands.
void StorePlanEnd() {
  StoreSettlements();
  if (!planCommitted) return;
  if (undoPlanSize != 0) {
    StorePlanProgress();
    sqlite3_bind_int64(statements[kDeleteUnreached], 1, runId);
    sqlite3_bind_int64(statements[kDeleteUnreached], 2, planNext > 0 ? PlanIdAt(planNext - 1) : 0);
    Step(kDeleteUnreached);
    StorePassed(PlanIdAt(undoPlanSize - 1));
  } else {
    planSkipped.clear();
    // The rows not made, a stretch of them at a time.
    for (size_t row = 0; row < planStates.size();) {
      if (planStates[row] == RowState::kClaimed) {
        ++row;
        continue;
      }
      size_t end = row + 1;
      while (end < planStates.size() && planStates[end] != RowState::kClaimed) ++end;
      DropPlanRows(PlanIdAt(row), PlanIdAt(end - 1));
      row = end;
    }
    if (!planStates.empty()) StorePassed(PlanIdAt(planStates.size() - 1));
  }
  ClearPlan();
}

}  // namespace journal_internal

void PlanJournalChange(const std::string& name, uint32_t recordNo, const std::vector<uint8_t>& before,
                       const std::vector<uint8_t>& after) {
  PlanEntry(EntryKind::kChange, name, recordNo, before, after);
}

void PlanJournalDelete(const std::string& name, uint32_t recordNo, const std::vector<uint8_t>& before,
                       const std::vector<uint8_t>& aliasBefore, uint32_t aliasNo) {
  PlanEntry(EntryKind::kDelete, name, recordNo, before, aliasBefore, aliasBefore.empty() ? 0 : aliasNo);
}

void JournalWalkMeets(const uint8_t* user, size_t size, uint32_t recordNo) {
  if (!RunPlanCommitted()) return;
  MeetUser(user, size, recordNo);
  StoreProgressWhenDue();
}

uint32_t PlannedAliasNo(const uint8_t* user, size_t size, uint32_t recordNo) {
  if (!RunPlanCommitted()) return 0;
  const size_t row = MetRow(user, size, recordNo);
  return row == npos() ? 0 : PlannedAliasNoOf(row);
}

bool PlanHoldsDeletion(std::string_view name, uint32_t recordNo, const uint8_t* before, size_t recordSize,
                       const uint8_t* aliasBefore, size_t aliasSize) {
  if (!RunPlanCommitted()) return false;
  const size_t row = MetRow(before, recordSize, recordNo);
  return row != npos() && RowHolds(row, EntryKind::kDelete, name, before, recordSize, aliasBefore, aliasSize);
}

void CommitJournalPlan() {
  if (db == nullptr || readOnly || runId == 0 || planCommitted || !planTransaction) return;
  Step(kCommit);
  planTransaction = false;
  if (!Exec("PRAGMA synchronous=NORMAL")) StopRun(Reason());
  sqlite3_db_release_memory(db);
  planCommitted = true;
  planStates.assign(planRows, RowState::kAhead);
  if (planRecords.empty()) {
    // In the file's order: the rows before each 64 record numbers.
    planRank.resize(planBits.size());
    uint32_t rows = 0;
    for (size_t word = 0; word < planBits.size(); ++word) {
      planRank[word] = rows;
      rows += static_cast<uint32_t>(std::popcount(planBits[word]));
    }
    return;
  }
  // Made by a walk of the tree, in the order of the names: the rows in the order of their record
  // numbers, beside them.
  planByRecord.resize(planRecords.size());
  for (size_t row = 0; row < planByRecord.size(); ++row) planByRecord[row] = static_cast<uint32_t>(row);
  std::stable_sort(planByRecord.begin(), planByRecord.end(),
                   [](uint32_t a, uint32_t b) { return planRecords[a] < planRecords[b]; });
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

sqlite3_stmt* UndoPlanCopy(const std::string& sql) {
  sqlite3_stmt* copy = CachedQuery(sql);
  if (copy == nullptr) StopRun(Reason());
  return copy;
}

}  // namespace

void PlanUndoSteps(EntryKind kind, const int64_t* ids, size_t count, size_t recordSize) {
  if (db == nullptr || readOnly || runId == 0 || count == 0) return;
  // A change back's entry as ChangeBack enters it when the user is as the run left the record,
  // and a restore's as PutBack enters it, but for their bytes, which follow from the undone
  // entry's (journal.h).
  const std::string size = std::to_string(hostdata::kAccessWriteSize);
  sqlite3_stmt* copy = UndoPlanCopy(
      kind == EntryKind::kDelete
          ? "INSERT INTO entries(run, day, time, user, kind, undoes, note, planned)"
            " SELECT ?1, ?2, ?3, e.user, 'undo', e.id, 'Restored', 1"
            " FROM json_each(?4) AS j CROSS JOIN entries AS e ON e.id = j.value"
            " WHERE e.kind = 'delete' AND length(e.before) = ?5 ORDER BY j.key"
          : "INSERT INTO entries(run, day, time, user, kind, record_no, undoes, note, planned)"
            " SELECT ?1, ?2, ?3, e.user, 'undo', nullif(e.record_no, 0), e.id, 'Changed back', 1"
            " FROM json_each(?4) AS j CROSS JOIN entries AS e ON e.id = j.value"
            " WHERE e.kind = 'change' AND length(e.before) = ?5 AND length(e.after) = " + size + " ORDER BY j.key");
  const std::string list = IdList(ids, count);
  BindLyingText(copy, 4, list);
  sqlite3_bind_int64(copy, 5, static_cast<int64_t>(recordSize));
  CopyIntoUndoPlan(copy);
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
