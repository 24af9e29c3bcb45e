/* floor_run: the floor of a run that changes and deletes users. Beside the reads of floor_walk
 * it makes exactly the writes, locks and log lines the run must make, and nothing else:
 *   - a change: under USER.SL2's header lock, the record read again (still in use, still the
 *     user decided on, so that a record another node freed or reused meanwhile is not written
 *     into) and the 16 bytes at 202..217 written (the access fields and the new expiration);
 *   - a deletion: under USER.SL2's header lock, the TreeHeader and the record read again (in
 *     use, the same name, the same links as the walk read), then the unlink writes of the host's
 *     TreeDelete (the parent's record, read first; for two children the predecessor's parent and
 *     the predecessor; the TreeHeader), the parent known from the walk; then, in the same hold,
 *     the free chain (the FileHeader read, the record's 6-byte prefix and the FileHeader
 *     written); then the same for the alias in ALIAS.SL2, whose parent is found by a search from
 *     the alias tree's root under its lock;
 *   - the header locks as open-file-description locks on bytes 0..11 when NodeCount is above 1;
 *   - every log line appended to GLENTARO.LOG by one write: the start lines, one line per change
 *     and deletion, the closing lines.
 * With --journal it also makes the journal's writes the run must make, in GLENTARO.DB as the run
 * keeps it (SQLite, WAL, the same pragmas, tables and rows): the run's row, every change and
 * deletion planned by the counting walk (the user's whole record, the 16 bytes written or the
 * whole alias record, looked up by a search of ALIAS.SL2 from its root) in one transaction
 * committed with a full sync before the first change, the progress through the plan every 128
 * entries, the run's end, and the checkpoint at the close.
 * It writes no screen rows (--rows writes them in blocks of 64 KiB). Where
 * the run would fall back to a search from the root (the record or its parent changed by another
 * node since the walk read them) the floor stops with exit code 3: in the benchmarks nothing else
 * changes the tree.
 *
 * A user not expired who would be mailed a notice is mailed it as floor_post.h says.
 *
 * --scan makes the pass before the walk (for the limit's counts and the journal's plan) one read of
 * USER.SL2 in the file's order, in blocks, instead of a walk of the tree.
 *
 *   floor_run [--walks N] [--scan] [--rows] [--journal] */
#include <sqlite3.h>

#include "floor_common.h"
#include "floor_post.h"
#include "run/journal/schema.h"

static int logFd;
static unsigned long visited, changed, deleted;

static size_t TimeText(char* out) {
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  out[0] = (char)('0' + local.tm_hour / 10);
  out[1] = (char)('0' + local.tm_hour % 10);
  out[2] = ':';
  out[3] = (char)('0' + local.tm_min / 10);
  out[4] = (char)('0' + local.tm_min % 10);
  return 5;
}

static void LogText(const char* text) {
  char line[200];
  size_t n = TimeText(line);
  n += (size_t)snprintf(line + n, sizeof line - n, "  %s\r\n", text);
  WriteAll(logFd, line, n);
}

/* "10:30  USER 0000005                F Level F              1-01-99      Delete" */
static size_t UserColumns(char* out, const uint8_t* user, int definition, int dateWidth) {
  size_t nameLength = user[kNameOfs] > 25 ? 25 : user[kNameOfs];
  memset(out, ' ', 28 + 22 + dateWidth);
  memcpy(out, user + kNameOfs + 1, nameLength);
  if (definition > 0) {
    const uint8_t* def = F.config + kDefinitionBase + kDefinitionSize * definition;
    out[28] = (char)('@' + definition);
    memcpy(out + 30, def + 1, def[0] > 20 ? 20 : def[0]);
  } else {
    memcpy(out + 28, "? --Unknown--", 13);
  }
  int month = user[kExpirationOfs + 1], day = user[kExpirationOfs + 2], year = user[kExpirationOfs];
  char* date = out + 50;
  size_t n = 0;
  date[n++] = month >= 10 ? (char)('0' + month / 10 % 10) : ' ';
  date[n++] = (char)('0' + month % 10);
  date[n++] = '-';
  date[n++] = (char)('0' + day / 10 % 10);
  date[n++] = (char)('0' + day % 10);
  date[n++] = '-';
  date[n++] = (char)('0' + year / 10 % 10);
  date[n++] = (char)('0' + year % 10);
  return 28 + 22 + (size_t)dateWidth;
}

