// Tests of the run's deletions through the parent the walk knows: the files end byte for byte as
// with the search from the root, on every shape of tree; a host node adding and deleting users
// between the walk's reads and our deletions; a parent that a node has unlinked and not yet freed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "tests/support/child.h"
#include "tests/support/host_node.h"
#include "tests/support/host_writer.h"

namespace {

using namespace hostdata;
using testsupport::CheckTree;
using testsupport::NumberedName;
using testsupport::ReadFileBytes;

enum class Shape { kBalanced, kAscending, kDescending, kRandom };

const char* ShapeText(Shape shape) {
  switch (shape) {
    case Shape::kBalanced: return "balanced";
    case Shape::kAscending: return "ascending";
    case Shape::kDescending: return "descending";
    case Shape::kRandom: return "random";
  }
  return "?";
}

// The order in which the users 0..count-1 are added to the tree.
std::vector<int> AddingOrder(Shape shape, int count) {
  std::vector<int> order;
  for (int i = 0; i < count; ++i) order.push_back(i);
  switch (shape) {
    case Shape::kBalanced: return testsupport::BalancedOrder(count);
    case Shape::kAscending: break;
    case Shape::kDescending: std::reverse(order.begin(), order.end()); break;
    case Shape::kRandom: std::shuffle(order.begin(), order.end(), std::mt19937(1402)); break;
  }
  return order;
}

// The original user a name belongs to, -1 for any other name (one a node made).
int NumberOf(const std::string& name) {
  if (name.size() != NumberedName(0).size() || name.compare(0, 5, "USER ") != 0) return -1;
  return std::atoi(name.c_str() + 5);
}

// What the walk does at each user: a hook before the run's own step (a node's changes), then the
// deletion of the chosen users, by the walk's parent or by the search from the root, and for
// every seventh user left a change of its expiration (WriteUserAccess, whose lock comes between
// the deletions).
struct Walking {
  std::function<bool(const std::string&)> chosen;
  std::function<bool(const std::string&)> changed;   // none: every seventh numbered user
  bool byParent = true;
  std::function<void(const std::string&)> before;
  std::vector<std::string> deleted;
  bool failed = false;
};

void VisitUser(uint8_t* record, uint32_t recordNo, TreeWalk& walk, void* context) {
  Walking& w = *static_cast<Walking*>(context);
  const std::string name = UserName(record);
  if (w.before) w.before(name);
  const int number = NumberOf(name);
  if (w.chosen(name)) {
    const UserDeletion done = DeleteUser(name, w.byParent ? &walk : nullptr);
    if (!done.Complete()) w.failed = true;
    w.deleted.push_back(name);
  } else if (w.changed ? w.changed(name) : number >= 0 && number % 7 == 0) {
    record[kExpirationOfs] = 99;
    if (WriteUserAccess(recordNo, record) != UserWrite::kWritten) w.failed = true;
  }
}

// USER.SL2 at path holds exactly the users present, in a sound tree, and every other record lies
// on a sound free chain, marked free.
void ExpectSoundUserFile(const std::string& path, const std::set<std::string>& present) {
  const testsupport::TreeCheck tree = CheckTree(path, testsupport::kUserKeyOfs);
  ASSERT_TRUE(tree.valid) << tree.problem;
  EXPECT_EQ(tree.keys, std::vector<std::string>(present.begin(), present.end()));
  bool loop = false;
  const std::vector<uint32_t> chain = testsupport::FreeChain(path, &loop);
  EXPECT_FALSE(loop);
  for (uint32_t recordNo : chain) EXPECT_EQ(testsupport::ReadRecordBytes(path, recordNo)[0], 0xFF) << recordNo;
  EXPECT_EQ(tree.records.size() + chain.size(), testsupport::FileRecordCount(ReadFileBytes(path)));
}

class TreeDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedFileInit();
    HostFilesInit();
    SkipDelaysForTest(true);
  }
  void TearDown() override {
    CloseUserFiles();
    LockingEnabled = false;
    SkipDelaysForTest(false);
  }

  // An installation of count users added in the shape's order, every third with an alias.
  // Without aliases, no user has one; with them, every third user does.
  testsupport::Installation Users(Shape shape, int count, const std::string& directory, bool aliases = true) {
    testsupport::Installation inst;
    inst.directory = directory;
    inst.nodeCount = 2;
    for (int i : AddingOrder(shape, count)) {
      inst.users.push_back(testsupport::MakeUser(NumberedName(i), 1 + i % 3,
                                                 aliases && i % 3 == 0 ? "ALIAS " + std::to_string(i) : ""));
    }
    return inst;
  }
  void OpenIn(const std::string& directory) {
    CloseUserFiles();
    UserFileInit();
    platform::PutCounted(HostConfig + kDataPathOfs, kDataPathCapacity, directory + "/");
    LockingEnabled = true;
    // A node beside the test may hold the header lock at this moment, and the test skips the
    // waits between lock attempts: ask again for a while, as the waits would.
    bool opened = false;
    for (int tries = 0; tries < 2000 && !(opened = OpenUserFiles()); ++tries) usleep(1000);
    ASSERT_TRUE(opened);
  }
  // The run's walk over the user tree in directory.
  void Walk(const std::string& directory, Walking& walking) {
    OpenIn(directory);
    ResetDeletionCountsForTest();
    WalkTree(UserFile, UserTreeRoot(), kUserNameOfs, kNameCapacity, CurrentUser.data(), UserTreeWatch, VisitUser,
             &walking);
    CloseUserFiles();
    EXPECT_FALSE(walking.failed);
  }
};

