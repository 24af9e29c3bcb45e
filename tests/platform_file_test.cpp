// Tests of the DOS file layer: path mapping, error codes, reads and writes, locks between handles
// and between processes, and fault injection.
#include "platform/dos_file.h"
#include "tests/support/host_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace platform;
namespace fs = std::filesystem;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

using testsupport::ReadFileText;

// A scratch directory that is also the current directory, with drive C: mapped to root/c:
//   c/BBS/user.sl2        (lower-case name, as a DOS emulator may keep it)
//   c/bbs2/Msgs/MAIL.HDR
//   c/ro.dat              (read-only)
class DosFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/glentaro_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    oldCwd = fs::current_path();
    fs::create_directories(root + "/c/BBS");
    fs::create_directories(root + "/c/bbs2/Msgs");
    WriteText(root + "/c/BBS/user.sl2", "0123456789");
    WriteText(root + "/c/bbs2/Msgs/MAIL.HDR", "hdr");
    WriteText(root + "/c/ro.dat", "keep");
    chmod((root + "/c/ro.dat").c_str(), 0444);
    setenv("GLENTARO_DRIVE_C", (root + "/c").c_str(), 1);
    unsetenv("GLENTARO_DRIVE_Q");
    fs::current_path(root + "/c");
    ClearFaults();
  }
  void TearDown() override {
    ClearFaults();
    fs::current_path(oldCwd);
    unsetenv("GLENTARO_DRIVE_C");
    fs::remove_all(root);
  }
  std::string C(const std::string& rest) { return root + "/c/" + rest; }

  std::string root;
  fs::path oldCwd;
};

TEST_F(DosFileTest, ResolvesDosPaths) {
  struct Case {
    std::string dosPath;
    std::string expected;  // "" with ok false: not found
  };
  const std::vector<Case> cases = {
      {"C:\\BBS\\USER.SL2", C("BBS/user.sl2")},       // lower-case file by upper-case name
      {"c:\\bbs\\User.Sl2", C("BBS/user.sl2")},       // lower-case drive letter and directory
      {"C:/BBS/USER.SL2", C("BBS/user.sl2")},         // slash as separator
      {"C:BBS\\USER.SL2", C("BBS/user.sl2")},         // X:NAME relative to the drive's directory
      {"C:\\BBS2\\MSGS\\mail.hdr", C("bbs2/Msgs/MAIL.HDR")},  // nested, every level
      {"C:\\BBS\\NewFile.Dat", C("BBS/NewFile.Dat")},  // not there: kept as given
      {"C:\\NoDir\\New.Dat", C("NoDir/New.Dat")},
      {"C:\\BBS\\", C("BBS")},
      {"C:", root + "/c"},
      {"BBS\\USER.SL2", "BBS/user.sl2"},              // no drive: from the current directory
      {"USER.SL2", "USER.SL2"},
      {root + "/c/bbs/USER.SL2", C("BBS/user.sl2")},  // a Linux path, components found alike
      {root + "/c/BBS/user.sl2", C("BBS/user.sl2")},
  };
  for (const Case& c : cases) {
    std::string linuxPath;
    uint16_t error = 99;
    EXPECT_TRUE(ResolvePath(c.dosPath, linuxPath, error)) << c.dosPath;
    EXPECT_EQ(error, 0) << c.dosPath;
    EXPECT_EQ(linuxPath, c.expected) << c.dosPath;
  }
  std::string linuxPath;
  uint16_t error = 0;
  EXPECT_FALSE(ResolvePath("Q:\\BBS\\USER.SL2", linuxPath, error));
  EXPECT_EQ(error, DosError::kPathNotFound);
  setenv("GLENTARO_DRIVE_Q", "", 1);
  EXPECT_FALSE(ResolvePath("Q:USER.SL2", linuxPath, error));
  EXPECT_EQ(error, DosError::kPathNotFound);
}

TEST_F(DosFileTest, CreateKeepsTheGivenNameUnlessOneMatches) {
  Handle h = kNoHandle;
  ASSERT_EQ(CreateFile("C:\\bbs\\NewFile.Dat", h), 0);
  CloseFile(h);
  EXPECT_EQ(h, kNoHandle);
  EXPECT_TRUE(fs::exists(C("BBS/NewFile.Dat")));

  // An existing file found ignoring case is the one created over, not a second one beside it.
  ASSERT_EQ(CreateFile("C:\\BBS\\USER.SL2", h), 0);
  CloseFile(h);
  EXPECT_FALSE(fs::exists(C("BBS/USER.SL2")));
  EXPECT_EQ(fs::file_size(C("BBS/user.sl2")), 0u);

  WriteText(C("BBS/user.sl2"), "data");
  EXPECT_EQ(CreateNewFile("C:\\BBS\\USER.SL2", h), DosError::kFileExists);
  EXPECT_EQ(h, kNoHandle);
  EXPECT_EQ(ReadFileText(C("BBS/user.sl2")), "data");
  ASSERT_EQ(CreateNewFile("C:\\BBS\\FRESH.TXT", h), 0);
  CloseFile(h);
  EXPECT_TRUE(fs::exists(C("BBS/FRESH.TXT")));
}

