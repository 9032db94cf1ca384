// The ESXi checks against nginx serving hand-written managed-object pages over HTTPS with Basic
// authentication: a host with three machines and an array of datastore references, a second
// host with single datastore elements and a red health, and a host whose pages answer 503.
// Pages are chosen by the request's object id and property path.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "checks/net/tls_trust.h"
#include "checks/wmi/esxi_checks.h"
#include "common/named_mutex.h"
#include "common/url_text.h"
#include "core/settings.h"
#include "platform/os_mutex.h"
#include "support/proc.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const char kUser[] = "mon";
const char kPassword[] = "monPass1";
constexpr int32_t kTimeout = 10000;

// One server block per stand-in host; its pages come from DIR/esxi/<name>/<moid>@<doPath>.html.
std::string Site(const std::string& dir, const std::string& name, int port, bool busy) {
  std::string mob = busy ? "return 503;"
                         : "default_type text/html; try_files \"/${arg_moid}@${arg_doPath}.html\" "
                           "=404;";
  return "server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  ssl_certificate " +
         dir + "/cert.pem;\n  ssl_certificate_key " + dir + "/key.pem;\n  access_log " + dir +
         "/logs/esxi-" + name + ".log;\n  root " + dir + "/esxi/" + name +
         ";\n  location = /mob/ { auth_basic \"esxi\"; auth_basic_user_file " + dir +
         "/htpasswd; " + mob + " }\n}\n";
}

class EsxiPages : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("nginx-esxi");
    const std::string d = dir_->Path();
    fs::create_directories(d + "/sites");
    fs::copy(std::string(ORVIK_FIXTURES_DIR) + "/esxi", d + "/esxi", fs::copy_options::recursive);
    // The worker processes run as an unprivileged user when the server starts as root.
    for (const auto& entry : fs::recursive_directory_iterator(d + "/esxi")) {
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(d + "/esxi", fs::perms(0755));
    main = test::FreeLoopbackPort(SOCK_STREAM);
    alt = test::FreeLoopbackPort(SOCK_STREAM);
    busy = test::FreeLoopbackPort(SOCK_STREAM);
    std::ofstream(d + "/sites/esxi.conf")
        << Site(d, "main", main, false) << Site(d, "alt", alt, false)
        << Site(d, "busy", busy, true);
    const int http = test::FreeLoopbackPort(SOCK_STREAM);
    const int https = test::FreeLoopbackPort(SOCK_STREAM);
    std::string out;
    const int rc = test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx",
                                     "start", d, std::to_string(http), std::to_string(https)},
                                    milliseconds(30000), &out);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", busy, milliseconds(10000)));
    ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 1; });
    SetTlsPinFile(d + "/tlspins.txt");
    platform::SetLockFolder(d + "/locks");
    SetEsxiPagePause([](int32_t) {});
  }
  void TearDown() override {
    SetEsxiPagePause(nullptr);
    SetEsxiTestPort(0);
    test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "stop", dir_->Path()},
                     milliseconds(30000), nullptr);
    dir_.reset();
  }
  static std::string Dir() { return dir_->Path(); }
  static int main, alt, busy;

 private:
  static inline std::unique_ptr<test::TempDir> dir_;
};
int EsxiPages::main = 0;
int EsxiPages::alt = 0;
int EsxiPages::busy = 0;
const auto* const kPages = ::testing::AddGlobalTestEnvironment(new EsxiPages);

// Points the checks at one stand-in host.
void Use(int port) { SetEsxiTestPort(static_cast<uint16_t>(port)); }

int LogLines(const std::string& name) {
  std::ifstream in(EsxiPages::Dir() + "/logs/esxi-" + name + ".log");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(EsxiHost, HealthColoursAndSensors) {
  Use(EsxiPages::main);
  uint8_t status = 0;
  std::string text;
  // Both colours green: ok, unless the sensors say otherwise.
  ASSERT_TRUE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, kTimeout, false, status, text));
  EXPECT_EQ(status, 7);
  EXPECT_EQ(text, "");
  ASSERT_TRUE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, kTimeout, true, status, text));
  EXPECT_EQ(status, 14);
  EXPECT_EQ(text, "Fan 2 & 3");

  Use(EsxiPages::alt);  // overall red, config yellow
  ASSERT_TRUE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, kTimeout, true, status, text));
  EXPECT_EQ(status, 8);
  EXPECT_EQ(text, "overall status");
}

