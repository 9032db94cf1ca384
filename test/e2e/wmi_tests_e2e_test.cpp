// The management-layer host tests through the active agent: the counter test against this
// machine's own management data, and the memory test against a recorded device served by
// snmpsimd.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/request_text.h"
#include "support/active_agent_test.h"
#include "support/peer_daemon.h"
#include "unit/checks/devices/device_test_util.h"

using namespace orvik;
using namespace orvik::test;

namespace {

const char* const kPassword = "e2e-Wmi!1";
const char* const kAgent = "e2e-wmitests";

class WmiTestsE2E : public ActiveAgentTest {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<PeerDaemon>("snmpsim"); }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override { StartAgent(kAgent, kPassword); }

  static inline std::unique_ptr<PeerDaemon> sim_;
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
