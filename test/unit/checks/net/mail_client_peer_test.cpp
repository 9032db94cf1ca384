// The POP3 and IMAP client against dovecot on loopback: the four ways to connect, the mailbox
// commands the mail checks use, deletion, and a refused login.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "checks/net/mail_client.h"
#include "support/mail_fixture.h"

namespace orvik {
namespace {

test::DovecotPeer* Dovecot = nullptr;
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new test::MailPeersEnvironment(&Dovecot));

TMailServer Server(uint16_t port, int sslMode, const std::string& user = test::kMailUser,
                   const std::string& password = test::kMailPassword) {
  TMailServer s;
  s.Host = "127.0.0.1";
  s.Port = port;
  s.User = user;
  s.Password = password;
  s.TimeoutSec = 10;
  s.SslMode = sslMode;
  s.TlsProtocols = 0x2A00;
  return s;
}

class MailClientPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(Dovecot, nullptr);
    const std::time_t t = std::time(nullptr) - 3600;
    for (const auto& m : test::CraftedMails(t)) Dovecot->Seed(test::kMailUser, "", m.Text, "S", t);
    Mails = test::CraftedMails(t).size();
  }
  static inline size_t Mails = 0;
};

TEST_F(MailClientPeer, LogsInOverEveryTransport) {
  struct Case {
    const char* Name;
    bool Imap;
    int SslMode;
  } cases[] = {{"imap plain", true, 0},  {"imap starttls", true, 2}, {"imaps", true, 1},
               {"pop3 plain", false, 0}, {"pop3 stls", false, 2},    {"pop3s", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Imap) {
      TImapClient imap(Server(c.SslMode == 1 ? Dovecot->ImapsPort() : Dovecot->ImapPort(),
                              c.SslMode));
      ASSERT_NO_THROW(imap.Connect());
      EXPECT_EQ(imap.Examine("INBOX"), static_cast<int32_t>(Mails));
      imap.Logout();
    } else {
      TPop3Client pop(Server(c.SslMode == 1 ? Dovecot->Pop3sPort() : Dovecot->Pop3Port(),
                             c.SslMode));
      ASSERT_NO_THROW(pop.Connect());
      int32_t count = 0;
      int64_t size = 0;
      pop.Stat(count, size);
      EXPECT_EQ(count, static_cast<int32_t>(Mails));
      EXPECT_GT(size, 200000);
      pop.Quit();
    }
  }
}

TEST_F(MailClientPeer, ImapDescribesSearchesAndFetchesParts) {
  TImapClient imap(Server(Dovecot->ImapPort(), 2));
  imap.Connect();
  ASSERT_EQ(imap.Examine("INBOX"), static_cast<int32_t>(Mails));
  const TImapMessageInfo first = imap.FetchInfo(1);
  EXPECT_EQ(first.From, "Alice <alice@example.com>");
  EXPECT_EQ(first.Subject, "Base64 body");
  EXPECT_EQ(first.MessageId, "<b64@example.com>");
  EXPECT_NE(std::find(first.Flags.begin(), first.Flags.end(), "\\Seen"), first.Flags.end());
  EXPECT_FALSE(first.InternalDate.empty());

  EXPECT_EQ(imap.Search("FROM \"carol@example.com\""), std::vector<int32_t>{2});
  EXPECT_EQ(imap.Search("SEEN").size(), Mails);
  EXPECT_TRUE(imap.Search("UNSEEN").empty());
  EXPECT_THROW(imap.Search("SUBJECT \"a\r\n\""), EMailError);

  const int32_t last = static_cast<int32_t>(Mails);
  const TImapMessageInfo mp = imap.FetchInfo(last);
  EXPECT_GT(mp.Size, 200000);
  const std::vector<TImapPart> parts = imap.FetchStructure(last);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Id, "1");
  EXPECT_EQ(parts[0].Type + "/" + parts[0].Subtype, "text/plain");
  EXPECT_EQ(parts[0].Charset, "utf-8");
  EXPECT_EQ(parts[0].Encoding, "quoted-printable");
  EXPECT_EQ(parts[1].Id, "2");
  EXPECT_EQ(parts[1].Name, "data.bin");
  EXPECT_GT(parts[1].Size, 200000);
  EXPECT_EQ(imap.FetchPart(last, "1"), "The report says =C3=BCber alles.");
  EXPECT_NE(imap.FetchHeaders(last).find("multipart/mixed"), std::string::npos);

  const std::vector<TImapPart> single = imap.FetchStructure(1);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].Id, "1");
  EXPECT_EQ(single[0].Encoding, "base64");
  EXPECT_NE(imap.FetchText(1).find("R3LDvM"), std::string::npos);
  EXPECT_NE(imap.FetchMessage(1).find("Subject: Base64 body"), std::string::npos);
  // Looking did not mark anything seen or unseen.
  EXPECT_EQ(imap.Search("SEEN").size(), Mails);
  imap.Close();
  imap.Logout();
}

TEST_F(MailClientPeer, DeletesOverImapAndPop3) {
  const std::time_t t = std::time(nullptr);
  for (int i = 1; i <= 4; ++i)
    Dovecot->Seed("box1", "",
                  test::MailText({"From: x@example.com", "Subject: m" + std::to_string(i),
                                  "Date: " + test::MailDate(t)},
                                 "body " + std::to_string(i) + "\n.leading dot\n"));
  {
    TImapClient imap(Server(Dovecot->ImapPort(), 0, "box1", test::kMailPassword));
    imap.Connect();
    ASSERT_EQ(imap.Select("INBOX"), 4);
    imap.DeleteMessages("1,3");
    imap.Expunge();
    EXPECT_EQ(imap.Search("ALL"), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(imap.FetchInfo(1).Subject, "m2");
    imap.Close();
    imap.Logout();
  }
  TPop3Client pop(Server(Dovecot->Pop3Port(), 0, "box1", test::kMailPassword));
  pop.Connect();
  int32_t count = 0;
  int64_t size = 0;
  pop.Stat(count, size);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(MailHeaderField(pop.Top(2, 0), "subject"), "m4");
  EXPECT_EQ(pop.Top(2, 0).find("body"), std::string::npos);
  const std::string whole = pop.Retrieve(2);
  EXPECT_NE(whole.find("body 4\r\n.leading dot\r\n"), std::string::npos);
  EXPECT_EQ(pop.MessageSize(2), static_cast<int64_t>(whole.size()));
  const std::string uid = pop.Uidl(1);
  EXPECT_FALSE(uid.empty());
  pop.Delete(1);
  pop.Quit();
  TPop3Client again(Server(Dovecot->Pop3Port(), 0, "box1", test::kMailPassword));
  again.Connect();
  again.Stat(count, size);
  EXPECT_EQ(count, 1);
  EXPECT_NE(again.Uidl(1), uid);
  again.Quit();
}

TEST_F(MailClientPeer, RefusedLoginIsAServerError) {
  // A plain password, and an 8-bit one that travels as a literal.
  for (const std::string password : {"wrong", "w\xE4rong"}) {
    TImapClient imap(Server(Dovecot->ImapPort(), 0, test::kMailUser, password));
    try {
      imap.Connect();
      ADD_FAILURE() << "logged in with a wrong password";
    } catch (const EMailError& e) {
      EXPECT_EQ(e.Kind, TMailFailure::Server) << e.Message();
    }
  }
}

}  // namespace
}  // namespace orvik