// Every shape, up to half of the users deleted in several patterns: the files after the walk
// are the files the search from the root leaves, byte for byte, and no deletion needed the
// search, nobody else having touched the file.
TEST_F(TreeDeleteTest, FilesAsTheSearchFromTheRootLeavesThem) {
  constexpr int kUsers = 160;
  struct Pattern {
    const char* what;
    std::function<bool(int)> chosen;
  };
  const std::vector<Pattern> patterns = {
      {"every other", [](int i) { return i % 2 == 1; }},
      {"every tenth", [](int i) { return i % 10 == 5; }},
      {"the first half", [](int i) { return i < kUsers / 2; }},
      {"the last half", [](int i) { return i >= kUsers / 2; }},
      {"runs of four", [](int i) { return i / 4 % 2 == 0; }},
      {"a random half", [](int i) { return (i * 2654435761u) % 97 < 48; }},
      {"a random quarter", [](int i) { return (i * 40503u + 7) % 89 < 22; }},
  };
  for (Shape shape : {Shape::kBalanced, Shape::kAscending, Shape::kDescending, Shape::kRandom}) {
    for (const Pattern& pattern : patterns) {
      SCOPED_TRACE(std::string(ShapeText(shape)) + ", " + pattern.what);
      testsupport::TempDir bySearch, byParent;
      testsupport::WriteInstallation(Users(shape, kUsers, bySearch.path()));
      testsupport::WriteInstallation(Users(shape, kUsers, byParent.path()));

      auto chosen = [&pattern](const std::string& name) { return NumberOf(name) >= 0 && pattern.chosen(NumberOf(name)); };
      Walking searching;
      searching.chosen = chosen;
      searching.byParent = false;
      Walk(bySearch.path(), searching);
      Walking parented;
      parented.chosen = chosen;
      Walk(byParent.path(), parented);
      EXPECT_EQ(DeletionSearchesForTest(), 0u);
      EXPECT_EQ(DeletionsByParentForTest(), parented.deleted.size());
      EXPECT_EQ(parented.deleted, searching.deleted);

      for (const char* file : {"USER.SL2", "ALIAS.SL2"}) {
        EXPECT_EQ(ReadFileBytes(byParent.File(file)), ReadFileBytes(bySearch.File(file))) << file;
      }
      testsupport::TreeCheck tree = CheckTree(byParent.File("USER.SL2"), testsupport::kUserKeyOfs);
      ASSERT_TRUE(tree.valid) << tree.problem;
      std::vector<std::string> left;
      for (int i = 0; i < kUsers; ++i) {
        if (!pattern.chosen(i)) left.push_back(NumberedName(i));
      }
      EXPECT_EQ(tree.keys, left);
    }
  }
}

// ---- A node changing the tree between the walk's reads and our deletions.

