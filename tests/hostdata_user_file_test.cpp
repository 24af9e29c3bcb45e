// Tests of the user and alias files: open, find, read and write whole records of any size,
// delete a user with the alias (and without ALIAS.SL2), lock failures, and the walk as the run
// does it with deletions from inside the visit.
#include "hostdata/user_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "platform/failure.h"
#include "platform/screen.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"
#include "tests/support/lock_holder.h"

namespace {

using namespace hostdata;
using testsupport::CheckTree;
using testsupport::ReadFileBytes;

class UserFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedFileInit();
    HostFilesInit();
    UserFileInit();
    SkipDelaysForTest(true);   // no waiting between lock attempts
    inst.directory = dir.path();
    inst.users = {
        testsupport::MakeUser("MARY JONES", 1, "ROBIN"),
        testsupport::MakeUser("BOB SMITH", 2),
        testsupport::MakeUser("TOM BAKER", 3, "DOCTOR"),
        testsupport::MakeUser("ALICE HALL", 1, "KESTREL"),
        testsupport::MakeUser("DAN BROWN", 2, "GHOST"),
        testsupport::MakeUser("ZOE ADAMS", 1, "", testsupport::Date(2026, 12, 24)),
    };
  }
  void TearDown() override {
    CloseUserFiles();
    LockingEnabled = false;
    SkipDelaysForTest(false);
  }
  // Writes the installation and opens the user files through DataPath.
  void Open() {
    testsupport::WriteInstallation(inst);
    platform::PutCounted(HostConfig + kDataPathOfs, kDataPathCapacity, dir.path() + "/");
    ASSERT_TRUE(OpenUserFiles());
  }
  std::string UserPath() const { return dir.File("USER.SL2"); }
  std::string AliasPath() const { return dir.File("ALIAS.SL2"); }

  testsupport::TempDir dir;
  testsupport::Installation inst;
};

TEST_F(UserFileTest, FindUserByNameCutTo25) {
  inst.users.push_back(testsupport::MakeUser("BARTHOLOMEW VANDERWALKERS", 2));   // 25 characters
  Open();
  std::vector<uint8_t> buffer(256, 0xAA);
  EXPECT_EQ(FindUser("TOM BAKER", buffer.data()), 3u);
  EXPECT_EQ(buffer, testsupport::ReadRecordBytes(UserPath(), 3));
  EXPECT_EQ(UserName(buffer.data()), "TOM BAKER");
  EXPECT_EQ(UserAlias(buffer.data()), "DOCTOR");

  EXPECT_EQ(FindUser("BARTHOLOMEW VANDERWALKERSON III", buffer.data()), 7u);

  std::fill(buffer.begin(), buffer.end(), 0xAA);
  for (const char* absent : {"tom baker", "TOM BAKER ", "TOM", "NOBODY"}) {
    EXPECT_EQ(FindUser(absent, buffer.data()), 0u) << absent;
  }
  EXPECT_EQ(buffer, std::vector<uint8_t>(256, 0xAA));
  EXPECT_EQ(UserTreeRoot(), 1u);
}

TEST_F(UserFileTest, FindAlias) {
  Open();
  std::vector<uint8_t> buffer(256);
  EXPECT_EQ(FindAlias("GHOST", buffer.data()), 4u);   // the fourth user with an alias
  EXPECT_EQ(platform::GetCounted(buffer.data() + kUserNameOfs, 25), "DAN BROWN");
  EXPECT_EQ(FindAlias("ghost", buffer.data()), 0u);
}

TEST_F(UserFileTest, DeleteUserWithoutAlias) {
  Open();
  std::vector<uint8_t> aliasBefore = ReadFileBytes(AliasPath());
  EXPECT_TRUE(DeleteUser("BOB SMITH").Complete());
  testsupport::TreeCheck users = CheckTree(UserPath(), testsupport::kUserKeyOfs);
  ASSERT_TRUE(users.valid) << users.problem;
  EXPECT_EQ(users.keys, (std::vector<std::string>{"ALICE HALL", "DAN BROWN", "MARY JONES", "TOM BAKER", "ZOE ADAMS"}));
  EXPECT_EQ(testsupport::FreeChain(UserPath()), (std::vector<uint32_t>{2}));
  EXPECT_EQ(testsupport::ReadRecordBytes(UserPath(), 2)[0], 0xFF);
  EXPECT_EQ(ReadFileBytes(AliasPath()), aliasBefore);
}

