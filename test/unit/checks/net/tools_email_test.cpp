// "TEST-EMail" without a mail server: refused requests, the reply's form, and failures to
// reach a server.
#include "checks/net/tools_email.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "checks/net/mail_handlers.h"
#include "core/handlers.h"
#include "support/email_request.h"
#include "support/proc.h"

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
  const int closed = test::FreeLoopbackPort(SOCK_STREAM);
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
    r.Port = std::to_string(closed);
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

}  // namespace
}  // namespace orvik
