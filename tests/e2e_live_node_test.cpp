// glentaro beside a live node of the host: the real program walks a multinode installation
// while a node (tests/support/host_node, in this test process) adds users with and without
// alias, hangs them right under the users the run is about to change or delete, reuses the
// records the run frees, and changes host-owned bytes of users the run changes.
//
// The node acts at random moments, seeded (the seed is printed with every failure; set
// GLENTARO_NODE_SEED to repeat one): while the run goes on, and in batches while the run is held
// with SIGSTOP wherever it happened to be. Whatever the moments, the outcome is the same: exit code
// 0, both name trees sound with their Count, both free chains sound and every record either in
// its tree or free, every user the node added present with its alias and its bytes, every node
// change kept, every user the run was meant to change carrying the new access values and the
// rest of its bytes, and every user meant to be deleted gone together with the alias.
//
// Two short tests first hold the stand-in itself to the host's ways: how it allocates, where it
// hangs a user, what it changes, and that its lock is the lock our platform layer takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_file.h"
#include "tests/support/host_node.h"
#include "tests/support/host_writer.h"

namespace {

using testsupport::AddProgress;
using testsupport::Date;
using testsupport::HostNode;
using testsupport::Installation;
using testsupport::NodeResult;
using testsupport::NodeUser;
using testsupport::ReadFileBytes;
using testsupport::Target;
using testsupport::TempDir;

constexpr const char* kToday = "2026-12-21 10:30:00";
const hostdata::PackedDate kExpired = Date(2026, 12, 1);
const hostdata::PackedDate kLater = Date(2027, 3, 1);
const hostdata::PackedDate kRenewed = Date(2027, 1, 20);   // today + B's 30 days
constexpr uint32_t kUserCount = 1200;
constexpr uint32_t kAccessOfs = 202;
constexpr uint32_t kExpirationOfs = 215;

// ---- glentaro as a child process the test can hold and release -------------------------------

std::string ProgramPath() {
  const char* bin = std::getenv("GLENTARO_BIN");
  return std::string(bin != nullptr ? bin : GLENTARO_BINARY_DIR) + "/run/glentaro";
}

class LiveRun {
 public:
  // Starts glentaro /YES in dir under the fixed date, its screen output into a file beside dir.
  void Start(const std::string& dir) {
    outputPath_ = dir + "/../glentaro_live_" + std::to_string(getpid());
    int fd = open(outputPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
      if (chdir(dir.c_str()) != 0) _exit(97);
      setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", 1);
      setenv("FAKETIME", (std::string("@") + kToday).c_str(), 1);
      setenv("TZ", "UTC", 1);
      unsetenv("SLBBS");
      std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
      setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
      std::string program = ProgramPath();
      // Tonight changes and deletes more users than the run does without being told to go ahead.
      std::string goAhead = "/YES";
      char* argv[] = {program.data(), goAhead.data(), nullptr};
      execv(program.c_str(), argv);
      _exit(98);
    }
    close(fd);
  }

  // Holds the run where it is; false when it has ended instead.
  bool Stop() {
    if (ended_) return false;
    kill(pid_, SIGSTOP);
    int status = 0;
    if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    Ended(status);
    return false;
  }
  void Continue() {
    if (!ended_) kill(pid_, SIGCONT);
  }
  bool HasEnded() {
    int status = 0;
    if (!ended_ && waitpid(pid_, &status, WNOHANG) == pid_) Ended(status);
    return ended_;
  }
  // Waits for the end, at most a generous limit (a guard against a hang, not a measure).
  int Wait() {
    for (int waited = 0; !HasEnded() && waited < 60 * 1000; ++waited) {
      timespec pause{0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if (!ended_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      ended_ = true;
      exitCode_ = -2;
    }
    return exitCode_;
  }
  std::string Output() const {
    std::vector<uint8_t> bytes = ReadFileBytes(outputPath_);
    return std::string(bytes.begin(), bytes.end());
  }
  ~LiveRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!outputPath_.empty()) unlink(outputPath_.c_str());
  }

