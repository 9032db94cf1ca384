// The POP3 and IMAP answer readers and the header helpers, on canned bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/net/mail_client.h"

namespace orvik {
namespace {

// A reader over fixed bytes handed out in pieces of at most `piece` bytes.
TMailReader Bytes(const std::string& data, size_t piece = 1) {
  auto pos = std::make_shared<size_t>(0);
  return TMailReader([data, piece, pos]() -> std::string {
    if (*pos >= data.size()) throw EMailError(TMailFailure::Other, "closed");
    const std::string chunk = data.substr(*pos, piece);
    *pos += chunk.size();
    return chunk;
  });
}

TEST(MailReader, Pop3StatusAndLines) {
  TMailReader r = Bytes("+OK 2 320\r\n-ERR no such message\r\n+OK\r\nline 1\r\n..dot\r\n\r\n.\r\n");
  TPop3Status s = ReadPop3Status(r);
  EXPECT_TRUE(s.Ok);
  EXPECT_EQ(s.Text, "2 320");
  s = ReadPop3Status(r);
  EXPECT_FALSE(s.Ok);
  EXPECT_EQ(s.Text, "no such message");
  ReadPop3Status(r);
  EXPECT_EQ(ReadPop3Lines(r), "line 1\r\n.dot\r\n\r\n");

  TMailReader bad = Bytes("* OK IMAP here\r\n");
  EXPECT_THROW(ReadPop3Status(bad), EMailError);
  // A multi-line answer without its end runs into the closed connection.
  TMailReader cut = Bytes("a\r\nb\r\n");
  EXPECT_THROW(ReadPop3Lines(cut), EMailError);
}

TEST(MailReader, LineCap) {
  TMailReader r = Bytes(std::string(kMailMaxLine + 10, 'a'), 65536);
  try {
    r.ReadLine();
    FAIL();
  } catch (const EMailError& e) {
    EXPECT_EQ(e.Kind, TMailFailure::Other);
  }
}

TEST(ImapResponse, ParsesDataAndStatusResponses) {
  TMailReader r = Bytes(
      "* 3 FETCH (RFC822.SIZE 1234 FLAGS (\\Seen \\Flagged) BODY[HEADER.FIELDS (DATE FROM)] {13}\r\n"
      "From: a@b\r\n\r\n INTERNALDATE \"01-Sep-2023 14:05:00 +0200\")\r\n"
      "* SEARCH 2 5 9\r\n"
      "A7 NO [TRYCREATE] Mailbox doesn't exist: (x\r\n"
      "+ go ahead\r\n"
      "* 12 EXISTS\r\n"
      "* LIST (\\HasNoChildren) \"/\" \"a \\\"b\\\"\" NIL\r\n",
      3);
  TImapResponse f = ReadImapResponse(r);
  EXPECT_EQ(f.Tag, "*");
  EXPECT_EQ(f.Number, 3);
  EXPECT_EQ(f.Kind, "FETCH");
  ASSERT_EQ(f.Items.size(), 1u);
  const auto& items = f.Items[0].Items;
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[1].Text, "1234");
  EXPECT_EQ(items[3].Items.size(), 2u);
  EXPECT_EQ(items[4].Text, "BODY[HEADER.FIELDS (DATE FROM)]");
  EXPECT_EQ(items[5].Kind, TImapValue::String);
  EXPECT_EQ(items[5].Text, "From: a@b\r\n\r\n");
  EXPECT_EQ(items[7].Text, "01-Sep-2023 14:05:00 +0200");

  TImapResponse s = ReadImapResponse(r);
  EXPECT_EQ(s.Kind, "SEARCH");
  ASSERT_EQ(s.Items.size(), 3u);
  EXPECT_EQ(s.Items[2].Text, "9");

  // Status texts are kept as they stand, unbalanced brackets and all.
  TImapResponse no = ReadImapResponse(r);
  EXPECT_EQ(no.Tag, "A7");
  EXPECT_EQ(no.Kind, "NO");
  EXPECT_EQ(no.Text, "[TRYCREATE] Mailbox doesn't exist: (x");

  TImapResponse plus = ReadImapResponse(r);
  EXPECT_EQ(plus.Tag, "+");
  EXPECT_EQ(plus.Text, "go ahead");

