/* The floor programs of whole_bench: what a nightly run must do to the host's files, and
 * nothing more, written as plainly as C allows, so that the whole program can be measured
 * against it.
 *
 * Both floors open what the run opens (GLENTARO.CFG, CONFIG.SL2, NODES.SL2, USER.SL2 and
 * ALIAS.SL2 with their headers, the header of USER.SL2 and of ALIAS.SL2 read under the header
 * lock on a multinode installation), list the current directory once (the notice files), and
 * walk the user tree in name order exactly as the run reads it: every record once with pread of
 * RecordSize bytes at its position, and read again after its left subtree. The walk's explicit
 * stack holds each pending record's parent beside it, so a deletion knows the record whose link
 * points at the user without searching the tree.
 *
 * Only what the bench installations hold is handled: DataPath empty. Records may be of any size
 * the files declare that holds the fields read (USER.SL2 up to Expiration, ALIAS.SL2 up to the
 * alias); the floors stop with exit code 3 on anything else rather than guess. */
#ifndef GLENTARO_BENCH_FLOOR_COMMON_H
#define GLENTARO_BENCH_FLOOR_COMMON_H

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
  kConfigSize = 6858,
  kNodeNumberOfs = 57,
  kNodeCountOfs = 59,
  kDefinitionBase = 1133, /* definition k (1..25) at 1133 + 39 * k */
  kDefinitionSize = 39,
  kRuleSize = 256,
  kChangeToBase = 10, /* ChangeTo[k] at 10 + k */
  kUnknownChangeToOfs = 71,
  kRecordMax = 65536, /* RecordSize is 16 bits */
  kUserLeast = 218,   /* through Expiration */
  kAliasLeast = 69,   /* through the alias */
  kLeftOfs = 1,
  kRightOfs = 5,
  kNameOfs = 17,
  kAliasOfs = 43,
  kAccessOfs = 202, /* Atrb, Msg, File, Ratio, Time, Sessn (13 bytes), Expiration (3) */
  kExpirationOfs = 215,
  kStackMax = 1 << 22
};

struct Floor {
  int userFd, aliasFd;
  uint32_t userRecordSize, userDataStart, aliasRecordSize, aliasDataStart;
  uint8_t config[kConfigSize];
  uint8_t rules[kRuleSize];
  int locking;            /* NodeCount > 1 */
  int todayYear, todayMonth, todayDay;
  unsigned long lockWaits; /* lock attempts refused and waited for */
};

static struct Floor F;

static void Die(const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
  exit(3);
}

static inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
static inline uint16_t GetU16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

static inline void ReadAt(int fd, void* buffer, size_t count, uint32_t position) {
  size_t moved = 0;
  while (moved < count) {
    ssize_t got = pread(fd, (uint8_t*)buffer + moved, count - moved, (off_t)position + (off_t)moved);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Die("read");
    moved += (size_t)got;
  }
}

static inline void WriteAt(int fd, const void* buffer, size_t count, uint32_t position) {
  size_t moved = 0;
  while (moved < count) {
    ssize_t put = pwrite(fd, (const uint8_t*)buffer + moved, count - moved, (off_t)position + (off_t)moved);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Die("write");
    moved += (size_t)put;
  }
}

/* A lock of the given type (or its release) on the header's bytes 0..11. */
static inline struct flock HeaderLock(short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 12;
  return lock;
}

/* The header lock as the host and the platform layer take it: an open-file-description write
 * lock on bytes 0..11, tried at once; a refusal waits 9 clock ticks (about half a second) before
 * the next of at most 46 attempts. */
static inline void LockHeader(int fd) {
  if (!F.locking) return;
  struct flock lock = HeaderLock(F_WRLCK);
  for (int attempt = 0; attempt < 46; ++attempt) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) Die("lock");
    ++F.lockWaits;
    struct timespec pause = {0, 494000000L};
    nanosleep(&pause, NULL);
  }
  errno = EAGAIN;
  Die("lock held elsewhere");
}

static inline void UnlockHeader(int fd) {
  if (!F.locking) return;
  struct flock lock = HeaderLock(F_UNLCK);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) Die("unlock");
}

static inline int OpenOrDie(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) Die(path);
  return fd;
}

/* Opens a file of records and reads its FileHeader under the header lock: RecordSize and
 * DataStart. */