TEST(EsxiHost, UsageInPercentAndPagePauses) {
  Use(EsxiPages::main);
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
  Use(EsxiPages::busy);
  EXPECT_FALSE(EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error));
  EXPECT_EQ(error, "Service Temporarily Unavailable\r");
  uint8_t status = 0;
  EXPECT_FALSE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, kTimeout, false, status, error));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(error, "Service Temporarily Unavailable\r");

  // Wrong credentials and a page the host does not have.
  Use(EsxiPages::main);
  EXPECT_FALSE(EsxiHostUsage("127.0.0.1", kUser, "wrong", kTimeout, cpu, memory, error));
  EXPECT_EQ(error, "Unauthorized\r");
  Use(EsxiPages::alt);
  EXPECT_FALSE(EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error));
  EXPECT_EQ(error, "Not Found\r");

  // Nothing listens: no answer.
  Use(test::FreeLoopbackPort(SOCK_STREAM));
  EXPECT_FALSE(EsxiHealthStatus("127.0.0.1", kUser, kPassword, 3000, false, status, error));
  EXPECT_EQ(status, 2);
  EXPECT_EQ(error, "");
}

TEST(EsxiHost, HostTextIsCheckedBeforeAnyRequest) {
  Use(EsxiPages::main);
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
  Use(EsxiPages::alt);
  EXPECT_TRUE(EsxiHostUsage("127.0.0.1:" + std::to_string(EsxiPages::main), kUser, kPassword,
                            kTimeout, cpu, memory, error))
      << error;
  EXPECT_GT(LogLines("main"), before);
}

TEST(EsxiHost, UnpinnedCertificateGetsNoCredentials) {
  // A certificate other than the one pinned for the host: the pages are not requested.
  Use(EsxiPages::alt);
  const std::string pins = EsxiPages::Dir() + "/otherpins.txt";
  std::ofstream(pins) << "127.0.0.1:" << EsxiPages::alt << " " << std::string(64, 'a') << "\n";
  SetTlsPinFile(pins);
  const int before = LogLines("alt");
  double cpu = 0, memory = 0;
  std::string error;
  const bool ok = EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error);
  SetTlsPinFile(EsxiPages::Dir() + "/tlspins.txt");
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "Certificate of 127.0.0.1:" + std::to_string(EsxiPages::alt) +
                       " differs from the one pinned in " + pins);
  EXPECT_EQ(LogLines("alt"), before);
}

TEST(EsxiHost, LockIsHeldForTheCheckAndReleasedAfter) {
  Use(EsxiPages::main);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  SetEsxiPagePause([&](int32_t) {
    std::unique_lock<std::mutex> g(m);
    inside = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(30), [&] { return release; });
  });
  double cpu = 0, memory = 0;
  std::string error;
  bool ok = false;
  std::thread check(
      [&] { ok = EsxiHostUsage("127.0.0.1", kUser, kPassword, kTimeout, cpu, memory, error); });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return inside; }));
  }
  uint32_t wait = 0;
  TMutexHandle probe = LockNamedMutex(std::string("127.0.0.1"), 0, wait);
  EXPECT_EQ(wait, WAIT_TIMEOUT);  // the check holds the host's lock
  UnlockNamedMutex(probe);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  check.join();
  SetEsxiPagePause([](int32_t) {});
  EXPECT_TRUE(ok) << error;
  probe = LockNamedMutex(std::string("127.0.0.1"), 0, wait);
  EXPECT_EQ(wait, WAIT_OBJECT_0);
  UnlockNamedMutex(probe);
}

TEST(EsxiDatastores, LowestFreeShare) {
  Use(EsxiPages::main);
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

  Use(EsxiPages::alt);  // single datastore elements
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
      {EsxiPages::main,
       false,
       {"datastore-11\tlocal1",
        "datastore-12\tLager S\xFC"
        "d"}},
      {EsxiPages::main,
       true,
       {"datastore-11\tlocal1\t100 GB\t40%",
        "datastore-12\tLager S\xFC"
        "d\t0 KB\t???"}},
      {EsxiPages::alt, false, {"datastore-21\tnfs-share", "datastore-22\t"}},
      {EsxiPages::alt,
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
  Use(EsxiPages::main);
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
  Use(EsxiPages::alt);
  std::string name, error;
  uint8_t status = 0;
  EXPECT_FALSE(
      EsxiVmState("127.0.0.1", kUser, kPassword, kTimeout, "", false, false, name, status, error));
  EXPECT_EQ(error, "no VM systems");
}

TEST(EsxiMachines, UsageAndDisks) {
  Use(EsxiPages::main);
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
