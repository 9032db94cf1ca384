// "TEST-EMail" through the passive agent against dovecot on loopback, over IMAP and POP3.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ctime>
#include <memory>
#include <string>

#include "support/email_request.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "support/mail_fixture.h"
#include "support/proc.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

const std::string kPassword = "e2e-email-pass";
// The address of 127.0.0.1 leads every reply; the test's own reply follows it.
const std::string kHostPrefix = "201\n2130706433\n";

class EmailE2eTest : public ::testing::Test {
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

  static inline test::DovecotPeer* Dovecot = nullptr;
  test::TempDir FDir{"email-e2e"};
  test::ChildProcess FAgent;
  int FPort = 0;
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
    ASSERT_EQ(reply.rfind(kHostPrefix + "200\n", 0), 0u) << reply;
    const test::EmailReply e = test::ParseEmailReply(reply.substr(kHostPrefix.size()));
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
