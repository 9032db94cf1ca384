#include "checks/host/folder_compare.h"

#include "host_fixture.h"

namespace orvik {
namespace {

class CompFoldersTest : public test::HostFixture {
 protected:
  void SetUp() override {
    Install();
    for (const char* side : {"one", "two"}) {
      const std::string s = side;
      Dir(s);
      Dir(s + "/a");
      Dir(s + "/a/b");
      File(s + "/same.txt", 10);
      File(s + "/a/b/deep.txt", 5);
    }
    data_.Write("one/bytes.txt", "0123456789");
    data_.Write("two/bytes.txt", "9876543210");
    File("one/size.txt", 3);
    File("two/size.txt", 4);
    File("one/missing.txt", 1);
    File("two/only-two.txt", 1);
    data_.Write("two/a/b/deep.txt", "DEEP!");
    data_.Write("one/a/b/deep.txt", "deep!");
    for (const char* f : {"one/same.txt", "two/same.txt", "one/bytes.txt", "one/a/b/deep.txt"}) {
      SetTime(data_.File(f), 1700000000);
    }
    SetTime(data_.File("two/bytes.txt"), 1700000001);
    SetTime(data_.File("two/a/b/deep.txt"), 1700000000);
  }
  // Mode, greatest number, recurse, missing-is-fine; the reply without its milliseconds.
  std::string Run(const std::string& mode, const std::string& most, const std::string& recurse,
                  const std::string& missingFine, const std::string& mask = "*.txt",
                  const std::string& folder2 = "D:\\two") {
    std::string reply;
    TTestHostRec host;
    HandleCompFolders(reply,
                      "D:\\one\n" + folder2 + "\n" + mask + "\n0\n" + mode + "\n" + most + "\n" +
                          recurse + "\n" + missingFine + "\n",
                      host);
    if (reply.rfind("200\n", 0) != 0) return reply;
    const size_t ms = reply.find('\n', 4);
    return "200\n" + reply.substr(ms + 1);
  }
};

TEST_F(CompFoldersTest, ModesLimitsAndPrefixes) {
  struct {
    const char *mode, *most, *recurse, *missing;
    const char* reply;
  } cases[] = {
      {"0", "100", "0", "0", "200\nmissing.txt%0D%0Asize.txt"},
      {"0", "100", "0", "1", "200\nsize.txt"},
      {"1", "100", "0", "1", "200\nbytes.txt%0D%0Asize.txt"},  // one second apart
      {"2", "100", "0", "1", "200\nbytes.txt%0D%0Asize.txt"},
      {"2", "100", "1", "1", "200\nbytes.txt%0D%0Asize.txt%0D%0Ab\\deep.txt"},
      {"0", "100", "1", "1", "200\nsize.txt"},
      {"0", "1", "1", "0", "200\nmissing.txt"},
      // A greatest number of 0 or less: the first file only (bytes.txt), no subfolder.
      {"0", "0", "1", "0", "200\n"},
      {"0", "-3", "1", "0", "200\n"},
      {"2", "0", "1", "0", "200\nbytes.txt"},
      {"x", "1", "0", "0", "501\nWrong parameter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.mode, c.most, c.recurse, c.missing), c.reply)
        << c.mode << " " << c.most << " " << c.recurse << " " << c.missing;
  }
}

TEST_F(CompFoldersTest, FoldersThatCannotBeReadAndLinkLoops) {
  EXPECT_EQ(Run("0", "10", "0", "0", "*.*", ""), "301\nPath not specified");
  EXPECT_EQ(Run("0", "10", "0", "0", "*.*", "D:\\nosuch"),
            "301\nAccess denied or folder does not exist (D:\\nosuch\\)");
  ASSERT_EQ(symlink(data_.File("one").c_str(), data_.File("one/a/loop").c_str()), 0);
  EXPECT_EQ(Run("2", "100", "1", "1"), "200\nbytes.txt%0D%0Asize.txt%0D%0Ab\\deep.txt");
  SetFlag(&TTestFlags::CompFolders, false);
  EXPECT_EQ(Run("0", "10", "0", "0"), "600\ntest is not allowed");
}

}  // namespace
}  // namespace orvik
