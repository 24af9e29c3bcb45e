// The modes the programs give the files they make, and the symbolic links they go through: real
// files, directories and links in a temporary directory, under the umasks a sysop may have.
// Links of another owner need root to make (lchown); without it those cases are skipped.
#include "platform/file_safety.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/dos_file.h"
#include "tests/support/host_writer.h"

namespace {

using namespace platform;
using testsupport::ReadFileText;
using testsupport::TempDir;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that can't be
// read gives 01000, which lies outside 0777 and so matches no mode the tests expect.
uint32_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// Sets the umask for the life of the value.
class Umask {
 public:
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so one left set would change the files of later tests.
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

void WriteText(const std::string& path, const std::string& text) {
  testsupport::WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The expected mode is 0664 less the umask's bits, then cut to the directory's bits. With umask
// 002 and directory 0750, 0664 stays 0664 and the directory leaves 0640. Write permission for
// others is not given even with umask 000 in a 0777 directory, which yields 0664.
TEST(FileSafety, CreatedFilesGetNoBitTheUmaskOrTheDirectoryWithholds) {
  struct Case {
    mode_t umask;
    mode_t directory;
    uint32_t file;
  } cases[] = {
      {022, 0755, 0644}, {000, 0755, 0644}, {000, 0775, 0664}, {000, 0777, 0664},
      {077, 0777, 0600}, {002, 0750, 0640}, {000, 0700, 0600}, {027, 0775, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << ", directory " << c.directory);
    TempDir dir;
    const std::string sub = dir.File("bbs");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The umask cuts the mode given to mkdir but not the one given to chmod, so the exact
    // directory mode is set in a second step.
    ASSERT_EQ(chmod(sub.c_str(), c.directory), 0);
    Umask mask(c.umask);
    // The directory starts empty, so both calls make a file: CreateFile makes the log,
    // CreateNewFile the other.
    for (bool fresh : {false, true}) {
      const std::string path = sub + (fresh ? "/NEW.TXT" : "/GLENTARO.LOG");
      Handle handle = kNoHandle;
      ASSERT_EQ(fresh ? CreateNewFile(path, handle) : CreateFile(path, handle), DosError::kNone);
      CloseFile(handle);
      EXPECT_EQ(ModeOf(path), c.file) << std::oct << path;
    }
  }
}

// A file that is made gets the model's bits within 0664, plus read and write for its owner: 0666
// gives 0664 and 0444 gives 0644. An existing file only loses bits: 0666 under model 0640 becomes
// 0640, while 0600 under model 0644 stays 0600.
TEST(FileSafety, PrivateFilesTakeTheModelsBitsAndAreNarrowedToThem) {
  struct Case {
    uint32_t model;      // USER.SL2
    uint32_t existing;   // 0: the file is made
    uint32_t after;
    bool narrowed;
  } cases[] = {
      {0600, 0, 0600, false},    {0640, 0, 0640, false},    {0644, 0, 0644, false},
      {0666, 0, 0664, false},    {0444, 0, 0644, false},    {0600, 0644, 0600, true},
      {0640, 0666, 0640, true},  {0600, 0600, 0600, false}, {0644, 0600, 0600, false},
  };
  // The expected modes are the same under each mask, so the umask must not affect the result:
  // model 0640 still gives 0640 under 077.
  for (mode_t mask : {mode_t{022}, mode_t{000}, mode_t{077}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::oct << "umask " << mask << ", model " << c.model << ", existing "
                                      << c.existing);
      TempDir dir;
      Umask umasked(mask);
      WriteText(dir.File("USER.SL2"), "users");
      ASSERT_EQ(chmod(dir.File("USER.SL2").c_str(), c.model), 0);
      const std::string db = dir.File("GLENTARO.DB");
      if (c.existing != 0) {
        WriteText(db, "journal");
        ASSERT_EQ(chmod(db.c_str(), c.existing), 0);
      }
      // The model is passed as an open descriptor, which the test closes itself after the call.
      Handle model = open(dir.File("USER.SL2").c_str(), O_RDONLY);
      PrivateFile file;
      EXPECT_EQ(PreparePrivateFile(db, model, Missing::kCreate, file), DosError::kNone) << LastFileFailure().reason;
      close(model);
      EXPECT_EQ(ModeOf(db), c.after) << std::oct << ModeOf(db);
      EXPECT_EQ(file.narrowed, c.narrowed);
      if (c.narrowed) {
        EXPECT_EQ(file.modeBefore, c.existing);
      }
      EXPECT_EQ(ReadFileText(db), c.existing != 0 ? "journal" : "") << "contents kept";
    }
  }
}

// Where each way of opening a file lands through a link at GLENTARO.LOG that points at target.
struct Opening {
  const char* what;
  // Calls through this pointer must pass the Links value, as a default argument does not carry
  // over to a function pointer. The tests also compare the pointer to tell which opening is
  // running.
  uint16_t (*open)(std::string_view, Handle&, Links);
};
const Opening kOpenings[] = {
    {"open", OpenFile},
    {"open for reading", OpenFileReadOnly},
    {"create", CreateFile},
    {"create new", CreateNewFile},
};

// A link at dir/name to target, owned by uid (as root makes it; the running user otherwise).
void MakeLink(const std::string& target, const std::string& link, int uid) {
  // A failed ASSERT here returns from this helper only, and the calling test runs on.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  if (uid >= 0) {
    // lchown changes the link itself, where chown would follow it and change the target.
    ASSERT_EQ(lchown(link.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0) << link;
  }
}

constexpr int kOtherUid = 65534;   // nobody, owner of nothing here

TEST(FileSafety, LinksOfAnotherOwnerAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another owner can be made only as root (lchown)";
  struct Case {
    const char* what;
    bool targetThere;
    bool chain;   // the refused link at the end of a chain whose first link is the directory owner's
  } cases[] = {{"to a file elsewhere", true, false}, {"to a missing path", false, false}, {"in a chain", true, true}};
  for (const Case& c : cases) {
    for (const Opening& opening : kOpenings) {
      SCOPED_TRACE(std::string(c.what) + ", " + opening.what);
      TempDir dir, elsewhere;
      const std::string target = elsewhere.File("secret");
      if (c.targetThere) WriteText(target, "secret");
      const std::string link = dir.File("GLENTARO.LOG");
      if (c.chain) {
        MakeLink(target, dir.File("middle"), kOtherUid);
        // The relative target is looked up in the link's own directory. This first link stays
        // root's, like the directory, so only the second one, "middle", can cause the refusal.
        MakeLink("middle", link, -1);
      } else {
        MakeLink(target, link, kOtherUid);
      }
      Handle handle = kNoHandle;
      EXPECT_EQ(opening.open(link, handle, Links::kOwnOnly), DosError::kAccessDenied);
      EXPECT_EQ(handle, kNoHandle);
      CloseFile(handle);
      const std::string why = LastFileFailure().reason;
      // The reason names the target of the refused link, also in a chain, and gives owners by
      // name, so user 65534 has to be called nobody on the host.
      EXPECT_NE(why.find("symbolic link to " + target + " that belongs to nobody, not to the directory's owner root"),
                std::string::npos)
          << why;
      // An intact "secret" shows that CreateFile did not truncate the target before refusing. A
      // missing file also reads as "", so the access check below tells missing from empty.
      EXPECT_EQ(ReadFileText(target), c.targetThere ? "secret" : "");
      EXPECT_EQ(access(target.c_str(), F_OK) == 0, c.targetThere) << "nothing made at the target";
      // The host's own files go where the sysop's links lead, whoever made them.
      if (c.targetThere && opening.open == OpenFileReadOnly) {
        EXPECT_EQ(opening.open(link, handle, Links::kFollow), DosError::kNone);
        CloseFile(handle);
      }
    }
  }
}

TEST(FileSafety, LinksOfTheDirectorysOwnerOrRootAreFollowed) {
  struct Case {
    const char* what;
    int directoryOwner;   // -1: the running user's
    int linkOwner;
  } cases[] = {{"the running user's own directory", -1, -1},
               {"another owner's directory, the owner's link", kOtherUid, kOtherUid},
               {"another owner's directory, root's link", kOtherUid, 0}};
  for (const Case& c : cases) {
    // GTEST_SKIP leaves the whole test, not just this case. The case that needs no root comes
    // first, so it runs for every user.
    if ((c.directoryOwner >= 0 || c.linkOwner >= 0) && geteuid() != 0) {
      GTEST_SKIP() << "links and directories of another owner can be made only as root";
    }
    for (const Opening& opening : kOpenings) {
      SCOPED_TRACE(std::string(c.what) + ", " + opening.what);
      TempDir dir, elsewhere;
      // CreateNewFile fails on an existing file, so its target is left out and the link dangles.
      // The new file has to appear where the link points.
      const bool creating = opening.open == CreateNewFile;
      const std::string target = elsewhere.File("GLENTARO.LOG");
      if (!creating) WriteText(target, "kept");
      const std::string link = dir.File("GLENTARO.LOG");
      MakeLink(target, link, c.linkOwner);
      if (c.directoryOwner >= 0) {
        ASSERT_EQ(chown(dir.path().c_str(), static_cast<uid_t>(c.directoryOwner), 0), 0);
      }
      Handle handle = kNoHandle;
      ASSERT_EQ(opening.open(link, handle, Links::kOwnOnly), DosError::kNone) << LastFileFailure().reason;
      uint32_t moved = 0;
      if (opening.open != OpenFileReadOnly) {
        EXPECT_EQ(WriteAt(handle, "new", 0, 3, moved), DosError::kNone);
      }
      CloseFile(handle);
      // Three bytes are written at offset 0. OpenFile keeps the old contents, so "kept" becomes
      // "newt"; CreateFile empties the file first and CreateNewFile starts with none, so both
      // leave "new".
      EXPECT_EQ(ReadFileText(target), opening.open == OpenFileReadOnly ? "kept" : opening.open == OpenFile ? "newt" : "new");
      // Linux reports 0777 for a symbolic link, so a regular file put in its place would show up
      // here by its narrower mode.
      EXPECT_EQ(ModeOf(link) & 0777, 0777u) << "the link stays a link";
    }
  }
}

// The journal's files are held to the same rule, and a refused link at GLENTARO.DB makes nothing.
TEST(FileSafety, PrivateFileThroughAnotherOwnersLinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another owner can be made only as root (lchown)";
  TempDir dir, elsewhere;
  const std::string target = elsewhere.File("GLENTARO.DB");
  MakeLink(target, dir.File("GLENTARO.DB"), kOtherUid);
  PrivateFile file;
  EXPECT_EQ(PreparePrivateFile(dir.File("GLENTARO.DB"), kNoHandle, Missing::kCreate, file), DosError::kAccessDenied);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  // Only the link's owner changes between the two calls, so the ownership alone decides between
  // refusal and success.
  ASSERT_EQ(lchown(dir.File("GLENTARO.DB").c_str(), 0, 0), 0);
  EXPECT_EQ(PreparePrivateFile(dir.File("GLENTARO.DB"), kNoHandle, Missing::kCreate, file), DosError::kNone);
  // The path handed back is the link's target, not the link. With no model handle given, the new
  // file is open to its owner alone.
  EXPECT_EQ(file.path, target);
  EXPECT_EQ(ModeOf(target), 0600u);
}

}  // namespace
