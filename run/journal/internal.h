// What the journal's own files share and nothing else sees: the one connection, the run it
// belongs to, the prepared statements, and the steps of writing and reading rows. The journal's
// public face is run/journal.h.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/journal.h"

namespace run::journal_internal {

// The connection, and the run that writes through it (runId 0: none).
extern sqlite3* db;
extern bool readOnly;
extern std::string failureLine;
extern std::string journalPath;
extern int64_t runId;
extern bool runEnded;
extern int32_t runDay;
// Whether the entries table has the plan's columns (a journal written before them has not; it is
// read as one without plans).
extern bool planColumns;
// At the program's end a failure to write can only be left as it is.
extern bool closing;
extern JournalCounts (*countsSource)();

enum Statement {
  kInsertRun, kEndRun, kPruneEntries, kPruneRuns, kInsertEntry, kInsertPlanned, kSetNote, kSetSettled, kSetPassed,
  kDeleteEntry, kDeleteUnreached, kDeleteRange, kBegin, kCommit, kSettleRun, kSetIntent, kStatementCount
};
extern sqlite3_stmt* statements[kStatementCount];

// "2026-12-22 23:59:02" and its time alone.
std::string DateTimeText();
std::string ClockText();
bool Exists(const std::string& path);

// The reason SQLite gives for the last failure; the journal's line of a failure, naming the file.
std::string Reason();
void SetFailure(const std::string& reason);
// A write of a run that could not be made: the run stops here, before the change it was for.
void StopRun(const std::string& reason);

bool Exec(const char* sql);
void BindText(sqlite3_stmt* statement, int column, std::string_view text);
void BindLyingText(sqlite3_stmt* statement, int column, std::string_view text);
void BindBlob(sqlite3_stmt* statement, int column, const uint8_t* bytes, size_t size);
// Runs a statement that returns no rows, in a transaction of its own (autocommit).
bool StepOrStop(sqlite3_stmt* statement);
void Step(Statement which);
bool HasColumn(const char* table, const char* column);
std::string ColumnText(sqlite3_stmt* statement, int column);
std::vector<uint8_t> ColumnBlob(sqlite3_stmt* statement, int column);
// The prepared statement of sql, prepared on first use (nullptr, with the reason kept, when it
// cannot be).
sqlite3_stmt* CachedQuery(const std::string& sql);

// The run's end at any end of the program (an exit step).
void CloseJournalStep();

// A plan whose transaction is still open is given up whole (a run the limit stops, an end of the
// program while it is made), before any other write.
void AbandonOpenPlan();
// The plan's state: cleared, its progress stored, its end stored (all in the open transaction).
void ClearPlan();
bool PlanProgressPending();
void StorePlanProgress();
void StorePlanEnd();

// The bytes of the name in a user record, which order the users as the walk meets them (a
// counted string compared byte by byte, a shorter prefix first, as SQLite compares blobs): an
// entry's name_key. Empty when the record is too short to hold a name.
std::string_view NameKeyOf(const uint8_t* record, size_t size);

// An entry's fields, as its row holds them.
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
EntryFields RecordEntryFields(EntryKind kind, std::string_view name, uint32_t recordNo, const uint8_t* before,
                              size_t beforeSize, const uint8_t* more, size_t moreSize, int64_t undoes,
                              std::string_view note);
// The entry's row in the open transaction; an entry committed before the call returns.
int64_t InsertRow(const EntryFields& e);
int64_t InsertEntry(const EntryFields& e);

// Settlements waiting for the run's next commit: confirmations of messages stored, and what the
// run found of a cut-off run's entries.
struct PendingSettlement : EntrySettlement {
  bool byOther = false;   // an entry of another run: settled_by is this run
};
extern std::vector<PendingSettlement> settlementsPending;
void StoreSettlements();
void CommitSettlements();
void QueueSettlement(const EntrySettlement& settlement, bool byOther);

// The entry at a row of a query of entries: the record columns first (id, run, user, kind,
// record_no, before, after, alias_before, whether only planned: 0..8), then for the whole entry
// the rest, alias_no last (22).
JournalEntry EntryOfRow(sqlite3_stmt* query, EntryParts parts);
// Entries' ids as a JSON array, "[12,14,15]", for a query's json_each: a list of any length in
// one parameter.
std::string IdList(const int64_t* ids, size_t count);

// Runs a query of entries with one integer and one text parameter (either may be unused), at
// most limit rows (0: all), in the order they were made (else as found).
std::vector<JournalEntry> QueryEntries(const std::string& where, int64_t number, std::string_view text,
                                       int64_t third = 0, size_t limit = 0, EntryParts parts = EntryParts::kWhole,
                                       bool ordered = true);

}  // namespace run::journal_internal
