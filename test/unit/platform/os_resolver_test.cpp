#include "platform/os_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "support/proc.h"

namespace orvik::platform {
namespace {

using test::TempDir;

std::string AddressText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
  }
  return text;
}

// The addresses the file gives a name, in the file's order, space-separated.
std::string AddressesOf(const THostsFile& file, const std::string& name) {
  std::string out;
  for (uint32_t line : file.LinesOf(name)) {
    out += (out.empty() ? "" : " ") + AddressText(file.Address(line));
  }
  return out;
}

TEST(HostsFile, LinesAreParsedAsTheSystemReadsThem) {
  const THostsFile file(
      "# comment 10.0.0.1 commented\n"
      "127.0.0.1\tlocalhost\r\n"
      "127.0.1.1  VM.Example.Test vm   # the host\n"
      "fe80::1%eth0 linklocal\n"
      "::1 localhost ip6-localhost\n"
      "not-an-address skipped\n"
      "10.9.9.9\n"
      "192.0.2.7 web#no space before the comment\n"
      "   198.51.100.1 indented\n"
      "0.0.0.0 blocked.test\n:: blocked6.test");
  struct Case {
    const char* name;
    const char* addresses;
  };
  for (const Case& c : std::vector<Case>{{"localhost", "127.0.0.1 ::1"},
                                         {"vm.example.test", "127.0.1.1"},
                                         {"vm", "127.0.1.1"},
                                         {"linklocal", "fe80::1"},
                                         {"ip6-localhost", "::1"},
                                         {"web", "192.0.2.7"},
                                         {"indented", "198.51.100.1"},
                                         {"VM.Example.Test", ""},  // names are asked in lower case
                                         {"skipped", ""},
                                         {"blocked.test", ""},  // the unspecified address
                                         {"blocked6.test", ""},
                                         {"commented", ""},
                                         {"the", ""},
                                         {"vm.example", ""}}) {
    EXPECT_EQ(AddressesOf(file, c.name), c.addresses) << c.name;
  }
}

// A hosts file larger than a megabyte is read whole; one past the reader's bound is read up to
// the last line that ends within it, never a name cut short, and the report says so once.
TEST(HostsFile, ALargeFileIsReadWholeAndOnePastTheBoundLosesNoNameToTheCut) {
  TempDir dir("orvik-hosts");
  std::string text;
  for (int i = 0; text.size() < (std::size_t{2} << 20); ++i) {
    text += "127.0.0.1 ads-" + std::to_string(i) + ".tracker.test\n";
  }
  text += "127.0.0.1 past-the-first-megabyte.test\n";
  const std::string path = dir.Write("hosts", text);
  EXPECT_EQ(AddressesOf(*THostsFileReader(path).Read(), "past-the-first-megabyte.test"),
            "127.0.0.1");

  std::vector<std::string> reports;
  SetHostsFileReport([&reports](const std::string& line) { reports.push_back(line); });
  const std::string small = "127.0.0.1 first.test\n127.0.0.2 cutname-beyond-the-bound.test\n";
  const std::string boundPath = dir.Write("hosts-bound", small);
  THostsFileReader bounded(boundPath, small.find("beyond"));
  const auto file = bounded.Read();
  EXPECT_EQ(AddressesOf(*file, "first.test"), "127.0.0.1");
  EXPECT_EQ(AddressesOf(*file, "cutname-beyond-the-bound.test"), "");
  EXPECT_EQ(AddressesOf(*file, "cutname-"), "");
  EXPECT_EQ(bounded.Read(), file);  // unchanged: neither read nor parsed again
  SetHostsFileReport({});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "The hosts file " + boundPath + " is larger than " +
                            std::to_string(small.find("beyond")) +
                            " bytes; only its first 21 bytes (whole lines) are read for this "
                            "machine's names");
}

// A FIFO under the name (here behind a link) that nobody writes is no hosts file: reading it
// never waits for a writer. Once a regular file takes its place, that file is read.
TEST(HostsFile, AFifoThatNobodyWritesHoldsNoReaderAndAMendedFileCountsAtOnce) {
  TempDir dir("orvik-hosts");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string path = dir.File("hosts");
  ASSERT_EQ(symlink(fifo.c_str(), path.c_str()), 0);
  THostsFileReader reader(path);
  auto read = std::async(std::launch::async, [&reader] { return reader.Read(); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the reader go before failing, so that the test ends.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    FAIL() << "reading the hosts file waited for a writer of the FIFO";
  }
  EXPECT_TRUE(read.get()->Empty());

  ASSERT_EQ(unlink(path.c_str()), 0);
  dir.Write("hosts", "127.0.0.1 mended.test\n");
  EXPECT_EQ(AddressesOf(*reader.Read(), "mended.test"), "127.0.0.1");
}

}  // namespace
}  // namespace orvik::platform
