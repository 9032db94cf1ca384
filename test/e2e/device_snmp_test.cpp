// The SNMP device checks through the active agent, against recorded devices served by snmpsimd.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/peer_daemon.h"
#include "unit/checks/devices/device_test_util.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Dev!1";
const char* const kAgent = "e2e-devices";

class DeviceChecksE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<PeerDaemon>("snmpsim"); }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(sim_->Started()) << "snmpsimd did not start";
    ActivePeers peers(kAgent, kPassword);
    server = std::move(peers.server);
    manager = std::move(peers.manager);
    agent.WriteIni(ActiveIniText(kAgent, server->Port(), manager->Port(), kPassword));
    ASSERT_TRUE(agent.Start(ActiveAgentBinary())) << agent.Child().Error();
    ASSERT_TRUE(server->WaitAcceptedLogins(1, 30s)) << agent.Child().Output();
  }

  void TearDown() override {
    const int status = agent.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent.Child().Output();
  }

  static std::string Block(const std::string& device) {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = sim_->Port();
    rec.Timeout = 3000;
    rec.Retries = 2;
    rec.SnmpVer = 1;
    rec.Community = device;
    return SnmpBlock(rec);
  }

  // Sends one test request and returns its reply without the "201" address lines.
  std::string RunTest(int id, const std::string& name, const std::string& params) {
    const size_t from = server->Messages().size();
    EXPECT_TRUE(server->Send(TestRequest(id, 0, name, params)));
    auto result = server->WaitMessage(
        [](const std::string& m) { return m.rfind("orvikcTestResults\n", 0) == 0; }, 30s, from);
    if (!result) return "no result";
    auto decoded = DecodeTestResult(result->text);
    if (!decoded || decoded->id != id) return "bad result";
    std::string reply = decoded->reply;
    if (reply.rfind("201\n", 0) == 0) reply.erase(0, reply.find('\n', 4) + 1);
    return reply;
  }

  static inline std::unique_ptr<PeerDaemon> sim_;
  std::unique_ptr<PeerServer> server, manager;
  AgentProcess agent;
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

}  // namespace
