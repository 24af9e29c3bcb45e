// Test support: the host installation writer and the readers that check the host's files.
//
// Files are built whole in memory, filled with Filler() first, then the fields are laid over the
// filler, and the file is written in one piece.
#include "tests/support/host_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace testsupport {
namespace {

// Lays out a host installation's files in memory as raw bytes, writes them to disk, and reads such
// files back to check them. Writing runs from WriteInstallation through the configuration, the
// user files and the subboards to the message bases; the record files go through RecordFile, which
// sets up header and filler, and BuildTree, which links the records into a search tree. Fields go
// over the filler, so a buffer has to be filled before its fields are set. The readers work from
// the bytes on disk and take record size and data start from the file's own header. A description
// that cannot be written ends the process here, while the readers report trouble in their results.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "host_writer: %s\n", why.c_str());
  std::abort();
}

// Low byte first: 0x1234 is stored as 34 12. The index is not checked, so the caller must have
// sized the buffer to hold at + 1.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A read beyond the buffer gives 0 rather than failing, so the header of a missing or short file
// reads as record size 0, root 0 and count 0.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}
// A CountedString[capacity]: the length byte and the text; the bytes beyond stay as they were.
void PutText(std::vector<uint8_t>& b, size_t at, size_t capacity, const std::string& text) {
  // The length is stored in one byte, so capacity must not exceed 255. Only the field's capacity
  // is checked here; that the field lies inside the buffer is up to the caller.
  if (text.size() > capacity) Fail("text too long for its field: " + text);
  b[at] = static_cast<uint8_t>(text.size());
  std::memcpy(b.data() + at + 1, text.data(), text.size());
}

// The index doubles as the file offset, so the buffer must begin at offset 0 of its file for the
// filler to match Filler() at the same place.
std::vector<uint8_t> FilledBuffer(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = Filler(static_cast<uint32_t>(i));
  return bytes;
}

// Converts ASCII a to z only and does not depend on the locale; other bytes pass through
// unchanged.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Counted-string order: unsigned bytes, a shorter prefix first.
struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    size_t common = std::min(a.size(), b.size());
    // memcmp compares as unsigned char, so bytes from 0x80 up sort after ASCII even where char is
    // signed. When one text is a prefix of the other the sizes decide: "ANN" comes before "ANNA".
    int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0;
    return a.size() < b.size();
  }
};

// A host record file being built: FileHeader, owner's area, records.
struct RecordFile {
  std::vector<uint8_t> bytes;
  uint16_t recordSize;
  uint32_t dataStart;

  // Leaves all records as filler with an empty free chain; the caller marks each record with InUse
  // and sets its fields. Header bytes not set here or by PutTreeHeader, such as 0 and 1, keep
  // their filler.
  RecordFile(uint16_t size, uint32_t start, uint32_t records) : recordSize(size), dataStart(start) {
    bytes = FilledBuffer(start + static_cast<size_t>(size) * records);
    Put16(bytes, 2, size);
    Put32(bytes, 4, start);
    Put32(bytes, 8, 0);
  }
  // Record numbers start at 1, because 0 means "no record" in links. With a data start of 512 and
  // 256-byte records, record 2 is at 512 + 1 * 256 = 768. Passing 0 would wrap the subtraction.
  size_t At(uint32_t recordNo) const { return dataStart + static_cast<size_t>(recordNo - 1) * recordSize; }
  void InUse(uint32_t recordNo) {
    // Status 0 marks a record in use. Filler is non-zero, so a record left unmarked would fail the
    // Status test in CheckTree.
    bytes[At(recordNo)] = 0x00;
  }
  // A CountedString field of the record: its length byte and characters must lie inside the
  // record, or the fixture would overwrite the next record (or run past the file's end).
  void PutField(uint32_t recordNo, size_t offset, size_t capacity, const std::string& text, const char* what) {
    // The 1 is the length byte. A 40-character text at offset 26 needs 26 + 1 + 40 = 67 bytes of
    // record.
    if (offset + 1 + text.size() > recordSize) {
      Fail(std::string(what) + " \"" + text + "\" does not fit a record of " + std::to_string(recordSize) + " bytes");
    }
    PutText(bytes, At(recordNo) + offset, capacity, text);
  }
};

