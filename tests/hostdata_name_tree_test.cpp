// Tests of the name trees: key comparison, search, every unlink case, the walk (order, re-read,
// deletion from inside the visit, depth, another node adding records while the walk waits in a
// visit) and the damage checks.
#include "hostdata/name_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hostdata/shared_file.h"
#include "platform/bytes.h"
#include "platform/screen.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"

namespace {

using namespace hostdata;
using testsupport::CheckTree;
using testsupport::ReadFileBytes;

constexpr uint32_t kKeyOfs = 17;

uint8_t CompareName(const uint8_t* key, const uint8_t* stored) {
  return CompareCountedField(key, stored, kKeyOfs, 25);
}

// A USER.SL2-shaped tree file of names inserted in the given order (record i + 1 = names[i]).
class NameTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedFileInit();
    LockingEnabled = false;
  }
  void TearDown() override { CloseShared(file); }

  void Build(const std::vector<std::string>& names, uint16_t recordSize = 256) {
    testsupport::Installation inst;
    inst.directory = dir.path();
    inst.userRecordSize = recordSize;
    for (const std::string& name : names) inst.users.push_back(testsupport::MakeUser(name));
    testsupport::WriteUserFiles(inst);
    path = dir.File("USER.SL2");
    CloseShared(file);
    file = SharedFile{};
    file.path = path;
    ASSERT_TRUE(OpenShared(file));
  }
  std::vector<uint8_t> Key(const std::string& name) {
    std::vector<uint8_t> key(std::max<size_t>(file.RecordSize, 256), 0);
    platform::PutCounted(key.data() + kKeyOfs, 25, name);
    return key;
  }
  uint32_t LinkOf(uint32_t recordNo, uint32_t field) {
    std::vector<uint8_t> record = testsupport::ReadRecordBytes(path, recordNo);
    return platform::GetU32Le(record.data() + field);
  }
  // Overwrites a link of record n in the file itself (a damaged or grown tree).
  void PatchLink(uint32_t recordNo, uint32_t field, uint32_t value) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    size_t at = testsupport::FileDataStart(bytes) + (recordNo - 1) * testsupport::FileRecordSize(bytes) + field;
    platform::PutU32Le(bytes.data() + at, value);
    testsupport::WriteBytes(path, bytes);
  }

  testsupport::TempDir dir;
  std::string path;
  SharedFile file;
};

TEST(NameTreeCompare, CountedFieldOrder) {
  struct Case {
    std::string key, stored;
    uint8_t answer;
  } cases[] = {
      {"ABC", "ABD", 0},   {"ABD", "ABC", 2},  {"ABC", "ABC", 1},
      {"AB", "ABC", 0},    {"ABC", "AB", 2},   {"", "A", 0},  {"", "", 1},
      {"abc", "ABC", 2},   // case counts: 'a' is 61h
      {"AB ", "AB", 2},    // a trailing blank is a character
      {"\x80", "z", 2},    // bytes compare unsigned
  };
  for (const Case& c : cases) {
    uint8_t key[64] = {}, stored[64] = {};
    platform::PutCounted(key + kKeyOfs, 25, c.key);
    platform::PutCounted(stored + kKeyOfs, 25, c.stored);
    EXPECT_EQ(CompareCountedField(key, stored, kKeyOfs, 25), c.answer) << c.key << " / " << c.stored;
  }
  // A length byte beyond the field is cut to the field: the bytes after it are not compared.
  uint8_t key[64] = {}, stored[64] = {};
  platform::PutCounted(key + kKeyOfs, 3, "ABC");
  platform::PutCounted(stored + kKeyOfs, 3, "ABC");
  key[kKeyOfs] = 200;
  key[kKeyOfs + 4] = 'Z';
  EXPECT_EQ(CompareCountedField(key, stored, kKeyOfs, 3), 1);
}

