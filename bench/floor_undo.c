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
 * The changes are taken in the run's order, the deletions middle first in name order.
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

static sqlite3_stmt* Query(sqlite3* db, const char* text) {
  sqlite3_stmt* statement = NULL;
  if (sqlite3_prepare_v2(db, text, -1, &statement, NULL) != SQLITE_OK) {
    fprintf(stderr, "floor_undo: GLENTARO.DB: %s\n", sqlite3_errmsg(db));
    exit(2);
  }
  return statement;
}

/* The user's whole record before the run, column 0 of the row. */
static const uint8_t* Before(sqlite3_stmt* row) {
  const uint8_t* before = sqlite3_column_blob(row, 0);
  if (before == NULL || sqlite3_column_bytes(row, 0) != (int)F.userRecordSize) Stale("an entry of another size");
  return before;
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
  if (sqlite3_open_v2("GLENTARO.DB", &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) Stale("GLENTARO.DB");
  /* The changes in the run's order; the deletions middle first in name order (put back in name
   * order, users whose neighbours were deleted too, or every alias, would hang each under the
   * one before, and each insertion would walk the whole chain). */
  sqlite3_stmt* changes = Query(db, "SELECT before, after, record_no FROM entries WHERE run = ?1 AND kind = 'change' ORDER BY id");
  sqlite3_bind_int(changes, 1, run);
  while (sqlite3_step(changes) == SQLITE_ROW) {
    const uint8_t* after = sqlite3_column_blob(changes, 1);
    if (sqlite3_column_bytes(changes, 1) != 16) Stale("a change of another size");
    ChangeBack((uint32_t)sqlite3_column_int64(changes, 2), Before(changes), after);
  }
  sqlite3_finalize(changes);
  sqlite3_stmt* ids = Query(db, "SELECT id FROM entries WHERE run = ?1 AND kind = 'delete' ORDER BY user");
  sqlite3_bind_int(ids, 1, run);
  size_t count = 0, room = 0;
  sqlite3_int64* byName = NULL;
  while (sqlite3_step(ids) == SQLITE_ROW) {
    if (count == room) {
      room = room == 0 ? 1024 : room * 2;
      byName = realloc(byName, room * sizeof *byName);
      if (byName == NULL) Die("realloc");
    }
    byName[count++] = sqlite3_column_int64(ids, 0);
  }
  sqlite3_finalize(ids);
  sqlite3_stmt* deletion = Query(db, "SELECT before, alias_before FROM entries WHERE id = ?1");
  /* Ranges [from, to) of the name order, each giving its middle, then its two halves. */
  size_t* ranges = malloc(sizeof(size_t) * 2 * (2 * count + 1));
  if (ranges == NULL) Die("malloc");
  size_t next = 0, used = 0;
  ranges[used++] = 0;
  ranges[used++] = count;
  while (next < used) {
    const size_t from = ranges[next++], to = ranges[next++];
    if (from >= to) continue;
    const size_t middle = from + (to - from) / 2;
    sqlite3_bind_int64(deletion, 1, byName[middle]);
    if (sqlite3_step(deletion) == SQLITE_ROW) {
      Restore(Before(deletion), sqlite3_column_blob(deletion, 1), sqlite3_column_bytes(deletion, 1));
    }
    sqlite3_reset(deletion);
    ranges[used++] = from;
    ranges[used++] = middle;
    ranges[used++] = middle + 1;
    ranges[used++] = to;
  }
  sqlite3_finalize(deletion);
  sqlite3_close(db);
  char end[96];
  snprintf(end, sizeof end, "%lu changed back, %lu restored.  Normal Termination.", changedBack, restored);
  Log(NULL, end);
  printf("floor_undo: %lu changed back, %lu restored\n", changedBack, restored);
  return 0;
}
