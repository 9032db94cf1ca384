#include "common/url_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvik {
namespace {

struct SplitCase {
  const char* url;
  const char* host;
  const char* user;
  const char* password;
  const char* path;
  int32_t port;
};

TEST(SplitUrl, SplitsSchemeUserHostPortAndPath) {
  const SplitCase cases[] = {
      {"HTTPS://u:p@Host:8443/a/b", "Host", "u", "p", "a/b", 8443},
      {"ftp://files", "files", "", "", "", 21},
      {"Gopher://g/x", "g", "", "", "x", 70},
      {"sftp://me@box", "box", "me", "", "", 22},
      {"ftps://box\\dir\\f", "box", "", "", "dir\\f", 990},
      // Unknown scheme: the text before the first "/" is the host, cut at ":".
      {"rtsp://cam/live", "rtsp", "", "", "/cam/live", 80},
      // The "@" is searched in the whole rest, path included.
      {"http://h/p@q/r", "q", "h/p", "", "r", 80},
      // A port that is not a decimal port number leaves the scheme's port.
      {"http://h:abc/", "h", "", "", "", 80},
      {"https://h:70000/", "h", "", "", "", 443},
      {"https://h:-1/", "h", "", "", "", 443},
      // An IPv6 address: its colons are not a port's, and the brackets are not part of the host.
      {"http://[::1]:8080/x", "::1", "", "", "x", 8080},
      {"http://[::1]/", "::1", "", "", "", 80},
      {"https://u:p@[fe80::1%25eth0]", "fe80::1%25eth0", "u", "p", "", 443},
      {"", "", "", "", "", 80},
  };
  for (const SplitCase& c : cases) {
    std::string host = "x", user = "x", password = "x", path = "x";
    int32_t port = -7;
    SplitUrl(c.url, host, user, password, path, port);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(user, c.user) << c.url;
    EXPECT_EQ(password, c.password) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }

  std::u16string host, user, password, path;
  int32_t port = 0;
  SplitUrl(u"http://\u00e9t\u00e9:pw@h\u00f4te:81/\u20ac", host, user, password, path, port);
  EXPECT_EQ(host, u"h\u00f4te");
  EXPECT_EQ(user, u"\u00e9t\u00e9");
  EXPECT_EQ(password, u"pw");
  EXPECT_EQ(path, u"\u20ac");
  EXPECT_EQ(port, 81);
}

TEST(HostFromPath, UrlsUncPathsAndLocalPaths) {
  EXPECT_TRUE(IsUrl("HTTPS://x"));
  EXPECT_TRUE(IsUrl("ftp://x"));
  EXPECT_FALSE(IsUrl("gopher://x"));
  EXPECT_FALSE(IsUrl("http:/x"));

  EXPECT_EQ(HostFromPath("C:\\logs\\a.txt"), "localhost");
  EXPECT_EQ(HostFromPath("\\\\srv\\share\\x"), "\\\\srv");
  EXPECT_EQ(HostFromPath("\\\\srv"), "\\\\srv");
  EXPECT_EQ(HostFromPath("http://user@web:8080/x"), "web");
  EXPECT_EQ(UrlHost("https://Web.example/"), "Web.example");

  EXPECT_TRUE(IsSameHost("\\\\SRV\\share", "srv"));
  EXPECT_TRUE(IsSameHost("\\\\Srv\\a", "\\\\sRV\\b"));
  EXPECT_FALSE(IsSameHost("\\\\srv1\\a", "srv2"));
  // Once prefixed a URL is no longer a URL: only equal texts match.
  EXPECT_FALSE(IsSameHost("http://h/a", "http://h/b"));
  EXPECT_TRUE(IsSameHost("http://h/a", "HTTP://H/A"));
}

TEST(HtmlUnescape, ReplacesTheFiveReferencesOnce) {
  EXPECT_EQ(HtmlUnescape("&lt;a href=&quot;x&quot;&gt; &#39;y&#39;"), "<a href=\"x\"> 'y'");
  EXPECT_EQ(HtmlUnescape("&amp;lt;"), "&lt;");
  EXPECT_EQ(HtmlUnescape("&LT; &amp"), "&LT; &amp");
  EXPECT_EQ(HtmlUnescape("plain"), "plain");
}

TEST(UnitMultiplier, KnownWordsAndRates) {
  struct Case {
    const char16_t* word;
    double factor;
  } cases[] = {
      {u"", 0},
      {u"%", 1},
      {u"kv", 1000},
      {u"kb/sec", 1024},
      {u"gb", 1073741824.0},
      {u"mbit/s", 131072},
      {u"tbit", 137438953472.0},
      {u"kbit/min", 2.1333333333333333},
      {u"mbit/min", 2.1333333333333333 * 1024},
      {u"gb/min", 17.066666666666666 * 1048576},
      {u"xb/min", 17.066666666666666},
      {u"bit/min", -1},
      {u"pb", -1},
      {u"KB", -1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(UnitMultiplier(c.word), c.factor);
  }
}

TEST(ParseValueWithUnit, NumbersUnitsLiteralsAndAddresses) {
  struct Case {
    const char16_t* text;
    bool ipv4;
    bool ok;
    double value;
  } cases[] = {
      {u"10 mb", false, true, 10485760},
      {u"10 MB", false, true, 10485760},
      {u"3 kbit/min", false, true, 6.4},
      {u"'1.5 kb'", false, true, 1536},
      {u"5  kb", false, false, 0},
      {u"5 kb x", false, false, 0},
      {u"5 pb", false, false, 0},
      {u"0101B", false, true, 5},
      {u"'12'", false, true, 12},
      {u"\"-2.5e2\"", false, true, -250},
      {u"+7", false, true, 7},
      {u"12 ", false, true, 12},
      {u"10.0.0.1", true, true, 167772161},
      {u"10.0.0.1", false, false, 0},
      {u"255.255.255.255", true, false, 0},
      {u"10.0.0.256", true, false, 0},
      {u"1.2.3", true, false, 0},
      {u"1e36", false, true, 1e36},
      {u"1e37", false, false, 0},
      {u"1e999", false, false, 0},
      {u".5", false, false, 0},
      {u"abc", false, false, 0},
      {u"12abc", false, false, 0},
      {u"0x10", false, false, 0},
      {u"1,5", false, false, 0},
      {u"-", false, false, 0},
      {u"'", false, false, 0},
      {u"", false, false, 0},
  };
  for (const Case& c : cases) {
    double v = -99;
    EXPECT_EQ(ParseValueWithUnit(c.text, v, c.ipv4), c.ok)
        << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (c.ok) {
      EXPECT_NEAR(v, c.value, std::fabs(c.value) * 1e-12);
    }
  }
}

}  // namespace
}  // namespace orvik
