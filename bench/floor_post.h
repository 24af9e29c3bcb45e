/* The floor of a night's notices, included by floor_run.c: each notice that the run would mail
 * (a user not expired whose definition and days left have a notice file) is posted into the
 * "MAIL" base with exactly the host format's own writes, and nothing the format does not need:
 *   - under the header locks of .HDR, .MSG and (for a member) .MBR, taken and let go per notice:
 *     the FileHeader and BaseHeader of .HDR read in one piece, the FileHeader of .MSG, the
 *     member's FirstMail and LastMail, and the 6-byte prefix of each free record taken that the
 *     floor did not add itself;
 *   - the text records, one write each; a batch of 16 free records, one write and its commit,
 *     whenever a free chain runs out; the .MSG FileHeader (its FreeHead);
 *   - the header record, whole, once; the NumberIndex bucket head, the IdIndex link (a bucket
 *     head or the link of the header before it), the base list's last header (NextNumber to
 *     NextRecord in one write), the member's newest mail (PrevMail to NextMailRecord in one
 *     write), the member's FirstMail and LastMail; the .HDR FileHeader and BaseHeader in one
 *     write.
 * The floor reads the base once when it opens it and keeps the indexes, the headers and the
 * member names in memory: in the benchmarks no node posts beside it. Text is stored unpacked
 * (the bench's MAIL base does not pack). */
#ifndef GLENTARO_BENCH_FLOOR_POST_H
#define GLENTARO_BENCH_FLOOR_POST_H

#include "floor_common.h"

enum {
  kHeaderSize = 256,
  kBaseHeaderOfs = 12,
  kIndexOfs = 140,   /* NumberIndex; IdIndex at 4236 */
  kBuckets = 1024,
  kBatch = 16,
  kTextPiece = 250
};

struct PostFile {
  int fd;
  uint32_t recordSize, dataStart, slot; /* slot: the first whole slot past the end */
  uint32_t batchFirst, batchEnd;        /* the floor's newest batch: their links are known */
  uint8_t header[12];
};

struct MemberEntry {
  uint8_t name[26];
  uint32_t record;
};

static struct {
  int open, failed;
  struct PostFile hdr, msg, mbr;
  uint8_t top[kIndexOfs];            /* FileHeader and BaseHeader of .HDR */
  uint32_t heads[2][kBuckets];
  uint8_t* images;                   /* every header record, by record number (1-based) */
  uint32_t imageCount;
  uint32_t* recordOf;                /* MessageNumber -> record */
  uint32_t numberRoom;
  struct MemberEntry* members;
  size_t memberCount;
  char text[32768];
  size_t textLength;
  unsigned long notices;
  char (*names)[26];                 /* the notices' addressees and numbers, for the journal */
  int32_t* numbers;
  size_t noticeRoom;
} M;

static uint8_t* Image(uint32_t recordNo) { return M.images + (size_t)(recordNo - 1) * kHeaderSize; }

static void GrowImages(uint32_t count) {
  if (count <= M.imageCount) return;
  uint32_t room = M.imageCount == 0 ? 1024 : M.imageCount;
  while (room < count) room *= 2;
  M.images = realloc(M.images, (size_t)room * kHeaderSize);
  if (M.images == NULL) Die("realloc");
  memset(M.images + (size_t)M.imageCount * kHeaderSize, 0, (size_t)(room - M.imageCount) * kHeaderSize);
  M.imageCount = room;
}

static void NoteNumber(int32_t number, uint32_t recordNo) {
  if ((uint32_t)number >= M.numberRoom) {
    uint32_t room = M.numberRoom == 0 ? 4096 : M.numberRoom;
    while (room <= (uint32_t)number) room *= 2;
    M.recordOf = realloc(M.recordOf, room * sizeof *M.recordOf);
    if (M.recordOf == NULL) Die("realloc");
    memset(M.recordOf + M.numberRoom, 0, (room - M.numberRoom) * sizeof *M.recordOf);
    M.numberRoom = room;
  }
  M.recordOf[number] = recordNo;
}

static int32_t GetI32(const uint8_t* p) { return (int32_t)GetU32(p); }

