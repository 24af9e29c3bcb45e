// Test support: builds a host installation byte for byte from a short description, and reads
// the host's files back to check them.
//
// The writer does not use the hostdata layer: it lays the files out itself, so tests compare the
// code under test against an independent picture of the host's formats. Every byte the host owns
// (fields this system never reads) gets non-zero filler derived from its file offset, Filler(),
// so a test can prove that those bytes survive a change.
//
// Typical use:
//   testsupport::TempDir dir;
//   testsupport::Installation inst;
//   inst.directory = dir.path();
//   inst.users = {testsupport::MakeUser("JOHN DOE", 1, "", testsupport::Date(2026, 12, 1)),
//                 testsupport::MakeUser("ANNA", 2, "SPARROW")};
//   inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\", {"JOHN DOE"})};
// (The Make* helpers stand in for designated initializers, which g++ -Wextra warns about when
// a member is left out.)
//   testsupport::WriteInstallation(inst);
//   ... run the code with dir.path() as current directory ...
//   auto tree = testsupport::CheckTree(dir.File("USER.SL2"), testsupport::kUserKeyOfs);
//   EXPECT_TRUE(tree.valid) << tree.problem;
//
// Files written by WriteInstallation (DataPath "" puts the data files next to CONFIG.SL2; a
// DataPath such as "DATA\\" puts them in that subdirectory, which is created):
//   CONFIG.SL2    6858 bytes (or configSize): NodeNumber, NodeCount, ConfigVersion, DataPath,
//                 DateStyle, TimerMethod, the 25 access definitions, the 10 HostColours
//   NODES.SL2     NodeCount + 1 records of 128 filler bytes (unless writeNodes is false)
//   USER.SL2      RecordSize userRecordSize; users as records 1..N in the given order, inserted
//                 in that order into the name tree (a plain BST insert by UserName), then
//                 userFreeRecords free records chained in ascending order
//   ALIAS.SL2     one record per user with an alias (in user order), tree by alias at 43, the
//                 user's name at 17; 256-byte alias header at 12 (unless writeAlias is false)
//   SUBBOARD.SL2  one record per subboard: name CountedString[8] at 17, BaseDir
//                 CountedString[40] at 26; tree by name (unless writeSubboards is false)
//   <BaseDir><name>.HDR/.MSG/.MBR for every subboard with writeBase, BaseDir taken relative to
//                 the installation directory (or absolute when it starts with "/")
// Users, members and subboards are stored in the order given; duplicate keys abort the test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostdata/dates.h"

namespace testsupport {

// ---- Temporary directory -------------------------------------------------------------------

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---- Description of an installation --------------------------------------------------------

// The non-zero filler byte for a host-owned byte at this offset of its file.
uint8_t Filler(uint32_t fileOffset);

// A PackedDate from a full year (2026 -> 26, 1994 -> 94); Date(0, 0, 0) is "no date".
hostdata::PackedDate Date(int year, int month, int day);

// The access values shared by definitions and users (13 bytes: Atrb, Msg, File, Ratio, Time,
// Sessn). Atrb is the set of flag letters A..Y ("ACX"), or four raw bytes when atrbBytes is set.
struct Access {
  std::string atrb;
  std::optional<std::array<uint8_t, 4>> atrbBytes;
  int16_t msg = 0;
  int16_t file = 0;
  uint8_t ratio = 0;
  int16_t time = 0;
  int16_t sessn = 0;
};
// The four Atrb bytes of a set of flag letters: flag i (A = 1) is bit (i mod 8) of byte (i div 8).
std::array<uint8_t, 4> AtrbBytes(const std::string& letters);

struct Definition {
  std::string name;
  int16_t days = 0;
  Access access;
};
// Distinct definitions, so that no two match the same user: definition k (1 = A) is named
// "Level <letter>", 0 days, Atrb {letter}, Msg = File = 10 * k, Ratio k, Time 30 + k, Sessn k.
std::array<Definition, 25> DefaultDefinitions();

struct User {
  std::string name;
  std::string alias;            // "" for none
  int definition = 0;           // 1..25: the access values of that definition; 0: `access`
  Access access;
  hostdata::PackedDate expiration;  // all zero = never
};

struct Message {
  uint32_t number = 0;
  uint32_t id = 0;
  std::string toName;           // "" for nobody in particular
  std::string fromName = "SYSOP";
  std::string subject = "Hello";
  std::vector<std::string> lines = {"Hello."};  // stored unpacked in .MSG
};

struct Subboard {
  std::string name;             // CountedString[8]; also the base's file name
  std::string baseDir;          // DOS text put directly in front of the file names, e.g. "MSGS\\"
  bool writeBase = true;        // write NAME.HDR, NAME.MSG, NAME.MBR
  bool packText = false;
  bool aliasLookup = false;
  std::vector<std::string> members;   // inserted in this order; stored in upper case
  std::vector<Message> messages;      // header records 1.. in this order; linked into both
                                      // indexes, the base list (by number) and the mail chains
                                      // of members they are addressed to
  uint32_t highNumber = 0;            // 0: the highest message number
  uint32_t msgDataStart = 256;        // DataStart of .MSG (12 or more)
};

struct Installation {
  std::string directory;        // must exist (e.g. a TempDir)
  int16_t nodeCount = 1;
  int16_t nodeNumber = 1;
  int16_t configVersion = 200;
  int configSize = 6858;        // another size makes a wrong-sized CONFIG.SL2
  uint8_t dateStyle = 0;
  uint8_t timerMethod = 3;      // 3 = no waiting
  std::string dataPath;         // DOS text, "" = the installation directory
  std::array<Definition, 25> definitions = DefaultDefinitions();
  std::array<uint8_t, 10> colours = {7, 15, 1, 3, 14, 6, 11, 12, 13, 10};  // offsets 2147..2156
  bool writeNodes = true;

