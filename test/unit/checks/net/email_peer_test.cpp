// "TEST-EMail" against dovecot on loopback, over IMAP and over POP3: the first run and the
// last-mail-date round trip, last-event and all-events runs, bad and good filters, deletion,
// what the server's search may narrow, and the decoding of crafted messages.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "checks/net/mail_client.h"
#include "checks/net/email_check.h"
#include "common/dates.h"
#include "common/text.h"
#include "core/request_text.h"
#include "support/email_request.h"
#include "support/mail_fixture.h"

namespace orvik {
namespace {

using test::EmailFilter;
using test::EmailReply;
using test::EmailRequest;

test::DovecotPeer* Dovecot = nullptr;
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new test::MailPeersEnvironment(&Dovecot));

// Messages are dated from a day ago on, a minute apart.
const std::time_t kBase = std::time(nullptr) - 86400;

std::time_t At(int minute) { return kBase + 60 * minute; }

// The stamp the agent makes of a message's date header.
std::string Stamp(std::time_t t, int plusSeconds = 0) {
  return DateTimeToStamp(ParseRfc822Date(test::MailDate(t)) + plusSeconds / 86400.0);
}

std::string Mail(const std::string& from, const std::string& subject, std::time_t date,
                 const std::string& body = "nothing to see\n",
                 const std::string& to = "ops@example.org") {
  return test::MailText({"From: " + from, "To: " + to, "Subject: " + subject,
                         "Date: " + test::MailDate(date),
                         "Message-ID: <" + subject + "." + std::to_string(date) + "@example.org>"},
                        body);
}

void Seed(const std::string& box, const std::string& message, std::time_t date,
          const std::string& flags = "") {
  Dovecot->Seed(box, "", message, flags, date);
}

struct Proto {
  const char* Name;
  const char* Code;
};
const Proto kProtos[] = {{"IMAP", "2"}, {"POP3", "1"}};

EmailRequest Request(const Proto& p, const std::string& box) {
  EmailRequest r;
  r.Proto = p.Code;
  r.Port = std::to_string(p.Code[0] == '2' ? Dovecot->ImapPort() : Dovecot->Pop3Port());
  r.User = box;
  r.Password = test::kMailPassword;
  return r;
}

EmailReply Email(const EmailRequest& r) {
  TTestHostRec host;
  std::string reply;
  HandleEMail(reply, test::RequestText(r), host);
  EmailReply parsed = test::ParseEmailReply(reply);
  EXPECT_EQ(parsed.Lines.size(), 13u) << reply;
  return parsed;
}

EmailFilter SubjectFilter(const std::string& word) {
  EmailFilter f;
  f.Subj = true;
  f.ExprSubj = word;
  return f;
}

int32_t ImapCount(const std::string& box) {
  TMailServer s;
  s.Host = "127.0.0.1";
  s.Port = Dovecot->ImapPort();
  s.User = box;
  s.Password = test::kMailPassword;
  s.TimeoutSec = 10;
  TImapClient imap(s);
  imap.Connect();
  const int32_t n = imap.Examine("INBOX");
  imap.Logout();
  return n;
}

class EmailPeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Dovecot, nullptr); }
};

TEST_F(EmailPeer, FirstRunAndLastMailDateRoundTrip) {
  for (const auto& p : kProtos) {
    SCOPED_TRACE(p.Name);
    const std::string box = p.Code[0] == '2' ? "box1" : "box2";
    EmailRequest r = Request(p, box);
    r.Bad = SubjectFilter("alert");

    // An empty mailbox: two days back, plus the second.
    EmailReply reply = Email(r);
    EXPECT_EQ(reply.Status(), "7");
    const TDateTime twoDaysBack = NowLocal() - 2;
    const TDateTime back = StampToDateTime(reply.LastDate());
    EXPECT_NEAR(back, twoDaysBack, 120.0 / 86400);

    // The first run takes the newest message's date and evaluates no filter.
    Seed(box, Mail("mon@example.org", "alert one", At(10)), At(10));
    reply = Email(r);
    EXPECT_EQ(reply.Status(), "7");
    EXPECT_EQ(reply.Subject(), "");
    EXPECT_EQ(reply.LastDate(), Stamp(At(10), 1));
    r.Remove = true;
    EXPECT_EQ(Email(r).LastDate(), Stamp(At(10)));
    r.Remove = false;

    // A later run from that date: nothing new, the date moves on by a second.
    r.Last = Stamp(At(10), 1);
    reply = Email(r);
    EXPECT_EQ(reply.Status(), "7");
    EXPECT_EQ(reply.LastDate(), Stamp(At(10), 2));
    // A message dated exactly at the date sent is looked at again.
    r.Last = Stamp(At(10));
    reply = Email(r);
    EXPECT_EQ(reply.Status(), "8");
    EXPECT_EQ(reply.Subject(), "alert one");
    EXPECT_EQ(reply.MailDate(), Stamp(At(10)));

    // A newer match is reported and its date returned.
    Seed(box, Mail("mon@example.org", "alert two", At(20)), At(20));
    Seed(box, Mail("mon@example.org", "quiet", At(30)), At(30));
    r.Last = Stamp(At(10), 1);
    reply = Email(r);
    EXPECT_EQ(reply.Status(), "8");
    EXPECT_EQ(reply.Subject(), "alert two");
    EXPECT_EQ(reply.From(), "mon@example.org");
    EXPECT_EQ(reply.MailDate(), Stamp(At(20)));
    EXPECT_EQ(reply.Id().empty(), false);
    // The newest message looked at decides the date, matched or not.
    EXPECT_EQ(reply.LastDate(), Stamp(At(30), 1));
  }
}

