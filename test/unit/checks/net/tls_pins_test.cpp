// The pin file: written through a fresh file and a rename, never through a link, and left as it
// was when the new file cannot be written whole.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "checks/net/tls_trust.h"
#include "support/proc.h"

namespace orvik {
namespace {

const std::string kDigest(32, '\x01');
const std::string kHex(64, '0');

TEST(TlsPins, WrittenThroughAFreshFileNeverThroughALink) {
  test::TempDir dir("pins-links");
  const std::string pins = dir.File("tlspins.txt");
  SetTlsPinFile(pins);
  std::string error;

  // A dangling link: its target is not created.
  ASSERT_EQ(symlink(dir.File("created").c_str(), pins.c_str()), 0);
  EXPECT_TRUE(CertificatePinned(kDigest, "a.test", 443, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(dir.File("created")));

  // A link to another file of pins, and one where an old version wrote its new file: the file
  // they lead to keeps its text.
  const std::string victim = dir.Write("victim", "b.test:443 " + kHex + "\n");
  std::filesystem::remove(pins);
  ASSERT_EQ(symlink(victim.c_str(), pins.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (pins + ".new").c_str()), 0);
  EXPECT_TRUE(CertificatePinned(kDigest, "c.test", 8443, error)) << error;
  EXPECT_EQ(test::FileContents(victim), "b.test:443 " + kHex + "\n");

  struct stat st {};
  ASSERT_EQ(lstat(pins.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string digestHex;
  for (int i = 0; i < 32; ++i) digestHex += "01";
  EXPECT_EQ(test::FileContents(pins), "b.test:443 " + kHex + "\nc.test:8443 " + digestHex + "\n");
  EXPECT_EQ(test::EntriesIn(dir.Path()), 3u);  // no temporary file is left
  SetTlsPinFile("");
}

TEST(TlsPins, AShortWriteOnAFullDiskPinsNothing) {
  test::TempDir dir("pins-full");
  const std::string old = "b.test:443 " + kHex + "\n";
  const std::string pins = dir.Write("tlspins.txt", old);
  SetTlsPinFile(pins);
  // Files may grow to a few bytes more than the old text: the new one is cut short.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = old.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool pinned = CertificatePinned(kDigest, "c.test", 443, error);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(pinned);
  EXPECT_EQ(error.rfind("Cannot pin the certificate in " + pins + ": ", 0), 0u) << error;
  EXPECT_EQ(test::FileContents(pins), old);
  EXPECT_EQ(test::EntriesIn(dir.Path()), 1u);
  SetTlsPinFile("");
}

}  // namespace
}  // namespace orvik