  std::vector<User> users;
  uint16_t userRecordSize = 256;
  uint32_t userFreeRecords = 0;
  bool writeAlias = true;

  bool writeSubboards = true;
  uint16_t subboardRecordSize = 128;
  std::vector<Subboard> subboards;
};

User MakeUser(const std::string& name, int definition = 0, const std::string& alias = "",
              hostdata::PackedDate expiration = {});
// For trees of many users (benchmarks): the name of user i ("USER 0000042", so names sort as
// numbers do), and the order of 0..count-1 in which inserting gives a balanced tree (the middle
// of each range before its halves).
std::string NumberedName(int i);
std::vector<int> BalancedOrder(int count);
Message MakeMessage(uint32_t number, uint32_t id, const std::string& toName = "");
Subboard MakeSubboard(const std::string& name, const std::string& baseDir,
                      const std::vector<std::string>& members = {});

// Writes every file of the installation. Aborts the test program on a description it cannot
// write (duplicate keys, unwritable directory).
void WriteInstallation(const Installation& inst);
// The pieces of WriteInstallation, for tests that rewrite one file.
void WriteConfig(const Installation& inst);
void WriteUserFiles(const Installation& inst);
void WriteSubboards(const Installation& inst);
void WriteMessageBase(const std::string& directory, const Subboard& subboard);
// The directory the data files are in (directory + DataPath), and a data file's full path.
std::string DataDir(const Installation& inst);
std::string DataFile(const Installation& inst, const std::string& name);

// ---- Rule file and notice files ------------------------------------------------------------

constexpr uint8_t kNoAction = 0;
constexpr uint8_t kDelete = 26;
constexpr uint8_t Target(char letter) { return static_cast<uint8_t>(letter - 'A' + 1); }

struct Rules {
  std::array<uint8_t, 25> changeTo{};   // changeTo[0] is definition A: 0, 1..25, 26 = delete
  uint8_t unknownChangeTo = 0;
  std::string reportSub;
  std::string reportAddressee;
  bool fillReserved = false;            // filler instead of zeros in Reserved (72..255)
};
// The 256 bytes: 8,"GLENTARO",26,15, ChangeTo at 11..35, ReportSub at 36, ReportAddressee at 45,
// UnknownChangeTo at 71, Reserved 72..255.
std::vector<uint8_t> RuleBytes(const Rules& rules);
void WriteRules(const std::string& path, const Rules& rules);

// A plain text file: every line followed by CR LF.
void WriteNotice(const std::string& path, const std::vector<std::string>& lines);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// ---- Readers and checkers ------------------------------------------------------------------

std::vector<uint8_t> ReadFileBytes(const std::string& path);   // empty when missing
std::string ReadFileText(const std::string& path);             // the same, as text
// Record n (1-based) of a host record file, RecordSize bytes from its FileHeader.
std::vector<uint8_t> ReadRecordBytes(const std::string& path, uint32_t recordNo);
uint16_t FileRecordSize(const std::vector<uint8_t>& file);
uint32_t FileDataStart(const std::vector<uint8_t>& file);
uint32_t FileFreeHead(const std::vector<uint8_t>& file);
uint32_t FileRecordCount(const std::vector<uint8_t>& file);
uint32_t TreeRootOf(const std::vector<uint8_t>& file);
uint32_t TreeCountOf(const std::vector<uint8_t>& file);

constexpr uint32_t kUserKeyOfs = 17;       // UserName, CountedString[25]
constexpr uint32_t kAliasKeyOfs = 43;      // Alias
constexpr uint32_t kSubboardKeyOfs = 17;   // SubboardName, CountedString[8]
constexpr uint32_t kMemberKeyOfs = 17;     // MemberName

struct TreeCheck {
  bool valid = false;
  std::string problem;                 // why it is not valid
  std::vector<std::string> keys;       // in order (as far as the walk got)
  std::vector<uint32_t> records;       // their record numbers
};
// Walks the name tree of the file: a valid search tree by the CountedString key at keyOffset
// (strictly ascending in order), Count equal to the number of nodes, every node Status 0, no
// link past the end, no record reached twice.
TreeCheck CheckTree(const std::string& path, uint32_t keyOffset, uint32_t keyCapacity = 25);

// The free chain from FreeHead; stops (and sets loop) when a record comes round again.
std::vector<uint32_t> FreeChain(const std::string& path, bool* loop = nullptr);

// The record number of the user (by a search of the user tree), 0 when absent.
uint32_t FindUserRecord(const std::string& path, const std::string& name);

// The CountedString at offset of a record.
std::string CountedAt(const std::vector<uint8_t>& record, uint32_t offset, uint32_t capacity = 25);

}  // namespace testsupport