TEST_F(EmailPeer, LastEventAndAllEvents) {
  for (int m = 1; m <= 3; ++m)
    Seed("box3", Mail("mon@example.org", "failed " + std::to_string(m), At(m)), At(m));
  Seed("box3", Mail("mon@example.org", "fine", At(4)), At(4));
  for (const auto& p : kProtos) {
    SCOPED_TRACE(p.Name);
    EmailRequest r = Request(p, "box3");
    r.Bad = SubjectFilter("failed");
    r.Last = Stamp(At(0));
    EmailReply reply = Email(r);
    EXPECT_EQ(reply.Subject(), "failed 3");
    EXPECT_EQ(reply.More(), "0");

    // All events: the oldest first, one run at a time.
    r.Alert = "1";
    for (int m = 1; m <= 3; ++m) {
      reply = Email(r);
      EXPECT_EQ(reply.Status(), "8");
      EXPECT_EQ(reply.Subject(), "failed " + std::to_string(m));
      EXPECT_EQ(reply.More(), m < 3 ? "1" : "0");
      EXPECT_EQ(reply.LastDate(), Stamp(At(m), 1));
      r.Last = reply.LastDate();
    }
    reply = Email(r);
    EXPECT_EQ(reply.Status(), "7");
    EXPECT_EQ(reply.Subject(), "");
  }
}

// All events with a body check: a message between two matches that fails the header filter
// does not move the returned date past the second match.
TEST_F(EmailPeer, AllEventsWithABodyCheckKeepsTheSecondMatch) {
  const std::string box = "box9";
  Seed(box, Mail("mon@example.org", "failed A", At(1), "status FAILED\n"), At(1));
  Seed(box, Mail("mon@example.org", "fine B", At(2), "status FAILED\n"), At(2));
  Seed(box, Mail("mon@example.org", "failed C", At(3), "status FAILED\n"), At(3));
  EmailRequest r = Request(kProtos[0], box);
  r.Bad = SubjectFilter("failed");
  r.Bad.Body = true;
  r.Bad.ExprBody = "FAILED";
  r.Alert = "1";
  r.Last = Stamp(At(0));
  EmailReply reply = Email(r);
  EXPECT_EQ(reply.Subject(), "failed A");
  EXPECT_EQ(reply.More(), "1");
  EXPECT_EQ(reply.LastDate(), Stamp(At(1), 1));
  r.Last = reply.LastDate();
  reply = Email(r);
  EXPECT_EQ(reply.Status(), "8");
  EXPECT_EQ(reply.Subject(), "failed C");
  EXPECT_EQ(reply.More(), "0");
}

TEST_F(EmailPeer, GoodAndBadFilters) {
  for (const auto& p : kProtos) {
    SCOPED_TRACE(p.Name);
    const std::string box = p.Code[0] == '2' ? "box4" : "box5";
    EmailRequest r = Request(p, box);
    r.Bad = SubjectFilter("failed");
    r.Good = SubjectFilter("success");
    r.Last = Stamp(At(0));
    EXPECT_EQ(Email(r).Status(), "15");  // nothing at all
    Seed(box, Mail("backup@example.org", "backup success", At(1)), At(1));
    EmailReply reply = Email(r);
    EXPECT_EQ(reply.Status(), "7");
    EXPECT_EQ(reply.Subject(), "backup success");
    Seed(box, Mail("backup@example.org", "backup failed", At(2)), At(2));
    reply = Email(r);
    EXPECT_EQ(reply.Status(), "8");
    EXPECT_EQ(reply.Subject(), "backup failed");
  }
}