// The bookkeeping of what the node did, for the checks afterwards.
struct NodeScript {
  std::string directory;
  std::set<std::string> present;             // every user that should be in the tree
  std::map<std::string, testsupport::NodeUser> added;   // the users the node added and kept
  std::map<std::string, uint32_t> limbo;     // users the node unlinked and has not yet freed
  std::vector<std::string> problems;
  int steps = 0;
};

// The nearest name after (ahead) or before name that satisfies take.
std::string Neighbour(const std::set<std::string>& present, const std::string& name, bool ahead,
                      const std::function<bool(const std::string&)>& take) {
  if (ahead) {
    for (auto it = present.upper_bound(name); it != present.end(); ++it) {
      if (take(*it)) return *it;
    }
  } else {
    auto it = present.lower_bound(name);
    while (it != present.begin()) {
      --it;
      if (take(*it)) return *it;
    }
  }
  return "";
}

// In a process of its own, as one of the host's nodes, at the user the walk is at: frees the
// records it left unlinked, then, by the user's number, adds a user right after it, deletes the
// nearest user behind the walk that the run keeps (often the parent of the user the run is about
// to delete), unlinks the nearest or the second nearest one without freeing it yet, and deletes
// one of its own users behind the walk. The node deletes behind the walk only: the walk goes on
// to links it read before, and a record deleted ahead of it would be entered however the run
// deletes (the case of a parent ahead, waiting for its visit, is a test of its own below).
void NodeStep(NodeScript& script, const std::string& visited, const std::function<bool(int)>& chosen) {
  const int number = NumberOf(visited);
  if (number < 0) return;
  auto kept = [&](const std::string& name) {
    const int n = NumberOf(name);
    return n >= 0 && !chosen(n);
  };
  std::vector<uint32_t> toFree;
  for (const auto& [name, recordNo] : script.limbo) toFree.push_back(recordNo);
  script.limbo.clear();
  std::string toAdd, toDelete, toUnlink, ownToDelete;
  if (number % 3 == 0) toAdd = testsupport::NameJustAfter(visited, "~" + std::to_string(script.steps));
  if (number % 4 == 1) toDelete = Neighbour(script.present, visited, false, kept);
  if (number % 5 == 2) toUnlink = Neighbour(script.present, visited, false, kept);
  if (number % 5 == 4) {
    const std::string nearest = Neighbour(script.present, visited, false, kept);
    if (!nearest.empty()) toUnlink = Neighbour(script.present, nearest, false, kept);
  }
  if (number % 7 == 3 && !script.added.empty() && script.added.begin()->first < visited) {
    ownToDelete = script.added.begin()->first;
  }
  if (toDelete == toUnlink) toUnlink.clear();
  ++script.steps;
  testsupport::NodeUser user = testsupport::MakeNodeUser(toAdd, "", testsupport::AccessBytes({}, {}));
  const std::string limboFile = script.directory + "/LIMBO";
  testsupport::ChildResult node = testsupport::RunChild([&] {
    testsupport::HostNode host;
    if (!testsupport::OpenNode(host, script.directory)) _exit(10);
    for (uint32_t recordNo : toFree) {
      if (testsupport::FreeUserRecord(host, recordNo) != testsupport::NodeResult::kDone) _exit(11);
    }
    testsupport::AddProgress progress;
    if (!toAdd.empty() && testsupport::AddUser(host, user, progress) != testsupport::NodeResult::kDone) _exit(12);
    if (!toDelete.empty() && testsupport::DeleteUser(host, toDelete) != testsupport::NodeResult::kDone) _exit(13);
    if (!ownToDelete.empty() && testsupport::DeleteUser(host, ownToDelete) != testsupport::NodeResult::kDone) _exit(14);
    uint32_t unlinked = 0;
    if (!toUnlink.empty() && testsupport::UnlinkUser(host, toUnlink, unlinked) != testsupport::NodeResult::kDone) {
      _exit(15);
    }
    const std::string text = std::to_string(unlinked);
    testsupport::WriteBytes(limboFile, std::vector<uint8_t>(text.begin(), text.end()));
    _exit(0);
  }, "", 60);
  if (node.exitCode != 0) {
    script.problems.push_back("node step at " + visited + " ended with " + std::to_string(node.exitCode) + ": " +
                              node.output);
    return;
  }
  if (!toUnlink.empty()) {
    script.limbo[toUnlink] = static_cast<uint32_t>(std::stoul(testsupport::ReadFileText(limboFile)));
  }
  if (!toAdd.empty()) {
    script.present.insert(toAdd);
    script.added.emplace(toAdd, user);
  }
  for (const std::string& gone : {toDelete, ownToDelete, toUnlink}) {
    if (gone.empty()) continue;
    script.present.erase(gone);
    script.added.erase(gone);
  }
}

