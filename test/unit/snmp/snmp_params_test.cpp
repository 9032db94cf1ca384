#include "snmp/snmp_params.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A request with two lines of its own before the SNMP block and one after it.
std::string Request(const std::string& block) { return "first\nsecond\n" + block + "\nafter"; }

TEST(SnmpParams, ReadsTheBlockOfEachVersion) {
  TSnmpToolRec rec;
  int last = 0;
  std::u16string error;
  ASSERT_TRUE(ParseSnmpParams(rec, Request(" 10.1.2.3 \n1161\n2500\n3\n1\npublic\n0\n\n0\n\n\n1"),
                              3, last, error));
  EXPECT_EQ(rec.Host, "10.1.2.3");
  EXPECT_EQ(rec.Port, 1161);
  EXPECT_EQ(rec.Timeout, 2500);
  EXPECT_EQ(rec.Retries, 3);
  EXPECT_EQ(rec.SnmpVer, 1);
  EXPECT_EQ(rec.Community, "public");
  EXPECT_TRUE(rec.UseFloat);
  EXPECT_EQ(rec.AuthHash, "");
  EXPECT_EQ(rec.OID, "");
  EXPECT_EQ(last, 14);
  EXPECT_EQ(error, u"");

  ASSERT_TRUE(
      ParseSnmpParams(rec, Request("h\n$A1\n0\n1\n3\nuser\n2\napass\n3\nppass\nctx\n0\n0102ab\n03"),
                      3, last, error));
  EXPECT_EQ(rec.Port, 161);
  EXPECT_EQ(rec.Timeout, 1);  // 0 becomes 1
  EXPECT_EQ(rec.SnmpVer, 3);
  EXPECT_EQ(rec.AuthType, 2);
  EXPECT_EQ(rec.AuthPswd, "apass");
  EXPECT_EQ(rec.PrivType, 3);
  EXPECT_EQ(rec.PrivPswd, "ppass");
  EXPECT_EQ(rec.context, "ctx");
  EXPECT_FALSE(rec.UseFloat);
  EXPECT_EQ(rec.AuthHash, std::string("\x01\x02", 2) + "ab");
  EXPECT_EQ(rec.PrivHash, "\x03");
  EXPECT_EQ(last, 16);
}

TEST(SnmpParams, WrongLinesGiveTheWrongParameterReply) {
  struct {
    const char* block;
    const char* why;
  } cases[] = {
      {"h\n161\n1000\n0\n1\npublic\n0\n\n0\n\n\n0", "no retries"},
      {"h\nabc\n1000\n1\n1\npublic\n0\n\n0\n\n\n0", "port not a number"},
      {"h\n161\n\n1\n1\npublic\n0\n\n0\n\n\n0", "empty time-out"},
      {"h\n161\n1000\n1\nv2\npublic\n0\n\n0\n\n\n0", "version not a number"},
      {"h\n161\n1000\n1\n3\nu\nMD5\n\n0\n\n\n0", "auth type not a number"},
      {"h\n161\n1000\n1\n3\nu\n1\np\n99999999999\n\n\n0", "priv type out of range"},
      {"h\n161", "block cut short"},
  };
  for (const auto& c : cases) {
    TSnmpToolRec rec;
    int last = -7;
    std::u16string error;
    EXPECT_FALSE(ParseSnmpParams(rec, Request(c.block), 3, last, error)) << c.why;
    EXPECT_EQ(N(error), "501\nWrong parameter") << c.why;
    EXPECT_EQ(rec.Host, "h") << c.why;
  }
}

TEST(SnmpParams, AuthStrings) {
  TSnmpToolRec rec;
  rec.SnmpVer = 1;
  rec.Community = "public";
  rec.AuthType = 2;
  rec.AuthPswd = "secret";
  std::string user, password = "stale";
  SnmpAuthStrings(rec, user, password);
  EXPECT_EQ(user, "\x01public");
  EXPECT_EQ(password, "");
  rec.SnmpVer = 3;
  SnmpAuthStrings(rec, user, password);
  EXPECT_EQ(user, "\x03public");
  EXPECT_EQ(password, "\x02secret");
}

}  // namespace
}  // namespace orvik
