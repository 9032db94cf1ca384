#include "common/system_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/named_mutex.h"
#include "platform/codepage.h"
#include "platform/os_errors.h"
#include "support/proc.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

std::string U8(const std::u16string& s) { return platform::Utf8Encode(s); }

TEST(SysErrorText, SystemSocketAndUnknownCodes) {
  EXPECT_EQ(U8(GetSysErrorText(EACCES)), "Permission denied");
  EXPECT_EQ(U8(GetSysErrorText(ENOENT)), "No such file or directory");
  EXPECT_EQ(U8(GetSysErrorText(0xFFFFFFFFu)), "Cannot retrieve error description (error #-1)");
  EXPECT_EQ(U8(GetSysErrorText(9999)), "Cannot retrieve error description (error #9999)");
  // Socket numbers take the socket library's texts.
  std::string refused = U8(GetSysErrorText(10061));
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.find("Cannot retrieve"), std::string::npos) << refused;
  EXPECT_NE(refused.back(), '\n');
  EXPECT_EQ(GetSysErrorTextA(EACCES), "Permission denied");
}

TEST(SysErrorText, ModuleTablesAndTheirFallBack) {
  static const int module = 0;
  platform::RegisterMessageTable(&module, [](uint32_t code) -> std::optional<std::string> {
    if (code == 0xC0000BB8u) return std::string(" The specified object was not found.\r\n");
    return std::nullopt;
  });
  EXPECT_EQ(U8(GetModuleErrorText(0xC0000BB8u, &module)), "The specified object was not found.");
  EXPECT_EQ(U8(GetModuleErrorText(EACCES, &module)), "Permission denied");
  EXPECT_EQ(U8(GetModuleErrorText(EACCES)), "Permission denied");
  EXPECT_TRUE(GetModuleErrorText(0xFFFFFFFFu, &module).empty());
  EXPECT_TRUE(GetModuleErrorText(0xFFFFFFFFu).empty());
  platform::UnregisterMessageTable(&module);
  EXPECT_TRUE(GetModuleErrorText(0xC0000BB8u, &module).empty());
}

TOSVersionInfoEx Version(uint32_t platformId, uint32_t major, uint32_t minor, uint32_t build,
                         uint8_t productType, uint16_t suite = 0, const char* service = "") {
  TOSVersionInfoEx v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwPlatformId = platformId;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.dwBuildNumber = build;
  v.wProductType = productType;
  v.wSuiteMask = suite;
  for (int i = 0; service[i] != 0 && i < 127; ++i) v.szCSDVersion[i] = service[i];
  return v;
}

