// The journal GLENTARO.DB: every run and everything it did to the host's files, kept so that a
// run can be undone and a user's history read back, and so that no notice is mailed twice.
//
// GLENTARO.DB is an SQLite database beside GLENTARO.LOG (the current directory), in WAL mode.
// A run holds it exclusively from its start to its end (a second run at the same time finds it
// locked and changes nothing); the sqlite3 shell reads it before and after a run, not during
// one. Its tables:
//   runs     id, kind ("run", "undo" or "test"), day (DayNumber of the run's date), start, end, ended
//            (how it ended; NULL while running or when it was killed), switches, undoes (the
//            run an undo undid), visited, changed, deleted, mailed, failed, restored, passed
//            (the last entry of the run's plan that the run came to), settled_by (for a run
//            cut off by a kill: the run that settled what it left, see below), passed_name (the
//            name the run's walk came to through its plan, see below)
//   entries  id, run, day, time, user (the name in UTF-8), kind ("change", "delete", "notice",
//            "report", "undo", "alias", "test"), record_no, before (the whole USER.SL2 record
//            before), after (bytes 202..217 as written: access fields and Expiration), alias_before (the
//            first 256 bytes of the ALIAS.SL2 record), days (a notice's day count), base (the
//            subboard a message went to), message, undoes (the entry an undo entry undid), note,
//            planned (1: entered with the run's plan), settled (what became of it, below),
//            settled_by (the run that found that out, when not the entry's own), mail_after (a
//            notice's or report's base: every message numbered above it came after the entry),
//            notice_file (the notice file a notice mails, "A7.TXT"), for_run (a report that
//            carries the night of a run cut off by a kill: that run), posting_intent (what the
//            posting of the entry's message was about to write, see below), alias_no (a planned
//            deletion: the ALIAS.SL2 record its alias_before was read from), name_key (an entry of a
//            run's plan: the bytes of the user's name, code page 437)
//
// Intent, then the end. A notice or report entry says what is intended and what the next run
// needs to find the message as the host would (addressee, subject, the entry's day as the
// PostDate, and a number above mail_after); it counts as mailed only once confirmed: settled 1
// with the message's number. Confirmations are not committed one by one: they go with the
// run's next commit, at the latest every kConfirmBatch of them and at the run's end; a message
// stored but not yet confirmed when a kill came is found in the base by the next run. An
// "alias" entry is the deletion of an alias whose user a run cut off by a kill had deleted.
// Before its first write to the base a posting hands over what it is about to write (its
// intent, posting.h); it is kept with the entry of the message, committed before that write (the
// walk's notices go out in batches: their entries and intents in one commit, SetPostingNotices), and
// the next run hands it to RecoverPosting, before it looks for the message, when the entry was
// never settled: the message is then in the base whole, or not at all.
//
// Settling (Settled). settled is NULL while nobody knows the end (a run going on), 1 when the
// change, deletion or message is known to be in the host files, 0 when it is known not to be.
// A run that reaches its end settles its notices and reports itself and leaves its user
// entries NULL (each was made, or dropped). A run cut off by a kill keeps runs.ended NULL; the
// next run (or undo) settles each of its entries from what the host files show, under their
// locks, before that run writes to them (run/settle.h), and a run then finishes what is left
// and sets settled_by. The undo reads settled: an entry settled 0 was never made.
//
// Each entry is committed before the change it describes is made: a run killed at any moment
// (kill -9 included) has every change it made in the journal. An entry whose change never
// reached the host file is told apart by the host file's bytes.
//
// The plan. The pass that counts tonight's changes and deletions before anyone is changed (for
// the limit on mass action) enters every change and deletion it finds, all in one transaction,
// before the walk that makes them: planned = 1, time the time of the plan, name_key the bytes of
// the user's name, the entries in the order the pass met the users (USER.SL2's, as a rule), not
// the walk's. The walk that makes them decides again from what it reads, and reads the plan's
// entry of each user it meets back by the user's record number; a change or deletion the plan
// holds with the very same bytes is made under the plan's entry, and only one that differs (a
// node changed the user in between) gets an entry of its own, committed before it is made, with
// the plan's entry of the user dropped in the same commit. The walk meets the users in the order
// of their names, and tells GLENTARO.DB the name it has come to every 128 entries of the plan it
// met (runs.passed_name, in a small commit; the plan's entries of users it met without making
// them are dropped there), and at its end drops every entry it did not make (runs.passed is then
// the plan's last entry, and passed_name NULL). So a run that reached its end, normally or
// through a failure, holds just the entries of what it did, as if each had been entered at its
// change. Only a run killed outright keeps entries it had not come to: those of names after
// passed_name (with no passed_name, those with an id above passed: an undo's plan, and every run
// of a journal written before the names were kept) are "unconfirmed" (JournalEntry), shown as
// planned and undone only where the host file's bytes show their change. The entry of a user
// the walk never met although it passed the name (a node deleted the user in between) stands
// as one it came to, and the next run finds it as the host file shows it. An undo plans its own
// entries the same way (BeginUndoPlan), copying them from the run's within GLENTARO.DB instead
// of holding them, in the order it goes, and tells the last step it came to (passed).
//
// An undo's entries. An undo entry (kind "undo") names the entry it undoes (undoes) and holds, in
// before, the record as the undo found it (none for a restore) and, in after, what it writes (a
// change back: bytes 202..217; a restore: the whole record). An entry of the undo's plan that
// stands (planned = 1: the user was as the run left them) holds neither, since both are the
// undone entry's: a change back found that entry's before with its after at 202..217 (Status and
// the tree links as the run found them) and writes back that before's bytes 202..217; a restore
// writes that entry's before. Only an undo entry made on its own, for a user found otherwise,
// holds the bytes it found. (Journals written before this hold them in the planned entries too;
// nothing reads them but a person.) An undo made on a later day than its run outlives the run's
// entries by those days (older runs are dropped by their day): its planned entries then keep what
// it did, and no longer the bytes.
//
// Durability. WAL with synchronous=NORMAL: a commit is in the WAL file when the call returns, so
// the death of the process (kill -9) loses nothing committed. The plan's one commit is synced to
// the disk too (synchronous=FULL for that commit alone), so the entries of every planned change
// outlast even a crash of the machine. An entry committed on its own during the walk (a user
// decided again, a notice, an undo's entry) is synced only at the next checkpoint: a crash of the
// machine, not of the program, can lose the last of those while a host write of that moment,
// which the host does not sync either, survives. The database itself stays sound.

