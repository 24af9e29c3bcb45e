// Posting from several processes at once into one base, with locking on (more than one node)
// and lock waits that really wait: every message ends up stored once, numbered and identified
// uniquely, in valid indexes, base list and mail chains. And a posting waits for a header lock
// held elsewhere, then succeeds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostdata/multitasker.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "tests/posting_test_fixture.h"

namespace {

using postingtest::PostingTest;

constexpr int kChildren = 4;
constexpr int kPostsPerChild = 25;
const std::vector<std::string> kMembers = {"ANNA", "BOB", "CAROL", "DAVE", "EVE"};

class ConcurrencyTest : public PostingTest {
 protected:
  void SetUp() override {
    PostingTest::SetUp();
    inst.nodeCount = 3;
    inst.timerMethod = 1;   // lock waits on the DOS clock
  }
  void EnableLocking() {
    hostdata::LockingEnabled = true;
    hostdata::DelayMethod = 1;
    hostdata::SkipDelaysForTest(false);
  }
};

TEST_F(ConcurrencyTest, ProcessesPostingAtOnceLoseNothing) {
  testsupport::Subboard& board = AddBoard("MAIL", kMembers);
  board.messages = {testsupport::MakeMessage(1, 900, "ANNA"), testsupport::MakeMessage(2, 901)};
  Install();
  EnableLocking();

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char byte;
      if (read(start[0], &byte, 1) != 0) _exit(20);   // all start when the pipe closes
      // Each process opens the base itself: handles shared with the parent would share locks.
      if (!posting::OpenMessageBase("MAIL")) _exit(21);
      for (int k = 0; k < kPostsPerChild; ++k) {
        const std::string& to = kMembers[(child + k) % kMembers.size()];
        std::string subject = "C" + std::to_string(child) + "-" + std::to_string(k);
        if (Post(to, {subject, std::string(260 + k, 'a' + child)}, subject) == 0) _exit(22);
        usleep(2000);   // another node's work between postings
      }
      posting::CloseMessageBase();
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
  ASSERT_TRUE(check.valid) << check.problem;
  ASSERT_EQ(check.headers.size(), 2u + kChildren * kPostsPerChild);
  std::map<std::string, int> subjects;
  std::map<std::string, std::vector<int32_t>> addressed;
  std::map<int32_t, const postingtest::Header*> byNumber;
  for (const postingtest::Header& h : check.headers) {
    ++subjects[h.subject];
    byNumber[h.number] = &h;
  }
  for (auto& [number, h] : byNumber)
    if (!h->toName.empty()) addressed[h->toName].push_back(number);
  for (int child = 0; child < kChildren; ++child) {
    for (int k = 0; k < kPostsPerChild; ++k) {
      std::string subject = "C" + std::to_string(child) + "-" + std::to_string(k);
      EXPECT_EQ(subjects[subject], 1) << subject;
    }
  }
  // Numbers 1.. without a gap, the base list in number order, every text intact.
  int32_t expectedNumber = 1;
  for (int32_t number : check.baseList) EXPECT_EQ(number, expectedNumber++);
  for (const postingtest::Header& h : check.headers) {
    if (h.number <= 2) continue;
    size_t dash = h.subject.find('-');
    int child = std::stoi(h.subject.substr(1, dash - 1));
    int k = std::stoi(h.subject.substr(dash + 1));
    EXPECT_EQ(h.text, h.subject + "\r" + std::string(255, static_cast<char>('a' + child)) + "\r") << h.subject
                                                                                                    << " " << k;
  }
  // Each member's chain holds exactly the messages addressed to the member, oldest first.
  for (const std::string& member : kMembers) EXPECT_EQ(check.mail[member], addressed[member]) << member;
  std::vector<uint8_t> hdr = testsupport::ReadFileBytes(Stem("MAIL") + ".HDR");
  EXPECT_EQ(postingtest::I32(hdr, 12 + posting::kHighNumberOfs), 2 + kChildren * kPostsPerChild);
}

// A night's notices with the base kept open, as the run mails them, and with it opened for each
// notice, a host node posting (to a member mailed before, growing both files) between two of
// them: the same files in the end, byte for byte, every message once and the base sound.
TEST_F(ConcurrencyTest, BaseKeptOpenForTheNightWritesWhatOpeningItForEachNoticeWrites) {
  testsupport::Subboard& board = AddBoard("MAIL", kMembers);
  board.messages = {testsupport::MakeMessage(1, 900, "ANNA")};
  Install();
  hostdata::LockingEnabled = true;
  const std::vector<std::string> paths = {Stem("MAIL") + ".HDR", Stem("MAIL") + ".MSG", Stem("MAIL") + ".MBR"};
  std::vector<std::vector<uint8_t>> initial;
  for (const std::string& path : paths) initial.push_back(testsupport::ReadFileBytes(path));
  const std::vector<std::string> night = {"ANNA", "BOB", "CAROL", "node", "DAVE", "BOB", "ANNA", "EVE"};
  std::vector<std::vector<uint8_t>> ended[2];
  for (bool kept : {false, true}) {
    for (size_t f = 0; f < paths.size(); ++f) testsupport::WriteBytes(paths[f], initial[f]);
    posting::PostingInit();
    posting::SetIdRandomSource(postingtest::FixedR);
    posting::KeepBasesOpen(kept);
    for (size_t i = 0; i < night.size(); ++i) {
      const std::string subject = "N" + std::to_string(i);
      if (night[i] == "node") {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
          posting::PostingInit();   // a node of its own: none of our handles
          posting::PostAsHostNodeForTest(true);
          if (!posting::OpenMessageBase("MAIL")) _exit(21);
          _exit(Post("BOB", {"from a node", std::string(600, 'n')}, "NODE") != 0 ? 0 : 22);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        continue;
      }
      posting::LoadSubboardList();
      ASSERT_TRUE(posting::OpenMessageBase("MAIL"));
      EXPECT_NE(Post(night[i], {subject, std::string(200 + 40 * i, 'a')}, subject), 0u) << subject;
      posting::CloseMessageBase();
    }
    posting::KeepBasesOpen(false);
    for (const std::string& path : paths) ended[kept].push_back(testsupport::ReadFileBytes(path));
    postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
    ASSERT_TRUE(check.valid) << check.problem;
    EXPECT_EQ(check.headers.size(), 1 + night.size());
    EXPECT_EQ(check.mail["BOB"].size(), 3u);
  }
  for (size_t f = 0; f < paths.size(); ++f) EXPECT_EQ(ended[1][f], ended[0][f]) << paths[f];
}

TEST_F(ConcurrencyTest, PostingWaitsForAHeaderLockHeldElsewhere) {
  AddBoard("MAIL", kMembers);
  Install();
  EnableLocking();
  ASSERT_TRUE(posting::OpenMessageBase("MAIL"));
  postingtest::LockHolder holder;
  ASSERT_TRUE(holder.Start(Stem("MAIL") + ".HDR", 1000));   // lets go by itself after about a second
  uint32_t n = Post("BOB", {"waited"});
  EXPECT_TRUE(holder.HasReleased()) << "the posting went through while the lock was held";
  EXPECT_EQ(holder.Release(), 0);
  ASSERT_NE(n, 0u);
  postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
  ASSERT_TRUE(check.valid) << check.problem;
  EXPECT_EQ(check.mail["BOB"], (std::vector<int32_t>{1}));
}

}  // namespace
