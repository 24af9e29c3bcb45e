// Benchmark: posting 10,000 expiration notices in one run into a "MAIL" base with 10,000
// members, each notice going through the whole posting sequence of the run (the base and the
// subboard directory kept for the night: load, open, SaveMessage, close). Prints notices per second, the time
// per 1000 notices from the first block to the last (the cost of one posting must stay flat as
// the base fills, beyond the index chain it walks), the index chains at the end, and the peak
// memory.
//
//   posting_bench [notices] [--unpacked] [--single-node]
// notices defaults to 10000; the base packs text unless --unpacked; locking is on (NodeCount 2)
// unless --single-node.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "posting/subboards.h"
#include "tests/support/host_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string MemberName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "MEMBER %05d", i);
  return name;
}

// One notice exactly as the run mails it.
bool SendOneNotice(const std::string& to, const std::vector<std::string>& lines) {
  posting::KeepBasesOpen(true);
  posting::LoadSubboardList();
  const posting::SubboardInfo* mail = posting::FindSubboard("MAIL");
  if (mail == nullptr || !posting::OpenMessageBase("MAIL")) return false;
  std::unique_ptr<posting::MessageText> text = posting::NewMessageText();
  for (const std::string& line : lines) posting::AddTextLine(*text, line);
  uint8_t header[posting::kMessageHeaderSize] = {};
  posting::FillMessageHeader(header, "GLENTARO", to, "Your access expires in 7 days");
  bool stored = posting::SaveMessage(*text, header) != 0;
  posting::FreeMessageText(text);
  posting::CloseMessageBase();
  return stored;
}

}  // namespace

int main(int argc, char** argv) {
  int notices = 10000;
  bool pack = true;
  bool locking = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unpacked") == 0) pack = false;
    else if (std::strcmp(argv[i], "--single-node") == 0) locking = false;
    else notices = std::max(1, std::atoi(argv[i]));
  }
  const int members = 10000;

  testsupport::TempDir dir;
  testsupport::Installation inst;
  inst.directory = dir.path();
  inst.nodeCount = locking ? 2 : 1;
  // Members and users join in no particular order, as on a real board.
  std::vector<int> order(members);
  for (int i = 0; i < members; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(1994));
  testsupport::Subboard mail = testsupport::MakeSubboard("MAIL", "MSGS\\");
  mail.packText = pack;
  for (int i : order) {
    mail.members.push_back(MemberName(i));
    inst.users.push_back(testsupport::MakeUser(MemberName(i), 1 + i % 25));
  }
  inst.subboards = {mail, testsupport::MakeSubboard("PUBLIC", "MSGS\\")};
  testsupport::WriteInstallation(inst);

  hostdata::SharedFileInit();
  hostdata::HostFilesInit();
  hostdata::UserFileInit();
  posting::PostingInit();
  hostdata::SkipDelaysForTest(true);
  hostdata::LockingEnabled = locking;
  platform::PutCounted(hostdata::HostConfig + hostdata::kDataPathOfs, hostdata::kDataPathCapacity, dir.path() + "/");
  if (!hostdata::OpenUserFiles()) {
    std::fprintf(stderr, "cannot open the user files\n");
    return 1;
  }
  // The base directory is relative to the installation, as the host keeps it.
  if (chdir(dir.path().c_str()) != 0) return 1;

  const std::vector<std::string> lines = {
      "Dear member,",
      "",
      "your access to this board expires in 7 days. To keep your access, please",
      "renew your subscription with the sysop before that date.",
      "",
      "Thank you for calling, and see you soon on the board.",
      "",
      "                                             -- The sysop",
  };

  std::printf("posting %d notices into MAIL (%d members), text %s, locking %s\n", notices, members,
              pack ? "packed" : "unpacked", locking ? "on" : "off");
  std::printf("%12s %14s %14s\n", "notices", "us/notice", "notices/s");
  const int block = std::max(1, notices / 10);
  const Clock::time_point start = Clock::now();
  Clock::time_point blockStart = start;
  std::vector<double> blockMicros;
  for (int i = 0; i < notices; ++i) {
    if (!SendOneNotice(MemberName(order[i % members]), lines)) {
      std::fprintf(stderr, "notice %d was not stored\n", i + 1);
      return 1;
    }
    if ((i + 1) % block == 0 || i + 1 == notices) {
      const Clock::time_point now = Clock::now();
      const int done = (i % block) + 1;
      const double micros = std::chrono::duration<double, std::micro>(now - blockStart).count() / done;
      blockMicros.push_back(micros);
      std::printf("%6d-%-5d %14.1f %14.0f\n", i + 2 - done, i + 1, micros, 1e6 / micros);
      blockStart = now;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // The index chains a posting walks, at the end.
  const std::vector<uint8_t> hdr = testsupport::ReadFileBytes(dir.File("MSGS/MAIL.HDR"));
  size_t longest[2] = {0, 0}, total[2] = {0, 0}, used[2] = {0, 0};
  for (int index = 0; index < 2; ++index) {
    for (uint32_t bucket = 0; bucket < 1024; ++bucket) {
      uint32_t cur = platform::GetU32Le(&hdr[(index == 0 ? 140 : 4236) + 4 * bucket]);
      size_t length = 0;
      while (cur != 0 && length <= static_cast<size_t>(notices)) {
        ++length;
        cur = platform::GetU32Le(&hdr[8332 + (cur - 1) * 256 + (index == 0 ? 9 : 13)]);
      }
      longest[index] = std::max(longest[index], length);
      total[index] += length;
      used[index] += length > 0;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("total: %d notices in %.2f s, %.0f notices/s\n", notices, seconds, notices / seconds);
  std::printf("first block %.1f us/notice, last block %.1f us/notice (ratio %.2f)\n", blockMicros.front(),
              blockMicros.back(), blockMicros.back() / blockMicros.front());
  std::printf("NumberIndex: %zu buckets used, chains %.1f long on average, %zu at most\n", used[0],
              used[0] ? double(total[0]) / used[0] : 0.0, longest[0]);
  std::printf("IdIndex:     %zu buckets used, chains %.1f long on average, %zu at most\n", used[1],
              used[1] ? double(total[1]) / used[1] : 0.0, longest[1]);
  std::printf("peak memory (max RSS): %ld KiB\n", usage.ru_maxrss);
  std::printf("files: MAIL.HDR %zu bytes, MAIL.MSG %zu bytes\n", hdr.size(),
              testsupport::ReadFileBytes(dir.File("MSGS/MAIL.MSG")).size());
  hostdata::CloseUserFiles();
  if (chdir("/") != 0) return 1;
  return 0;
}