TEST(OSName, WindowsNameTable) {
  constexpr uint8_t kWs = VER_NT_WORKSTATION, kSrv = 3;
  struct Case {
    TOSVersionInfoEx v;
    int serverR2;
    const char* name;
  };
  const Case cases[] = {
      {Version(0, 3, 10, 0, kWs), 0, "Windows 3.1"},
      {Version(1, 4, 0, 0x04000457, 0, 0, " B "), 0, "Windows 95 OSR2  Build 1111"},
      {Version(1, 4, 0, 950, 0), 0, "Windows 95  Build 950"},
      {Version(1, 4, 10, 2222, 0, 0, " A "), 0, "Windows 98 SE  Build 2222"},
      {Version(1, 4, 90, 73010104, 0), 0, "Windows Me  Build 3000"},
      {Version(1, 4, 90, 1, 0), 0, "Windows 4.90  Build 1"},
      {Version(2, 4, 0, 1381, kWs), 0, "Windows NT 4.0  Build 1381"},
      {Version(2, 5, 0, 2195, kSrv), 0, "Windows 2000  Build 2195"},
      {Version(2, 5, 1, 2600, kWs), 0, "Windows XP  Build 2600"},
      {Version(2, 5, 2, 3790, kWs), 0, "Windows XP x64  Build 3790"},
      {Version(2, 5, 2, 3790, kSrv), 0, "Windows Server 2003  Build 3790"},
      {Version(2, 5, 2, 3790, kSrv), 1, "Windows Server 2003 R2  Build 3790"},
      {Version(2, 5, 2, 3790, kSrv, 0x8000), 1, "Windows Home Server  Build 3790"},
      {Version(2, 6, 0, 6002, kSrv), 0, "Windows Server 2008  Build 6002"},
      {Version(2, 6, 1, 7601, kWs), 0, "Windows 7  Build 7601"},
      {Version(2, 6, 3, 9600, kSrv), 0, "Windows Server 2012 R2  Build 9600"},
      {Version(2, 6, 4, 9841, kWs), 0, "Windows 6.4  Build 9841"},
      {Version(2, 10, 0, 21999, kWs), 0, "Windows 10  Build 21999"},
      {Version(2, 10, 0, 22000, kWs), 0, "Windows 11  Build 22000"},
      {Version(2, 10, 0, 14393, kSrv), 0, "Windows Server 2016  Build 14393"},
      {Version(2, 10, 0, 17763, kSrv), 0, "Windows Server 2019  Build 17763"},
      {Version(2, 10, 0, 20348, kSrv), 0, "Windows Server 2022  Build 20348"},
      {Version(2, 10, 0, 4294967295u, kSrv), 0, "Windows Server 2022  Build 4294967295"},
      {Version(3, 7, 1, 5, kWs), 0, "Windows 7.1"},
      {Version(VER_PLATFORM_LINUX, 6, 1, 52, kWs, 0, "Debian GNU/Linux 12 (bookworm)"), 0,
       "Debian GNU/Linux 12 (bookworm)  Build 6.1.52"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(OSNameFromVersion(c.v, c.serverR2)), c.name);
}

TEST(OSName, ThisSystem) {
  TOSVersionInfoEx v;
  std::memset(&v, 0xAB, sizeof v);
  ASSERT_TRUE(GetOSVersionInfo(v));
  EXPECT_EQ(v.dwOSVersionInfoSize, 284u);
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_LINUX);
  utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion),
            std::string(names.release).substr(0, std::string(names.release).find('.', 2)));
  EXPECT_EQ(v.wReserved, 0);
  std::string name = U8(GetOSName());
  EXPECT_NE(name.find("  Build " + std::to_string(v.dwMajorVersion) + "."), std::string::npos)
      << name;
  EXPECT_NE(name.rfind("  Build ", 0), 0u) << "the system's name comes first: " << name;
}

TEST(ByteSwap, Reverses) {
  static_assert(ByteSwap32(0x12345678u) == 0x78563412u);
  EXPECT_EQ(ByteSwap32(ByteSwap32(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

class StartProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zt_win_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::u16string W(const std::string& s) { return platform::Utf8Decode(s); }
  std::string dir;
  test::ProgramsStartedHere started;  // a program started without waiting ends with the test
};

TEST_F(StartProcessTest, RunsInTheFolderWithoutAShell) {
  ASSERT_TRUE(StartProcess(u"touch \"a b\" \"x;touch y\" $(z)", W(dir), true, SW_HIDE));
  EXPECT_TRUE(fs::exists(dir + "/a b"));
  EXPECT_TRUE(fs::exists(dir + "/x;touch y"));
  EXPECT_TRUE(fs::exists(dir + "/$(z)"));
  EXPECT_FALSE(fs::exists(dir + "/y"));
}

TEST_F(StartProcessTest, RunsBatchScriptsAndReportsFailures) {
  {
    std::ofstream script(dir + "/orvikupd$a.bat");
    script << "touch from-script\n";
  }
  ASSERT_TRUE(StartProcess(W(dir + "/orvikupd$a.bat"), W(dir), true, SW_HIDE));
  EXPECT_TRUE(fs::exists(dir + "/from-script"));

  errno = 0;
  EXPECT_FALSE(StartProcess(W(dir + "/missing-program"), u"", false, SW_SHOWNORMAL));
  EXPECT_EQ(errno, ENOENT) << "the reason stays readable for the caller's reply";
  EXPECT_FALSE(StartProcess(u"   ", u"", false, SW_SHOWNORMAL));
}

TEST_F(StartProcessTest, StartsWithoutWaiting) {
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartProcess(u"sleep 5", u"", false, SW_HIDE));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
}

TEST_F(StartProcessTest, RunsUnderAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  platform::TUserToken nobody{65534, 65534, {}};
  ASSERT_TRUE(StartProcess(u"/bin/sh -c \"id -u > uid.txt\"", W(dir), true, SW_HIDE, &nobody));
  std::ifstream in(dir + "/uid.txt");
  std::string uid;
  in >> uid;
  EXPECT_EQ(uid, "65534");
}

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zt_mutex_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    platform::SetLockFolder(dir + "/locks");
  }
  void TearDown() override {
    platform::SetLockFolder("");
    fs::remove_all(dir);
  }
  std::string dir;
};

