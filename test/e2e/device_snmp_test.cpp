// The SNMP device checks through the active agent, against recorded devices served by snmpsimd,
// and through the passive agent against snmpd behind a relay that duplicates or delays answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/request_text.h"
#include "peer/peer_server.h"
#include "snmp/snmpsend.h"
#include "support/active_agent_test.h"
#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"
#include "support/reply_lines.h"
#include "support/udp_script.h"
#include "unit/checks/devices/device_test_util.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Dev!1";
const char* const kAgent = "e2e-devices";

class DeviceChecksE2E : public ActiveAgentTest {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<PeerDaemon>("snmpsim"); }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(sim_->Started()) << "snmpsimd did not start";
    StartAgent(kAgent, kPassword);
  }

  static std::string Block(const std::string& device, uint8_t version = 1) {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = sim_->Port();
    rec.Timeout = 3000;
    rec.Retries = 2;
    rec.SnmpVer = version;
    rec.Community = device;
    return SnmpBlock(rec);
  }

  static inline std::unique_ptr<PeerDaemon> sim_;
};

TEST_F(DeviceChecksE2E, BigIpStatisticsTakeASecondSampleAfterARestart) {
  const auto start = std::chrono::steady_clock::now();
  const std::string reply =
      RunTest(11, "TEST-BigIP", Block("bigip") + "2\n2\n999999999\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "200\n2\n100045\n6000\n0\n100045\n6000\n0");
  EXPECT_GE(took, 3s);

  EXPECT_EQ(RunTest(12, "TEST-BigIP", Block("bigip") + "2\n2\n0\n"), "200\n1\n100045\n6000\n0");
}

TEST_F(DeviceChecksE2E, EveryFamilyAnswers) {
  EXPECT_EQ(RunTest(21, "TEST_JUNIPER", "2\n" + Block("juniper")),
            "200\nFan Tray 1: at full speed\n2\n1\n0");
  EXPECT_EQ(RunTest(22, "TEST-NETAPP", "1\n" + Block("netapp")), "200\n24\n42\n48\n50\n");
  EXPECT_EQ(RunTest(23, "TEST-QNAP", Block("qnap") + "2\n0\n"), "200\n1200\nFAN1\n900\nFAN2");
  EXPECT_EQ(RunTest(24, "TEST-NScaler", Block("netscaler") + "0\n0\n1\n0\n"), "200\n0\n61\n0");
}

TEST_F(DeviceChecksE2E, SnmpHostTestsAndUps) {
  EXPECT_EQ(RunTest(31, "TEST-CPUs", Block("host") + "4\n1\n"), "200\n40");
  EXPECT_EQ(RunTest(32, "TEST-CPUs", Block("host") + "4\n0\n"), "200\n25");
  EXPECT_EQ(RunTest(33, "TEST_UPS", Block("ups") + "0\n1\n"), "200\nCharger failed\n0\n2");
  EXPECT_EQ(RunTest(34, "TEST-SYN", Block("synology") + "1\n1\n"), "200\n38\nDisk 2");
  EXPECT_EQ(RunTest(35, "TEST_CISCO", "0\n" + Block("host") + "00\n0\n").substr(0, 4), "200\n");
}

// Devices whose view ends right after the walked column: the walks keep the rows they read, in
// both versions (v1 ends the view with noSuchName, v2c with endOfMibView).
TEST_F(DeviceChecksE2E, TablesAtTheEndOfTheView) {
  for (uint8_t version : {0, 1}) {
    SCOPED_TRACE("version code " + std::to_string(version));
    EXPECT_EQ(RunTest(41, "TEST-CPUs", Block("cpuend", version) + "4\n0\n"), "200\n26");
    EXPECT_EQ(RunTest(42, "TEST-CPUs", Block("cpuend", version) + "10\n1\n"), "200\n45");
    const std::string cisco =
        RunTest(43, "TEST_CISCO", "0\n" + Block("ciscoend", version) + "10\n0\n");
    EXPECT_EQ(cisco.substr(0, 4), "200\n");
    EXPECT_NE(cisco.find("PS2"), std::string::npos) << cisco;
    EXPECT_EQ(cisco.find("PS1"), std::string::npos) << cisco;
  }
}

// The passive agent reads snmpd over version 3 (SHA/AES authPriv) through a relay that sends
// every answer twice, or holds the first one back until the retry: each request of an exchange
// (the engine discovery included) takes its own answer, so a copy of an earlier answer is not
// taken for the query's, and the disk space and the raw answer are those of a sound link. Each
// try waits kTryMs: the held answer comes only with snmpd's answer to the retry, which a loaded
// machine may take over a second to give.
class SnmpRelayE2E : public PassiveAgentTest {
 protected:
  static void SetUpTestSuite() { snmpd_ = std::make_unique<PeerDaemon>("snmpd"); }
  static void TearDownTestSuite() { snmpd_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(snmpd_->Started()) << "snmpd did not start";
    StartAgent({.Settings = [](TAgentSettings& s) { s.Timeout = 60000; }});
  }

  // The check's reply lines, after the address line of the host that leads them.
  std::vector<std::string> CheckLines(const std::string& request) {
    const std::string reply = Ask(request);
    EXPECT_EQ(reply.rfind(kLoopbackHostPrefix, 0), 0u) << reply;
    return ReplyLines(reply.substr(std::min(reply.size(), kLoopbackHostPrefix.size())));
  }

  // The fixed disk with the least free space, in percent.
  std::vector<std::string> DiskSpace(uint16_t port) {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = port;
    rec.Timeout = kTryMs;
    rec.Retries = 2;
    rec.SnmpVer = 3;
    rec.Community = "orvikSHA";
    rec.AuthType = 2;
    rec.AuthPswd = "shapass123";
    rec.PrivType = 3;
    rec.PrivPswd = "aespass123";
    return CheckLines("TEST-DiskSpaceS\n0\n" + SnmpBlock(rec) + "1\n1\n0\n0\n0\n\n");
  }

  // The same disk as over the sound link, with its free space in numbers.
  void ExpectDiskAsSound(uint16_t port, const std::vector<std::string>& sound) {
    const std::vector<std::string> disk = DiskSpace(port);
    ASSERT_EQ(disk.size(), sound.size()) << testing::PrintToString(disk);
    EXPECT_EQ(disk[0], "200");
    EXPECT_EQ(disk[2], "1");
    EXPECT_EQ(disk[3], sound[3]);  // the disk's name
    EXPECT_EQ(disk[4], sound[4]);  // its description
    for (const int n : {1, 5, 6}) {
      EXPECT_FALSE(disk[n].empty()) << n;
      EXPECT_EQ(disk[n].find_first_not_of("0123456789"), std::string::npos) << disk[n];
    }
  }

  // The raw answer to a GetRequest of sysLocation, deciphered, is the value's.
  void ExpectRawLocation(uint16_t port) {
    const std::vector<std::string> lines = CheckLines(
        "TEST-SNMP3\n127.0.0.1\n" + std::to_string(port) + "\n" + std::to_string(kTryMs) +
        "\n2\n8192\n0\n3\norvikSHA\n2\nshapass123\n3\naespass123\n\n"
        "1.3.6.1.2.1.1.6.0\n0\n\n\n");
    ASSERT_GE(lines.size(), 3u) << testing::PrintToString(lines);
    ASSERT_EQ(lines[0], "200") << lines[1];
    TSNMPRec answer;
    answer.FAuthMode = TV3Auth::AuthSHA1;
    answer.FPassword = "shapass123";
    answer.FPrivMode = TV3Priv::PrivAES;
    answer.FPrivPassword = "aespass123";
    ASSERT_TRUE(answer.DecodeBuf(HexUnescape(lines[2])));
    EXPECT_EQ(answer.FPDUType, PDUGetResponse);
    ASSERT_EQ(answer.MIBCount(), 1);
    EXPECT_EQ(answer.MIBByIndex(0)->FOID, "1.3.6.1.2.1.1.6.0");
    EXPECT_EQ(answer.MIBByIndex(0)->FValue, "orvik-loopback");
  }

  static constexpr int kTryMs = 3000;
  static inline std::unique_ptr<PeerDaemon> snmpd_;
};

TEST_F(SnmpRelayE2E, V3ChecksThroughDuplicatingAndDelayingRelays) {
  const std::vector<std::string> sound = DiskSpace(snmpd_->Port());
  ASSERT_GE(sound.size(), 7u) << testing::PrintToString(sound);
  ASSERT_EQ(sound[0], "200");
  ASSERT_FALSE(sound[3].empty());
  for (const auto fault : {RelayFault::DuplicateEvery, RelayFault::HoldFirstUntilNext}) {
    SCOPED_TRACE(fault == RelayFault::DuplicateEvery ? "duplicated" : "late");
    {
      UdpRelay relay(snmpd_->Port(), fault);
      ExpectDiskAsSound(relay.Port(), sound);
    }
    UdpRelay relay(snmpd_->Port(), fault);
    ExpectRawLocation(relay.Port());
  }
}

}  // namespace
