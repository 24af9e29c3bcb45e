// The real run's deletions, which unlink through the parent the walk knows, leave USER.SL2 and
// ALIAS.SL2 byte for byte as deleting the same users by a search from the root does, on trees
// of every shape with half of their users deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "tests/support/host_writer.h"
#include "tests/support/program_runner.h"

namespace {

using testsupport::NumberedName;
using testsupport::ReadFileBytes;

// Writes the same 150 users into two directories, lets the program delete from one and a tree walk
// calling DeleteUser delete from the other, then compares the resulting files byte by byte.
// WriteUsers builds each directory from an insertion order, and Expired is the one rule shared by
// the writer, the walk's callback and the final count. Equal bytes could also mean the same damage
// on both sides, so the tree left by the run is checked by itself as well.
constexpr int kUsers = 150;

// Odd numbers give 75 of the 150, and i % 9 == 4 adds nine even ones (4, 22, up to 148), so 84
// users go and 66 stay.
bool Expired(int i) { return i % 2 == 1 || i % 9 == 4; }

// Users of F expired every other one (and some more), the rest of H not expired; every fourth
// with an alias. F is deleted.
void WriteUsers(const std::string& dir, const std::vector<int>& order) {
  testsupport::Installation inst;
  inst.directory = dir;
  inst.nodeCount = 2;
  for (int i : order) {
    testsupport::User user;
    user.name = NumberedName(i);
    // i % 4 == 1 picks odd numbers only, so each alias belongs to a user who is deleted.
    user.alias = i % 4 == 1 ? "ALIAS " + std::to_string(i) : "";
    user.definition = Expired(i) ? 6 : 8;
    user.expiration = Expired(i) ? testsupport::Date(1999, 1, 1) : testsupport::Date(2086, 1, 1);
    inst.users.push_back(user);
  }
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  // The index counts from 0: 5 stands for definition 6, which the expired users hold.
  rules.changeTo[5] = testsupport::kDelete;
  testsupport::WriteRules(dir + "/GLENTARO.CFG", rules);
}

void DeleteExpired(uint8_t* record, uint32_t, void*) {
  const std::string name = hostdata::UserName(record);
  // The number is read from the sixth character on, so NumberedName has to put exactly five
  // characters before it.
  if (Expired(std::atoi(name.c_str() + 5))) hostdata::DeleteUser(name);
}

TEST(RunDeletions, FilesAsDeletingBySearchFromTheRootLeavesThem) {
  struct Shape {
    const char* what;
    std::vector<int> order;
  };
  std::vector<int> ascending;
  for (int i = 0; i < kUsers; ++i) ascending.push_back(i);
  std::vector<int> descending(ascending.rbegin(), ascending.rend());
  std::vector<int> random = ascending;
  // The fixed seed gives the same order on every run, so a failure can be repeated.
  std::shuffle(random.begin(), random.end(), std::mt19937(2212));
  const std::vector<Shape> shapes = {{"balanced", testsupport::BalancedOrder(kUsers)},
                                     {"ascending", ascending},
                                     {"descending", descending},
                                     {"random", random}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    testsupport::TempDir byRun, bySearch;
    WriteUsers(byRun.path(), shape.order);
    WriteUsers(bySearch.path(), shape.order);

    testsupport::ProgramRun run;
    run.dir = byRun.path();
    run.args = {"/YES"};
    const testsupport::ProgramResult ran = testsupport::RunProgram(testsupport::Program::kGlentaro, run);
    ASSERT_EQ(ran.exitCode, 0) << ran.output << ran.errors;

    hostdata::SharedFileInit();
    hostdata::HostFilesInit();
    hostdata::UserFileInit();
    // The path has to name the second directory before OpenUserFiles is called.
    platform::PutCounted(hostdata::HostConfig + hostdata::kDataPathOfs, hostdata::kDataPathCapacity,
                         bySearch.path() + "/");
    ASSERT_TRUE(hostdata::OpenUserFiles());
    hostdata::WalkTree(hostdata::UserFile, hostdata::UserTreeRoot(), hostdata::kUserNameOfs, hostdata::kNameCapacity,
                       hostdata::CurrentUser.data(), DeleteExpired, nullptr);
    // Closed before the comparison below reads the files and before the next shape opens its own.
    hostdata::CloseUserFiles();

    for (const char* file : {"USER.SL2", "ALIAS.SL2"}) {
      EXPECT_EQ(ReadFileBytes(byRun.File(file)), ReadFileBytes(bySearch.File(file))) << file;
    }
    // One tree is enough, since the bytes were just compared; it has to hold 66 keys.
    testsupport::TreeCheck tree = testsupport::CheckTree(byRun.File("USER.SL2"), testsupport::kUserKeyOfs);
    ASSERT_TRUE(tree.valid) << tree.problem;
    EXPECT_EQ(tree.keys.size(), static_cast<size_t>(std::count_if(ascending.begin(), ascending.end(),
                                                                   [](int i) { return !Expired(i); })));
  }
}

}  // namespace