// The walk deletes every other user while a node adds users beside it and deletes (in the host's
// two steps, one of them left half done across our deletion) users the run keeps, right where
// the walk's parents are. Afterwards the tree holds exactly who it should, every record is in
// the tree or on a sound free chain, every user the node added is whole, and the files are the
// ones the search from the root leaves under the same node.
TEST_F(TreeDeleteTest, NodeAddingAndDeletingWhileTheRunDeletes) {
  constexpr int kUsers = 90;
  auto chosen = [](int i) { return i % 2 == 1; };
  for (Shape shape : {Shape::kBalanced, Shape::kAscending, Shape::kDescending, Shape::kRandom}) {
    SCOPED_TRACE(ShapeText(shape));
    testsupport::TempDir bySearch, byParent;
    std::vector<std::string> afterWalk;
    for (bool parent : {false, true}) {
      const std::string directory = parent ? byParent.path() : bySearch.path();
      testsupport::Installation inst = Users(shape, kUsers, directory, false);
      testsupport::WriteInstallation(inst);
      NodeScript script;
      script.directory = directory;
      for (int i = 0; i < kUsers; ++i) script.present.insert(NumberedName(i));

      Walking walking;
      walking.chosen = [&](const std::string& name) { return NumberOf(name) >= 0 && chosen(NumberOf(name)); };
      walking.byParent = parent;
      walking.before = [&](const std::string& visited) { NodeStep(script, visited, chosen); };
      Walk(directory, walking);
      for (const std::string& problem : script.problems) ADD_FAILURE() << problem;
      for (const std::string& name : walking.deleted) script.present.erase(name);
      if (parent) {
        EXPECT_GT(DeletionSearchesForTest(), 0u);
        EXPECT_GT(DeletionsByParentForTest(), 0u);
      }
      // The records still unlinked are freed, as the node would.
      testsupport::HostNode host;
      ASSERT_TRUE(testsupport::OpenNode(host, directory));
      for (const auto& [name, recordNo] : script.limbo) {
        EXPECT_EQ(testsupport::FreeUserRecord(host, recordNo), testsupport::NodeResult::kDone) << name;
      }
      testsupport::CloseNode(host);

      const std::string path = directory + "/USER.SL2";
      ASSERT_NO_FATAL_FAILURE(ExpectSoundUserFile(path, script.present));
      for (const auto& [name, user] : script.added) {
        std::vector<uint8_t> stored = testsupport::ReadRecordBytes(path, testsupport::FindUserRecord(path, name));
        // Everything but the links is as the node wrote it.
        std::fill(stored.begin() + 1, stored.begin() + 9, 0);
        EXPECT_EQ(stored, std::vector<uint8_t>(user.record.begin(), user.record.begin() + stored.size())) << name;
      }
      afterWalk.push_back(testsupport::ReadFileText(path));
    }
    EXPECT_EQ(afterWalk[1], afterWalk[0]) << "USER.SL2 differs from the search's";
  }
}

