// Test support: one of the host's nodes, adding and changing users in USER.SL2 and ALIAS.SL2
// under the host's lock rules (see host_node.h).
//
// Every read of a link is checked against the file's current record count, and every search or
// walk against the number of records it has entered: a node that followed a damaged link would
// write into somebody else's record and hide the fault the test is looking for.
#include "tests/support/host_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace testsupport {
namespace {

constexpr off_t kHeaderSize = 12;          // FileHeader; its bytes are the file's lock
constexpr uint32_t kRecordSizeOfs = 2;
constexpr uint32_t kDataStartOfs = 4;
constexpr uint32_t kFreeHeadOfs = 8;
constexpr uint32_t kRootOfs = 12;          // TreeHeader
constexpr uint32_t kCountOfs = 20;
constexpr uint32_t kTreeHeaderEnd = 24;
constexpr uint32_t kStatusOfs = 0;
constexpr uint32_t kLeftOfs = 1;
constexpr uint32_t kRightOfs = 5;
constexpr uint32_t kNextFreeOfs = 2;
constexpr uint32_t kUserNameOfs = 17;
constexpr uint32_t kAliasOfs = 43;
constexpr uint32_t kNameCapacity = 25;
constexpr uint32_t kAccessOfs = 202;
constexpr uint32_t kOwnedFrom = 100;       // the bytes ChangeUser may touch: 100..199
constexpr uint32_t kOwnedTo = 200;
constexpr uint8_t kInUse = 0x00;
constexpr uint8_t kFree = 0xFF;
constexpr uint32_t kGrowRecords = 16;      // the host grows a file 16 records at a time

uint32_t Get32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
void Put32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

// Counted-string order: unsigned bytes, a shorter prefix first.
int CompareKeys(const std::string& a, const std::string& b) {
  size_t common = std::min(a.size(), b.size());
  int c = std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string CountedString(const std::vector<uint8_t>& record, uint32_t offset) {
  size_t length = std::min<size_t>(record[offset], kNameCapacity);
  return std::string(reinterpret_cast<const char*>(record.data() + offset + 1), length);
}
void PutCounted(std::vector<uint8_t>& record, uint32_t offset, const std::string& text) {
  size_t length = std::min<size_t>(text.size(), kNameCapacity);
  record[offset] = static_cast<uint8_t>(length);
  std::memcpy(record.data() + offset + 1, text.data(), length);
}

// One record file as the node sees it during one operation: its descriptor, layout and size.
struct File {
  HostNode& node;
  int fd;
  uint16_t recordSize = 0;
  uint32_t dataStart = 0;
  uint8_t header[kTreeHeaderEnd] = {};   // FileHeader and TreeHeader as last read
  uint32_t knownCount = 0;               // the record count as last asked for

  File(HostNode& n, int d) : node(n), fd(d) {}

  bool Fail(NodeResult& result, NodeResult kind, const std::string& why) {
    result = kind;
    node.problem = why;
    return false;
  }
  bool ReadAt(void* buffer, size_t count, off_t position, NodeResult& result) {
    size_t done = 0;
    while (done < count) {
      ssize_t got = pread(fd, static_cast<uint8_t*>(buffer) + done, count - done, position + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Fail(result, NodeResult::kIoError, "short read at " + std::to_string(position));
      done += static_cast<size_t>(got);
    }
    return true;
  }
  bool WriteAt(const void* buffer, size_t count, off_t position, NodeResult& result) {
    size_t done = 0;
    while (done < count) {
      ssize_t put = pwrite(fd, static_cast<const uint8_t*>(buffer) + done, count - done,
                           position + static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return Fail(result, NodeResult::kIoError, "short write at " + std::to_string(position));
      done += static_cast<size_t>(put);
    }
    return true;
  }
  // FileHeader and TreeHeader, and the layout from them.
  bool ReadHeaders(NodeResult& result) {
    if (!ReadAt(header, sizeof header, 0, result)) return false;
    recordSize = static_cast<uint16_t>(header[kRecordSizeOfs] | header[kRecordSizeOfs + 1] << 8);
    dataStart = Get32(header + kDataStartOfs);
    if (recordSize < kAliasOfs + kNameCapacity + 1) {
      return Fail(result, NodeResult::kDamaged, "RecordSize " + std::to_string(recordSize));
    }
    if (dataStart < kTreeHeaderEnd) return Fail(result, NodeResult::kDamaged, "DataStart " + std::to_string(dataStart));
    return true;
  }
  uint32_t RecordCount() {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= static_cast<off_t>(dataStart)) return 0;
    knownCount = static_cast<uint32_t>((static_cast<uint64_t>(st.st_size) - dataStart) / recordSize);
    return knownCount;
  }
  off_t Position(uint32_t recordNo) const {
    return static_cast<off_t>(dataStart) + static_cast<off_t>(recordNo - 1) * recordSize;
  }
  bool ReadRecord(uint32_t recordNo, std::vector<uint8_t>& record, NodeResult& result) {
    // The file only grows, so the size is asked for again only when a link goes beyond it.
    if (recordNo == 0 || (recordNo > knownCount && recordNo > RecordCount())) {
      return Fail(result, NodeResult::kDamaged, "link to record " + std::to_string(recordNo) + " past the end");
    }
    record.assign(std::max<size_t>(recordSize, 256), 0);
    return ReadAt(record.data(), recordSize, Position(recordNo), result);
  }
  bool WriteField(uint32_t recordNo, uint32_t offset, const void* bytes, size_t count, NodeResult& result) {
    return WriteAt(bytes, count, Position(recordNo) + offset, result);
  }
  bool WriteHeaderField(uint32_t offset, NodeResult& result) {
    return WriteAt(header + offset, 4, offset, result);
  }
};

// The header lock: an OFD write lock on bytes 0..11, asked for again every 100 microseconds
// until node.lockWaitMs has passed.
bool Lock(File& f, NodeResult& result) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = kHeaderSize;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (fcntl(f.fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return f.Fail(result, NodeResult::kIoError, std::strerror(errno));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= f.node.lockWaitMs) {
      result = NodeResult::kBusy;
      return false;
    }
    timespec pause{0, 100 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void Unlock(File& f) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = kHeaderSize;
  while (fcntl(f.fd, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

// Where a key would be inserted: its parent and side, or the record that holds it already.
struct Place {
  uint32_t parent = 0;       // 0: the tree is empty, the key becomes the root
  bool right = false;
  uint32_t match = 0;        // the record with this key, 0 when absent
};

bool Search(File& f, uint32_t keyOffset, const std::string& key, Place& place, NodeResult& result) {
  const uint32_t count = f.RecordCount();
  uint32_t cur = Get32(f.header + kRootOfs);
  std::vector<uint8_t> record;
  for (uint32_t entered = 0; cur != 0; ++entered) {
    if (entered >= count) {
      return f.Fail(result, NodeResult::kDamaged, "search entered more records than the file holds");
    }
    if (!f.ReadRecord(cur, record, result)) return false;
    if (record[kStatusOfs] != kInUse) {
      return f.Fail(result, NodeResult::kDamaged, "record " + std::to_string(cur) + " in the tree is not in use");
    }
    int order = CompareKeys(key, CountedString(record, keyOffset));
    if (order == 0) {
      place.match = cur;
      return true;
    }
    place.parent = cur;
    place.right = order > 0;
    cur = Get32(record.data() + (order > 0 ? kRightOfs : kLeftOfs));
  }
  return true;
}

// Grows the file by kGrowRecords free records chained in ascending order, the last one pointing
// at the FreeHead just read; the records are written before the header points at them. The host
// commits in between to get past DOS's buffers; on Linux every descriptor reads the same cache.
// Points the link that led to place (its parent's Left or Right, or the root) at recordNo.
bool Relink(File& f, const Place& place, uint32_t recordNo, NodeResult& result) {
  if (place.parent == 0) {
    Put32(f.header + kRootOfs, recordNo);
    return f.WriteHeaderField(kRootOfs, result);
  }
  uint8_t link[4];
  Put32(link, recordNo);
  return f.WriteField(place.parent, place.right ? kRightOfs : kLeftOfs, link, sizeof link, result);
}

// The header's count of users, one more or one fewer.
bool AddToCount(File& f, int by, NodeResult& result) {
  Put32(f.header + kCountOfs, Get32(f.header + kCountOfs) + static_cast<uint32_t>(by));
  return f.WriteHeaderField(kCountOfs, result);
}

bool AddFreeRecords(File& f, NodeResult& result) {
  const uint32_t first = f.RecordCount() + 1;
  std::vector<uint8_t> block(static_cast<size_t>(kGrowRecords) * f.recordSize, 0);
  for (uint32_t i = 0; i < kGrowRecords; ++i) {
    uint8_t* record = block.data() + static_cast<size_t>(i) * f.recordSize;
    record[kStatusOfs] = kFree;
    Put32(record + kNextFreeOfs, i + 1 < kGrowRecords ? first + i + 1 : Get32(f.header + kFreeHeadOfs));
  }
  if (!f.WriteAt(block.data(), block.size(), f.Position(first), result)) return false;
  Put32(f.header + kFreeHeadOfs, first);
  return f.WriteHeaderField(kFreeHeadOfs, result);
}

// Takes the head of the free chain: its successor becomes FreeHead.
bool TakeFreeHead(File& f, uint32_t& recordNo, NodeResult& result) {
  recordNo = Get32(f.header + kFreeHeadOfs);
  std::vector<uint8_t> record;
  if (!f.ReadRecord(recordNo, record, result)) return false;
  if (record[kStatusOfs] != kFree) {
    return f.Fail(result, NodeResult::kDamaged, "FreeHead " + std::to_string(recordNo) + " is a record in use");
  }
  const uint8_t status = kInUse;
  if (!f.WriteField(recordNo, kStatusOfs, &status, 1, result)) return false;
  Put32(f.header + kFreeHeadOfs, Get32(record.data() + kNextFreeOfs));
  return f.WriteHeaderField(kFreeHeadOfs, result);
}

bool AllocateRecord(File& f, uint32_t& recordNo, NodeResult& result) {
  recordNo = 0;
  const bool chainWasEmpty = Get32(f.header + kFreeHeadOfs) == 0;
  if (!chainWasEmpty && !TakeFreeHead(f, recordNo, result)) return false;
  if (Get32(f.header + kFreeHeadOfs) == 0 && !AddFreeRecords(f, result)) return false;
  if (chainWasEmpty && !TakeFreeHead(f, recordNo, result)) return false;
  return true;
}

// The whole insert under the file's lock: search, allocate, write the record, link it, count it.
NodeResult Insert(HostNode& node, int fd, uint32_t keyOffset, const std::string& key, std::vector<uint8_t> record,
                  uint32_t& recordNo) {
  File f(node, fd);
  NodeResult result = NodeResult::kDone;
  if (!Lock(f, result)) return result;
  Place place;
  bool ok = f.ReadHeaders(result) && Search(f, keyOffset, key, place, result);
  if (ok && place.match != 0) {
    result = NodeResult::kDuplicate;
    ok = false;
  }
  if (ok) ok = AllocateRecord(f, recordNo, result);
  if (ok) {
    record.resize(f.recordSize, 0);
    record[kStatusOfs] = kInUse;
    Put32(record.data() + kLeftOfs, 0);
    Put32(record.data() + kRightOfs, 0);
    ok = f.WriteAt(record.data(), f.recordSize, f.Position(recordNo), result);
  }
  if (ok) ok = Relink(f, place, recordNo, result);
  if (ok) ok = AddToCount(f, 1, result);
  Unlock(f);
  return ok ? NodeResult::kDone : result;
}

// An in-order walk of USER.SL2's tree without the lock, from the first name not below from,
// bounded by the record count; visit answers whether to go on.
bool WalkUsers(File& f, const std::string& from, const std::function<bool(const std::vector<uint8_t>&)>& visit) {
  NodeResult result = NodeResult::kDone;
  if (!f.ReadHeaders(result)) return false;
  const uint32_t count = f.RecordCount();
  std::vector<uint32_t> pending;
  std::vector<uint8_t> record;
  uint32_t cur = Get32(f.header + kRootOfs);
  uint32_t entered = 0;
  while (cur != 0 || !pending.empty()) {
    while (cur != 0) {
      if (++entered > count || !f.ReadRecord(cur, record, result)) return false;
      if (CompareKeys(CountedString(record, kUserNameOfs), from) < 0) {
        cur = Get32(record.data() + kRightOfs);   // it and its left subtree lie before from
        continue;
      }
      pending.push_back(cur);
      cur = Get32(record.data() + kLeftOfs);
    }
    if (pending.empty()) break;
    uint32_t recordNo = pending.back();
    pending.pop_back();
    if (!f.ReadRecord(recordNo, record, result)) return false;
    if (!visit(record)) return true;
    cur = Get32(record.data() + kRightOfs);
  }
  return true;
}

}  // namespace

const char* NodeResultText(NodeResult result) {
  switch (result) {
    case NodeResult::kDone: return "done";
    case NodeResult::kBusy: return "lock busy";
    case NodeResult::kDuplicate: return "duplicate key";
    case NodeResult::kNotFound: return "not found";
    case NodeResult::kDamaged: return "damaged file";
    case NodeResult::kIoError: return "I/O error";
  }
  return "?";
}

bool OpenNode(HostNode& node, const std::string& dataDir) {
  CloseNode(node);
  node.userFd = open((dataDir + "/USER.SL2").c_str(), O_RDWR | O_CLOEXEC);
  node.aliasFd = open((dataDir + "/ALIAS.SL2").c_str(), O_RDWR | O_CLOEXEC);
  bool ok = node.userFd >= 0 && node.aliasFd >= 0;
  for (int fd : {node.userFd, node.aliasFd}) {
    struct stat st {};
    if (ok && (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kTreeHeaderEnd))) ok = false;
  }
  if (!ok) CloseNode(node);
  return ok;
}

void CloseNode(HostNode& node) {
  if (node.userFd >= 0) close(node.userFd);
  if (node.aliasFd >= 0) close(node.aliasFd);
  node.userFd = -1;
  node.aliasFd = -1;
}

std::array<uint8_t, 16> AccessBytes(const Access& access, hostdata::PackedDate expiration) {
  std::array<uint8_t, 16> bytes{};
  std::array<uint8_t, 4> atrb = access.atrbBytes ? *access.atrbBytes : AtrbBytes(access.atrb);
  std::copy(atrb.begin(), atrb.end(), bytes.begin());
  Put16(bytes.data() + 4, static_cast<uint16_t>(access.msg));
  Put16(bytes.data() + 6, static_cast<uint16_t>(access.file));
  bytes[8] = access.ratio;
  Put16(bytes.data() + 9, static_cast<uint16_t>(access.time));
  Put16(bytes.data() + 11, static_cast<uint16_t>(access.sessn));
  bytes[13] = expiration.year;
  bytes[14] = expiration.month;
  bytes[15] = expiration.day;
  return bytes;
}

NodeUser MakeNodeUser(const std::string& name, const std::string& alias, const std::array<uint8_t, 16>& access,
                      uint16_t recordSize) {
  NodeUser user;
  user.name = name.substr(0, kNameCapacity);
  user.alias = alias.substr(0, kNameCapacity);
  // Host-owned bytes from the name, different for every user and never zero.
  uint32_t seed = 2166136261u;
  for (unsigned char c : user.name) seed = (seed ^ c) * 16777619u;
  user.record.assign(std::max<uint16_t>(recordSize, kAccessOfs + 16), 0);
  for (size_t i = 0; i < user.record.size(); ++i) {
    user.record[i] = static_cast<uint8_t>((seed >> (i % 24)) + i * 37u) | 1u;
  }
  user.record[kStatusOfs] = kInUse;
  Put32(user.record.data() + kLeftOfs, 0);
  Put32(user.record.data() + kRightOfs, 0);
  PutCounted(user.record, kUserNameOfs, user.name);
  PutCounted(user.record, kAliasOfs, user.alias);
  std::copy(access.begin(), access.end(), user.record.begin() + kAccessOfs);
  return user;
}

NodeResult AddUser(HostNode& node, const NodeUser& user, AddProgress& progress) {
  if (progress.userRecord == 0) {
    NodeResult result = Insert(node, node.userFd, kUserNameOfs, user.name, user.record, progress.userRecord);
    if (result != NodeResult::kDone) {
      progress.userRecord = 0;
      return result;
    }
  }
  if (user.alias.empty() || progress.aliasRecord != 0) return NodeResult::kDone;
  std::vector<uint8_t> alias(256, 0);
  PutCounted(alias, kUserNameOfs, user.name);
  PutCounted(alias, kAliasOfs, user.alias);
  NodeResult result = Insert(node, node.aliasFd, kAliasOfs, user.alias, alias, progress.aliasRecord);
  if (result != NodeResult::kDone) progress.aliasRecord = 0;
  return result;
}

// With the file locked: reads its headers and finds the user of this name (kNotFound when there
// is none).
bool FindUser(File& f, const std::string& name, Place& place, NodeResult& result) {
  if (!f.ReadHeaders(result) || !Search(f, kUserNameOfs, name.substr(0, kNameCapacity), place, result)) return false;
  if (place.match == 0) {
    result = NodeResult::kNotFound;
    return false;
  }
  return true;
}

NodeResult UnlinkUser(HostNode& node, const std::string& name, uint32_t& recordNo) {
  recordNo = 0;
  File f(node, node.userFd);
  NodeResult result = NodeResult::kDone;
  if (!Lock(f, result)) return result;
  Place place;
  bool ok = FindUser(f, name, place, result);
  std::vector<uint8_t> x;
  if (ok) ok = f.ReadRecord(place.match, x, result);
  uint32_t replacement = 0;
  if (ok) {
    const uint32_t l = Get32(x.data() + kLeftOfs);
    const uint32_t r = Get32(x.data() + kRightOfs);
    if (l == 0 || r == 0) {
      replacement = l != 0 ? l : r;
    } else {
      // The in-order predecessor y, the rightmost record under l, with its parent yp.
      uint32_t y = l;
      uint32_t yp = place.match;
      std::vector<uint8_t> yRecord;
      ok = f.ReadRecord(y, yRecord, result);
      for (uint32_t steps = 0; ok && Get32(yRecord.data() + kRightOfs) != 0; ++steps) {
        if (steps >= f.knownCount) {
          ok = f.Fail(result, NodeResult::kDamaged, "predecessor search loops");
          break;
        }
        yp = y;
        y = Get32(yRecord.data() + kRightOfs);
        ok = f.ReadRecord(y, yRecord, result);
      }
      uint8_t link[4];
      if (ok && yp != place.match) {
        std::memcpy(link, yRecord.data() + kLeftOfs, 4);
        ok = f.WriteField(yp, kRightOfs, link, 4, result);
      }
      if (ok) {
        Put32(link, r);
        ok = f.WriteField(y, kRightOfs, link, 4, result);
      }
      if (ok && y != l) {
        Put32(link, l);
        ok = f.WriteField(y, kLeftOfs, link, 4, result);
      }
      replacement = y;
    }
  }
  if (ok) ok = Relink(f, place, replacement, result);
  if (ok) ok = AddToCount(f, -1, result);
  Unlock(f);
  if (ok) recordNo = place.match;
  return ok ? NodeResult::kDone : result;
}

NodeResult FreeUserRecord(HostNode& node, uint32_t recordNo) {
  File f(node, node.userFd);
  NodeResult result = NodeResult::kDone;
  if (!Lock(f, result)) return result;
  std::vector<uint8_t> record;
  bool ok = f.ReadHeaders(result) && f.ReadRecord(recordNo, record, result);
  if (ok && record[kStatusOfs] != kInUse) ok = f.Fail(result, NodeResult::kDamaged, "freeing a free record");
  if (ok) {
    uint8_t prefix[6] = {kFree, record[1]};
    Put32(prefix + kNextFreeOfs, Get32(f.header + kFreeHeadOfs));
    Put32(f.header + kFreeHeadOfs, recordNo);
    ok = f.WriteHeaderField(kFreeHeadOfs, result) && f.WriteField(recordNo, kStatusOfs, prefix, sizeof prefix, result);
  }
  Unlock(f);
  return ok ? NodeResult::kDone : result;
}

NodeResult DeleteUser(HostNode& node, const std::string& name) {
  uint32_t recordNo = 0;
  NodeResult result = UnlinkUser(node, name, recordNo);
  return result == NodeResult::kDone ? FreeUserRecord(node, recordNo) : result;
}

NodeResult ChangeUser(HostNode& node, const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes) {
  File f(node, node.userFd);
  NodeResult result = NodeResult::kDone;
  if (offset < kOwnedFrom || offset + bytes.size() > kOwnedTo) {
    f.Fail(result, NodeResult::kIoError, "ChangeUser may change bytes 100..199 only");
    return result;
  }
  if (!Lock(f, result)) return result;
  Place place;
  bool ok = FindUser(f, name, place, result);
  if (ok) ok = f.WriteField(place.match, offset, bytes.data(), bytes.size(), result);
  Unlock(f);
  return ok ? NodeResult::kDone : result;
}

std::vector<std::string> PendingUsers(HostNode& node, const std::function<bool(const std::vector<uint8_t>&)>& pending,
                                      size_t limit, const std::string& from) {
  std::vector<std::string> names;
  if (limit == 0) return names;
  File f(node, node.userFd);
  WalkUsers(f, from, [&](const std::vector<uint8_t>& record) {
    if (record[kStatusOfs] == kInUse && pending(record)) names.push_back(CountedString(record, kUserNameOfs));
    return names.size() < limit;
  });
  return names;
}

std::string NameJustAfter(const std::string& name, const std::string& tag) { return name + tag; }

std::string NameJustBefore(const std::string& name, const std::string& tag) {
  if (name.empty()) return tag;
  return name.substr(0, name.size() - 1) + static_cast<char>(name.back() - 1) + tag;
}

std::string ChildName(HostNode& node, const std::string& parent, const std::string& tag) {
  File f(node, node.userFd);
  NodeResult result = NodeResult::kDone;
  Place at;
  if (parent.empty() || !f.ReadHeaders(result) || !Search(f, kUserNameOfs, parent, at, result) || at.match == 0) {
    return "";
  }
  for (const std::string& name : {NameJustAfter(parent, tag), NameJustBefore(parent, tag)}) {
    Place place;
    if (name.size() <= kNameCapacity && Search(f, kUserNameOfs, name, place, result) && place.match == 0 &&
        place.parent == at.match) {
      return name;
    }
  }
  return "";
}

}  // namespace testsupport
