// The SNMP device checks through the active agent, against recorded devices served by snmpsimd.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "peer/peer_server.h"
#include "support/active_agent_test.h"
#include "support/peer_daemon.h"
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

}  // namespace