// A node process running beside the walk, not in step with it: it adds users beside the users
// of the tree and unlinks some of its own again, leaving them unfreed until the walk is over (a
// record freed ahead of the walk would be entered as a free record however the run deletes),
// while the run deletes every other user with the walk's parents. Deletions kept out by the
// node's lock are allowed. Afterwards the tree holds exactly who it should, the records are in it
// or on a sound free chain, and every user the node added and kept is whole.
TEST_F(TreeDeleteTest, NodeRunningBesideTheWalk) {
  constexpr int kUsers = 400;
  for (Shape shape : {Shape::kBalanced, Shape::kAscending, Shape::kDescending, Shape::kRandom}) {
    SCOPED_TRACE(ShapeText(shape));
    testsupport::TempDir dir;
    testsupport::Installation inst = Users(shape, kUsers, dir.path(), false);
    testsupport::WriteInstallation(inst);
    const std::string log = dir.File("NODE.LOG");
    int ready[2];
    int stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    const pid_t node = fork();
    ASSERT_GE(node, 0);
    if (node == 0) {
      // The node: "+name" for a user added, "-name record" for one unlinked, one a line.
      close(ready[0]);
      close(stop[1]);
      testsupport::HostNode host;
      if (!testsupport::OpenNode(host, dir.path())) _exit(10);
      std::mt19937 random(static_cast<uint32_t>(kUsers + static_cast<int>(shape)));
      std::vector<std::string> own;
      std::string text;
      for (int k = 0; k < 5000; ++k) {
        pollfd wait{stop[0], POLLIN, 0};
        if (poll(&wait, 1, 0) > 0) break;
        if (k % 3 == 2 && !own.empty()) {
          const size_t at = random() % own.size();
          uint32_t recordNo = 0;
          if (testsupport::UnlinkUser(host, own[at], recordNo) != testsupport::NodeResult::kDone) _exit(11);
          text += "-" + own[at] + " " + std::to_string(recordNo) + "\n";
          own.erase(own.begin() + static_cast<long>(at));
        } else {
          const std::string name = testsupport::NameJustAfter(NumberedName(static_cast<int>(random() % kUsers)),
                                                              "~" + std::to_string(k));
          testsupport::NodeUser user = testsupport::MakeNodeUser(name, "", testsupport::AccessBytes({}, {}));
          testsupport::AddProgress progress;
          if (testsupport::AddUser(host, user, progress) != testsupport::NodeResult::kDone) _exit(12);
          own.push_back(name);
          text += "+" + name + "\n";
        }
        if (k == 20 && write(ready[1], "r", 1) != 1) _exit(13);
        timespec pause{0, 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
      testsupport::WriteBytes(log, std::vector<uint8_t>(text.begin(), text.end()));
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    OpenIn(dir.path());
    ResetDeletionCountsForTest();
    struct Beside {
      std::set<std::string> deleted;
      uint32_t locked = 0;
      bool failed = false;
    } beside;
    WalkTree(UserFile, UserTreeRoot(), kUserNameOfs, kNameCapacity, CurrentUser.data(), UserTreeWatch,
             [](uint8_t* record, uint32_t, TreeWalk& walk, void* context) {
               Beside& b = *static_cast<Beside*>(context);
               const std::string name = UserName(record);
               const int number = NumberOf(name);
               // A pause at every user, so that the node's changes fall among the walk's steps.
               timespec pause{0, 40 * 1000};
               nanosleep(&pause, nullptr);
               if (number < 0 || number % 2 == 0) return;
               const UserDeletion done = DeleteUser(name, &walk);
               if (done.locked) ++b.locked;
               if (done.unlinked) b.deleted.insert(name);
               if (!done.locked && !done.Complete()) b.failed = true;
             },
             &beside);
    CloseUserFiles();
    EXPECT_FALSE(beside.failed);
    // Every user chosen was deleted, unless the node's lock kept the deletion out.
    EXPECT_EQ(beside.deleted.size() + beside.locked, static_cast<size_t>(kUsers / 2));
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(node, &status, 0), node);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    close(ready[0]);

    std::set<std::string> present;
    for (int i = 0; i < kUsers; ++i) present.insert(NumberedName(i));
    for (const std::string& name : beside.deleted) present.erase(name);
    std::map<std::string, testsupport::NodeUser> added;
    testsupport::HostNode host;
    ASSERT_TRUE(testsupport::OpenNode(host, dir.path()));
    const std::string text = testsupport::ReadFileText(log);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at + 1, end - at - 1);
      if (text[at] == '+') {
        present.insert(line);
        added.emplace(line, testsupport::MakeNodeUser(line, "", testsupport::AccessBytes({}, {})));
      } else {
        const std::string name = line.substr(0, line.rfind(' '));
        present.erase(name);
        added.erase(name);
        EXPECT_EQ(testsupport::FreeUserRecord(host, static_cast<uint32_t>(std::stoul(line.substr(line.rfind(' ') + 1)))),
                  testsupport::NodeResult::kDone);
      }
      at = end + 1;
    }
    testsupport::CloseNode(host);
    EXPECT_GT(added.size(), 0u);

    const std::string path = dir.File("USER.SL2");
    ASSERT_NO_FATAL_FAILURE(ExpectSoundUserFile(path, present));
    for (const auto& [name, user] : added) {
      std::vector<uint8_t> stored = testsupport::ReadRecordBytes(path, testsupport::FindUserRecord(path, name));
      std::fill(stored.begin() + 1, stored.begin() + 9, 0);
      EXPECT_EQ(stored, std::vector<uint8_t>(user.record.begin(), user.record.begin() + stored.size())) << name;
    }
  }
}

