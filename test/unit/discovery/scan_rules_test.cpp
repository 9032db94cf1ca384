// Port lists, pool sizing, SNMP account order and host classification of network discovery.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "discovery/port_list.h"
#include "discovery/scan_pool.h"
#include "discovery/snmp_discovery.h"

namespace orvik {
namespace {

TEST(PortList, ReadsPortsAndRanges) {
  struct Case {
    const char* list;
    std::vector<std::uint16_t> ports;
  } cases[] = {
      {"80, 443,8000-8002", {80, 443, 8000, 8001, 8002}},
      {"  -5 ", {1, 2, 3, 4, 5}},  // the port before the first number is 0
      {"5-3,7", {5, 7}},           // a reversed range gives nothing
      {"1-3,3", {1, 2, 3, 3}},
      {"10 - x 12;x", {10, 11, 12}},  // non-digits after "-" are skipped
      {"no digits at all", {}},
      {"", {}},
      {"80-", {80}},            // a range without an end ends the list
      {"65536,65537", {0, 1}},  // passed on as 16-bit values
  };
  for (const Case& c : cases) EXPECT_EQ(ReadPortList(c.list), c.ports) << c.list;
}

TEST(PortList, LongListsAreCut) {
  std::vector<std::uint16_t> ports = ReadPortList("1-65535");
  ASSERT_EQ(ports.size(), kMaxListedPorts);
  EXPECT_EQ(ports.front(), 1);
  EXPECT_EQ(ports.back(), 1024);
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "7,";
  EXPECT_EQ(ReadPortList(many).size(), kMaxListedPorts);
  EXPECT_EQ(ReadPortList("99999999999999999999999").size(), 1u);
}

constexpr std::uint32_t Ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (b << 16) | (c << 8) | d;
}

TEST(HostPool, FirstScanFollowsTheRangeLaterScansTheThreadSeconds) {
  const std::vector<TLanScanLoad> none;
  EXPECT_EQ(HostThreadCount(Ip(10, 0, 0, 1), Ip(10, 0, 0, 254), 0, 0, none), 32);
  EXPECT_EQ(HostThreadCount(Ip(10, 0, 0, 1), Ip(10, 0, 0, 62), 0, 0, none), 9);
  EXPECT_EQ(HostThreadCount(Ip(10, 0, 0, 1), Ip(10, 0, 0, 30), 0, 0, none), 8);
  EXPECT_EQ(HostThreadCount(Ip(10, 0, 0, 1), Ip(10, 0, 0, 1), 0, 0, none), 1);
  // A finished scan of 0 seconds still counts as a first scan.
  EXPECT_EQ(HostThreadCount(Ip(10, 0, 0, 1), Ip(10, 0, 0, 254), 45000, 0, none), 32);
  EXPECT_FALSE(HostThreadCount(0, Ip(10, 0, 0, 254), 0, 0, none).has_value());
  EXPECT_FALSE(HostThreadCount(Ip(10, 0, 0, 1), 0, 0, 0, none).has_value());

  struct Case {
    std::vector<TLanScanLoad> lans;
    int threads;
  } cases[] = {
      {{{900, 5}, {450, 2}}, 6},                                      // 5400 / 900
      {{{1799, 1}}, 2},          {{{8101, 1}}, 9}, {{{2250, 1}}, 2},  // 2.5 rounds to even
      {{{3150, 1}}, 4},                                               // 3.5 rounds to even
      {{{2800, 1}}, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostThreadCount(Ip(10, 0, 0, 1), Ip(10, 0, 0, 254), 45000, 900, c.lans), c.threads);
  }
}

TSnmpAccRec Acc(std::int32_t id, std::uint8_t ver, const char* community) {
  TSnmpAccRec acc;
  acc.ID = id;
  acc.Name = "a" + std::to_string(id);
  acc.SnmpVer = ver;
  acc.Community = community;
  return acc;
}

std::vector<std::int32_t> Ids(const std::vector<TSnmpAccRec>& list) {
  std::vector<std::int32_t> ids;
  for (const TSnmpAccRec& acc : list) ids.push_back(acc.ID);
  return ids;
}

TEST(SnmpAccounts, NewerVersionsFirstAndTheVersionOneRule) {
  TSnmpAccList list;
  for (const TSnmpAccRec& acc :
       {Acc(1, 0, "public"), Acc(2, 2, "user3"), Acc(3, 0, "private"), Acc(4, 1, "v2")}) {
    ASSERT_GE(list.Add(acc, true), 0);
  }
  TSnmpAccRec last = Acc(1, 0, "public");
  std::vector<TSnmpAccRec> prepared = PrepareSnmpAccounts(list, -1, last);
  EXPECT_EQ(Ids(prepared), (std::vector<std::int32_t>{2, 4, 1, 3}));
  EXPECT_TRUE(last.Community.empty());  // a version-1 answer no longer goes first
  // With the community gone, the host tries its own account and then the prepared order.
  EXPECT_EQ(Ids(SnmpTrialOrder(Acc(9, 1, "own"), last, prepared, -1)),
            (std::vector<std::int32_t>{9, 2, 4, 1, 3}));

  // A LAN with its own account tries nothing else, not even the last accepted one.
  TSnmpAccRec lastV2 = Acc(4, 1, "v2");
  prepared = PrepareSnmpAccounts(list, 3, lastV2);
  EXPECT_EQ(Ids(prepared), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(Ids(SnmpTrialOrder(Acc(9, 1, "own"), lastV2, prepared, 3)),
            (std::vector<std::int32_t>{3}));
  EXPECT_TRUE(PrepareSnmpAccounts(list, 77, lastV2).empty());

  // Only version-1 accounts: the one that answered last stays first.
  TSnmpAccList v1;
  ASSERT_GE(v1.Add(Acc(1, 0, "public"), true), 0);
  ASSERT_GE(v1.Add(Acc(3, 0, "private"), true), 0);
  TSnmpAccRec lastV1 = Acc(3, 0, "private");
  prepared = PrepareSnmpAccounts(v1, -1, lastV1);
  EXPECT_EQ(lastV1.Community, "private");
  EXPECT_EQ(Ids(SnmpTrialOrder(TSnmpAccRec{}, lastV1, prepared, -1)),
            (std::vector<std::int32_t>{3, 1, 3}));
}

TEST(HostClass, DescriptionRules) {
  struct Case {
    const char* descr;
    const char* os;
    int interfaces;
    std::uint32_t role;
  } cases[] = {
      {"Smart-UPS|UPS Smart-UPS 1500 (33)", "", 1, kClassUps},
      {"UPS Network Card", "", 1, kClassUps},
      {"hp ups r1500", "", 1, kClassUps},
      {"HP LaserJet 4250", "", 1, kClassPrinter},
      {"Brother NC-8100h", "", 1, kClassPrinter},
      {"brother nc-8100h", "", 1, 0},  // a case-sensitive start
      {"Generic PCL6 device", "", 1, kClassPrinter},
      {"AXIS network camera", "", 1, kClassCamera},
      {"router", "", 1, kClassNetDevice},  // the single word, any case
      {"Routers", "", 1, 0},               // only begins with it
      {"Cisco IOS Software, C2960 Switch", "", 1, kClassNetDevice},
      {"Linux", "MikroTik RouterOS 6", 1, kClassNetDevice},
      {"Linux host", "Linux", 8, kClassNetDevice},
      {"Linux host", "Linux", 7, 0},
      {"Linux host", "Linux", -1, 0},
  };
  for (const Case& c : cases) {
    std::string descr = c.descr;
    int asked = 0;
    auto get = [&](const std::string&, std::string&) { return ++asked, false; };
    EXPECT_EQ(ClassifyHost(descr, c.os, c.interfaces, get), c.role) << c.descr;
    EXPECT_EQ(descr, c.descr);
    EXPECT_EQ(asked, 0) << c.descr;
  }
}

TEST(HostClass, UpsModelIsAskedOnceAndRemembered) {
  std::map<std::string, std::string> agent = {
      {"1.3.6.1.4.1.318.1.1.1.1.1.1.0", " Smart-UPS: 1500 "}};
  std::vector<std::string> asked;
  auto get = [&](const std::string& oid, std::string& value) {
    asked.push_back(oid);
    auto it = agent.find(oid);
    if (it == agent.end()) return false;
    value = it->second;
    return true;
  };
  std::string descr = "APC Web/SNMP Management Card";
  EXPECT_EQ(ClassifyHost(descr, "", 1, get), kClassUps);
  EXPECT_EQ(descr, "APC Web/SNMP Management Card|UPS Smart-UPS  1500 (318)");
  EXPECT_EQ(asked,
            (std::vector<std::string>{"1.3.6.1.2.1.33.1.1.2.0", "1.3.6.1.4.1.318.1.1.1.1.1.1.0"}));
  // The next scan knows it from the description.
  asked.clear();
  EXPECT_EQ(ClassifyHost(descr, "", 1, get), kClassUps);
  EXPECT_TRUE(asked.empty());

  // The UPS-MIB answers first; an empty model gives no class and leaves the text alone.
  agent = {{"1.3.6.1.2.1.33.1.1.2.0", "Powerware 9125"}};
  descr = "POWERWARE ConnectUPS";
  EXPECT_EQ(ClassifyHost(descr, "", 12, get), kClassUps);
  EXPECT_EQ(descr, "POWERWARE ConnectUPS|UPS Powerware 9125 (33)");
  agent = {{"1.3.6.1.2.1.33.1.1.2.0", "  "}, {"1.3.6.1.4.1.318.1.1.1.1.1.1.0", "X"}};
  descr = "APC card";
  EXPECT_EQ(ClassifyHost(descr, "", 12, get), 0u);  // no class, not even by interfaces
  EXPECT_EQ(descr, "APC card");
}

}  // namespace
}  // namespace orvik
