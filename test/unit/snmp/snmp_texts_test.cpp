#include "snmp/snmp_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::u16string Octets(std::initializer_list<int> list) {
  std::u16string out;
  for (int b : list) out += static_cast<char16_t>(b);
  return out;
}

TEST(SnmpTexts, DateAndTime) {
  EXPECT_EQ(N(DateAndTimeToText(Octets({0x07, 0xE7, 0x09, 0x01, 0x0D, 0x05, 0x00, 0x00}))),
            "2023-09-01 13:05");
  EXPECT_EQ(N(DateAndTimeToText(
                Octets({0x07, 0xE7, 0x09, 0x01, 0x0D, 0x05, 0x1E, 0x03, '+', 0x02, 0x00}))),
            "2023-09-01 13:05");
  // Only the low eight bits of each character count.
  EXPECT_EQ(N(DateAndTimeToText(Octets({0x107, 0xE7, 9, 1, 13, 5, 0, 0}))), "2023-09-01 13:05");
  EXPECT_EQ(N(DateAndTimeToText(Octets({0x00, 0x63, 1, 2, 3, 4, 0, 0}))), "0099-01-02 03:04");
  EXPECT_EQ(DateAndTimeToText(Octets({0x07, 0xE7, 9, 1, 13, 5, 0})), u"");
  EXPECT_EQ(DateAndTimeToText(Octets({0x00, 0x01, 9, 1, 13, 5, 0, 0})), u"");
  EXPECT_EQ(DateAndTimeToText(Octets({0x00, 0x00, 9, 1, 13, 5, 0, 0})), u"");
}

TEST(SnmpTexts, OperatingSystemFromSysDescr) {
  struct {
    const char* descr;
    const char* name;
  } cases[] = {
      {"Hardware: Intel64 Family 6 Model 85 Stepping 7 AT/AT COMPATIBLE - Software: Windows "
       "Version 6.3 (Build 17763 Multiprocessor Free)",
       "Windows 6.3"},
      {"Linux gw 5.10.0-8-amd64 #1 SMP Debian", "Linux 5.10.0-8-amd64"},
      {"Cisco IOS Software, C2960 Software (C2960-LANBASEK9-M), Version 12.2(55)SE5, RELEASE "
       "SOFTWARE (fc1)",
       "Cisco 12.2(55)SE5"},
      {"Darwin mac 19.6.0 Darwin Kernel Version 19.6.0", "MacOS 19.6.0"},
      {"SunOS db1 5.10 Generic_150400-40 sun4v sparc", "SunOS 5.10"},
      {"FreeBSD host 12.1-RELEASE FreeBSD 12.1-RELEASE r354233 GENERIC amd64",
       "FreeBSD 12.1-RELEASE"},
      {"HP-UX srv B.11.31 U ia64", "HP-UX B.11.31"},
      {"IBM PowerPC CHRP Computer Machine Type: 0x0800004c Processor id: 0 Base Operating "
       "System Runtime AIX version: 07.02.0004.0000",
       "AIX 07.02.0004.0000"},
      {"VMware ESXi 7.0.3 build-19193900 VMware, Inc. x86_64", "VMware ESXi7.0.3"},
      {"Microsoft Windows Server 2019", "Windows Server"},
      // "Sun" must start the text.
      {"My Sun box", "My Sun box"},
      // Windows without a version keeps the shortened text.
      {"Hardware: x86 - Software: Windows 2000", "Windows 2000"},
      // Clean-ups of a trailing mark or a lone closing quote.
      {"printer model 5;", "printer model 5"},
      {"box 'x'", "box 'x"},
      {"'quoted'", "'quoted'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(N(OsNameFromSysDescr(U(c.descr))), c.name) << c.descr;
}

TEST(SnmpTexts, ParseOidSplitsArcs) {
  TOidArray arcs = ParseOid(u"1.3.6.1.2.1.1.3.0");
  const int32_t want[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(arcs[i], want[i]);
  for (size_t i = std::size(want); i < arcs.size(); ++i) EXPECT_EQ(arcs[i], 0);

  EXPECT_EQ(ParseOid(u"1.3.")[1], 3);
  EXPECT_EQ(ParseOid(u"")[0], 0);
  EXPECT_EQ(ParseOid(u"1.4294967295")[1], -1);  // kept in 32 bits

  std::u16string arcs128;
  for (int i = 1; i <= 128; ++i) arcs128 += (i > 1 ? u"." : u"") + U(std::to_string(i));
  EXPECT_EQ(ParseOid(arcs128)[127], 128);

  for (const char* bad : {"1.3.x", "1..3", ".1.3", "1.3a"}) {
    try {
      ParseOid(U(bad));
      ADD_FAILURE() << bad;
    } catch (const EOidError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("incorrect OID value `") + bad + "`");
    }
  }
  EXPECT_THROW(ParseOid(arcs128 + u".129"), EOidError);
}

TEST(SnmpTexts, IsValidOid) {
  for (const char* good : {"1.3.6.1", ".1.3", "13"}) EXPECT_TRUE(IsValidOid(U(good))) << good;
  for (const char* bad : {"1", "1.3.", "1..3", "1.3a", "", "1.-3"}) {
    EXPECT_FALSE(IsValidOid(U(bad))) << bad;
  }
}

}  // namespace
}  // namespace orvik