// The walk is at C, to be deleted, whose parent is B. Before our lock, a node unlinks B and has
// not freed it yet: B is still in use and still links to C, which the checks of the parent alone
// would take for proof. The look at the file shows the node's unlink, so the deletion searches
// from the root and unlinks C from where it hangs now; the files are the search's. In the last
// case the node unlinks C while the walk is at B, whose Right it has read already; the run then
// changes B, and that lock's look sees the unlink: the walk goes on into C, a record out of the
// tree, and what it reads there is no proof for D however current the read.
TEST_F(TreeDeleteTest, ParentUnlinkedByANodeAndNotYetFreed) {
  struct Case {
    const char* what;
    std::vector<std::string> names;   // in the order added
    std::string at;                   // where the walk is when the node unlinks parent
    std::string parent, record;       // record is deleted by the run
    bool changeAt = false;            // the run changes the user at (a lock of its own)
  };
  const std::vector<Case> cases = {
      {"parent with the one child", {"A", "B", "C", "D"}, "C", "B", "C"},
      {"parent with two children", {"D", "B", "F", "A", "C"}, "C", "B", "C"},
      {"parent the root", {"B", "A", "C", "E", "D"}, "C", "B", "C"},
      {"parent waiting for its visit", {"D", "C", "B", "A"}, "B", "C", "B"},
      {"parent reached after the unlink", {"A", "B", "C", "D", "E"}, "B", "C", "D", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> files;
    for (bool parent : {false, true}) {
      testsupport::TempDir dir;
      testsupport::Installation inst;
      inst.directory = dir.path();
      inst.nodeCount = 2;
      for (const std::string& name : c.names) inst.users.push_back(testsupport::MakeUser(name, 1));
      testsupport::WriteInstallation(inst);
      const std::string path = dir.File("USER.SL2");
      const uint32_t p = testsupport::FindUserRecord(path, c.parent);
      const uint32_t x = testsupport::FindUserRecord(path, c.record);

      Walking walking;
      walking.chosen = [&c](const std::string& name) { return name == c.record; };
      walking.changed = [&c](const std::string& name) { return c.changeAt && name == c.at; };
      walking.byParent = parent;
      walking.before = [&](const std::string& visited) {
        if (visited != c.at) return;
        testsupport::ChildResult node = testsupport::RunChild([&] {
          testsupport::HostNode host;
          uint32_t unlinked = 0;
          _exit(testsupport::OpenNode(host, dir.path()) &&
                        testsupport::UnlinkUser(host, c.parent, unlinked) == testsupport::NodeResult::kDone
                    ? 0
                    : 1);
        }, "", 60);
        EXPECT_EQ(node.exitCode, 0) << node.output;
        std::vector<uint8_t> stale = testsupport::ReadRecordBytes(path, p);
        EXPECT_EQ(stale[0], 0x00);
        EXPECT_TRUE(platform::GetU32Le(stale.data() + 1) == x || platform::GetU32Le(stale.data() + 5) == x);
      };
      Walk(dir.path(), walking);
      if (parent) {
        EXPECT_EQ(DeletionSearchesForTest(), 1u);
        EXPECT_EQ(DeletionsByParentForTest(), 0u);
      }
      // B is freed by its node afterwards.
      testsupport::HostNode host;
      ASSERT_TRUE(testsupport::OpenNode(host, dir.path()));
      EXPECT_EQ(testsupport::FreeUserRecord(host, p), testsupport::NodeResult::kDone);
      testsupport::CloseNode(host);

      testsupport::TreeCheck tree = CheckTree(path, testsupport::kUserKeyOfs);
      ASSERT_TRUE(tree.valid) << tree.problem;
      std::vector<std::string> left;
      for (const std::string& name : c.names) {
        if (name != c.parent && name != c.record) left.push_back(name);
      }
      std::sort(left.begin(), left.end());
      EXPECT_EQ(tree.keys, left);
      std::vector<uint32_t> chain = testsupport::FreeChain(path);
      EXPECT_EQ(chain.size(), 2u);
      EXPECT_NE(std::find(chain.begin(), chain.end(), x), chain.end());
      files.push_back(testsupport::ReadFileText(path));
    }
    EXPECT_EQ(files[1], files[0]);
  }
}


// A node deleting users ahead of the walk, whose links the walk has already read: the user right
// after the one visited (often the visited record's Right child, or a record waiting on the
// walk's stack for its visit), unlinked and freed, its record then given at once to a new user
// whose name sorts before the walk. The walk finds its place again each time instead of taking
// the tree for damaged: it visits every user that stayed exactly once and in name order, never a
// user after the node deleted it, and the tree and free chain are sound afterwards.
TEST_F(TreeDeleteTest, NodeDeletingAheadOfTheWalk) {
  constexpr int kUsers = 120;
  for (Shape shape : {Shape::kBalanced, Shape::kAscending, Shape::kDescending, Shape::kRandom}) {
    SCOPED_TRACE(ShapeText(shape));
    testsupport::TempDir dir;
    testsupport::Installation inst = Users(shape, kUsers, dir.path(), false);
    testsupport::WriteInstallation(inst);
    std::set<std::string> present;
    for (int i = 0; i < kUsers; ++i) present.insert(NumberedName(i));
    std::set<std::string> goneAhead;
    std::vector<std::string> visited, problems;
    int steps = 0;

    Walking walking;
    walking.chosen = [](const std::string& name) { return NumberOf(name) >= 0 && NumberOf(name) % 9 == 4; };
    walking.before = [&](const std::string& name) {
      visited.push_back(name);
      const int number = NumberOf(name);
      if (number < 0 || number % 4 != 1) return;
      const std::string ahead = Neighbour(present, name, true, [](const std::string& n) { return NumberOf(n) >= 0; });
      if (ahead.empty()) return;
      const std::string reused = testsupport::NameJustBefore(NumberedName(0), "~" + std::to_string(steps++));
      testsupport::ChildResult node = testsupport::RunChild([&] {
        testsupport::HostNode host;
        if (!testsupport::OpenNode(host, dir.path())) _exit(10);
        if (testsupport::DeleteUser(host, ahead) != testsupport::NodeResult::kDone) _exit(11);
        testsupport::AddProgress progress;
        const testsupport::NodeUser user = testsupport::MakeNodeUser(reused, "", testsupport::AccessBytes({}, {}));
        if (testsupport::AddUser(host, user, progress) != testsupport::NodeResult::kDone) _exit(12);
        _exit(0);
      }, "", 60);
      if (node.exitCode != 0) {
        problems.push_back("node at " + name + " ended with " + std::to_string(node.exitCode) + ": " + node.output);
        return;
      }
      present.erase(ahead);
      present.insert(reused);
      goneAhead.insert(ahead);
    };
    Walk(dir.path(), walking);
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    ASSERT_GT(goneAhead.size(), 10u);

    EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
    EXPECT_EQ(std::adjacent_find(visited.begin(), visited.end()), visited.end()) << "a user visited twice";
    std::vector<std::string> expected;
    for (int i = 0; i < kUsers; ++i) {
      if (!goneAhead.count(NumberedName(i))) expected.push_back(NumberedName(i));
    }
    std::vector<std::string> numbered;
    for (const std::string& name : visited) {
      if (NumberOf(name) >= 0) numbered.push_back(name);
    }
    EXPECT_EQ(numbered, expected);
    for (const std::string& name : walking.deleted) present.erase(name);

    ASSERT_NO_FATAL_FAILURE(ExpectSoundUserFile(dir.File("USER.SL2"), present));
  }
}

}  // namespace
