// "TEST-POP3", "TEST-IMAP" and "TEST-SMTP" against dovecot and aiosmtpd on loopback, and against
// scripted servers for what the real ones never do (silence, garbage, split greetings, VRFY
// answers 250 and 251, a refused greeting).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checks/net/mail_client.h"
#include "checks/net/mailbox_checks.h"
#include "checks/net/smtp_check.h"
#include "core/handlers.h"
#include "support/mail_fixture.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

test::DovecotPeer* Dovecot = nullptr;
test::PeerDaemon* Smtpd = nullptr;
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new test::MailPeersEnvironment(&Dovecot, &Smtpd));

struct TReply {
  std::string Code, Status, Text, Ms;
  size_t Lines = 0;
};

TReply Call(TTestHandler handler, const std::string& params, TTestHostRec* rec = nullptr) {
  std::string reply;
  TTestHostRec local;
  handler(reply, params, rec ? *rec : local);
  const auto lines = test::ReplyLines(reply);
  TReply r;
  r.Lines = lines.size();
  if (lines.size() > 0) r.Code = lines[0];
  if (lines.size() > 1) r.Status = lines[1];
  if (lines.size() > 2) r.Text = lines[2];
  if (lines.size() > 3) r.Ms = lines[3];
  return r;
}

// "<digits> ms"
bool IsMs(const std::string& text) {
  const size_t blank = text.find(' ');
  return blank > 0 && blank != std::string::npos && text.substr(blank) == " ms" &&
         text.find_first_not_of("0123456789") == blank;
}

std::string Port(uint16_t p) { return std::to_string(p); }

// Lines 1 to 7 of a mailbox request.
std::string Head(const std::string& user, uint16_t port, int sslMode,
                 const std::string& password = test::kMailPassword, int timeoutSec = 10) {
  return "127.0.0.1\n" + user + "\n" + password + "\n" + Port(port) + "\n" +
         std::to_string(timeoutSec) + "\n" + std::to_string(sslMode) + "\n0\n";
}

// Lines 8 to 17 of an IMAP request that opens INBOX.
std::string ImapChecks(int filter, bool count, int countLimit, bool size, int64_t sizeLimit,
                       bool old, int age, int recent = 0) {
  return "1\nINBOX\n" + std::to_string(recent) + "\n" + std::to_string(filter) + "\n" +
         (count ? "1" : "0") + "\n" + std::to_string(countLimit) + "\n" + (size ? "1" : "0") +
         "\n" + std::to_string(sizeLimit) + "\n" + (old ? "1" : "0") + "\n" +
         std::to_string(age) + "\n";
}

std::string Kb(int64_t bytes) {
  return std::to_string(static_cast<int64_t>(std::nearbyint(bytes / 1024.0))) + " Kb";
}

// ---- POP3 -----------------------------------------------------------------------------------

class Pop3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(Dovecot, nullptr);
    // Sizes on the wire (CR LF line ends): 16 bytes of frame plus the filler.
    auto sized = [](int wire) {
      return "Subject: s\n\n" + std::string(static_cast<size_t>(wire - 16), 'x') + "\n";
    };
    Dovecot->Seed("box3", "", sized(1536));
  }
};

TEST_F(Pop3Test, CountAndSizeChecks) {
  const std::string head = Head("box3", Dovecot->Pop3Port(), 0);
  TReply r = Call(HandlePOP3, head + "0\n0\n0\n0\n");
  EXPECT_EQ(r.Code, "200");
  EXPECT_EQ(r.Status, "1");
  EXPECT_TRUE(IsMs(r.Text)) << r.Text;
  EXPECT_EQ(r.Lines, 5u);  // four lines and the final LF

  struct Case {
    std::string Checks;  // lines 8 to 11
    std::string Status, Text;
  } cases[] = {
      {"1\n0\n1\n0\n", "1", "1"},                     // count at the limit
      {"1\n0\n0\n0\n", "8", "1"},                     // one more than the limit
      {"0\n1\n0\n1536\n", "1", "2 Kb"},               // 1.5 Kb rounds to even: 2
      {"0\n1\n0\n1535\n", "8", "2 Kb"},               // one byte over
      {"1\n1\n0\n99999\n", "8", "2 Kb"},              // the count alone exceeded: size text
  };
  for (const Case& c : cases) {
    r = Call(HandlePOP3, head + c.Checks);
    EXPECT_EQ(r.Status + "|" + r.Text, c.Status + "|" + c.Text) << c.Checks;
  }
  // 2.5 Kb rounds to even as well, over TLS from the first byte.
  Dovecot->Seed("box3", "", "Subject: t\n\n" + std::string(1008, 'y') + "\n");
  r = Call(HandlePOP3, Head("box3", Dovecot->Pop3sPort(), 1) + "1\n1\n2\n2560\n");
  EXPECT_EQ(r.Status + "|" + r.Text, "1|2 Kb");
  r = Call(HandlePOP3, Head("box3", Dovecot->Pop3Port(), 2) + "1\n0\n1\n0\n");
  EXPECT_EQ(r.Status + "|" + r.Text, "8|2");
}

