/* floor_undo: the floor of /UNDO of a run that changed and deleted users. It opens what the undo
 * opens, reads the run's entries from GLENTARO.DB one by one, and makes the writes, locks and log
 * lines the undo must make, and nothing else:
 *   - a change back: under USER.SL2's header lock, the record at the number the entry holds read
 *     (still in use, the user's name, what the run wrote) and the 16 bytes at 202..217 written
 *     as they were before the run;
 *   - a restore: under USER.SL2's header lock (then ALIAS.SL2's, for the alias first), a record
 *     taken off the free chain (the FileHeader read, the record's prefix read, the FileHeader
 *     written) or added at the end when the chain is empty, the whole record written, one search
 *     from the tree's root to the place of its key, the parent's 4-byte link and the TreeHeader's
 *     Count written;
 *   - one log line per user appended to GLENTARO.LOG by one write, and the start and end lines.
 * It keeps no journal of its own (the undo's plan and ends are the program's cost above it).
 *
 *   floor_undo [--run N]       (N: the run undone, 1 by default) */
#include <sqlite3.h>

#include "floor_common.h"

static int logFd;
static unsigned long changedBack, restored;

static void Log(const uint8_t* user, const char* word) {
  char line[160];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  int length = 0;
  if (user != NULL) {
    const int nameLength = user[kNameOfs] > 25 ? 25 : user[kNameOfs];
    length = snprintf(line, sizeof line, "%02d:%02d  %-28.*s%50s\r\n", local.tm_hour, local.tm_min, nameLength,
                      (const char*)user + kNameOfs + 1, word);
  } else {
    length = snprintf(line, sizeof line, "%02d:%02d  %s\r\n", local.tm_hour, local.tm_min, word);
  }
  WriteAll(logFd, line, (size_t)length);
}

static void Stale(const char* what) {
  errno = ESTALE;
  Die(what);
}

static void ChangeBack(uint32_t recordNo, const uint8_t* before, const uint8_t* after) {
  uint8_t stored[kRecordMax];
  LockHeader(F.userFd);
  ReadAt(F.userFd, stored, F.userRecordSize, UserPosition(recordNo));
  if (stored[0] != 0 || CompareCounted(stored + kNameOfs, before + kNameOfs) != 0 ||
      memcmp(stored + kAccessOfs, after, 16) != 0) {
    Stale("a user changed under the floor");
  }
  WriteAt(F.userFd, before + kAccessOfs, 16, UserPosition(recordNo) + kAccessOfs);
  UnlockHeader(F.userFd);
  Log(before, "Changed back");
  ++changedBack;
}

/* The record bytes (recordSize of f) into a record of the free chain, linked into f's tree under
 * the key at keyOfs; the header lock is held. */
static void Insert(const struct TreeFile* f, const uint8_t* bytes, uint32_t keyOfs) {
  uint8_t header[12], tree[12], record[kRecordMax], stored[kRecordMax];
  ReadAt(f->fd, header, 12, 0);
  uint32_t recordNo = GetU32(header + 8);
  if (recordNo != 0) {
    uint8_t prefix[6];
    ReadAt(f->fd, prefix, 6, Position(f, recordNo));
    PutU32(header + 8, GetU32(prefix + 2));
    WriteAt(f->fd, header, 12, 0);
  } else {
    const off_t end = lseek(f->fd, 0, SEEK_END);
    if (end < 0) Die("lseek");
    recordNo = (uint32_t)((end - f->dataStart) / f->recordSize) + 1;
  }
  memcpy(record, bytes, f->recordSize);
  record[0] = 0;
  PutU32(record + kLeftOfs, 0);
  PutU32(record + kRightOfs, 0);
  WriteAt(f->fd, record, f->recordSize, Position(f, recordNo));
  ReadAt(f->fd, tree, 12, 12);
  uint32_t current = GetU32(tree), parent = 0;
  int order = 0;
  while (current != 0) {
    ReadAt(f->fd, stored, f->recordSize, Position(f, current));
    order = CompareCounted(bytes + keyOfs, stored + keyOfs);
    if (order == 0) Stale("a name taken under the floor");
    parent = current;
    current = GetU32(stored + (order < 0 ? kLeftOfs : kRightOfs));
  }
  uint8_t link[4];
  PutU32(link, recordNo);
  WriteAt(f->fd, link, 4, parent == 0 ? 12 : Position(f, parent) + (order < 0 ? kLeftOfs : kRightOfs));
  PutU32(tree + 8, GetU32(tree + 8) + 1);
  WriteAt(f->fd, tree + 8, 4, 20);
}

static void Restore(const uint8_t* user, const uint8_t* alias, int aliasSize) {
  const struct TreeFile users = {F.userFd, F.userRecordSize, F.userDataStart};
  const struct TreeFile aliases = {F.aliasFd, F.aliasRecordSize, F.aliasDataStart};
  LockHeader(F.userFd);
  if (aliasSize == (int)F.aliasRecordSize) {
    LockHeader(F.aliasFd);
    Insert(&aliases, alias, kAliasOfs);
    UnlockHeader(F.aliasFd);
  }
  Insert(&users, user, kNameOfs);
  UnlockHeader(F.userFd);
  Log(user, "Restored");
  ++restored;
}

int main(int argc, char** argv) {
  int run = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--run") == 0) run = atoi(argv[i + 1]);
  }
  logFd = open("GLENTARO.LOG", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (logFd < 0) Die("GLENTARO.LOG");
  Log(NULL, "Glentaro undo");
  OpenInstallation();

  sqlite3* db = NULL;
  sqlite3_stmt* entries = NULL;
  if (sqlite3_open_v2("GLENTARO.DB", &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "SELECT kind, record_no, before, after, alias_before FROM entries"
                         " WHERE run = ?1 AND kind IN ('change', 'delete') ORDER BY id",
                         -1, &entries, NULL) != SQLITE_OK) {
    fprintf(stderr, "floor_undo: GLENTARO.DB: %s\n", sqlite3_errmsg(db));
    return 2;
  }
  sqlite3_bind_int(entries, 1, run);
  while (sqlite3_step(entries) == SQLITE_ROW) {
    const uint8_t* before = sqlite3_column_blob(entries, 2);
    if (before == NULL || sqlite3_column_bytes(entries, 2) != (int)F.userRecordSize) Stale("an entry of another size");
    if (sqlite3_column_text(entries, 0)[0] == 'c') {
      const uint8_t* after = sqlite3_column_blob(entries, 3);
      if (after == NULL || sqlite3_column_bytes(entries, 3) != 16) Stale("a change of another size");
      ChangeBack((uint32_t)sqlite3_column_int64(entries, 1), before, after);
    } else {
      Restore(before, sqlite3_column_blob(entries, 4), sqlite3_column_bytes(entries, 4));
    }
  }
  sqlite3_finalize(entries);
  sqlite3_close(db);
  char end[96];
  snprintf(end, sizeof end, "%lu changed back, %lu restored.  Normal Termination.", changedBack, restored);
  Log(NULL, end);
  printf("floor_undo: %lu changed back, %lu restored\n", changedBack, restored);
  return 0;
}