static void LogUser(const uint8_t* user, int definition, const char* action) {
  char line[200];
  size_t n = TimeText(line);
  line[n++] = ' ';
  line[n++] = ' ';
  n += UserColumns(line + n, user, definition, 14);
  size_t actionLength = strlen(action);
  memcpy(line + n, action, actionLength);
  n += actionLength;
  line[n++] = '\r';
  line[n++] = '\n';
  WriteAll(logFd, line, n);
}

static void AddRow(const uint8_t* user, int definition, const char* actionText) {
  if (rowsUsed + 120 > sizeof rows) FlushRows();
  char* row = rows + rowsUsed;
  size_t n = UserColumns(row, user, definition, 8);
  size_t actionLength = strlen(actionText);
  memcpy(row + n, actionText, actionLength);
  n += actionLength;
  row[n++] = '\n';
  rowsUsed += n;
}

/* The new expiration of a change: today plus the target's Days, or none for 0 days. */
static void NewExpiration(int target, uint8_t* date) {
  const uint8_t* def = F.config + kDefinitionBase + kDefinitionSize * target;
  int16_t days = (int16_t)GetU16(def + 21);
  if (days == 0) {
    date[0] = date[1] = date[2] = 0;
    return;
  }
  struct tm when;
  memset(&when, 0, sizeof when);
  when.tm_year = F.todayYear - 1900;
  when.tm_mon = F.todayMonth - 1;
  when.tm_mday = F.todayDay + days;
  when.tm_hour = 12;
  timegm(&when);
  date[0] = (uint8_t)((when.tm_year + 1900) % 100);
  date[1] = (uint8_t)(when.tm_mon + 1);
  date[2] = (uint8_t)when.tm_mday;
}

static uint8_t newAccess[27][16];
static int newAccessKnown[27];

static int SameName(const uint8_t* a, const uint8_t* b) {
  return a[kNameOfs] == b[kNameOfs] && memcmp(a + kNameOfs + 1, b + kNameOfs + 1, a[kNameOfs] > 25 ? 25 : a[kNameOfs]) == 0;
}

/* The 16 bytes a change to target writes at 202..217. */
static const uint8_t* NewAccess(int target) {
  if (!newAccessKnown[target]) {
    const uint8_t* def = F.config + kDefinitionBase + kDefinitionSize * target;
    memcpy(newAccess[target], def + 23, 13);
    NewExpiration(target, newAccess[target] + 13);
    newAccessKnown[target] = 1;
  }
  return newAccess[target];
}

/* ---- the journal (--journal) ---------------------------------------------------------------- */

static int journal;
static sqlite3* db;
static sqlite3_stmt* insertEntry;
static sqlite3_stmt* passedStatement;
static sqlite3_int64 runId, firstPlanned;
static int runDay;
static char runTime[24];

struct Planned {
  uint32_t recordNo;
  int kind; /* 0 change, 1 delete */
  int moreSize;
  uint8_t* before; /* the user's record, RecordSize bytes */
  uint8_t* more;   /* 16 bytes written, or the alias record */
};
static struct Planned* plan;
static size_t planned, planRoom, claimed, claimedStored;

static void Sql(const char* text) {
  if (sqlite3_exec(db, text, NULL, NULL, NULL) != SQLITE_OK) {
    fprintf(stderr, "floor_run: %s: %s\n", text, sqlite3_errmsg(db));
    exit(2);
  }
}

static sqlite3_stmt* Prepare(const char* text) {
  sqlite3_stmt* statement = NULL;
  if (sqlite3_prepare_v2(db, text, -1, &statement, NULL) != SQLITE_OK) {
    fprintf(stderr, "floor_run: %s: %s\n", text, sqlite3_errmsg(db));
    exit(2);
  }
  return statement;
}

