// Identity, soundness and file checks of GLENTARO.DB (see check.h).
#include "run/journal/check.h"

#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/file_safety.h"
#include "run/journal.h"
#include "run/journal/schema.h"

namespace run {

namespace {

constexpr const char* kOurTables[] = {"runs", "entries"};
// The most findings of a check put into one line.
constexpr int kFindingsShown = 3;

bool OurTable(std::string_view name) {
  for (const char* ours : kOurTables) {
    if (name == ours) return true;
  }
  return false;
}

std::string OctalText(uint32_t mode) {
  std::string text;
  for (int shift = 6; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((mode >> shift) & 7));
  return text;
}

}  // namespace

bool IdentifyJournal(sqlite3* db, JournalFound& found, std::string& why) {
  int64_t applicationId = 0, userVersion = 0;
  if (!PragmaNumber(db, "PRAGMA application_id", applicationId) || !PragmaNumber(db, "PRAGMA user_version", userVersion)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  sqlite3_stmt* query = nullptr;
  std::vector<std::string> ours, others;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!'"
                             " ORDER BY name", -1, &query, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(db);
    return false;
  }
  int result;
  while ((result = sqlite3_step(query)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    const std::string table = name != nullptr ? name : "";
    (OurTable(table) ? ours : others).push_back(table);
  }
  sqlite3_finalize(query);
  if (result != SQLITE_DONE) {
    why = sqlite3_errmsg(db);
    return false;
  }
  if (applicationId != 0 && applicationId != kJournalApplicationId) {
    why = "not Glentaro's journal (its application_id is " + std::to_string(applicationId) + ", another program's)";
    return false;
  }
  if (userVersion != 0 && userVersion != kJournalVersion) {
    why = "not a journal this Glentaro can use (its user_version is " + std::to_string(userVersion) +
          "; this program writes " + std::to_string(kJournalVersion) + ")";
    return false;
  }
  if (!others.empty()) {
    std::string names;
    for (const std::string& table : others) names += (names.empty() ? "" : ", ") + table;
    why = "not Glentaro's journal (it holds the table" + std::string(others.size() > 1 ? "s " : " ") + names +
          " of another program)";
    return false;
  }
  found = applicationId == kJournalApplicationId ? JournalFound::kOurs
          : ours.empty()                         ? JournalFound::kEmpty
                                                 : JournalFound::kUnstamped;
  return true;
}

std::string JournalStampSql() {
  return "BEGIN; PRAGMA application_id = " + std::to_string(kJournalApplicationId) +
         "; PRAGMA user_version = " + std::to_string(kJournalVersion) + "; " + kJournalSchema + " COMMIT;";
}

namespace {

bool CheckPagesWithCache(sqlite3* db, bool whole, std::string& why) {
  const std::string sql = std::string(whole ? "PRAGMA integrity_check(" : "PRAGMA quick_check(") +
                          std::to_string(kFindingsShown) + ")";
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) != SQLITE_OK) {
    why = std::string("damaged (") + sqlite3_errmsg(db) + ")";
    return false;
  }
  std::string findings;
  int result;
  while ((result = sqlite3_step(query)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    std::string finding = text != nullptr ? text : "";
    if (finding == "ok") continue;
    // A finding starts with the database it is in, on a line of its own: there is only one.
    const size_t head = finding.find("*** in database main ***");
    if (head != std::string::npos) finding.erase(head, 24);
    for (char& c : finding) {
      if (c == '\n') c = ' ';
    }
    const size_t start = finding.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    findings += (findings.empty() ? "" : "; ") + finding.substr(start);
  }
  if (result != SQLITE_DONE) findings += (findings.empty() ? "" : "; ") + std::string(sqlite3_errmsg(db));
  sqlite3_finalize(query);
  if (findings.empty()) return true;
  why = "damaged (" + findings + ")";
  return false;
}

}  // namespace

bool PragmaNumber(sqlite3* db, const char* sql, int64_t& value) {
  sqlite3_stmt* query = nullptr;
  bool read = sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW;
  if (read) value = sqlite3_column_int64(query, 0);
  sqlite3_finalize(query);
  return read;
}

bool CheckJournalPages(sqlite3* db, bool whole, std::string& why) {
  // The check reads every page once: a small page cache serves it as well as the run's, and the
  // check's memory stays flat in the journal's size. The cache is set back after it.
  int64_t cacheSize = 0;
  if (!PragmaNumber(db, "PRAGMA cache_size", cacheSize) ||
      sqlite3_exec(db, "PRAGMA cache_size=-1024", nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = std::string("damaged (") + sqlite3_errmsg(db) + ")";
    return false;
  }
  const bool sound = CheckPagesWithCache(db, whole, why);
  // Damage that quick_check finds too is said in its words, as every run's start says it; the
  // whole check adds only what quick_check cannot see (the indexes against their tables).
  if (!sound && whole) {
    std::string quickWhy;
    if (!CheckPagesWithCache(db, false, quickWhy)) why = quickWhy;
  }
  const std::string restore = "PRAGMA cache_size=" + std::to_string(cacheSize);
  if (sqlite3_exec(db, restore.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK && sound) {
    why = std::string("damaged (") + sqlite3_errmsg(db) + ")";
    return false;
  }
  return sound;
}

bool FoldJournalWal(sqlite3* db, std::string& why) {
  const int result = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (result == SQLITE_OK) return true;
  why = sqlite3_errmsg(db);
  const int err = sqlite3_system_errno(db);
  if (err != 0) why += std::string(": ") + std::strerror(err);
  return false;
}

bool PrepareJournalFiles(const std::string& path, platform::Handle model, std::string& dbPath, std::string& narrowed) {
  narrowed.clear();
  platform::PrivateFile db;
  if (platform::PreparePrivateFile(path, model, platform::Missing::kCreate, db) != platform::DosError::kNone) return false;
  dbPath = db.path;
  const platform::PrivateFile* wider = db.narrowed ? &db : nullptr;
  // The WAL is made beside the database by SQLite, as the database's mode and owner; the
  // shared-memory file only by readers of a journal no run holds, the rollback journal never.
  struct Companion {
    const char* suffix;
    platform::Missing missing;
  };
  static constexpr Companion kCompanions[] = {
      {"-wal", platform::Missing::kNeedsDirectory}, {"-shm", platform::Missing::kFine}, {"-journal", platform::Missing::kFine}};
  platform::PrivateFile companions[std::size(kCompanions)];
  for (size_t i = 0; i < std::size(kCompanions); ++i) {
    const std::string companion = db.path + kCompanions[i].suffix;
    if (platform::PreparePrivateFile(companion, model, kCompanions[i].missing, companions[i]) !=
        platform::DosError::kNone) {
      return false;
    }
    // SQLite opens the companions beside the database itself and never through a link.
    if (companions[i].path != companion) {
      platform::NoteFileFailure(companion, companion, platform::DosError::kAccessDenied,
                                "it is a symbolic link, which SQLite does not follow for a journal's companion file");
      return false;
    }
    if (wider == nullptr && companions[i].narrowed) wider = &companions[i];
  }
  if (wider != nullptr) {
    const size_t slash = wider->path.find_last_of('/');
    narrowed = wider->path.substr(slash == std::string::npos ? 0 : slash + 1) +
               " was open to more than USER.SL2 is (mode " + OctalText(wider->modeBefore) + "): narrowed to " +
               OctalText(wider->modeAfter);
  }
  return true;
}

}  // namespace run
