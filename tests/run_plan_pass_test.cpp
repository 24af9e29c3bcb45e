// The planning pass: every user of the tree visited once, read in the file's order when the links
// show every record in use to be the tree's, and by a walk of the tree otherwise, so that a record
// in neither the tree nor the free chain is never planned.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "run/plan_pass.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"
#include "tests/support/lock_holder.h"

namespace {

using testsupport::ReadFileBytes;

// The record numbers VisitTreeUsers hands over, sorted, and whether it read in the file's order.
struct Visited {
  std::vector<uint32_t> records;
  bool inFileOrder = false;
};

void Collect(uint8_t*, uint32_t recordNo, void* context) {
  static_cast<std::vector<uint32_t>*>(context)->push_back(recordNo);
}

// VisitTreeUsers in a child process, against the installation in dir (with USER.SL2's lock held
// by another node once the files are open, when lockHeld); the record numbers come back as the
// child's output.
Visited VisitInChild(const std::string& dir, bool lockHeld) {
  const testsupport::ChildResult child = testsupport::RunChild(
      [&] {
        platform::ScreenInit();
        hostdata::DetectMultitasker();
        hostdata::SharedFileInit();
        hostdata::HostFilesInit();
        hostdata::UserFileInit();
        if (!hostdata::OpenHostFiles(1 | 2) || !hostdata::OpenUserFiles()) platform::Terminate(3);
        const uint32_t root = hostdata::UserTreeRoot();
        testsupport::LockHolder holder;
        if (lockHeld && !holder.Start(dir + "/USER.SL2")) platform::Terminate(4);
        std::vector<uint32_t> records;
        run::VisitTreeUsers(root, Collect, &records);
        if (lockHeld) holder.Release();
        std::string text = std::string("VISITED ") + (run::VisitedInFileOrderForTest() ? "file" : "walk");
        for (uint32_t r : records) text += " " + std::to_string(r);
        platform::RestoreTerminal();
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
        platform::Terminate(0);
      },
      dir);
  Visited visited;
  EXPECT_EQ(child.exitCode, 0) << child.output;
  const size_t at = child.output.find("VISITED ");
  if (at == std::string::npos) return visited;
  std::istringstream words(child.output.substr(at + 8));
  std::string order;
  words >> order;
  visited.inFileOrder = order == "file";
  uint32_t recordNo = 0;
  while (words >> recordNo) visited.records.push_back(recordNo);
  std::sort(visited.records.begin(), visited.records.end());
  return visited;
}

void PutU32At(std::vector<uint8_t>& file, size_t at, uint32_t value) { platform::PutU32Le(file.data() + at, value); }

TEST(RunPlanPass, EveryUserOfTheTreeOnceAndNoRecordOutsideIt) {
  testsupport::TempDir dir;
  testsupport::Installation inst;
  inst.directory = dir.path();
  inst.nodeCount = 2;   // the header lock is taken
  for (const char* name : {"ALICE", "BOB", "CAROL", "DAVE", "ERIC", "FRAN", "GUS"}) {
    inst.users.push_back(testsupport::MakeUser(name, 1));
  }
  const std::string users = dir.File("USER.SL2");
  struct Case {
    const char* what;
    // Spoils USER.SL2; answers the record left out of the tree (0: none).
    std::function<uint32_t(std::vector<uint8_t>&)> spoil;
    bool lockHeld;
    bool inFileOrder;
  };
  // A leaf unlinked from its parent but left in use: a node's deletion between its unlinking and
  // its freeing. With Count lowered it is the tree a deletion leaves; with Count as it was, the
  // state of one killed before it wrote the tree header.
  const auto unlinkLeaf = [](std::vector<uint8_t>& file, bool lowerCount) -> uint32_t {
    const uint32_t size = testsupport::FileRecordSize(file), start = testsupport::FileDataStart(file);
    for (uint32_t parent = 1; parent <= testsupport::FileRecordCount(file); ++parent) {
      const size_t at = start + size_t{parent - 1} * size;
      for (uint32_t linkOfs : {1u, 5u}) {
        const uint32_t child = platform::GetU32Le(file.data() + at + linkOfs);
        if (child == 0) continue;
        const size_t childAt = start + size_t{child - 1} * size;
        if (platform::GetU32Le(file.data() + childAt + 1) != 0 || platform::GetU32Le(file.data() + childAt + 5) != 0) {
          continue;
        }
        PutU32At(file, at + linkOfs, 0);
        if (lowerCount) PutU32At(file, 20, testsupport::TreeCountOf(file) - 1);
        return child;
      }
    }
    return 0;
  };
  const Case cases[] = {
      {"a sound tree", [](std::vector<uint8_t>&) -> uint32_t { return 0; }, false, true},
      {"a record in use out of the tree, Count lowered",
       [&](std::vector<uint8_t>& file) { return unlinkLeaf(file, true); }, false, false},
      {"a record in use out of the tree, Count as it was",
       [&](std::vector<uint8_t>& file) { return unlinkLeaf(file, false); }, false, false},
      {"a Count above the records in use",
       [](std::vector<uint8_t>& file) -> uint32_t {
         PutU32At(file, 20, testsupport::TreeCountOf(file) + 1);
         return 0;
       },
       false, false},
      {"the header lock held by another node", [](std::vector<uint8_t>&) -> uint32_t { return 0; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::WriteInstallation(inst);
    std::vector<uint8_t> file = ReadFileBytes(users);
    const uint32_t outside = c.spoil(file);
    testsupport::WriteBytes(users, file);
    std::vector<uint32_t> expected;
    for (uint32_t r = 1; r <= testsupport::FileRecordCount(file); ++r) {
      if (r != outside) expected.push_back(r);
    }
    const Visited visited = VisitInChild(dir.path(), c.lockHeld);
    EXPECT_EQ(visited.inFileOrder, c.inFileOrder);
    EXPECT_EQ(visited.records, expected);
  }
}

}  // namespace
