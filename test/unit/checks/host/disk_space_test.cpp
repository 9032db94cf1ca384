#include "checks/host/disk_space.h"

#include <sys/mount.h>

#include "checks/host/list_folder.h"
#include "checks/host/shares.h"
#include "common/name_resolution.h"
#include "common/system_helpers.h"
#include "core/req_params.h"
#include "core/request_text.h"
#include "host_fixture.h"
#include "platform/win32_errors.h"
#include "support/reply_lines.h"

namespace orvik {
namespace {

// Two RAM disks of fixed sizes mapped to E: and F:, with known amounts written.
class DiskSpaceTest : public test::HostFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "mounting the test's RAM disks needs root";
    e_ = Dir("e");
    f_ = Dir("f");
    ASSERT_EQ(mount("tmpfs", e_.c_str(), "tmpfs", 0, "size=1m"), 0);
    ASSERT_EQ(mount("tmpfs", f_.c_str(), "tmpfs", 0, "size=4m"), 0);
    mounted_ = true;
    data_.Write("e/fill", std::string(512 * 1024, 'x'));   // 50 % free
    data_.Write("f/fill", std::string(1024 * 1024, 'x'));  // 75 % free
    Install("", "E:=" + e_ + "\r\nF=" + f_ + "\r\n");
  }
  void TearDown() override {
    if (mounted_) {
      umount2(e_.c_str(), MNT_DETACH);
      umount2(f_.c_str(), MNT_DETACH);
    }
    HostFixture::TearDown();
  }
  std::string Run(const std::string& lines) {
    std::string reply;
    TTestHostRec host;
    HandleDiskSpace2(reply, lines, host);
    return reply;
  }
  std::string e_, f_;
  bool mounted_ = false;
};

TEST_F(DiskSpaceTest, ChoosesTheDriveWithLeastFreeSpace) {
  // Lines: host, user, password, percent, fixed, removable, network, list flag, list.
  struct {
    std::string lines, reply;
  } cases[] = {
      {"\n\n\n1\n0\n0\n0\n1\nE:F:", "200\n50000\n1\nE:\n\n512\n50"},
      {"localhost\n\n\n0\n0\n0\n0\n1\nF:E:", "200\n512\n0\nE:\n\n512\n50"},
      {"127.0.0.1\n\n\n1\n0\n0\n0\n1\nF:", "200\n75000\n1\nF:\n\n3072\n75"},
      // RAM disks are not fixed drives; D: is not a RAM disk but is not listed either.
      {"\n\n\n1\n0\n1\n1\n1\nE:", "200\n50000\n1\nE:\n\n512\n50"},
      {"\n\n\n1\n0\n0\n0\n1\nA:B:", "301\nno disk"},
      {"\n\n\n1\n0\n0\n0\n1\nA:", "301\nno disk"},
      {"\n\n\n1\n0\n0\n0\n0\n", "301\nno disk"},
      // Another machine goes to WMI, which reaches no other machine here.
      {"far-away\nadmin\npw\n1\n1\n0\n0\n0\n",
       "301\nError: Remote WMI is not available on this platform"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.lines), c.reply) << c.lines;

  SetFlag(&TTestFlags::FreeSpace, false);
  EXPECT_EQ(Run("\n\n\n1\n0\n0\n0\n1\nE:"), "600\ntest is not allowed");
}

