#include "common/ip_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

TEST(DottedQuad, AcceptsOnlyFourNumbersUpTo255) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"10.0.0.1", true},    {"  255.255.255.255 ", true},
      {"$A.0x0B.0.1", true}, {"256.1.1.1", false},
      {"1.2.3", false},      {"1.2.3.4.5", false},
      {"1.2.3.x", false},    {"host.example.org", false},
      {"-1.2.3.4", false},   {"1..2.3", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDottedQuad(c.text), c.expected) << c.text;

  std::uint16_t a = 0, b = 0, c = 0, d = 0;
  ASSERT_TRUE(ParseDottedQuad("192.168.$10.7", a, b, c, d));
  EXPECT_EQ(a, 192);
  EXPECT_EQ(b, 168);
  EXPECT_EQ(c, 16);
  EXPECT_EQ(d, 7);
}

struct ListCase {
  const char* address;
  const char* list;
  bool expected;
  const char16_t* error;
};

TEST(IPInList, MatchesAddressesAndRanges) {
  const ListCase cases[] = {
      {"10.0.0.5", "10.0.0.1-10.0.0.9", true, u""},
      {"10.0.0.5", "10.0.0.9-10.0.0.1", true, u""},
      {"10.0.0.9", "10.0.0.1-10.0.0.9", true, u""},
      {"10.0.0.10", "10.0.0.1-10.0.0.9", false, u""},
      {"10.0.0.5", "192.168.0.1, 10.0.0.5", true, u""},
      {"150.0.0.1", "100.0.0.0-200.0.0.0", true, u""},
      {"1.2.3.4", "11.2.3.4", false, u""},
      {"10.0.0.2", "10.0.0.1\r\n10.0.0.2", true, u"Illegal character (\r) specified"},
      {"10.0.0.1", "10.0.0.999", false, u"Invalid IP address (10.0.0.999) specified"},
      {"10.0.0.1", "0.0.0.0, 10.0.0.1", false, u""},
      {"10.0.0.1", "", false, u""},
      {"10.0.0.3", "10.0.0.3,,,", true, u""},
      {"127.0.0.1", "localhost", false, u"Illegal character (l) specified"},
  };
  for (const ListCase& c : cases) {
    std::u16string error = u"stale";
    EXPECT_EQ(IPInList(c.address, c.list, error), c.expected) << c.address << " in " << c.list;
    EXPECT_EQ(error, c.error) << c.address << " in " << c.list;
  }
}

TEST(IPInList, InvalidRangeEndLeavesASingleAddress) {
  std::u16string error;
  EXPECT_TRUE(IPInList("10.0.0.1", "10.0.0.1-10.0.0.300", error));
  EXPECT_EQ(error, u"Invalid IP address (10.0.0.300) specified");
  EXPECT_FALSE(IPInList("10.0.0.2", "10.0.0.1-10.0.0.300", error));
}

TEST(IPInList, AddressThatIsNotIPv4GivesFalseWithoutError) {
  std::u16string error = u"stale";
  EXPECT_FALSE(IPInList("not-an-address", "10.0.0.1", error));
  EXPECT_EQ(error, u"stale");
}

TEST(IPNumInList, TakesNetworkOrder) {
  std::u16string error;
  EXPECT_TRUE(IPNumInList(inet_addr("10.1.2.3"), "10.1.2.0-10.1.2.255", error));
  EXPECT_FALSE(IPNumInList(inet_addr("10.1.3.3"), "10.1.2.0-10.1.2.255", error));
}

TEST(NextAddrEntry, TakesEntriesOffTheList) {
  std::string list = "1.2.3.4-1.2.3.9,5.6.7.8";
  std::uint32_t first, second;
  std::u16string error;
  NextAddrEntry(list, first, second, error);
  EXPECT_EQ(first, 0x01020304u);
  EXPECT_EQ(second, 0x01020309u);
  EXPECT_EQ(list, "5.6.7.8");
  NextAddrEntry(list, first, second, error);
  EXPECT_EQ(first, 0x05060708u);
  EXPECT_EQ(second, 0u);
  NextAddrEntry(list, first, second, error);
  EXPECT_EQ(first, 0u);
  EXPECT_TRUE(error.empty());
}

}  // namespace
}  // namespace orvik
