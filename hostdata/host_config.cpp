// Finding, checking and reading the host's CONFIG.SL2, and opening and growing NODES.SL2.
//
// CONFIG.SL2 is looked for in the current directory first, then in the directory named by the
// environment variable "SLBBS". Its size and ConfigVersion must be the ones this system knows;
// otherwise it is refused, the program's failure: the operator is told to run the host's CONFIG
// program and the driver ends with exit code 1. NODES.SL2 is looked for in DataPath first, then where CONFIG.SL2 was found, and
// gets a zero record for every configured node it lacks. Neither file is ever written otherwise.
//
// "SLBBS" is taken whole: on Linux it may name a directory with a long path, and cutting it
// would name a different one.
#include "hostdata/host_config.h"

#include <cstring>

#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "platform/bytes.h"
#include "platform/dos_file.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen.h"

namespace hostdata {

uint8_t HostConfig[kHostConfigSize] = {};
std::string ConfigDir;

namespace {

const char kConfigName[] = "CONFIG.SL2";
const char kNodesName[] = "NODES.SL2";

SharedFile ConfigFile;
SharedFile NodesFile;
bool ConfigOpen = false;
bool NodesOpen = false;
uint8_t NodeRecord[kNodeRecordSize] = {};

int16_t ConfigVersionCopy = 0;
int16_t NodeNumberCopy = 0;
int16_t NodeCountCopy = 0;

// The directory search of DOS for normal, read-only and archive files: a directory does not
// count. Answers the size the search reports; present says that something of that name is
// there all the same (a directory), whose reason then is the one to show.
bool FindConfig(const std::string& path, uint32_t& size, bool& present) {
  platform::FileAttributes attributes;
  present = false;
  if (platform::GetAttributes(path, attributes) != 0) {
    OpenFailure = platform::LastFileFailure();
    return false;
  }
  if (!attributes.exists || attributes.directory) {
    present = attributes.exists;
    NoteOpenFailure(path, platform::DosError::kFileNotFound, "it is a directory");
    return false;
  }
  size = attributes.size;
  return true;
}

// A CONFIG.SL2 of another version than ours: refused as a whole, which ends the program.
void VersionMismatch() {
  platform::Failure failure;
  failure.kind = platform::FailureKind::kRefused;
  failure.file = platform::DescribePath(ConfigDir + kConfigName, 0, "of another version");
  failure.what = "Version mismatch";
  platform::NoteFailure(failure);
}

bool OpenPlain(SharedFile& f, const std::string& path) {
  f.path = path;
  if (platform::OpenFile(path, f.handle) != 0) {
    f.handle = platform::kNoHandle;
    OpenFailure = platform::LastFileFailure();
    return false;
  }
  f.IsOpen = true;
  f.LockDepth = 0;
  return true;
}

void ClosePlain(SharedFile& f) {
  platform::CloseFile(f.handle);
  f.IsOpen = false;
}

// False for a CONFIG.SL2 of another version (VersionMismatch) or one that could not be read,
// both the program's failure.
bool ReadConfig() {
  std::memset(HostConfig, 0, sizeof HostConfig);
  uint32_t moved = 0;
  uint16_t code = platform::ReadAt(ConfigFile.handle, HostConfig, 0, kHostConfigSize, moved);
  if (code == 0 && moved < kHostConfigSize) code = kShortRead;
  if (code != 0) {
    platform::NoteFailure(platform::IoError(code, "reading " + ConfigFile.path));
    return false;
  }
  ConfigVersionCopy = platform::GetI16Le(HostConfig + kConfigVersionOfs);
  NodeNumberCopy = platform::GetI16Le(HostConfig + kNodeNumberOfs);
  NodeCountCopy = platform::GetI16Le(HostConfig + kNodeCountOfs);
  LockingEnabled = NodeCountCopy > 1;
  DelayMethod = HostConfig[kTimerMethodOfs];
  if (ConfigVersionCopy >= 200) return true;
  VersionMismatch();
  return false;
}

// Opens NODES.SL2 and makes it hold records 0..NodeCount, then reads record NodeNumber.
bool OpenNodes() {
  if (!OpenPlain(NodesFile, DataPath() + kNodesName)) {
    // The reason given is DataPath's, where the host keeps the file; where CONFIG.SL2 lies is
    // only the second place looked in.
    const platform::FileFailure first = OpenFailure;
    if (!OpenPlain(NodesFile, ConfigDir + kNodesName)) {
      OpenFailure = first;
      return false;
    }
  }
  NodesOpen = true;
  uint32_t size = 0;
  uint16_t code = platform::FileSize(NodesFile.handle, size);
  if (code != 0) {
    ReportFileError(NodesFile, "READ", code);
    return false;
  }
  int32_t records = static_cast<int32_t>(size / kNodeRecordSize);
  uint32_t position = static_cast<uint32_t>(static_cast<int32_t>(NodeNumberCopy)) * kNodeRecordSize;
  if (platform::WritesRefused()) {
    // A dry run leaves the file as it is; nothing reads the node record later on.
    if (static_cast<uint64_t>(position) + kNodeRecordSize > size) return true;
    return ReadBlock(NodesFile, NodeRecord, position, kNodeRecordSize);
  }
  static const uint8_t kZeroRecord[kNodeRecordSize] = {};
  for (int32_t node = records; node <= NodeCountCopy; ++node) {
    WriteBlock(NodesFile, kZeroRecord, static_cast<uint32_t>(node) * kNodeRecordSize, kNodeRecordSize);
  }
  return ReadBlock(NodesFile, NodeRecord, position, kNodeRecordSize);
}

}  // namespace

void HostFilesInit() {
  ConfigOpen = false;
  NodesOpen = false;
  ConfigFile = SharedFile{};
  NodesFile = SharedFile{};
  ConfigDir.clear();
  std::memset(HostConfig, 0, sizeof HostConfig);
  std::memset(NodeRecord, 0, sizeof NodeRecord);
  ConfigVersionCopy = NodeNumberCopy = NodeCountCopy = 0;
}

void AddBackslash(std::string& dir) {
  if (dir.empty()) return;
  char last = dir.back();
  if (last == ':' || last == '\\' || last == '/') return;
  // A Linux directory gets a Linux separator; a DOS directory a backslash.
  dir += dir.front() == '/' ? '/' : '\\';
}

bool OpenHostFiles(int flags) {
  bool ok = true;
  if (flags & 1) {
    AddBackslash(ConfigDir);
    uint32_t size = 0;
    bool present = false;
    bool found = FindConfig(ConfigDir + kConfigName, size, present);
    if (!found && ConfigDir.empty()) {
      ConfigDir = platform::GetEnv("SLBBS");
      AddBackslash(ConfigDir);
      if (ConfigDir.empty()) {
        // A directory of that name here keeps its own reason: it is what the sysop must move.
        if (!present) {
          NoteOpenFailure(kConfigName, platform::DosError::kFileNotFound,
                          "not in the current directory, and SLBBS names no other");
        }
      } else {
        found = FindConfig(ConfigDir + kConfigName, size, present);
      }
    }
    if (!found) {
      ok = false;
    } else {
      if (size != kHostConfigSize) {
        VersionMismatch();
        ok = false;
      } else if (OpenPlain(ConfigFile, ConfigDir + kConfigName)) {
        ConfigOpen = true;
      } else {
        ok = false;
      }
    }
    if (ok) ok = ReadConfig();
  }
  if (ok && (flags & 2)) ok = OpenNodes();
  if (!ok) CloseHostFiles();
  return ok;
}

void CloseHostFiles() {
  if (ConfigOpen) ClosePlain(ConfigFile);
  if (NodesOpen) ClosePlain(NodesFile);
  ConfigOpen = false;
  NodesOpen = false;
}

int16_t NodeNumber() { return NodeNumberCopy; }
int16_t NodeCount() { return NodeCountCopy; }
int16_t ConfigVersion() { return ConfigVersionCopy; }
std::string DataPath() { return platform::GetCounted(HostConfig + kDataPathOfs, kDataPathCapacity); }
uint8_t DateStyle() { return HostConfig[kDateStyleOfs]; }
uint8_t TimerMethod() { return HostConfig[kTimerMethodOfs]; }
uint8_t HostColour(uint32_t offset) {
  return offset < kHostConfigSize ? HostConfig[offset] : 0;
}

const uint8_t* AccessDefinition(int definition) {
  if (definition < 1 || definition > kDefinitionCount) return nullptr;
  return HostConfig + kAccessDefinitionBase + kAccessDefinitionSize * static_cast<uint32_t>(definition);
}

std::string DefinitionName(int definition) {
  const uint8_t* def = AccessDefinition(definition);
  return def ? platform::GetCounted(def + kDefNameOfs, kDefNameCapacity) : std::string();
}

int16_t DefinitionDays(int definition) {
  const uint8_t* def = AccessDefinition(definition);
  return def ? platform::GetI16Le(def + kDefDaysOfs) : 0;
}

}  // namespace hostdata