// Whose it is. GLENTARO.DB holds whole user records, so it is made with USER.SL2's permission
// bits and group (its WAL takes the database's), narrowed to them when found wider, and used
// through a link only of the directory's owner or root (platform/file_safety.h). Before a run
// writes anything to it, it must be our journal, stamped with our application_id and
// user_version (run/journal/check.h), and its pages sound (quick_check; integrity_check before
// an undo): anything else is refused as it stands, and the host files are left untouched.
//
// A write that fails is the program's failure (platform/failure.h), which ends the run before the
// change it was to describe: one line naming GLENTARO.DB and why, exit code 1, through the
// driver. So is a failure to fold the WAL into the database at the run's end: the night is then
// kept in GLENTARO.DB-wal, which the next run reads and folds in. After the program's failure
// (the journal's own or a host file's) nothing more is written, but the run's end that the exit
// steps write. A run keeps the entries
// of the last 400 days; older runs are dropped when a run starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace run {

constexpr const char* kJournalName = "GLENTARO.DB";
constexpr int32_t kJournalKeepDays = 400;

// Opens GLENTARO.DB (created when missing, with USER.SL2's permission bits) for a run and checks
// that it can be written, that it is our journal (run/journal/check.h) and that its pages are sound
// (quick_check). False with JournalFailureLine saying why; nothing is written then. A journal
// found wider than USER.SL2 is narrowed, with one line saying so (screen and log).
// wholeCheck: an undo, which trusts what the journal holds, has the whole of it checked in place
// of quick_check (integrity_check: every page, and every index against its table, since the
// undo finds a run's entries by the indexes), and then works in a small page cache (a few MiB
// serve it as well as a large one: the system keeps the file's pages; its memory stays flat).
bool OpenJournal(bool wholeCheck = false);
// Opens an existing GLENTARO.DB only to read it, creating and changing nothing (a dry run, the
// listings), with the same checks of what it is. True also when there is no journal
// (JournalIsOpen is then false).
bool OpenJournalReadOnly(bool wholeCheck = false);
bool JournalIsOpen();
// Whether the directory holds a journal (nothing is opened or made).
bool JournalExists();
void CloseJournal();
// "GLENTARO.DB: /srv/bbs/GLENTARO.DB: file is not a database".
const std::string& JournalFailureLine();
// For tests: the directory's journal is another file (nullptr: GLENTARO.DB again).
void SetJournalPath(const char* path);