TEST_F(DosFileTest, FailuresAnswerDosCodes) {
  fs::create_directories(C("empty"));
  Handle h = kNoHandle;
  struct Case {
    const char* what;
    std::function<uint16_t()> call;
    uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"open missing file", [&] { return OpenFile("C:\\BBS\\NONE.SL2", h); }, 2},
      {"open in missing dir", [&] { return OpenFile("C:\\NODIR\\USER.SL2", h); }, 3},
      {"open unmapped drive", [&] { return OpenFile("Q:\\USER.SL2", h); }, 3},
      {"open read-only r/w", [&] { return OpenFile("C:\\RO.DAT", h); }, 5},
      {"open directory", [&] { return OpenFile("C:\\BBS", h); }, 5},
      {"open directory r/o", [&] { return OpenFileReadOnly("C:\\BBS", h); }, 5},
      {"read-only open missing", [&] { return OpenFileReadOnly("NONE.SL2", h); }, 2},
      {"create over read-only", [&] { return CreateFile("C:\\RO.DAT", h); }, 5},
      {"create over directory", [&] { return CreateFile("C:\\BBS", h); }, 5},
      {"create in missing dir", [&] { return CreateFile("C:\\NODIR\\X.DAT", h); }, 3},
      {"create on unmapped drive", [&] { return CreateNewFile("Q:X.DAT", h); }, 3},
      {"erase missing", [] { return EraseFile("C:\\BBS\\NONE.SL2"); }, 2},
      {"erase read-only", [] { return EraseFile("C:\\RO.DAT"); }, 5},
      {"erase directory", [] { return EraseFile("C:\\EMPTY"); }, 5},
      {"rename missing", [] { return RenameFile("C:\\NONE", "C:\\OTHER"); }, 2},
  };
  for (const Case& c : cases) {
    h = kNoHandle;
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(h, kNoHandle) << c.what;
  }
  EXPECT_EQ(ReadFileText(C("ro.dat")), "keep");
  EXPECT_TRUE(fs::is_directory(C("empty")));

  ASSERT_EQ(OpenFileReadOnly("C:\\RO.DAT", h), 0);
  uint32_t moved = 0;
  EXPECT_NE(WriteAt(h, "x", 0, 1, moved), 0);
  CloseFile(h);

  // Calls on a closed handle.
  uint8_t byte = 0;
  uint32_t size = 0;
  EXPECT_EQ(ReadAt(kNoHandle, &byte, 0, 1, moved), DosError::kInvalidHandle);
  EXPECT_EQ(WriteAt(kNoHandle, &byte, 0, 1, moved), DosError::kInvalidHandle);
  EXPECT_EQ(FileSize(kNoHandle, size), DosError::kInvalidHandle);
  EXPECT_EQ(LockRange(kNoHandle, 0, 12), DosError::kInvalidHandle);
  EXPECT_EQ(ReadAt(1000, &byte, 0, 1, moved), DosError::kInvalidHandle);  // never opened

  struct Mapping {
    int err;
    uint16_t code;
  };
  for (Mapping m : {Mapping{ENOENT, 2}, Mapping{ENOTDIR, 3}, Mapping{EMFILE, 4}, Mapping{EACCES, 5},
                    Mapping{EPERM, 5}, Mapping{EBADF, 6}, Mapping{EROFS, 19}, Mapping{ENOSPC, 39},
                    Mapping{EDQUOT, 39}, Mapping{EEXIST, 80}}) {
    EXPECT_EQ(DosErrorFromErrno(m.err), m.code) << m.err;
  }
}