TEST_F(NameTreeTest, SearchFindsRecordParentAndWouldBeParent) {
  Build({"M", "F", "T", "C", "H"});   // M(1) has F(2) and T(3); F has C(4) and H(5)
  struct Case {
    std::string name;
    uint32_t found, parent;
    uint8_t answer;
  } cases[] = {
      {"M", 1, 0, 1}, {"H", 5, 2, 1}, {"T", 3, 1, 1},
      {"G", 5, 5, 0},   // would hang left of H
      {"Z", 3, 3, 2},   // would hang right of T
      {"m", 3, 3, 2},   // case counts
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key = Key(c.name);
    TreeSearchResult result = TreeSearch(file, key.data(), CompareName);
    EXPECT_EQ(result.found, c.found) << c.name;
    EXPECT_EQ(result.parent, c.parent) << c.name;
    EXPECT_EQ(result.answer, c.answer) << c.name;
    if (c.answer == 1) {
      // The key now holds the stored record, host bytes included.
      EXPECT_EQ(key, testsupport::ReadRecordBytes(path, c.found)) << c.name;
    } else {
      EXPECT_EQ(key, Key(c.name)) << c.name;
    }
  }
}

TEST_F(NameTreeTest, SearchAndRootOfEmptyTree) {
  Build({});
  std::vector<uint8_t> key = Key("ANYONE");
  TreeSearchResult result = TreeSearch(file, key.data(), CompareName);
  EXPECT_EQ(result.found, 0u);
  EXPECT_EQ(result.parent, 0u);
  EXPECT_EQ(result.answer, 0);
  EXPECT_EQ(TreeRoot(file), 0u);
  std::vector<uint8_t> before = ReadFileBytes(path);
  EXPECT_FALSE(TreeDelete(file, key.data(), CompareName));
  EXPECT_EQ(ReadFileBytes(path), before);
}

// Every unlink case: the tree stays a valid search tree with the right Count, the links end
// where they should, and nothing else in the file changes.
TEST_F(NameTreeTest, DeleteEveryCase) {
  struct Link {
    uint32_t recordNo, left, right;
  };
  struct Case {
    const char* what;
    std::vector<std::string> insert;
    std::string remove;
    uint32_t root;
    std::vector<Link> links;
    std::set<uint32_t> changed;   // records whose bytes may change
  } cases[] = {
      {"only record", {"M"}, "M", 0, {}, {}},
      {"leaf as right child", {"M", "F", "T"}, "T", 1, {{1, 2, 0}}, {1}},
      {"leaf as left child", {"M", "F", "T"}, "F", 1, {{1, 0, 3}}, {1}},
      {"root with only a right subtree", {"M", "T", "P", "X"}, "M", 2, {{2, 3, 4}}, {}},
      {"inner record with only a left child", {"M", "F", "C", "A"}, "F", 1, {{1, 3, 0}, {3, 4, 0}}, {1}},
      // F is M's left child and has no right child: F takes M's place, keeps its Left (C) and
      // gets M's Right (T).
      {"left child without right child takes the place", {"M", "F", "T", "C"}, "M", 2, {{2, 4, 3}}, {2}},
      {"same below a parent", {"A", "M", "F", "T", "C"}, "M", 1, {{1, 0, 3}, {3, 5, 4}}, {1, 3}},
      // M's predecessor H lies deeper: H's parent F takes over H's Left (G) as its Right, H gets
      // both of M's subtrees.
      {"deeper predecessor", {"M", "F", "T", "C", "H", "G"}, "M", 5, {{5, 2, 3}, {2, 4, 6}}, {2, 5}},
      {"deeper predecessor below a parent", {"A", "M", "F", "T", "H"}, "M", 1, {{1, 0, 5}, {5, 3, 4}, {3, 0, 0}},
       {1, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.insert);
    std::vector<uint8_t> before = ReadFileBytes(path);
    std::vector<uint8_t> key = Key(c.remove);
    ASSERT_TRUE(TreeDelete(file, key.data(), CompareName));
    std::vector<uint8_t> after = ReadFileBytes(path);

    testsupport::TreeCheck tree = CheckTree(path, kKeyOfs);
    ASSERT_TRUE(tree.valid) << tree.problem;
    std::vector<std::string> expected = c.insert;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::find(expected.begin(), expected.end(), c.remove));
    EXPECT_EQ(tree.keys, expected);
    EXPECT_EQ(testsupport::TreeCountOf(after), c.insert.size() - 1);
    EXPECT_EQ(testsupport::TreeRootOf(after), c.root);
    for (const Link& link : c.links) {
      EXPECT_EQ(LinkOf(link.recordNo, kRecordLeftOfs), link.left) << "record " << link.recordNo;
      EXPECT_EQ(LinkOf(link.recordNo, kRecordRightOfs), link.right) << "record " << link.recordNo;
    }
    // Only the links of the records named, and Root and Count in the TreeHeader, change; the
    // deleted record itself is left as it was for its caller to free.
    ASSERT_EQ(before.size(), after.size());
    const uint32_t dataStart = testsupport::FileDataStart(before);
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] == after[i]) continue;
      if (i < dataStart) {
        EXPECT_TRUE((i >= 12 && i < 16) || (i >= 20 && i < 24)) << "header byte " << i;
        continue;
      }
      uint32_t recordNo = static_cast<uint32_t>((i - dataStart) / 256 + 1);
      uint32_t offset = static_cast<uint32_t>((i - dataStart) % 256);
      EXPECT_TRUE(c.changed.count(recordNo) && offset >= 1 && offset < 9)
          << "record " << recordNo << " byte " << offset;
    }
  }
}