// The run's row, with today's date and the switches as given; drops the runs older than 400
// days. undoes: the run an undo undoes (0 for a run).
void BeginJournalRun(std::string_view kind, std::string_view switches, int64_t undoes);
struct JournalCounts {
  uint32_t visited = 0, changed = 0, deleted = 0, mailed = 0, failed = 0, restored = 0;
};
// Ends the run's row and folds the night into GLENTARO.DB; a write that fails there is the
// program's failure, whose line says that the night is kept in the WAL.
void EndJournalRun(std::string_view ended, const JournalCounts& counts);
// What the run has done so far, for the end that the exit steps write (a fatal end, a signal).
void SetJournalCountsSource(JournalCounts (*source)());
int64_t JournalRunId();

// The plan: the changes and deletions the planning pass finds, in any order, written to
// GLENTARO.DB as they are found in one transaction that CommitJournalPlan commits (synced); of
// each only its record number, and later what became of it, is held in memory. A run the limit
// stops commits none. The bytes are the user's record before, and the bytes a
// change writes or the alias record before a deletion (empty: no alias record).
void PlanJournalChange(const std::string& name, uint32_t recordNo, const std::vector<uint8_t>& before,
                       const std::vector<uint8_t>& after);
// aliasNo: where the alias record was read from.
void PlanJournalDelete(const std::string& name, uint32_t recordNo, const std::vector<uint8_t>& before,
                       const std::vector<uint8_t>& aliasBefore, uint32_t aliasNo = 0);
void CommitJournalPlan();
// The walk has come to the user in record recordNo (size bytes): the plan's entry of the user
// before, unless made under it, is dropped (with the walk's next commit).
void JournalWalkMeets(const uint8_t* user, size_t size, uint32_t recordNo);
// Where the plan found the alias record of the deletion of the user (record user, size bytes)
// in record recordNo (0: none planned, or the walk has passed the user).
uint32_t PlannedAliasNo(const uint8_t* user, size_t size, uint32_t recordNo);
// Whether the plan holds this very deletion, with this alias record, as JournalDelete would find
// it (taking nothing).
bool PlanHoldsDeletion(std::string_view name, uint32_t recordNo, const uint8_t* before, size_t recordSize,
                       const uint8_t* aliasBefore, size_t aliasSize);

// The entries; each answers its id once committed (0 after the program's failure). A change or
// deletion the plan holds with the same bytes answers the plan's entry.
int64_t JournalChange(std::string_view name, uint32_t recordNo, const uint8_t* before, size_t recordSize,
                      const uint8_t* after);
int64_t JournalDelete(std::string_view name, uint32_t recordNo, const uint8_t* before, size_t recordSize,
                      const uint8_t* aliasBefore, size_t aliasSize);
// A notice about to be mailed: the notice file, and the base's HighNumber before it (mailAfter).
int64_t JournalNotice(std::string_view name, int16_t days, std::string_view base, std::string_view noticeFile = {},
                      int32_t mailAfter = 0, std::string_view note = {});
// A report about to be posted; forRun: the run cut off by a kill whose night it carries (0: this
// run's own), from its line fromLine on (0: all of it), noted as "3 messages from line 394".
int64_t JournalReport(std::string_view base, std::string_view addressee, uint32_t messages, int32_t mailAfter = 0,
                      int64_t forRun = 0, size_t fromLine = 0);
// The deletion of an alias that a run cut off by a kill left behind, about to be made.
int64_t JournalAliasDeletion(std::string_view name, uint32_t aliasNo, const uint8_t* aliasBefore, size_t aliasSize,
                             std::string_view note);
// A test notice (/TEST=NAME): kind "test", the user it was made for, its day count, the base and
// the addressee it went to in the note. Never taken for a notice the user was mailed.
int64_t JournalTestNotice(std::string_view name, int16_t days, std::string_view base, std::string_view addressee);
enum class EntryKind;   // an entry's kind (below)