TEST_F(DosFileTest, ReadsAndWritesAtPositions) {
  Handle h = kNoHandle;
  ASSERT_EQ(OpenFile("C:\\BBS\\USER.SL2", h), 0);
  uint32_t moved = 0, size = 0;
  ASSERT_EQ(WriteAt(h, "AB", 3, 2, moved), 0);
  EXPECT_EQ(moved, 2u);
  ASSERT_EQ(WriteAt(h, "XY", 12, 2, moved), 0);  // beyond the end: the gap reads as zeros
  ASSERT_EQ(FileSize(h, size), 0);
  EXPECT_EQ(size, 14u);
  ASSERT_EQ(CommitFile(h), 0);

  char buffer[20] = {};
  ASSERT_EQ(ReadAt(h, buffer, 0, 14, moved), 0);
  EXPECT_EQ(moved, 14u);
  EXPECT_EQ(std::string(buffer, 14), std::string("012AB56789\0\0XY", 14));
  // A read across the end is short, not an error; one wholly beyond it moves nothing.
  ASSERT_EQ(ReadAt(h, buffer, 10, 10, moved), 0);
  EXPECT_EQ(moved, 4u);
  ASSERT_EQ(ReadAt(h, buffer, 100, 10, moved), 0);
  EXPECT_EQ(moved, 0u);
  CloseFile(h);
  CloseFile(h);  // closing twice is harmless

  // Another handle sees the size at once.
  Handle a = kNoHandle, b = kNoHandle;
  ASSERT_EQ(OpenFile("C:\\BBS\\USER.SL2", a), 0);
  ASSERT_EQ(OpenFileReadOnly("C:\\BBS\\USER.SL2", b), 0);
  ASSERT_EQ(WriteAt(a, "Z", 20, 1, moved), 0);
  ASSERT_EQ(FileSize(b, size), 0);
  EXPECT_EQ(size, 21u);
  CloseFile(a);
  CloseFile(b);
}

// The dry run's guard: every write, create, erase and rename is refused with code 19 and changes
// nothing, while reads and locks go on.
TEST_F(DosFileTest, RefusedWritesChangeNothing) {
  Handle h = kNoHandle;
  ASSERT_EQ(OpenFile("C:\\BBS\\USER.SL2", h), 0);
  SetWritesRefused(true);
  uint32_t moved = 0;
  EXPECT_EQ(WriteAt(h, "AB", 3, 2, moved), DosError::kWriteProtected);
  Handle created = kNoHandle;
  EXPECT_EQ(CreateFile("C:\\NEW.TXT", created), DosError::kWriteProtected);
  EXPECT_EQ(CreateNewFile("C:\\NEW2.TXT", created), DosError::kWriteProtected);
  EXPECT_EQ(EraseFile("C:\\BBS\\USER.SL2"), DosError::kWriteProtected);
  EXPECT_EQ(RenameFile("C:\\BBS\\USER.SL2", "C:\\BBS\\OTHER.SL2"), DosError::kWriteProtected);
  char buffer[10] = {};
  EXPECT_EQ(ReadAt(h, buffer, 0, 10, moved), 0);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(LockRange(h, 0, 12), 0);
  EXPECT_EQ(UnlockRange(h, 0, 12), 0);
  SetWritesRefused(false);
  CloseFile(h);
  EXPECT_FALSE(fs::exists(C("NEW.TXT")));
  EXPECT_FALSE(fs::exists(C("NEW2.TXT")));
  EXPECT_FALSE(fs::exists(C("BBS/OTHER.SL2")));
  EXPECT_EQ(fs::file_size(C("BBS/user.sl2")), 10u);
}

TEST_F(DosFileTest, AttributesEraseAndRename) {
  FileAttributes at;
  ASSERT_EQ(GetAttributes("C:\\BBS\\USER.SL2", at), 0);
  EXPECT_TRUE(at.exists);
  EXPECT_FALSE(at.directory);
  EXPECT_FALSE(at.readOnly);
  EXPECT_EQ(at.size, 10u);
  ASSERT_EQ(GetAttributes("C:\\bbs", at), 0);
  EXPECT_TRUE(at.exists && at.directory);
  ASSERT_EQ(GetAttributes("C:\\RO.DAT", at), 0);
  EXPECT_TRUE(at.exists && at.readOnly);
  EXPECT_EQ(GetAttributes("C:\\NONE.DAT", at), DosError::kFileNotFound);
  EXPECT_FALSE(at.exists);
  EXPECT_EQ(GetAttributes("Q:\\NONE.DAT", at), DosError::kPathNotFound);
  EXPECT_FALSE(at.exists);

  // Rename replaces the target, found ignoring case.
  WriteText(C("BBS/glentaro.cfg"), "old");
  WriteText(C("BBS/GLENTARO.NEW"), "new");
  ASSERT_EQ(RenameFile("C:\\BBS\\GLENTARO.NEW", "C:\\BBS\\GLENTARO.CFG"), 0);
  EXPECT_EQ(ReadFileText(C("BBS/glentaro.cfg")), "new");
  EXPECT_FALSE(fs::exists(C("BBS/GLENTARO.NEW")));
  EXPECT_FALSE(fs::exists(C("BBS/GLENTARO.CFG")));

  ASSERT_EQ(EraseFile("C:\\BBS\\Glentaro.Cfg"), 0);
  EXPECT_FALSE(fs::exists(C("BBS/glentaro.cfg")));
}