TEST_F(UserFileTest, DeleteUserWithAlias) {
  Open();
  EXPECT_TRUE(DeleteUser("MARY JONES").Complete());   // the root of both trees
  testsupport::TreeCheck users = CheckTree(UserPath(), testsupport::kUserKeyOfs);
  ASSERT_TRUE(users.valid) << users.problem;
  EXPECT_EQ(users.keys.size(), 5u);
  EXPECT_EQ(testsupport::FindUserRecord(UserPath(), "MARY JONES"), 0u);
  testsupport::TreeCheck aliases = CheckTree(AliasPath(), testsupport::kAliasKeyOfs);
  ASSERT_TRUE(aliases.valid) << aliases.problem;
  EXPECT_EQ(aliases.keys, (std::vector<std::string>{"DOCTOR", "GHOST", "KESTREL"}));
  EXPECT_EQ(testsupport::FreeChain(AliasPath()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(testsupport::FreeChain(UserPath()), (std::vector<uint32_t>{1}));
}

TEST_F(UserFileTest, DeleteUserWhoseAliasIsMissingOrWithoutAliasFile) {
  for (bool aliasFile : {true, false}) {
    SCOPED_TRACE(aliasFile ? "alias not in ALIAS.SL2" : "no ALIAS.SL2");
    CloseUserFiles();
    inst.writeAlias = aliasFile;
    // BOB SMITH's record names an alias that the alias file does not hold.
    testsupport::WriteInstallation(inst);
    std::vector<uint8_t> users = ReadFileBytes(UserPath());
    platform::PutCounted(users.data() + testsupport::FileDataStart(users) + 256 + kAliasOfs, 25, "PHANTOM");
    testsupport::WriteBytes(UserPath(), users);
    platform::PutCounted(HostConfig + kDataPathOfs, kDataPathCapacity, dir.path() + "/");
    ASSERT_TRUE(OpenUserFiles());
    EXPECT_EQ(AliasFile.IsOpen, aliasFile);
    std::vector<uint8_t> aliasBefore = ReadFileBytes(AliasPath());
    // Deleted all the same; the answer says the alias was not found.
    UserDeletion done = DeleteUser("BOB SMITH");
    EXPECT_TRUE(done.unlinked && done.freed);
    EXPECT_EQ(done.aliasDeletion, AliasDeletion::kNotFound);
    EXPECT_FALSE(AliasFileRefused());
    EXPECT_EQ(testsupport::FindUserRecord(UserPath(), "BOB SMITH"), 0u);
    EXPECT_EQ(testsupport::FreeChain(UserPath()), (std::vector<uint32_t>{2}));
    EXPECT_TRUE(CheckTree(UserPath(), testsupport::kUserKeyOfs).valid);
    EXPECT_EQ(ReadFileBytes(AliasPath()), aliasBefore);
    // Without ALIAS.SL2 a user with a real alias goes the same way.
    if (!aliasFile) {
      EXPECT_EQ(DeleteUser("TOM BAKER").aliasDeletion, AliasDeletion::kNotFound);
      EXPECT_EQ(testsupport::FindUserRecord(UserPath(), "TOM BAKER"), 0u);
      std::vector<uint8_t> buffer(256);
      EXPECT_EQ(FindAlias("DOCTOR", buffer.data()), 0u);
    }
  }
}

TEST_F(UserFileTest, DeleteOfAbsentUserChangesNothing) {
  Open();
  std::vector<uint8_t> usersBefore = ReadFileBytes(UserPath());
  std::vector<uint8_t> aliasBefore = ReadFileBytes(AliasPath());
  EXPECT_FALSE(DeleteUser("NOBODY").unlinked);
  EXPECT_EQ(DeleteAlias("NOBODY"), AliasDeletion::kNotFound);
  EXPECT_EQ(ReadFileBytes(UserPath()), usersBefore);
  EXPECT_EQ(ReadFileBytes(AliasPath()), aliasBefore);
}

// Records larger than 256 bytes: read, written and deleted whole, every host byte kept.
TEST_F(UserFileTest, LargeRecordsSurviveByteForByte) {
  inst.userRecordSize = 1024;
  Open();
  EXPECT_EQ(CurrentUser.size(), 1024u);
  std::vector<uint8_t> before = ReadFileBytes(UserPath());

  ReadUser(6, CurrentUser.data());
  EXPECT_EQ(CurrentUser, testsupport::ReadRecordBytes(UserPath(), 6));
  CurrentUser[kExpirationOfs] = 27;   // 2027-12-24
  EXPECT_EQ(WriteUserAccess(6, CurrentUser.data()), UserWrite::kWritten);
  std::vector<uint8_t> after = ReadFileBytes(UserPath());
  ASSERT_EQ(after.size(), before.size());
  const size_t expirationAt = testsupport::FileDataStart(before) + 5 * 1024 + kExpirationOfs;
  for (size_t i = 0; i < before.size(); ++i) {
    if (i == expirationAt) {
      EXPECT_EQ(after[i], 27);
    } else if (before[i] != after[i]) {
      ADD_FAILURE() << "byte " << i << " changed";
      break;
    }
  }

  std::vector<uint8_t> found(1024);
  EXPECT_EQ(FindUser("ZOE ADAMS", found.data()), 6u);
  EXPECT_EQ(found, testsupport::ReadRecordBytes(UserPath(), 6));

  // Deleting moves links only: bytes 9.. of every record stay as they were.
  EXPECT_TRUE(DeleteUser("MARY JONES").Complete());
  std::vector<uint8_t> deleted = ReadFileBytes(UserPath());
  ASSERT_EQ(deleted.size(), after.size());
  for (uint32_t recordNo = 1; recordNo <= inst.users.size(); ++recordNo) {
    size_t at = testsupport::FileDataStart(after) + (recordNo - 1) * 1024;
    EXPECT_TRUE(std::equal(after.begin() + at + 9, after.begin() + at + 1024, deleted.begin() + at + 9)) << recordNo;
  }
  EXPECT_TRUE(CheckTree(UserPath(), testsupport::kUserKeyOfs).valid);
}

// A user file that cannot be what it claims ends the program with a clear report and exit
// code 2.
TEST_F(UserFileTest, UnusableUserFileEndsTheProgram) {
  testsupport::WriteInstallation(inst);
  std::vector<uint8_t> bytes = ReadFileBytes(UserPath());
  platform::PutU16Le(bytes.data() + 2, 200);   // the Expiration at 215 would lie in the next record
  testsupport::WriteBytes(UserPath(), bytes);
  platform::PutCounted(HostConfig + kDataPathOfs, kDataPathCapacity, dir.path() + "/");
  testsupport::ChildResult child = testsupport::RunChild([] {
    platform::ScreenInit();
    OpenUserFiles();
  });
  EXPECT_EQ(child.exitCode, 2) << child.output;
  EXPECT_NE(child.output.find("Damaged file header in file " + UserPath()), std::string::npos) << child.output;
}

// An ALIAS.SL2 that is there but cannot be used is refused, not taken for missing: users with
// an alias are kept (nothing of theirs written), users without one are deleted, and the alias
// file is not touched.
TEST_F(UserFileTest, RefusedAliasFileKeepsUsersWithAnAlias) {
  struct Case {
    const char* what;
    uint16_t recordSize;   // 0: keep
    size_t cutTo;          // 0: keep the length
    uint32_t dataStart;    // 0: keep
    bool lockHeld;
    const char* why;       // what the line saying why the file was refused holds after the path
  } cases[] = {
      {"alias record too small", 60, 0, 0, false, "/ALIAS.SL2: its header is damaged (RecordSize 60)"},
      {"alias file shorter than its header", 0, 200, 64, false, "/ALIAS.SL2: it is shorter than its header (200 bytes)"},
      {"alias file shorter than its FileHeader", 0, 8, 0, false, "/ALIAS.SL2: it is shorter than its header (8 bytes)"},
      {"DataStart past the end", 0, 0, 1u << 20, false, "/ALIAS.SL2: its header is damaged (DataStart 1048576)"},
      {"lock held elsewhere at start", 0, 0, 0, true, "/ALIAS.SL2: locked by another node for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloseUserFiles();
    inst.nodeCount = c.lockHeld ? 2 : 1;
    testsupport::WriteInstallation(inst);
    std::vector<uint8_t> bytes = ReadFileBytes(AliasPath());
    if (c.recordSize) platform::PutU16Le(bytes.data() + 2, c.recordSize);
    if (c.cutTo) bytes.resize(c.cutTo);
    if (c.dataStart) platform::PutU32Le(bytes.data() + 4, c.dataStart);
    testsupport::WriteBytes(AliasPath(), bytes);
    platform::PutCounted(HostConfig + kDataPathOfs, kDataPathCapacity, dir.path() + "/");
    LockingEnabled = c.lockHeld;

    testsupport::LockHolder holder;
    if (c.lockHeld) {
      ASSERT_TRUE(holder.Start(AliasPath()));
    }
    std::string output;
    platform::ScreenReset(false, &output);
    ASSERT_TRUE(OpenUserFiles());
    if (c.lockHeld) {
      EXPECT_EQ(holder.Release(), 0);
    }
    EXPECT_FALSE(AliasFile.IsOpen);
    EXPECT_TRUE(AliasFileRefused());
    EXPECT_EQ(AliasRefusalLine().rfind("  ALIAS.SL2: ", 0), 0u) << AliasRefusalLine();
    EXPECT_NE(AliasRefusalLine().find(c.why), std::string::npos) << AliasRefusalLine();

    std::vector<uint8_t> aliasBefore = ReadFileBytes(AliasPath());
    std::vector<uint8_t> usersBefore = ReadFileBytes(UserPath());
    UserDeletion kept = DeleteUser("TOM BAKER");   // alias DOCTOR
    EXPECT_TRUE(kept.kept);
    EXPECT_FALSE(kept.unlinked);
    EXPECT_EQ(kept.alias, "DOCTOR");
    EXPECT_EQ(ReadFileBytes(UserPath()), usersBefore);

    UserDeletion gone = DeleteUser("BOB SMITH");   // no alias
    EXPECT_TRUE(gone.Complete());
    EXPECT_EQ(testsupport::FindUserRecord(UserPath(), "BOB SMITH"), 0u);
    EXPECT_NE(testsupport::FindUserRecord(UserPath(), "TOM BAKER"), 0u);
    EXPECT_TRUE(CheckTree(UserPath(), testsupport::kUserKeyOfs).valid);
    EXPECT_EQ(ReadFileBytes(AliasPath()), aliasBefore);
    platform::ScreenReset(false, nullptr);
    LockingEnabled = false;
  }
}

// A user whose record cannot be freed after it was unlinked still loses the alias, and the
// answer says both.
TEST_F(UserFileTest, AliasDeletedWhenTheUserRecordCannotBeFreed) {
  Open();
  // MARY JONES's record is marked free already: FreeRecord refuses to chain it twice.
  std::vector<uint8_t> users = ReadFileBytes(UserPath());
  users[testsupport::FileDataStart(users)] = 0xFF;
  testsupport::WriteBytes(UserPath(), users);
  UserDeletion done = DeleteUser("MARY JONES");
  EXPECT_TRUE(done.unlinked);
  EXPECT_FALSE(done.freed);
  EXPECT_EQ(done.aliasDeletion, AliasDeletion::kDeleted);
  EXPECT_FALSE(done.Complete());
  std::vector<uint8_t> buffer(256);
  EXPECT_EQ(FindAlias("ROBIN", buffer.data()), 0u);
  EXPECT_TRUE(CheckTree(AliasPath(), testsupport::kAliasKeyOfs).valid);
}

// A change writes the access fields and Expiration only: a link that another node set in the
// record since the walk read it survives, and a record that no longer holds the user is left
// alone.
TEST_F(UserFileTest, WriteUserAccessWritesOnlyTheAccessFields) {
  Open();
  std::vector<uint8_t> walked(256);
  ReadUser(2, walked.data());   // BOB SMITH, as the walk read him
  // Meanwhile a node hangs a user under BOB SMITH and changes a byte of its own.
  std::vector<uint8_t> users = ReadFileBytes(UserPath());
  const size_t at = testsupport::FileDataStart(users) + 256;
  platform::PutU32Le(users.data() + at + kRecordRightOfs, 77);
  users[at + 150] = 0x5A;
  testsupport::WriteBytes(UserPath(), users);

  std::vector<uint8_t> changed = walked;
  for (uint32_t i = kAtrbOfs; i < kExpirationOfs + 3; ++i) changed[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(WriteUserAccess(2, changed.data()), UserWrite::kWritten);
  std::vector<uint8_t> after = ReadFileBytes(UserPath());
  for (size_t i = 0; i < after.size(); ++i) {
    const bool ours = i >= at + kAtrbOfs && i < at + kExpirationOfs + 3;
    ASSERT_EQ(after[i], ours ? static_cast<uint8_t>(i - at) : users[i]) << "byte " << i;
  }

  // The record now holds another user: nothing is written.
  platform::PutCounted(after.data() + at + kUserNameOfs, 25, "SOMEONE ELSE");
  testsupport::WriteBytes(UserPath(), after);
  EXPECT_EQ(WriteUserAccess(2, walked.data()), UserWrite::kGone);
  EXPECT_EQ(ReadFileBytes(UserPath()), after);
  // Freed meanwhile: the same.
  after[at] = 0xFF;
  platform::PutCounted(after.data() + at + kUserNameOfs, 25, "BOB SMITH");
  testsupport::WriteBytes(UserPath(), after);
  EXPECT_EQ(WriteUserAccess(2, walked.data()), UserWrite::kGone);
  EXPECT_EQ(ReadFileBytes(UserPath()), after);
}

// A change whose read or write fails says so: the program's failure is kept, the answer is not
// "written", and the record is as it was.
TEST_F(UserFileTest, WriteUserAccessAnswersAFailedWriteOrRead) {
  Open();
  const std::vector<uint8_t> before = ReadFileBytes(UserPath());
  for (const platform::FaultKind kind : {platform::FaultKind::kWrite, platform::FaultKind::kRead}) {
    SCOPED_TRACE(kind == platform::FaultKind::kWrite ? "write" : "read");
    const testsupport::ChildResult child = testsupport::RunChild([kind] {
      platform::ScreenInit();
      std::vector<uint8_t> changed(256);
      ReadUser(2, changed.data());
      for (uint32_t i = kAtrbOfs; i < kExpirationOfs + 3; ++i) changed[i] = static_cast<uint8_t>(i);
      platform::InjectFault(kind, 1, 29);
      const UserWrite written = WriteUserAccess(2, changed.data());
      platform::ClearFaults();
      platform::WriteLn(written == UserWrite::kFailed && platform::FailurePending() ? "answered failed" : "answered otherwise");
    });
    EXPECT_EQ(child.exitCode, 2) << child.output;
    EXPECT_NE(child.output.find("answered failed"), std::string::npos) << child.output;
    EXPECT_EQ(ReadFileBytes(UserPath()), before);
  }
}

TEST_F(UserFileTest, OpenFailsWithoutUserFile) {
  testsupport::WriteInstallation(inst);
  std::remove(UserPath().c_str());
  platform::PutCounted(HostConfig + kDataPathOfs, kDataPathCapacity, dir.path() + "/");
  EXPECT_FALSE(OpenUserFiles());
  EXPECT_FALSE(AliasFile.IsOpen);
}

// Another process holds USER.SL2's header lock for good: the deletion is abandoned as a whole
// (nothing unlinked, nothing freed) and DeleteUser answers false.
TEST_F(UserFileTest, DeleteUserAbandonedWhenTheLockIsHeldElsewhere) {
  Open();
  LockingEnabled = true;
  testsupport::LockHolder holder;
  ASSERT_TRUE(holder.Start(UserPath()));
  std::vector<uint8_t> before = ReadFileBytes(UserPath());
  std::string output;
  platform::ScreenReset(false, &output);
  bool deleted = DeleteUser("BOB SMITH").unlinked;
  platform::RestoreTerminal();   // puts out the plain lines
  platform::ScreenReset(false, nullptr);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(ReadFileBytes(UserPath()), before);
  EXPECT_NE(output.find("LOCK Error 33 on file " + UserPath()), std::string::npos) << output;
  EXPECT_EQ(UserFile.LockDepth, 0);
  EXPECT_EQ(holder.Release(), 0);

  // Released: the same deletion goes through.
  EXPECT_TRUE(DeleteUser("BOB SMITH").Complete());
  EXPECT_TRUE(CheckTree(UserPath(), testsupport::kUserKeyOfs).valid);
}

// The run's walk: every user in name order, every third deleted with the alias from inside the
// visit; no user skipped or visited twice.
struct RunWalk {
  std::vector<std::string> visited;
  std::set<std::string> deleted;
};

void DeleteEveryThird(uint8_t* record, uint32_t, void* context) {
  RunWalk& walk = *static_cast<RunWalk*>(context);
  std::string name = UserName(record);
  walk.visited.push_back(name);
  if (walk.visited.size() % 3 == 0) {
    EXPECT_TRUE(DeleteUser(name).Complete()) << name;
    walk.deleted.insert(name);
  }
}

TEST_F(UserFileTest, WalkDeletingEveryThirdUserWithAlias) {
  inst.users.clear();
  std::mt19937 random(2026);
  for (int i = 0; i < 400; ++i) {
    testsupport::User user;
    user.name = "USER " + std::to_string(100000 + (random() % 900000));
    user.alias = "ALIAS " + user.name.substr(5);
    user.definition = 1 + i % 3;
    bool taken = std::any_of(inst.users.begin(), inst.users.end(),
                             [&](const testsupport::User& u) { return u.name == user.name; });
    if (!taken) inst.users.push_back(user);
  }
  Open();
  std::vector<std::string> sorted;
  for (const auto& user : inst.users) sorted.push_back(user.name);
  std::sort(sorted.begin(), sorted.end());

  RunWalk walk;
  WalkTree(UserFile, UserTreeRoot(), kUserNameOfs, kNameCapacity, CurrentUser.data(), DeleteEveryThird, &walk);
  EXPECT_EQ(walk.visited, sorted);

  testsupport::TreeCheck users = CheckTree(UserPath(), testsupport::kUserKeyOfs);
  testsupport::TreeCheck aliases = CheckTree(AliasPath(), testsupport::kAliasKeyOfs);
  ASSERT_TRUE(users.valid) << users.problem;
  ASSERT_TRUE(aliases.valid) << aliases.problem;
  std::vector<std::string> keptUsers, keptAliases;
  for (const std::string& name : sorted) {
    if (walk.deleted.count(name)) continue;
    keptUsers.push_back(name);
    keptAliases.push_back("ALIAS " + name.substr(5));
  }
  EXPECT_EQ(users.keys, keptUsers);
  EXPECT_EQ(aliases.keys, keptAliases);
  EXPECT_EQ(testsupport::FreeChain(UserPath()).size(), walk.deleted.size());
  EXPECT_EQ(testsupport::FreeChain(AliasPath()).size(), walk.deleted.size());
}

}  // namespace
