// The ESXi checks against nginx serving hand-written managed-object pages over HTTPS with Basic
// authentication: a host with three machines and an array of datastore references, a second
// host with single datastore elements and a red health, and a host whose pages answer 503.
// Pages are chosen by the request's object id and property path.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "checks/net/tls_trust.h"
#include "checks/wmi/esxi_checks.h"
#include "common/named_mutex.h"
#include "common/url_text.h"
#include "core/settings.h"
#include "platform/os_mutex.h"
#include "support/esxi_pages.h"
#include "support/proc.h"

namespace orvik {
namespace {

const char kUser[] = "mon";
const char kPassword[] = "monPass1";
constexpr int32_t kTimeout = 10000;

class EsxiHosts : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string out;
    ASSERT_TRUE(Pages().Start({{"main"}, {"alt"}, {"busy", true}}, &out)) << out;
    main = Pages().Port("main");
    alt = Pages().Port("alt");
    busy = Pages().Port("busy");
    ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 1; });
    SetTlsPinFile(Dir() + "/tlspins.txt");
    platform::SetLockFolder(Dir() + "/locks");
    SetEsxiPagePause([](int32_t) {});
  }
  void TearDown() override {
    SetEsxiPagePause(nullptr);
    SetEsxiTestPort(0);
    Pages().Stop();
  }
  static std::string Dir() { return Pages().Dir(); }
  static inline int main = 0, alt = 0, busy = 0;

 private:
  static test::EsxiPages& Pages() {
    static test::EsxiPages pages;
    return pages;
  }
};
const auto* const kPages = ::testing::AddGlobalTestEnvironment(new EsxiHosts);

// Points the checks at one stand-in host.
void Use(int port) { SetEsxiTestPort(static_cast<uint16_t>(port)); }

int LogLines(const std::string& name) {
  std::ifstream in(EsxiHosts::Dir() + "/logs/esxi-" + name + ".log");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(EsxiHost, HealthColoursAndSensors) {
  Use(EsxiHosts::main);
  uint8_t status = 0;
  std::string text;
  // Both colours green: ok, unless the sensors say otherwise.
  ASSERT_TRUE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, kTimeout, false, status, text));
  EXPECT_EQ(status, 7);
  EXPECT_EQ(text, "");
  ASSERT_TRUE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, kTimeout, true, status, text));
  EXPECT_EQ(status, 14);
  EXPECT_EQ(text, "Fan 2 & 3");

  Use(EsxiHosts::alt);  // overall red, config yellow
  ASSERT_TRUE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, kTimeout, true, status, text));
  EXPECT_EQ(status, 8);
  EXPECT_EQ(text, "overall status");
}

TEST(EsxiHost, UsageInPercentAndPagePauses) {
  Use(EsxiHosts::main);
  std::vector<int32_t> pauses;
  std::mutex m;
  SetEsxiPagePause([&](int32_t ms) {
    std::lock_guard<std::mutex> g(m);
    pauses.push_back(ms);
  });
  double cpu = 0, memory = 0;
  std::string error;
  const bool ok = EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error);
  SetEsxiPagePause([](int32_t) {});
  ASSERT_TRUE(ok) << error;
  EXPECT_DOUBLE_EQ(cpu, 25.0);                            // 2000 MHz used of 4 threads x 2000 MHz
  EXPECT_DOUBLE_EQ(memory, 37.5);                         // 3072 MB of 8 GB
  EXPECT_EQ(pauses, (std::vector<int32_t>{1200, 1200}));  // one pause before each page
}

TEST(EsxiHost, FailuresOfTheServer) {
  double cpu = 0, memory = 0;
  std::string error;
  // A 503 answer: the reason phrase from the status line's third word, with the line's CR.
  Use(EsxiHosts::busy);
  EXPECT_FALSE(EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error));
  EXPECT_EQ(error, "Service Temporarily Unavailable\r");
  uint8_t status = 0;
  EXPECT_FALSE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, kTimeout, false, status, error));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(error, "Service Temporarily Unavailable\r");

  // Wrong credentials and a page the host does not have.
  Use(EsxiHosts::main);
  EXPECT_FALSE(EsxiHostUsage("127.0.0.1", kUser, "wrong", kTimeout, cpu, memory, error));
  EXPECT_EQ(error, "Unauthorized\r");
  Use(EsxiHosts::alt);
  EXPECT_FALSE(EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error));
  EXPECT_EQ(error, "Not Found\r");

  // Nothing listens: no answer.
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  Use(closed.Port());
  EXPECT_FALSE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, 3000, false, status, error));
  EXPECT_EQ(status, 2);
  EXPECT_EQ(error, "");
}