 private:
  void Ended(int status) {
    ended_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
  std::string outputPath_;
};

void SleepMicroseconds(long microseconds) {
  timespec pause{microseconds / 1000000, (microseconds % 1000000) * 1000};
  nanosleep(&pause, nullptr);
}

// The walk begins right after the "Running under" line of GLENTARO.LOG: before it the run shows
// its banner for a second, and a node acting then would only meet a run that has not started.
bool WaitForWalk(LiveRun& run, const std::string& dir) {
  while (!run.HasEnded()) {
    std::vector<uint8_t> log = ReadFileBytes(dir + "/GLENTARO.LOG");
    if (std::string(log.begin(), log.end()).find("Running under") != std::string::npos) return true;
    SleepMicroseconds(200);
  }
  return false;
}

uint32_t SeedForTest() {
  const char* fixed = std::getenv("GLENTARO_NODE_SEED");
  if (fixed != nullptr) return static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
  return std::random_device{}();
}

// ---- The installation and what the run and the node are to leave in it -----------------------

// What the run is to do with an original user.
enum class Fate { kKeep, kChangeToB, kChangeToE, kDelete };

// Definitions: B 30 days, E 0 days. Rules: A -> B, C delete, D -> E, F no action. Users (by
// i mod 10): 0..2 A expired, 3..4 C expired, 5 D expired, 6 A later, 7 F expired, 8 B never,
// 9 C later; every third has an alias.
struct World {
  Installation inst;
  std::map<std::string, Fate> fates;                         // the original users
  std::map<std::string, std::vector<uint8_t>> expected;      // every user to be left: whole record
  std::map<std::string, std::string> expectedAliases;        // alias -> user name
  std::set<std::string> changeTargets;                       // users the run changes
  std::vector<std::string> originalNames;
  std::string walkFrom;                                      // the run has not gone back before this
  std::mt19937 rng;
  int nodeUsers = 0;                                         // users the node added
  int nodeChanges = 0;
  int nextTag = 0;
};

std::vector<uint8_t> RecordIn(const std::vector<uint8_t>& file, uint32_t recordNo) {
  const size_t size = testsupport::FileRecordSize(file);
  const size_t at = testsupport::FileDataStart(file) + (recordNo - 1) * size;
  if (recordNo == 0 || at + size > file.size()) return {};
  return std::vector<uint8_t>(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
}

std::array<uint8_t, 16> DefinitionAccess(const World& world, int k, hostdata::PackedDate expiration) {
  return testsupport::AccessBytes(world.inst.definitions[k - 1].access, expiration);
}

void BuildWorld(World& world, const std::string& dir, uint32_t seed, uint32_t freeRecords) {
  world.rng.seed(seed);
  Installation& inst = world.inst;
  inst.directory = dir;
  inst.nodeCount = 3;
  inst.nodeNumber = 2;
  inst.timerMethod = 2;   // waits for a lock really wait, so a node holding it is waited out
  inst.definitions[1].days = 30;
  inst.definitions[4].days = 0;
  inst.userFreeRecords = freeRecords;
  struct Kind {
    int definition;
    hostdata::PackedDate expiration;
    Fate fate;
  };
  const Kind kinds[10] = {{1, kExpired, Fate::kChangeToB}, {1, kExpired, Fate::kChangeToB},
                          {1, kExpired, Fate::kChangeToB}, {3, kExpired, Fate::kDelete},
                          {3, kExpired, Fate::kDelete},    {4, kExpired, Fate::kChangeToE},
                          {1, kLater, Fate::kKeep},        {6, kExpired, Fate::kKeep},
                          {2, {}, Fate::kKeep},            {3, kLater, Fate::kKeep}};
  std::vector<uint32_t> order(kUserCount);
  for (uint32_t i = 0; i < kUserCount; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), world.rng);   // a tree of random shape
  for (uint32_t i : order) {
    testsupport::User user;
    user.name = testsupport::NumberedName(static_cast<int>(i));
    if (i % 3 == 0) user.alias = "NICK " + std::to_string(100000 + i);
    user.definition = kinds[i % 10].definition;
    user.expiration = kinds[i % 10].expiration;
    world.fates[user.name] = kinds[i % 10].fate;
    inst.users.push_back(user);
  }
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = Target('B');
  rules.changeTo[2] = testsupport::kDelete;
  rules.changeTo[3] = Target('E');
  testsupport::WriteRules(dir + "/GLENTARO.CFG", rules);   // no report subboard: nothing is posted

  const std::vector<uint8_t> file = ReadFileBytes(testsupport::DataFile(inst, "USER.SL2"));
  for (uint32_t n = 1; n <= inst.users.size(); ++n) {
    const testsupport::User& user = inst.users[n - 1];
    world.originalNames.push_back(user.name);
    const Fate fate = world.fates[user.name];
    if (fate == Fate::kDelete) continue;
    std::vector<uint8_t> record = RecordIn(file, n);
    if (fate != Fate::kKeep) {
      std::array<uint8_t, 16> access =
          fate == Fate::kChangeToB ? DefinitionAccess(world, 2, kRenewed) : DefinitionAccess(world, 5, {});
      std::copy(access.begin(), access.end(), record.begin() + kAccessOfs);
      world.changeTargets.insert(user.name);
    }
    world.expected[user.name] = record;
    if (!user.alias.empty()) world.expectedAliases[user.alias] = user.name;
  }
}

// The users the run has still to change or delete, in walk order: their expiration date is
// still the expired one.
std::vector<std::string> Pending(World& world, HostNode& node, size_t limit) {
  std::vector<std::string> names = testsupport::PendingUsers(
      node,
      [&](const std::vector<uint8_t>& record) {
        auto fate = world.fates.find(testsupport::CountedAt(record, testsupport::kUserKeyOfs));
        return fate != world.fates.end() && fate->second != Fate::kKeep && record[kExpirationOfs] == kExpired.year &&
               record[kExpirationOfs + 1] == kExpired.month && record[kExpirationOfs + 2] == kExpired.day;
      },
      limit, world.walkFrom);
  if (!names.empty()) world.walkFrom = names.front();
  return names;
}

// ---- What the node does ----------------------------------------------------------------------

// One operation of the node, kept so that it can be tried again after a busy lock.
struct NodeOp {
  bool add = false;
  NodeUser user;             // add
  AddProgress progress;
  std::string target;        // change
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

std::string NextTag(World& world) {
  char tag[16];
  std::snprintf(tag, sizeof tag, "~%04d", world.nextTag++);
  return tag;
}

// A new user named name; half of them with an alias. The node's users never expire.
NodeOp AddNamed(World& world, const std::string& name, const std::string& tag) {
  NodeOp op;
  op.add = true;
  std::string alias = world.rng() % 2 == 0 ? "NODE" + tag : "";
  op.user = testsupport::MakeNodeUser(name, alias, DefinitionAccess(world, 2, {}), world.inst.userRecordSize);
  return op;
}

// A new user that hangs right under parent, or in its subtree when both its links are taken.
NodeOp AddBeside(World& world, HostNode& node, const std::string& parent) {
  const std::string tag = NextTag(world);
  std::string name = testsupport::ChildName(node, parent, tag);
  if (name.empty()) name = testsupport::NameJustAfter(parent, tag);
  return AddNamed(world, name, tag);
}

NodeOp ChangeOf(World& world, const std::string& target) {
  NodeOp op;
  op.target = target;
  op.offset = 100 + static_cast<uint32_t>(world.rng() % 92);
  for (int i = 0; i < 8; ++i) op.bytes.push_back(static_cast<uint8_t>(world.rng()));
  return op;
}

// A random operation, mostly about the users the run is about to reach: a user hung under one
// of them, a user hung anywhere, a change of one the run is to change, a change of anyone left.
NodeOp RandomOp(World& world, HostNode& node, const std::vector<std::string>& pending) {
  const uint32_t dice = world.rng() % 100;
  if (!pending.empty() && dice < 45) return AddBeside(world, node, pending[world.rng() % pending.size()]);
  if (dice < 60) return AddBeside(world, node, world.originalNames[world.rng() % world.originalNames.size()]);
  std::vector<std::string> targets;
  for (const std::string& name : pending)
    if (world.changeTargets.count(name) != 0) targets.push_back(name);
  if (targets.empty() || dice < 70) {
    auto it = world.expected.begin();
    std::advance(it, static_cast<long>(world.rng() % world.expected.size()));
    return ChangeOf(world, it->first);
  }
  return ChangeOf(world, targets[world.rng() % targets.size()]);
}

NodeResult Apply(World& world, HostNode& node, NodeOp& op) {
  if (op.add) {
    const bool stored = op.progress.userRecord != 0;
    NodeResult result = testsupport::AddUser(node, op.user, op.progress);
    // The user and the alias are stored under separate locks: each counts once it is there.
    if (!stored && op.progress.userRecord != 0) {
      world.expected[op.user.name] = op.user.record;
      ++world.nodeUsers;
    }
    if (op.progress.aliasRecord != 0) world.expectedAliases[op.user.alias] = op.user.name;
    return result;
  }
  NodeResult result = testsupport::ChangeUser(node, op.target, op.offset, op.bytes);
  if (result == NodeResult::kDone) {
    std::copy(op.bytes.begin(), op.bytes.end(), world.expected[op.target].begin() + op.offset);
    ++world.nodeChanges;
  }
  return result;
}

// Applies op while the run is held. A lock that the held run owns is released by letting the
// run go on for a moment and holding it again. False when the node met a damaged file, or the
// run ended meanwhile (the op is then applied all the same).
bool ApplyWhileHeld(World& world, HostNode& node, LiveRun& run, NodeOp& op) {
  node.lockWaitMs = 0;
  for (;;) {
    NodeResult result = Apply(world, node, op);
    if (result == NodeResult::kDone) return true;
    if (result != NodeResult::kBusy) {
      ADD_FAILURE() << "node: " << testsupport::NodeResultText(result) << ": " << node.problem;
      return false;
    }
    run.Continue();
    SleepMicroseconds(100);
    if (!run.Stop()) {
      node.lockWaitMs = 20000;
      result = Apply(world, node, op);
      EXPECT_EQ(result, NodeResult::kDone) << testsupport::NodeResultText(result) << ": " << node.problem;
      return false;
    }
  }
}

// ---- What is left -----------------------------------------------------------------------------

template <typename Map>
std::set<std::string> KeysOf(const Map& map) {
  std::set<std::string> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

std::string Difference(const std::set<std::string>& wanted, const std::set<std::string>& found) {
  std::string text;
  int shown = 0;
  for (const std::string& key : wanted)
    if (found.count(key) == 0 && shown++ < 8) text += " missing \"" + key + "\"";
  for (const std::string& key : found)
    if (wanted.count(key) == 0 && shown++ < 16) text += " unexpected \"" + key + "\"";
  return text;
}

// The free chain of a file: no loop, no link past the end, every record on it free, none of
// them in the tree, and with the tree every record of the file accounted for.
void CheckFreeChain(const std::string& path, const testsupport::TreeCheck& tree) {
  bool loop = false;
  const std::vector<uint32_t> chain = testsupport::FreeChain(path, &loop);
  EXPECT_FALSE(loop) << path << ": the free chain runs in a circle";
  const std::vector<uint8_t> file = ReadFileBytes(path);
  const uint32_t count = testsupport::FileRecordCount(file);
  const std::set<uint32_t> inTree(tree.records.begin(), tree.records.end());
  std::set<uint32_t> accounted = inTree;
  int problems = 0;
  for (uint32_t recordNo : chain) {
    if (recordNo > count) {
      ADD_FAILURE() << path << ": the free chain links to record " << recordNo << " past the end (" << count << ")";
      continue;
    }
    const uint8_t status = RecordIn(file, recordNo)[0];
    if (status != 0xFF && problems++ < 5) {
      ADD_FAILURE() << path << ": record " << recordNo << " on the free chain has Status " << int{status};
    }
    if (inTree.count(recordNo) != 0 && problems++ < 5) {
      ADD_FAILURE() << path << ": record " << recordNo << " is both in the tree and on the free chain";
    }
    accounted.insert(recordNo);
  }
  EXPECT_EQ(accounted.size(), count) << path << ": " << count - accounted.size()
                                     << " records neither in the tree nor free";
}

// Everything that must hold after the run beside the node. A run that did not end normally
// leaves the users beyond the point where it ended as they were; for it only what must survive
// any end is checked: sound trees and chains, the node's users and aliases with their bytes.
void CheckOutcome(const World& world, int exitCode, const std::string& output) {
  EXPECT_EQ(exitCode, 0) << output.substr(output.size() > 1500 ? output.size() - 1500 : 0);
  EXPECT_EQ(output.find("Damaged"), std::string::npos) << "the run ended on a damaged file";
  EXPECT_EQ(output.find("LOCK Error"), std::string::npos) << "the run gave up waiting for a lock";
  const bool wholeRun = exitCode == 0;

  const std::string userPath = testsupport::DataFile(world.inst, "USER.SL2");
  const std::string aliasPath = testsupport::DataFile(world.inst, "ALIAS.SL2");
  const testsupport::TreeCheck users = testsupport::CheckTree(userPath, testsupport::kUserKeyOfs);
  EXPECT_TRUE(users.valid) << "USER.SL2: " << users.problem;
  const testsupport::TreeCheck aliases = testsupport::CheckTree(aliasPath, testsupport::kAliasKeyOfs);
  EXPECT_TRUE(aliases.valid) << "ALIAS.SL2: " << aliases.problem;

  std::set<std::string> wantedUsers = KeysOf(world.expected);
  std::set<std::string> wantedAliases = KeysOf(world.expectedAliases);
  const std::set<std::string> foundUsers(users.keys.begin(), users.keys.end());
  const std::set<std::string> foundAliases(aliases.keys.begin(), aliases.keys.end());
  if (!wholeRun) {
    for (const auto& [name, fate] : world.fates)
      if (fate == Fate::kDelete && foundUsers.count(name) != 0) wantedUsers.insert(name);
    for (const std::string& alias : foundAliases)
      if (alias.rfind("NICK ", 0) == 0) wantedAliases.insert(alias);
  }
  EXPECT_TRUE(foundUsers == wantedUsers) << "USER.SL2:" << Difference(wantedUsers, foundUsers);
  EXPECT_TRUE(foundAliases == wantedAliases) << "ALIAS.SL2:" << Difference(wantedAliases, foundAliases);

  CheckFreeChain(userPath, users);
  CheckFreeChain(aliasPath, aliases);

  // Every user left carries exactly the bytes expected of it, the tree links aside: the run's
  // new access values, the node's own record, the node's changes, the host's bytes.
  const std::vector<uint8_t> userFile = ReadFileBytes(userPath);
  int wrong = 0;
  for (size_t i = 0; i < users.keys.size(); ++i) {
    auto wanted = world.expected.find(users.keys[i]);
    if (wanted == world.expected.end()) continue;
    if (!wholeRun && world.fates.count(users.keys[i]) != 0) continue;
    const std::vector<uint8_t> record = RecordIn(userFile, users.records[i]);
    for (size_t at = 0; at < record.size() && at < wanted->second.size(); ++at) {
      if (at >= 1 && at <= 8) continue;
      if (record[at] != wanted->second[at]) {
        if (wrong++ < 10) {
          ADD_FAILURE() << "user \"" << users.keys[i] << "\" (record " << users.records[i] << ") byte " << at
                        << " is " << int{record[at]} << ", expected " << int{wanted->second[at]};
        }
        break;
      }
    }
  }
  const std::vector<uint8_t> aliasFile = ReadFileBytes(aliasPath);
  for (size_t i = 0; i < aliases.keys.size(); ++i) {
    auto owner = world.expectedAliases.find(aliases.keys[i]);
    if (owner == world.expectedAliases.end()) continue;
    EXPECT_EQ(testsupport::CountedAt(RecordIn(aliasFile, aliases.records[i]), testsupport::kUserKeyOfs), owner->second)
        << "alias " << owner->first;
  }
}

class LiveNode : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = SeedForTest();
    RecordProperty("seed", std::to_string(seed_));
  }
  std::string SeedText() const { return "seed " + std::to_string(seed_) + " (GLENTARO_NODE_SEED to repeat)"; }

