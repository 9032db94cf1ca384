// "TEST-EMail" through the passive agent against dovecot on loopback, over IMAP and POP3.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/email_request.h"
#include "support/mail_fixture.h"
#include "support/passive_agent_test.h"

namespace orvik {
namespace {

using test::kLoopbackHostPrefix;

class EmailE2eTest : public test::PassiveAgentTest {
 protected:
  static void SetUpTestSuite() {
    Dovecot = new test::DovecotPeer();
    ASSERT_TRUE(Dovecot->Started()) << "dovecot did not start";
  }
  static void TearDownTestSuite() {
    delete Dovecot;
    Dovecot = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(Dovecot, nullptr);
    StartAgent();
  }

  static inline test::DovecotPeer* Dovecot = nullptr;
};

TEST_F(EmailE2eTest, FindsTheNewestBadMessage) {
  const std::time_t base = std::time(nullptr) - 3600;
  for (int m = 1; m <= 2; ++m) {
    const std::time_t t = base + 60 * m;
    Dovecot->Seed("box1", "",
                  test::MailText({"From: Backup <backup@example.org>", "To: ops@example.org",
                                  "Subject: =?utf-8?Q?Sicherung_fehlgeschlagen_" +
                                      std::to_string(m) + "?=",
                                  "Date: " + test::MailDate(t), "Message-ID: <m" +
                                      std::to_string(m) + "@example.org>"},
                                 "Report\nvolume D: FAILED\n"),
                  "", t);
  }
  for (const char* proto : {"2", "1"}) {
    SCOPED_TRACE(proto);
    test::EmailRequest r;
    r.Proto = proto;
    r.Port = std::to_string(proto[0] == '2' ? Dovecot->ImapPort() : Dovecot->Pop3Port());
    r.User = "box1";
    r.Password = test::kMailPassword;
    r.Bad.From = true;
    r.Bad.ExprFrom = "backup@example.org";
    r.Bad.Body = true;
    r.Bad.ExprBody = "failed";
    r.Display = "6";
    r.Last = "01011990";
    const std::string reply = Ask("TEST-EMail\n" + test::RequestText(r));
    ASSERT_EQ(reply.rfind(kLoopbackHostPrefix + "200\n", 0), 0u) << reply;
    const test::EmailReply e = test::ParseEmailReply(reply.substr(kLoopbackHostPrefix.size()));
    EXPECT_EQ(e.Status(), "8") << reply;
    EXPECT_EQ(e.Text(), "volume D: FAILED");
    EXPECT_EQ(e.From(), "Backup <backup@example.org>");
    EXPECT_EQ(e.Subject(), "Sicherung fehlgeschlagen 2");
    EXPECT_EQ(e.Body(), "Report%0D%0Avolume D: FAILED%0D%0A");
    EXPECT_EQ(e.LineNo(), "2");
  }
}

}  // namespace
}  // namespace orvik