TEST_F(NamedMutexTest, TimesOutWhileAnotherOwnsIt) {
  uint32_t result = 99;
  TMutexHandle first = LockNamedMutex(u"host-1", 1000, result);
  ASSERT_TRUE(first);
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(fs::status(dir + "/locks").permissions() & fs::perms::all, fs::perms::owner_all);

  uint32_t other = 99;
  std::thread([&] {
    TMutexHandle second = LockNamedMutex(u"host-1", 0, other);
    EXPECT_TRUE(second) << "the handle comes back after a time-out too";
    UnlockNamedMutex(second);  // does not release what it does not own
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);

  // Another name is independent; the same name in UTF-8 is the same mutex.
  uint32_t unrelated = 99;
  TMutexHandle third = LockNamedMutex(std::string("host-2"), 0, unrelated);
  EXPECT_EQ(unrelated, WAIT_OBJECT_0);
  uint32_t same = 99;
  TMutexHandle fourth = LockNamedMutex(std::string("host-1"), 0, same);
  EXPECT_EQ(same, WAIT_TIMEOUT);
  UnlockNamedMutex(fourth);
  EXPECT_FALSE(fourth);

  // A waiter gets it as soon as the owner lets go.
  std::thread waiter([&] {
    uint32_t r = 99;
    TMutexHandle h = LockNamedMutex(u"host-1", 60000, r);
    EXPECT_EQ(r, WAIT_OBJECT_0);
    UnlockNamedMutex(h);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  UnlockNamedMutex(first);
  waiter.join();
}

TEST_F(NamedMutexTest, ReportsAnOwnerThatEndedWithoutReleasing) {
  uint32_t result = 99;
  TMutexHandle probe = LockNamedMutex(u"ipmi/10.0.0.5", 0, result);
  ASSERT_TRUE(probe);
  UnlockNamedMutex(probe);
  // An owner that dies holds the lock and leaves its mark; the system drops the lock when its
  // descriptor closes.
  std::string file = platform::LockFolder() + platform::LockFileName("ipmi/10.0.0.5");
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  ASSERT_EQ(write(fd, "1", 1), 1);
  close(fd);

  TMutexHandle next = LockNamedMutex(u"ipmi/10.0.0.5", 1000, result);
  EXPECT_EQ(result, WAIT_ABANDONED);
  UnlockNamedMutex(next);
  next = LockNamedMutex(u"ipmi/10.0.0.5", 1000, result);
  EXPECT_EQ(result, WAIT_OBJECT_0) << "a clean release leaves no mark";
  UnlockNamedMutex(next);
}

TEST_F(NamedMutexTest, BadNamesGiveNoHandle) {
  uint32_t result = 77;
  EXPECT_FALSE(LockNamedMutex(u"a\\b", 0, result));
  EXPECT_EQ(result, 77u);
  TMutexHandle global = LockNamedMutex(u"Global\\shared", 0, result);
  EXPECT_TRUE(global);
  EXPECT_EQ(result, WAIT_OBJECT_0);
  UnlockNamedMutex(global);

  // File names stay inside the lock folder whatever the name holds.
  EXPECT_EQ(platform::LockFileName("../x y"), "m-..%2Fx%20y");
  std::string longA(300, 'a'), longB = std::string(299, 'a') + "b";
  EXPECT_LE(platform::LockFileName(longA).size(), 200u);
  EXPECT_NE(platform::LockFileName(longA), platform::LockFileName(longB));

  // A lock folder that others may enter is refused.
  ASSERT_TRUE(fs::create_directory(dir + "/open"));
  fs::permissions(dir + "/open", fs::perms::all);
  platform::SetLockFolder(dir + "/open");
  result = 77;
  EXPECT_FALSE(LockNamedMutex(u"x", 0, result));
  EXPECT_EQ(result, 77u);
}

}  // namespace
}  // namespace orvik
