#include "checks/net/mail_filter.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(AddressMatches, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"bob@example.org", "bob@example.org", true},
      {"Bob Smith <BOB@Example.org>", "bob@example.org", true},
      {"ann@x.org, bob@example.org; carl@y.org", "bob@example.org", true},
      {"ann@x.org;bob@example.org", "bob@example.org", true},
      // A longer address ending with the pattern only matches with a leading "*".
      {"jimbob@example.org", "bob@example.org", false},
      {"jimbob@example.org", "*bob@example.org", true},
      {"Jim <jimbob@example.org>", "*@example.org", true},
      {"jim@example.org.evil", "*@example.org", false},
      // A blank after the address does not end it.
      {"bob@example.org (Bob)", "bob@example.org", false},
      // Only the first occurrence is judged.
      {"xbob@example.org, bob@example.org", "bob@example.org", false},
      {"anything", "", true},
      {"anything", "*", true},
      {"", "bob@example.org", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddressMatches(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;
}

std::string Block(const std::string& mode, const std::string& xml = "") {
  return "1\nbob@x.org\n0\n\n1\nalert\n1\nfailed\n1\n0\n1\n1\n1\n" + mode + "\n" + xml;
}

TEST(ParseMailFilter, ConsumesItsBlock) {
  std::string request = Block("0") + "next\n";
  TMailFilter f;
  ASSERT_TRUE(ParseMailFilter(request, f));
  EXPECT_EQ(request, "next\n");
  EXPECT_TRUE(f.CheckFrom);
  EXPECT_EQ(f.ExprFrom, "bob@x.org");
  EXPECT_FALSE(f.CheckTo);
  EXPECT_EQ(f.ExprSubj, "alert");
  EXPECT_TRUE(f.WholeWord_Subj);
  EXPECT_FALSE(f.WholeWord_Body);
  EXPECT_EQ(f.BodyCheckMode, mcmString);
  EXPECT_TRUE(f.XPath.empty());

  // Mode 2 carries four XML lines more; the XPath comes back with its line breaks.
  request = Block("2", "//a%0D%0A\n3\n2\nok\n") + "next\n";
  ASSERT_TRUE(ParseMailFilter(request, f));
  EXPECT_EQ(request, "next\n");
  EXPECT_EQ(f.XPath, "//a\r\n");
  EXPECT_EQ(f.XMLRowMode, tacmEvery);
  EXPECT_EQ(f.XMLCompareMode, 2);
  EXPECT_EQ(f.XMLCompareVal, "ok");

  // Mode 1 does not read them: they stay for the next block.
  request = Block("1", "//a\n3\n2\nok\n");
  ASSERT_TRUE(ParseMailFilter(request, f));
  EXPECT_EQ(request, "//a\n3\n2\nok\n");
  EXPECT_EQ(f.BodyCheckMode, mcmExpr);
}

TEST(ParseMailFilter, RefusesNonNumbers) {
  for (std::string request : {Block("x"), Block(""), Block("2", "//a\nrow\n2\nok\n"),
                              std::string("1\n2\n3\n")}) {
    const std::string before = request;
    TMailFilter f;
    EXPECT_FALSE(ParseMailFilter(request, f)) << before;
    EXPECT_EQ(request, before);
  }
}

TEST(HeadersMatch, ChecksInOrder) {
  TMailFilter f;
  f.CheckFrom = f.isString_From = true;
  f.ExprFrom = "*@example.org";
  f.CheckTo = true;  // a condition of quoted terms
  f.ExprTo = "\"ops\" or \"admin\"";
  f.CheckSubj = f.isString_Subj = f.WholeWord_Subj = true;
  f.ExprSubj = "down";
  const std::vector<std::string> to = {"dev@example.org", "Admin Team <admin@example.org>"};
  EXPECT_TRUE(HeadersMatch(f, "Mon <mon@example.org>", to, "Server DOWN again"));
  EXPECT_FALSE(HeadersMatch(f, "mon@example.com", to, "Server down"));
  EXPECT_FALSE(HeadersMatch(f, "mon@example.org", {"dev@example.org"}, "Server down"));
  EXPECT_FALSE(HeadersMatch(f, "mon@example.org", {}, "Server down"));
  // Whole word: "downtime" is not "down".
  EXPECT_FALSE(HeadersMatch(f, "mon@example.org", to, "Planned downtime"));
  f.WholeWord_Subj = false;
  EXPECT_TRUE(HeadersMatch(f, "mon@example.org", to, "Planned downtime"));
  // Unchecked fields are not looked at.
  TMailFilter none;
  EXPECT_TRUE(HeadersMatch(none, "", {}, ""));
}

TEST(BodyMatches, ModesAndLineNumbers) {
  const std::string body = "Report\r\nbackup FAILED on host1\r\nbye\r\n";
  TMailFilter f;
  f.CheckBody = true;
  f.ExprBody = "failed";
  int line = -1;
  std::string xml = "stale";
  EXPECT_TRUE(BodyMatches(f, body, line, xml));
  EXPECT_EQ(line, 2);
  f.ExprBody = "fail";
  f.WholeWord_Body = true;
  EXPECT_FALSE(BodyMatches(f, body, line, xml));
  EXPECT_EQ(line, 0);

  f.BodyCheckMode = mcmExpr;
  f.ExprBody = "\"bye\" and not \"success\"";
  EXPECT_TRUE(BodyMatches(f, body, line, xml));
  EXPECT_EQ(line, 3);
  f.ExprBody = "\"bye\" and \"success\"";
  EXPECT_FALSE(BodyMatches(f, body, line, xml));

  f.BodyCheckMode = mcmXML;
  f.XPath = "//state";
  f.XMLRowMode = tacmFirst;
  f.XMLCompareMode = 2;  // equal
  f.XMLCompareVal = "down";
  EXPECT_TRUE(BodyMatches(f, "Note:\r\n<?xml version=\"1.0\"?><r><state>down</state></r>", line,
                          xml));
  EXPECT_EQ(xml, "down");
  EXPECT_EQ(line, 0);

  f.BodyCheckMode = static_cast<TMailCheckMode>(3);
  EXPECT_FALSE(BodyMatches(f, body, line, xml));
}

TEST(QuoteSearchText, OnlyPrintableAsciiIsSent) {
  struct Case {
    std::string text;
    bool sent;
    std::string quoted;
  } cases[] = {
      {"disk full", true, "disk full"},
      {"say \"hi\"", true, "say \\\"hi\\\""},
      {"C:\\temp", true, "C:\\\\temp"},
      {"a\r\nLOGOUT", false, ""},
      {"a\nb", false, ""},
      {std::string("a\0b", 3), false, ""},
      {"caf\xE9", false, ""},
      {"tab\there", false, ""},
  };
  for (const auto& c : cases) {
    std::string quoted = "x";
    EXPECT_EQ(QuoteSearchText(c.text, quoted), c.sent) << c.text;
    EXPECT_EQ(quoted, c.quoted) << c.text;
  }
}

TEST(ImapSearchCriteria, PushesDownOnlyWhatTheServerCanNarrow) {
  TEmailTestRec p;
  p.LastMailDate = 45170.5;  // 1 Sep 2023, noon
  EXPECT_EQ(ImapSearchCriteria(p), "SINCE 31-Aug-2023");

  TMailFilter& bad = p.BadFilter;
  bad.CheckFrom = bad.isString_From = true;
  bad.ExprFrom = "mon@example.org";
  bad.CheckSubj = bad.isString_Subj = true;
  bad.ExprSubj = "say \"down\"";
  bad.CheckBody = true;
  bad.ExprBody = "caf\xE9";
  bad.WholeWord_Body = true;
  // The subject goes only with whole-word set; 8-bit body text never goes.
  EXPECT_EQ(ImapSearchCriteria(p), "SINCE 31-Aug-2023 FROM \"mon@example.org\"");
  bad.WholeWord_Subj = true;
  EXPECT_EQ(ImapSearchCriteria(p),
            "SINCE 31-Aug-2023 FROM \"mon@example.org\" SUBJECT \"say \\\"down\\\"\"");
  bad.ExprBody = "failed";
  bad.CheckTo = bad.isString_To = true;
  bad.ExprTo = "ops@example.org";
  EXPECT_EQ(ImapSearchCriteria(p),
            "SINCE 31-Aug-2023 FROM \"mon@example.org\" TO \"ops@example.org\" SUBJECT \"say "
            "\\\"down\\\"\" BODY \"failed\"");

  // A "*" pattern is matched locally only.
  bad.ExprFrom = "*@example.org";
  bad.CheckTo = bad.CheckSubj = bad.CheckBody = false;
  EXPECT_EQ(ImapSearchCriteria(p), "SINCE 31-Aug-2023");

  // With a good filter a criterion goes only when both filters ask for the same.
  bad.ExprFrom = "mon@example.org";
  p.OkMode = ermOkIfGood;
  EXPECT_EQ(ImapSearchCriteria(p), "SINCE 31-Aug-2023");
  p.GoodFilter.CheckFrom = p.GoodFilter.isString_From = true;
  p.GoodFilter.ExprFrom = "mon@example.org";
  EXPECT_EQ(ImapSearchCriteria(p), "SINCE 31-Aug-2023 FROM \"mon@example.org\"");
}

}  // namespace
}  // namespace orvik
