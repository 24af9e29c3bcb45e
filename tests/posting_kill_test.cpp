// Tests of postings that are killed: a process posting a run of messages is killed (SIGKILL) at
// every write it makes, and at moments chosen by nobody; then a posting in a fresh process must
// leave a sound base in which every message whose SaveMessage had answered is in the base list,
// and so is a message that was killed after its header was entered. Also kills inside that
// repairing posting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_file.h"
#include "platform/program.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "tests/posting_test_fixture.h"

namespace {

using postingtest::PostingTest;
using testsupport::MakeMessage;
using testsupport::ReadFileBytes;

struct Posting {
  std::string to;
  std::string subject;
  std::vector<std::string> lines;
};

// A run that takes text records off a free chain and grows both files, with first and later mail
// to members, mail by nobody and a text of exactly two records.
std::vector<Posting> PostingRun() {
  std::vector<Posting> run;
  const char* to[] = {"ANNA", "", "BOB", "ANNA", "CAROL", "", "BOB"};
  for (int i = 0; i < 7; ++i) {
    const std::string subject = "P" + std::to_string(i);
    std::vector<std::string> lines = {subject, std::string(100 + 70 * i, static_cast<char>('a' + i))};
    if (i == 3) lines = {std::string(249, 'd'), std::string(249, 'e')};   // 500 characters
    run.push_back({to[i], subject, lines});
  }
  return run;
}

std::string StreamOf(const Posting& p) {
  std::string stream;
  for (const std::string& line : p.lines) stream += line.substr(0, 255) + "\r";
  return stream;
}

// Turns the fatal end that an injected write fault causes into a kill right there: nothing of the
// exit steps runs, the locks go with the process as they would with kill -9.
void KillSelf() { kill(getpid(), SIGKILL); }

struct ChildEnd {
  bool killed = false;       // ended by SIGKILL
  int exitCode = -1;         // when it exited
  std::vector<int> stored;   // the postings of the run whose SaveMessage answered, in order
};

class KillTest : public PostingTest {
 protected:
  void SetUp() override {
    PostingTest::SetUp();
    inst.nodeCount = 3;   // locks are taken, and a killed process drops them
    testsupport::Subboard& board = AddBoard("MAIL", {"ANNA", "BOB", "CAROL"});
    board.messages = {MakeMessage(1, 900, "ANNA"), MakeMessage(2, 901)};
    board.messages[0].subject = "M1";
    board.messages[1].subject = "M2";
    // Two free text records in front of the end of .MSG: the first posting takes them.
    Install();
    const std::string msg = Stem("MAIL") + ".MSG";
    std::vector<uint8_t> bytes = ReadFileBytes(msg);
    const uint32_t first = testsupport::FileRecordCount(bytes) + 1;
    for (uint32_t k = 0; k < 2; ++k) {
      std::vector<uint8_t> record(256, 0);
      record[0] = 0xFF;
      platform::PutU32Le(&record[2], k == 0 ? first + 1 : 0);
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
    platform::PutU32Le(&bytes[8], first);
    testsupport::WriteBytes(msg, bytes);
    initial = Files();
  }

  std::vector<std::string> Paths() const {
    return {Stem("MAIL") + ".HDR", Stem("MAIL") + ".MSG", Stem("MAIL") + ".MBR"};
  }
  std::vector<std::vector<uint8_t>> Files() const {
    std::vector<std::vector<uint8_t>> files;
    for (const std::string& path : Paths()) files.push_back(ReadFileBytes(path));
    return files;
  }
  void Restore(const std::vector<std::vector<uint8_t>>& files) const {
    for (size_t f = 0; f < files.size(); ++f) testsupport::WriteBytes(Paths()[f], files[f]);
  }

  // Forks a process that opens the base and makes the postings from..to-1 of the run, the
  // (killAtWrite)th write of the process killing it (0: none). Each posting stored is reported
  // through a pipe; when killAfter > 0, the parent kills it with SIGKILL once that many were.
  ChildEnd Posts(size_t from, size_t to, int killAtWrite, int killAfter = 0) {
    const std::vector<Posting> run = PostingRun();
    int reports[2];
    EXPECT_EQ(pipe(reports), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(reports[0]);
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);   // the WRITE error report of the injected fault
      dup2(quiet, 2);
      hostdata::LockingEnabled = true;
      if (!posting::OpenMessageBase("MAIL")) _exit(21);
      platform::AddExitStep(KillSelf);   // runs first: the last step registered
      if (killAtWrite > 0) platform::InjectFault(platform::FaultKind::kWrite, killAtWrite, 29);
      for (size_t i = from; i < to; ++i) {
        if (Post(run[i].to, run[i].lines, run[i].subject) == 0) _exit(22);
        const char index = static_cast<char>(i);
        if (write(reports[1], &index, 1) != 1) _exit(23);
      }
      _exit(0);
    }
    close(reports[1]);
    ChildEnd end;
    char index = 0;
    while ((killAfter == 0 || static_cast<int>(end.stored.size()) < killAfter) && read(reports[0], &index, 1) == 1)
      end.stored.push_back(index);
    if (killAfter > 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (read(reports[0], &index, 1) == 1) end.stored.push_back(index);   // stored before the kill landed
    close(reports[0]);
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
  }

  // The base after the posting of run entry `next` in a fresh process: sound, holding the two
  // messages it started with, every posting stored before and the new one; the postings that
  // were killed may be there too (killed after the header was entered: then complete). Each
  // text is whole and each member's chain holds exactly the messages to the member, oldest
  // first.
  void ExpectSoundAfterOneMore(const std::vector<int>& stored, const std::vector<int>& killed, size_t next,
                               const std::string& when) {
    const std::vector<Posting> run = PostingRun();
    // This process has not posted before: it starts from what the files hold, as a fresh one.
    posting::PostingInit();
    posting::SetIdRandomSource(postingtest::FixedR);
    hostdata::LockingEnabled = true;
    ASSERT_TRUE(posting::OpenMessageBase("MAIL")) << when;
    EXPECT_NE(Post(run[next].to, run[next].lines, run[next].subject), 0u) << when;
    posting::CloseMessageBase();
    hostdata::LockingEnabled = false;
    postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
    ASSERT_TRUE(check.valid) << when << ": " << check.problem;
    std::map<std::string, const postingtest::Header*> bySubject;
    std::map<int32_t, const postingtest::Header*> byNumber;
    for (const postingtest::Header& h : check.headers) {
      EXPECT_EQ(bySubject.count(h.subject), 0u) << when << ": " << h.subject << " twice";
      bySubject[h.subject] = &h;
      byNumber[h.number] = &h;
    }
    std::set<std::string> required = {"M1", "M2", run[next].subject}, allowed = required;
    for (int i : stored) required.insert(run[i].subject);
    allowed.insert(required.begin(), required.end());
    for (int i : killed) allowed.insert(run[i].subject);
    for (const std::string& subject : required) EXPECT_EQ(bySubject.count(subject), 1u) << when << ": " << subject;
    for (const auto& [subject, h] : bySubject) EXPECT_EQ(allowed.count(subject), 1u) << when << ": " << subject;
    std::map<std::string, std::vector<int32_t>> addressed;
    for (const auto& [number, h] : byNumber) {
      if (h->subject[0] == 'P') {
        const Posting& p = run[std::stoi(h->subject.substr(1))];
        EXPECT_EQ(h->text, StreamOf(p)) << when << ": " << h->subject;
        EXPECT_EQ(h->toName, p.to) << when;
      }
      if (!h->toName.empty()) addressed[h->toName].push_back(number);
    }
    for (const char* member : {"ANNA", "BOB", "CAROL"})
      EXPECT_EQ(check.mail[member], addressed[member]) << when << ": mail of " << member;
  }

  std::vector<std::vector<uint8_t>> initial;
};

// Killed at each write of a run of seven postings, the first write included; the next posting
// repairs what the kill left half-linked.
TEST_F(KillTest, KilledAtEveryWriteThenOneMorePosting) {
  const size_t runSize = PostingRun().size();
  int killPoints = 0, halfLinked = 0;
  for (int killAt = 1;; ++killAt) {
    Restore(initial);
    ChildEnd end = Posts(0, runSize - 1, killAt);
    if (!end.killed) {
      ASSERT_EQ(end.exitCode, 0) << "write " << killAt;
      ASSERT_EQ(end.stored.size(), runSize - 1);
      break;
    }
    ++killPoints;
    postingtest::BaseCheck left = postingtest::CheckBase(Stem("MAIL"));
    if (!left.valid) ++halfLinked;
    ExpectSoundAfterOneMore(end.stored, {static_cast<int>(end.stored.size())}, runSize - 1,
                            "killed at write " + std::to_string(killAt));
    if (HasFatalFailure()) return;
  }
  // Every write of the run was a kill point, many of them inside a posting's linking.
  EXPECT_GT(killPoints, 60);
  EXPECT_GT(halfLinked, 20);
}

// A kill inside the posting that completes a half-linked message: the one after it completes
// both. The half-linked states are those a kill leaves in the first posting (mail to a member
// with mail before): the first, one from the middle and the last.
TEST_F(KillTest, KilledWhileCompletingAHalfLinkedMessage) {
  std::vector<int> halfLinkedAt;
  for (int killAt = 1;; ++killAt) {
    Restore(initial);
    ChildEnd first = Posts(0, 1, killAt);
    if (!first.killed) break;
    if (!postingtest::CheckBase(Stem("MAIL")).valid) halfLinkedAt.push_back(killAt);
  }
  ASSERT_GE(halfLinkedAt.size(), 3u);
  for (int killAt : {halfLinkedAt.front(), halfLinkedAt[halfLinkedAt.size() / 2], halfLinkedAt.back()}) {
    Restore(initial);
    ChildEnd first = Posts(0, 1, killAt);
    const std::vector<std::vector<uint8_t>> halfLinked = Files();
    for (int repairAt = 1;; ++repairAt) {
      Restore(halfLinked);
      ChildEnd repair = Posts(4, 5, repairAt);
      if (!repair.killed) break;
      ExpectSoundAfterOneMore(first.stored, {static_cast<int>(first.stored.size()), 4}, 5,
                              "killed at write " + std::to_string(killAt) + ", then at " + std::to_string(repairAt));
      if (HasFatalFailure()) return;
    }
  }
}

// Killed from outside while it posts, at moments nobody chose: after 1, 2, ... postings had
// answered, wherever the next one had got to.
TEST_F(KillTest, KilledFromOutsideWhilePosting) {
  const size_t runSize = PostingRun().size();
  for (int killAfter = 1; killAfter < static_cast<int>(runSize) - 1; ++killAfter) {
    for (int round = 0; round < 3; ++round) {
      Restore(initial);
      ChildEnd end = Posts(0, runSize - 1, 0, killAfter);
      ExpectSoundAfterOneMore(end.stored, {static_cast<int>(end.stored.size())}, runSize - 1,
                              "killed after " + std::to_string(killAfter) + " postings, round " + std::to_string(round));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
