#include "checks/host/file_count.h"

#include "host_fixture.h"

namespace orvik {
namespace {

class CountTest : public test::HostFixture {
 protected:
  void SetUp() override {
    Install();
    File("a.log", 10, 61 * 60);
    File("b.logx", 0, 59 * 60);
    File("report.txt", 5);
    File("report.2023.csv", 7);
    File("reports.txt", 1);
    File("old.log", 3);
    SetTime(data_.File("old.log"), 86400);  // 1970: outside the DOS range
    Dir("sub");
    File("sub/c.log", 100);
    Dir("sub/deep");
    File("sub/deep/d.log", 1000, 3600 * 24);
    Dir("sub/deep/folder.log");
  }
  std::string Count(const std::string& folder, const std::string& mask, const std::string& recurse,
                    const std::string& mode, const std::string& value,
                    TTestHostRec* rec = nullptr) {
    std::string reply;
    TTestHostRec host;
    HandleCountFiles(reply,
                     folder + "\n" + mask + "\n" + recurse + "\n" + mode + "\n" + value + "\n",
                     rec != nullptr ? *rec : host);
    return reply;
  }
};

TEST_F(CountTest, ModesMasksAndRecursion) {
  struct {
    const char* mask;
    const char* recurse;
    const char* mode;
    const char* value;
    const char* reply;
  } cases[] = {
      {"*.log", "0", "0", "0", "200\n2"},  // not b.logx
      {"*.log", "1", "0", "0", "200\n4"},
      {"report.*", "0", "0", "0", "200\n2"},  // not reports.txt
      {"*.*", "0", "1", "60", "200\n1"},      // a.log: 61 minutes; 1970 never counts
      {"*.*", "0", "2", "60", "200\n4"},      // the 59-minute file and the new ones
      {"*.*", "1", "1", "120", "200\n1"},     // d.log, a day old
      {"*.*", "0", "3", "0", "200\n5"},       // non-empty files
      {"*.*", "0", "4", "0", "200\n0"},
      {"*.*", "1", "4", "6", "200\n4"},  // 5, 1, 3 and 0 bytes
      {"*.*", "0", "5", "0", "200\n1"},
      {"*.*", "1", "5", "0", "200\n3"},
      {"*.log", "1", "5", "0", "200\n1"},  // only folder.log matches the mask
      {"*.*", "0", "6", "0", "501\nWrong parameter"},
      {"*.*", "0", "x", "0", "501\nWrong parameter"},
      {"*.*", "0", "3", "1.5", "501\nWrong parameter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Count("D:\\", c.mask, c.recurse, c.mode, c.value), c.reply)
        << c.mask << " r" << c.recurse << " m" << c.mode << " v" << c.value;
  }
  TTestHostRec host;
  EXPECT_EQ(Count("D:\\nosuch", "*.*", "0", "0", "0", &host), "301\nFolder doesn`t exist");
  EXPECT_FALSE(host.hostOk);
  EXPECT_EQ(Count("D:\\..", "*.*", "0", "0", "0"), "301\nFolder doesn`t exist");
  SetFlag(&TTestFlags::CountFiles, false);
  EXPECT_EQ(Count("D:\\", "*.*", "0", "0", "0"), "600\ntest is not allowed");
}

TEST_F(CountTest, LinkLoopsEnd) {
  ASSERT_EQ(symlink(Root().c_str(), data_.File("sub/deep/up").c_str()), 0);
  EXPECT_EQ(Count("D:\\", "*.log", "1", "0", "0"), "200\n4");
}

TEST_F(CountTest, MacrosChooseByTimeSizeAndListingOrder) {
  Dir("m");
  File("m/small.bin", 0, 100);
  File("m/big.bin", 50, 300);
  File("m/mid.txt", 20, 10);
  Dir("m/f1");
  Dir("m/f2");
  SetAge(data_.File("m/f1"), 500);
  SetAge(data_.File("m/f2"), 500);
  Dir("empty");
  struct {
    const char* path;
    const char* expanded;
  } cases[] = {
      {"D:\\m\\%NewestFile%", "D:\\m\\mid.txt"},
      {"D:\\m\\%oldestfile%", "D:\\m\\big.bin"},
      {"D:\\m\\%smallestfile%", "D:\\m\\small.bin"},
      {"D:\\m\\%largestfile%", "D:\\m\\big.bin"},
      {"D:\\m\\%newestfolder%", "D:\\m\\f2"},  // equal times: the one listed later
      {"D:\\m\\%oldestfolder%", "D:\\m\\f1"},
      {"D:\\m\\b%newestfile%", "D:\\m\\bbig.bin"},  // text before the macro starts the mask
      {"D:\\%newestfolder%\\%largestfile%", "D:\\m\\big.bin"},
      {"D:\\empty\\%newestfile%", "D:\\empty\\%newestfile%"},
      {"D:\\m\\x%newestfile%\\%newestfolder%", "D:\\m\\x%newestfile%\\%newestfolder%"},
  };
  SetAge(data_.File("m"), 0);
  SetAge(data_.File("empty"), 1000);
  SetAge(data_.File("sub"), 1000);
  for (const auto& c : cases) EXPECT_EQ(ExpandFileMacros(c.path), c.expanded) << c.path;
}

}  // namespace
}  // namespace orvik
