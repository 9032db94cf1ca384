// "TEST-EMail" without a mail server: refused requests, the reply's form, failures to reach a
// server, and scripted servers that fail the goodbye.
#include "checks/net/email_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "checks/net/mail_handlers.h"
#include "core/handlers.h"
#include "support/email_request.h"
#include "support/proc.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

using test::EmailRequest;

std::string Call(const std::string& params, TTestHostRec* rec = nullptr) {
  TTestHostRec local;
  std::string reply;
  HandleEMail(reply, params, rec ? *rec : local);
  return reply;
}

TEST(HandleEMail, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    std::string params;
  };
  auto with = [](auto change) {
    EmailRequest r;
    change(r);
    return test::RequestText(r);
  };
  const Case cases[] = {
      {"protocol not a number", with([](EmailRequest& r) { r.Proto = "imap"; })},
      {"empty host", with([](EmailRequest& r) { r.Host = ""; })},
      {"port not a number", with([](EmailRequest& r) { r.Port = "x"; })},
      {"port above 65535", with([](EmailRequest& r) { r.Port = "70000"; })},
      {"negative port", with([](EmailRequest& r) { r.Port = "-1"; })},
      {"time-out not a number", with([](EmailRequest& r) { r.Timeout = ""; })},
      {"time-out above 65535", with([](EmailRequest& r) { r.Timeout = "70000"; })},
      {"negative time-out", with([](EmailRequest& r) { r.Timeout = "-1"; })},
      {"bad filter line 14", with([](EmailRequest& r) { r.Bad.Mode = "string"; })},
      {"good filter line 14", with([](EmailRequest& r) {
         r.Good = test::EmailFilter{};
         r.Good->Mode = "";
       })},
      {"XML row mode", with([](EmailRequest& r) {
         r.Bad.Mode = "2";
         r.Bad.XmlLines = "//a\nfirst\n2\nx\n";
       })},
      {"display mode", with([](EmailRequest& r) { r.Display = "from"; })},
      {"last mail date of 7 characters", with([](EmailRequest& r) { r.Last = "0109202"; })},
      {"impossible last mail date", with([](EmailRequest& r) { r.Last = "32132023"; })},
      {"request cut short", "2\n127.0.0.1\n143\n0\n0\n10\nINBOX\nu\np\n1\n"},
  };
  for (const auto& c : cases) {
    TTestHostRec rec;
    rec.Fhost = "untouched";
    EXPECT_EQ(Call(c.params, &rec), "501\nWrong parameter") << c.name;
    EXPECT_EQ(rec.Fhost, "untouched") << c.name;
  }
}

TEST(HandleEMail, AlsoAServiceRequest) {
  RegisterMailHandlers();
  std::string reply;
  EmailRequest r;
  r.Host = "";
  ASSERT_TRUE(CallServiceHandler("TEST-EMail", reply, test::RequestText(r)));
  EXPECT_EQ(reply, "501\nWrong parameter");
  ClearRegisteredHandlers();
}

TEST(HandleEMail, DisabledTest) {
  SetFlagReader([](bool, const std::string& key) { return key != "EmailTest"; });
  EXPECT_EQ(Call(test::RequestText(EmailRequest{})), "600\noperation is not allowed");
  SetFlagReader(nullptr);
}

TEST(HandleEMail, UnreachableServersKeepTheReplyForm) {
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  struct Case {
    const char* proto;
    std::string host;
    std::string status;
  } cases[] = {
      {"2", "no-such-host.invalid", "4"},
      {"1", "no-such-host.invalid", "4"},
      {"2", "127.0.0.1", "2"},
      {"0", "127.0.0.1", "2"},  // 0 (SMTP) is read as POP3
  };
  for (const auto& c : cases) {
    EmailRequest r;
    r.Proto = c.proto;
    r.Host = c.host;
    r.Port = std::to_string(closed.Port());
    r.User = "u";
    r.Password = "p";
    r.Last = "01092023120000";
    TTestHostRec rec;
    const test::EmailReply reply = test::ParseEmailReply(Call(test::RequestText(r), &rec));
    SCOPED_TRACE(c.host + " over " + c.proto);
    ASSERT_EQ(reply.Lines.size(), 13u);
    EXPECT_EQ(reply.Code(), "200");
    EXPECT_EQ(reply.Status(), c.status);
    if (c.status == "4") {
      EXPECT_EQ(reply.Text(), "");
    }
    EXPECT_EQ(reply.More(), "0");
    EXPECT_EQ(reply.LineNo(), "0");
    EXPECT_EQ(reply.MailDate(), "30121899000000");
    // The date sent comes back unchanged when nothing was read.
    EXPECT_EQ(reply.LastDate(), "01092023120000");
    EXPECT_EQ(rec.FUser, "u");
    EXPECT_EQ(rec.FPswd, "p");
    EXPECT_FALSE(rec.hostOk);
  }
}

// Once the verdict is known, a failing goodbye changes nothing, unless it is the POP3 QUIT that
// carries out deletions.
TEST(HandleEMail, FailedGoodbyeKeepsTheVerdict) {
  const std::string message =
      "From: mon@example.org\r\nTo: ops@example.org\r\nSubject: backup failed\r\n"
      "Date: Tue, 5 Sep 2023 10:00:00 +0000\r\n\r\nbody\r\n";
  // IMAP: an empty mailbox on a first run; the server hangs up at CLOSE.
  test::LineScript imap({"* OK ready\r\n"}, [](const std::string& line) -> std::string {
    const std::string tag = line.substr(0, line.find(' '));
    const std::string rest = line.substr(tag.size() + 1);
    if (rest.rfind("CLOSE", 0) == 0) return test::LineScript::kHangUp;
    if (rest.rfind("EXAMINE", 0) == 0) return "* 0 EXISTS\r\n" + tag + " OK done\r\n";
    if (rest.rfind("CAPABILITY", 0) == 0) return "* CAPABILITY IMAP4rev1\r\n" + tag + " OK\r\n";
    return tag + " OK done\r\n";
  });
  EmailRequest r;
  r.Port = std::to_string(imap.Port());
  r.User = "u";
  r.Password = "p";
  test::EmailReply reply = test::ParseEmailReply(Call(test::RequestText(r)));
  EXPECT_EQ(reply.Status(), "7") << reply.Text();

  // POP3: one message that matches; the server hangs up at QUIT.
  test::LineScript pop({"+OK ready\r\n"}, [&message](const std::string& line) -> std::string {
    if (line == "QUIT") return test::LineScript::kHangUp;
    if (line == "STAT") return "+OK 1 " + std::to_string(message.size()) + "\r\n";
    if (line == "LIST 1") return "+OK 1 " + std::to_string(message.size()) + "\r\n";
    if (line == "UIDL 1") return "+OK 1 uid-1\r\n";
    if (line.rfind("TOP 1 ", 0) == 0) return "+OK\r\n" + message + ".\r\n";
    return "+OK\r\n";
  });
  r.Proto = "1";
  r.Port = std::to_string(pop.Port());
  r.Bad.Subj = true;
  r.Bad.ExprSubj = "failed";
  r.Last = "01092023120000";
  reply = test::ParseEmailReply(Call(test::RequestText(r)));
  EXPECT_EQ(reply.Status(), "8") << reply.Text();
  EXPECT_EQ(reply.Subject(), "backup failed");
  // Asked to delete it: the failed QUIT leaves the message in place, and that is reported.
  r.Remove = true;
  reply = test::ParseEmailReply(Call(test::RequestText(r)));
  EXPECT_EQ(reply.Status(), "3") << reply.Text();
}

}  // namespace
}  // namespace orvik