TEST_F(NameTreeTest, DeleteOfAbsentKeyWritesNothing) {
  Build({"M", "F", "T", "C", "H"});
  std::vector<uint8_t> before = ReadFileBytes(path);
  for (const char* name : {"Q", "A", "m", "M "}) {
    std::vector<uint8_t> key = Key(name);
    EXPECT_FALSE(TreeDelete(file, key.data(), CompareName)) << name;
  }
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(file.LockDepth, 0);
}

// The walk as the run uses it: names in order, the visit may delete the record it is given.
struct WalkLog {
  SharedFile* file = nullptr;
  std::vector<std::string> visited;
  std::vector<uint32_t> records;
  int deleteEvery = 0;   // delete every n-th visited record from inside the visit
  std::set<std::string> deleted;
};

void LogVisit(uint8_t* record, uint32_t recordNo, void* context) {
  WalkLog& log = *static_cast<WalkLog*>(context);
  std::string name = platform::GetCounted(record + kKeyOfs, 25);
  log.visited.push_back(name);
  log.records.push_back(recordNo);
  if (log.deleteEvery > 0 && log.visited.size() % log.deleteEvery == 0) {
    std::vector<uint8_t> key(std::max<size_t>(log.file->RecordSize, 256), 0);
    platform::PutCounted(key.data() + kKeyOfs, 25, name);
    if (TreeDelete(*log.file, key.data(), CompareName) && FreeRecord(*log.file, recordNo)) log.deleted.insert(name);
  }
}

std::vector<std::string> Names(int count, const char* prefix = "USER") {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s %06d", prefix, i);
    names.push_back(text);
  }
  return names;
}

TEST_F(NameTreeTest, WalkVisitsInOrderAndDeletingNeitherSkipsNorRepeats) {
  std::vector<std::string> names = Names(300);
  std::mt19937 random(1994);
  std::shuffle(names.begin(), names.end(), random);
  Build(names);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());

  std::vector<uint8_t> buffer(256);
  WalkLog plain;
  WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), LogVisit, &plain);
  EXPECT_EQ(plain.visited, sorted);

  WalkLog deleting;
  deleting.file = &file;
  deleting.deleteEvery = 3;
  WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), LogVisit, &deleting);
  EXPECT_EQ(deleting.visited, sorted);
  EXPECT_EQ(deleting.deleted.size(), sorted.size() / 3);

  testsupport::TreeCheck tree = CheckTree(path, kKeyOfs);
  ASSERT_TRUE(tree.valid) << tree.problem;
  std::vector<std::string> kept;
  for (const std::string& name : sorted)
    if (!deleting.deleted.count(name)) kept.push_back(name);
  EXPECT_EQ(tree.keys, kept);
  EXPECT_EQ(testsupport::FreeChain(path).size(), sorted.size() / 3);
}

