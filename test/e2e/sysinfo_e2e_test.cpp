// The host-information queries through the passive agent (build/bin/orvik as a child process):
// "getsysinfo1" from snmpd and from this machine's management data, "getsysinfo2" for this
// machine.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "core/request_text.h"
#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"

namespace orvik {
namespace {

class SysInfoE2E : public test::PassiveAgentTest {
 protected:
  static void SetUpTestSuite() { snmpd_ = std::make_unique<test::PeerDaemon>("snmpd"); }
  static void TearDownTestSuite() { snmpd_.reset(); }

  void SetUp() override {
    StartAgent({.Settings = [](TAgentSettings& s) { s.Timeout = 60000; }});
  }

  static inline std::unique_ptr<test::PeerDaemon> snmpd_;
};

TEST_F(SysInfoE2E, FromSnmpd) {
  ASSERT_TRUE(snmpd_->Started());
  // SNMPv1 block (6 lines), no management-layer user, every section.
  const std::string reply = Ask("getsysinfo1\n1\n127.0.0.1\n" + std::to_string(snmpd_->Port()) +
                                "\n2000\n1\n0\norvikRO\n\n\n\n\n1111111");
  ASSERT_EQ(GetLineN(reply, 1, false), "200") << reply;
  const std::string flags = GetLineN(reply, 4, false);
  ASSERT_EQ(flags.size(), 16u) << reply;
  EXPECT_EQ(flags[0], '1') << reply;  // system description and uptime
  EXPECT_EQ(flags[1], '1') << reply;  // interfaces
  EXPECT_EQ(flags[2], '1') << reply;  // TCP connections
  EXPECT_EQ(flags[4], '1') << reply;  // memory
  EXPECT_EQ(flags[9], '1') << reply;  // also answers version 2c
  EXPECT_NE(GetLineN(reply, 6, false).find("Linux"), std::string::npos) << reply;
  // The interface list starts with the device's description.
  EXPECT_NE(GetLineN(reply, 7, false).find("Linux"), std::string::npos) << reply;
}

TEST_F(SysInfoE2E, FromThisMachinesManagementData) {
  // Credentials are dropped for this machine; sections 1, 5, 6 and 8.
  const std::string reply = Ask("getsysinfo1\n0\n127.0.0.1\nadmin\nsecret\n\n\n1000011");
  ASSERT_EQ(GetLineN(reply, 1, false), "200") << reply;
  EXPECT_EQ(GetLineN(reply, 2, false), "0") << reply;
  const std::string flags = GetLineN(reply, 4, false);
  EXPECT_EQ(flags.substr(0, 8), "10001101") << reply;
  EXPECT_FALSE(GetLineN(reply, 6, false).empty()) << reply;  // the system's description
}

TEST_F(SysInfoE2E, InventoryOfThisMachine) {
  const std::string reply = Ask("getsysinfo2\n127.0.0.1\n\n\n\n\n1");
  ASSERT_EQ(GetLineN(reply, 1, false), "200") << reply;
  EXPECT_EQ(GetLineN(reply, 2, false), "0") << reply;
  EXPECT_EQ(GetLineN(reply, 4, false).size(), 16u) << reply;
  EXPECT_EQ(CountChar(reply, '\n'), 7) << reply;  // 7 lines and the message's end

  // Parameters that are not numbers in the SNMP block.
  EXPECT_EQ(Ask("getsysinfo1\n1\n127.0.0.1\nport\n"),
            "501\n'port' is not a valid integer value\n\r");
}

}  // namespace
}  // namespace orvik