// This machine by any of its names: "" and "localhost" measure the drives directly, its own
// name, its address and "." through WMI's local provider. Both read the same drive map and
// count the same free space: the total free space, blocks reserved for root included (G: is
// an ext4 file system with 40 % of its blocks reserved, of which users may fill barely half).
TEST_F(DiskSpaceTest, ThisMachineReadsTheSameByAnyName) {
  const std::string image = data_.File("g.img"), g = Dir("g");
  std::string output;
  ASSERT_EQ(test::RunProgram({"truncate", "-s", "8M", image}, std::chrono::seconds(30), &output), 0)
      << output;
  ASSERT_EQ(test::RunProgram({"mkfs.ext4", "-q", "-F", "-m", "40", image}, std::chrono::seconds(60),
                             &output),
            0)
      << output;
  ASSERT_EQ(test::RunProgram({"mount", "-o", "loop", image, g}, std::chrono::seconds(60), &output),
            0)
      << output;
  struct Unmount {
    std::string folder;
    ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
  } unmount{g};
  Install("", "E:=" + e_ + "\r\nF=" + f_ + "\r\nG=" + g + "\r\n");

  // Lines after the host: user, password, percent, fixed, removable, network, list flag, list.
  // RAM disks and the loop file system are neither removable nor network drives; D: (this
  // machine's root file system, whose free space moves) is never chosen.
  const char* const requests[] = {
      "admin\npw\n1\n0\n0\n0\n1\nE:F:G:",      // E: 50 % beats G: at 99 %
      "admin\npw\n0\n0\n0\n0\n1\nG:",          // G: alone, in KB
      "admin\npw\n0\n0\n1\n1\n1\nF:G:",        // the list, or kinds no drive here has
      "admin\npw\n1\n0\n0\n0\n1\nE:F:G:H:I:",  // a long list filters the rows
      "admin\npw\n1\n0\n0\n0\n1\nQ:",          // a letter that is not mapped
  };
  const std::string names[] = {"localhost", "<local computer>", "127.0.0.1",
                               ".",         GetLocalHostName(), IPToStr(GetLocalIP())};
  for (const char* request : requests) {
    const std::string direct = Run(std::string("\n") + request);
    for (const std::string& name : names) {
      TTestHostRec host;
      std::string reply;
      HandleDiskSpace2(reply, name + "\n" + request, host);
      EXPECT_EQ(reply, direct) << name << ": " << request;
      EXPECT_EQ(host.FUser, "") << name;
      EXPECT_EQ(host.FPswd, "") << name;
      EXPECT_EQ(host.hostOk, reply.rfind("200\n", 0) == 0) << name;
    }
  }
  EXPECT_EQ(Run(std::string("\n") + requests[0]), "200\n50000\n1\nE:\n\n512\n50");
  EXPECT_EQ(Run(std::string("\n") + requests[4]), "301\nno disk");
  // G:'s free space counts the reserved blocks: far more than the 60 % users may fill.
  const std::string kb = Run(std::string("\n") + requests[1]);
  const auto lines = test::ReplyLines(kb);
  ASSERT_EQ(lines.size(), 7u) << kb;
  EXPECT_EQ(lines[3], "G:");
  EXPECT_GE(std::stoi(lines[6]), 90) << kb;
}

TEST_F(DiskSpaceTest, DriveListShowsKindsAndFileSystems) {
  std::string reply;
  HandleGetDriveList(reply, "0\n0\n0\n");
  EXPECT_EQ(reply, "200\nD:\\%0D%0AE:\\%0D%0AF:\\");
  HandleGetDriveList(reply, "1\n1\n1\n");
  EXPECT_NE(reply.find("E:\\\tRAMDISK  \tTMPFS\t[]%0D%0AF:\\\tRAMDISK  \tTMPFS\t[]"),
            std::string::npos)
      << reply;
}

class FolderTest : public test::HostFixture {
 protected:
  void SetUp() override {
    Dir("data");
    File("data/a.log", 10);
    File("data/b.txt", 20);
    Dir("data/sub");
    File("data/sub/c.log", 300);
    Dir("data/sub/deep");
    File("data/sub/deep/d.log", 4000);
    Dir("data/empty");
    File("data/.hidden", 1);
    Install();
  }
  std::string Size(const std::string& path, const std::string& recurse) {
    std::string reply;
    TTestHostRec host;
    HandleFolderSize(reply, path + "\n" + recurse + "\n", host);
    return reply;
  }
};