// The visit of a record in the left subtree changes its parent's record; the parent's visit must
// see the change (the re-read). The visit also clears its record's Right on disk and in the
// buffer: the walk still goes on with the Right it read before the visit.
struct ChangingVisit {
  SharedFile* file;
  std::vector<std::string> visited;
  std::vector<uint8_t> markSeen;
};

void ChangeParentVisit(uint8_t* record, uint32_t recordNo, void* context) {
  ChangingVisit& walk = *static_cast<ChangingVisit*>(context);
  walk.visited.push_back(platform::GetCounted(record + kKeyOfs, 25));
  walk.markSeen.push_back(record[100]);
  if (recordNo == 2) {   // F, the left child of M (record 1): mark M's record
    std::vector<uint8_t> parent(256);
    ReadRecord(*walk.file, 1, parent.data());
    parent[100] = 0xEE;
    WriteRecord(*walk.file, 1, parent.data());
  }
  platform::PutU32Le(record + kRecordRightOfs, 0);
  WriteRecord(*walk.file, recordNo, record);
}

TEST_F(NameTreeTest, WalkReadsRecordAgainAfterLeftSubtreeAndKeepsRightLink) {
  Build({"M", "F", "T", "C", "H", "X"});
  ChangingVisit walk{&file, {}, {}};
  std::vector<uint8_t> buffer(256);
  WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), ChangeParentVisit, &walk);
  EXPECT_EQ(walk.visited, (std::vector<std::string>{"C", "F", "H", "M", "T", "X"}));
  EXPECT_EQ(walk.markSeen[3], 0xEE);   // M, read again after F's subtree
}

TEST_F(NameTreeTest, WalkOfTreesAsDeepAsTheyHaveRecords) {
  // Added in name order every record is the right child of the one before; in reverse order
  // the left child. Both walk in order without recursion.
  std::vector<std::string> names = Names(50000);
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse order" : "name order");
    std::vector<std::string> order = names;
    if (reverse) std::reverse(order.begin(), order.end());
    Build(order);
    std::vector<uint8_t> buffer(256);
    WalkLog log;
    WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), LogVisit, &log);
    ASSERT_EQ(log.visited.size(), names.size());
    EXPECT_TRUE(log.visited == names);
  }
}

TEST_F(NameTreeTest, LinkToRecordAppendedByAnotherNodeIsNotDamage) {
  Build({"M", "F"});
  // Another node appends record 3 ("T") and links it under M while our handle is open.
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  std::vector<uint8_t> record = testsupport::ReadRecordBytes(path, 2);
  platform::PutCounted(record.data() + kKeyOfs, 25, "T");
  platform::PutU32Le(record.data() + 1, 0);
  platform::PutU32Le(record.data() + 5, 0);
  bytes.insert(bytes.end(), record.begin(), record.end());
  size_t mRight = testsupport::FileDataStart(bytes) + 5;
  platform::PutU32Le(bytes.data() + mRight, 3);
  platform::PutU32Le(bytes.data() + 20, 3);
  testsupport::WriteBytes(path, bytes);

  std::vector<uint8_t> key = Key("T");
  EXPECT_EQ(TreeSearch(file, key.data(), CompareName).found, 3u);
  std::vector<uint8_t> buffer(256);
  WalkLog log;
  WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), LogVisit, &log);
  EXPECT_EQ(log.visited, (std::vector<std::string>{"F", "M", "T"}));
}