static void OpenPostFile(struct PostFile* f, const char* path, uint8_t** whole, size_t* size) {
  f->fd = OpenOrDie(path);
  off_t end = lseek(f->fd, 0, SEEK_END);
  if (end < 12) Die(path);
  *size = (size_t)end;
  *whole = malloc(*size);
  if (*whole == NULL) Die("malloc");
  ReadAt(f->fd, *whole, *size, 0);
  memcpy(f->header, *whole, 12);
  f->recordSize = GetU16(f->header + 2);
  f->dataStart = GetU32(f->header + 4);
  uint32_t bytes = (uint32_t)*size > f->dataStart ? (uint32_t)*size - f->dataStart : 0;
  f->slot = bytes / f->recordSize + (bytes % f->recordSize != 0) + 1;
  f->batchFirst = f->batchEnd = 0;
}

static int CompareMembers(const void* a, const void* b) {
  const uint8_t* x = ((const struct MemberEntry*)a)->name;
  const uint8_t* y = ((const struct MemberEntry*)b)->name;
  size_t common = x[0] < y[0] ? x[0] : y[0];
  int order = memcmp(x + 1, y + 1, common);
  return order != 0 ? order : (int)x[0] - (int)y[0];
}

/* MAIL's base named by SUBBOARD.SL2 (records read in file order), read whole once; the notice
 * text read once. */
static void OpenMail(void) {
  M.open = 1;
  int fd = OpenOrDie("SUBBOARD.SL2");
  uint8_t header[12];
  ReadAt(fd, header, 12, 0);
  const uint32_t size = GetU16(header + 2), start = GetU32(header + 4);
  char stem[64] = "";
  uint8_t record[kRecordMax];
  for (uint32_t at = start; stem[0] == 0; at += size) {
    if (pread(fd, record, size, at) != (ssize_t)size) Die("no subboard MAIL");
    if (record[0] == 0 && record[17] == 4 && memcmp(record + 18, "MAIL", 4) == 0) {
      size_t n = record[26] > 40 ? 40 : record[26];
      memcpy(stem, record + 27, n);
      for (size_t i = 0; i < n; ++i)
        if (stem[i] == '\\') stem[i] = '/';
      memcpy(stem + n, "MAIL", 5);
    }
  }
  close(fd);

  char path[96];
  uint8_t* whole;
  size_t wholeSize;
  snprintf(path, sizeof path, "%s.HDR", stem);
  OpenPostFile(&M.hdr, path, &whole, &wholeSize);
  if (M.hdr.recordSize != kHeaderSize || M.hdr.dataStart < 8332) Die("MAIL.HDR records");
  memcpy(M.top, whole, kIndexOfs);
  for (int index = 0; index < 2; ++index)
    for (uint32_t b = 0; b < kBuckets; ++b) M.heads[index][b] = GetU32(whole + kIndexOfs + 4096 * index + 4 * b);
  const uint32_t headers = (uint32_t)((wholeSize - M.hdr.dataStart) / kHeaderSize);
  GrowImages(headers + 1);
  for (uint32_t r = 1; r <= headers; ++r) {
    memcpy(Image(r), whole + M.hdr.dataStart + (size_t)(r - 1) * kHeaderSize, kHeaderSize);
    if (Image(r)[0] == 0) NoteNumber(GetI32(Image(r) + 1), r);
  }
  free(whole);

  snprintf(path, sizeof path, "%s.MSG", stem);
  OpenPostFile(&M.msg, path, &whole, &wholeSize);
  free(whole);

  snprintf(path, sizeof path, "%s.MBR", stem);
  OpenPostFile(&M.mbr, path, &whole, &wholeSize);
  const uint32_t memberRecords = (uint32_t)((wholeSize - M.mbr.dataStart) / M.mbr.recordSize);
  M.members = malloc((memberRecords + 1) * sizeof *M.members);
  if (M.members == NULL) Die("malloc");
  for (uint32_t r = 1; r <= memberRecords; ++r) {
    const uint8_t* member = whole + M.mbr.dataStart + (size_t)(r - 1) * M.mbr.recordSize;
    if (member[0] != 0) continue;
    struct MemberEntry* entry = &M.members[M.memberCount++];
    memset(entry->name, 0, sizeof entry->name);
    memcpy(entry->name, member + kNameOfs, member[kNameOfs] > 25 ? 26 : (size_t)member[kNameOfs] + 1);
    entry->record = r;
  }
  free(whole);
  qsort(M.members, M.memberCount, sizeof *M.members, CompareMembers);
}