// Locks through two handles of one process, and the reason for OFD locks: closing some other
// handle of the same file keeps the lock.
TEST_F(DosFileTest, LocksBetweenHandlesOfOneProcess) {
  Handle a = kNoHandle, b = kNoHandle, c = kNoHandle, r = kNoHandle;
  ASSERT_EQ(OpenFile("C:\\BBS\\USER.SL2", a), 0);
  ASSERT_EQ(OpenFile("C:\\BBS\\USER.SL2", b), 0);
  ASSERT_EQ(LockRange(a, 0, 12), 0);
  EXPECT_EQ(LockRange(b, 0, 12), DosError::kLockViolation);
  EXPECT_EQ(LockRange(b, 11, 1), DosError::kLockViolation);  // overlapping the last byte
  EXPECT_EQ(LockRange(b, 12, 4), 0);                          // beside it
  EXPECT_EQ(UnlockRange(b, 12, 4), 0);

  ASSERT_EQ(OpenFile("C:\\BBS\\USER.SL2", c), 0);
  CloseFile(c);
  EXPECT_EQ(LockRange(b, 0, 12), DosError::kLockViolation);

  // A read-only handle's lock keeps writers out too.
  ASSERT_EQ(UnlockRange(a, 0, 12), 0);
  ASSERT_EQ(OpenFileReadOnly("C:\\BBS\\USER.SL2", r), 0);
  ASSERT_EQ(LockRange(r, 0, 12), 0);
  EXPECT_EQ(LockRange(b, 0, 12), DosError::kLockViolation);
  CloseFile(r);  // closing the holder's handle ends its lock
  EXPECT_EQ(LockRange(b, 0, 12), 0);
  CloseFile(a);
  CloseFile(b);
}