// A tree kept in an order of the host's own (here F and T swap names, so the links say T, M, F):
// the walk of unknown order visits it as linked; the walk that knows the order calls it damaged.
TEST_F(NameTreeTest, WalkOfUnknownOrderFollowsTheHostsOwnOrder) {
  Build({"M", "F", "T"});
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  const size_t dataStart = testsupport::FileDataStart(bytes);
  platform::PutCounted(bytes.data() + dataStart + 256 + kKeyOfs, 25, "T");
  platform::PutCounted(bytes.data() + dataStart + 512 + kKeyOfs, 25, "F");
  testsupport::WriteBytes(path, bytes);

  std::vector<uint8_t> buffer(256);
  WalkLog log;
  WalkTree(file, TreeRoot(file), buffer.data(), LogVisit, &log);
  EXPECT_EQ(log.visited, (std::vector<std::string>{"T", "M", "F"}));

  testsupport::ChildResult ordered = testsupport::RunChild([&] {
    platform::ScreenInit();
    WalkLog unused;
    WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), LogVisit, &unused);
  }, "", 60);
  EXPECT_EQ(ordered.exitCode, 2) << ordered.output;
  EXPECT_NE(ordered.output.find("Damaged name tree in file " + path), std::string::npos) << ordered.output;
}

// Adds a record for name as a host node does, under the file's lock: a record off the free
// chain, written whole, then hung under the record the search ends at, and counted.
bool InsertAsAHostNode(SharedFile& f, const std::string& name) {
  if (!LockFile(f)) return false;
  std::vector<uint8_t> record(std::max<size_t>(f.RecordSize, 256), 0);
  platform::PutCounted(record.data() + kKeyOfs, 25, name);
  TreeSearchResult where = TreeSearch(f, record.data(), CompareName);
  uint32_t recordNo = where.answer == 1 ? 0 : AllocateRecord(f);
  if (recordNo == 0) {
    UnlockFile(f);
    return false;
  }
  record[0] = kStatusInUse;
  WriteRecord(f, recordNo, record.data());
  uint8_t treeHeader[kTreeHeaderSize];
  ReadTreeHeader(f, treeHeader);
  if (where.parent == 0) {
    platform::PutU32Le(treeHeader + kTreeRootOfs, recordNo);
  } else {
    std::vector<uint8_t> parent(record.size());
    ReadRecord(f, where.parent, parent.data());
    platform::PutU32Le(parent.data() + (where.answer == 0 ? kRecordLeftOfs : kRecordRightOfs), recordNo);
    WriteRecord(f, where.parent, parent.data());
  }
  platform::PutU32Le(treeHeader + kTreeCountOfs, platform::GetU32Le(treeHeader + kTreeCountOfs) + 1);
  WriteTreeHeader(f, treeHeader);
  UnlockFile(f);
  return true;
}

// The names the node adds, "ZZ 000" on: they sort after every name of Names().
std::string AddedName(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "ZZ %03d", i);
  return text;
}

// The run's walk deletes every user it visits; while it waits in a visit, another node may add a
// user (the name the test gives for the user just visited), taking the record just freed.
struct GrowingWalk {
  SharedFile* file = nullptr;
  std::function<std::string(const std::string& visited)> nameToAdd;
  std::vector<std::string> visited;
  std::vector<uint32_t> records;
  bool nodeFailed = false;
};

void DeleteAndLetANodeAdd(uint8_t* record, uint32_t recordNo, void* context) {
  GrowingWalk& walk = *static_cast<GrowingWalk*>(context);
  std::string name = platform::GetCounted(record + kKeyOfs, 25);
  walk.visited.push_back(name);
  walk.records.push_back(recordNo);
  std::vector<uint8_t> key(std::max<size_t>(walk.file->RecordSize, 256), 0);
  platform::PutCounted(key.data() + kKeyOfs, 25, name);
  uint32_t unlinked = 0;
  if (!TreeDelete(*walk.file, key.data(), CompareName, &unlinked) || unlinked != recordNo ||
      !FreeRecord(*walk.file, recordNo)) {
    walk.nodeFailed = true;
  }
  const std::string added = walk.nameToAdd(name);
  if (added.empty()) return;
  const std::string path = walk.file->path;
  testsupport::ChildResult node = testsupport::RunChild([&] {
    SharedFile other;
    other.path = path;
    LockingEnabled = true;
    _exit(OpenShared(other) && InsertAsAHostNode(other, added) ? 0 : 7);
  }, "", 60);
  if (node.exitCode != 0) walk.nodeFailed = true;
}