/* The notice file's text as the stream it is stored as: its lines, each ended by a CR. */
static void ReadNoticeText(const char* fileName) {
  int fd = OpenOrDie(fileName);
  char contents[16384];
  ssize_t got = pread(fd, contents, sizeof contents, 0);
  close(fd);
  if (got < 0) Die(fileName);
  M.textLength = 0;
  for (ssize_t i = 0; i < got && M.textLength + 2 < sizeof M.text; ++i) {
    if (contents[i] == '\n') M.text[M.textLength++] = '\r';
    else if (contents[i] != '\r') M.text[M.textLength++] = contents[i];
  }
}

/* Takes the head of f's free chain (its FileHeader copy read under the lock), growing the file
 * by a batch first when the chain is empty. */
static uint32_t TakeFree(struct PostFile* f) {
  uint32_t head = GetU32(f->header + 8);
  if (head == 0) {
    uint8_t batch[kBatch * kRecordMax];
    memset(batch, 0, (size_t)kBatch * f->recordSize);
    for (uint32_t i = 0; i < kBatch; ++i) {
      batch[(size_t)i * f->recordSize] = 0xFF;
      PutU32(batch + (size_t)i * f->recordSize + 2, i + 1 < kBatch ? f->slot + i + 1 : 0);
    }
    WriteAt(f->fd, batch, (size_t)kBatch * f->recordSize, (f->slot - 1) * f->recordSize + f->dataStart);
    if (fsync(f->fd) != 0) Die("fsync");
    head = f->slot;
    f->batchFirst = f->slot;
    f->batchEnd = f->slot + kBatch;
    f->slot += kBatch;
  }
  uint32_t next;
  if (head >= f->batchFirst && head < f->batchEnd) {
    next = head + 1 < f->batchEnd ? head + 1 : 0;
  } else {
    uint8_t prefix[6];
    ReadAt(f->fd, prefix, 6, (head - 1) * f->recordSize + f->dataStart);
    next = GetU32(prefix + 2);
  }
  PutU32(f->header + 8, next);
  return head;
}

static const struct MemberEntry* FindMailMember(const uint8_t* user) {
  struct MemberEntry key;
  memset(&key, 0, sizeof key);
  size_t n = user[kNameOfs] > 25 ? 25 : user[kNameOfs];
  key.name[0] = (uint8_t)n;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = user[kNameOfs + 1 + i];
    key.name[1 + i] = c >= 'a' && c <= 'z' ? (uint8_t)(c - 32) : c;
  }
  return bsearch(&key, M.members, M.memberCount, sizeof *M.members, CompareMembers);
}

/* The id of a message posted now: the host's packing of date and time with 7 random bits. */
static int32_t NewId(void) {
  int yy = F.todayYear % 100, mo = F.todayMonth, dd = F.todayDay;
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  int hh = local.tm_hour, mi = local.tm_min, r = rand() & 127;
  uint32_t v = (uint32_t)(((yy - 87) * 8 + mo / 2) & 0xFF) << 24 | (uint32_t)((mo * 128 + dd * 4 + hh / 8) & 0xFF) << 16 |
               (uint32_t)((hh * 32 + mi / 2) & 0xFF) << 8 | (uint32_t)((mi * 128 + r) & 0xFF);
  int32_t id = (int32_t)v;
  return id < 0 ? -id : id;
}

static void PutCounted(uint8_t* at, const char* text, size_t capacity) {
  size_t n = strlen(text);
  if (n > capacity) n = capacity;
  at[0] = (uint8_t)n;
  memcpy(at + 1, text, n);
}

/* Days from 1 March of year 0 (proleptic Gregorian), for days left. */
static long DayNumber(int year, int month, int day) {
  year -= month <= 2;
  const long era = year / 400, yoe = year - era * 400;
  const long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
}

/* The notice file the run would mail to this user not expired: "A7.TXT" for definition A and
 * 7 days left, when it exists (each name asked for once); "" when none. */
