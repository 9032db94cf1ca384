#include "snmp/snmp_interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp_engine_agent.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::AgentRow;
using test::EngineAgent;
using test::Gauge;
using test::Int;
using test::Narrow;
using test::Str;

const std::string kIf = "1.3.6.1.2.1.2.2.1.";

// A device with the given interface indexes; interface i is "eth<i>", 100 Mbit/s (10 Gbit/s
// in ifHighSpeed when withX), oper status i % 3 + 1 and admin status 1.
std::vector<AgentRow> Device(const std::vector<int>& indexes, int ifNumber, bool withX) {
  std::vector<AgentRow> rows = {Str("1.3.6.1.2.1.1.1.0", "Linux box"),
                                Int("1.3.6.1.2.1.2.1.0", ifNumber),
                                Str("1.3.6.1.2.1.99.1.0", "next subtree")};
  for (int i : indexes) {
    const std::string s = std::to_string(i);
    rows.push_back(Int(kIf + "1." + s, i));
    rows.push_back(Str(kIf + "2." + s, "eth" + s));
    rows.push_back(Gauge(kIf + "5." + s, 100000000));
    rows.push_back(Int(kIf + "7." + s, 1));
    rows.push_back(Int(kIf + "8." + s, i % 3 + 1));
    if (withX) {
      rows.push_back({"1.3.6.1.2.1.31.1.1.1.6." + s, "1000", ASN1_COUNTER64});
      rows.push_back(Gauge("1.3.6.1.2.1.31.1.1.1.15." + s, 10000));
    }
  }
  return rows;
}

std::string Join(const std::vector<std::u16string>& lines) {
  std::string out;
  for (const auto& l : lines) out += Narrow(l) + "|";
  return out;
}

TEST(SnmpInterfaces, SpeedTexts) {
  struct {
    const char16_t* value;
    bool high;
    const char* text;
  } cases[] = {
      {u"10000", true, "10 Gbit"},
      {u"2500", true, "2500 Mbit"},
      {u"2048", true, "2 Gbit"},
      {u"1048576", true, "1 Tbit"},
      {u"2000000", true, "2 Tbit"},
      {u"0", true, "0"},
      {u"100000000", false, "100,000,000"},
      {u"10000000000", false, "10 Gbit"},
      {u"2147483648", false, "2 Gbit"},
      {u"4294967295", false, "4,294,967,295"},
      {u"999", false, "999"},
  };
  for (const auto& c : cases) EXPECT_EQ(Narrow(IfSpeedText(c.value, c.high)), c.text);
  EXPECT_THROW(IfSpeedText(u"-5", true), ESnmpError);
  EXPECT_THROW(IfSpeedText(u"fast", false), ESnmpError);
  EXPECT_EQ(IfStatusText("2"), "DOWN");
  EXPECT_EQ(IfStatusText("7"), "Lower layer down");
  EXPECT_EQ(IfStatusText("8"), "8");
}

TEST(SnmpInterfaces, ListInBulkFormWarnsOfAWrongIfNumber) {
  EngineAgent agent(Device({1, 2, 3, 4}, 5, true));
  std::vector<std::u16string> list;
  std::u16string error;
  ASSERT_TRUE(SnmpInterfaceList(agent.Rec(1), list, error));
  EXPECT_EQ(Narrow(error), "wrong IfNumber");
  EXPECT_EQ(Join(list),
            "Warning: wrong IfNumber 5 (system Linux box)|1|4|1|2|3|4|eth1|eth2|eth3|eth4|"
            "10 Gbit|10 Gbit|10 Gbit|10 Gbit|DOWN|Testing|UP|DOWN|UP|UP|UP|UP|");
}

