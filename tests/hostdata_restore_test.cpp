// Tests of putting deleted users back: TreeInsert into trees of every shape (found, walked in
// order, counted, only the one link and the count written), refusals that write nothing (a key
// taken, a lock held elsewhere, a damaged tree), RestoreUser after DeleteUser byte for byte,
// restores refused when the name or the alias was taken since, and RevertUserAccess.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/tree_insert.h"
#include "hostdata/user_file.h"
#include "hostdata/user_restore.h"
#include "platform/bytes.h"
#include "platform/screen.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"
#include "tests/support/lock_holder.h"

namespace {

using namespace hostdata;
using testsupport::CheckTree;
using testsupport::ReadFileBytes;

uint8_t CompareName(const uint8_t* key, const uint8_t* stored) {
  return CompareCountedField(key, stored, kUserNameOfs, kNameCapacity);
}

// The tree's records and the free chain are apart, and the chain ends.
void ExpectSoundFreeChain(const std::string& path, const std::vector<uint32_t>& treeRecords) {
  bool loop = false;
  std::vector<uint32_t> chain = testsupport::FreeChain(path, &loop);
  EXPECT_FALSE(loop);
  for (uint32_t recordNo : chain) {
    EXPECT_EQ(std::count(treeRecords.begin(), treeRecords.end(), recordNo), 0) << recordNo;
    EXPECT_EQ(testsupport::ReadRecordBytes(path, recordNo)[kRecordStatusOfs], kStatusFree) << recordNo;
  }
}

// ---- TreeInsert ------------------------------------------------------------------------------

// A USER.SL2-shaped tree file of names inserted in the given order (record i + 1 = names[i]).
class TreeInsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedFileInit();
    SkipDelaysForTest(true);
  }
  void TearDown() override {
    CloseShared(file);
    LockingEnabled = false;
    SkipDelaysForTest(false);
  }
  void Build(const std::vector<std::string>& names) {
    testsupport::Installation inst;
    inst.directory = dir.path();
    for (const std::string& name : names) inst.users.push_back(testsupport::MakeUser(name));
    testsupport::WriteUserFiles(inst);
    path = dir.File("USER.SL2");
    CloseShared(file);
    file = SharedFile{};
    file.path = path;
    ASSERT_TRUE(OpenShared(file));
  }
  // Takes a record off the free chain and writes it whole, as a restore does before linking it:
  // host bytes of its own, the name, in use, no links.
  uint32_t AddRecord(const std::string& name) {
    uint32_t recordNo = AllocateRecord(file);
    EXPECT_NE(recordNo, 0u);
    std::vector<uint8_t> record(file.RecordSize);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7 + recordNo);
    record[kRecordStatusOfs] = kStatusInUse;
    platform::PutU32Le(record.data() + kRecordLeftOfs, 0);
    platform::PutU32Le(record.data() + kRecordRightOfs, 0);
    platform::PutCounted(record.data() + kUserNameOfs, kNameCapacity, name);
    WriteRecord(file, recordNo, record.data());
    return recordNo;
  }
  void PatchLink(uint32_t recordNo, uint32_t field, uint32_t value) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    platform::PutU32Le(bytes.data() + testsupport::FileDataStart(bytes) + (recordNo - 1) * 256 + field, value);
    testsupport::WriteBytes(path, bytes);
  }

  testsupport::TempDir dir;
  std::string path;
  SharedFile file;
};