// A lock held by another process: refused at once, granted after the other releases it, and
// kept by the other while it opens and closes further handles of the file.
TEST_F(DosFileTest, LocksBetweenProcesses) {
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toChild[1]);
    close(toParent[0]);
    char step = 0;
    Handle h = kNoHandle, other = kNoHandle;
    if (OpenFile("C:\\BBS\\USER.SL2", h) != 0 || LockRange(h, 0, 12) != 0) _exit(1);
    if (OpenFile("C:\\BBS\\USER.SL2", other) != 0) _exit(2);
    CloseFile(other);
    if (write(toParent[1], "L", 1) != 1) _exit(3);  // locked
    if (read(toChild[0], &step, 1) != 1) _exit(4);
    if (UnlockRange(h, 0, 12) != 0) _exit(5);
    if (write(toParent[1], "U", 1) != 1) _exit(6);  // unlocked
    if (read(toChild[0], &step, 1) != 1) _exit(7);
    _exit(0);
  }
  close(toChild[0]);
  close(toParent[1]);
  Handle h = kNoHandle;
  ASSERT_EQ(OpenFile("C:\\BBS\\USER.SL2", h), 0);
  char step = 0;
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  EXPECT_EQ(step, 'L');
  EXPECT_EQ(LockRange(h, 4, 4), DosError::kLockViolation);
  ASSERT_EQ(write(toChild[1], "1", 1), 1);
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  EXPECT_EQ(step, 'U');
  EXPECT_EQ(LockRange(h, 0, 12), 0);
  ASSERT_EQ(write(toChild[1], "2", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(toChild[1]);
  close(toParent[0]);
  CloseFile(h);
}

TEST_F(DosFileTest, InjectedFaults) {
  Handle h = kNoHandle;
  ASSERT_EQ(OpenFile("C:\\BBS\\USER.SL2", h), 0);
  char buffer[10];
  uint32_t moved = 0;
  struct Case {
    FaultKind kind;
    std::function<uint16_t()> call;
  };
  const std::vector<Case> cases = {
      {FaultKind::kRead, [&] { return ReadAt(h, buffer, 0, 4, moved); }},
      {FaultKind::kWrite, [&] { return WriteAt(h, "abcd", 0, 4, moved); }},
      {FaultKind::kLock, [&] { return LockRange(h, 0, 12); }},
      {FaultKind::kUnlock, [&] { return UnlockRange(h, 0, 12); }},
      {FaultKind::kCommit, [&] { return CommitFile(h); }},
      {FaultKind::kOpen, [&] {
         Handle other = kNoHandle;
         uint16_t code = OpenFileReadOnly("C:\\BBS\\USER.SL2", other);
         CloseFile(other);
         return code;
       }},
      {FaultKind::kCreate, [&] {
         Handle other = kNoHandle;
         uint16_t code = CreateFile("C:\\SCRATCH.DAT", other);
         CloseFile(other);
         return code;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    InjectFault(c.kind, 2, 77);  // the second call, once
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(c.call(), 77);
    EXPECT_EQ(c.call(), 0);
    InjectFault(c.kind, 2, 78, true);  // from the second call on
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(c.call(), 78);
    EXPECT_EQ(c.call(), 78);
    ClearFaults();
    EXPECT_EQ(c.call(), 0);
  }
  // A failed call did none of its work.
  InjectFault(FaultKind::kWrite, 1, 29);
  EXPECT_EQ(WriteAt(h, "zzzz", 0, 4, moved), 29);
  EXPECT_EQ(moved, 0u);
  ASSERT_EQ(ReadAt(h, buffer, 0, 4, moved), 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  CloseFile(h);
  InjectFault(FaultKind::kOpen, 1, 32);
  EXPECT_EQ(OpenFile("C:\\BBS\\USER.SL2", h), 32);
  EXPECT_EQ(h, kNoHandle);
}

TEST_F(DosFileTest, InjectedShortWriteStoresHalf) {
  Handle h = kNoHandle;
  ASSERT_EQ(CreateFile("C:\\SHORT.DAT", h), 0);
  uint32_t moved = 99, size = 0;
  InjectFault(FaultKind::kShortWrite, 2, 0);
  ASSERT_EQ(WriteAt(h, "0123", 0, 4, moved), 0);
  EXPECT_EQ(moved, 4u);
  ASSERT_EQ(WriteAt(h, "abcdefghij", 4, 10, moved), 0);
  EXPECT_EQ(moved, 5u);
  ASSERT_EQ(FileSize(h, size), 0);
  EXPECT_EQ(size, 9u);
  ASSERT_EQ(WriteAt(h, "XY", 9, 2, moved), 0);  // once only
  EXPECT_EQ(moved, 2u);
  CloseFile(h);
  EXPECT_EQ(ReadFileText(C("SHORT.DAT")), "0123abcdeXY");

  // Write faults and short writes both count every write.
  ASSERT_EQ(OpenFile("C:\\SHORT.DAT", h), 0);
  InjectFault(FaultKind::kWrite, 1, 29);
  InjectFault(FaultKind::kShortWrite, 2, 0);
  EXPECT_EQ(WriteAt(h, "zz", 0, 2, moved), 29);
  ASSERT_EQ(WriteAt(h, "zz", 0, 2, moved), 0);
  EXPECT_EQ(moved, 1u);
  CloseFile(h);
}

}  // namespace

namespace {

// A failed open leaves the DOS path, the Linux path it resolved to and the reason in words, and
// the line made of them names the file the way a sysop finds it.
TEST_F(DosFileTest, AFailedOpenSaysWhichPathAndWhy) {
  struct Case {
    std::string dosPath;
    bool readOnly;
    std::string line;
  };
  const Case cases[] = {
      {"Q:\\BBS\\USER.SL2", false, "USER.SL2: Q:\\BBS\\USER.SL2 is on drive Q:, which no GLENTARO_DRIVE_Q maps"},
      {"C:\\BBS\\NODES.SL2", false, "NODES.SL2: C:\\BBS\\NODES.SL2 (" + C("BBS/NODES.SL2") + "): No such file or directory"},
      {"C:\\NONE\\NODES.SL2", false, "NODES.SL2: C:\\NONE\\NODES.SL2 (" + C("NONE/NODES.SL2") + "): No such file or directory"},
      {"ro.dat", false, "ro.dat: " + C("ro.dat") + ": it is read-only (no write permission at all)"},
      {"BBS", true, "BBS: " + C("BBS") + ": it is a directory"},
  };
  for (const Case& c : cases) {
    Handle handle = kNoHandle;
    uint16_t code = c.readOnly ? OpenFileReadOnly(c.dosPath, handle) : OpenFile(c.dosPath, handle);
    EXPECT_NE(code, DosError::kNone) << c.dosPath;
    EXPECT_EQ(LastFileFailure().code, code) << c.dosPath;
    EXPECT_EQ(FailureText("", LastFileFailure()), c.line);
  }
}

}  // namespace