// Links records 1..keys.size() (record i + 1 holds keys[i]) into a name tree, each inserted in
// turn as a plain search-tree insert would. The parent of a new key is its in-order neighbour
// (predecessor or successor) that was inserted last, which gives the same tree as walking down
// from the root, without the quadratic cost on a tree built in name order.
uint32_t BuildTree(RecordFile& file, const std::vector<std::string>& keys, const std::string& what) {
  std::map<std::string, uint32_t, KeyLess> placed;  // key -> record number
  uint32_t root = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t recordNo = static_cast<uint32_t>(i + 1);
    size_t at = file.At(recordNo);
    // The child links, left at +1 and right at +5, must be cleared before a later key is hung
    // below this record; left as filler they would read as record numbers.
    Put32(file.bytes, at + 1, 0);
    Put32(file.bytes, at + 5, 0);
    // lower_bound finds the first placed key that is not less than the new one. If the new key is
    // not less than it either, the two are equal.
    auto next = placed.lower_bound(keys[i]);
    if (next != placed.end() && !KeyLess()(keys[i], next->first)) Fail("duplicate " + what + ": " + keys[i]);
    if (placed.empty()) {
      root = recordNo;
    } else {
      // A missing neighbour counts as 0, below any real record number, so the comparison picks the
      // one that exists. With something already placed at least one exists, and the two cannot be
      // equal.
      uint32_t successor = next != placed.end() ? next->second : 0;
      uint32_t predecessor = next != placed.begin() ? std::prev(next)->second : 0;
      // Record numbers grow with insertion order, so the later neighbour has the larger number.
      if (predecessor > successor) {
        // The later of the two neighbours lies deeper and still has its link on this side free.
        // For M, D, H in that order, H falls between D (record 2) and M (record 1); 2 is larger,
        // so H becomes the right child of D.
        Put32(file.bytes, file.At(predecessor) + 5, recordNo);
      } else {
        Put32(file.bytes, file.At(successor) + 1, recordNo);
      }
    }
    placed.emplace(keys[i], recordNo);
  }
  return root;
}

void PutTreeHeader(RecordFile& file, uint32_t root, uint32_t count) {
  // The four bytes between the root at 12 and the count at 20 keep their filler.
  Put32(file.bytes, 12, root);
  Put32(file.bytes, 20, count);
}

// Free records appended after the used ones, chained in ascending order from FreeHead.
void AddFree(RecordFile& file, uint32_t used, uint32_t count) {
  if (count == 0) return;
  // Growing the vector appends zeros, so the new part has to be given its filler before the free
  // records are marked.
  file.bytes.resize(file.bytes.size() + static_cast<size_t>(count) * file.recordSize);
  for (size_t i = file.At(used + 1); i < file.bytes.size(); ++i) file.bytes[i] = Filler(static_cast<uint32_t>(i));
  for (uint32_t k = 1; k <= count; ++k) {
    uint32_t recordNo = used + k;
    // A free record has Status 0xFF and its link at +2, not at +1 where a used record keeps its
    // left child. FreeChain follows the same offset.
    file.bytes[file.At(recordNo)] = 0xFF;
    // With 3 used and 2 free records, FreeHead is 4, record 4 links to 5 and record 5 ends the
    // chain with 0.
    Put32(file.bytes, file.At(recordNo) + 2, k < count ? recordNo + 1 : 0);
  }
  Put32(file.bytes, 8, used + 1);
}

// Returns the smallest multiple of the record size that is at least the given minimum, and at
// least one record. For a minimum of 268, 256-byte records start at 512 and 218-byte records at
// 436.
uint32_t StartFor(uint16_t recordSize, uint32_t least) {
  uint32_t start = recordSize;
  while (start < least) start += recordSize;
  return start;
}

void PutAccess(std::vector<uint8_t>& b, size_t at, const Access& access) {
  // Raw bytes take precedence over the letters. They can also set bits that no letter reaches,
  // such as bit 0 of the first byte.
  std::array<uint8_t, 4> atrb = access.atrbBytes ? *access.atrbBytes : AtrbBytes(access.atrb);
  std::memcpy(b.data() + at, atrb.data(), 4);
  Put16(b, at + 4, static_cast<uint16_t>(access.msg));
  Put16(b, at + 6, static_cast<uint16_t>(access.file));
  // Ratio is a single byte, which puts the two fields after it at the odd offsets 9 and 11; the
  // block ends at offset 12.
  b[at + 8] = access.ratio;
  Put16(b, at + 9, static_cast<uint16_t>(access.time));
  Put16(b, at + 11, static_cast<uint16_t>(access.sessn));
}

// Turns a DOS path into a host one: "MSGS\MAIL" under /tmp/x gives /tmp/x/MSGS/MAIL. A path
// starting with either kind of slash counts as absolute and drops the directory.
std::string JoinPath(const std::string& directory, const std::string& dosRelative) {
  std::string rel = dosRelative;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (!rel.empty() && rel[0] == '/') return rel;
  return directory + "/" + rel;
}

std::string DirOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

// ---- Temporary directory -------------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/glentaro_test_XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed deletion there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// ---- Small helpers -------------------------------------------------------------------------

