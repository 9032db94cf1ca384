// Replacing a file through a new temporary file: never through a link, and never half written.
#include "platform/os_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/proc.h"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileReplacing, ReplacesLinksAndKeepsTheOldFileOnAShortWrite) {
  test::TempDir dir("replace-file");
  std::string error;
  // A new file, then a replacement: private mode, nothing left beside it.
  const std::string plain = dir.File("plain");
  ASSERT_TRUE(WriteFileReplacing(plain, "one\n", error)) << error;
  ASSERT_TRUE(WriteFileReplacing(plain, "two\n", error)) << error;
  EXPECT_EQ(test::FileContents(plain), "two\n");
  struct stat st {};
  ASSERT_EQ(stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link under the name is replaced by the file; its target stays as it was or unmade.
  const std::string victim = dir.File("victim");
  std::ofstream(victim) << "victim\n";
  const std::string linked = dir.File("linked");
  fs::create_symlink(victim, linked);
  const std::string never = dir.File("never");
  const std::string dangling = dir.File("dangling");
  fs::create_symlink(never, dangling);
  for (const std::string& name : {linked, dangling}) {
    ASSERT_TRUE(WriteFileReplacing(name, "new\n", error)) << error;
    EXPECT_FALSE(fs::is_symlink(name)) << name;
    EXPECT_EQ(test::FileContents(name), "new\n");
  }
  EXPECT_EQ(test::FileContents(victim), "victim\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(never)));

  // A full disk, as a file size limit: the write fails, the old file stays whole.
  const std::size_t before = test::EntriesIn(dir.Path());
  bool written = true;
  {
    const test::FileSizeLimit limit(1000);
    written = WriteFileReplacing(plain, std::string(4000, 'x'), error);
  }
  EXPECT_FALSE(written);
  EXPECT_NE(error.find("Cannot write " + plain + ".tmp"), std::string::npos) << error;
  EXPECT_EQ(test::FileContents(plain), "two\n");
  EXPECT_EQ(test::EntriesIn(dir.Path()), before);
}

}  // namespace
}  // namespace orvik::platform
