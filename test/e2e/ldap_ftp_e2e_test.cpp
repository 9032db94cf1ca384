// "TEST-LDAP" and the file-existence test's FTP, FTPS and SFTP URLs through the passive agent,
// against slapd, vsftpd and OpenSSH on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"

namespace orvik {
namespace {

using test::kLoopbackHostPrefix;

// The agent runs three hours east of UTC, so that file times show whether they were converted
// from UTC.
class LdapFtpE2eTest : public test::PassiveAgentTest {
 protected:
  void SetUp() override { StartAgent({.Env = {{"TZ", "UTC-3"}}}); }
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
  EXPECT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n1\n5\n", 0), 0u) << reply;
  // A wrong password over the plain port.
  reply = Ask(head + "wrong\n" + std::to_string(slapd.Port()) + "\n10\n0\n0\n3\n0\n");
  EXPECT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n8\nInvalid credentials\n", 0), 0u) << reply;
}

TEST_F(LdapFtpE2eTest, FileExistsOverFtp) {
  const auto ftps = static_cast<uint16_t>(test::FreeLoopbackPort(SOCK_STREAM));
  test::PeerDaemon vsftpd("vsftpd", SOCK_STREAM, std::to_string(ftps));
  ASSERT_TRUE(vsftpd.Started());
  // Path, connect-as, password, three unused lines, no macro expansion, time-out 10 s.
  const std::string tail = "\n\n\n\n\n\n0\n10\n";
  const std::string base = "ftp://127.0.0.1:" + std::to_string(vsftpd.Port()) + "/";
  std::string reply = Ask("TEST-FileExists\n" + base + "a.txt" + tail);
  // Size, created and written (the MDTM time, 05:06 UTC, as local time), name, age.
  EXPECT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n3\n04032021080600\n04032021080600\na.txt\n", 0),
            0u)
      << reply;
  reply = Ask("TEST-FileExists\nftps://127.0.0.1:" + std::to_string(ftps) + "/data/%largestfile%" +
              tail);
  EXPECT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n300\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\nmid.log\n"), std::string::npos) << reply;
  reply = Ask("TEST-FileExists\n" + base + "nope.txt" + tail);
  EXPECT_EQ(reply, kLoopbackHostPrefix + "301\nno such file\n\r");
}

}  // namespace
}  // namespace orvik