// ---- IMAP -----------------------------------------------------------------------------------

class ImapTestPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(Dovecot, nullptr);
    const std::time_t now = std::time(nullptr);
    struct Seeded {
      std::time_t Age;
      const char* Flags;
      size_t Body;
    } mails[] = {{3 * 86400, "S", 100}, {2 * 3600, "SF", 200}, {300, "", 300}, {60, "F", 3000}};
    int i = 0;
    for (const Seeded& m : mails) {
      const std::time_t t = now - m.Age;
      Dovecot->Seed("box2", "",
                    test::MailText({"From: a@example.com", "Subject: m" + std::to_string(++i),
                                    "Date: " + test::MailDate(t)},
                                   std::string(m.Body, 'b') + "\n"),
                    m.Flags, t);
    }
    TMailServer s;
    s.Host = "127.0.0.1";
    s.Port = Dovecot->ImapPort();
    s.User = "box2";
    s.Password = test::kMailPassword;
    TImapClient imap(s);
    imap.Connect();
    imap.Examine("INBOX");
    for (const auto& m : imap.FetchInfo(std::vector<int32_t>{1, 2, 3, 4})) Sizes.push_back(m.Size);
    imap.Logout();
  }
  static int64_t Sum(std::initializer_list<int> ids) {
    int64_t s = 0;
    for (int id : ids) s += Sizes[static_cast<size_t>(id - 1)];
    return s;
  }
  static inline std::vector<int64_t> Sizes;
};

TEST_F(ImapTestPeer, CountSizeAndAgeChecks) {
  ASSERT_EQ(Sizes.size(), 4u);
  const std::string head = Head("box2", Dovecot->ImapPort(), 0);
  TReply r = Call(HandleIMAP, head + "0\n");
  EXPECT_EQ(r.Status, "1");
  EXPECT_TRUE(IsMs(r.Text)) << r.Text;

  struct Case {
    const char* Name;
    std::string Checks;
    std::string Status, Text;
  } cases[] = {
      {"all, at the limit", ImapChecks(0, true, 4, false, 0, false, 0), "1", "4"},
      {"all, over the limit", ImapChecks(0, true, 3, false, 0, false, 0), "8", "4"},
      {"unseen", ImapChecks(7, true, 2, false, 0, false, 0), "1", "2"},
      {"flagged", ImapChecks(4, true, 1, false, 0, false, 0), "8", "2"},
      {"unflagged", ImapChecks(5, true, 9, false, 0, false, 0), "1", "2"},
      {"seen", ImapChecks(6, true, 9, false, 0, false, 0), "1", "2"},
      {"recent by the date header", ImapChecks(1, true, 9, false, 0, false, 0, 600), "1", "2"},
      {"size of all", ImapChecks(0, false, 0, true, Sum({1, 2, 3, 4}), false, 0), "1",
       Kb(Sum({1, 2, 3, 4}))},
      {"size of all, one byte over", ImapChecks(0, false, 0, true, Sum({1, 2, 3, 4}) - 1, false, 0),
       "8", Kb(Sum({1, 2, 3, 4}))},
      // Count and size: the size check decides, over the matching messages counted once.
      {"count and size of unseen", ImapChecks(7, true, 0, true, Sum({3, 4}), false, 0), "1",
       Kb(Sum({3, 4}))},
      {"older than an hour", ImapChecks(0, false, 0, false, 0, true, 60), "8", "2"},
      {"seen and older than an hour", ImapChecks(6, false, 0, false, 0, true, 60), "8", "2"},
      {"unseen and older than an hour", ImapChecks(7, false, 0, false, 0, true, 60), "1", "0"},
      {"older than ten days", ImapChecks(0, false, 0, false, 0, true, 14400), "1", "0"},
      {"mailbox only", ImapChecks(0, false, 0, false, 0, false, 0), "1", ""},
  };
  for (const Case& c : cases) {
    r = Call(HandleIMAP, head + c.Checks);
    EXPECT_EQ(r.Code + "|" + r.Status + "|" + r.Text, "200|" + c.Status + "|" + c.Text) << c.Name;
  }
  // Both TLS ways, and the host record.
  TTestHostRec rec;
  r = Call(HandleIMAP, Head("box2", Dovecot->ImapsPort(), 1) + ImapChecks(0, true, 9, false, 0, false, 0), &rec);
  EXPECT_EQ(r.Status + "|" + r.Text, "1|4");
  EXPECT_EQ(rec.NewIP, 0x7F000001u);
  EXPECT_EQ(rec.FUser, "box2");
  EXPECT_TRUE(rec.hostOk);
  r = Call(HandleIMAP, Head("box2", Dovecot->ImapPort(), 2) + ImapChecks(7, true, 9, false, 0, false, 0));
  EXPECT_EQ(r.Status + "|" + r.Text, "1|2");
  // A mailbox that does not exist is the server's refusal.
  r = Call(HandleIMAP, Head("box2", Dovecot->ImapPort(), 0) + "1\nNoSuchBox\n0\n0\n1\n9\n0\n0\n0\n0\n");
  EXPECT_EQ(r.Status, "8");
  EXPECT_FALSE(r.Text.empty());
}