// Runs the growing walk in a child, so that a damage report is a failure of the test and not the
// end of all; answers the names and record numbers visited, one "name record" a line.
std::string WalkWhileANodeAdds(SharedFile& file, const std::string& out,
                               std::function<std::string(const std::string&)> nameToAdd) {
  LockingEnabled = true;
  testsupport::ChildResult walker = testsupport::RunChild([&] {
    platform::ScreenInit();
    GrowingWalk walk;
    walk.file = &file;
    walk.nameToAdd = nameToAdd;
    std::vector<uint8_t> buffer(256);
    WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), DeleteAndLetANodeAdd, &walk);
    std::string visited;
    for (size_t i = 0; i < walk.visited.size(); ++i)
      visited += walk.visited[i] + " " + std::to_string(walk.records[i]) + "\n";
    testsupport::WriteBytes(out, std::vector<uint8_t>(visited.begin(), visited.end()));
    _exit(walk.nodeFailed ? 9 : 0);
  }, "", 60);
  EXPECT_EQ(walker.exitCode, 0) << walker.output;
  std::string visited = testsupport::ReadFileText(out);
  std::string names;
  for (size_t at = 0; at < visited.size();) {
    size_t end = visited.find('\n', at);
    names += visited.substr(at, visited.rfind(' ', end) - at) + "\n";
    at = end + 1;
  }
  return names;
}

// After every visit the node adds a user whose name sorts after every other, in the record just
// freed. The walk enters twice as many records as the file holds, yet the tree is sound all
// along: the walk visits every user, old and new, once and in order, and reports no damage.
TEST_F(NameTreeTest, WalkGoesOnWhileANodeAddsRecordsAheadOfIt) {
  std::vector<std::string> names = Names(20);
  std::mt19937 random(2026);
  std::shuffle(names.begin(), names.end(), random);
  Build(names);
  int added = 0;
  std::string visited = WalkWhileANodeAdds(file, dir.File("VISITED"), [&](const std::string&) {
    return added < 20 ? AddedName(added++) : std::string();
  });

  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  std::string expectedText;
  for (const std::string& name : expected) expectedText += name + "\n";
  for (int i = 0; i < 20; ++i) expectedText += AddedName(i) + "\n";
  EXPECT_EQ(visited, expectedText);
  // The file holds 36 records (20, and 16 added when the first new user took the last free
  // one); the walk entered 40.
  EXPECT_EQ(RecordCount(file), 36u);
  testsupport::TreeCheck tree = CheckTree(path, kKeyOfs);
  ASSERT_TRUE(tree.valid) << tree.problem;
  EXPECT_TRUE(tree.keys.empty());
  EXPECT_EQ(testsupport::FreeChain(path).size(), 36u);
}

// B has D on its right, D has F, F has E on its left. The walk visits B, then D, and deletes D,
// so that B's Right is now F. The node adds C, which sorts before D, the user just visited, yet
// lands under E, ahead of the walk, in the record D left. The tree is sound: the walk takes C.
TEST_F(NameTreeTest, WalkTakesARecordHungIntoTheGapTheLastDeletionLeft) {
  Build({"B", "D", "F", "E"});
  std::string visited = WalkWhileANodeAdds(file, dir.File("VISITED"), [](const std::string& name) {
    return name == "D" ? std::string("C") : std::string();
  });
  EXPECT_EQ(visited, "B\nD\nC\nE\nF\n");
  EXPECT_EQ(testsupport::ReadFileText(dir.File("VISITED")), "B 1\nD 2\nC 2\nE 4\nF 3\n");
}

