// The run claims only what was stored: a notice or a report is counted as sent exactly when its
// message is in the base. Every point at which a lock can fail is tried in turn (the Nth lock
// and every one after it fail), each in a child process of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/clock.h"
#include "platform/dos_file.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "posting/posting.h"
#include "rules/rule_file.h"
#include "run/expiration.h"
#include "run/notice.h"
#include "run/report.h"
#include "run/run_driver.h"
#include "run/run_log.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"

namespace {

using testsupport::ReadFileBytes;

// The message headers in use in a .HDR file.
size_t StoredMessages(const std::string& hdrPath) {
  // A file shorter than 12 bytes is taken as holding no messages, before the sizes are read from
  // it. Records follow from dataStart; a first byte of 0 marks one in use, and a cut-off record at
  // the end is not counted.
  std::vector<uint8_t> hdr = ReadFileBytes(hdrPath);
  if (hdr.size() < 12) return 0;
  const uint32_t recordSize = testsupport::FileRecordSize(hdr), dataStart = testsupport::FileDataStart(hdr);
  size_t count = 0;
  for (size_t at = dataStart; at + recordSize <= hdr.size(); at += recordSize) count += hdr[at] == 0;
  return count;
}

std::string LogText(const std::string& dir) {
  std::vector<uint8_t> bytes = ReadFileBytes(dir + "/GLENTARO.LOG");
  return std::string(bytes.begin(), bytes.end());
}

// Brings up the layers inside the child, opening the host and user files after the set-up calls
// and the log last. An opening failure ends with 3, outside the 10 and 11 the tests accept, so a
// broken set-up is not mistaken for a refused lock.
void StartLayers() {
  // Static, as SetFixedDateTime is given only their addresses and they have to outlive this
  // function.
  static const platform::DosDate kDate{2026, 12, 21};
  static const platform::DosTime kTime{10, 30, 0, 0};
  platform::SetFixedDateTime(&kDate, &kTime);
  hostdata::SkipDelaysForTest(true);   // the lock faults persist: no waiting between attempts
  platform::ScreenInit();
  hostdata::DetectMultitasker();
  hostdata::SharedFileInit();
  hostdata::HostFilesInit();
  hostdata::UserFileInit();
  posting::PostingInit();
  if (!hostdata::OpenHostFiles(1 | 2) || !hostdata::OpenUserFiles()) platform::Terminate(3);
  run::OpenRunLog();
}

// Describes one installation in memory, written to dir_ anew before each child run. ALICE expires
// 7 days after the fixed clock's 21 December; MAIL takes her notice and REPORTS the report.
class RunClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.directory = dir_.path();
    inst_.nodeCount = 2;   // the host's locks are in use
    testsupport::User alice;
    alice.name = "ALICE";
    alice.definition = 1;
    alice.expiration = testsupport::Date(2026, 12, 28);
    inst_.users = {alice};
    for (const char* name : {"MAIL", "REPORTS"}) {
      testsupport::Subboard board;
      board.name = name;
      board.members = {"ALICE", "SYSOP"};
      inst_.subboards.push_back(board);
    }
  }
  testsupport::TempDir dir_;
  testsupport::Installation inst_;
};

TEST_F(RunClaims, NoticeIsClaimedExactlyWhenStored) {
  bool sawRefused = false, sawSent = false;
  // The fault moves one lock further each time: with a small nth an early lock fails and nothing
  // goes out, and once nth passes the number of locks taken the fault never strikes. sawRefused
  // and sawSent prove that 40 passes reach both ends.
  for (int nth = 1; nth <= 40; ++nth) {
    // The child before may have stored a message and logged it, so the installation is written
    // again and the log removed.
    testsupport::WriteInstallation(inst_);
    testsupport::WriteNotice(dir_.File("A7.TXT"), {"Your access ends in a week."});
    unlink(dir_.File("GLENTARO.LOG").c_str());
    testsupport::ChildResult child = testsupport::RunChild(
        [nth] {
          StartLayers();
          run::BeginReport();
          // ALICE expires on 28 December: a week ahead, A7.TXT is hers.
          uint32_t recordNo = hostdata::FindUser("ALICE", hostdata::CurrentUser.data());
          // Armed after the set-up and FindUser, so counting starts with the locks of the
          // processing itself; the last argument makes the later locks fail too.
          platform::InjectFault(platform::FaultKind::kLock, nth, platform::DosError::kLockViolation, true);
          run::ProcessUser(hostdata::CurrentUser.data(), recordNo);
          run::MailQueuedNotices();   // the walk's end: the batch goes out
          platform::ClearFaults();
          const bool sent = run::Counts.mailed == 1;
          run::CloseRunLog();
          // Exit 10 means sent and 11 not sent. 12 says that the mailed count and ChangesMade
          // disagree, which the parent refuses.
          platform::Terminate(sent == run::ChangesMade ? (sent ? 10 : 11) : 12);
        },
        dir_.path());
    ASSERT_TRUE(child.exitCode == 10 || child.exitCode == 11) << "lock " << nth << ": " << child.output;
    const bool sent = child.exitCode == 10;
    // The child's claim is held against what it left behind: message base, log and screen output
    // have to tell the same story.
    const size_t stored = StoredMessages(dir_.File("MAIL.HDR"));
    EXPECT_EQ(stored, sent ? 1u : 0u) << "lock " << nth;
    EXPECT_EQ(LogText(dir_.path()).find("Notify") != std::string::npos, sent) << "lock " << nth;
    EXPECT_EQ(child.output.find("Notify") != std::string::npos, sent) << "lock " << nth << child.output;
    (sent ? sawSent : sawRefused) = true;
  }
  EXPECT_TRUE(sawRefused);
  EXPECT_TRUE(sawSent);
}

