// "TEST-LDAP" and the file-existence test's FTP, FTPS and SFTP URLs through the passive agent,
// against slapd, vsftpd and OpenSSH on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "support/peer_daemon.h"
#include "support/proc.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

const std::string kPassword = "e2e-ldap-ftp-pass";
// The address of 127.0.0.1 leads every reply; the test's own reply follows it.
const std::string kHostPrefix = "201\n2130706433\n";

class LdapFtpE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPort = test::FreeLoopbackPort(SOCK_STREAM);
    SetProgramFolder(FDir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
    TAgentSettings s = *AgentSettings();
    s.Port = FPort;
    s.Password = kPassword;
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

  std::string Ask(const std::string& request) {
    peer::PassiveRequest r;
    r.mode = 5;
    r.cipher = peer::kAes;
    r.password = kPassword;
    r.text = request;
    std::string error;
    auto reply = peer::PassiveExchange(FPort, r, "", &error, 30000);
    if (!reply) {
      ADD_FAILURE() << error;
      return {};
    }
    return *reply;
  }

  test::TempDir FDir{"ldap-ftp-e2e"};
  test::ChildProcess FAgent;
  int FPort = 0;
};

TEST_F(LdapFtpE2eTest, LdapBindAndSearchAgainstSlapd) {
  const auto ldaps = static_cast<uint16_t>(test::FreeLoopbackPort(SOCK_STREAM));
  test::PeerDaemon slapd("slapd", SOCK_STREAM, std::to_string(ldaps));
  ASSERT_TRUE(slapd.Started());
  const std::string head = "TEST-LDAP\n127.0.0.1\ncn=admin,dc=test,dc=invalid\n";
  // ldaps, a search for the five people with a minimum of five.
  std::string reply =
      Ask(head + "ldapPass1\n" + std::to_string(ldaps) +
          "\n10\n1\n0\n3\n1\nou=five,dc=test,dc=invalid\n(objectClass=person)\n5\n");
  EXPECT_EQ(reply.rfind(kHostPrefix + "200\n1\n5\n", 0), 0u) << reply;
  // A wrong password over the plain port.
  reply = Ask(head + "wrong\n" + std::to_string(slapd.Port()) + "\n10\n0\n0\n3\n0\n");
  EXPECT_EQ(reply.rfind(kHostPrefix + "200\n8\nInvalid credentials\n", 0), 0u) << reply;
}

TEST_F(LdapFtpE2eTest, FileExistsOverFtp) {
  const auto ftps = static_cast<uint16_t>(test::FreeLoopbackPort(SOCK_STREAM));
  test::PeerDaemon vsftpd("vsftpd", SOCK_STREAM, std::to_string(ftps));
  ASSERT_TRUE(vsftpd.Started());
  // Path, connect-as, password, three unused lines, no macro expansion, time-out 10 s.
  const std::string tail = "\n\n\n\n\n\n0\n10\n";
  const std::string base = "ftp://127.0.0.1:" + std::to_string(vsftpd.Port()) + "/";
  std::string reply = Ask("TEST-FileExists\n" + base + "a.txt" + tail);
  // Size, created and written (the MDTM time), name, age.
  EXPECT_EQ(reply.rfind(kHostPrefix + "200\n3\n04032021050600\n04032021050600\na.txt\n", 0), 0u)
      << reply;
  reply = Ask("TEST-FileExists\nftps://127.0.0.1:" + std::to_string(ftps) + "/data/%largestfile%" +
              tail);
  EXPECT_EQ(reply.rfind(kHostPrefix + "200\n300\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\nmid.log\n"), std::string::npos) << reply;
  reply = Ask("TEST-FileExists\n" + base + "nope.txt" + tail);
  EXPECT_EQ(reply, kHostPrefix + "301\nno such file\n\r");
}

}  // namespace
}  // namespace orvik
