// Network discovery scans through the active agent inside a namespace of its own: the agent and
// the test server run in a "scanner" namespace joined by a veth pair to a "lan" namespace with 20
// live addresses, TCP listeners, recorded SNMP devices and reverse names (scripts/peers/
// discovery_lan), and a directory server on the scanner's loopback. The server loads a LAN,
// asks for its scan and reads the host results, the LAN's status, the directory's subnets and
// the request for the next LAN.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "peer/peer_netdata.h"
#include "support/active_agent_test.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/snmp_account_stream.h"
#include "support/test_util.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Scan!1";
const char* const kAgent = "e2e-discovery-scan";
const char* const kServerKey = "e2e-scan-key,0123456789abcdefghijABCDEFGHIJklmnopqrstKLMNOPQRS";

std::string Script() { return std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/discovery_lan"; }

// Creates the two namespaces, then moves this process into the scanner: its network (so the
// test server and the agent share its loopback) and a private mount of the scanner's
// resolv.conf (so reverse names come from the namespace's dnsmasq). Children inherit both.
class LanEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // snmpsimd serves the LAN's devices as nobody, which must reach the folder.
    dir_ = std::make_unique<TempDir>("orvik-e2e-lan", Reach::EveryUser, 0755);
    tag_ = "odl" + std::to_string(getpid());
    // Stopped in TearDown even when the start fails half way, with some of its parts running.
    started_ = true;
    ASSERT_EQ(RunCommand({Script(), "start", tag_, dir_->Path()}), 0);
    const int fd = open(("/run/netns/" + tag_ + "s").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(
        mount(dir_->File("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    // The directory server runs on the scanner's loopback.
    directory_ = std::make_unique<PeerDaemon>("directory_slapd", SOCK_STREAM);
    ASSERT_TRUE(directory_->Started());
    DirectoryPort = directory_->Port();
    Ready = true;
  }
  void TearDown() override {
    directory_.reset();
    if (started_) {
      EXPECT_EQ(RunCommand({Script(), "stop", tag_, dir_->Path()}), 0);
    }
    dir_.reset();
  }
  static inline bool Ready = false;
  static inline std::uint16_t DirectoryPort = 0;

 private:
  std::unique_ptr<PeerDaemon> directory_;
  std::unique_ptr<TempDir> dir_;
  std::string tag_;
  bool started_ = false;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LanEnvironment);

// One account: SNMP v2c with the community "public".
std::string PublicAccountStream() { return SnmpV2cAccountStream("lan public", "public"); }

NetLan ScannedLan() {
  NetLan lan;
  lan.id = 5;
  lan.lowIP = NetIp("10.77.0.2");
  lan.highIP = NetIp("10.77.0.40");
  lan.ifPing = true;
  lan.ifTimeout = 500;
  lan.checkSNMP = true;
  lan.snmpPort = 161;
  lan.checkTCP = true;
  lan.portList = "25,80,135";
  lan.checkRPC = true;
  lan.description = "namespace LAN";
  return lan;
}

class DiscoveryScanE2E : public ActiveAgentTest {};

TEST_F(DiscoveryScanE2E, ALanScanReportsItsLiveHostsThenItsStatusThenAsksForTheNextLan) {
  ASSERT_TRUE(LanEnvironment::Ready);
  StartAgent(kAgent, kPassword,
             std::string("[Discovery]\r\nStreamKey=") + kServerKey + "\r\nADServer=127.0.0.1:" +
                 std::to_string(LanEnvironment::DirectoryPort) + "\r\n");
  NetStreamHeader header;
  header.maxID = 5;
  const std::size_t from = server->Messages().size();
  ASSERT_TRUE(
      server->Send("nmlansupdate\n1\n0\n" + NetDataStream(header, {ScannedLan()}, kServerKey)));
  EXPECT_EQ(Exchange("nmescanlan\n9\n0", "501\n"), "501\nLAN missed #9\n\r");
  ASSERT_TRUE(server->Send("nmescanlan\n5\n1\n" + PublicAccountStream()));

  // Host results until the LAN's status (the scan starts at the scheduler's next round).
  auto status = server->WaitMessage(
      [](const std::string& m) { return m.rfind("orviknetNetStatus\n", 0) == 0; }, 180s, from);
  ASSERT_TRUE(status) << agent.Child().Output();
  std::map<std::uint32_t, NetHostResult> hosts;
  for (const auto& m : server->Messages()) {
    if (m.text.rfind("orviknetHostRes\n", 0) != 0) continue;
    auto r = DecodeNetHostResult(m.text);
    ASSERT_TRUE(r) << m.text;
    hosts[r->ip] = *r;
  }
  ASSERT_EQ(hosts.size(), 20u);
  for (const auto& [ip, r] : hosts) {
    EXPECT_TRUE(ip >= NetIp("10.77.0.11") && ip <= NetIp("10.77.0.30")) << ip;
    EXPECT_TRUE(r.hostOk);
    EXPECT_EQ(r.lanId, 5);
    // Every address of the LAN namespace sits on one interface: one hardware address.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.mac), 6),
              std::string(reinterpret_cast<const char*>(hosts.begin()->second.mac), 6));
    EXPECT_NE(r.mac[0] | r.mac[1] | r.mac[2] | r.mac[3] | r.mac[4] | r.mac[5], 0);
  }
  struct Expect {
    const char* ip;
    const char* name;
    std::int32_t roles;
  } expected[] = {
      {"10.77.0.11", "web11.lan.test", 0x1},
      {"10.77.0.12", "mail12.lan.test", 0x40},
      {"10.77.0.13", "win13.lan.test", 0},  // port 135 open, but no Windows RPC behind it
      {"10.77.0.21", "ups21.lan.test", 0x80 | 0x100000},
      {"10.77.0.22", "prn22.lan.test", 0x80 | 0x20000},
      {"10.77.0.23", "", 0x80 | 0x40000},
      {"10.77.0.24", "", 0x80 | 0x40000},
      {"10.77.0.25", "", 0},
  };
  for (const Expect& e : expected) {
    const NetHostResult& r = hosts[NetIp(e.ip)];
    EXPECT_EQ(r.hostname, e.name) << e.ip;
    EXPECT_EQ(r.roles, e.roles) << e.ip;
  }
  EXPECT_EQ(hosts[NetIp("10.77.0.21")].descr,
            "APC Web/SNMP Management Card (MB:v4.1.0 PF:v6.7.2 MN:AP9631)|UPS Smart-UPS 1500 (33)");
  EXPECT_EQ(hosts[NetIp("10.77.0.21")].community, "public");

  // "orviknetNetStatus\n5\n<hex>\n<hex>\n<seconds>\n<threads>\n\n\r": 39 addresses, 6 threads.
  const std::string& text = status->text;
  EXPECT_EQ(text.rfind("orviknetNetStatus\n5\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n6\n\n\r"), std::string::npos) << text;

  // The directory's subnets, as a list query.
  const std::string subnets = Exchange("guisrequest\n7\n8\nnmsubnets\n", "GUISReply\n7\n8\n");
  EXPECT_EQ(subnets.rfind("GUISReply\n7\n8\n200\n", 0), 0u) << subnets;
  EXPECT_NE(subnets.find("10.77.0.0/24%0D%0A"), std::string::npos) << subnets;
  EXPECT_NE(subnets.find("192.168.1.0/24%0D%0A"), std::string::npos) << subnets;

  // Idle again: about a minute later the agent asks for the next LAN, naming the last one.
  const std::size_t after = server->Messages().size();
  auto next = server->WaitMessage(
      [](const std::string& m) { return m.rfind("orviknetGetLAN\n", 0) == 0; }, 150s, after);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "orviknetGetLAN\n5\n\r");
}

}  // namespace
