// The journal's entries: each change, deletion, notice and report entered before it is made, their
// settlements, and the entries read back.
#include "run/journal/internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>

#include "hostdata/dates.h"
#include "hostdata/user_file.h"
#include "platform/cp437.h"
#include "run/journal/check.h"

namespace run {

namespace journal_internal {

std::vector<PendingSettlement> settlementsPending;

}  // namespace journal_internal

using namespace journal_internal;

namespace {

// How many confirmations wait at most for the run's next commit.
constexpr size_t kConfirmBatch = 128;

// The records first, in the order both kinds of query read them (EntryParts).
constexpr const char* kRecordColumns = "e.id, e.run, e.user, e.kind, e.record_no, e.before, e.after, e.alias_before";
constexpr const char* kEntryColumns = "e.time, e.days, e.base, e.message, e.undoes, e.note";
// Whether an entry of a run's plan is still only planned: the run never said it came to it. A run
// tells the name its walk has come to (its plan in the order the planning pass met the users),
// or the last entry of its plan it came to (an undo, a run at its end, and every run of a journal
// written before the names were kept: its plan in the walk's order).
constexpr const char* kUnconfirmedById = "e.planned = 1 AND e.id > coalesce(r.passed, 0)";
constexpr const char* kUnconfirmedColumn =
    "e.planned = 1 AND CASE WHEN r.passed_name IS NULL THEN e.id > coalesce(r.passed, 0)"
    " ELSE e.name_key IS NULL OR e.name_key > r.passed_name END";
constexpr const char* kSettleColumns = "e.settled, e.mail_after, e.notice_file, e.for_run, e.posting_intent";

// How many entries an EntryReader reads at a time.
constexpr size_t kReaderBatch = 256;

// The stored text of each EntryKind, in its order; kOther's "?" is only ever shown, never stored.
constexpr std::string_view kEntryKindText[] = {"change", "delete", "notice", "report", "undo", "alias", "test", "?"};
static_assert(std::size(kEntryKindText) == static_cast<size_t>(EntryKind::kOther) + 1);

// The query of entries (with whether each is only planned, and for the whole entry the run's
// kind) that where picks, at most limit of them (0: all), in the order they were made (ordered)
// or as found.
std::string EntryQuery(const std::string& where, size_t limit, EntryParts parts, bool ordered) {
  const char* unconfirmed = !planColumns                         ? "0"
                            : HasColumn("runs", "passed_name") && HasColumn("entries", "name_key") ? kUnconfirmedColumn
                                                                                              : kUnconfirmedById;
  std::string columns = std::string(kRecordColumns) + ", " + unconfirmed;
  if (parts == EntryParts::kWhole) {
    columns += std::string(", ") + kEntryColumns + ", r.kind, e.day, " +
               (HasColumn("entries", "posting_intent") ? kSettleColumns : "NULL, NULL, NULL, NULL, NULL") + ", " +
               (HasColumn("entries", "alias_no") ? "e.alias_no" : "NULL");
  }
  return "SELECT " + columns + " FROM entries e LEFT JOIN runs r ON r.id = e.run WHERE " + where +
         (ordered ? " ORDER BY e.run, e.id" : "") + (limit != 0 ? " LIMIT " + std::to_string(limit) : std::string());
}


// An entry of the user or addressee's, with its note.
EntryFields EntryOf(EntryKind kind, std::string_view user, std::string_view note) {
  EntryFields e;
  e.kind = kind;
  e.user = user;
  e.note = note;
  return e;
}

// A notice's entry: what is about to be mailed, and where the rerun would find it.
EntryFields NoticeFields(std::string_view name, int16_t days, std::string_view base, std::string_view noticeFile,
                         int32_t mailAfter, std::string_view note) {
  EntryFields e = EntryOf(EntryKind::kNotice, name, note);
  e.hasDays = true;
  e.days = days;
  e.base = base;
  e.noticeFile = noticeFile;
  e.mailAfter = mailAfter;
  return e;
}

}  // namespace

namespace journal_internal {

JournalEntry EntryOfRow(sqlite3_stmt* query, EntryParts parts) {
  JournalEntry e;
  e.id = sqlite3_column_int64(query, 0);
  e.run = sqlite3_column_int64(query, 1);
  e.user = ColumnText(query, 2);
  e.kind = EntryKindOf(ColumnText(query, 3));
  e.recordNo = static_cast<uint32_t>(sqlite3_column_int64(query, 4));
  e.before = ColumnBlob(query, 5);
  e.after = ColumnBlob(query, 6);
  e.aliasBefore = ColumnBlob(query, 7);
  e.unconfirmed = sqlite3_column_int(query, 8) != 0;
  if (parts == EntryParts::kRecords) return e;
  e.time = ColumnText(query, 9);
  e.days = sqlite3_column_int(query, 10);
  e.base = ColumnText(query, 11);
  e.message = sqlite3_column_int64(query, 12);
  e.undoes = sqlite3_column_int64(query, 13);
  e.note = ColumnText(query, 14);
  e.runKind = ColumnText(query, 15);
  e.day = sqlite3_column_int(query, 16);
  if (sqlite3_column_type(query, 17) != SQLITE_NULL) {
    e.settled = sqlite3_column_int(query, 17) != 0 ? Settled::kDone : Settled::kNotDone;
  }
  e.mailAfter = sqlite3_column_int(query, 18);
  e.noticeFile = ColumnText(query, 19);
  e.forRun = sqlite3_column_int64(query, 20);
  const auto* intent = static_cast<const char*>(sqlite3_column_blob(query, 21));
  if (intent != nullptr) e.postingIntent.assign(intent, static_cast<size_t>(sqlite3_column_bytes(query, 21)));
  e.aliasNo = static_cast<uint32_t>(sqlite3_column_int64(query, 22));
  return e;
}

std::string_view NameKeyOf(const uint8_t* record, size_t size) {
  if (record == nullptr || size < hostdata::kUserNameOfs + 1 + hostdata::kNameCapacity) return {};
  const uint8_t length = std::min<uint8_t>(record[hostdata::kUserNameOfs], hostdata::kNameCapacity);
  return {reinterpret_cast<const char*>(record + hostdata::kUserNameOfs + 1), length};
}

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
  // A change or deletion is found by its name's bytes too (RunEntriesByName).
  if (e.kind == EntryKind::kChange || e.kind == EntryKind::kDelete) {
    const std::string_view key = NameKeyOf(e.before, e.beforeSize);
    if (!key.empty()) sqlite3_bind_blob(insert, 19, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  }
  return StepOrStop(insert) ? sqlite3_last_insert_rowid(db) : 0;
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

std::string IdList(const int64_t* ids, size_t count) {
  std::string list = "[";
  for (size_t at = 0; at < count; ++at) {
    if (at != 0) list += ',';
    list += std::to_string(ids[at]);
  }
  return list + "]";
}

// Runs a query with one integer and one text parameter (either may be unused) and hands back its
// entries; a failure to read leaves the list as far as it got and the reason in failureLine.
std::vector<JournalEntry> QueryEntries(const std::string& where, int64_t number, std::string_view text,
                                       int64_t third, size_t limit, EntryParts parts, bool ordered) {
  std::vector<JournalEntry> entries;
  if (db == nullptr) return entries;
  sqlite3_stmt* query = CachedQuery(EntryQuery(where, limit, parts, ordered));
  if (query == nullptr) return entries;
  sqlite3_bind_int64(query, 1, number);
  const std::string utf8 = platform::Cp437ToUtf8(text);
  BindLyingText(query, 2, utf8);
  sqlite3_bind_int64(query, 3, third);
  int result;
  while ((result = sqlite3_step(query)) == SQLITE_ROW) entries.push_back(EntryOfRow(query, parts));
  if (result != SQLITE_DONE) SetFailure(Reason());
  sqlite3_reset(query);
  sqlite3_clear_bindings(query);
  return entries;
}

}  // namespace journal_internal

std::string_view EntryKindText(EntryKind kind) { return kEntryKindText[static_cast<size_t>(kind)]; }

EntryKind EntryKindOf(std::string_view text) {
  for (size_t at = 0; at < std::size(kEntryKindText); ++at) {
    if (kEntryKindText[at] == text) return static_cast<EntryKind>(at);
  }
  return EntryKind::kOther;
}

int64_t JournalNotice(std::string_view name, int16_t days, std::string_view base, std::string_view noticeFile,
                      int32_t mailAfter, std::string_view note) {
  return InsertEntry(NoticeFields(name, days, base, noticeFile, mailAfter, note));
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
std::vector<BatchNotice>* postingNotices = nullptr;

void SetIntent(int64_t entryId, const std::string& intent) {
  sqlite3_bind_int64(statements[kSetIntent], 1, entryId);
  sqlite3_bind_blob(statements[kSetIntent], 2, intent.data(), static_cast<int>(intent.size()), SQLITE_STATIC);
  Step(kSetIntent);
}

}  // namespace

void SetPostingEntry(int64_t entryId) { postingEntry = entryId; }
void SetPostingNotices(std::vector<BatchNotice>* notices) { postingNotices = notices; }

void KeepPostingIntent(size_t first, const std::vector<std::string>& intents, void*) {
  if (db == nullptr || readOnly || runId == 0) return;
  if (postingNotices == nullptr && (postingEntry == 0 || intents.empty() || intents.front().empty())) return;
  Step(kBegin);
  StoreSettlements();
  if (postingNotices != nullptr) {
    if (PlanProgressPending()) StorePlanProgress();
    for (size_t k = 0; k < intents.size() && first + k < postingNotices->size(); ++k) {
      BatchNotice& notice = (*postingNotices)[first + k];
      // An intent withdrawn ("") of a notice entered before is cleared.
      if (notice.entry != 0) {
        SetIntent(notice.entry, intents[k]);
        continue;
      }
      notice.entry = InsertRow(NoticeFields(notice.name, notice.days, "MAIL", notice.noticeFile, notice.mailAfter, {}));
      if (!intents[k].empty()) SetIntent(notice.entry, intents[k]);
    }
  } else {
    SetIntent(postingEntry, intents.front());
  }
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

void NoticesSentToday(std::set<std::pair<std::string, int16_t>>& sent) {
  sent.clear();
  if (db == nullptr) return;
  // Gone out: confirmed, or with no end recorded (a run that kept no settled column, or this
  // run's own, whose confirmation waits for its next commit). A journal without the settled
  // column yet (read only, before any run upgraded it) is asked by its note alone. Through the
  // runs of the day, which the entries' index by run finds.
  const std::string gone = HasColumn("entries", "settled")
                               ? " AND (settled = 1 OR (settled IS NULL AND (note IS NULL OR note <> 'not mailed')))"
                               : " AND (note IS NULL OR note <> 'not mailed')";
  const std::string text =
      "SELECT user, days FROM entries WHERE run IN (SELECT id FROM runs WHERE day = ?1) AND day = ?1"
      " AND kind = 'notice'" + gone;
  sqlite3_stmt* query = CachedQuery(text);
  int result = SQLITE_ERROR;
  if (query != nullptr) {
    sqlite3_bind_int(query, 1, runId != 0 ? runDay : hostdata::DayNumber(hostdata::Today()));
    while ((result = sqlite3_step(query)) == SQLITE_ROW) {
      std::string name;
      if (!platform::Utf8ToCp437(ColumnText(query, 0), name)) continue;
      sent.insert({name, static_cast<int16_t>(sqlite3_column_int(query, 1))});
    }
    sqlite3_reset(query);
  }
  // A run that cannot learn what went out today would mail it again: it stops.
  if (result != SQLITE_DONE && !readOnly) StopRun(Reason());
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

bool OpenRunEntries(EntryReader& reader, int64_t run, std::string_view name, std::vector<EntryKind> kinds,
                    EntryParts parts) {
  reader = EntryReader{};
  reader.parts = parts;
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
    reader.batch = QueryEntries(where, reader.run, reader.name, reader.lastId, kReaderBatch, reader.parts);
    reader.next = 0;
    reader.done = reader.batch.size() < kReaderBatch;
    if (reader.batch.empty()) return false;
    reader.lastId = reader.batch.back().id;
  }
  entry = std::move(reader.batch[reader.next++]);
  return true;
}

void FindEntries(const int64_t* ids, size_t count, std::vector<JournalEntry>& entries, EntryParts parts) {
  entries.assign(count, JournalEntry{});
  if (count == 0) return;
  std::vector<JournalEntry> found =
      QueryEntries("e.id IN (SELECT value FROM json_each(?2))", 0, IdList(ids, count), 0, 0, parts, false);
  // Each found goes where it was asked for (an id asked for twice gets its entry twice).
  std::vector<std::pair<int64_t, size_t>> asked;
  asked.reserve(count);
  for (size_t at = 0; at < count; ++at) asked.emplace_back(ids[at], at);
  std::sort(asked.begin(), asked.end());
  for (JournalEntry& e : found) {
    auto place = std::lower_bound(asked.begin(), asked.end(), std::make_pair(e.id, size_t{0}));
    for (; place != asked.end() && place->first == e.id; ++place) {
      const bool last = place + 1 == asked.end() || (place + 1)->first != e.id;
      entries[place->second] = last ? std::move(e) : e;
    }
  }
}

std::vector<JournalEntry> LaterEntries(std::string_view user, int64_t afterId) {
  // The index by user finds them; the name is compared exactly.
  return QueryEntries("e.user = ?2 AND e.id > ?1 AND e.run <> ?3", afterId, user, runId);
}

void RunRecordEntriesByName(int64_t run, std::string_view name, std::vector<int64_t>& changes,
                            std::vector<int64_t>& deletions) {
  changes.clear();
  deletions.clear();
  if (db == nullptr) return;
  sqlite3_stmt* query = nullptr;
  const std::string order = HasColumn("entries", "name_key") ? "name_key, user, id" : "user, id";
  const std::string sql = std::string("SELECT id, kind = 'delete' FROM entries WHERE run = ?1 AND kind IN ('change', 'delete')") +
                          (name.empty() ? "" : " AND user = ?2 COLLATE NOCASE") + " ORDER BY " + order;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) != SQLITE_OK) {
    SetFailure(Reason());
    return;
  }
  sqlite3_bind_int64(query, 1, run);
  BindText(query, 2, platform::Cp437ToUtf8(name));
  // The ordering takes memory as large as the page cache, beside the cache itself (and more of
  // it on disk): a small one serves it.
  int64_t cache = -4096;
  PragmaNumber(db, "PRAGMA cache_size", cache);
  Exec("PRAGMA cache_size=-1024");
  int result;
  while ((result = sqlite3_step(query)) == SQLITE_ROW) {
    (sqlite3_column_int(query, 1) != 0 ? deletions : changes).push_back(sqlite3_column_int64(query, 0));
  }
  if (result != SQLITE_DONE) SetFailure(Reason());
  sqlite3_finalize(query);
  Exec(("PRAGMA cache_size=" + std::to_string(cache)).c_str());
}

std::vector<JournalEntry> UserEntries(std::string_view name) { return QueryEntries("e.user = ?2 COLLATE NOCASE", 0, name); }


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