// An undo's plan: what it means to do at each step, in the order it goes (the entry as JournalUndo
// would write it, with the record it expects to find), in one transaction from BeginUndoPlan to
// CommitUndoPlan. Its entries are made from the run's within GLENTARO.DB, none read out, and hold
// no bytes (see above). An entry whose record is not of recordSize bytes, or a change not of 16,
// is no step (the undo keeps its user).
void BeginUndoPlan();
// The restores of the deletions ids (kind kDelete), or the changes back of the changes ids
// (kChange), count of them, in that order; a few hundred at a time (kEntryBatch).
void PlanUndoSteps(EntryKind kind, const int64_t* ids, size_t count, size_t recordSize);
void CommitUndoPlan();
// Whether GLENTARO.DB holds entries of other runs than this one made after run's: when it does
// not, nothing has happened to run's users since (LaterEntries need not be asked).
bool LaterEntriesExist(int64_t run);
// An undo's entry for its step-th step (counted from 0 in the plan's order): the record as found,
// what the undo writes (a change back: the 16 bytes; a restore: the whole record), the entry
// undone, and what the undo means to do. asPlanned: the user is as the plan expected, and the
// plan's entry stands (its id is answered); otherwise the plan's entry is dropped and one of its
// own entered. Steps passed without a call wrote nothing, and their planned entries are dropped.
int64_t JournalUndo(size_t step, bool asPlanned, std::string_view name, uint32_t recordNo, const uint8_t* found,
                    size_t foundSize, const uint8_t* writes, size_t writesSize, int64_t undoes,
                    std::string_view note);
// Drops an entry that describes nothing done.
void JournalDropEntry(int64_t entryId);
// Confirms a notice or report: the base has taken the message, numbered messageNumber (0: an
// empty notice, which stores nothing). Committed with the run's next commit (see above).
void JournalMessage(int64_t entryId, int32_t messageNumber);
// Sets an entry's note afterwards: an undo refused, a report of several messages.
void JournalNote(int64_t entryId, std::string_view note);
constexpr const char* kNoteNotMailed = "not mailed";
// A notice the base did not take: settled 0, noted "not mailed".
void JournalNotMailed(int64_t entryId);
// The entry whose message is being posted now (0: none), and the hook that keeps the intent of
// its posting with it (posting::SetPostingIntentHook), committed at once.
void SetPostingEntry(int64_t entryId);
// Notices being mailed in one batch of postings (posting::SaveMessages), in its order: each one's
// entry, as JournalNotice makes it, is entered with its posting's intent in the one commit the
// hook makes before the batch's first write (with the confirmations waiting and the plan's
// progress). entry is 0 until then; a notice the batch refused before its intent has none. An
// intent the batch withdraws ("") is cleared from the notice's entry.
struct BatchNotice {
  std::string name;
  int16_t days = 0;
  std::string noticeFile;
  int32_t mailAfter = 0;
  int64_t entry = 0;
};
void SetPostingNotices(std::vector<BatchNotice>* notices);   // nullptr: none
void KeepPostingIntent(size_t first, const std::vector<std::string>& intents, void* context);
// The end of one of this run's entries that has no message (an alias deletion): made or not.
// Committed with the run's next commit.
void ConfirmEntry(int64_t entryId, bool done);

// The note of an undo's entry whose step the end of the program cut off (a damaged file).
constexpr const char* kNoteCutOff = "Cut off: the undo ended during this step";

// The notices mailed today, by earlier runs and by this one so far: each user name (code page
// 437) with the days its notice told. Read once, before the walk, into the night's facts.
void NoticesSentToday(std::set<std::pair<std::string, int16_t>>& sent);

// ---- Reading the journal back: the listings and the undo.

// An entry's kind, stored as its text in entries.kind (EntryKindText). kOther: a text this
// journal never writes, as read back from a row it did not make (shown as "?").
enum class EntryKind { kChange, kDelete, kNotice, kReport, kUndo, kAlias, kTest, kOther };
std::string_view EntryKindText(EntryKind kind);
EntryKind EntryKindOf(std::string_view text);

// What became of an entry (entries.settled, see above).
enum class Settled { kUnknown, kDone, kNotDone };