uint8_t Filler(uint32_t fileOffset) {
  // The result lies between 1 and 251, so filler cannot be mistaken for a cleared byte. Offset 0
  // gives 8 and offset 1 gives 139. The pattern repeats after 251 bytes, which is no divisor of
  // 128 or 256, so the same field in neighbouring records of those sizes gets different filler.
  return static_cast<uint8_t>((fileOffset * 131u + 7u) % 251u + 1u);
}

hostdata::PackedDate Date(int year, int month, int day) {
  hostdata::PackedDate d;
  // Only the last two digits are kept, so the year 2000 is also stored as 0; month and day then
  // tell it from "no date".
  d.year = static_cast<uint8_t>(year == 0 ? 0 : year % 100);
  d.month = static_cast<uint8_t>(month);
  d.day = static_cast<uint8_t>(day);
  return d;
}

std::array<uint8_t, 4> AtrbBytes(const std::string& letters) {
  std::array<uint8_t, 4> bytes{};
  for (char letter : letters) {
    char upper = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
    // Y is flag 25, one letter for each definition; Z is refused. Lower-case letters are accepted.
    if (upper < 'A' || upper > 'Y') Fail(std::string("not a flag letter: ") + letter);
    int flag = upper - 'A' + 1;
    // For "ACX", A (1) and C (3) set bits 1 and 3 of byte 0, and X (24) sets bit 0 of byte 3,
    // which gives 0A 00 00 01.
    bytes[flag / 8] = static_cast<uint8_t>(bytes[flag / 8] | (1u << (flag % 8)));
  }
  return bytes;
}

std::array<Definition, 25> DefaultDefinitions() {
  std::array<Definition, 25> defs;
  for (int k = 1; k <= 25; ++k) {
    char letter = static_cast<char>('A' + k - 1);
    Definition& def = defs[k - 1];
    def.name = std::string("Level ") + letter;
    def.days = 0;
    def.access.atrb = std::string(1, letter);
    def.access.msg = static_cast<int16_t>(10 * k);
    def.access.file = static_cast<int16_t>(10 * k);
    def.access.ratio = static_cast<uint8_t>(k);
    def.access.time = static_cast<int16_t>(30 + k);
    def.access.sessn = static_cast<int16_t>(k);
  }
  return defs;
}

User MakeUser(const std::string& name, int definition, const std::string& alias, hostdata::PackedDate expiration) {
  User user;
  user.name = name;
  user.definition = definition;
  user.alias = alias;
  user.expiration = expiration;
  return user;
}

Message MakeMessage(uint32_t number, uint32_t id, const std::string& toName) {
  Message message;
  message.number = number;
  message.id = id;
  message.toName = toName;
  return message;
}

Subboard MakeSubboard(const std::string& name, const std::string& baseDir, const std::vector<std::string>& members) {
  Subboard board;
  board.name = name;
  board.baseDir = baseDir;
  board.members = members;
  return board;
}

