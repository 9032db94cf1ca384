#include "common/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/codepage.h"
#include "platform/os_files.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

class ZtFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zt_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = std::string(pattern) + "/";
  }
  void TearDown() override { fs::remove_all(dir); }
  void Touch(const std::string& name, const std::string& content = "x") {
    std::ofstream(dir + name) << content;
  }
  std::string dir;
};

TEST(TempNames, CounterWrapsAfter9999) {
  int32_t previous = NextTempCounter();
  for (int i = 0; i < 10001; ++i) {
    int32_t next = NextTempCounter();
    EXPECT_EQ(next, previous == 9999 ? 0 : previous + 1);
    previous = next;
  }
}

TEST(TempNames, PrivateFolderAndOccupiedNames) {
  const std::string folder = platform::PrivateTempFolder();
  ASSERT_FALSE(folder.empty());
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The next name is tmp-<thread>-<counter + 1>; when it is taken, "-1" is appended.
  int32_t counter = NextTempCounter();
  int32_t next = counter == 9999 ? 0 : counter + 1;
  std::string base = folder + "tmp-" + std::to_string(gettid()) + "-" + std::to_string(next);
  std::ofstream(base) << "taken";
  EXPECT_EQ(MakeTempFileName(std::u16string()), platform::Utf8Decode(base + "-1"));

  // All 33 candidates taken: no name.
  counter = NextTempCounter();
  next = counter == 9999 ? 0 : counter + 1;
  base = folder + "tmp-" + std::to_string(gettid()) + "-" + std::to_string(next);
  std::ofstream(base) << "taken";
  for (int i = 1; i <= 32; ++i) std::ofstream(base + "-" + std::to_string(i)) << "taken";
  EXPECT_EQ(MakeTempFileName(std::u16string()), u"");
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());

  // With a name: the folder and the name, which may not leave the folder.
  EXPECT_EQ(MakeTempFileName(std::string("script.vbs")), folder + "script.vbs");
  EXPECT_EQ(MakeTempFileName(std::string("../escape")), "");
  EXPECT_EQ(MakeTempFileName(std::string("..")), "");
}

TEST(TempNames, NewFilesRefuseExistingNamesAndLinks) {
  std::string path = MakeTempFileName(std::string("new-file"));
  ASSERT_FALSE(path.empty());
  int fd = platform::CreateNewFile(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(platform::CreateNewFile(path), -1);
  EXPECT_EQ(errno, EEXIST);

  std::string link = MakeTempFileName(std::string("planted-link"));
  ASSERT_EQ(symlink("/tmp/somewhere-else", link.c_str()), 0);
  EXPECT_EQ(platform::CreateNewFile(link), -1);
  EXPECT_FALSE(fs::exists("/tmp/somewhere-else"));
  fs::remove(path);
  fs::remove(link);
}

TEST_F(ZtFileTest, DiskFileNameKeepsTheStoredSpelling) {
  Touch("Report.TXT");
  fs::create_directory(dir + "Sub");
  EXPECT_EQ(GetDiskFileName(dir + "report.txt"), dir + "Report.TXT");
  EXPECT_EQ(GetDiskFileName(dir + "Report.TXT"), dir + "Report.TXT");
  EXPECT_EQ(GetDiskFileName(dir + "Rep*"), dir + "Report.TXT");
  EXPECT_EQ(GetDiskFileName(platform::Utf8Decode(dir + "REPORT.txt")),
            platform::Utf8Decode(dir + "Report.TXT"));
  EXPECT_EQ(GetDiskFileName(dir + "Sub"), "");
  EXPECT_EQ(GetDiskFileName(dir + "missing.txt"), "");
  EXPECT_EQ(GetDiskFileName(std::string()), "");
}

TEST_F(ZtFileTest, SizesOfLargeMissingAndMaskedFiles) {
  const std::string big = dir + "big.bin";
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4294967306LL), 0);  // 4 GiB + 10, sparse
  close(fd);
  EXPECT_EQ(GetFileSize64(big), 4294967306LL);
  EXPECT_EQ(GetFileSize32(big), 10);
  EXPECT_EQ(GetFileSize64(dir + "missing"), 0);
  EXPECT_EQ(GetFileSize32(dir + "missing"), -1);

  Touch("a.log", "12345");
  Touch("b.log", "1234567");
  EXPECT_EQ(GetFileSize32(dir + "*.log"), 5) << "the first match in name order";
  EXPECT_EQ(GetFileSize32(dir + "?.log"), 5);
  EXPECT_EQ(GetFileSize64(dir + "b.*"), 7);
  EXPECT_EQ(GetFileSize32(dir + "*.txt"), -1);
  EXPECT_EQ(GetFileSize32(platform::Utf8Decode(dir + "b.log")), 7);
}

TEST_F(ZtFileTest, TimesAndStamps) {
  Touch("t.txt");
  // 2001-09-09 01:46:40 UTC
  const time_t when = 1000000000;
  timespec times[2] = {{when, 0}, {when, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "t.txt").c_str(), times, 0), 0);

  // 1970-01-01 is 116444736000000000 in the system's file time.
  const uint64_t fileTime = 116444736000000000ull + 10000000ull * when + 5000000ull;
  const int64_t stamp = static_cast<uint32_t>(fileTime >> 32) | static_cast<uint32_t>(fileTime);
  EXPECT_EQ(GetFileTimeStamp(dir + "t.txt"), stamp);
  EXPECT_EQ(GetFileTimeStamp(dir + "missing"), 0);

  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_NEAR(GetFileDateTime(dir + "t.txt"), 37143.0 + (6400.5 / 86400.0), 1e-9);
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_NEAR(GetFileDateTime(platform::Utf8Decode(dir + "t.txt")), 37143.0 + (10000.5 / 86400.0),
              1e-9);
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(GetFileDateTime(dir + "missing"), 0.0);
}

TEST_F(ZtFileTest, AttributesAndFolders) {
  Touch("plain.txt");
  Touch(".hidden");
  Touch("readonly.txt");
  ASSERT_EQ(chmod((dir + "readonly.txt").c_str(), 0444), 0);
  fs::create_directory(dir + "folder");
  fs::create_directory_symlink(dir + "folder", dir + "link-to-folder");

  EXPECT_EQ(GetFileAttr(dir + "plain.txt"), 0x20);
  EXPECT_EQ(GetFileAttr(dir + ".hidden"), 0x22);
  EXPECT_EQ(GetFileAttr(dir + "readonly.txt"), 0x21);
  EXPECT_EQ(GetFileAttr(dir + "folder"), 0x10);
  EXPECT_EQ(GetFileAttr(dir + "missing"), -1);
  EXPECT_EQ(GetFileAttr("/dev/null") & 0x04, 0x04);

  EXPECT_TRUE(DirExists(dir + "folder"));
  EXPECT_TRUE(DirExists(dir + "link-to-folder"));
  EXPECT_TRUE(DirExists(platform::Utf8Decode(dir + "folder")));
  EXPECT_FALSE(DirExists(dir + "plain.txt"));
  EXPECT_FALSE(DirExists(dir + "missing"));
  EXPECT_FALSE(DirExists(std::string()));
  EXPECT_EQ(GetFileSize64(dir + "folder"), 0);
}

}  // namespace
}  // namespace orvik