static const char* NoticeFor(const uint8_t* user, int definition, int* days) {
  static signed char known[26][400];
  static char name[16];
  const int yy = user[kExpirationOfs];
  if (yy == 0) return "";
  const long left = DayNumber(yy >= 87 ? 1900 + yy : 2000 + yy, user[kExpirationOfs + 1], user[kExpirationOfs + 2]) -
                    DayNumber(F.todayYear, F.todayMonth, F.todayDay);
  if (left < 0 || left >= 400) return "";
  *days = (int)left;
  snprintf(name, sizeof name, "%c%d.TXT", definition > 0 ? '@' + definition : '_', *days);
  signed char* exists = &known[definition][left];
  if (*exists == 0) *exists = access(name, R_OK) == 0 ? 1 : -1;
  return *exists > 0 ? name : "";
}

static void PostNotice(const uint8_t* user, const char* fileName, int days) {
  if (!M.open) {
    OpenMail();
    ReadNoticeText(fileName);
  }
  const struct MemberEntry* member = FindMailMember(user);
  LockHeader(M.hdr.fd);
  LockHeader(M.msg.fd);
  ReadAt(M.hdr.fd, M.top, kIndexOfs, 0);
  memcpy(M.hdr.header, M.top, 12);
  ReadAt(M.msg.fd, M.msg.header, 12, 0);
  uint8_t* base = M.top + kBaseHeaderOfs;
  int32_t number = GetI32(base + 87) + 1;
  while ((uint32_t)number < M.numberRoom && M.recordOf[number] != 0) ++number;

  /* The text. */
  const uint32_t pieces = (uint32_t)((M.textLength + kTextPiece - 1) / kTextPiece);
  uint32_t texts[64];
  for (uint32_t k = 0; k < pieces; ++k) texts[k] = TakeFree(&M.msg);
  for (uint32_t k = 0; k < pieces; ++k) {
    uint8_t record[kRecordMax];
    memset(record, 0, M.msg.recordSize);
    size_t length = M.textLength - (size_t)k * kTextPiece;
    if (length > kTextPiece) length = kTextPiece;
    record[0] = 1;
    record[1] = (uint8_t)length;
    memcpy(record + 2, M.text + (size_t)k * kTextPiece, length);
    PutU32(record + 252, k + 1 < pieces ? texts[k + 1] : 0);
    WriteAt(M.msg.fd, record, M.msg.recordSize, (texts[k] - 1) * M.msg.recordSize + M.msg.dataStart);
  }
  WriteAt(M.msg.fd, M.msg.header, 12, 0);

  /* The header, its place in both indexes decided in memory. */
  const uint32_t recordNo = TakeFree(&M.hdr);
  GrowImages(recordNo);
  uint8_t* h = Image(recordNo);
  memset(h, 0, kHeaderSize);
  int32_t id = NewId();
  uint32_t idPrev, idNext;
  for (;;) {
    idPrev = 0;
    idNext = M.heads[1][(uint32_t)id % kBuckets];
    while (idNext != 0 && GetI32(Image(idNext) + 5) > id) {
      idPrev = idNext;
      idNext = GetU32(Image(idNext) + 13);
    }
    if (idNext == 0 || GetI32(Image(idNext) + 5) != id) break;
    --id;
  }
  const int32_t lastNumber = GetI32(base + 95);
  PutU32(h + 1, (uint32_t)number);
  PutU32(h + 5, (uint32_t)id);
  PutU32(h + 9, M.heads[0][(uint32_t)number % kBuckets]);
  PutU32(h + 13, idNext);
  PutU32(h + 17, texts[0]);
  PutCounted(h + 21, "GLENTARO", 25);
  h[51] = user[kNameOfs] > 25 ? 25 : user[kNameOfs];
  memcpy(h + 52, user + kNameOfs + 1, h[51]);
  char subject[48];
  snprintf(subject, sizeof subject, "Notice of Acct. Expiration in %d days.", days);
  PutCounted(h + 81, subject, 40);
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  h[122] = (uint8_t)local.tm_hour;
  h[123] = (uint8_t)local.tm_min;
  h[124] = (uint8_t)(F.todayYear % 100);
  h[125] = (uint8_t)F.todayMonth;
  h[126] = (uint8_t)F.todayDay;
  PutU32(h + 214, (uint32_t)id);
  PutU32(h + 218, (uint32_t)id);
  PutU32(h + 198, (uint32_t)lastNumber);

  uint32_t prevMailRecord = 0;
  int32_t firstMail = 0, lastMail = 0;
  if (member != NULL) {
    LockHeader(M.mbr.fd);
    uint8_t mail[8];
    ReadAt(M.mbr.fd, mail, 8, (member->record - 1) * M.mbr.recordSize + M.mbr.dataStart + 53);
    firstMail = GetI32(mail);
    lastMail = GetI32(mail + 4);
    if (lastMail != 0 && (uint32_t)lastMail < M.numberRoom) prevMailRecord = M.recordOf[lastMail];
    if (prevMailRecord != 0) PutU32(h + 226, (uint32_t)lastMail);
  }
  WriteAt(M.hdr.fd, h, kHeaderSize, (recordNo - 1) * kHeaderSize + M.hdr.dataStart);
  NoteNumber(number, recordNo);

  uint8_t link[4];
  PutU32(link, recordNo);
  const uint32_t numberBucket = (uint32_t)number % kBuckets, idBucket = (uint32_t)id % kBuckets;
  M.heads[0][numberBucket] = recordNo;
  WriteAt(M.hdr.fd, link, 4, kIndexOfs + 4 * numberBucket);
  if (idPrev == 0) {
    M.heads[1][idBucket] = recordNo;
    WriteAt(M.hdr.fd, link, 4, kIndexOfs + 4096 + 4 * idBucket);
  } else {
    PutU32(Image(idPrev) + 13, recordNo);
    WriteAt(M.hdr.fd, link, 4, (idPrev - 1) * kHeaderSize + M.hdr.dataStart + 13);
  }
  const uint32_t lastRecord = lastNumber != 0 && (uint32_t)lastNumber < M.numberRoom ? M.recordOf[lastNumber] : 0;
  if (lastRecord != 0) {
    uint8_t* last = Image(lastRecord);
    PutU32(last + 202, (uint32_t)number);
    PutU32(last + 236, recordNo);
    WriteAt(M.hdr.fd, last + 202, 38, (lastRecord - 1) * kHeaderSize + M.hdr.dataStart + 202);
  }
  if (member != NULL) {
    if (prevMailRecord != 0) {
      uint8_t* prev = Image(prevMailRecord);
      PutU32(prev + 230, (uint32_t)number);
      PutU32(prev + 240, recordNo);
      WriteAt(M.hdr.fd, prev + 226, 18, (prevMailRecord - 1) * kHeaderSize + M.hdr.dataStart + 226);
    }
    uint8_t mail[8];
    PutU32(mail, (uint32_t)(firstMail != 0 && prevMailRecord != 0 ? firstMail : number));
    PutU32(mail + 4, (uint32_t)number);
    WriteAt(M.mbr.fd, mail, 8, (member->record - 1) * M.mbr.recordSize + M.mbr.dataStart + 53);
    UnlockHeader(M.mbr.fd);
  }
  PutU32(base + 83, GetU32(base + 83) + 1);
  PutU32(base + 87, (uint32_t)number);
  if (GetU32(base + 91) == 0) PutU32(base + 91, (uint32_t)number);
  PutU32(base + 95, (uint32_t)number);
  memcpy(M.top, M.hdr.header, 12);
  WriteAt(M.hdr.fd, M.top, kIndexOfs, 0);
  UnlockHeader(M.msg.fd);
  UnlockHeader(M.hdr.fd);

  if (M.notices == M.noticeRoom) {
    M.noticeRoom = M.noticeRoom == 0 ? 1024 : M.noticeRoom * 2;
    M.names = realloc(M.names, M.noticeRoom * sizeof *M.names);
    M.numbers = realloc(M.numbers, M.noticeRoom * sizeof *M.numbers);
    if (M.names == NULL || M.numbers == NULL) Die("realloc");
  }
  memset(M.names[M.notices], 0, sizeof M.names[M.notices]);
  memcpy(M.names[M.notices], user + kNameOfs + 1, user[kNameOfs] > 25 ? 25 : user[kNameOfs]);
  M.numbers[M.notices] = number;
  ++M.notices;
}

#endif