struct JournalEntry {
  int64_t id = 0;
  int64_t run = 0;
  std::string time;
  std::string user;          // UTF-8
  EntryKind kind = EntryKind::kOther;
  uint32_t recordNo = 0;
  std::vector<uint8_t> before, after, aliasBefore;
  int32_t days = 0;
  std::string base;
  int64_t message = 0;
  int64_t undoes = 0;
  std::string note;
  bool unconfirmed = false;   // of a plan the run was killed before it came to (see above)
  std::string runKind;        // the kind of the entry's run ("run", "undo")
  Settled settled = Settled::kUnknown;
  int32_t mailAfter = 0;
  std::string noticeFile;
  int64_t forRun = 0;
  std::string postingIntent;  // empty: none kept
  uint32_t aliasNo = 0;       // a planned deletion: the ALIAS.SL2 record aliasBefore was read from
  int32_t day = 0;            // DayNumber of the run's date
};
struct JournalRun {
  int64_t id = 0;
  std::string kind, start, end, ended, switches;
  int64_t undoes = 0;
  int32_t day = 0;
  int64_t settledBy = 0;   // a run cut off by a kill: the run that settled what it left (0: none yet)
  JournalCounts counts;
};
std::vector<JournalRun> JournalRuns();
bool FindJournalRun(int64_t id, JournalRun& found);
// The last run of kind "run" that changed something it can undo (0 for none).
int64_t LastUndoableRun();
// The day (DayNumber) of the latest run of kind "run" other than this one; 0 for none.
int32_t LastRunDay();
// The day of the latest run of kind "run" that walked the users (it ended normally, or was cut
// off on the way), other than this one; 0 for none.
int32_t LastWalkDay();
// The warnings mailed (notices of days above 0 that the base took), by user name in code page
// 437: the day mailed and the day the access was to end (the day plus the days told).
void WarningsMailed(std::map<std::string, std::vector<std::pair<int32_t, int32_t>>>& warnings);
// The entries of a run in the order they were made; of one user when name is not empty.
std::vector<JournalEntry> RunEntries(int64_t run, std::string_view name);
// Reading entries one at a time, for a listing of any length (an undo of a million users).
// How much of an entry a query reads: all of it, or its records alone (id, run, user, kind,
// record_no, before, after, alias_before, and whether it is only planned), which is what an
// undo's steps need; the other fields are then left empty.
enum class EntryParts { kWhole, kRecords };
struct EntryReader {
  EntryParts parts = EntryParts::kWhole;
  int64_t run = 0;
  std::string name;
  std::vector<EntryKind> kinds;   // empty: every kind
  int64_t lastId = 0;
  std::vector<JournalEntry> batch;
  size_t next = 0;
  bool done = false;
};
// The entries of a run in the order they were made; of one user when name is not empty; of the
// kinds given when kinds is not empty.
bool OpenRunEntries(EntryReader& reader, int64_t run, std::string_view name, std::vector<EntryKind> kinds,
                    EntryParts parts = EntryParts::kWhole);
// False at the end, or on a failure (JournalFailureLine says why).
bool NextEntry(EntryReader& reader, JournalEntry& entry);
// The entries ids (count of them), read in one query: entries[i] is ids[i]'s, with id 0 where
// there is none. A reader of many asks for kEntryBatch at a time.
constexpr size_t kEntryBatch = 256;
void FindEntries(const int64_t* ids, size_t count, std::vector<JournalEntry>& entries,
                 EntryParts parts = EntryParts::kWhole);
// The ids of a run's changes and of its deletions, each in the order of the user names' bytes,
// as the run's walk met them (of one user when name is not empty); the entries of a journal
// written before the names' bytes were kept, by the names in UTF-8.
void RunRecordEntriesByName(int64_t run, std::string_view name, std::vector<int64_t>& changes,
                            std::vector<int64_t>& deletions);
// The entries made for a user (the host's name, exactly) after entry afterId by other runs than
// this one: what later runs and undos did to the user.
std::vector<JournalEntry> LaterEntries(std::string_view user, int64_t afterId);
// Every entry for the user, run by run.
std::vector<JournalEntry> UserEntries(std::string_view name);
// ---- Settling what a run cut off by a kill left (run/settle.h).
// The runs of kind "run" that were cut off and not yet settled, oldest first; never this run. Cut
// off is a run killed (no end written), and one ended by a failure or a signal: it stopped where
// it stood, with nothing written after its failure, as a killed run does, and leaves the same to
// settle (its intents, the alias of a deletion, the notices owed, the night's report).
std::vector<JournalRun> CutOffRuns();
// Sets what became of entries of another run (settled_by this run), with the run's next commit
// (CommitJournalSettlements: now).
struct EntrySettlement {
  int64_t entry = 0;
  Settled settled = Settled::kUnknown;
  int32_t message = 0;
};
void SettleEntries(const std::vector<EntrySettlement>& settlements);
void CommitJournalSettlements();
// A cut-off run whose every entry is settled and whose unfinished work is done.
void SettleRun(int64_t run);
// The message numbers entries already hold in base, above `above`: a message found for one
// entry is not taken for another.
std::vector<int32_t> MessagesHeld(std::string_view base, int32_t above);
// The report entries, of any run, that carry the night of run forRun.
std::vector<JournalEntry> ReportsFor(int64_t forRun);
// The entries of a cut-off run that nobody has settled yet, in the order they were made.
std::vector<JournalEntry> UnsettledEntries(int64_t run);

}  // namespace run