TEST(EsxiHost, HostTextIsCheckedBeforeAnyRequest) {
  Use(EsxiHosts::main);
  const int before = LogLines("main");
  double cpu = 0, memory = 0;
  std::string error;
  for (const char* host :
       {"127.0.0.1/x", "evil.example@127.0.0.1", "127.0.0.1?a", "127.0.0.1#", "127.0.0.1 x", "::1",
        "127.0.0.1\\x", "127.0.0.1:0", "127.0.0.1:99999"}) {
    EXPECT_FALSE(EsxiHostUsage(host, kUser, kPassword, kTimeout, cpu, memory, error)) << host;
    EXPECT_EQ(error, kInvalidHostText) << host;
  }
  EXPECT_FALSE(EsxiHostUsage("", kUser, kPassword, kTimeout, cpu, memory, error));
  EXPECT_EQ(error, "Host not specified");
  EXPECT_EQ(LogLines("main"), before);
  // A port after a valid host is used as given.
  Use(EsxiHosts::alt);
  EXPECT_TRUE(EsxiHostUsage("127.0.0.1:" + std::to_string(EsxiHosts::main), kUser, kPassword,
                            kTimeout, cpu, memory, error))
      << error;
  EXPECT_GT(LogLines("main"), before);
}

TEST(EsxiHost, UnpinnedCertificateGetsNoCredentials) {
  // A certificate other than the one pinned for the host: the pages are not requested.
  Use(EsxiHosts::alt);
  const std::string pins = EsxiHosts::Dir() + "/otherpins.txt";
  std::ofstream(pins) << "127.0.0.1:" << EsxiHosts::alt << " " << std::string(64, 'a') << "\n";
  SetTlsPinFile(pins);
  const int before = LogLines("alt");
  double cpu = 0, memory = 0;
  std::string error;
  const bool ok = EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error);
  SetTlsPinFile(EsxiHosts::Dir() + "/tlspins.txt");
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "Certificate of 127.0.0.1:" + std::to_string(EsxiHosts::alt) +
                       " differs from the one pinned in " + pins);
  EXPECT_EQ(LogLines("alt"), before);
}

TEST(EsxiHost, LockIsHeldForTheCheckAndReleasedAfter) {
  Use(EsxiHosts::main);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  SetEsxiPagePause([&](int32_t) {
    std::unique_lock<std::mutex> g(m);
    inside = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(30), [&] { return release; });
  });
  // After the check's thread: the pause no longer names this test's variables.
  struct TPauseOff {
    ~TPauseOff() {
      SetEsxiPagePause([](int32_t) {});
    }
  } pauseOff;
  const auto releaseCheck = [&] {
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
  };
  double cpu = 0, memory = 0;
  std::string error;
  bool ok = false;
  test::ScopedThread check(
      [&] { ok = EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error); },
      releaseCheck);
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return inside; }));
  }
  uint32_t wait = 0;
  TMutexHandle probe = LockNamedMutex(std::string("127.0.0.1"), 0, wait);
  EXPECT_EQ(wait, WAIT_TIMEOUT);  // the check holds the host's lock
  UnlockNamedMutex(probe);
  releaseCheck();
  check.Join();
  EXPECT_TRUE(ok) << error;
  probe = LockNamedMutex(std::string("127.0.0.1"), 0, wait);
  EXPECT_EQ(wait, WAIT_OBJECT_0);
  UnlockNamedMutex(probe);
}

TEST(EsxiDatastores, LowestFreeShare) {
  Use(EsxiHosts::main);
  double lowest = -1;
  std::string name, url, error;
  // Every datastore: the one without capacity counts as 0 % free.
  ASSERT_TRUE(
      EsxiDatastoreTest("127.0.0.1", kUser, kPassword, "ALL", kTimeout, lowest, name, url, error))
      << error;
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(name,
            "Lager S\xFC"
            "d");  // UTF-8 on the page, ANSI in the result
  ASSERT_TRUE(EsxiDatastoreTest("127.0.0.1", kUser, kPassword, "datastore-11", kTimeout, lowest,
                                name, url, error));
  EXPECT_DOUBLE_EQ(lowest, 40);
  EXPECT_EQ(url, "ds:///vmfs/volumes/5f1a/");
  // A listed id the host does not have fails, the values of the others stay.
  EXPECT_FALSE(EsxiDatastoreTest("127.0.0.1", kUser, kPassword, "datastore-11,datastore-99",
                                 kTimeout, lowest, name, url, error));
  EXPECT_EQ(error, "Datastore not found (datastore-99)");
  EXPECT_DOUBLE_EQ(lowest, 40);
  EXPECT_EQ(name, "local1");

  Use(EsxiHosts::alt);  // single datastore elements
  ASSERT_TRUE(
      EsxiDatastoreTest("127.0.0.1", kUser, kPassword, "*", kTimeout, lowest, name, url, error));
  EXPECT_DOUBLE_EQ(lowest, 25);
  EXPECT_EQ(name, "nfs-share");
}