std::string DataDir(const Installation& inst) {
  if (inst.dataPath.empty()) return inst.directory;
  // A path of "DATA\" comes back with a trailing slash, which is stripped so that DataFile can add
  // its own. A lone "/" is kept.
  std::string dir = JoinPath(inst.directory, inst.dataPath);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string DataFile(const Installation& inst, const std::string& name) {
  return DataDir(inst) + "/" + name;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::error_code ignored;
  std::string dir = DirOf(path);
  // An error here is ignored because opening the file below would then fail and be reported with
  // the full path.
  if (!dir.empty()) std::filesystem::create_directories(dir, ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so one test covers both opening and
  // writing.
  if (!out) Fail("cannot write " + path);
}

// ---- CONFIG.SL2 and NODES.SL2 --------------------------------------------------------------

void WriteConfig(const Installation& inst) {
  // Built at full length whatever configSize says, so that all the fixed offsets below are inside
  // the buffer; the size is adjusted at the end.
  std::vector<uint8_t> config = FilledBuffer(6858);
  Put16(config, 57, static_cast<uint16_t>(inst.nodeNumber));
  Put16(config, 59, static_cast<uint16_t>(inst.nodeCount));
  Put16(config, 61, static_cast<uint16_t>(inst.configVersion));
  PutText(config, 155, 255, inst.dataPath);
  config[811] = inst.dateStyle;
  config[816] = inst.timerMethod;
  for (int k = 1; k <= 25; ++k) {
    // Entries are 39 bytes apart, with definition 1 at 1172. Definition 25 starts at 2108 and ends
    // just before the colours at 2147. Name, days and access values take 21 + 2 + 13 = 36 bytes,
    // so the last 3 of each entry stay filler.
    size_t at = 1133 + 39 * static_cast<size_t>(k);
    const Definition& def = inst.definitions[k - 1];
    PutText(config, at, 20, def.name);
    Put16(config, at + 21, static_cast<uint16_t>(def.days));
    PutAccess(config, at + 23, def.access);
  }
  std::memcpy(config.data() + 2147, inst.colours.data(), 10);
  // A negative configSize is treated as 0 and gives an empty file.
  size_t size = inst.configSize < 0 ? 0 : static_cast<size_t>(inst.configSize);
  size_t old = config.size();
  config.resize(size);
  // Runs only when the file is made longer than the standard size; resize added zeros there, and
  // this continues the filler.
  for (size_t i = old; i < size; ++i) config[i] = Filler(static_cast<uint32_t>(i));
  WriteBytes(inst.directory + "/CONFIG.SL2", config);

  if (inst.writeNodes) {
    // One record more than the node count: 1 node gives 256 bytes. A negative count is taken as 0,
    // which leaves a single record.
    WriteBytes(DataFile(inst, "NODES.SL2"), FilledBuffer(128 * static_cast<size_t>(std::max<int>(inst.nodeCount, 0) + 1)));
  }
}

// ---- USER.SL2 and ALIAS.SL2 ----------------------------------------------------------------

void WriteUserFiles(const Installation& inst) {
  // The last byte set in a user record is the expiration day at offset 217, so a smaller record
  // would spill into the next one.
  if (inst.userRecordSize < 218) Fail("user RecordSize below 218 is not a user file the writer can fill");
  const uint32_t userCount = static_cast<uint32_t>(inst.users.size());
  RecordFile users(inst.userRecordSize, StartFor(inst.userRecordSize, 268), userCount);
  std::vector<std::string> names;
  names.reserve(userCount);
  for (uint32_t i = 0; i < userCount; ++i) {
    const User& user = inst.users[i];
    size_t at = users.At(i + 1);
    users.InUse(i + 1);
    PutText(users.bytes, at + 17, 25, user.name);
    PutText(users.bytes, at + 43, 25, user.alias);
    // The access values are copied into the user record, so a later change to the definition in
    // CONFIG.SL2 does not reach users already written.
    if (user.definition >= 1 && user.definition <= 25) {
      PutAccess(users.bytes, at + 202, inst.definitions[user.definition - 1].access);
    } else {
      PutAccess(users.bytes, at + 202, user.access);
    }
    users.bytes[at + 215] = user.expiration.year;
    users.bytes[at + 216] = user.expiration.month;
    users.bytes[at + 217] = user.expiration.day;
    // A name longer than 25 characters has already aborted in PutText, so the key used for the
    // tree equals the stored text.
    names.push_back(user.name);
  }
  PutTreeHeader(users, BuildTree(users, names, "user name"), userCount);
  // The free records come after the used ones and are not part of the tree's count, which stays at
  // userCount.
  AddFree(users, userCount, inst.userFreeRecords);
  WriteBytes(DataFile(inst, "USER.SL2"), users.bytes);

  std::string aliasPath = DataFile(inst, "ALIAS.SL2");
  if (!inst.writeAlias) {
    // Removes an alias file left by an earlier write to the same directory. The result is ignored
    // because there may be none.
    std::remove(aliasPath.c_str());
    return;
  }
  // These point into inst.users, which must stay unchanged while the alias file is being built.
  std::vector<const User*> withAlias;
  for (const User& user : inst.users)
    if (!user.alias.empty()) withAlias.push_back(&user);
  // Alias records are numbered on their own: if only the second user has an alias, it is in alias
  // record 1, not 2.
  RecordFile aliases(256, 512, static_cast<uint32_t>(withAlias.size()));
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < withAlias.size(); ++i) {
    size_t at = aliases.At(i + 1);
    aliases.InUse(i + 1);
    PutText(aliases.bytes, at + 17, 25, withAlias[i]->name);
    PutText(aliases.bytes, at + 43, 25, withAlias[i]->alias);
    keys.push_back(withAlias[i]->alias);
  }
  PutTreeHeader(aliases, BuildTree(aliases, keys, "alias"), static_cast<uint32_t>(keys.size()));
  WriteBytes(aliasPath, aliases.bytes);
}

// ---- SUBBOARD.SL2 and message bases --------------------------------------------------------

void WriteSubboards(const Installation& inst) {
  if (inst.writeSubboards) {
    RecordFile boards(inst.subboardRecordSize, StartFor(inst.subboardRecordSize, 24),
                      static_cast<uint32_t>(inst.subboards.size()));
    std::vector<std::string> names;
    for (uint32_t i = 0; i < inst.subboards.size(); ++i) {
      boards.InUse(i + 1);
      // PutField is used because the test can choose the record size. The name field takes 17 to
      // 25, and BaseDir follows directly at 26.
      boards.PutField(i + 1, 17, 8, inst.subboards[i].name, "subboard name");
      boards.PutField(i + 1, 26, 40, inst.subboards[i].baseDir, "subboard BaseDir");
      names.push_back(inst.subboards[i].name);
    }
    PutTreeHeader(boards, BuildTree(boards, names, "subboard"), static_cast<uint32_t>(names.size()));
    WriteBytes(DataFile(inst, "SUBBOARD.SL2"), boards.bytes);
  }
  // The bases are written even when SUBBOARD.SL2 is not. They are placed relative to the
  // installation directory, not to the data directory.
  for (const Subboard& board : inst.subboards) {
    if (board.writeBase) WriteMessageBase(inst.directory, board);
  }
}

void WriteMessageBase(const std::string& directory, const Subboard& board) {
  // The directory text and the name are joined without a separator, so baseDir has to bring its
  // own trailing backslash.
  const std::string stem = JoinPath(directory, board.baseDir + board.name);
  const uint32_t count = static_cast<uint32_t>(board.messages.size());

  // Members first: the mail chains are anchored in them.
  RecordFile members(128, 128, static_cast<uint32_t>(board.members.size()));
  std::vector<std::string> memberKeys;
  std::map<std::string, uint32_t> memberRecord;
  for (uint32_t i = 0; i < board.members.size(); ++i) {
    // Storing upper case lets mail be matched to members regardless of case. It also makes "Anna"
    // and "ANNA" duplicates, which abort in BuildTree.
    std::string key = Upper(board.members[i]);
    size_t at = members.At(i + 1);
    members.InUse(i + 1);
    PutText(members.bytes, at + 17, 25, key);
    // The numbers of the member's first and last mail; 0 stands for a member without mail. They
    // are filled in once the mail chains are known, which is why this file is held in memory until
    // the end.
    Put32(members.bytes, at + 53, 0);
    Put32(members.bytes, at + 57, 0);
    memberKeys.push_back(key);
    memberRecord[key] = i + 1;
  }
  PutTreeHeader(members, BuildTree(members, memberKeys, "member"), static_cast<uint32_t>(memberKeys.size()));

  // The data start follows from what precedes it: 12 bytes of file header, 128 of base header, and
  // two indexes of 1024 four-byte buckets, so 140 + 2 * 4096 = 8332.
  RecordFile headers(256, 8332, count);
  // Starts without records, since their number is known only after the texts are cut up. The
  // minimum of 12 leaves room for the three header fields set by the constructor.
  RecordFile texts(256, board.msgDataStart < 12 ? 12 : board.msgDataStart, 0);
  for (size_t b = 140; b < 8332; ++b) headers.bytes[b] = 0;   // empty buckets

  // Message texts, unpacked, in 250-character pieces.
  std::vector<uint32_t> firstText(count, 0);
  uint32_t textRecords = 0;
  for (uint32_t m = 0; m < count; ++m) {
    std::string stream;
    // Each line ends in CR alone. A message without lines gives an empty stream, so it gets no
    // text record and its first-text link stays 0.
    for (const std::string& line : board.messages[m].lines) stream += line + '\r';
    for (size_t pos = 0; pos < stream.size(); pos += 250) {
      std::string piece = stream.substr(pos, 250);
      ++textRecords;
      size_t at = texts.bytes.size();
      texts.bytes.resize(at + 256);
      // resize added zeros, and a piece shorter than 250 characters would otherwise leave them
      // behind its text.
      for (size_t i = at; i < at + 256; ++i) texts.bytes[i] = Filler(static_cast<uint32_t>(i));
      texts.bytes[at] = 1;
      PutText(texts.bytes, at + 1, 250, piece);
      // 600 characters make pieces of 250, 250 and 100, and the third is the last. Exactly 250
      // characters make one record, with no empty one after it.
      bool last = pos + 250 >= stream.size();
      // The records of one message are appended back to back, so the next piece is simply the next
      // record number.
      Put32(texts.bytes, at + 252, last ? 0 : textRecords + 1);
      if (pos == 0) firstText[m] = textRecords;
    }
  }

  // Headers: fields over filler, the bytes without a name keep their filler.
  std::vector<uint32_t> byNumber(count);
  for (uint32_t m = 0; m < count; ++m) byNumber[m] = m;
  std::sort(byNumber.begin(), byNumber.end(),
            [&](uint32_t a, uint32_t b) { return board.messages[a].number < board.messages[b].number; });
  for (uint32_t m = 0; m < count; ++m) {
    const Message& msg = board.messages[m];
    size_t at = headers.At(m + 1);
    headers.InUse(m + 1);
    Put32(headers.bytes, at + 1, msg.number);
    Put32(headers.bytes, at + 5, msg.id);
    // The links to the next record in the same bucket, +9 for the index by number and +13 for the
    // index by id; 0 ends a chain.
    Put32(headers.bytes, at + 9, 0);
    Put32(headers.bytes, at + 13, 0);
    Put32(headers.bytes, at + 17, firstText[m]);
    PutText(headers.bytes, at + 21, 25, msg.fromName);
    PutText(headers.bytes, at + 51, 25, msg.toName);
    PutText(headers.bytes, at + 81, 40, msg.subject);
    headers.bytes[at + 122] = 12;   // PostTime 12:30
    headers.bytes[at + 123] = 30;
    headers.bytes[at + 124] = 26;   // PostDate 2026-12-01
    headers.bytes[at + 125] = 12;
    headers.bytes[at + 126] = 1;
    Put32(headers.bytes, at + 131, 0);
    // Clears the nine link fields from 198 to 233. It must run before the two thread fields inside
    // that range are set.
    for (size_t f = 198; f < 234; f += 4) Put32(headers.bytes, at + f, 0);
    Put32(headers.bytes, at + 214, msg.id);   // ThreadRoot: starts its own thread
    Put32(headers.bytes, at + 218, msg.id);   // LastReply: none yet
    Put32(headers.bytes, at + 236, 0);
    Put32(headers.bytes, at + 240, 0);
  }
  // The base list, by number.
  for (uint32_t k = 0; k < count; ++k) {
    size_t at = headers.At(byNumber[k] + 1);
    // The fields at 198 and 202 hold message numbers, while the one at 236 holds a record number.
    // With messages 7 and 3 given in that order, record 2 (number 3) gets next number 7 and next
    // record 1.
    if (k > 0) Put32(headers.bytes, at + 198, board.messages[byNumber[k - 1]].number);
    if (k + 1 < count) {
      Put32(headers.bytes, at + 202, board.messages[byNumber[k + 1]].number);
      Put32(headers.bytes, at + 236, byNumber[k + 1] + 1);
    }
  }
  // Both indexes: per bucket a chain in strictly descending key order.
  for (int index = 0; index < 2; ++index) {
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> buckets;  // bucket -> (key, record)
    for (uint32_t m = 0; m < count; ++m) {
      uint32_t key = index == 0 ? board.messages[m].number : board.messages[m].id;
      buckets[key % 1024].push_back({key, m + 1});
    }
    for (auto& [bucket, chain] : buckets) {
      // Numbers 5 and 1029 share bucket 5. The bucket then holds the record of 1029, whose link
      // leads to the record of 5.
      std::sort(chain.begin(), chain.end(), [](auto& a, auto& b) { return a.first > b.first; });
      for (size_t i = 0; i + 1 < chain.size(); ++i) {
        // Equal keys fall into the same bucket and are adjacent after sorting, so comparing
        // neighbours finds any duplicate in the base. The abort comes before any of its three
        // files is written.
        if (chain[i].first == chain[i + 1].first) Fail("duplicate message key in " + board.name);
        Put32(headers.bytes, headers.At(chain[i].second) + (index == 0 ? 9 : 13), chain[i + 1].second);
      }
      // The index by id begins at 4236, which is 140 plus the 4096 bytes of the first index.
      Put32(headers.bytes, (index == 0 ? 140 : 4236) + 4 * bucket, chain.front().second);
    }
  }
  // Mail chains of members, by number.
  std::map<std::string, std::vector<uint32_t>> mail;  // member -> message indexes by number
  // Going through the messages by number builds each chain in ascending order without another
  // sort.
  for (uint32_t k = 0; k < count; ++k) {
    std::string to = Upper(board.messages[byNumber[k]].toName);
    // Mail to a name that is not a member joins no chain, and its link fields keep the zeros set
    // earlier.
    if (memberRecord.count(to)) mail[to].push_back(byNumber[k]);
  }
  for (auto& [member, chain] : mail) {
    for (size_t i = 0; i < chain.size(); ++i) {
      size_t at = headers.At(chain[i] + 1);
      // Laid out like the base list: previous and next as message numbers at 226 and 230, and the
      // next record number at 240.
      if (i > 0) Put32(headers.bytes, at + 226, board.messages[chain[i - 1]].number);
      if (i + 1 < chain.size()) {
        Put32(headers.bytes, at + 230, board.messages[chain[i + 1]].number);
        Put32(headers.bytes, at + 240, chain[i + 1] + 1);
      }
    }
    size_t at = members.At(memberRecord[member]);
    Put32(members.bytes, at + 53, board.messages[chain.front()].number);
    Put32(members.bytes, at + 57, board.messages[chain.back()].number);
  }
  // BaseHeader: 128 bytes at 12, filler but for the named fields.
  uint32_t high = board.highNumber;
  for (const Message& msg : board.messages) high = std::max(high, msg.number);
  headers.bytes[12 + 82] = board.packText ? 1 : 0;
  Put32(headers.bytes, 12 + 83, count);
  Put32(headers.bytes, 12 + 87, high);
  // The test on count also keeps front() and back() from being called on an empty list.
  Put32(headers.bytes, 12 + 91, count ? board.messages[byNumber.front()].number : 0);
  Put32(headers.bytes, 12 + 95, count ? board.messages[byNumber.back()].number : 0);
  headers.bytes[12 + 113] = board.aliasLookup ? 1 : 0;

  WriteBytes(stem + ".HDR", headers.bytes);
  WriteBytes(stem + ".MSG", texts.bytes);
  WriteBytes(stem + ".MBR", members.bytes);
}

void WriteInstallation(const Installation& inst) {
  // An empty directory would turn the paths below into files at the root of the file system.
  if (inst.directory.empty()) Fail("installation without a directory");
  WriteConfig(inst);
  WriteUserFiles(inst);
  WriteSubboards(inst);
}

// ---- Rule file and notices -----------------------------------------------------------------

std::vector<uint8_t> RuleBytes(const Rules& rules) {
  std::vector<uint8_t> bytes(256, 0);
  if (rules.fillReserved) {
    // Filler starts at 36, not at the reserved area, so the unused tails of the two text fields
    // are filled as well. It has to come before the fields are written.
    for (size_t i = 36; i < 256; ++i) bytes[i] = Filler(static_cast<uint32_t>(i));
  }
  bytes[0] = 8;
  std::memcpy(bytes.data() + 1, "GLENTARO", 8);
  bytes[9] = 26;
  bytes[10] = 15;
  for (int n = 0; n < 25; ++n) bytes[11 + n] = rules.changeTo[n];
  PutText(bytes, 36, 8, rules.reportSub);
  PutText(bytes, 45, 25, rules.reportAddressee);
  bytes[71] = rules.unknownChangeTo;
  return bytes;
}

void WriteRules(const std::string& path, const Rules& rules) { WriteBytes(path, RuleBytes(rules)); }

void WriteNotice(const std::string& path, const std::vector<std::string>& lines) {
  std::vector<uint8_t> bytes;
  for (const std::string& line : lines) {
    bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.push_back('\r');
    bytes.push_back('\n');
  }
  WriteBytes(path, bytes);
}

// ---- Readers and checkers ------------------------------------------------------------------

std::string ReadFileText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint16_t FileRecordSize(const std::vector<uint8_t>& file) { return Get16(file, 2); }
uint32_t FileDataStart(const std::vector<uint8_t>& file) { return Get32(file, 4); }
uint32_t FileFreeHead(const std::vector<uint8_t>& file) { return Get32(file, 8); }
uint32_t TreeRootOf(const std::vector<uint8_t>& file) { return Get32(file, 12); }
uint32_t TreeCountOf(const std::vector<uint8_t>& file) { return Get32(file, 20); }

uint32_t FileRecordCount(const std::vector<uint8_t>& file) {
  uint16_t size = FileRecordSize(file);
  uint32_t start = FileDataStart(file);
  // A record size of 0, as read from a missing file, must not reach the division. A partial record
  // at the end is not counted, while free records are.
  if (size == 0 || file.size() < start) return 0;
  return static_cast<uint32_t>((file.size() - start) / size);
}

namespace {
std::vector<uint8_t> RecordOf(const std::vector<uint8_t>& file, uint32_t recordNo) {
  uint32_t size = FileRecordSize(file);
  // Returns an empty vector for record 0 or a number past the end, so callers should check before
  // indexing into the result.
  if (recordNo == 0 || recordNo > FileRecordCount(file)) return {};
  size_t at = FileDataStart(file) + static_cast<size_t>(recordNo - 1) * size;
  return std::vector<uint8_t>(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
}
}  // namespace

std::vector<uint8_t> ReadRecordBytes(const std::string& path, uint32_t recordNo) {
  return RecordOf(ReadFileBytes(path), recordNo);
}

std::string CountedAt(const std::vector<uint8_t>& record, uint32_t offset, uint32_t capacity) {
  if (offset >= record.size()) return "";
  // A length byte that is too large is cut to the field's capacity and then to the end of the
  // record: 200 in a field of 25 yields 25 characters.
  size_t length = std::min<size_t>(record[offset], capacity);
  length = std::min(length, record.size() - offset - 1);
  return std::string(reinterpret_cast<const char*>(record.data() + offset + 1), length);
}

TreeCheck CheckTree(const std::string& path, uint32_t keyOffset, uint32_t keyCapacity) {
  TreeCheck check;
  std::vector<uint8_t> file = ReadFileBytes(path);
  // 24 bytes reach to the end of Count, the last header field used here.
  if (file.size() < 24) {
    check.problem = "file missing or shorter than its headers";
    return check;
  }
  const uint32_t recordCount = FileRecordCount(file);
  const uint32_t size = FileRecordSize(file);
  const uint32_t start = FileDataStart(file);
  auto linkAt = [&](uint32_t recordNo, uint32_t field) {
    return Get32(file, start + static_cast<size_t>(recordNo - 1) * size + field);
  };
  std::vector<bool> seen(recordCount + 1, false);
  // An explicit stack replaces recursion, since names inserted in sorted order make a tree as deep
  // as it has records.
  std::vector<uint32_t> stack;
  uint32_t cur = TreeRootOf(file);
  while (cur != 0 || !stack.empty()) {
    while (cur != 0) {
      // Must come before the lookup in seen, which has entries only for 0 to recordCount.
      if (cur > recordCount) {
        check.problem = "link to record " + std::to_string(cur) + " past the end (" + std::to_string(recordCount) + ")";
        return check;
      }
      // Catches both a loop and a record with two parents. It also guarantees that the walk ends
      // on a damaged file.
      if (seen[cur]) {
        check.problem = "record " + std::to_string(cur) + " reached twice";
        return check;
      }
      seen[cur] = true;
      stack.push_back(cur);
      cur = linkAt(cur, 1);
    }
    uint32_t node = stack.back();
    stack.pop_back();
    std::vector<uint8_t> record = RecordOf(file, node);
    if (record[0] != 0) {
      check.problem = "record " + std::to_string(node) + " in the tree has Status " + std::to_string(record[0]);
      return check;
    }
    std::string key = CountedAt(record, keyOffset, keyCapacity);
    // Asking for "previous less than this one" rejects equal keys as well as keys out of order.
    if (!check.keys.empty() && !KeyLess()(check.keys.back(), key)) {
      check.problem = "key \"" + key + "\" (record " + std::to_string(node) + ") not after \"" + check.keys.back() + "\"";
      return check;
    }
    check.keys.push_back(key);
    check.records.push_back(node);
    cur = linkAt(node, 5);
  }
  // Compared only after a complete walk; an earlier return leaves the keys and records gathered so
  // far for the test to print.
  if (TreeCountOf(file) != check.keys.size()) {
    check.problem = "Count " + std::to_string(TreeCountOf(file)) + " but " + std::to_string(check.keys.size()) + " nodes";
    return check;
  }
  check.valid = true;
  return check;
}

std::vector<uint32_t> FreeChain(const std::string& path, bool* loop) {
  std::vector<uint8_t> file = ReadFileBytes(path);
  std::vector<uint32_t> chain;
  std::set<uint32_t> seen;
  if (loop) *loop = false;
  uint32_t cur = FileFreeHead(file);
  uint32_t count = FileRecordCount(file);
  while (cur != 0 && cur <= count) {
    // insert reports false for a record already visited. cur is then within the file, so the check
    // after the loop does not add it a second time.
    if (!seen.insert(cur).second) {
      if (loop) *loop = true;
      break;
    }
    chain.push_back(cur);
    cur = Get32(file, FileDataStart(file) + static_cast<size_t>(cur - 1) * FileRecordSize(file) + 2);
  }
  if (cur > count) chain.push_back(cur);   // a link past the end shows as the last entry
  return chain;
}

uint32_t FindUserRecord(const std::string& path, const std::string& name) {
  std::vector<uint8_t> file = ReadFileBytes(path);
  // Names are stored with at most 25 characters, so a longer one is searched by its first 25. The
  // comparison is case-sensitive.
  std::string key = name.substr(0, 25);
  uint32_t count = FileRecordCount(file);
  uint32_t cur = TreeRootOf(file);
  // The step limit ends the search with 0 if damaged links form a loop.
  for (uint32_t steps = 0; cur != 0 && cur <= count && steps <= count; ++steps) {
    std::vector<uint8_t> record = RecordOf(file, cur);
    std::string stored = CountedAt(record, kUserKeyOfs, 25);
    if (stored == key) return cur;
    cur = KeyLess()(key, stored) ? Get32(record, 1) : Get32(record, 5);
  }
  return 0;
}

std::string NumberedName(int i) {
  char text[32];
  // The zero padding to seven digits makes byte order agree with numeric order for 0 to 9999999.
  std::snprintf(text, sizeof text, "USER %07d", i);
  return text;
}

std::vector<int> BalancedOrder(int count) {
  std::vector<int> order;
  std::vector<std::pair<int, int>> ranges{{0, count - 1}};
  // ranges serves as a queue that grows while it is read, so the tree comes out level by level: a
  // count of 7 gives 3, 1, 5, 0, 2, 4, 6.
  for (size_t next = 0; next < ranges.size(); ++next) {
    // Taken by value on purpose: the push_back calls below may reallocate the vector, and a
    // reference into it would dangle.
    auto [lo, hi] = ranges[next];
    if (lo > hi) continue;
    const int mid = lo + (hi - lo) / 2;
    order.push_back(mid);
    ranges.push_back({lo, mid - 1});
    ranges.push_back({mid + 1, hi});
  }
  return order;
}

}  // namespace testsupport