static inline int OpenRecordFile(const char* path, uint32_t* recordSize, uint32_t* dataStart) {
  uint8_t header[12];
  int fd = OpenOrDie(path);
  LockHeader(fd);
  ReadAt(fd, header, 12, 0);
  UnlockHeader(fd);
  *recordSize = GetU16(header + 2);
  *dataStart = GetU32(header + 4);
  return fd;
}

/* Opens and reads what the run opens and reads before its walk. */
static inline void OpenInstallation(void) {
  int fd = OpenOrDie("GLENTARO.CFG");
  ReadAt(fd, F.rules, kRuleSize, 0);
  close(fd);

  fd = OpenOrDie("CONFIG.SL2");
  ReadAt(fd, F.config, kConfigSize, 0);
  close(fd);
  if (F.config[155] != 0) {
    errno = EINVAL;
    Die("DataPath is not empty");
  }
  F.locking = (int16_t)GetU16(F.config + kNodeCountOfs) > 1;

  uint8_t node[128];
  fd = OpenOrDie("NODES.SL2");
  ReadAt(fd, node, sizeof node, (uint32_t)(int16_t)GetU16(F.config + kNodeNumberOfs) * 128u);
  close(fd);

  F.userFd = OpenRecordFile("USER.SL2", &F.userRecordSize, &F.userDataStart);
  uint8_t aliasHeader[256];
  F.aliasFd = OpenRecordFile("ALIAS.SL2", &F.aliasRecordSize, &F.aliasDataStart);
  ReadAt(F.aliasFd, aliasHeader, sizeof aliasHeader, 12);
  if (F.userRecordSize < kUserLeast || F.userRecordSize > kRecordMax || F.aliasRecordSize < kAliasLeast ||
      F.aliasRecordSize > kRecordMax) {
    errno = EINVAL;
    Die("a record too small for its fields");
  }

  /* The notice files: which exist is known from one listing of the directory. */
  DIR* dir = opendir(".");
  if (dir == NULL) Die("opendir");
  while (readdir(dir) != NULL) {
  }
  closedir(dir);

  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  F.todayYear = local.tm_year + 1900;
  F.todayMonth = local.tm_mon + 1;
  F.todayDay = local.tm_mday;
}

static inline uint32_t UserPosition(uint32_t recordNo) { return (recordNo - 1) * F.userRecordSize + F.userDataStart; }


/* Writes all of text to fd, or ends the program. */
static inline void WriteAll(int fd, const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t put = write(fd, text + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Die("write");
    done += (size_t)put;
  }
}

/* The screen rows, when the floor writes them (--rows): standard output in blocks of 64 KiB. */
static int writeRows;
static char rows[65536];
static size_t rowsUsed;

static inline void FlushRows(void) {
  WriteAll(1, rows, rowsUsed);
  rowsUsed = 0;
}

/* The switches both floors take: --walks N, --rows; and --journal (floor_run only). */
struct Options {
  int walks;
  int journal;
  int scan;
};

static inline struct Options ReadOptions(int argc, char** argv) {
  struct Options options = {1, 0, 0};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--walks") == 0 && i + 1 < argc) options.walks = atoi(argv[++i]);
    if (strcmp(argv[i], "--rows") == 0) writeRows = 1;
    if (strcmp(argv[i], "--journal") == 0) options.journal = 1;
    if (strcmp(argv[i], "--scan") == 0) options.scan = 1;
  }
  return options;
}

static inline uint32_t UserRoot(void) {
  uint8_t tree[12];
  ReadAt(F.userFd, tree, 12, 12);
  return GetU32(tree);
}

/* What to do with a user: 0 nothing, 1..25 change to that definition, 26 delete. */
static inline int FindDefinition(const uint8_t* user) {
  int found = 0;
  for (int k = 1; k <= 25; ++k) {
    const uint8_t* def = F.config + kDefinitionBase + kDefinitionSize * k;
    if (memcmp(user + 202, def + 23, 8) == 0 && memcmp(user + 211, def + 32, 2) == 0) found = k;
  }
  return found;
}

static inline int Expired(const uint8_t* user) {
  int yy = user[kExpirationOfs], month = user[kExpirationOfs + 1], day = user[kExpirationOfs + 2];
  if (yy == 0) return 0;
  int year = yy >= 87 ? 1900 + yy : 2000 + yy;
  long given = year * 10000L + month * 100L + day;
  long today = F.todayYear * 10000L + F.todayMonth * 100L + F.todayDay;
  return given <= today;
}