TEST_F(EmailPeer, DeletesWhatItReports) {
  for (const auto& p : kProtos) {
    SCOPED_TRACE(p.Name);
    const std::string box = p.Code[0] == '2' ? "box6" : "box7";
    for (int m = 1; m <= 3; ++m)
      Seed(box, Mail("mon@example.org", "failed " + std::to_string(m), At(m)), At(m));
    Seed(box, Mail("mon@example.org", "fine", At(4)), At(4));
    EmailRequest r = Request(p, box);
    r.Bad = SubjectFilter("failed");
    r.Last = Stamp(At(0));
    r.Remove = true;
    // All events: only the oldest goes, and the date is its own.
    r.Alert = "1";
    EmailReply reply = Email(r);
    EXPECT_EQ(reply.Subject(), "failed 1");
    EXPECT_EQ(reply.LastDate(), Stamp(At(1)));
    EXPECT_EQ(ImapCount(box), 3);
    // Last event: every match goes.
    r.Alert = "0";
    reply = Email(r);
    EXPECT_EQ(reply.Subject(), "failed 3");
    EXPECT_EQ(ImapCount(box), 1);
  }
}

TEST_F(EmailPeer, ServerSearchOnlyNarrows) {
  // The server's FROM and SUBJECT searches are substring matches; the local rules decide.
  Seed("box8", Mail("jimbob@example.org", "disk full", At(1)), At(1));
  Seed("box8", Mail("bob@example.org", "disk fullness report", At(2)), At(2));
  Seed("box8", Mail("Bob <bob@example.org>", "caf\xC3\xA9 closed", At(3)), At(3));
  EmailRequest r = Request(kProtos[0], "box8");
  r.Last = Stamp(At(0));
  r.Bad.From = true;
  r.Bad.ExprFrom = "bob@example.org";
  r.Bad.Subj = true;
  r.Bad.WholeSubj = true;
  r.Bad.ExprSubj = "full";
  EXPECT_EQ(Email(r).Status(), "7");
  // 8-bit text is never sent to the server; it is matched on the decoded subject.
  r.Bad.ExprSubj = "caf\xE9";
  EmailReply reply = Email(r);
  EXPECT_EQ(reply.Status(), "8");
  EXPECT_EQ(reply.From(), "Bob <bob@example.org>");
  EXPECT_EQ(reply.Subject(), "caf\xE9 closed");
  // A quote in the pattern is escaped, not a way out of the search string.
  r.Bad.ExprSubj = "x\" OR ALL \"";
  EXPECT_EQ(Email(r).Status(), "7");
}

TEST_F(EmailPeer, CraftedMessagesAreDecoded) {
  const std::vector<test::CraftedMail> mails = test::CraftedMails(At(5));
  for (const auto& m : mails) Seed("box9", m.Text, At(5));
  for (const auto& p : kProtos) {
    for (const auto& m : mails) {
      SCOPED_TRACE(std::string(p.Name) + " " + m.Name);
      const bool koi8 = m.Name == "koi8r";
      auto ansi = [&](const std::string& utf8) {
        return koi8 ? std::string("\xCF\xF0\xE8\xE2\xE5\xF2") : Utf8ToCodePage(utf8, 1252);
      };
      const std::string piece = ansi(m.BodyHas);
      const bool large = m.Text.size() > 131072;
      EmailRequest r = Request(p, "box9");
      r.Last = Stamp(At(4));
      r.Bad = SubjectFilter(ansi(m.Subject));
      r.Bad.Body = true;
      r.Bad.ExprBody = piece;
      r.Display = "6";  // the line where the body matched
      EmailReply reply = Email(r);
      if (large && p.Code[0] == '1') {
        // POP3 does not fetch a message over the limit: its body cannot match.
        EXPECT_EQ(reply.Status(), "7");
        continue;
      }
      EXPECT_EQ(reply.Status(), "8");
      EXPECT_EQ(reply.Subject(), ansi(m.Subject));
      EXPECT_NE(reply.Body().find(piece), std::string::npos) << reply.Body();
      EXPECT_NE(reply.Text().find(piece), std::string::npos) << reply.Text();
      EXPECT_LT(reply.Body().size(), 2048u);
      EXPECT_EQ(reply.LineNo(), "1");
    }
  }
}

}  // namespace
}  // namespace orvik
