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

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "platform/exit_codes.h"
#include "platform/failure.h"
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

// Turns the fatal end that an injected write fault causes (the failure kept, nothing written after
// it, then the end) into a kill at the end: nothing of the other exit steps runs, the locks go
// with the process as they would with kill -9.
void KillSelf() { kill(getpid(), SIGKILL); }

// The caller's journal of what a posting is about to write: here a file that holds the last one.
void KeepIntent(size_t, const std::vector<std::string>& intents, void* path) {
  int fd = open(static_cast<const std::string*>(path)->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string& intent = intents.front();
  if (fd < 0 || write(fd, intent.data(), intent.size()) != static_cast<ssize_t>(intent.size())) _exit(24);
  close(fd);
}

// A batch's intents, that of the batch's message first + k in "<path>.<first + k>".
void KeepBatchIntents(size_t first, const std::vector<std::string>& intents, void* path) {
  for (size_t k = 0; k < intents.size(); ++k) {
    const std::string file = *static_cast<const std::string*>(path) + "." + std::to_string(first + k);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, intents[k].data(), intents[k].size()) != static_cast<ssize_t>(intents[k].size())) _exit(24);
    close(fd);
  }
}

// Every record of a record file (bytes) either on its free chain or in used, none marked free off
// the chain: "" when so, else what is not.
std::string CheckNoLeaks(const std::vector<uint8_t>& file, const std::set<uint32_t>& used, const char* what) {
  const uint32_t size = platform::GetU16Le(file.data() + 2);
  const uint32_t start = platform::GetU32Le(file.data() + 4);
  const uint32_t count = (static_cast<uint32_t>(file.size()) - start) / size;
  std::set<uint32_t> free;
  for (uint32_t cur = platform::GetU32Le(file.data() + 8); cur != 0 && cur <= count && free.insert(cur).second;)
    cur = platform::GetU32Le(file.data() + start + (cur - 1) * size + 2);
  for (uint32_t r = 1; r <= count; ++r) {
    const bool isFree = file[start + (r - 1) * size] == 0xFF;
    if ((isFree || free.count(r)) && used.count(r)) return std::string(what) + " record " + std::to_string(r) + " of a message but free";
    if (isFree && !free.count(r)) return std::string(what) + " record " + std::to_string(r) + " free but on no chain";
    if (!isFree && !used.count(r)) return std::string(what) + " record " + std::to_string(r) + " in use by no message";
  }
  return "";
}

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
      posting::SetPostingIntentHook(KeepIntent, &intentPath);
      if (!posting::OpenMessageBase("MAIL")) _exit(21);
      platform::AddExitStep(KillSelf);   // runs first: the last step registered
      if (killAtWrite > 0) platform::InjectFault(platform::FaultKind::kWrite, killAtWrite, 29);
      for (size_t i = from; i < to; ++i) {
        if (Post(run[i].to, run[i].lines, run[i].subject) == 0) {
          if (platform::FailurePending()) platform::Terminate(platform::kExitHostFile);
          _exit(22);
        }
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

  // Forks a process that posts the postings as one batch (SaveMessages), killed at its
  // (killAtWrite)th write; true when the kill came before the batch was done. A batch that ends
  // stores every message, unless some are to be refused.
  bool PostsBatch(const std::vector<Posting>& postings, int killAtWrite, bool refusals = false) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      hostdata::LockingEnabled = true;
      posting::SetPostingIntentHook(KeepBatchIntents, &intentPath);
      if (!posting::OpenMessageBase("MAIL")) _exit(21);
      platform::AddExitStep(KillSelf);
      if (killAtWrite > 0) platform::InjectFault(platform::FaultKind::kWrite, killAtWrite, 29);
      std::vector<std::unique_ptr<posting::MessageText>> texts;
      std::vector<std::vector<uint8_t>> headers;
      std::vector<posting::Outgoing> batch;
      for (const Posting& p : postings) {
        texts.push_back(posting::NewMessageText());
        for (const std::string& line : p.lines) posting::AddTextLine(*texts.back(), line);
        headers.emplace_back(posting::kMessageHeaderSize, 0);
        posting::FillMessageHeader(headers.back().data(), "GLENTARO", p.to, p.subject);
      }
      for (size_t k = 0; k < texts.size(); ++k) batch.push_back(posting::Outgoing{texts[k].get(), headers[k].data(), 0});
      posting::SaveMessages(batch);
      if (platform::FailurePending()) platform::Terminate(platform::kExitHostFile);
      for (const posting::Outgoing& message : batch)
        if (message.recordNo == 0) _exit(22);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == (refusals ? 22 : 0)))
        << "write " << killAtWrite;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The next program's recovery of every intent a killed batch of `count` messages kept, in the
  // batch's order.
  std::vector<posting::PostingRecovery> RecoverBatch(size_t count) {
    posting::PostingInit();
    hostdata::LockingEnabled = true;
    std::vector<posting::PostingRecovery> results;
    for (size_t i = 0; i < count; ++i) {
      const std::vector<uint8_t> intent = ReadFileBytes(intentPath + "." + std::to_string(i));
      results.push_back(intent.empty() ? posting::PostingRecovery::kWhole
                                       : posting::RecoverPosting(std::string(intent.begin(), intent.end())));
    }
    hostdata::LockingEnabled = false;
    return results;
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

  // A host node posting one message to ANNA in a process of its own, as the host posts: it
  // leaves alone whatever a cut-off posting left half made.
  void NodePosts() {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      posting::PostingInit();
      posting::PostAsHostNodeForTest(true);
      hostdata::LockingEnabled = true;
      if (!posting::OpenMessageBase("MAIL")) _exit(21);
      _exit(Post("ANNA", {"from a node"}, "NODE") != 0 ? 0 : 22);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The next program's recovery of the intent the killed one kept, in a fresh state.
  posting::PostingRecovery Recover() {
    posting::PostingInit();
    posting::SetIdRandomSource(postingtest::FixedR);
    hostdata::LockingEnabled = true;
    const std::vector<uint8_t> intent = ReadFileBytes(intentPath);
    const posting::PostingRecovery result =
        intent.empty() ? posting::PostingRecovery::kWhole : posting::RecoverPosting(std::string(intent.begin(), intent.end()));
    hostdata::LockingEnabled = false;
    return result;
  }

  // Sound as the host reads it, and no record lost: every record in use is a message's, every free
  // one on its chain.
  postingtest::BaseCheck ExpectWhole(const std::string& when) {
    postingtest::BaseCheck check = postingtest::CheckBase(Stem("MAIL"));
    EXPECT_TRUE(check.valid) << when << ": " << check.problem;
    std::set<uint32_t> headers;
    for (const postingtest::Header& h : check.headers) headers.insert(h.record);
    EXPECT_EQ(CheckNoLeaks(ReadFileBytes(Stem("MAIL") + ".HDR"), headers, ".HDR"), "") << when;
    EXPECT_EQ(CheckNoLeaks(ReadFileBytes(Stem("MAIL") + ".MSG"), check.textRecords, ".MSG"), "") << when;
    return check;
  }

  // One more posting by a fresh program after the recovery: the base stays whole.
  void PostOnceMore(const std::string& when) {
    posting::PostingInit();
    hostdata::LockingEnabled = true;
    ASSERT_TRUE(posting::OpenMessageBase("MAIL")) << when;
    EXPECT_NE(Post("BOB", {"after"}, "AFTER"), 0u) << when;
    posting::CloseMessageBase();
    hostdata::LockingEnabled = false;
    ExpectWhole(when + ", then one more posting");
  }

  std::string intentPath = dir.path() + "/intent";
  std::vector<std::vector<uint8_t>> initial;
};

// The subjects of the messages in the base, each with how often it is there.
std::map<std::string, int> Subjects(const postingtest::BaseCheck& check) {
  std::map<std::string, int> subjects;
  for (const postingtest::Header& h : check.headers) ++subjects[h.subject];
  return subjects;
}

// Killed at each write of three postings (free text records taken, both files grown by a batch,
// first and later mail to a member, a text of two records), with and without a host node posting
// to the same member between the kill and the next program; the next program recovers the
// posting the journal names before it writes: the base is then sound, nothing in it lost, the
// node's message whole, and the cut-off message there once or not at all, as the recovery says.
// Then it posts once more.
TEST_F(KillTest, KilledAtEveryWriteThenRecoveredBeforeTheNextWrite) {
  std::map<posting::PostingRecovery, int> outcomes[2];
  for (bool nodeBetween : {false, true}) {
    for (int killAt = 1;; ++killAt) {
      Restore(initial);
      std::remove(intentPath.c_str());
      ChildEnd end = Posts(2, 5, killAt);
      if (!end.killed) break;
      const std::string when = std::string(nodeBetween ? "node between, " : "") + "killed at write " + std::to_string(killAt);
      if (nodeBetween) NodePosts();
      const posting::PostingRecovery result = Recover();
      ++outcomes[nodeBetween][result];
      ASSERT_NE(result, posting::PostingRecovery::kNotDone) << when;
      std::map<std::string, int> subjects = Subjects(ExpectWhole(when));
      const std::vector<Posting> run = PostingRun();
      for (int i : end.stored) EXPECT_EQ(subjects[run[i].subject], 1) << when;
      const int cut = subjects[run[2 + end.stored.size()].subject];
      EXPECT_EQ(cut, result == posting::PostingRecovery::kTakenBack ? 0 : result == posting::PostingRecovery::kCompleted ? 1 : cut)
          << when;
      EXPECT_LE(cut, 1) << when;
      EXPECT_EQ(subjects["NODE"], nodeBetween ? 1 : 0) << when;
      // Once more from the same state: nothing left to do.
      const std::vector<std::vector<uint8_t>> recovered = Files();
      EXPECT_NE(Recover(), posting::PostingRecovery::kCompleted) << when;
      EXPECT_EQ(Files(), recovered) << when;
      PostOnceMore(when);
      if (HasFailure()) return;
    }
  }
  // Each way out was taken: completed (no node between), taken back (a node between, or nothing
  // indexed yet) and whole.
  EXPECT_GT(outcomes[0][posting::PostingRecovery::kCompleted], 0);
  EXPECT_GT(outcomes[1][posting::PostingRecovery::kTakenBack], outcomes[0][posting::PostingRecovery::kTakenBack]);
  EXPECT_GT(outcomes[0][posting::PostingRecovery::kWhole], 0);
}

// Killed at each write of a batch of five postings made in one taking of the locks, whose intents
// were all kept before its first write, with and without a host node posting between the kill and
// the next program; the next program recovers every intent of the batch in turn: the base is then
// sound with nothing lost, the messages of the batch there once each up to the one cut off (once
// or not at all) and none after it, and the node's message whole. Recovering once more changes
// nothing, and one more posting leaves the base whole.
TEST_F(KillTest, BatchKilledAtEveryWriteThenEveryIntentRecovered) {
  const std::vector<Posting> run = PostingRun();
  const size_t from = 1, to = 6;
  std::map<posting::PostingRecovery, int> outcomes;
  int partBatches = 0;
  for (bool nodeBetween : {false, true}) {
    for (int killAt = 1;; ++killAt) {
      Restore(initial);
      for (size_t i = 0; i < to - from; ++i) std::remove((intentPath + "." + std::to_string(i)).c_str());
      if (!PostsBatch(std::vector<Posting>(run.begin() + from, run.begin() + to), killAt)) break;
      const std::string when = std::string(nodeBetween ? "node between, " : "") + "killed at write " + std::to_string(killAt);
      if (nodeBetween) NodePosts();
      for (posting::PostingRecovery result : RecoverBatch(to - from)) {
        ASSERT_NE(result, posting::PostingRecovery::kNotDone) << when;
        ++outcomes[result];
      }
      std::map<std::string, int> subjects = Subjects(ExpectWhole(when));
      size_t there = 0;
      while (from + there < to && subjects[run[from + there].subject] == 1) ++there;
      for (size_t i = from + there; i < to; ++i) EXPECT_EQ(subjects[run[i].subject], 0) << when << ": " << run[i].subject;
      if (there >= 2) ++partBatches;
      EXPECT_EQ(subjects["NODE"], nodeBetween ? 1 : 0) << when;
      const std::vector<std::vector<uint8_t>> recovered = Files();
      for (posting::PostingRecovery again : RecoverBatch(to - from)) EXPECT_NE(again, posting::PostingRecovery::kCompleted) << when;
      EXPECT_EQ(Files(), recovered) << when;
      PostOnceMore(when);
      if (HasFailure()) return;
    }
  }
  // Kills came after some messages of the batch were whole, and every way out was taken.
  EXPECT_GT(partBatches, 0);
  EXPECT_GT(outcomes[posting::PostingRecovery::kCompleted], 0);
  EXPECT_GT(outcomes[posting::PostingRecovery::kTakenBack], 0);
}

// A batch whose middle message the base refuses (the member tree is damaged on its addressee's
// search path, shown): the messages around it are stored, and the one after it is foreseen again
// with the intents before it withdrawn, for the refused one's named the records the next one took.
// Killed at each write of the batch, every intent kept recovered leaves the base whole, the
// refused message nowhere and the first one whole whenever the kill came after it.
TEST_F(KillTest, AMessageRefusedInABatchHasItsIntentWithdrawn) {
  const std::string mbr = Stem("MAIL") + ".MBR";
  const testsupport::TreeCheck tree = testsupport::CheckTree(mbr, testsupport::kMemberKeyOfs);
  ASSERT_TRUE(tree.valid) << tree.problem;
  std::vector<uint8_t> file = ReadFileBytes(mbr);
  const uint32_t size = testsupport::FileRecordSize(file), start = testsupport::FileDataStart(file);
  // A member with no left subtree gets one past the end: the name just before it runs into it.
  size_t damaged = tree.records.size();
  for (size_t i = 0; i < tree.records.size() && damaged == tree.records.size(); ++i)
    if (platform::GetU32Le(file.data() + start + (tree.records[i] - 1) * size + 1) == 0) damaged = i;
  ASSERT_LT(damaged, tree.records.size());
  const uint32_t leftAt = start + (tree.records[damaged] - 1) * size + 1;
  platform::PutU32Le(file.data() + leftAt, 99);
  testsupport::WriteBytes(mbr, file);
  const std::vector<std::vector<uint8_t>> damagedBase = Files();
  const std::string other = tree.keys[(damaged + 1) % tree.keys.size()];
  // The refused one's text is the next one's: its stale intent would claim the next one's records.
  const std::vector<Posting> batch = {{other, "R0", {"first"}},
                                      {tree.keys[damaged].substr(0, tree.keys[damaged].size() - 1), "R1", {"same"}},
                                      {other, "R2", {"same"}}};
  auto repairAndCheck = [&](const std::string& when) {
    std::vector<uint8_t> bytes = ReadFileBytes(mbr);
    platform::PutU32Le(bytes.data() + leftAt, 0);
    testsupport::WriteBytes(mbr, bytes);
    return Subjects(ExpectWhole(when));
  };
  // (A write that fails elsewhere, the damage's line, ends the batch without a kill.)
  int kills = 0;
  for (int killAt = 0; killAt < 60; ++killAt) {
    Restore(damagedBase);
    for (size_t i = 0; i < batch.size(); ++i) std::remove((intentPath + "." + std::to_string(i)).c_str());
    const bool killed = PostsBatch(batch, killAt, true);
    const std::string when = killAt == 0 ? "not killed" : "killed at write " + std::to_string(killAt);
    if (killAt == 0) {
      EXPECT_TRUE(ReadFileBytes(intentPath + ".0").empty()) << "withdrawn once done";
      EXPECT_TRUE(ReadFileBytes(intentPath + ".1").empty()) << "withdrawn once refused";
      EXPECT_FALSE(ReadFileBytes(intentPath + ".2").empty());
      std::map<std::string, int> subjects = repairAndCheck(when);
      EXPECT_EQ(subjects["R0"], 1);
      EXPECT_EQ(subjects["R2"], 1);
      EXPECT_EQ(subjects["R1"], 0);
      continue;
    }
    if (!killed) continue;
    ++kills;
    for (posting::PostingRecovery result : RecoverBatch(batch.size()))
      EXPECT_NE(result, posting::PostingRecovery::kNotDone) << when;
    std::map<std::string, int> subjects = repairAndCheck(when);
    EXPECT_EQ(subjects["R1"], 0) << when;
    EXPECT_LE(subjects["R0"], 1) << when;
    EXPECT_LE(subjects["R2"], subjects["R0"]) << when;
    if (HasFailure()) return;
  }
  EXPECT_GT(kills, 10);
}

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

// What is no intent, or names a base that is not there, is not acted on: nothing is written.
TEST_F(KillTest, RecoveryOfWhatIsNoIntentChangesNothing) {
  Restore(initial);
  Posts(2, 3, 0);
  const std::vector<uint8_t> kept = ReadFileBytes(intentPath);
  ASSERT_FALSE(kept.empty());
  std::string elsewhere(kept.begin(), kept.end());
  const std::string stem = Stem("MAIL");
  elsewhere.replace(elsewhere.find(stem), stem.size(), Stem("GONE"));   // the length field stays right
  const std::vector<std::vector<uint8_t>> before = Files();
  const struct {
    const char* what;
    std::string intent;
  } cases[] = {
      {"empty", ""},
      {"not an intent", std::string(64, 'x')},
      {"cut short", std::string(kept.begin(), kept.begin() + kept.size() / 2)},
      {"a base that is not there", elsewhere},
  };
  for (const auto& c : cases) {
    posting::PostingInit();
    EXPECT_EQ(posting::RecoverPosting(c.intent), posting::PostingRecovery::kNotDone) << c.what;
    EXPECT_EQ(Files(), before) << c.what;
  }
}

}  // namespace