// A damaged tree ends the program with the damage report and exit code 2, never a hang. The
// tree is M(1) with F(2) and T(3); F has C(4) and H(5); one link is patched.
TEST_F(NameTreeTest, DamagedTreeIsReportedNotFollowed) {
  enum class Run { kSearch, kWalk, kDelete, kWalkWideKey, kWalkUnordered, kWalkDeleting };
  struct Case {
    const char* what;
    uint32_t recordNo, field, value;   // the patch
    Run run;
    std::string key;
    uint32_t partialBytes = 0;         // the file then ends in part of a record 6
  } cases[] = {
      {"right link back to the root, search", 3, kRecordRightOfs, 1, Run::kSearch, "ZZ"},
      {"left link back to its parent, search", 4, kRecordLeftOfs, 2, Run::kSearch, "A"},
      {"link past the end, search", 3, kRecordRightOfs, 99, Run::kSearch, "ZZ"},
      {"link to a partial last record, search", 3, kRecordRightOfs, 6, Run::kSearch, "ZZ", 100},
      {"right link back to the root, walk", 3, kRecordRightOfs, 1, Run::kWalk, ""},
      {"left link loop, walk", 4, kRecordLeftOfs, 1, Run::kWalk, ""},
      // M.Left = F and F.Left = M: two records whose left links name each other.
      {"two records linked to each other, walk", 2, kRecordLeftOfs, 1, Run::kWalk, ""},
      // H is the right child of F and also the left child of T: two parents share a subtree.
      {"two parents share a child, walk", 3, kRecordLeftOfs, 5, Run::kWalk, ""},
      {"link past the end, walk", 4, kRecordLeftOfs, 1000, Run::kWalk, ""},
      {"link to a partial last record, walk", 5, kRecordRightOfs, 6, Run::kWalk, "", 255},
      {"two records linked to each other, walk of unknown order", 2, kRecordLeftOfs, 1, Run::kWalkUnordered, ""},
      {"two parents share a child, walk of unknown order", 3, kRecordLeftOfs, 5, Run::kWalkUnordered, ""},
      {"link past the end, walk of unknown order", 4, kRecordLeftOfs, 1000, Run::kWalkUnordered, ""},
      // C is the left child of F and of H; the walk deletes what it visits: C, then F, so that
      // the loop leads to a record gone from the tree, behind the last one visited.
      {"a link to a record the walk deleted, walk that deletes", 5, kRecordLeftOfs, 4, Run::kWalkDeleting, ""},
      {"a key field wider than the record, walk", 0, 0, 0, Run::kWalkWideKey, ""},
      {"predecessor chain loops, delete", 5, kRecordRightOfs, 2, Run::kDelete, "M"},
      {"predecessor past the end, delete", 5, kRecordRightOfs, 77, Run::kDelete, "M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build({"M", "F", "T", "C", "H"});
    if (c.recordNo != 0) PatchLink(c.recordNo, c.field, c.value);
    if (c.partialBytes != 0) {
      std::vector<uint8_t> bytes = ReadFileBytes(path);
      std::vector<uint8_t> partial = testsupport::ReadRecordBytes(path, 4);
      partial.resize(c.partialBytes);
      bytes.insert(bytes.end(), partial.begin(), partial.end());
      testsupport::WriteBytes(path, bytes);
    }
    std::vector<uint8_t> before = ReadFileBytes(path);
    testsupport::ChildResult child = testsupport::RunChild([&] {
      platform::ScreenInit();
      std::vector<uint8_t> key = Key(c.key);
      std::vector<uint8_t> buffer(256);
      WalkLog log;
      switch (c.run) {
        case Run::kSearch: TreeSearch(file, key.data(), CompareName); break;
        case Run::kWalk: WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), LogVisit, &log); break;
        case Run::kDelete: TreeDelete(file, key.data(), CompareName); break;
        case Run::kWalkWideKey: WalkTree(file, TreeRoot(file), kKeyOfs, 250, buffer.data(), LogVisit, &log); break;
        case Run::kWalkUnordered: WalkTree(file, TreeRoot(file), buffer.data(), LogVisit, &log); break;
        case Run::kWalkDeleting:
          log.file = &file;
          log.deleteEvery = 1;
          WalkTree(file, TreeRoot(file), kKeyOfs, 25, buffer.data(), LogVisit, &log);
          break;
      }
    }, "", 60);
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.exitCode, 2) << child.output;
    EXPECT_NE(child.output.find("Damaged name tree in file " + path), std::string::npos) << child.output;
    if (c.run != Run::kWalkDeleting) {
      EXPECT_EQ(ReadFileBytes(path), before);   // the checks write nothing
    }
  }
}

}  // namespace
