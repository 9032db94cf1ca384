// Network discovery data through the active agent: the server loads a LAN list, a test of a host
// inside it is merged into the host list and reported as a host result; bad LAN data is refused
// and leaves the loaded list in place; a tested host whose name now resolves to another address
// is reported as moved. The test process runs with a private /etc/hosts (a mount namespace of
// its own), which the agents it starts inherit.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "peer/peer_netdata.h"
#include "peer/peer_server.h"
#include "support/active_agent_test.h"
#include "support/test_util.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Disc!1";
const char* const kAgent = "e2e-discovery";
// The key the server scrambles its discovery strings with, given to the agent as a setting.
const char* const kServerKey = "e2e-server-key,0123456789abcdefghijABCDEFGHIJklmnopqrstKLMNOP";

// The name the hosts file gives a test address, and the file itself (changed in place, so that
// the mount over /etc/hosts sees each change).
const char* const kMover = "mover.lan.test";

class HostsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("orvik-e2e-hosts");
    std::ifstream in("/etc/hosts");
    std::stringstream text;
    text << in.rdbuf();
    Original = text.str();
    Path = dir_->File("hosts");
    Point(kMover, "127.0.0.7");  // the file must exist to be mounted
    // Before any thread starts: a mount namespace of this process alone.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount(Path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    Ready = true;
  }
  void TearDown() override { dir_.reset(); }

  // Rewrites the file in place with the name at the address.
  static void Point(const std::string& name, const std::string& address) {
    std::ofstream out(Path, std::ios::trunc);
    out << Original << "\n" << address << " " << name << "\n";
  }

  static inline bool Ready = false;
  static inline std::string Original, Path;

 private:
  std::unique_ptr<TempDir> dir_;
};

const auto* const kHosts = ::testing::AddGlobalTestEnvironment(new HostsEnvironment);

NetLan LoopbackLan() {
  NetLan lan;
  lan.id = 3;
  lan.agent = 0;
  lan.lowIP = NetIp("127.0.0.1");
  lan.highIP = NetIp("127.0.0.20");
  lan.description = "loopback";
  lan.hostSection = true;
  NetHost known;
  known.ip = NetIp("127.0.0.9");
  known.hostname = "known9";
  lan.hosts = {known};
  return lan;
}

class DiscoveryE2E : public ActiveAgentTest {
 protected:
  void SetUp() override {
    data.Write("local.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Acme]\r\n\"Level\"=dword:0000002a\r\n");
    StartAgent(kAgent, kPassword,
               std::string("[Registry]\r\nFolder=") + data.Path() +
                   "\r\n[Discovery]\r\nStreamKey=" + kServerKey +
                   "\r\n[Active_EnabledTests]\r\nPing=1\r\n");
  }
  TempDir data{"orvik-e2e-discovery"};
};

