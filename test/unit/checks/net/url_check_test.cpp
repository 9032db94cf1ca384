// The URL test's page helpers and request lines; requests against a server are in
// url_peer_test.cpp.
#include "checks/net/url_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/expressions.h"
#include "common/text.h"

namespace orvik {
namespace {

TEST(PartsBetweenTags, NestedOpenAndMissingTags) {
  struct Case {
    std::string page, start, end;
    bool ok;
    std::vector<std::string> parts;
  } cases[] = {
      // Each outermost division through its matching end tag is one part.
      {"<div>a<div>b</div></div>x<div>c</div>",
       "<div>",
       "</div>",
       true,
       {"<div>a<div>b</div></div>", "<div>c</div>"}},
      {"head <b>1</b> <b>2</b>", "<b>", "</b>", true, {"<b>1</b>", "<b>2</b>"}},
      // An empty tag: from the start of the page, or to its end, once.
      {"x<b>1</b>y</b>", "", "</b>", true, {"x<b>1</b>"}},
      {"x<b>1</b>y", "<b>", "", true, {"<b>1</b>y"}},
      {"no tags here", "<b>", "</b>", true, {}},
      {"<b>open <b>never closed</b>", "<b>", "</b>", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> parts;
    EXPECT_EQ(PartsBetweenTags(c.page, c.start, c.end, parts), c.ok) << c.page;
    if (!c.ok) continue;
    EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.end()), c.parts) << c.page;
  }
}

TEST(PageSubResources, FramesInlineFramesImagesAndComments) {
  std::string page =
      "<!DOCTYPE html><html><body>\n"
      "<img SRC=\"pic.png\"><!-- <frame src=\"hidden.html\"> -->\n"
      "<IFRAME src='about:blank' data-lazy-src='lazy.html'></iframe>\n"
      "<frame src = top.html name=x><iframe src=\"about:blank\"></iframe>\n"
      "<frame src=\"unclosed.html></body></html>";
  auto subs = PageSubResources(page, true, true);
  std::vector<std::string> refs;
  for (const auto& s : subs) refs.push_back(s.Ref + (s.Image ? " (image)" : ""));
  EXPECT_EQ(refs, (std::vector<std::string>{"top.html", "lazy.html", "pic.png (image)"}));
  EXPECT_EQ(PageSubResources(page, false, true).size(), 1u);
  // Not HTML: nothing is followed.
  EXPECT_TRUE(PageSubResources("<frame src=\"a.html\">", true, true).empty());
}

TEST(CombineUrl, RelativeAbsoluteAndBroken) {
  const std::string base = "http://mon:pw@host.test:8080/dir/page.html?q=1";
  EXPECT_EQ(CombineUrl(base, "sub/inner.html"), "http://mon:pw@host.test:8080/dir/sub/inner.html");
  EXPECT_EQ(CombineUrl(base, "../top.html"), "http://mon:pw@host.test:8080/top.html");
  EXPECT_EQ(CombineUrl(base, "/a b.gif"), "http://mon:pw@host.test:8080/a%20b.gif");
  EXPECT_EQ(CombineUrl(base, "https://other.test/x"), "https://other.test/x");
  EXPECT_EQ(CombineUrl(base, "//cdn.test/y.png"), "http://cdn.test/y.png");
  EXPECT_EQ(CombineUrl(base, "/" + std::string(3000, 'a')), "");  // over 2048 bytes
}

TEST(EvalContentExpression, TermsOperatorsAndErrors) {
  const std::string page = "Service OK, uptime 5 days";
  EXPECT_TRUE(EvalContentExpression(page, "'OK' and not 'error'", true, false));
  EXPECT_FALSE(EvalContentExpression(page, "'ok' and 'days'", true, false));
  EXPECT_TRUE(EvalContentExpression(page, "'ok' and 'days'", false, false));
  EXPECT_FALSE(EvalContentExpression(page, "'up'", false, true));  // not a whole word
  EXPECT_TRUE(EvalContentExpression(page, "'x' or ('5' xor 'zz')", false, false));
  EXPECT_FALSE(EvalContentExpression(page, "('OK'", false, false));  // syntax error
}

// The page search as it was written first, widening the whole page to UTF-16: the in-place
// search must give the same answer for every page, text and search mode.
bool WidenedPlainSearch(std::string page, const std::string& text, bool matchCase, bool wholeWord) {
  for (char& c : page) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return PosWord(AnsiToWide(page), AnsiToWide(text), matchCase, wholeWord) > 0;
}

TEST(PageSearch, SameAnswersAsTheWidenedSearchInEveryMode) {
  std::string window(65534, 'a');
  std::vector<std::string> pages = {
      "Line one\r\nline TWO\tend\n",
      "\xC4RGER \xFC"
      "ber Stra\xDF"
      "e, \xC9t\xE9 \xC0 la carte",
      // S/s, OE/oe, Z/z with caron, Y/y with diaeresis, bytes the code page leaves undefined,
      // micro, superscripts, ordinals and a fraction.
      "\x8A\x9A \x8C\x9C \x8E\x9E \x9F\xFF \x81\x8D\x8F\x90\x9D \xB5m \xB2\xB3\xB9 "
      "\xAA\xBA \xBC",
      "abc_def x1y xy 1x \xD7times\xF7 end.", "aaaaab aab AAB",
      std::string("nul\0inside the page", 20),
      window + "Needle" + window,  // a match across the 64 KiB mark
      window + window + "needle",  // a match that ends the page
  };
  std::vector<std::string> texts = {
      "one line",
      "ONE",
      "line two",
      "\r\n",
      "one\r\nline",
      "one line two",
      "\xE4rger",
      "\xC4RGER",
      "\xFC",
      "\xDC",
      "stra\xDF"
      "e",
      "\xE9t\xE9",
      "\xC9T\xC9",
      "\x9A",
      "\x8A",
      "\xFF",
      "\x9F",
      "\x9C\x20\x8E",
      "\x81",
      "\x8D\x8F",
      "\xB5",
      "\xB2",
      "m",
      "ab",
      "x1y",
      "1",
      "x",
      "times",
      "needle",
      "NEEDLE",
      "aab",
      "",
      "e",
      "a",
      std::string("\0ins", 4),
      "end",
      "end.",
      " ",
  };
  int hits = 0, misses = 0;
  for (const auto& page : pages) {
    for (const auto& text : texts) {
      for (int mode = 0; mode < 4; ++mode) {
        const bool matchCase = mode & 1, wholeWord = mode & 2;
        const bool expected = WidenedPlainSearch(page, text, matchCase, wholeWord);
        (expected ? hits : misses)++;
        EXPECT_EQ(PageHoldsText(page, text, matchCase, wholeWord), expected)
            << "page " << page.substr(0, 40) << " text " << text << " mode " << mode;
        if (text.find('\'') != std::string::npos) continue;
        for (const std::string& expression :
             {"'" + text + "'", "not '" + text + "' or 'x'", "'" + text + "' and 'end'",
              "'" + text + "' xor 'a'"}) {
          EXPECT_EQ(
              EvalContentExpression(page, expression, matchCase, wholeWord),
              EvalTextCondition(AnsiToWide(page), AnsiToWide(expression), matchCase, wholeWord))
              << "page " << page.substr(0, 40) << " expression " << expression << " mode " << mode;
        }
      }
    }
  }
  EXPECT_GT(hits, 100);
  EXPECT_GT(misses, 100);
}

std::string UrlRequestLines(int count) {
  std::string text = "http://h/x\n5000";
  for (int i = 3; i <= count; ++i) {
    text += "\n";
    if (i == 11 || i == 12 || i == 19) text += "0";
    if (i == 26) text += "10752";
  }
  return text;
}

TEST(ParseUrlTestParams, IntegerLinesAndEscapes) {
  TURLParams p;
  ASSERT_TRUE(ParseUrlTestParams(UrlRequestLines(26), p));
  EXPECT_EQ(p.Flags.Timeout, 5000);
  EXPECT_EQ(p.Flags.ssl_Protocols, 10752u);
  EXPECT_FALSE(ParseUrlTestParams(UrlRequestLines(25), p));  // line 26 missing
  std::string text = UrlRequestLines(26);
  EXPECT_FALSE(ParseUrlTestParams(text.replace(text.find("5000"), 4, "5s"), p));

  std::string lines =
      "http://h/x\n1\n1\n0\n1\n0\n0\n0\nagent\n1\n2\n1\nABC\n<b>%0D%0A\n</b>\n1\n0\n"
      "a%0Ab\n258\n1\n0\nX-A: 1%0D%0AX-B: 2\n1\nk=v\n"
      "a0B\n0";
  ASSERT_TRUE(ParseUrlTestParams(lines, p));
  EXPECT_TRUE(p.Flags.is302Ok && p.Flags.IGNORE_CA_INVALID && p.CRCforGUI && p.CheckFrames);
  EXPECT_EQ(p.CRCMode, 2);
  EXPECT_EQ(p.compareMode, 2);  // the low byte of 258
  EXPECT_EQ(p.CrcStartTag, "<b>\r\n");
  EXPECT_EQ(p.SearchText, "a\nb");
  EXPECT_EQ(p.Flags.OptHeaders, "X-A: 1\r\nX-B: 2");
  EXPECT_EQ(p.Flags.PostData, "k=v");
  EXPECT_EQ(p.Flags.CertHash, "a\x0b");  // digits pairs are hex, other bytes stay
}

TEST(HandleURL2, WrongParameterAndDisabled) {
  std::string reply;
  TTestHostRec host;
  HandleURL2(reply, UrlRequestLines(25), host);
  EXPECT_EQ(reply, "501\nWrong parameter");
  SetFlagReader([](bool, const std::string& key) { return key != "URL"; });
  HandleURL2(reply, UrlRequestLines(26), host);
  SetFlagReader(nullptr);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  EXPECT_EQ(host.Fhost, "");
}

}  // namespace
}  // namespace orvik
