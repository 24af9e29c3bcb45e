// Shared by the posting tests: an installation in a temporary directory with the host's layers
// started as the run starts them, and an independent reader of a message base that checks
// every index chain, the base list, the mail chains and the text chains.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/dos_file.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "posting/subboards.h"
#include "tests/support/host_writer.h"
#include "tests/support/lock_holder.h"

namespace postingtest {

inline uint32_t U32(const std::vector<uint8_t>& b, size_t at) { return platform::GetU32Le(b.data() + at); }
inline int32_t I32(const std::vector<uint8_t>& b, size_t at) { return platform::GetI32Le(b.data() + at); }

inline uint8_t FixedR() { return 5; }

// One header record as the checker saw it.
struct Header {
  uint32_t record = 0;
  int32_t number = 0;
  int32_t id = 0;
  std::string toName;
  std::string subject;
  std::string text;   // the text stream read back from .MSG
};

struct BaseCheck {
  bool valid = true;
  std::string problem;
  std::vector<Header> headers;                     // the indexed headers, by record number
  std::vector<int32_t> baseList;                   // numbers from FirstNumber on
  std::map<std::string, std::vector<int32_t>> mail;  // member name -> numbers of its chain
  uint32_t leakedHeaders = 0;                      // records in use that no index reaches
  std::set<uint32_t> textRecords;                  // the .MSG records the messages' texts use
};

// Reads the text chain from first: the stream, or a problem.
inline bool ReadTextChain(const std::vector<uint8_t>& msg, uint32_t first, std::string& stream,
                          std::set<uint32_t>& usedRecords, std::string& problem) {
  auto bad = [&](const char* why) {
    problem = why;
    return false;
  };
  const uint32_t size = platform::GetU16Le(msg.data() + 2);
  const uint32_t start = U32(msg, 4);
  const uint32_t count = (static_cast<uint32_t>(msg.size()) - start) / size;
  for (uint32_t cur = first; cur != 0;) {
    if (cur > count) return bad("text link past the end");
    if (!usedRecords.insert(cur).second) return bad("text record used twice");
    size_t at = start + (cur - 1) * size;
    if (msg[at] != 1) return bad("text record not in use");
    uint8_t length = msg[at + 1];
    if (length > 250) return bad("text piece too long");
    uint32_t next = U32(msg, at + 252);
    if (next != 0 && length != 250) return bad("short piece before the last");
    if (length == 0) return bad("empty text piece");
    stream.append(reinterpret_cast<const char*>(msg.data() + at + 2), length);
    cur = next;
  }
  return true;
}

// Walks the free chain of a record file (bytes): every record on it whole, marked free, met
// once, and none of used. Answers the problem, "" when sound.
inline std::string CheckFreeList(const std::vector<uint8_t>& file, const std::set<uint32_t>& used) {
  const uint32_t size = platform::GetU16Le(file.data() + 2);
  const uint32_t start = U32(file, 4);
  const uint32_t count = (static_cast<uint32_t>(file.size()) - start) / size;
  std::set<uint32_t> seen;
  for (uint32_t cur = U32(file, 8); cur != 0; cur = U32(file, start + (cur - 1) * size + 2)) {
    if (cur > count) return "free chain past the last whole record";
    if (!seen.insert(cur).second) return "free chain loops";
    if (file[start + (cur - 1) * size] != 0xFF) return "record both in use and on the free chain";
    if (used.count(cur)) return "record of a message on the free chain";
  }
  return "";
}

// Checks the base <stem>.HDR/.MSG/.MBR as the host's readers would walk it. The messages are the
// headers the indexes reach; a record in use that no index reaches is leaked space (a posting
// stopped before it entered the header), which is allowed.
inline BaseCheck CheckBase(const std::string& stem) {
  BaseCheck check;
  auto fail = [&](const std::string& why) {
    if (check.valid) check.problem = why;
    check.valid = false;
  };
  const std::vector<uint8_t> hdr = testsupport::ReadFileBytes(stem + ".HDR");
  const std::vector<uint8_t> msg = testsupport::ReadFileBytes(stem + ".MSG");
  const std::string mbrPath = stem + ".MBR";
  if (hdr.size() < 8332 || msg.size() < 12) {
    fail("files missing");
    return check;
  }
  const uint32_t size = platform::GetU16Le(hdr.data() + 2);
  const uint32_t start = U32(hdr, 4);
  const uint32_t count = (static_cast<uint32_t>(hdr.size()) - start) / size;
  auto at = [&](uint32_t record) { return start + (record - 1) * size; };

  // Both indexes: every link to a whole record in use, each record once, in its bucket, chains
  // strictly descending, and both indexes reaching the same headers.
  std::set<uint32_t> indexed[2];
  for (int index = 0; index < 2; ++index) {
    std::set<int32_t> keys;
    for (uint32_t bucket = 0; bucket < 1024; ++bucket) {
      uint32_t cur = U32(hdr, (index == 0 ? 140 : 4236) + 4 * bucket);
      int64_t last = INT64_MAX;
      while (cur != 0) {
        if (cur > count || hdr[at(cur)] != 0) {
          fail("index link to a record not in use");
          break;
        }
        if (!indexed[index].insert(cur).second) {
          fail("record twice in an index");
          break;
        }
        int32_t key = I32(hdr, at(cur) + (index == 0 ? 1 : 5));
        if (static_cast<uint32_t>(key) % 1024 != bucket) fail("key in the wrong bucket");
        if (key >= last) fail("chain not descending");
        if (!keys.insert(key).second) fail("key twice in an index");
        last = key;
        cur = U32(hdr, at(cur) + (index == 0 ? 9 : 13));
      }
    }
  }
  if (indexed[0] != indexed[1]) fail("a header in one index only");

  std::map<uint32_t, size_t> byRecord;   // record -> index into headers
  std::map<int32_t, uint32_t> byNumber;  // number -> record
  std::set<uint32_t>& textRecords = check.textRecords;
  for (uint32_t r = 1; r <= count; ++r) {
    if (hdr[at(r)] != 0) continue;
    if (!indexed[0].count(r) && !indexed[1].count(r)) {
      ++check.leakedHeaders;
      continue;
    }
    Header h;
    h.record = r;
    h.number = I32(hdr, at(r) + 1);
    h.id = I32(hdr, at(r) + 5);
    h.toName = testsupport::CountedAt(std::vector<uint8_t>(hdr.begin() + at(r), hdr.begin() + at(r) + size), 51);
    h.subject = testsupport::CountedAt(std::vector<uint8_t>(hdr.begin() + at(r), hdr.begin() + at(r) + size), 81, 40);
    std::string problem;
    if (!ReadTextChain(msg, U32(hdr, at(r) + 17), h.text, textRecords, problem)) fail(problem);
    if (byNumber.count(h.number)) fail("number given twice: " + std::to_string(h.number));
    byNumber[h.number] = r;
    byRecord[r] = check.headers.size();
    check.headers.push_back(h);
  }

  // The free chains of .HDR and .MSG hold no record a message uses.
  std::string freeProblem = CheckFreeList(hdr, indexed[0]);
  if (!freeProblem.empty()) fail(".HDR: " + freeProblem);
  freeProblem = CheckFreeList(msg, textRecords);
  if (!freeProblem.empty()) fail(".MSG: " + freeProblem);

  // The base list.
  const uint8_t* base = hdr.data() + 12;
  const int32_t messageCount = platform::GetI32Le(base + 83);
  const int32_t high = platform::GetI32Le(base + 87);
  const int32_t firstNumber = platform::GetI32Le(base + 91);
  const int32_t lastNumber = platform::GetI32Le(base + 95);
  if (messageCount != static_cast<int32_t>(check.headers.size())) fail("MessageCount wrong");
  if (!check.headers.empty() && high < byNumber.rbegin()->first) fail("HighNumber below a number");
  int32_t prev = 0;
  for (int32_t number = firstNumber; number != 0;) {
    if (!byNumber.count(number) || check.baseList.size() > check.headers.size()) {
      fail("base list broken");
      break;
    }
    uint32_t r = byNumber[number];
    if (I32(hdr, at(r) + 198) != prev) fail("PrevNumber wrong");
    check.baseList.push_back(number);
    int32_t next = I32(hdr, at(r) + 202);
    uint32_t nextRecord = U32(hdr, at(r) + 236);
    if (next != 0 && (!byNumber.count(next) || byNumber[next] != nextRecord)) fail("NextRecord wrong");
    if (next == 0 && number != lastNumber) fail("LastNumber wrong");
    prev = number;
    number = next;
  }
  if (check.baseList.size() != check.headers.size()) fail("base list misses messages");

  // Mail chains of every member.
  testsupport::TreeCheck members = testsupport::CheckTree(mbrPath, 17);
  if (!members.valid) fail("member tree: " + members.problem);
  for (size_t i = 0; i < members.records.size(); ++i) {
    std::vector<uint8_t> member = testsupport::ReadRecordBytes(mbrPath, members.records[i]);
    int32_t firstMail = I32(member, 53);
    int32_t lastMail = I32(member, 57);
    std::vector<int32_t>& chain = check.mail[members.keys[i]];
    int32_t prevMail = 0;
    for (int32_t number = firstMail; number != 0;) {
      if (!byNumber.count(number) || chain.size() > check.headers.size()) {
        fail("mail chain broken");
        break;
      }
      uint32_t r = byNumber[number];
      if (I32(hdr, at(r) + 226) != prevMail) fail("PrevMail wrong");
      chain.push_back(number);
      int32_t next = I32(hdr, at(r) + 230);
      if (next != 0 && (!byNumber.count(next) || byNumber[next] != U32(hdr, at(r) + 240))) fail("NextMailRecord wrong");
      if (next == 0 && number != lastMail) fail("LastMail wrong");
      prevMail = number;
      number = next;
    }
  }
  return check;
}

// Bytes of a file that must be equal outside the listed [from, to) ranges.
struct Range {
  size_t from, to;
};
inline ::testing::AssertionResult SameExcept(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                             const std::vector<Range>& changed, size_t compareUpTo) {
  if (after.size() < compareUpTo || before.size() < compareUpTo)
    return ::testing::AssertionFailure() << "file shorter than " << compareUpTo;
  for (size_t i = 0; i < compareUpTo; ++i) {
    bool allowed = false;
    for (const Range& r : changed) allowed = allowed || (i >= r.from && i < r.to);
    if (!allowed && before[i] != after[i])
      return ::testing::AssertionFailure() << "byte " << i << " changed from " << int(before[i]) << " to "
                                           << int(after[i]);
  }
  return ::testing::AssertionSuccess();
}

using testsupport::LockHolder;

// The host's layers started as the run starts them, over an installation in a temp directory.
// Subboards keep their bases in <dir>/MSGS/.
class PostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostdata::SharedFileInit();
    hostdata::HostFilesInit();
    hostdata::UserFileInit();
    posting::PostingInit();
    hostdata::SkipDelaysForTest(true);   // no waiting between lock attempts
    posting::SetIdRandomSource(FixedR);
    static const platform::DosDate kDate = {2026, 12, 21};
    static const platform::DosTime kTime = {10, 30, 0, 0};
    platform::SetFixedDateTime(&kDate, &kTime);
    inst.directory = dir.path();
  }
  void TearDown() override {
    posting::CloseMessageBase();
    posting::FreeSubboardList();
    hostdata::CloseUserFiles();
    hostdata::LockingEnabled = false;
    hostdata::SkipDelaysForTest(false);
    posting::SetIdRandomSource(nullptr);
    platform::SetFixedDateTime(nullptr, nullptr);
  }

  std::string BaseDir() const { return dir.path() + "/MSGS/"; }
  testsupport::Subboard& AddBoard(const std::string& name, const std::vector<std::string>& members = {}) {
    inst.subboards.push_back(testsupport::MakeSubboard(name, BaseDir(), members));
    return inst.subboards.back();
  }
  std::string Stem(const std::string& name) const { return BaseDir() + name; }

  // Writes the installation, points DataPath at it, opens the user files, loads the subboards.
  void Install() {
    testsupport::WriteInstallation(inst);
    platform::PutCounted(hostdata::HostConfig + hostdata::kDataPathOfs, hostdata::kDataPathCapacity,
                         dir.path() + "/");
    ASSERT_TRUE(hostdata::OpenUserFiles());
    posting::LoadSubboardList();
  }

  // Posts one message in the open base; the header as stored comes back in header.
  uint32_t Post(const std::string& to, const std::vector<std::string>& lines, const std::string& subject = "Notice",
                std::vector<uint8_t>* stored = nullptr) {
    std::unique_ptr<posting::MessageText> text = posting::NewMessageText();
    for (const std::string& line : lines) posting::AddTextLine(*text, line);
    std::vector<uint8_t> header(posting::kMessageHeaderSize, 0);
    posting::FillMessageHeader(header.data(), "GLENTARO", to, subject);
    uint32_t recordNo = posting::SaveMessage(*text, header.data());
    posting::FreeMessageText(text);
    if (stored) *stored = header;
    return recordNo;
  }

  testsupport::TempDir dir;
  testsupport::Installation inst;
};

}  // namespace postingtest