  // The installation, the node on its files, and the run started and walking.
  void Begin(uint32_t freeRecords) {
    BuildWorld(world_, dir_.path(), seed_, freeRecords);
    ASSERT_TRUE(testsupport::OpenNode(node_, testsupport::DataDir(world_.inst)));
    run_.Start(dir_.path());
    ASSERT_TRUE(WaitForWalk(run_, dir_.path())) << run_.Output();
  }
  void End() {
    const int exitCode = run_.Wait();
    testsupport::CloseNode(node_);
    CheckOutcome(world_, exitCode, run_.Output());
  }

  TempDir dir_;
  uint32_t seed_ = 0;
  World world_;
  HostNode node_;
  LiveRun run_;
};

// ---- The node itself ------------------------------------------------------------------------

// The stand-in allocates as the host does: the head of the chain while there is one, 16 new
// records chained in ascending order when it runs dry; it hangs each user where a search-tree
// insert puts it, right under the parent ChildName chose; and ChangeUser writes its bytes only.
TEST(HostNode, AllocatesInsertsAndChangesAsTheHostDoes) {
  TempDir dir;
  Installation inst;
  inst.directory = dir.path();
  inst.nodeCount = 2;
  inst.users = {testsupport::MakeUser("MIKE", 1), testsupport::MakeUser("ANNA", 2, "SPARROW"),
                testsupport::MakeUser("TOM", 3)};
  inst.userFreeRecords = 2;   // records 4 -> 5
  testsupport::WriteInstallation(inst);
  const std::string userPath = dir.File("USER.SL2");
  HostNode node;
  ASSERT_TRUE(testsupport::OpenNode(node, dir.path()));
  const std::array<uint8_t, 16> access = testsupport::AccessBytes(inst.definitions[0].access, Date(2027, 5, 1));

  struct Step {
    std::string parent;      // the user to hang the new one under
    uint32_t record;         // the record it gets
    uint32_t freeHead;       // FreeHead afterwards
    uint32_t recordCount;    // records in the file afterwards
  };
  // MIKE is the root over ANNA and TOM: each of them gets a right child, then a left one.
  const Step steps[] = {{"ANNA", 4, 5, 5}, {"TOM", 5, 6, 21}, {"ANNA", 6, 7, 21}, {"TOM", 7, 8, 21}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.parent);
    const std::string name = testsupport::ChildName(node, step.parent, "~" + std::to_string(step.record));
    ASSERT_FALSE(name.empty());
    NodeUser user = testsupport::MakeNodeUser(name, step.record % 2 == 0 ? "N" + std::to_string(step.record) : "",
                                              access);
    AddProgress progress;
    ASSERT_EQ(testsupport::AddUser(node, user, progress), NodeResult::kDone) << node.problem;
    EXPECT_EQ(progress.userRecord, step.record);
    const std::vector<uint8_t> file = ReadFileBytes(userPath);
    EXPECT_EQ(testsupport::FileFreeHead(file), step.freeHead);
    EXPECT_EQ(testsupport::FileRecordCount(file), step.recordCount);
    const uint32_t parentNo = testsupport::FindUserRecord(userPath, step.parent);
    const std::vector<uint8_t> parent = RecordIn(file, parentNo);
    const bool after = name > step.parent;
    const size_t link = after ? 5 : 1;
    EXPECT_EQ(parent[link] | parent[link + 1] << 8 | parent[link + 2] << 16 | parent[link + 3] << 24,
              static_cast<int>(step.record));
    std::vector<uint8_t> stored = RecordIn(file, step.record);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), user.record.begin())) << "record as the node made it";
  }
  EXPECT_EQ(testsupport::ChildName(node, "MIKE", "~"), "") << "both of its links are taken";
  EXPECT_EQ(testsupport::ChildName(node, "NOBODY", "~"), "");
  // The growth chained 6..21 in ascending order; 8..21 are still on it.
  std::vector<uint32_t> chain = testsupport::FreeChain(userPath);
  std::vector<uint32_t> ascending;
  for (uint32_t n = 8; n <= 21; ++n) ascending.push_back(n);
  EXPECT_EQ(chain, ascending);
  const testsupport::TreeCheck users = testsupport::CheckTree(userPath, testsupport::kUserKeyOfs);
  EXPECT_TRUE(users.valid) << users.problem;
  EXPECT_EQ(users.keys.size(), 7u);
  const testsupport::TreeCheck aliases = testsupport::CheckTree(dir.File("ALIAS.SL2"), testsupport::kAliasKeyOfs);
  EXPECT_TRUE(aliases.valid) << aliases.problem;
  EXPECT_EQ(aliases.keys, (std::vector<std::string>{"N4", "N6", "SPARROW"}));

  // A user already there is refused, and nothing changes.
  const std::vector<uint8_t> before = ReadFileBytes(userPath);
  AddProgress again;
  EXPECT_EQ(testsupport::AddUser(node, testsupport::MakeNodeUser("TOM", "", access), again), NodeResult::kDuplicate);
  EXPECT_EQ(ReadFileBytes(userPath), before);
  // ChangeUser: those bytes of that user and nothing else; outside 100..199 it refuses.
  ASSERT_EQ(testsupport::ChangeUser(node, "ANNA", 150, {1, 2, 3}), NodeResult::kDone);
  std::vector<uint8_t> expected = before;
  const size_t anna = testsupport::FileDataStart(before) + (testsupport::FindUserRecord(userPath, "ANNA") - 1) * 256;
  expected[anna + 150] = 1;
  expected[anna + 151] = 2;
  expected[anna + 152] = 3;
  EXPECT_EQ(ReadFileBytes(userPath), expected);
  EXPECT_EQ(testsupport::ChangeUser(node, "NOBODY", 150, {1}), NodeResult::kNotFound);
  EXPECT_NE(testsupport::ChangeUser(node, "ANNA", 198, {1, 2, 3}), NodeResult::kDone);
  EXPECT_EQ(ReadFileBytes(userPath), expected);
  testsupport::CloseNode(node);
}