  TImapResponse exists = ReadImapResponse(r);
  EXPECT_EQ(exists.Kind, "EXISTS");
  EXPECT_EQ(exists.Number, 12);

  TImapResponse list = ReadImapResponse(r);
  ASSERT_EQ(list.Items.size(), 4u);
  EXPECT_EQ(list.Items[2].Text, "a \"b\"");
  EXPECT_EQ(list.Items[3].Kind, TImapValue::Nil);
}

TEST(ImapResponse, RefusesBrokenAnswers) {
  const std::string broken[] = {
      "* 1 FETCH (FLAGS (\\Seen)\r\n",               // unclosed list
      "* 1 FETCH (BODY[TEXT {3}\r\nabc)\r\n",        // unclosed section
      "* 1 FETCH (X \"unterminated)\r\n",            // unterminated string
      "* 1 FETCH (X ))\r\n",                         // stray parenthesis
      "* 1 FETCH (X {5}\r\nab",                      // literal cut by the closed connection
      "\r\n",                                        // empty line
      "* 1 FETCH (A\rB)\r\n",                         // a bare CR inside a list
      "* 1 FETCH " + std::string(100, '(') + "\r\n",  // nesting beyond the cap
  };
  for (const std::string& b : broken) {
    TMailReader r = Bytes(b, 7);
    EXPECT_THROW(ReadImapResponse(r), EMailError) << b;
  }
  // A literal announced beyond the cap is refused before anything is read.
  TMailReader big = Bytes("* 1 FETCH (BODY[] {99999999999})\r\n");
  EXPECT_THROW(ReadImapResponse(big), EMailError);
}

TEST(ImapResponse, LeafPartsOfAStructure) {
  const TImapResponse r = ParseImapResponse(
      "* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"UTF-8\") NIL NIL "
      "\"quoted-printable\" 34 1 NIL NIL NIL NIL)((\"text\" \"html\" NIL NIL NIL \"7bit\" 10 1)"
      "(\"image\" \"png\" (\"name\" \"a.png\") NIL NIL \"base64\" 270000 NIL NIL NIL) \"related\")"
      "(\"application\" \"octet-stream\" NIL NIL NIL \"base64\" 500 NIL (\"attachment\" "
      "(\"filename\" \"data.bin\")) NIL NIL) \"mixed\" (\"boundary\" \"x\") NIL NIL NIL))");
  ASSERT_EQ(r.Items.size(), 1u);
  const auto parts = ImapLeafParts(r.Items[0].Items[1]);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Id, "1");
  EXPECT_EQ(parts[0].Charset, "utf-8");
  EXPECT_EQ(parts[0].Encoding, "quoted-printable");
  EXPECT_EQ(parts[1].Id, "2.1");
  EXPECT_EQ(parts[1].Subtype, "html");
  EXPECT_EQ(parts[2].Id, "2.2");
  EXPECT_EQ(parts[2].Name, "a.png");
  EXPECT_EQ(parts[2].Size, 270000);
  EXPECT_EQ(parts[3].Id, "3");
  EXPECT_EQ(parts[3].Name, "data.bin");
}

TEST(MailHeaders, FieldsAndAddresses) {
  const std::string headers =
      "Received: from x\r\n\tby y\r\nSubject: =?utf-8?Q?a?=\r\n =?utf-8?Q?b?=\r\n"
      "to: \"Doe, John\" <john@example.com>, jane@example.org;\r\n (c) <x@y>\r\n\r\n"
      "Subject: body text, not a header\r\n";
  EXPECT_EQ(MailHeaderField(headers, "SUBJECT"), "=?utf-8?Q?a?= =?utf-8?Q?b?=");
  EXPECT_EQ(MailHeaderField(headers, "Received"), "from x\tby y");
  EXPECT_EQ(MailHeaderField(headers, "Cc"), "");
  const auto to = MailAddresses(MailHeaderField(headers, "To"));
  EXPECT_EQ(to, (std::vector<std::string>{"john@example.com", "jane@example.org", "x@y"}));
  EXPECT_EQ(MailAddresses("undisclosed-recipients:;"), std::vector<std::string>{});
  EXPECT_EQ(MailAddresses("a@b"), std::vector<std::string>{"a@b"});
}

}  // namespace
}  // namespace orvik
