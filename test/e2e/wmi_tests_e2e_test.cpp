// The management-layer host tests through the active agent: the counter test against this
// machine's own management data, and the memory test against a recorded device served by
// snmpsimd.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/orvik_wqa.h"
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

const char* const kPassword = "e2e-Wmi!1";
const char* const kAgent = "e2e-wmitests";

class WmiTestsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<PeerDaemon>("snmpsim"); }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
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

TEST_F(WmiTestsE2E, CounterTestReadsThisMachine) {
  // Row count of the memory counters (one row) against the limit 1; credentials are dropped
  // for this machine, so the user given here does not stop the query.
  const std::string reply =
      RunTest(1, "TEST-WMI",
              "localhost\nroot\\cimv2\nadmin\nsecret\nselect * from "
              "Win32_PerfRawData_PerfOS_Memory\nAvailableBytes\n3\n0\n1\n0\n01012024000000\n0\n0");
  EXPECT_EQ(GetLineN(reply, 1, false), "200") << reply;
  EXPECT_EQ(GetLineN(reply, 4, false), "1") << reply;  // the row count as the new value
  EXPECT_NE(GetLineN(reply, 5, false), "01012024000000") << reply;
  EXPECT_EQ(GetLineN(reply, 6, false), "1") << reply;  // rows were read

  // A class this machine does not have: the failure travels inside "200" as status 3.
  const std::string missing = RunTest(
      2, "TEST-WMI",
      "127.0.0.1\nroot\\cimv2\n\n\nselect * from Win32_NoSuchClass\nName\n0\n0\n1\n0\n"
      "01012024000000\n0\n0");
  EXPECT_EQ(GetLineN(missing, 1, false), "200") << missing;
  EXPECT_EQ(GetLineN(missing, 2, false), "3") << missing;
  EXPECT_FALSE(GetLineN(missing, 3, false).empty()) << missing;
  EXPECT_EQ(GetLineN(missing, 6, false), "-1") << missing;

  EXPECT_EQ(RunTest(3, "TEST-WMI", "localhost\nroot\\cimv2\n\n\nq\np\nsum\n0\n1\n0\n0\n0\n0"),
            "501\nWrong parameter");
}

TEST_F(WmiTestsE2E, MemoryOfAnSnmpDevice) {
  ASSERT_TRUE(sim_->Started()) << "snmpsimd did not start";
  TSnmpToolRec rec;
  rec.Host = "127.0.0.1";
  rec.Port = sim_->Port();
  rec.Timeout = 3000;
  rec.Retries = 2;
  rec.SnmpVer = 1;
  rec.Community = "bigip";
  const std::string block = SnmpBlock(rec);
  // Device kind 11: total and free bytes from the KB figures of the recorded device.
  EXPECT_EQ(RunTest(11, "TEST-Memory", "11\n0\n" + block), "200\n4096000000\n3072000000");
  EXPECT_EQ(RunTest(12, "TEST-Memory", "11\n1\n" + block), "200\n8192000000\n6144000000");
  EXPECT_EQ(RunTest(13, "TEST-Memory", "11\n7\n" + block), "301\nunsupported metric");
  EXPECT_EQ(RunTest(14, "TEST-Memory", "8\n0\n" + block), "301\nnot supported OS");
}

}  // namespace