static void StepDone(sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_DONE) {
    fprintf(stderr, "floor_run: step: %s\n", sqlite3_errmsg(db));
    exit(2);
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

static void OpenJournal(void) {
  if (sqlite3_open("GLENTARO.DB", &db) != SQLITE_OK) Die("GLENTARO.DB");
  Sql("PRAGMA locking_mode=EXCLUSIVE");
  Sql("PRAGMA page_size=16384");
  Sql("PRAGMA journal_mode=WAL");
  Sql("PRAGMA synchronous=NORMAL");
  Sql("PRAGMA cache_size=-32768");
  Sql(kJournalSchema);
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  runDay = (int)(now / 86400);
  strftime(runTime, sizeof runTime, "%Y-%m-%d %H:%M:%S", &local);
  sqlite3_stmt* prune = Prepare("DELETE FROM entries WHERE run IN (SELECT id FROM runs WHERE day < ?1)");
  sqlite3_bind_int(prune, 1, runDay - 400);
  StepDone(prune);
  sqlite3_finalize(prune);
  prune = Prepare("DELETE FROM runs WHERE day < ?1");
  sqlite3_bind_int(prune, 1, runDay - 400);
  StepDone(prune);
  sqlite3_finalize(prune);
  sqlite3_stmt* run = Prepare("INSERT INTO runs(kind, day, start, switches, undoes) VALUES('run', ?1, ?2, '', NULL)");
  sqlite3_bind_int(run, 1, runDay);
  sqlite3_bind_text(run, 2, runTime, -1, SQLITE_STATIC);
  StepDone(run);
  sqlite3_finalize(run);
  runId = sqlite3_last_insert_rowid(db);
  insertEntry = Prepare(
      "INSERT INTO entries(run, day, time, user, kind, record_no, before, after, alias_before, days, base,"
      " message, undoes, note, planned) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
}

/* The alias record of a user to be deleted, as the plan finds it: a search from the root. */
static int FindAlias(const uint8_t* user, uint8_t* record);

static void Plan(uint32_t recordNo, const uint8_t* user, int action) {
  if (planned == planRoom) {
    planRoom = planRoom == 0 ? 1024 : planRoom * 2;
    plan = realloc(plan, planRoom * sizeof *plan);
    if (plan == NULL) Die("realloc");
  }
  struct Planned* p = &plan[planned++];
  p->recordNo = recordNo;
  p->before = malloc(F.userRecordSize);
  p->more = malloc(F.aliasRecordSize > 16 ? F.aliasRecordSize : 16);
  if (p->before == NULL || p->more == NULL) Die("malloc");
  memcpy(p->before, user, F.userRecordSize);
  if (action == 26) {
    p->kind = 1;
    p->moreSize = user[kAliasOfs] != 0 && FindAlias(user, p->more) ? (int)F.aliasRecordSize : 0;
  } else {
    p->kind = 0;
    memcpy(p->more, NewAccess(action), 16);
    p->moreSize = 16;
  }
}

static void CommitPlan(void) {
  if (planned == 0) return;
  Sql("PRAGMA synchronous=FULL");
  Sql("BEGIN");
  for (size_t i = 0; i < planned; ++i) {
    const struct Planned* p = &plan[i];
    size_t nameLength = p->before[kNameOfs] > 25 ? 25 : p->before[kNameOfs];
    sqlite3_bind_int64(insertEntry, 1, runId);
    sqlite3_bind_int(insertEntry, 2, runDay);
    sqlite3_bind_text(insertEntry, 3, runTime + 11, -1, SQLITE_STATIC);
    sqlite3_bind_text(insertEntry, 4, (const char*)p->before + kNameOfs + 1, (int)nameLength, SQLITE_STATIC);
    sqlite3_bind_text(insertEntry, 5, p->kind == 1 ? "delete" : "change", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insertEntry, 6, p->recordNo);
    sqlite3_bind_blob(insertEntry, 7, p->before, (int)F.userRecordSize, SQLITE_STATIC);
    if (p->moreSize > 0) sqlite3_bind_blob(insertEntry, p->kind == 1 ? 9 : 8, p->more, p->moreSize, SQLITE_STATIC);
    sqlite3_bind_int(insertEntry, 15, 1);
    StepDone(insertEntry);
  }
  Sql("COMMIT");
  Sql("PRAGMA synchronous=NORMAL");
  firstPlanned = sqlite3_last_insert_rowid(db) - (sqlite3_int64)planned + 1;
}

static void StorePassed(sqlite3_int64 id) {
  if (passedStatement == NULL) passedStatement = Prepare("UPDATE runs SET passed = ?2 WHERE id = ?1");
  sqlite3_bind_int64(passedStatement, 1, runId);
  sqlite3_bind_int64(passedStatement, 2, id);
  StepDone(passedStatement);
}

/* A planned change or deletion about to be made: the progress goes in every 128 entries. */
static void Claim(void) {
  if (!journal) return;
  ++claimed;
  if (claimed - claimedStored < 128) return;
  Sql("BEGIN");
  StorePassed(firstPlanned + (sqlite3_int64)claimed - 1);
  Sql("COMMIT");
  claimedStored = claimed;
}

static void CloseJournal(void) {
  /* The night's notices, each with its addressee, day count, base and number: one synced commit. */
  if (M.notices > 0) Sql("PRAGMA synchronous=FULL");
  Sql("BEGIN");
  for (size_t i = 0; i < M.notices; ++i) {
    sqlite3_bind_int64(insertEntry, 1, runId);
    sqlite3_bind_int(insertEntry, 2, runDay);
    sqlite3_bind_text(insertEntry, 3, runTime + 11, -1, SQLITE_STATIC);
    sqlite3_bind_text(insertEntry, 4, M.names[i], -1, SQLITE_STATIC);
    sqlite3_bind_text(insertEntry, 5, "notice", -1, SQLITE_STATIC);
    sqlite3_bind_int(insertEntry, 10, 7);
    sqlite3_bind_text(insertEntry, 11, "MAIL", -1, SQLITE_STATIC);
    sqlite3_bind_int(insertEntry, 12, M.numbers[i]);
    StepDone(insertEntry);
  }
  if (claimed != claimedStored) StorePassed(firstPlanned + (sqlite3_int64)claimed - 1);
  sqlite3_stmt* unreached = Prepare("DELETE FROM entries WHERE run = ?1 AND planned = 1 AND id > ?2");
  sqlite3_bind_int64(unreached, 1, runId);
  sqlite3_bind_int64(unreached, 2, firstPlanned + (sqlite3_int64)claimed - 1);
  StepDone(unreached);
  sqlite3_finalize(unreached);
  if (planned > 0) StorePassed(firstPlanned + (sqlite3_int64)planned - 1);
  sqlite3_stmt* end = Prepare(
      "UPDATE runs SET end = ?2, ended = 'normal', visited = ?3, changed = ?4, deleted = ?5, mailed = ?6,"
      " failed = 0, restored = 0 WHERE id = ?1");
  sqlite3_bind_int64(end, 6, (sqlite3_int64)M.notices);
  sqlite3_bind_int64(end, 1, runId);
  sqlite3_bind_text(end, 2, runTime, -1, SQLITE_STATIC);
  sqlite3_bind_int64(end, 3, (sqlite3_int64)visited);
  sqlite3_bind_int64(end, 4, (sqlite3_int64)changed);
  sqlite3_bind_int64(end, 5, (sqlite3_int64)deleted);
  StepDone(end);
  sqlite3_finalize(end);
  Sql("COMMIT");
  sqlite3_finalize(insertEntry);
  sqlite3_finalize(passedStatement);
  /* The last connection's close checkpoints the WAL into the database and deletes it. */
  if (sqlite3_close(db) != SQLITE_OK) Die("closing GLENTARO.DB");
}

static void ChangeUser(uint32_t recordNo, uint8_t* user, int definition, int target) {
  NewAccess(target);
  Claim();
  char action[16] = "Change ";
  action[7] = (char)('@' + target);
  LogUser(user, definition, action);
  if (writeRows) {
    char text[32] = "            Change ";
    text[19] = (char)('@' + target);
    AddRow(user, definition, text);
  }
  uint8_t stored[kRecordMax];
  LockHeader(F.userFd);
  ReadAt(F.userFd, stored, F.userRecordSize, UserPosition(recordNo));
  if (stored[0] != 0 || !SameName(stored, user)) {
    errno = ESTALE;
    Die("a user changed under the floor");
  }
  memcpy(user + kAccessOfs, newAccess[target], 16);
  WriteAt(F.userFd, user + kAccessOfs, 16, UserPosition(recordNo) + kAccessOfs);
  UnlockHeader(F.userFd);
  ++changed;
}

/* The host's TreeDelete of record x, whose parent is p (0: x is the root), given x's bytes; the
 * header lock is held and tree holds the TreeHeader as read under it. Answers what took x's
 * place: its predecessor when x had two children, else its one child or nothing (0). */
static uint32_t Unlink(const struct TreeFile* f, uint8_t* tree, uint32_t x, uint32_t p, const uint8_t* xRecord) {
  uint8_t a[kRecordMax], b[kRecordMax];
  uint32_t left = GetU32(xRecord + kLeftOfs), right = GetU32(xRecord + kRightOfs);
  uint32_t taking;
  if (left == 0 || right == 0) {
    taking = left != 0 ? left : right;
  } else {
    uint32_t y = left, yParent = x;
    ReadAt(f->fd, a, f->recordSize, Position(f, y));
    while (GetU32(a + kRightOfs) != 0) {
      memcpy(b, a, f->recordSize);
      yParent = y;
      y = GetU32(a + kRightOfs);
      ReadAt(f->fd, a, f->recordSize, Position(f, y));
    }
    if (yParent != x) {
      memcpy(b + kRightOfs, a + kLeftOfs, 4);
      WriteAt(f->fd, b, f->recordSize, Position(f, yParent));
    }
    PutU32(a + kRightOfs, right);
    if (y != left) PutU32(a + kLeftOfs, left);
    WriteAt(f->fd, a, f->recordSize, Position(f, y));
    taking = y;
  }
  if (p != 0) {
    ReadAt(f->fd, b, f->recordSize, Position(f, p));
    if (b[0] != 0 || (GetU32(b + kLeftOfs) != x && GetU32(b + kRightOfs) != x)) {
      errno = ESTALE;
      Die("a parent changed under the floor");
    }
    PutU32(b + (GetU32(b + kLeftOfs) == x ? kLeftOfs : kRightOfs), taking);
    WriteAt(f->fd, b, f->recordSize, Position(f, p));
  } else {
    PutU32(tree, taking);
  }
  PutU32(tree + 8, GetU32(tree + 8) - 1);
  WriteAt(f->fd, tree, 12, 12);
  return taking;
}

/* The host's FreeRecord of a record just read under the lock (record holds its bytes): to the
 * front of the free chain. */
static void FreeRecord(const struct TreeFile* f, uint32_t recordNo, const uint8_t* record) {
  uint8_t header[12], prefix[6];
  ReadAt(f->fd, header, 12, 0);
  memcpy(prefix, record, 6);
  prefix[0] = 0xFF;
  memcpy(prefix + 2, header + 8, 4);
  WriteAt(f->fd, prefix, 6, Position(f, recordNo));
  PutU32(header + 8, recordNo);
  WriteAt(f->fd, header, 12, 0);
}

/* The search of ALIAS.SL2 from the root in tree (its TreeHeader) for the user's alias: its
 * record number (0: not found), its record into record and its parent's number into parent. */
static uint32_t SearchAlias(const uint8_t* user, const uint8_t* tree, uint8_t* record, uint32_t* parent) {
  struct TreeFile alias = {F.aliasFd, F.aliasRecordSize, F.aliasDataStart};
  uint32_t current = GetU32(tree);
  *parent = 0;
  while (current != 0) {
    ReadAt(F.aliasFd, record, alias.recordSize, Position(&alias, current));
    int order = CompareCounted(user + kAliasOfs, record + kAliasOfs);
    if (order == 0) return current;
    *parent = current;
    current = GetU32(record + (order < 0 ? kLeftOfs : kRightOfs));
  }
  return 0;
}

static int FindAlias(const uint8_t* user, uint8_t* record) {
  uint8_t tree[12];
  uint32_t parent;
  ReadAt(F.aliasFd, tree, 12, 12);
  return SearchAlias(user, tree, record, &parent) != 0;
}

static void DeleteAlias(const uint8_t* user) {
  struct TreeFile alias = {F.aliasFd, F.aliasRecordSize, F.aliasDataStart};
  uint8_t tree[12], record[kRecordMax];
  uint32_t parent;
  LockHeader(F.aliasFd);
  ReadAt(F.aliasFd, tree, 12, 12);
  const uint32_t current = SearchAlias(user, tree, record, &parent);
  if (current != 0) {
    Unlink(&alias, tree, current, parent, record);
    FreeRecord(&alias, current, record);
  }
  UnlockHeader(F.aliasFd);
}

static uint32_t DeleteUser(uint32_t recordNo, uint32_t parent, uint8_t* user, int definition) {
  struct TreeFile users = {F.userFd, F.userRecordSize, F.userDataStart};
  uint8_t tree[12], stored[kRecordMax];
  LogUser(user, definition, "Delete");
  Claim();
  LockHeader(F.userFd);
  ReadAt(F.userFd, tree, 12, 12);
  ReadAt(F.userFd, stored, F.userRecordSize, UserPosition(recordNo));
  if (stored[0] != 0 || !SameName(stored, user) || memcmp(stored + kLeftOfs, user + kLeftOfs, 8) != 0) {
    errno = ESTALE;
    Die("a user changed under the floor");
  }
  uint32_t taking = Unlink(&users, tree, recordNo, parent, stored);
  FreeRecord(&users, recordNo, stored);
  UnlockHeader(F.userFd);
  if (user[kAliasOfs] != 0) DeleteAlias(user);
  if (writeRows) AddRow(user, definition, "             Delete");
  ++deleted;
  /* The right subtree now hangs under the predecessor that took x's place, or under p. */
  return GetU32(user + kLeftOfs) != 0 && GetU32(user + kRightOfs) != 0 ? taking : parent;
}

static uint32_t Count(uint32_t recordNo, uint32_t parent, uint8_t* user) {
  (void)parent;
  int definition;
  const int action = Decide(user, &definition);
  if (journal && action >= 1 && action <= 26) Plan(recordNo, user, action);
  return recordNo;
}

static uint32_t Process(uint32_t recordNo, uint32_t parent, uint8_t* user) {
  int definition;
  int action = Decide(user, &definition);
  ++visited;
  if (action >= 1 && action <= 25) {
    ChangeUser(recordNo, user, definition, action);
  } else if (action == 26) {
    return DeleteUser(recordNo, parent, user, definition);
  } else {
    int days = 0;
    const char* notice = NoticeFor(user, definition, &days);
    if (notice[0] != 0) {
      LogUser(user, definition, "Notify");
      PostNotice(user, notice, days);
    }
    if (writeRows) AddRow(user, definition, notice[0] != 0 ? "             Notify" : "              None");
  }
  return recordNo;
}

int main(int argc, char** argv) {
  const struct Options options = ReadOptions(argc, argv);
  const int walks = options.walks;
  journal = options.journal;
  logFd = open("GLENTARO.LOG", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (logFd < 0) Die("GLENTARO.LOG");
  OpenInstallation();
  char start[80];
  WriteAll(logFd, "\r\n", 2);
  snprintf(start, sizeof start, "%d-%d-%d   ----------   Glentaro v.1.00  Startup", F.todayMonth, F.todayDay,
           F.todayYear % 100);
  LogText(start);
  LogText("Running under Dos.");
  if (journal) OpenJournal();
  uint32_t root = UserRoot();
  /* The journal's plan is committed before the first change: a journal needs the pass too. */
  PlanPass(&options, walks > 1 || journal, root, Count);
  if (journal) CommitPlan();
  if (root != 0) WalkUsers(root, Process);
  if (writeRows) FlushRows();
  char summary[120];
  snprintf(summary, sizeof summary, "%lu users visited, %lu changed, %lu deleted, %lu mailed, 0 failed.", visited,
           changed, deleted, M.notices);
  LogText(summary);
  if (journal) CloseJournal();
  LogText("Normal Termination.  Glentaro Shutdown.");
  close(logFd);
  fprintf(stderr, "floor_run: %lu users visited, %lu changed, %lu deleted, %lu mailed, %lu lock waits\n", visited,
          changed, deleted, M.notices, F.lockWaits);
  return 0;
}
