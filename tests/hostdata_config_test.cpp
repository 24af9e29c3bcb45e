// The host configuration: where CONFIG.SL2 is found, what is refused, and NODES.SL2's growth.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/multitasker.h"
#include "hostdata/shared_file.h"
#include "platform/failure.h"
#include "platform/screen.h"
#include "tests/support/child.h"
#include "tests/support/host_writer.h"

namespace {

// Saves and restores what these tests change: the current directory and the environment.
class HostdataConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // getcwd with a null buffer allocates the string itself, so it has to be freed here. On
    // failure it returns null, which may not be used to build a std::string, hence the "/"
    // fallback.
    char* cwd = getcwd(nullptr, 0);
    savedCwd_ = cwd ? cwd : "/";
    std::free(cwd);
    SaveEnv("SLBBS");
    SaveEnv("GLENTARO_DRIVE_C");
    // Cleared only after both values are saved. Otherwise a setting from the shell running the
    // tests could steer the search for CONFIG.SL2.
    unsetenv("SLBBS");
    unsetenv("GLENTARO_DRIVE_C");
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    hostdata::SharedFileInit();
    hostdata::DetectMultitasker();
    hostdata::HostFilesInit();
    platform::ScreenReset(false, &screen_);
  }
  void TearDown() override {
    hostdata::CloseHostFiles();
    // These two are globals that opening the host files changes, so they are put back by hand or
    // the next test would start with this one's values.
    hostdata::LockingEnabled = false;
    hostdata::DelayMethod = 1;
    // A failed chdir is reported without returning, so the environment below is still restored.
    if (chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    for (const auto& [name, value] : savedEnv_) {
      // The bool tells a variable that was unset from one that was set to an empty string; both
      // are saved with "" as their text.
      if (value.second) setenv(name.c_str(), value.first.c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void SaveEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // The text is copied into a std::string because the pointer from getenv may not survive the
    // setenv and unsetenv calls that follow.
    savedEnv_.push_back({name, {value ? value : "", value != nullptr}});
  }
  // A CONFIG.SL2 (and NODES.SL2 next to it) in directory, told apart from others by nodeCount.
  static void WriteConfigIn(const std::string& directory, int16_t nodeCount, int configSize = 6858,
                            int16_t configVersion = 200) {
    testsupport::Installation inst;
    inst.directory = directory;
    inst.nodeCount = nodeCount;
    inst.nodeNumber = 1;
    inst.configSize = configSize;
    inst.configVersion = configVersion;
    // Differs from the 1 that TearDown puts back, so a DelayMethod of 7 after opening must have
    // come from the file.
    inst.timerMethod = 7;
    testsupport::WriteConfig(inst);
  }
  // What this process has written since SetUp handed screen_ to ScreenReset. Tests compare it with
  // "" to show that an outcome was silent. Output of a RunChild body is checked through
  // ChildResult instead.
  const std::string& Screen() {
    platform::RestoreTerminal();
    return screen_;
  }
  // Creates one level only, so parents must be made first. The result of mkdir is not checked, and
  // the path is returned so that calls can be nested in expressions.
  static std::string MakeDir(const std::string& path) {
    mkdir(path.c_str(), 0755);
    return path;
  }

  testsupport::TempDir work_;    // the current directory
  testsupport::TempDir other_;   // somewhere else
  std::string savedCwd_;
  std::vector<std::pair<std::string, std::pair<std::string, bool>>> savedEnv_;
  std::string screen_;
};

TEST_F(HostdataConfig, TheCurrentDirectoryComesFirst) {
  // Both directories hold an acceptable configuration, so only the search order decides: a node
  // count of 2 means the current directory was read, 5 the one SLBBS names.
  WriteConfigIn(work_.path(), 2);
  WriteConfigIn(other_.path(), 5);
  setenv("SLBBS", other_.path().c_str(), 1);
  ASSERT_TRUE(hostdata::OpenHostFiles(3));
  EXPECT_EQ(hostdata::ConfigDir, "");
  EXPECT_EQ(hostdata::NodeCount(), 2);
  EXPECT_EQ(hostdata::NodeNumber(), 1);
  EXPECT_EQ(hostdata::ConfigVersion(), 200);
  EXPECT_TRUE(hostdata::LockingEnabled);
  EXPECT_EQ(hostdata::DelayMethod, 7);   // the host's TimerMethod
  EXPECT_EQ(Screen(), "");
}

TEST_F(HostdataConfig, TheSlbbsDirectoryInItsForms) {
  // Drive C: is the other directory, which holds BBS/ and a CONFIG.SL2 at its top.
  setenv("GLENTARO_DRIVE_C", other_.path().c_str(), 1);
  std::string bbs = MakeDir(other_.File("BBS"));
  // Made one level at a time because MakeDir creates no parents. Each pass adds 29 characters
  // until the path is longer than 80.
  std::string longDir = other_.path();
  while (longDir.size() <= 80) longDir = MakeDir(longDir + "/a_rather_long_directory_name");
  WriteConfigIn(other_.path(), 3);
  WriteConfigIn(bbs, 4);
  WriteConfigIn(longDir, 6);

  // None of these cases may find a CONFIG.SL2 in the current directory, since that would win over
  // SLBBS; the test therefore writes none in work_. The expected configDir keeps the spelling
  // given: "c:\bbs" still reaches the directory BBS but is reported in lower case, and a bare "C:"
  // gets no separator and reads the top of the drive, node count 3.
  struct Case {
    std::string slbbs;
    std::string configDir;
    int16_t nodeCount;   // which CONFIG.SL2 was read
  };
  const Case cases[] = {
      {"C:\\BBS", "C:\\BBS\\", 4},
      {"C:\\BBS\\", "C:\\BBS\\", 4},
      {"c:\\bbs", "c:\\bbs\\", 4},
      {"C:", "C:", 3},
      {bbs, bbs + "/", 4},
      {bbs + "/", bbs + "/", 4},
      {longDir, longDir + "/", 6},   // longer than 60 characters: taken whole
  };
  for (const Case& c : cases) {
    hostdata::HostFilesInit();
    setenv("SLBBS", c.slbbs.c_str(), 1);
    EXPECT_TRUE(hostdata::OpenHostFiles(3)) << c.slbbs;
    EXPECT_EQ(hostdata::ConfigDir, c.configDir) << c.slbbs;
    EXPECT_EQ(hostdata::NodeCount(), c.nodeCount) << c.slbbs;
    hostdata::CloseHostFiles();
  }
}

TEST_F(HostdataConfig, NoConfigAnywhereIsNotOpenable) {
  // In turn: unset, empty, a directory that does not exist, and a drive this test maps to nothing.
  const char* values[] = {nullptr, "", "/nonexistent/glentaro", "D:\\BBS"};
  // Exists but holds no CONFIG.SL2, so it separates a missing file from a missing directory.
  std::string empty = MakeDir(other_.File("EMPTY"));
  for (const char* value : values) {
    hostdata::HostFilesInit();
    if (value) setenv("SLBBS", value, 1);
    else unsetenv("SLBBS");
    EXPECT_FALSE(hostdata::OpenHostFiles(3)) << (value ? value : "(unset)");
  }
  hostdata::HostFilesInit();
  setenv("SLBBS", empty.c_str(), 1);
  EXPECT_FALSE(hostdata::OpenHostFiles(3));
  // A directory of that name is not the file.
  MakeDir(work_.File("CONFIG.SL2"));
  hostdata::HostFilesInit();
  EXPECT_FALSE(hostdata::OpenHostFiles(3));
  EXPECT_EQ(Screen(), "");
}

TEST_F(HostdataConfig, AWrongSizeOrVersionIsRefused) {
  // The size must be exactly 6858, while the version has a lower bound only: 199 is refused, 200
  // and 300 pass. The -1 case needs a signed comparison, as the same 16 bits read unsigned would
  // be 65535 and pass.
  struct Case {
    int size;
    int16_t version;
    int exitCode;
  };
  const Case cases[] = {
      {6857, 200, 1}, {6859, 200, 1}, {0, 200, 1}, {6858, 199, 1}, {6858, -1, 1}, {6858, 200, 0}, {6858, 300, 0},
  };
  for (const Case& c : cases) {
    WriteConfigIn(work_.path(), 1, c.size, c.version);
    // A refusal ends the process with exit code 1 instead of returning false, so each case runs in
    // a child and is judged here from its exit code and output.
    testsupport::ChildResult result = testsupport::RunChild([&] {
      platform::ScreenInit();
      hostdata::HostFilesInit();
      bool ok = hostdata::OpenHostFiles(3);
      platform::WriteLn(ok ? "result=open" : "result=closed");
      platform::RestoreTerminal();
    });
    EXPECT_EQ(result.exitCode, c.exitCode) << c.size << " " << c.version;
    const bool refused = c.exitCode == 1;
    // Comparing with refused checks both directions: the message must appear for a refused file
    // and must be absent for an accepted one. The next check does the same for "result=open".
    EXPECT_EQ(result.output.find("Version mismatch -- Please run CONFIG program\n") != std::string::npos, refused)
        << result.output;
    EXPECT_EQ(result.output.find("result=open\n") == std::string::npos, refused) << result.output;
  }
}

TEST_F(HostdataConfig, NodesFileGetsARecordForEveryNode) {
  // Ten records of 128 bytes, filled with a pattern so that a record overwritten during opening
  // would show.
  std::vector<uint8_t> tenRecords(1280);
  for (size_t i = 0; i < tenRecords.size(); ++i) tenRecords[i] = testsupport::Filler(static_cast<uint32_t>(i));
  // 130 bytes are one whole record and 2 bytes of a second.
  std::vector<uint8_t> partial(tenRecords.begin(), tenRecords.begin() + 130);
  // The whole record survives, and the 2 stray bytes give way to a full zero record. Two nodes
  // need 3 * 128 = 384 bytes.
  std::vector<uint8_t> partialGrown(partial.begin(), partial.begin() + 128);
  partialGrown.resize(384, 0);

  struct Case {
    const char* what;
    int16_t nodeCount;
    int16_t nodeNumber;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
    bool locking;
  };
  // The file must hold one record more than there are nodes: three nodes give 4 * 128 = 512 bytes,
  // and no nodes still give 128. A file already longer, such as 1280 bytes where four nodes need
  // 640, is neither cut nor changed. Locking is on from two nodes upwards.
  const Case cases[] = {
      {"empty file, three nodes", 3, 2, {}, std::vector<uint8_t>(512, 0), true},
      {"ten records, four nodes", 4, 4, tenRecords, tenRecords, true},
      {"one node", 1, 1, {}, std::vector<uint8_t>(256, 0), false},
      {"no node count", 0, 0, {}, std::vector<uint8_t>(128, 0), false},
      {"a part record at the end", 2, 1, partial, partialGrown, true},
  };
  for (const Case& c : cases) {
    testsupport::Installation inst;
    inst.directory = work_.path();
    inst.nodeCount = c.nodeCount;
    inst.nodeNumber = c.nodeNumber;
    // Leaves NODES.SL2 to the test, which writes its own starting contents below.
    inst.writeNodes = false;
    testsupport::WriteConfig(inst);
    testsupport::WriteBytes(work_.File("NODES.SL2"), c.before);
    hostdata::HostFilesInit();
    EXPECT_TRUE(hostdata::OpenHostFiles(3)) << c.what;
    // Read while the host files are still open, so the growth must already have reached the file
    // by the time OpenHostFiles returns.
    EXPECT_EQ(testsupport::ReadFileBytes(work_.File("NODES.SL2")), c.after) << c.what;
    EXPECT_EQ(hostdata::LockingEnabled, c.locking) << c.what;
    hostdata::CloseHostFiles();
  }
  EXPECT_EQ(Screen(), "");
}

TEST_F(HostdataConfig, NodesFileInDataPathFirstThenWithTheConfig) {
  setenv("GLENTARO_DRIVE_C", other_.path().c_str(), 1);
  MakeDir(other_.File("BBS"));
  MakeDir(other_.File("BBS/DATA"));
  testsupport::Installation inst;
  inst.directory = other_.File("BBS");
  inst.nodeCount = 2;
  inst.dataPath = "C:\\BBS\\DATA\\";
  inst.writeNodes = false;
  testsupport::WriteConfig(inst);
  setenv("SLBBS", "C:\\BBS", 1);

  // Only next to CONFIG.SL2: that one is used.
  testsupport::WriteBytes(other_.File("BBS/NODES.SL2"), {});
  ASSERT_TRUE(hostdata::OpenHostFiles(3));
  EXPECT_EQ(hostdata::DataPath(), "C:\\BBS\\DATA\\");
  // Growth from 0 to 3 * 128 bytes is the sign that this copy was the one opened.
  EXPECT_EQ(testsupport::ReadFileBytes(other_.File("BBS/NODES.SL2")).size(), 384u);
  hostdata::CloseHostFiles();

  // In DataPath too: DataPath wins.
  testsupport::WriteBytes(other_.File("BBS/DATA/NODES.SL2"), {});
  // The copy beside CONFIG.SL2 is still there at 384 bytes, so the empty one in DATA can only grow
  // if it is looked for first.
  hostdata::HostFilesInit();
  ASSERT_TRUE(hostdata::OpenHostFiles(3));
  EXPECT_EQ(testsupport::ReadFileBytes(other_.File("BBS/DATA/NODES.SL2")).size(), 384u);
  hostdata::CloseHostFiles();

  // In neither: not openable.
  unlink(other_.File("BBS/NODES.SL2").c_str());
  // CONFIG.SL2 stays in place, so the false below comes from the missing NODES.SL2 alone, and like
  // a missing configuration it prints nothing.
  unlink(other_.File("BBS/DATA/NODES.SL2").c_str());
  hostdata::HostFilesInit();
  EXPECT_FALSE(hostdata::OpenHostFiles(3));
  EXPECT_EQ(Screen(), "");
}

TEST_F(HostdataConfig, ANodeNumberBeyondTheFileEndsWithAReadReport) {
  testsupport::Installation inst;
  inst.directory = work_.path();
  inst.nodeCount = 2;
  inst.nodeNumber = 5;
  inst.writeNodes = false;
  testsupport::WriteConfig(inst);
  testsupport::WriteBytes(work_.File("NODES.SL2"), {});
  // Two nodes make a file of three records, so there is nothing to read for node 5. Run in a child
  // because the pending failure ends the process, here with code 2 rather than the 1 of a refused
  // configuration.
  testsupport::ChildResult result = testsupport::RunChild([&] {
    platform::ScreenInit();
    hostdata::HostFilesInit();
    // The failure is kept and answered; the child then ends as the driver would.
    if (hostdata::OpenHostFiles(3) || !platform::FailurePending()) platform::WriteLn("went on");
  });
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("READ Error 100 on file NODES.SL2\n"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("went on"), std::string::npos);
  // Grown to the configured nodes before the read.
  EXPECT_EQ(testsupport::ReadFileBytes(work_.File("NODES.SL2")).size(), 384u);
}

TEST_F(HostdataConfig, FieldsAndDefinitions) {
  testsupport::Installation inst;
  inst.directory = work_.path();
  inst.dateStyle = 1;
  inst.timerMethod = 3;
  inst.dataPath = "DATA\\";
  // The array counts from 0 and the accessors from 1, so entries 0 and 24 are read back below as
  // definitions 1 and 25, the two ends of the range.
  inst.definitions[0].name = "New user";
  inst.definitions[0].days = 30;
  inst.definitions[24].name = "Sysop";
  inst.definitions[24].days = -1;
  MakeDir(work_.File("DATA"));
  testsupport::WriteConfig(inst);
  ASSERT_TRUE(hostdata::OpenHostFiles(3));
  EXPECT_EQ(hostdata::DateStyle(), 1);
  EXPECT_EQ(hostdata::TimerMethod(), 3);
  EXPECT_EQ(hostdata::DelayMethod, 3);
  EXPECT_EQ(hostdata::DataPath(), "DATA\\");
  EXPECT_EQ(hostdata::DefinitionName(1), "New user");
  EXPECT_EQ(hostdata::DefinitionDays(1), 30);
  EXPECT_EQ(hostdata::DefinitionName(25), "Sysop");
  EXPECT_EQ(hostdata::DefinitionDays(25), -1);
  EXPECT_EQ(hostdata::DefinitionName(2), "Level B");
  // The result points into HostConfig itself, with definition 1 starting at byte 1172. Numbers
  // just outside 1 to 25 give null.
  EXPECT_EQ(hostdata::AccessDefinition(1), hostdata::HostConfig + 1172);
  EXPECT_EQ(hostdata::AccessDefinition(0), nullptr);
  EXPECT_EQ(hostdata::AccessDefinition(26), nullptr);
  EXPECT_EQ(hostdata::HostColour(hostdata::kColourNormal), 7);
  EXPECT_EQ(hostdata::HostColour(hostdata::kColourChange), 10);
  // The whole record is carried as read.
  std::vector<uint8_t> file = testsupport::ReadFileBytes(work_.File("CONFIG.SL2"));
  EXPECT_EQ(std::vector<uint8_t>(hostdata::HostConfig, hostdata::HostConfig + 6858), file);
}

// The path is edited in place. An empty one, or one already ending in a colon, backslash or slash,
// is left alone. Otherwise a path written with slashes gets "/", and others get a backslash, even
// a bare "BBS".
TEST(HostdataAddBackslash, AddsTheSeparatorThePathNeeds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},           {"C:", "C:"},         {"C:\\BBS", "C:\\BBS\\"}, {"C:\\BBS\\", "C:\\BBS\\"},
      {"BBS", "BBS\\"},   {"/srv/bbs", "/srv/bbs/"}, {"/srv/bbs/", "/srv/bbs/"}, {"/", "/"},
  };
  for (const Case& c : cases) {
    std::string dir = c.in;
    hostdata::AddBackslash(dir);
    EXPECT_EQ(dir, c.out) << c.in;
  }
}

}  // namespace