// Each name is linked where a search finds it, the walk gives every name in order, and the file
// differs from before the insertion in exactly two fields: the parent's link (or Root) and Count.
TEST_F(TreeInsertTest, InsertFindsItsPlaceInEveryShapeOfTree) {
  std::vector<std::string> balanced;
  for (int i : testsupport::BalancedOrder(15)) balanced.push_back(testsupport::NumberedName(2 * i));
  struct Case {
    const char* what;
    std::vector<std::string> tree, inserted;
  } cases[] = {
      {"empty tree", {}, {"M", "C", "T"}},
      {"one node, left of it", {"M"}, {"C"}},
      {"one node, right of it", {"M"}, {"T"}},
      // Every record the right child of the one before: A .. L, as deep as it is long.
      {"deep tree", {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}, {"ZZ", "FA", "0", "LA", "AA"}},
      {"balanced tree", balanced,
       {testsupport::NumberedName(15), testsupport::NumberedName(-1), testsupport::NumberedName(29),
        testsupport::NumberedName(1), testsupport::NumberedName(17)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.tree);
    std::set<std::string> expected(c.tree.begin(), c.tree.end());
    for (const std::string& name : c.inserted) {
      SCOPED_TRACE(name);
      uint32_t recordNo = AddRecord(name);
      std::vector<uint8_t> before = ReadFileBytes(path);
      ASSERT_EQ(TreeInsert(file, recordNo, CompareName), TreeInsertResult::kInserted);
      EXPECT_EQ(file.LockDepth, 0);
      expected.insert(name);

      std::vector<uint8_t> key(256);
      platform::PutCounted(key.data() + kUserNameOfs, kNameCapacity, name);
      TreeSearchResult hit = TreeSearch(file, key.data(), CompareName);
      ASSERT_EQ(hit.answer, 1);
      EXPECT_EQ(hit.found, recordNo);
      // The file as it was, with the one link and Count changed.
      std::vector<uint8_t> want = before;
      uint32_t linkAt = kTreeHeaderOfs + kTreeRootOfs;
      if (hit.parent != 0) {
        std::vector<uint8_t> parent = testsupport::ReadRecordBytes(path, hit.parent);
        uint32_t field = Left(parent.data()) == recordNo ? kRecordLeftOfs : kRecordRightOfs;
        linkAt = testsupport::FileDataStart(before) + (hit.parent - 1) * 256 + field;
      }
      EXPECT_EQ(platform::GetU32Le(want.data() + linkAt), 0u);
      platform::PutU32Le(want.data() + linkAt, recordNo);
      platform::PutU32Le(want.data() + kTreeHeaderOfs + kTreeCountOfs, testsupport::TreeCountOf(before) + 1);
      EXPECT_EQ(ReadFileBytes(path), want);

      testsupport::TreeCheck tree = CheckTree(path, testsupport::kUserKeyOfs);
      ASSERT_TRUE(tree.valid) << tree.problem;
      EXPECT_EQ(tree.keys, std::vector<std::string>(expected.begin(), expected.end()));
      EXPECT_EQ(testsupport::TreeCountOf(ReadFileBytes(path)), expected.size());
      ExpectSoundFreeChain(path, tree.records);
    }
  }
}

// A key already in the tree, or a record already linked: kTaken, not a byte written.
TEST_F(TreeInsertTest, TakenKeyWritesNothing) {
  Build({"M", "F", "T"});
  uint32_t duplicate = AddRecord("F");
  std::vector<uint8_t> before = ReadFileBytes(path);
  EXPECT_EQ(TreeInsert(file, duplicate, CompareName), TreeInsertResult::kTaken);
  EXPECT_EQ(TreeInsert(file, 3, CompareName), TreeInsertResult::kTaken);   // T, linked already
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(file.LockDepth, 0);
}

// Another node holds the lock for good: kLocked with the LOCK report, nothing written; once it
// lets go the same insertion goes through.
TEST_F(TreeInsertTest, HeldLockGivesLockedAndWritesNothing) {
  Build({"M", "F", "T"});
  uint32_t recordNo = AddRecord("G");
  LockingEnabled = true;
  testsupport::LockHolder holder;
  ASSERT_TRUE(holder.Start(path));
  std::vector<uint8_t> before = ReadFileBytes(path);
  std::string output;
  platform::ScreenReset(false, &output);
  TreeInsertResult result = TreeInsert(file, recordNo, CompareName);
  platform::RestoreTerminal();
  platform::ScreenReset(false, nullptr);
  EXPECT_EQ(result, TreeInsertResult::kLocked);
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_NE(output.find("LOCK Error 33 on file " + path), std::string::npos) << output;
  EXPECT_EQ(file.LockDepth, 0);
  EXPECT_EQ(holder.Release(), 0);

  EXPECT_EQ(TreeInsert(file, recordNo, CompareName), TreeInsertResult::kInserted);
  EXPECT_TRUE(CheckTree(path, testsupport::kUserKeyOfs).valid);
}

// A damaged tree ends the program with the damage report and exit code 2, never a hang, and the
// file stays as it was. The tree is M(1) with F(2) and T(3); F has C(4) and H(5).
TEST_F(TreeInsertTest, DamagedTreeIsReportedNotFollowed) {
  struct Case {
    const char* what;
    uint32_t recordNo, field, value;
    std::string inserted;
  } cases[] = {
      {"right link back to the root", 3, kRecordRightOfs, 1, "ZZ"},
      {"left link back to its parent", 4, kRecordLeftOfs, 2, "A"},
      {"link past the end", 5, kRecordRightOfs, 99, "I"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build({"M", "F", "T", "C", "H"});
    uint32_t recordNo = AddRecord(c.inserted);
    PatchLink(c.recordNo, c.field, c.value);
    std::vector<uint8_t> before = ReadFileBytes(path);
    testsupport::ChildResult child = testsupport::RunChild([&] {
      platform::ScreenInit();
      TreeInsert(file, recordNo, CompareName);
    }, "", 60);
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.exitCode, 2) << child.output;
    EXPECT_NE(child.output.find("Damaged name tree in file " + path), std::string::npos) << child.output;
    EXPECT_EQ(ReadFileBytes(path), before);
  }
}

// ---- RestoreUser and RevertUserAccess --------------------------------------------------------

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedFileInit();
    HostFilesInit();
    UserFileInit();
    SkipDelaysForTest(true);
    inst.directory = dir.path();
    inst.userRecordSize = 300;   // the host's bytes past 256 come back too
    inst.users = {
        testsupport::MakeUser("MARY JONES", 1, "ROBIN"),
        testsupport::MakeUser("BOB SMITH", 2),
        testsupport::MakeUser("TOM BAKER", 3, "DOCTOR"),
        testsupport::MakeUser("ALICE HALL", 1, "KESTREL"),
        testsupport::MakeUser("DAN BROWN", 2, "GHOST"),
        testsupport::MakeUser("ZOE ADAMS", 1, "", testsupport::Date(2026, 12, 24)),
        testsupport::MakeUser("CARL WEST", 4),
    };
  }
  void TearDown() override {
    CloseUserFiles();
    LockingEnabled = false;
    SkipDelaysForTest(false);
  }
  void Open() {
    CloseUserFiles();
    testsupport::WriteInstallation(inst);
    platform::PutCounted(HostConfig + kDataPathOfs, kDataPathCapacity, dir.path() + "/");
    ASSERT_TRUE(OpenUserFiles());
  }
  std::string UserPath() const { return dir.File("USER.SL2"); }
  std::string AliasPath() const { return dir.File("ALIAS.SL2"); }

  // What the journal keeps of a user before deleting it: the whole user record and the whole
  // alias record (empty for none).
  struct Saved {
    std::vector<uint8_t> user, alias;
  };
  Saved Save(const std::string& name) {
    Saved saved;
    uint32_t recordNo = testsupport::FindUserRecord(UserPath(), name);
    EXPECT_NE(recordNo, 0u) << name;
    saved.user = testsupport::ReadRecordBytes(UserPath(), recordNo);
    std::string alias = UserAlias(saved.user.data());
    std::vector<uint8_t> buffer(kAliasRecordBuffer);
    uint32_t aliasNo = alias.empty() ? 0 : FindAlias(alias, buffer.data());
    if (aliasNo != 0) saved.alias = testsupport::ReadRecordBytes(AliasPath(), aliasNo);
    return saved;
  }
  UserRestore Restore(const Saved& saved) {
    return RestoreUser(saved.user.data(), saved.user.size(), saved.alias.empty() ? nullptr : saved.alias.data(),
                       saved.alias.size());
  }
  // A user record and alias record made up for a user who is not in the files.
  Saved Invent(const std::string& name, const std::string& alias) {
    Saved made = Save("BOB SMITH");
    platform::PutCounted(made.user.data() + kUserNameOfs, kNameCapacity, name);
    platform::PutCounted(made.user.data() + kAliasOfs, kNameCapacity, alias);
    if (!alias.empty()) {
      made.alias = Save("TOM BAKER").alias;
      platform::PutCounted(made.alias.data() + kUserNameOfs, kNameCapacity, name);
      platform::PutCounted(made.alias.data() + kAliasOfs, kNameCapacity, alias);
    }
    return made;
  }
  // The record holds saved's bytes from the tree fields on, and is in use.
  static void ExpectSameRecord(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& saved) {
    ASSERT_EQ(stored.size(), saved.size());
    EXPECT_EQ(stored[kRecordStatusOfs], kStatusInUse);
    EXPECT_TRUE(std::equal(saved.begin() + 9, saved.end(), stored.begin() + 9));
  }
  void ExpectSoundFiles(const std::vector<std::string>& users, const std::vector<std::string>& aliases) {
    testsupport::TreeCheck userTree = CheckTree(UserPath(), testsupport::kUserKeyOfs);
    ASSERT_TRUE(userTree.valid) << userTree.problem;
    std::vector<std::string> sortedUsers = users;
    std::sort(sortedUsers.begin(), sortedUsers.end());
    EXPECT_EQ(userTree.keys, sortedUsers);
    ExpectSoundFreeChain(UserPath(), userTree.records);
    testsupport::TreeCheck aliasTree = CheckTree(AliasPath(), testsupport::kAliasKeyOfs);
    ASSERT_TRUE(aliasTree.valid) << aliasTree.problem;
    std::vector<std::string> sortedAliases = aliases;
    std::sort(sortedAliases.begin(), sortedAliases.end());
    EXPECT_EQ(aliasTree.keys, sortedAliases);
    ExpectSoundFreeChain(AliasPath(), aliasTree.records);
  }

  testsupport::TempDir dir;
  testsupport::Installation inst;
};

