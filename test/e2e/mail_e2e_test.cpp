// "TEST-IMAP", "TEST-POP3" and "TEST-SMTP" through the passive agent, against dovecot and
// aiosmtpd on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ctime>
#include <string>

#include "support/mail_fixture.h"
#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"

namespace orvik {
namespace {

using test::kLoopbackHostPrefix;

class MailE2eTest : public test::PassiveAgentTest {
 protected:
  void SetUp() override { StartAgent(); }
};

TEST_F(MailE2eTest, MailboxAndSmtpTestsAgainstRealServers) {
  test::DovecotPeer dovecot;
  ASSERT_TRUE(dovecot.Started());
  test::PeerDaemon smtpd("aiosmtpd", SOCK_STREAM);
  ASSERT_TRUE(smtpd.Started());
  const std::time_t t = std::time(nullptr) - 600;
  dovecot.Seed(test::kMailUser, "", test::MailText({"Subject: one", "Date: " + test::MailDate(t)}, "a\n"), "S", t);
  dovecot.Seed(test::kMailUser, "", test::MailText({"Subject: two", "Date: " + test::MailDate(t)}, "b\n"), "", t);
  dovecot.Seed(test::kMailUser, "", test::MailText({"Subject: three", "Date: " + test::MailDate(t)}, "c\n"), "", t);
  const std::string login = "127.0.0.1\nmailuser\nmailpass\n";

  // IMAP over STARTTLS: the unseen messages, two, against a limit of one.
  std::string reply = Ask("TEST-IMAP\n" + login + std::to_string(dovecot.ImapPort()) +
                          "\n10\n2\n0\n1\nINBOX\n0\n7\n1\n1\n0\n0\n0\n0\n");
  EXPECT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n8\n2\n", 0), 0u) << reply;
  // IMAP over TLS from the first byte: all three within a limit of three.
  reply = Ask("TEST-IMAP\n" + login + std::to_string(dovecot.ImapsPort()) +
              "\n10\n1\n0\n1\nINBOX\n0\n0\n1\n3\n0\n0\n0\n0\n");
  EXPECT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n1\n3\n", 0), 0u) << reply;
  // POP3 over TLS from the first byte: the message count.
  reply = Ask("TEST-POP3\n" + login + std::to_string(dovecot.Pop3sPort()) + "\n10\n1\n0\n1\n0\n5\n0\n");
  EXPECT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n1\n3\n", 0), 0u) << reply;
  // SMTP with a user to verify: aiosmtpd cannot verify (252), so the status is 8.
  reply = Ask("TEST-SMTP\n127.0.0.1\n" + std::to_string(smtpd.Port()) + "\n5000\npostmaster\n");
  EXPECT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n8\n", 0), 0u) << reply;
}

}  // namespace
}  // namespace orvik