static inline int Decide(const uint8_t* user, int* definition) {
  *definition = FindDefinition(user);
  if (!Expired(user)) return 0;
  int rule = *definition > 0 ? F.rules[kChangeToBase + *definition] : F.rules[kUnknownChangeToOfs];
  return rule <= 26 ? rule : 0;
}

/* The in-order walk of the user tree as the run reads it. visit gets the record, its parent (0
 * for the root) and the record's bytes as just read, and answers the parent the record's right
 * subtree now hangs under: the record itself, or what took its place when it was deleted. */
typedef uint32_t (*Visit)(uint32_t recordNo, uint32_t parent, uint8_t* record);

static uint32_t* stackRecords;
static uint32_t* stackParents;

static inline void WalkUsers(uint32_t root, Visit visit) {
  if (stackRecords == NULL) {
    stackRecords = malloc(sizeof(uint32_t) * kStackMax);
    stackParents = malloc(sizeof(uint32_t) * kStackMax);
    if (stackRecords == NULL || stackParents == NULL) Die("malloc");
  }
  uint8_t record[kRecordMax];
  uint32_t current = root, parent = 0;
  size_t depth = 0;
  for (;;) {
    if (current != 0) {
      ReadAt(F.userFd, record, F.userRecordSize, UserPosition(current));
      uint32_t left = GetU32(record + kLeftOfs);
      if (left != 0) {
        if (depth == kStackMax) Die("tree deeper than the stack");
        stackRecords[depth] = current;
        stackParents[depth] = parent;
        ++depth;
        parent = current;
        current = left;
        continue;
      }
    } else {
      if (depth == 0) break;
      --depth;
      current = stackRecords[depth];
      parent = stackParents[depth];
      ReadAt(F.userFd, record, F.userRecordSize, UserPosition(current));
    }
    uint32_t right = GetU32(record + kRightOfs);
    parent = visit(current, parent, record);
    current = right;
  }
}

/* The pass that plans needs no tree order: every record in use of USER.SL2, read in the file's
 * order in blocks of 256 KiB, each handed to visit (its parent unknown: 0). */
static inline void ScanUsers(Visit visit) {
  enum { kBlock = 256 * 1024 };
  static uint8_t block[kBlock];
  struct stat status;
  if (fstat(F.userFd, &status) != 0) Die("fstat");
  const uint32_t size = (uint32_t)status.st_size;
  const uint32_t perBlock = kBlock / F.userRecordSize > 0 ? kBlock / F.userRecordSize : 1;
  const uint32_t records = size > F.userDataStart ? (size - F.userDataStart) / F.userRecordSize : 0;
  for (uint32_t first = 1; first <= records; first += perBlock) {
    const uint32_t count = records - first + 1 < perBlock ? records - first + 1 : perBlock;
    ReadAt(F.userFd, block, (size_t)count * F.userRecordSize, UserPosition(first));
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* record = block + (size_t)i * F.userRecordSize;
      if (record[0] == 0x00) visit(first + i, 0, record);   /* Status 00h: in use */
    }
  }
}

/* The pass before the walk that shows and changes: none, a whole walk of the tree (--walks 2), or
 * one pass over the file in blocks (--scan), which is all that planning and counting need. */
static inline void PlanPass(const struct Options* options, int needed, uint32_t root, Visit visit) {
  if (!needed || root == 0) return;
  if (options->scan) {
    ScanUsers(visit);
  } else {
    WalkUsers(root, visit);
  }
}

/* A file of records in a name tree, as the floors' tree changes see it. */
struct TreeFile {
  int fd;
  uint32_t recordSize, dataStart;
};

static inline uint32_t Position(const struct TreeFile* f, uint32_t recordNo) {
  return (recordNo - 1) * f->recordSize + f->dataStart;
}

/* The order of two CountedString[25] keys (-1, 0, 1), as the host's name trees compare them. */
static inline int CompareCounted(const uint8_t* key, const uint8_t* stored) {
  size_t keyLength = key[0] > 25 ? 25 : key[0], storedLength = stored[0] > 25 ? 25 : stored[0];
  size_t common = keyLength < storedLength ? keyLength : storedLength;
  int order = memcmp(key + 1, stored + 1, common);
  if (order != 0) return order;
  return keyLength < storedLength ? -1 : keyLength > storedLength;
}

#endif