TEST_F(DiscoveryE2E, ATestedHostInsideALoadedLanIsReportedAsAHostResult) {
  NetStreamHeader header;
  header.maxID = 3;
  ASSERT_TRUE(server->Send("nmlansupdate\n0\n0\n" + NetDataStream(header, {LoopbackLan()},
                                                                   kServerKey)));
  // The list is there when a LAN over the same range is refused.
  NetLan again = LoopbackLan();
  again.id = 4;
  again.lowIP = NetIp("127.0.0.10");
  again.highIP = NetIp("127.0.0.30");
  EXPECT_EQ(Exchange("nmaddlan\n0000000000000000\n" + NetLanRecord(again), "300\n"),
            "300\nLAN not created\n\r");

  const std::size_t from = server->Messages().size();
  EXPECT_EQ(RunTest(41, "TEST-Reg", "127.0.0.5\n2147483650\nSoftware\\Acme\nLevel\n1\n"),
            "200\n3\n42");
  auto message = server->WaitMessage(
      [](const std::string& m) { return m.rfind("orviknetHostRes\n", 0) == 0; }, 30s, from);
  ASSERT_TRUE(message);
  auto result = DecodeNetHostResult(message->text);
  ASSERT_TRUE(result) << message->text;
  EXPECT_EQ(result->lanId, -1);  // no scan was requested yet
  EXPECT_FALSE(result->replace);
  EXPECT_EQ(result->count, 1);
  EXPECT_EQ(result->ip, NetIp("127.0.0.5"));
  EXPECT_EQ(result->roles, 0x100);
  EXPECT_GT(result->changed, 40000.0);

  // Corrupt data is refused and the loaded list stays: the range is still taken.
  std::string corrupt = NetDataStream(header, {LoopbackLan()}, kServerKey);
  corrupt.resize(corrupt.size() - 10);
  EXPECT_EQ(Exchange("nmlansupdate\n1\n0\n" + corrupt, "501\n"),
            "501\n Cannot process LAN data\n\r");
  EXPECT_EQ(Exchange("nmaddlan\n0000000000000000\n" + NetLanRecord(again), "300\n"),
            "300\nLAN not created\n\r");
  EXPECT_EQ(Exchange("nmaddlan\n0000000000000000\nshort", "501\n"),
            "501\nInvalid AddLAN params\n\r");
}

// A host tested by name, whose name then resolves to another address: the next test with the
// old address reports the move, naming the old address, and the host's result at the new one.
TEST_F(DiscoveryE2E, AHostWhoseNameMovedIsReportedWithItsOldAddress) {
  ASSERT_TRUE(HostsEnvironment::Ready);
  HostsEnvironment::Point(kMover, "127.0.0.7");
  NetStreamHeader header;
  header.maxID = 3;
  ASSERT_TRUE(
      server->Send("nmlansupdate\n0\n0\n" + NetDataStream(header, {LoopbackLan()}, kServerKey)));
  const std::string params = "1\n" + std::string(kMover) + "\n2000\n32\n1\n0\n0\n";
  auto run = [&](int id, const char* oldAddress) {
    const std::size_t from = server->Messages().size();
    EXPECT_TRUE(server->Send(TestRequest(id, NetIp(oldAddress), "TEST-Ping", params)));
    auto result = server->WaitMessage(
        [id](const std::string& m) {
          auto decoded = DecodeTestResult(m);
          return decoded && decoded->id == id;
        },
        30s, from);
    EXPECT_TRUE(result);
    return from;
  };

  // Tested by name at 127.0.0.7: a host result there, nothing moved.
  std::size_t from = run(51, "127.0.0.7");
  auto first = server->WaitMessage(
      [](const std::string& m) { return m.rfind("orviknetHostRes\n", 0) == 0; }, 30s, from);
  ASSERT_TRUE(first) << agent.Child().Output();
  auto result = DecodeNetHostResult(first->text);
  ASSERT_TRUE(result) << first->text;
  EXPECT_EQ(result->ip, NetIp("127.0.0.7"));
  EXPECT_EQ(result->hostname, kMover);

  // The name now points at 127.0.0.8; the server still knows the host at 127.0.0.7.
  HostsEnvironment::Point(kMover, "127.0.0.8");
  from = run(52, "127.0.0.7");
  auto moved = server->WaitMessage(
      [](const std::string& m) { return m.rfind("orviknetHResMove\n", 0) == 0; }, 30s, from);
  ASSERT_TRUE(moved) << agent.Child().Output();
  EXPECT_EQ(moved->text, "orviknetHResMove\n" + std::to_string(NetIp("127.0.0.7")) + "\n\r");
  auto second = server->WaitMessage(
      [](const std::string& m) { return m.rfind("orviknetHostRes\n", 0) == 0; }, 30s, from);
  ASSERT_TRUE(second);
  result = DecodeNetHostResult(second->text);
  ASSERT_TRUE(result) << second->text;
  EXPECT_EQ(result->ip, NetIp("127.0.0.8"));
  EXPECT_EQ(result->hostname, kMover);
}

}  // namespace