TEST(MailTestFailures, StatusesOfFailures) {
  ASSERT_NE(Dovecot, nullptr);
  // A server that accepts and stays silent, and one that answers garbage.
  test::TcpScript silent([](const std::string&) { return test::TcpScript::Answer{}; });
  test::TcpScript garbage([](const std::string&) {
    return test::TcpScript::Answer{{"HTTP/1.1 400 Bad Request\r\n"}, true};
  });
  // Plain bytes right behind the go-ahead for TLS must not pass as protected ones.
  test::TcpScript injecting([](const std::string&) {
    return test::TcpScript::Answer{{"* OK hi\r\nA1 OK begin TLS\r\n* 1 EXISTS\r\n"}, false};
  });
  const test::ClosedLoopbackPort closedPort(SOCK_STREAM);
  const uint16_t closed = static_cast<uint16_t>(closedPort.Port());
  struct Case {
    const char* Name;
    TTestHandler Handler;
    std::string Params;
    std::string Status;
    bool TextEmpty;
  } cases[] = {
      {"imap refused", HandleIMAP, Head("u", closed, 0) + "0\n", "2", true},
      {"pop3 refused", HandlePOP3, Head("u", closed, 0) + "0\n0\n0\n0\n", "2", true},
      {"imap silent", HandleIMAP, Head("u", silent.Port(), 0, "p", 1) + "0\n", "2", true},
      {"pop3 silent", HandlePOP3, Head("u", silent.Port(), 0, "p", 1) + "0\n0\n0\n0\n", "2", true},
      {"imap garbage", HandleIMAP, Head("u", garbage.Port(), 0, "p", 5) + "0\n", "3", false},
      {"pop3 garbage", HandlePOP3, Head("u", garbage.Port(), 0, "p", 5) + "0\n0\n0\n0\n", "3", false},
      {"imap data before TLS", HandleIMAP, Head("u", injecting.Port(), 2, "p", 5) + "0\n", "3",
       false},
      {"imap unresolved", HandleIMAP,
       "no-such-host.invalid\nu\np\n143\n5\n0\n0\n0\n", "4", true},
      {"imap wrong password", HandleIMAP, Head(test::kMailUser, Dovecot->ImapPort(), 0, "bad") + "0\n",
       "8", false},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const TReply r = Call(c.Handler, c.Params);
    EXPECT_EQ(r.Code + "|" + r.Status, "200|" + c.Status) << c.Name << ": " << r.Text;
    EXPECT_EQ(r.Text.empty(), c.TextEmpty) << c.Name << ": " << r.Text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.Name;
  }
}

TEST(MailTestFailures, BadInput) {
  struct Case {
    TTestHandler Handler;
    std::string Params, Reply;
  } cases[] = {
      {HandleIMAP, Head("u", 143, 0) + ImapChecks(8, true, 1, false, 0, false, 0),
       "501\nWrong parameter"},
      {HandleIMAP, Head("u", 143, 0) + ImapChecks(-1, true, 1, false, 0, false, 0),
       "501\nWrong parameter"},
      {HandleIMAP, "h\nu\np\nx\n5\n0\n0\n0\n", "501\nWrong parameter"},
      {HandleIMAP, "h\nu\np\n143\n5\n0\n\n0\n", "501\nWrong parameter"},
      {HandleIMAP, "h\nu\np\n70000\n5\n0\n0\n0\n", "501\nWrong parameter"},
      {HandleIMAP, "h\nu\np\n143\n5\n0\n0\n1\nINBOX\n0\n0\n1\nx\n0\n0\n0\n0\n",
       "501\nWrong parameter"},
      {HandlePOP3, "h\nu\np\n110\n5\n0\n0\n1\n0\n5\n", "501\nWrong parameter"},
      {HandleSMTP, "\n25\n1000\n", "501\nWrong parameter"},
      {HandleSMTP, "h\n0\n1000\n", "501\nWrong parameter"},
      {HandleSMTP, "h\n25\n0\n", "501\nWrong parameter"},
      {HandleSMTP, "h\nx\n1000\n", "501\nWrong parameter"},
  };
  for (const Case& c : cases) {
    std::string reply;
    TTestHostRec rec;
    c.Handler(reply, c.Params, rec);
    EXPECT_EQ(reply, c.Reply) << c.Params;
    EXPECT_TRUE(rec.Fhost.empty());
  }
  std::string asked;
  SetFlagReader([&](bool, const std::string& key) {
    asked += key + ",";
    return false;
  });
  for (auto h : {HandleSMTP, HandlePOP3, HandleIMAP}) {
    std::string reply;
    TTestHostRec rec;
    h(reply, "x\n", rec);
    EXPECT_EQ(reply, "600\noperation is not allowed");
  }
  SetFlagReader(nullptr);
  EXPECT_EQ(asked, "SMTP,POP3,IMAP,");
}