// The node's lock and our platform layer's lock are the same lock: while one holds it the other
// is refused, in either direction.
TEST(HostNode, LocksTheSameRegionAsThePlatformLayer) {
  TempDir dir;
  Installation inst;
  inst.directory = dir.path();
  inst.users = {testsupport::MakeUser("ANNA", 1)};
  testsupport::WriteInstallation(inst);
  HostNode node;
  ASSERT_TRUE(testsupport::OpenNode(node, dir.path()));
  node.lockWaitMs = 0;
  platform::Handle handle = platform::kNoHandle;
  ASSERT_EQ(platform::OpenFile(dir.File("USER.SL2"), handle), 0);
  const std::array<uint8_t, 16> access = testsupport::AccessBytes(inst.definitions[0].access, {});

  ASSERT_EQ(platform::LockRange(handle, 0, 12), 0);
  AddProgress progress;
  EXPECT_EQ(testsupport::AddUser(node, testsupport::MakeNodeUser("BOB", "", access), progress), NodeResult::kBusy);
  EXPECT_EQ(testsupport::ChangeUser(node, "ANNA", 120, {9}), NodeResult::kBusy);
  EXPECT_EQ(testsupport::CheckTree(dir.File("USER.SL2"), testsupport::kUserKeyOfs).keys.size(), 1u);
  ASSERT_EQ(platform::UnlockRange(handle, 0, 12), 0);
  EXPECT_EQ(testsupport::AddUser(node, testsupport::MakeNodeUser("BOB", "", access), progress), NodeResult::kDone);

  // The other way round: a node in another process holding the lock refuses ours.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = open(dir.File("USER.SL2").c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 12;
    char byte = fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(platform::LockRange(handle, 0, 12), platform::DosError::kLockViolation);
  EXPECT_EQ(platform::LockRange(handle, 11, 1), platform::DosError::kLockViolation);
  EXPECT_EQ(platform::LockRange(handle, 12, 1), 0) << "only bytes 0..11 are the lock";
  platform::UnlockRange(handle, 12, 1);
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(platform::LockRange(handle, 0, 12), 0);
  platform::UnlockRange(handle, 0, 12);
  platform::CloseFile(handle);
  testsupport::CloseNode(node);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// ---- The cases ---------------------------------------------------------------------------------

// The node works beside the running walk, each operation under the lock at a random moment. Each
// waits for the lock while the run holds it; when the run finds it held, the run waits half a
// second before it asks again, and the node goes on meanwhile, around a run stopped wherever it
// needed the lock.
TEST_F(LiveNode, AddsAndChangesWhileTheRunWalks) {
  SCOPED_TRACE(SeedText());
  Begin(5);
  if (HasFatalFailure()) return;
  // Few, so that the run's half-second waits stay few.
  for (int ops = 0; ops < 60 && !run_.HasEnded(); ++ops) {
    SleepMicroseconds(static_cast<long>(world_.rng() % 1500));
    NodeOp op = RandomOp(world_, node_, Pending(world_, node_, 4));
    NodeResult result = Apply(world_, node_, op);
    if (result != NodeResult::kDone) {
      ADD_FAILURE() << "node: " << testsupport::NodeResultText(result) << ": " << node_.problem;
      break;
    }
  }
  EXPECT_GT(world_.nodeUsers, 0);
  End();
}

// The run is held at random moments, wherever it is (between reading a user and writing it back,
// inside a deletion, between unlinking a record and freeing it), and the node adds a batch of
// users under the users the run is about to reach, and changes some of them, before it goes on.
TEST_F(LiveNode, AddsBatchesWhileTheRunIsHeld) {
  SCOPED_TRACE(SeedText());
  Begin(5);
  if (HasFatalFailure()) return;
  bool going = true;
  // Enough holds to spread over the whole walk, and a bound on them for a slow (sanitized) run.
  for (int holds = 0; going && holds < 80 && !run_.HasEnded(); ++holds) {
    SleepMicroseconds(static_cast<long>(world_.rng() % 1500));
    if (!run_.Stop()) break;
    const std::vector<std::string> pending = Pending(world_, node_, 4);
    const int batch = 2 + static_cast<int>(world_.rng() % 5);
    for (int i = 0; i < batch && going; ++i) {
      NodeOp op = RandomOp(world_, node_, pending);
      going = ApplyWhileHeld(world_, node_, run_, op);
    }
    run_.Continue();
  }
  EXPECT_GT(world_.nodeUsers, 0);
  End();
}

// No spare records: the run is let go in short steps, and after every step in which users were
// deleted the node adds as many users as were deleted, so every record it takes is one the run
// has just unlinked or freed (or one more of the 16 the file grows by when the chain runs dry).
// It hangs them under users the walk has still to reach, and one just before the user deleted
// last, which lands in the gap that user left, ahead of the walk yet before the last user visited.
// The walk thus meets more records than the file holds, without any loop.
TEST_F(LiveNode, ReusesRecordsTheRunFreedAheadOfTheWalk) {
  SCOPED_TRACE(SeedText());
  Begin(0);
  if (HasFatalFailure()) return;
  auto treeCount = [&]() {
    uint8_t bytes[4] = {};
    if (pread(node_.userFd, bytes, sizeof bytes, 20) != static_cast<ssize_t>(sizeof bytes)) return 0u;
    return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
  };
  bool going = run_.Stop();
  std::vector<std::string> lastPending = Pending(world_, node_, 32);
  uint32_t lastCount = treeCount();
  int reused = 0;
  while (going) {
    run_.Continue();
    const uint32_t step = world_.rng() % 200;   // microseconds, spun: a sleep would be much longer
    timespec from{};
    clock_gettime(CLOCK_MONOTONIC, &from);
    for (timespec now = from; (now.tv_sec - from.tv_sec) * 1000000 + (now.tv_nsec - from.tv_nsec) / 1000 < step;) {
      clock_gettime(CLOCK_MONOTONIC, &now);
    }
    if (!run_.Stop()) break;
    const uint32_t count = treeCount();
    const uint32_t deleted = count < lastCount ? lastCount - count : 0;
    std::vector<std::string> pending = Pending(world_, node_, deleted + 8);
    if (deleted > 0 && pending.size() > 1) {
      std::vector<NodeOp> ops;
      // The user deleted last: the last one of the previous snapshot that the walk has passed.
      for (auto it = lastPending.rbegin(); it != lastPending.rend(); ++it) {
        if (world_.fates[*it] == Fate::kDelete && *it < pending.front()) {
          const std::string tag = NextTag(world_);
          ops.push_back(AddNamed(world_, testsupport::NameJustBefore(*it, tag), tag));
          break;
        }
      }
      // Skip the first pending user: the run may be visiting it and have read its links.
      while (ops.size() < deleted) {
        ops.push_back(AddBeside(world_, node_, pending[1 + world_.rng() % (pending.size() - 1)]));
      }
      for (NodeOp& op : ops) {
        going = going && ApplyWhileHeld(world_, node_, run_, op);
        if (going) ++reused;
      }
    }
    lastPending = pending;
    lastCount = treeCount();
  }
  run_.Continue();
  End();
  if (!HasFailure()) {
    EXPECT_GT(reused, 16) << "too few records reused to outgrow the file";
  }
}

}  // namespace