TEST_F(FolderTest, FolderSizeSumsTheTopLevelOrTheTree) {
  struct {
    const char* path;
    const char* recurse;
    const char* reply;
  } cases[] = {
      {"D:\\data", "0", "200\n31\nD:\\data"},
      {"D:\\data\\", "1", "200\n4331\nD:\\data\\"},
      {"D:\\data\\*.*", "0", "200\n31\nD:\\data\\*.*"},
      {"D:\\data\\*.log", "0", "200\n10\nD:\\data\\*.log"},
      {"D:\\data\\*.log", "1", "200\n10\nD:\\data\\*.log"},
      {"D:\\data\\s*", "1", "200\n4300\nD:\\data\\s*"},
      {"D:\\data\\empty", "0", "200\n0\nD:\\data\\empty"},
      {"D:\\data\\nosuch", "0", "301\nFolder/File doesn`t exist"},
      {"D:\\data\\*.none", "0", "301\nFolder/File doesn`t exist"},
      {"D:\\..\\data", "0", "301\nFolder/File doesn`t exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(Size(c.path, c.recurse), c.reply) << c.path;
  ASSERT_EQ(symlink(data_.File("data").c_str(), data_.File("data/sub/deep/loop").c_str()), 0);
  EXPECT_EQ(Size("D:\\data", "1"), "200\n4331\nD:\\data");
}

TEST_F(FolderTest, ShareSpaceAnswersSizesOrTheSystemsText) {
  Install("[Shares]\r\npub=" + Root() + "/data\r\n");
  std::string reply;
  TTestHostRec host;
  HandleUNC(reply, "\\\\localhost\\pub\n", host);
  EXPECT_EQ(reply.rfind("200\n", 0), 0u) << reply;
  EXPECT_EQ(CountLines(reply), 4);
  EXPECT_TRUE(host.hostOk);
  HandleUNC(reply, "\n", host);
  EXPECT_EQ(reply, "501\nUNC not specified");
  HandleUNC(reply, "\\\\elsewhere\\pub\n", host);
  EXPECT_EQ(reply, "301\n" + GetSysErrorTextA(platform::ERROR_BAD_NETPATH));
}

// A share open to one account, its password check text in either letter case, serves that
// account after the test's connect-as block has connected it.
TEST_F(FolderTest, AccountShareServesTheConnectedAccount) {
  SetConnectShareHandler(ConnectShare);  // as the agent installs it
  for (const std::string check :
       {"5eba94de7ce67cf9fd0d84ee54e239e39d9b3426990674f8f4760419cd440ed9",
        "5EBA94DE7CE67CF9FD0D84EE54E239E39D9B3426990674F8F4760419CD440ED9"}) {
    Install("[Shares]\r\nvault=" + Root() + "/data;keeper:" + check + "\r\n");
    platform::ClearShareConnections();
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      std::string reply;
      TTestHostRec rec;
      const std::string path = "\\\\" + host + "\\vault";
      HandleUNC(reply, path + "\nkeeper\nwrong\n\n\n0\n", rec);
      EXPECT_EQ(reply, "301\n" + GetSysErrorTextA(platform::ERROR_BAD_NETPATH)) << host;
      HandleUNC(reply, path + "\nkeeper\npass-word\n\n\n0\n", rec);
      EXPECT_EQ(reply.rfind("200\n", 0), 0u) << host << " " << check << ": " << reply;
      EXPECT_EQ(rec.FUser, "keeper");
    }
  }
  SetConnectShareHandler(nullptr);
}

TEST_F(FolderTest, ListFolderShowsDrivesFoldersAndFiles) {
  // A [Drives] section replaces the built-in C: drive.
  EXPECT_EQ(ListFolder("\n\n\n\n\n\n\n\n\n"), "200\n\n1\n2\nD:\\\n24\n");
  // A folder without its last separator, folders and files, size column.
  EXPECT_EQ(ListFolder("D:\\data\n*.log\n1\n1\n0\n0\n1\n0\n0"),
            "200\nD:\\data\\\n4\n3\n..\n16\n0\nempty\n16\n0\nsub\n16\n0\na.log\n32\n10\n");
  // A file name in the folder line lists its folder; hidden entries on request.
  std::string reply = ListFolder("D:\\data\\b.txt\n\n0\n1\n1\n0\n0\n1\n1");
  EXPECT_EQ(reply.substr(0, reply.find(".hidden")), "200\nD:\\data\\\n3\n4\n");
  EXPECT_EQ(CountLines(reply), 4 + 3 * 4);
  // A folder that does not exist is cut back to its parent; an unknown drive lists nothing.
  EXPECT_EQ(ListFolder("D:\\data\\sub\\nosuch\n*.log\n0\n1").substr(0, 27),
            "200\nD:\\data\\sub\\\n1\n2\nc.log\n");
  EXPECT_EQ(ListFolder("Q:\\x\\\n\n1\n1"), "200\nQ:\\x\\\n0\n2\n");

  std::string files;
  HandleGetFilesList(files, "D:\\data\n*.txt\n0\n1");
  EXPECT_EQ(files, "200\nD:\\data\\\n1\n2\nb.txt\n32\n");
  TAgentSettings settings;
  for (auto flag : {&TTestFlags::FolderSize, &TTestFlags::CountFiles, &TTestFlags::FileExists,
                    &TTestFlags::FileCRC, &TTestFlags::CompareFiles, &TTestFlags::TextLog}) {
    settings.Tests.*flag = false;
  }
  PublishAgentSettings(settings);
  HandleGetFilesList(files, "D:\\data\n*.txt\n0\n1");
  EXPECT_EQ(files, "600\noperation is not allowed");
}

}  // namespace
}  // namespace orvik