// Deleted with DeleteUser, put back with RestoreUser: every user comes back with the same bytes
// (Status and links aside), found by name, the alias too, both trees whole and counted.
TEST_F(RestoreTest, DeleteThenRestoreGivesBackEveryUser) {
  const std::vector<std::string> allUsers = {"MARY JONES", "BOB SMITH", "TOM BAKER", "ALICE HALL",
                                             "DAN BROWN", "ZOE ADAMS", "CARL WEST"};
  const std::vector<std::string> allAliases = {"ROBIN", "DOCTOR", "KESTREL", "GHOST"};
  struct Case {
    const char* what;
    std::vector<std::string> deleted, restoreOrder;
  } cases[] = {
      {"a leaf without alias", {"ZOE ADAMS"}, {"ZOE ADAMS"}},
      {"the root of both trees", {"MARY JONES"}, {"MARY JONES"}},
      {"everybody, back in another order", allUsers,
       {"CARL WEST", "ALICE HALL", "ZOE ADAMS", "MARY JONES", "DAN BROWN", "BOB SMITH", "TOM BAKER"}},
      {"three, back in reverse", {"TOM BAKER", "BOB SMITH", "DAN BROWN"}, {"DAN BROWN", "BOB SMITH", "TOM BAKER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    std::vector<Saved> saved;
    for (const std::string& name : c.deleted) {
      saved.push_back(Save(name));
      ASSERT_TRUE(DeleteUser(name).Complete()) << name;
    }
    for (const std::string& name : c.restoreOrder) {
      size_t i = std::find(c.deleted.begin(), c.deleted.end(), name) - c.deleted.begin();
      ASSERT_EQ(Restore(saved[i]), UserRestore::kRestored) << name;
    }
    EXPECT_EQ(UserFile.LockDepth, 0);
    EXPECT_EQ(AliasFile.LockDepth, 0);
    for (size_t i = 0; i < c.deleted.size(); ++i) {
      SCOPED_TRACE(c.deleted[i]);
      uint32_t recordNo = testsupport::FindUserRecord(UserPath(), c.deleted[i]);
      ASSERT_NE(recordNo, 0u);
      ExpectSameRecord(testsupport::ReadRecordBytes(UserPath(), recordNo), saved[i].user);
      std::string alias = UserAlias(saved[i].user.data());
      if (!alias.empty()) {
        std::vector<uint8_t> buffer(kAliasRecordBuffer);
        uint32_t aliasNo = FindAlias(alias, buffer.data());
        ASSERT_NE(aliasNo, 0u);
        ExpectSameRecord(testsupport::ReadRecordBytes(AliasPath(), aliasNo), saved[i].alias);
      }
    }
    ExpectSoundFiles(allUsers, allAliases);
    EXPECT_EQ(testsupport::TreeCountOf(ReadFileBytes(UserPath())), allUsers.size());
    EXPECT_EQ(testsupport::TreeCountOf(ReadFileBytes(AliasPath())), allAliases.size());
  }
}

// After the deletion someone took the name or the alias: the restore is refused and neither file
// changes by a byte.
TEST_F(RestoreTest, RestoreRefusedWhenTheNameOrTheAliasWasTakenSince) {
  struct Case {
    const char* what;
    std::string takerName, takerAlias;
    bool withAliasRecord;   // false: the alias was not in ALIAS.SL2 when the user was deleted
    UserRestore answer;
  } cases[] = {
      {"name taken by a user without alias", "MARY JONES", "", true, UserRestore::kNameTaken},
      {"name taken by a user with another alias", "MARY JONES", "SWALLOW", true, UserRestore::kNameTaken},
      {"alias taken by another user", "NEW GUY", "ROBIN", true, UserRestore::kAliasTaken},
      {"alias taken, no alias record to put back", "NEW GUY", "ROBIN", false, UserRestore::kAliasTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    Saved mary = Save("MARY JONES");
    if (!c.withAliasRecord) mary.alias.clear();
    ASSERT_TRUE(DeleteUser("MARY JONES").Complete());
    ASSERT_EQ(Restore(Invent(c.takerName, c.takerAlias)), UserRestore::kRestored);
    std::vector<uint8_t> usersBefore = ReadFileBytes(UserPath());
    std::vector<uint8_t> aliasesBefore = ReadFileBytes(AliasPath());
    EXPECT_EQ(Restore(mary), c.answer);
    EXPECT_EQ(ReadFileBytes(UserPath()), usersBefore);
    EXPECT_EQ(ReadFileBytes(AliasPath()), aliasesBefore);
    EXPECT_EQ(UserFile.LockDepth, 0);
    EXPECT_EQ(AliasFile.LockDepth, 0);
  }
}

// A deletion stopped between the user and the alias leaves the alias naming a user who is gone.
// The restore takes that alias as its own when it holds the very bytes saved, and links only the
// user; an alias left with other bytes belongs to someone else's record and is taken.
TEST_F(RestoreTest, AliasLeftByAnInterruptedDeletionIsKept) {
  for (bool sameBytes : {true, false}) {
    SCOPED_TRACE(sameBytes ? "the saved alias record" : "an alias record with other bytes");
    Open();
    Saved tom = Save("TOM BAKER");
    std::vector<uint8_t> key(inst.userRecordSize);
    platform::PutCounted(key.data() + kUserNameOfs, kNameCapacity, "TOM BAKER");
    uint32_t unlinked = 0;
    ASSERT_TRUE(TreeDelete(UserFile, key.data(), CompareName, &unlinked));
    ASSERT_TRUE(FreeRecord(UserFile, unlinked));
    std::vector<uint8_t> aliasesBefore = ReadFileBytes(AliasPath());
    std::vector<uint8_t> usersBefore = ReadFileBytes(UserPath());
    if (!sameBytes) tom.alias[100] ^= 0x55;
    if (sameBytes) {
      EXPECT_EQ(Restore(tom), UserRestore::kRestored);
      EXPECT_EQ(ReadFileBytes(AliasPath()), aliasesBefore);   // the alias stays as it was
      ExpectSoundFiles({"MARY JONES", "BOB SMITH", "TOM BAKER", "ALICE HALL", "DAN BROWN", "ZOE ADAMS", "CARL WEST"},
                       {"ROBIN", "DOCTOR", "KESTREL", "GHOST"});
    } else {
      EXPECT_EQ(Restore(tom), UserRestore::kAliasTaken);
      EXPECT_EQ(ReadFileBytes(AliasPath()), aliasesBefore);
      EXPECT_EQ(ReadFileBytes(UserPath()), usersBefore);
    }
  }
}

// Records that do not fit their files, and an alias to restore without ALIAS.SL2: refused with
// nothing written. A user whose alias was never in ALIAS.SL2 goes back without it.
TEST_F(RestoreTest, RecordsThatCannotGoBackAreRefusedWholly) {
  Open();
  Saved tom = Save("TOM BAKER");
  ASSERT_TRUE(DeleteUser("TOM BAKER").Complete());
  std::vector<uint8_t> usersBefore = ReadFileBytes(UserPath());
  std::vector<uint8_t> aliasesBefore = ReadFileBytes(AliasPath());

  Saved shortUser = tom;
  shortUser.user.resize(256);
  Saved otherAlias = tom;
  platform::PutCounted(otherAlias.alias.data() + kAliasOfs, kNameCapacity, "MASTER");
  Saved otherOwner = tom;
  platform::PutCounted(otherOwner.alias.data() + kUserNameOfs, kNameCapacity, "BOB SMITH");
  Saved shortAlias = tom;
  shortAlias.alias.resize(200);
  for (const Saved* bad : {&shortUser, &otherAlias, &otherOwner, &shortAlias}) {
    EXPECT_EQ(Restore(*bad), UserRestore::kBadRecord);
  }
  EXPECT_EQ(ReadFileBytes(UserPath()), usersBefore);
  EXPECT_EQ(ReadFileBytes(AliasPath()), aliasesBefore);

  // Without ALIAS.SL2 the alias record cannot go back; the user without one can.
  CloseUserFiles();
  std::remove(AliasPath().c_str());
  ASSERT_TRUE(OpenUserFiles());
  ASSERT_FALSE(AliasFile.IsOpen);
  EXPECT_EQ(Restore(tom), UserRestore::kNoAliasFile);
  EXPECT_EQ(ReadFileBytes(UserPath()), usersBefore);
  Saved userOnly = tom;
  userOnly.alias.clear();
  EXPECT_EQ(Restore(userOnly), UserRestore::kRestored);
  uint32_t recordNo = testsupport::FindUserRecord(UserPath(), "TOM BAKER");
  ASSERT_NE(recordNo, 0u);
  ExpectSameRecord(testsupport::ReadRecordBytes(UserPath(), recordNo), tom.user);
}

// Another node holds the lock of either file: kLocked, both files as they were, no lock kept;
// once it lets go the restore goes through.
TEST_F(RestoreTest, RestoreAbandonedWhenALockIsHeldElsewhere) {
  for (bool aliasLocked : {false, true}) {
    SCOPED_TRACE(aliasLocked ? "ALIAS.SL2 locked" : "USER.SL2 locked");
    Open();
    Saved dan = Save("DAN BROWN");
    ASSERT_TRUE(DeleteUser("DAN BROWN").Complete());
    LockingEnabled = true;
    testsupport::LockHolder holder;
    ASSERT_TRUE(holder.Start(aliasLocked ? AliasPath() : UserPath()));
    std::vector<uint8_t> usersBefore = ReadFileBytes(UserPath());
    std::vector<uint8_t> aliasesBefore = ReadFileBytes(AliasPath());
    std::string output;
    platform::ScreenReset(false, &output);
    UserRestore result = Restore(dan);
    platform::RestoreTerminal();
    platform::ScreenReset(false, nullptr);
    EXPECT_EQ(result, UserRestore::kLocked);
    EXPECT_NE(output.find("LOCK Error 33 on file " + (aliasLocked ? AliasPath() : UserPath())), std::string::npos)
        << output;
    EXPECT_EQ(ReadFileBytes(UserPath()), usersBefore);
    EXPECT_EQ(ReadFileBytes(AliasPath()), aliasesBefore);
    EXPECT_EQ(UserFile.LockDepth, 0);
    EXPECT_EQ(AliasFile.LockDepth, 0);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(Restore(dan), UserRestore::kRestored);
    LockingEnabled = false;
  }
}

// The undo of a change writes the old access fields back only over what the run wrote, into the
// record the tree holds the user in, wherever an undo of a deletion put it since. In the moved
// cases the old record, taken off the free chain by a node and not yet written, is in use and
// still holds the user's name and the bytes the run wrote: it must not be taken for the user.
TEST_F(RestoreTest, RevertUserAccessOnlyOverWhatTheRunWrote) {
  enum class Since { kNothing, kChanged, kDeleted, kReusedByAnother, kMoved, kMovedAndChanged, kLockHeld };
  struct Case {
    const char* what;
    Since since;
    AccessRevert answer;
  } cases[] = {
      {"nothing changed since", Since::kNothing, AccessRevert::kReverted},
      {"the expiration changed since", Since::kChanged, AccessRevert::kChangedSince},
      {"the user deleted", Since::kDeleted, AccessRevert::kGone},
      {"the record reused by another user", Since::kReusedByAnother, AccessRevert::kGone},
      {"deleted and restored into another record", Since::kMoved, AccessRevert::kReverted},
      {"moved, and changed since", Since::kMovedAndChanged, AccessRevert::kChangedSince},
      {"lock held elsewhere", Since::kLockHeld, AccessRevert::kLocked},
  };
  constexpr uint32_t kAccessSize = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    const uint32_t tomNo = testsupport::FindUserRecord(UserPath(), "TOM BAKER");
    std::vector<uint8_t> tom = testsupport::ReadRecordBytes(UserPath(), tomNo);
    std::vector<uint8_t> before(tom.begin() + kAtrbOfs, tom.begin() + kAtrbOfs + kAccessSize);
    // The run changes TOM BAKER to definition A, expiring 2027-01-05.
    std::vector<uint8_t> changed = tom;
    std::vector<uint8_t> other = testsupport::ReadRecordBytes(UserPath(), testsupport::FindUserRecord(UserPath(), "ZOE ADAMS"));
    std::copy(other.begin() + kAtrbOfs, other.begin() + kAtrbOfs + kAccessSize, changed.begin() + kAtrbOfs);
    changed[kExpirationOfs] = 27;
    ASSERT_EQ(WriteUserAccess(tomNo, changed.data()), UserWrite::kWritten);
    std::vector<uint8_t> written(changed.begin() + kAtrbOfs, changed.begin() + kAtrbOfs + kAccessSize);
    std::vector<uint8_t> original = ReadFileBytes(UserPath());
    uint32_t expectedAt = tomNo;
    auto moveTom = [&] {
      Saved saved = Save("TOM BAKER");
      ASSERT_TRUE(DeleteUser("TOM BAKER").Complete());
      ASSERT_NE(AllocateRecord(UserFile), 0u);   // a node takes TOM BAKER's old record
      ASSERT_EQ(Restore(saved), UserRestore::kRestored);
      expectedAt = testsupport::FindUserRecord(UserPath(), "TOM BAKER");
      ASSERT_NE(expectedAt, tomNo);
    };
    auto changeExpiration = [&](uint32_t recordNo) {
      changed[kExpirationOfs + 1] = 2;
      ASSERT_EQ(WriteUserAccess(recordNo, changed.data()), UserWrite::kWritten);
    };
    testsupport::LockHolder holder;
    switch (c.since) {
      case Since::kNothing: break;
      case Since::kChanged: changeExpiration(tomNo); break;
      case Since::kDeleted: ASSERT_TRUE(DeleteUser("TOM BAKER").Complete()); break;
      case Since::kReusedByAnother:
        ASSERT_TRUE(DeleteUser("TOM BAKER").Complete());
        ASSERT_EQ(Restore(Invent("NEW GUY", "")), UserRestore::kRestored);
        ASSERT_EQ(testsupport::FindUserRecord(UserPath(), "NEW GUY"), tomNo);
        break;
      case Since::kMoved: moveTom(); break;
      case Since::kMovedAndChanged:
        moveTom();
        changeExpiration(expectedAt);
        break;
      case Since::kLockHeld:
        LockingEnabled = true;
        ASSERT_TRUE(holder.Start(UserPath()));
        break;
    }
    std::vector<uint8_t> beforeRevert = ReadFileBytes(UserPath());
    std::string output;
    platform::ScreenReset(false, &output);
    uint32_t at = 99;
    AccessRevert result = RevertUserAccess(tomNo, "TOM BAKER", written.data(), before.data(), &at);
    platform::RestoreTerminal();
    platform::ScreenReset(false, nullptr);
    EXPECT_EQ(result, c.answer);
    EXPECT_EQ(UserFile.LockDepth, 0);
    std::vector<uint8_t> after = ReadFileBytes(UserPath());
    if (c.answer == AccessRevert::kReverted) {
      EXPECT_EQ(at, expectedAt);
      // The access block back as before, every other byte as it stood.
      std::vector<uint8_t> want = beforeRevert;
      size_t position = testsupport::FileDataStart(want) + (expectedAt - 1) * inst.userRecordSize + kAtrbOfs;
      std::copy(before.begin(), before.end(), want.begin() + position);
      EXPECT_EQ(after, want);
      if (c.since == Since::kNothing) {
        std::vector<uint8_t> unchanged = original;
        std::copy(before.begin(), before.end(), unchanged.begin() + testsupport::FileDataStart(unchanged) +
                                                    (tomNo - 1) * inst.userRecordSize + kAtrbOfs);
        EXPECT_EQ(after, unchanged);
      }
    } else {
      EXPECT_EQ(after, beforeRevert);
      EXPECT_EQ(at, c.answer == AccessRevert::kChangedSince ? expectedAt : 0u);
    }
    if (c.since == Since::kLockHeld) {
      EXPECT_NE(output.find("LOCK Error 33 on file " + UserPath()), std::string::npos) << output;
      EXPECT_EQ(holder.Release(), 0);
      LockingEnabled = false;
    }
  }
}

}  // namespace
