// Whether GLENTARO.DB is the journal of this system and sound, and whether its files may be
// used, before anything is read from or written to it (see journal.h).
//
// Ours: the application_id "GLNT" and the user_version this program writes, set when the
// journal is made; a journal of an older Glentaro has our two tables and neither, and is
// stamped at its next run. Any other application_id, a user_version this program does not know,
// or a table that is not ours is another program's database (or a newer Glentaro's), and is
// refused as it stands: nothing is added to it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "platform/dos_file.h"

namespace run {

constexpr int32_t kJournalApplicationId = 0x474C4E54;   // "GLNT"
constexpr int32_t kJournalVersion = 1;

enum class JournalFound { kEmpty, kOurs, kUnstamped };

// What the database open at db holds; false with why ("its user_version is 99, ...") when it is
// not our journal, or could not be read (why: SQLite's words).
bool IdentifyJournal(sqlite3* db, JournalFound& found, std::string& why);
// The statements that make an empty or unstamped journal ours, in one transaction.
std::string JournalStampSql();

// The number a pragma's query answers ("PRAGMA cache_size"); false when it could not be read.
bool PragmaNumber(sqlite3* db, const char* sql, int64_t& value);

// PRAGMA quick_check (whole: integrity_check, which checks all quick_check does and the indexes
// against their tables): false with why naming the damage found.
bool CheckJournalPages(sqlite3* db, bool whole, std::string& why);

// Folds the WAL into the database (a checkpoint); false with why when a write failed.
bool FoldJournalWal(sqlite3* db, std::string& why);

// GLENTARO.DB and its companions before a run opens them (platform::PreparePrivateFile):
// dbPath receives where the journal lies. False with LastFileFailure saying which file and why.
// narrowed receives the line that says a file was found wider than the model and narrowed ("").
bool PrepareJournalFiles(const std::string& path, platform::Handle model, std::string& dbPath,
                         std::string& narrowed);

}  // namespace run
