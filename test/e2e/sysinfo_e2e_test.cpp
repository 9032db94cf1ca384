// The host-information queries through the passive agent (build/bin/orvik as a child process):
// "getsysinfo1" from snmpd and from this machine's management data, "getsysinfo2" for this
// machine.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "common/zt_str.h"
#include "core/agent_log.h"
#include "core/orvik_wqa.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "support/peer_daemon.h"
#include "support/proc.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

const std::string kPassword = "e2e-sysinfo";

class SysInfoE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { snmpd_ = std::make_unique<test::PeerDaemon>("snmpd"); }
  static void TearDownTestSuite() { snmpd_.reset(); }

  void SetUp() override {
    FPort = test::FreeLoopbackPort(SOCK_STREAM);
    SetProgramFolder(FDir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
    TAgentSettings s = *AgentSettings();
    s.Port = FPort;
    s.Password = kPassword;
    s.Timeout = 60000;
    PublishAgentSettings(s);
    SaveAgentSettings();
    test::ChildOptions options;
    options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
    ASSERT_TRUE(FAgent.Start({std::string(ORVIK_BIN_DIR) + "/orvik", "/service"}, options));
    ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(10000)));
  }
  void TearDown() override {
    FAgent.Stop();
    SetSettingsLayout(ActiveSettingsLayout());
  }

  std::string Ask(const std::string& text) {
    peer::PassiveRequest r;
    r.mode = 5;
    r.cipher = peer::kAes;
    r.password = kPassword;
    r.text = text;
    std::string error;
    auto reply = peer::PassiveExchange(FPort, r, "", &error, 60000);
    if (!reply) {
      ADD_FAILURE() << text << ": " << error;
      return {};
    }
    return *reply;
  }

  static inline std::unique_ptr<test::PeerDaemon> snmpd_;
  test::TempDir FDir{"e2e-sysinfo"};
  int FPort = 0;
  test::ChildProcess FAgent;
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