// ---- SMTP -----------------------------------------------------------------------------------

std::string Smtp(uint16_t port, const std::string& user, int timeoutMs = 5000) {
  std::string reply;
  TTestHostRec rec;
  HandleSMTP(reply, "127.0.0.1\n" + Port(port) + "\n" + std::to_string(timeoutMs) + "\n" + user + "\n",
             rec);
  return reply;
}

std::string SmtpStatus(const std::string& reply) {
  const auto lines = test::ReplyLines(reply);
  EXPECT_EQ(lines.size(), 3u) << reply;  // no LF after the milliseconds
  return lines.size() == 3 && lines[0] == "200" ? lines[1] : "reply " + reply;
}

TEST(SmtpTest, AgainstAiosmtpd) {
  ASSERT_NE(Smtpd, nullptr);
  EXPECT_EQ(SmtpStatus(Smtp(Smtpd->Port(), "")), "1");
  // aiosmtpd answers VRFY with 252 (cannot verify): not verified.
  EXPECT_EQ(SmtpStatus(Smtp(Smtpd->Port(), "postmaster")), "8");
}

TEST(SmtpTest, ScriptedServers) {
  auto dialogue = [](const std::string& vrfy) {
    return [vrfy](const std::string& line) -> std::string {
      if (line.rfind("HELO ", 0) == 0) return "250-hello\r\n250 ok\r\n";
      if (line.rfind("VRFY ", 0) == 0) return vrfy;
      return "";
    };
  };
  {
    test::LineScript refused({"554 no service here\r\n"}, dialogue(""));
    EXPECT_EQ(SmtpStatus(Smtp(refused.Port(), "bob")), "8");
    EXPECT_TRUE(refused.Session().empty()) << "nothing, not even QUIT, follows a 554 greeting";
  }
  {
    // The greeting's continuation lines, then its last line in a second chunk.
    test::LineScript split(
        {"220-mail.example.com first line\r\n220-second line\r\n", "220 ready\r\n"},
        dialogue("250 <bob@example.com>\r\n"));
    EXPECT_EQ(SmtpStatus(Smtp(split.Port(), "bob")), "7");
    const auto lines = split.Session();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("HELO ", 0), 0u);
    EXPECT_EQ(lines[1], "VRFY bob");
    EXPECT_EQ(lines[2], "QUIT");
  }
  {
    // A late end of the greeting answers HELO first: it is skipped.
    test::LineScript late({"220 hi\r\n"}, [](const std::string& line) -> std::string {
      if (line.rfind("HELO ", 0) == 0) return "220 still greeting\r\n250 ok\r\n";
      return line.rfind("VRFY", 0) == 0 ? "251 forwarded\r\n" : "";
    });
    EXPECT_EQ(SmtpStatus(Smtp(late.Port(), "carol")), "7");
  }
  {
    test::LineScript heloRefused({"220 hi\r\n"}, [](const std::string&) { return "502 no\r\n"; });
    EXPECT_EQ(SmtpStatus(Smtp(heloRefused.Port(), "")), "8");
  }
  {
    // Silent after the greeting: the HELO answer never comes.
    test::LineScript silent({"220 hi\r\n"}, [](const std::string&) { return ""; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SmtpStatus(Smtp(silent.Port(), "", 500)), "2");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    // A reply that trickles continuation lines forever ends within the time-out too.
    test::LineScript babbling({"220-a\r\n", "220-b\r\n", "220-c\r\n", "220-d\r\n", "220-e\r\n",
                               "220-f\r\n", "220-g\r\n", "220-h\r\n"},
                              [](const std::string&) { return ""; });
    EXPECT_EQ(SmtpStatus(Smtp(babbling.Port(), "", 200)), "2");
  }
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  EXPECT_EQ(SmtpStatus(Smtp(static_cast<uint16_t>(closed.Port()), "")), "2");
  std::string reply;
  TTestHostRec rec;
  HandleSMTP(reply, "no-such-host.invalid\n25\n2000\n\n", rec);
  EXPECT_EQ(SmtpStatus(reply), "4");
}

}  // namespace
}  // namespace orvik