TEST_F(RunClaims, ReportIsClaimedExactlyWhenStored) {
  bool sawRefused = false, sawSent = false;
  for (int nth = 1; nth <= 40; ++nth) {
    testsupport::WriteInstallation(inst_);
    testsupport::ChildResult child = testsupport::RunChild(
        [nth] {
          StartLayers();
          run::BeginReport();
          run::AddReportLine("  ALICE");
          platform::InjectFault(platform::FaultKind::kLock, nth, platform::DosError::kLockViolation, true);
          // FinishReport's answer is the claim here, checked below against REPORTS.HDR.
          bool sent = run::FinishReport("REPORTS", "SYSOP");
          platform::ClearFaults();
          platform::Terminate(sent ? 10 : 11);
        },
        dir_.path());
    ASSERT_TRUE(child.exitCode == 10 || child.exitCode == 11) << "lock " << nth << ": " << child.output;
    const bool sent = child.exitCode == 10;
    EXPECT_EQ(StoredMessages(dir_.File("REPORTS.HDR")), sent ? 1u : 0u) << "lock " << nth;
    (sent ? sawSent : sawRefused) = true;
  }
  EXPECT_TRUE(sawRefused);
  EXPECT_TRUE(sawSent);
}

TEST_F(RunClaims, DeletionIsClaimedExactlyWhenDone) {
  testsupport::User grace;
  grace.name = "GRACE";
  grace.alias = "GRACIE";
  grace.definition = 6;
  // Earlier than the fixed clock's 21 December, so she is due at once when processed.
  grace.expiration = testsupport::Date(2026, 12, 1);
  inst_.users.push_back(grace);
  bool sawRefused = false, sawDeleted = false;
  for (int nth = 1; nth <= 30; ++nth) {
    testsupport::WriteInstallation(inst_);
    unlink(dir_.File("GLENTARO.LOG").c_str());
    testsupport::ChildResult child = testsupport::RunChild(
        [nth] {
          StartLayers();
          // Definition 6 gets its delete target directly in run::Rules, since StartLayers loads no
          // rule file.
          rules::SetChangeTo(run::Rules, 6, rules::kTargetDelete);
          run::BeginReport();
          uint32_t recordNo = hostdata::FindUser("GRACE", hostdata::CurrentUser.data());
          platform::InjectFault(platform::FaultKind::kLock, nth, platform::DosError::kLockViolation, true);
          run::ProcessUser(hostdata::CurrentUser.data(), recordNo);
          run::MailQueuedNotices();   // the walk's end: the batch goes out
          platform::ClearFaults();
          run::CloseRunLog();
          // Five report lines are the sign that the deletion was reported; together with
          // ChangesMade they give the same 10, 11 or 12 as for the notice.
          const bool reported = run::ReportLines().size() == 5;
          platform::Terminate(reported == run::ChangesMade ? (reported ? 10 : 11) : 12);
        },
        dir_.path());
    ASSERT_TRUE(child.exitCode == 10 || child.exitCode == 11) << "lock " << nth << ": " << child.output;
    const bool claimed = child.exitCode == 10;
    const bool inTree = testsupport::FindUserRecord(dir_.File("USER.SL2"), "GRACE") != 0;
    // The record is either still in USER.SL2 or claimed as deleted, never both and never neither.
    EXPECT_NE(inTree, claimed) << "lock " << nth;
    EXPECT_EQ(LogText(dir_.path()).find("Delete") != std::string::npos, claimed) << "lock " << nth;
    // A deletion the lock kept out is logged as such.
    EXPECT_EQ(LogText(dir_.path()).find("** GRACE left unchanged: USER.SL2 is locked by another node **") !=
                  std::string::npos,
              !claimed)
        << "lock " << nth;
    EXPECT_EQ(child.output.find("Delete") != std::string::npos, claimed) << "lock " << nth << child.output;
    (claimed ? sawDeleted : sawRefused) = true;
  }
  EXPECT_TRUE(sawRefused);
  EXPECT_TRUE(sawDeleted);
}

}  // namespace
