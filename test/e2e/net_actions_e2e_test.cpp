// Network actions and the editors' list queries through the active agent: an SNMP set on snmpd
// and the traffic counters of a recorded three-port switch served by snmpsimd.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "peer/peer_server.h"
#include "snmp/snmp_tool.h"
#include "support/active_agent_test.h"
#include "support/peer_daemon.h"
#include "unit/checks/devices/device_test_util.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Act!1";
const char* const kAgent = "e2e-actions";
const char* const kSysName = "1.3.6.1.2.1.1.5.0";

class NetActionsE2E : public ActiveAgentTest {
 protected:
  static void SetUpTestSuite() {
    snmpd_ = std::make_unique<PeerDaemon>("snmpd");
    sim_ = std::make_unique<PeerDaemon>("snmpsim");
  }
  static void TearDownTestSuite() {
    snmpd_.reset();
    sim_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(snmpd_->Started()) << "snmpd did not start";
    ASSERT_TRUE(sim_->Started()) << "snmpsimd did not start";
    StartAgent(kAgent, kPassword, "[Active_EnabledActions]\r\nSNMPSet=1\r\n");
  }

  static inline std::unique_ptr<PeerDaemon> snmpd_, sim_;
};

TEST_F(NetActionsE2E, SnmpSetChangesAWritableObject) {
  const std::string name = "orvik-set-" + std::to_string(getpid());
  const std::string message =
      Exchange("ACTWrap1\n7\n8\n9\nSet the name\n1\nACT-SNMPSet\n127.0.0.1\norvikRW\n" +
                   std::string(kSysName) + "\n" + name + "\n" + std::to_string(snmpd_->Port()) +
                   "\n3000\n",
               "orvikcActionRes\n");
  EXPECT_EQ(message, "orvikcActionRes\n1\n7\n8\n9\nSet the name\n200\nSNMP Set request has been "
                     "sent\n\r");
  TSnmpToolRec rec;
  rec.Host = "127.0.0.1";
  rec.Port = snmpd_->Port();
  rec.Timeout = 3000;
  rec.Retries = 2;
  rec.SnmpVer = 1;
  rec.Community = "orvikRO";
  std::string value;
  std::u16string error;
  ASSERT_TRUE(rec.GetValue(kSysName, value, error));
  EXPECT_EQ(value, name);

  // An object the agent does not have, one it refuses to change, and an action that is not
  // enabled.
  EXPECT_EQ(Exchange("ACTWrap1\n1\n2\n3\nMissing\n0\nACT-SNMPSet\n127.0.0.1\norvikRW\n"
                     "1.3.6.1.2.1.1.99.0\nx\n" +
                         std::to_string(snmpd_->Port()) + "\n3000\n",
                     "orvikcActionRes\n"),
            "orvikcActionRes\n0\n1\n2\n3\nMissing\n301\nOID is not available\n\r");
  EXPECT_EQ(Exchange("ACTWrap1\n1\n2\n3\nUptime\n0\nACT-SNMPSet\n127.0.0.1\norvikRW\n"
                     "1.3.6.1.2.1.1.3.0\n5\n" +
                         std::to_string(snmpd_->Port()) + "\n3000\n",
                     "orvikcActionRes\n")
                .rfind("orvikcActionRes\n0\n1\n2\n3\nUptime\n301\nSNMP error: ", 0),
            0u);
  EXPECT_EQ(Exchange("ACTWrap1\n4\n5\n6\nTrap\n0\nACT-SNMPTrap\n\npublic\n\n1.3.6.1.4.1\n6\n1\n"
                     "1.3.6.1.4.1.1\nv\n4\n",
                     "orvikcActionRes\n"),
            "orvikcActionRes\n0\n4\n5\n6\nTrap\n600\noperation is not allowed\n\r");
}

TEST_F(NetActionsE2E, InterfaceTrafficTravelsAsBinaryCounters) {
  TSnmpToolRec rec;
  rec.Host = "127.0.0.1";
  rec.Port = sim_->Port();
  rec.Timeout = 3000;
  rec.Retries = 2;
  rec.SnmpVer = 1;  // 2c
  rec.Community = "traffic";
  const std::string message =
      Exchange("guisrequest\n5\n6\nGetInterfacesTraffic\n3\n" + SnmpBlock(rec), "GUISReply\n");
  const std::string head = "GUISReply\n5\n6\n200\n424242\n3\n";
  ASSERT_EQ(message.substr(0, head.size()), head) << message;
  ASSERT_EQ(message.size(), head.size() + 48 + 2) << message;
  EXPECT_EQ(message.substr(message.size() - 2), "\n\r");
  const int64_t expected[6] = {5000000000, 1, INT64_MAX, 7000000000, 2, 256};
  for (int i = 0; i < 6; ++i) {
    int64_t v = 0;
    std::memcpy(&v, message.data() + head.size() + 8 * i, 8);  // little-endian here
    EXPECT_EQ(v, expected[i]) << i;
  }

  // The interface list: description, count, interfaces, then the 64-bit counters flag.
  const std::string list =
      Exchange("guisrequest\n7\n8\nGetNetworkInterfaces\n127.0.0.1\n" +
                   std::to_string(sim_->Port()) + "\ntraffic\n3000\n2\n1\n0\n\n0\n\n\n",
               "GUISReply\n");
  EXPECT_EQ(list.rfind("GUISReply\n7\n8\n200\nSwitch with three ports\n3\n1\n2\n3\nport1\n", 0),
            0u)
      << list;
  EXPECT_EQ(list.substr(list.size() - 5), "\n1\n\n\r") << list;
}

}  // namespace