TEST(SnmpInterfaces, ListInGetNextForm) {
  EngineAgent agent(Device({1, 7}, 2, false));
  std::vector<std::u16string> list;
  std::u16string error;
  for (uint8_t version : {0, 1}) {  // v1, and v2c with at most two interfaces
    ASSERT_TRUE(SnmpInterfaceList(agent.Rec(version), list, error)) << Narrow(error);
    EXPECT_EQ(Join(list), "Linux box|0|2|1|7|eth1|eth7|100,000,000|100,000,000|DOWN|DOWN|UP|UP|");
  }
  EngineAgent none(Device({}, 2, false));
  EXPECT_FALSE(SnmpInterfaceList(none.Rec(0), list, error));
  EXPECT_EQ(Narrow(error), "wrong IfNumber");
  EngineAgent bad({Str("1.3.6.1.2.1.1.1.0", "x"), Str("1.3.6.1.2.1.2.1.0", "many")});
  EXPECT_FALSE(SnmpInterfaceList(bad.Rec(1), list, error));
  EXPECT_EQ(Narrow(error), "Interfaces: invalid number");
}

TEST(SnmpInterfaces, ListFailsOnAMissingColumnValue) {
  std::vector<AgentRow> rows = Device({1, 2}, 2, false);
  std::erase_if(rows, [](const AgentRow& r) { return r.oid == kIf + "8.2"; });
  EngineAgent agent(rows);
  std::vector<std::u16string> list;
  std::u16string error;
  EXPECT_FALSE(SnmpInterfaceList(agent.Rec(1), list, error));
  EXPECT_EQ(Narrow(error), "Oper status missed 2 (SNMP error: No such instance)");
}

TEST(SnmpInterfaces, StatusReadsThreeInterfacesPerRequest) {
  std::vector<AgentRow> rows = Device({1, 2, 3, 4, 5, 6, 7}, 7, false);
  for (auto& r : rows) {
    if (r.oid == kIf + "8.5") r.value = "10";
  }
  EngineAgent agent(rows);
  std::string admin, oper;
  std::u16string error;
  ASSERT_TRUE(SnmpInterfaceStatus(agent.Rec(1), "1\n2\n3\n4\n5\n6\n7", admin, oper, error));
  EXPECT_EQ(admin, "1111111");
  EXPECT_EQ(oper, "2312412");  // the value 10 is more than one character: "4"
  const auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].MIBCount(), 6);
  EXPECT_EQ(requests[2].MIBCount(), 2);
  EXPECT_EQ(requests[2].MIBByIndex(0)->FOID, kIf + "7.7");

  EXPECT_FALSE(SnmpInterfaceStatus(agent.Rec(1), "1\n9", admin, oper, error));
  EXPECT_EQ(Narrow(error), "Interface missed 1.. (SNMP error: No such instance)");
}

TEST(SnmpInterfaces, ByNameLeavesOutExcludedIndexes) {
  EngineAgent agent(Device({1, 2, 3, 23}, 4, false));
  for (uint8_t version : {0, 1}) {
    std::string indexes, descriptions, admin, oper;
    std::u16string error;
    ASSERT_TRUE(
        SnmpInterfaceByName(agent.Rec(version), "2,3", indexes, descriptions, admin, oper, error))
        << Narrow(error);
    EXPECT_EQ(indexes, "1\n23");
    EXPECT_EQ(descriptions, "eth1\neth23");
    EXPECT_EQ(admin, "11");
    EXPECT_EQ(oper, "23");
  }
}

TEST(SnmpInterfaces, DeviceTextsAreRecodedByTheirSystemKind) {
  EXPECT_EQ(SysDescrTextMode("Hardware: x86 - Software: Windows Version 6.3"), 1);
  EXPECT_EQ(SysDescrTextMode("Windows 2000 Version 5.0"), 0);
  EXPECT_EQ(SysDescrTextMode("Linux"), 2);
  EXPECT_EQ(RecodeSnmpText("caf\xC3\xA9", 2), "caf\xE9");
  EXPECT_EQ(RecodeSnmpText("caf\xC3\xA9", 0), "caf\xC3\xA9");
  EXPECT_EQ(RecodeSnmpText("\x82\x82\x82\x82", 1), "\xE9\xE9\xE9\xE9");  // OEM 437 e-acute
  EXPECT_EQ(RecodeSnmpText("\x82\x82\x82", 1), "\x82\x82\x82");
}

}  // namespace
}  // namespace orvik