TEST(EsxiDatastores, ListForTheEditor) {
  struct Case {
    int port;
    bool details;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {EsxiHosts::main,
       false,
       {"datastore-11\tlocal1",
        "datastore-12\tLager S\xFC"
        "d"}},
      {EsxiHosts::main,
       true,
       {"datastore-11\tlocal1\t100 GB\t40%",
        "datastore-12\tLager S\xFC"
        "d\t0 KB\t???"}},
      {EsxiHosts::alt, false, {"datastore-21\tnfs-share", "datastore-22\t"}},
      {EsxiHosts::alt,
       true,
       {"datastore-21\tnfs-share\t4096 KB\t25%", "datastore-22\tscratch\t0 KB\t???"}},
  };
  for (const Case& c : cases) {
    Use(c.port);
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(EsxiDatastoreList("127.0.0.1", kUser, kPassword, c.details, kTimeout, lines, error))
        << error;
    EXPECT_EQ(lines, c.lines) << c.port << " " << c.details;
  }
}

TEST(EsxiMachines, HeartbeatsAndPower) {
  Use(EsxiHosts::main);
  struct Case {
    std::string skip;
    bool grayOk, power;
    uint8_t status;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"", false, false, 14, "db02"},           // green, yellow, gray: the yellow one
      {"\nDB02\n", false, false, 3, "mail03"},  // green and gray, gray not accepted
      {"\ndb02\n", true, false, 7, "mail03"},   // gray accepted
      {"", false, true, 8, "db02"},             // db02 is powered off
  };
  for (const Case& c : cases) {
    std::string name, error;
    uint8_t status = 0;
    ASSERT_TRUE(EsxiVmState("127.0.0.1", kUser, kPassword, kTimeout, c.skip, c.grayOk, c.power,
                            name, status, error))
        << error;
    EXPECT_EQ(status, c.status) << c.skip << c.power;
    EXPECT_EQ(name, c.name) << c.skip << c.power;
  }
  // The second host lists its parent first: no machines.
  Use(EsxiHosts::alt);
  std::string name, error;
  uint8_t status = 0;
  EXPECT_FALSE(
      EsxiVmState("127.0.0.1", kUser, kPassword, kTimeout, "", false, false, name, status, error));
  EXPECT_EQ(error, "no VM systems");
}

TEST(EsxiMachines, UsageAndDisks) {
  Use(EsxiHosts::main);
  std::string name, error;
  double cpu = 0, memory = 0;
  ASSERT_TRUE(
      EsxiVmUsage("127.0.0.1", kUser, kPassword, kTimeout, "", false, name, cpu, memory, error))
      << error;
  EXPECT_EQ(name, "db02");
  EXPECT_DOUBLE_EQ(memory, 75);
  EXPECT_DOUBLE_EQ(cpu, 10);
  ASSERT_TRUE(
      EsxiVmUsage("127.0.0.1", kUser, kPassword, kTimeout, "", true, name, cpu, memory, error));
  EXPECT_EQ(name, "web01");
  EXPECT_DOUBLE_EQ(cpu, 75);

  double lowest = 0;
  std::string disk;
  ASSERT_TRUE(EsxiVmDisks("127.0.0.1", kUser, kPassword, kTimeout, "", name, lowest, disk, error))
      << error;
  EXPECT_EQ(name, "web01");
  EXPECT_EQ(disk, "D:\\");
  EXPECT_DOUBLE_EQ(lowest, 10);
  ASSERT_TRUE(
      EsxiVmDisks("127.0.0.1", kUser, kPassword, kTimeout, "\nweb01\n", name, lowest, disk, error));
  EXPECT_EQ(name, "db02");
  EXPECT_DOUBLE_EQ(lowest, 50);
}

}  // namespace
}  // namespace orvik
