// The test helpers that make folders for another user: the mode asked for holds under the
// strictest umask, and only what the helper makes gets it.
#include "support/other_user_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/proc.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// The permission bits of a file or folder; -1 when it cannot be read.
int ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Under umask 077 (this process's, for the test's length) a plain create_directories makes
// folders that only their owner may enter; the helper gives each folder it makes the mode, and a
// folder on the way that exists already keeps its own.
TEST(OtherUserFiles, FoldersGetTheirModeWhateverTheUmask) {
  struct ScopedUmask {
    mode_t before = ::umask(077);
    ~ScopedUmask() { ::umask(before); }
  } strict;
  test::TempDir dir("other-user-files");
  const fs::path root = dir.Path();
  fs::create_directories(root / "plain/sub");
  ASSERT_EQ(ModeOf(root / "plain/sub"), 0700);  // the umask is in force

  ASSERT_EQ(::mkdir((root / "kept").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root / "kept").c_str(), 0711), 0);
  test::MakeFoldersWithMode(root / "kept/a/b/c");
  for (const char* made : {"kept/a", "kept/a/b", "kept/a/b/c"}) {
    EXPECT_EQ(ModeOf(root / made), 0755) << made;
  }
  EXPECT_EQ(ModeOf(root / "kept"), 0711);

  test::MakeFoldersWithMode(root / "other/d", 0750);
  EXPECT_EQ(ModeOf(root / "other"), 0750);
  EXPECT_EQ(ModeOf(root / "other/d"), 0750);

  EXPECT_THROW(test::GiveMode(root / "missing", 0644), std::runtime_error);
}

}  // namespace
}  // namespace orvik
