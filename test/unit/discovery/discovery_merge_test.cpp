// How scan results and what tests learned are merged into a LAN's host list.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "discovery/discovery_data.h"
#include "peer/peer_netdata.h"

namespace orvik {
namespace {

using peer::NetIp;

constexpr double kT0 = 45000.0;
constexpr double kT1 = 45001.0;

class HostMerge : public ::testing::Test {
 protected:
  // A stored record of 10.0.0.5, as a scan of kT0 left it.
  TScanHostRes Stored() {
    TScanHostRes r;
    r.Init();
    r.agent = 1;
    r.ip = NetIp("10.0.0.5");
    r.hostOk = true;
    r.hostname = "srv5";
    r.hostdescr = "Linux srv5";
    r.OS = "Linux";
    r.contact = "ops";
    r.location = "rack 1";
    r.Roles = 0x81;
    r.PingTime = 5;
    r.TCPcount = 2;
    r.TCPports[0] = 22;
    r.TCPports[1] = 80;
    r.TCPports[2] = 999;  // beyond TCPcount
    r.NetInterfaces = 2;
    r.Uptime = 100;
    r.SnmpAcc.SnmpVer = 1;
    r.SnmpAcc.Community = "public";
    r.WmiAccName = "wmi-user";
    r.WmiAccPswd = "wmi-pw";
    r.MAC_addr = {1, 2, 3, 4, 5, 6};
    return r;
  }
  void SetUp() override {
    TScanHostRes r = Stored();
    ASSERT_EQ(hosts.SetHostRes(r, kT0), 0);
  }
  const TScanHostRes& At(const char* ip) {
    int i = hosts.Find(NetIp(ip));
    EXPECT_GE(i, 0) << ip;
    return hosts.Item(i < 0 ? 0 : i);
  }

  TLanHosts hosts{1, NetIp("10.0.0.1"), NetIp("10.0.0.20")};
};

TEST_F(HostMerge, ScanResultStampsChangedAndStatusSeparately) {
  struct {
    const char* what;
    std::function<void(TScanHostRes&)> edit;
    bool changed;
    bool status;
  } cases[] = {
      {"nothing", [](TScanHostRes&) {}, false, false},
      {"other ping time", [](TScanHostRes& r) { r.PingTime = 9; }, false, false},
      {"ping lost", [](TScanHostRes& r) { r.PingTime = -1; }, true, true},
      {"roles", [](TScanHostRes& r) { r.Roles = 0x1; }, true, true},
      {"absent", [](TScanHostRes& r) { r.hostOk = false; }, false, true},
      {"OS", [](TScanHostRes& r) { r.OS = "BSD"; }, true, false},
      {"contact", [](TScanHostRes& r) { r.contact = "noc"; }, true, false},
      {"interfaces", [](TScanHostRes& r) { r.NetInterfaces = 3; }, true, false},
      {"a listed port", [](TScanHostRes& r) { r.TCPports[1] = 443; }, true, false},
      {"a port past the count", [](TScanHostRes& r) { r.TCPports[2] = 1; }, false, false},
      {"uptime only", [](TScanHostRes& r) { r.Uptime = 5000; }, false, false},
  };
  for (const auto& c : cases) {
    TLanHosts list(1, NetIp("10.0.0.1"), NetIp("10.0.0.20"));
    TScanHostRes first = Stored();
    ASSERT_EQ(list.SetHostRes(first, kT0), 0);
    TScanHostRes next = Stored();
    c.edit(next);
    ASSERT_EQ(list.SetHostRes(next, kT1), 0) << c.what;
    const TScanHostRes& r = list.Item(0);
    EXPECT_EQ(r.Updated, kT1) << c.what;
    EXPECT_EQ(r.Changed, c.changed ? kT1 : kT0) << c.what;
    EXPECT_EQ(r.StatusCh, c.status ? kT1 : kT0) << c.what;
    // The caller's result carries the stored stamps.
    EXPECT_EQ(next.Changed, r.Changed) << c.what;
    EXPECT_EQ(next.StatusCh, r.StatusCh) << c.what;
  }
}

TEST_F(HostMerge, AbsentHostsAreOnlyUpdatedAndNewOnesStampedNow) {
  TScanHostRes absent;
  absent.Init();
  absent.ip = NetIp("10.0.0.9");
  EXPECT_EQ(hosts.SetHostRes(absent, kT1), -1);
  EXPECT_EQ(hosts.Count(), 1);
  TScanHostRes present = absent;
  present.hostOk = true;
  EXPECT_EQ(hosts.SetHostRes(present, kT1), 1);
  EXPECT_EQ(At("10.0.0.9").Changed, kT1);
  EXPECT_EQ(At("10.0.0.9").StatusCh, kT1);
  TScanHostRes below = present;
  below.ip = NetIp("10.0.0.2");
  EXPECT_EQ(hosts.SetHostRes(below, kT1), 0);
}

TEST_F(HostMerge, RepeatedSnmpFailuresForgetTheSnmpData) {
  for (bool adInfo : {false, true}) {
    TLanHosts list(1, NetIp("10.0.0.1"), NetIp("10.0.0.20"));
    TScanHostRes r = Stored();
    r.ADinfo = adInfo;
    r.SnmpFails = 1;
    list.SetHostRes(r, kT0);
    EXPECT_EQ(list.Item(0).Uptime, 100);
    r.SnmpFails = 2;
    list.SetHostRes(r, kT1);
    const TScanHostRes& got = list.Item(0);
    EXPECT_EQ(got.Uptime, -1);
    EXPECT_EQ(got.NetInterfaces, -1);
    EXPECT_EQ(got.hostdescr.empty(), !adInfo);
    EXPECT_EQ(got.OS.empty(), !adInfo);
    EXPECT_EQ(got.location.empty(), !adInfo);
  }
}

TEST_F(HostMerge, AnotherMachineOnTheAddressLosesTheLearnedCredentials) {
  struct {
    const char* what;
    std::function<void(TScanHostRes&)> edit;
    bool kept;
  } cases[] = {
      {"same machine", [](TScanHostRes&) {}, true},
      {"MAC unknown now", [](TScanHostRes& r) { r.MAC_addr = {}; }, true},
      {"other name", [](TScanHostRes& r) { r.hostname = "other"; }, false},
      {"other MAC", [](TScanHostRes& r) { r.MAC_addr[5] = 9; }, false},
  };
  for (const auto& c : cases) {
    TLanHosts list(1, NetIp("10.0.0.1"), NetIp("10.0.0.20"));
    TScanHostRes r = Stored();
    list.SetHostRes(r, kT0);
    TScanHostRes next = Stored();
    next.Roles = 0x1;  // no SNMP answer in this scan
    c.edit(next);
    list.SetHostRes(next, kT1);
    EXPECT_EQ(list.Item(0).WmiAccName, c.kept ? "wmi-user" : "") << c.what;
    EXPECT_EQ(list.Item(0).WmiAccPswd, c.kept ? "wmi-pw" : "") << c.what;
    EXPECT_EQ(list.Item(0).SnmpAcc.Community, c.kept ? "public" : "") << c.what;
  }
  // An account that answered the new machine in this scan stays.
  TLanHosts list(1, NetIp("10.0.0.1"), NetIp("10.0.0.20"));
  TScanHostRes r = Stored();
  list.SetHostRes(r, kT0);
  r.hostname = "other";
  r.SnmpAcc.Community = "private";
  list.SetHostRes(r, kT1);
  EXPECT_EQ(list.Item(0).SnmpAcc.Community, "private");
  EXPECT_EQ(list.Item(0).WmiAccName, "");
}

TEST_F(HostMerge, TestKnowledgeInsertsOnlyReachableHostsWithANameOrRole) {
  auto m = hosts.SetHostIP4(0, NetIp("10.0.0.8"), "", false, 0x100, "", "", kT1);
  EXPECT_FALSE(m.modified);
  EXPECT_EQ(hosts.Count(), 1);
  m = hosts.SetHostIP4(0, NetIp("10.0.0.8"), "", true, 0, "", "", kT1);
  EXPECT_EQ(hosts.Count(), 1);
  m = hosts.SetHostIP4(0, NetIp("10.0.0.8"), "", true, 0x100, "", "", kT1);
  EXPECT_TRUE(m.modified);
  EXPECT_FALSE(m.moved);
  ASSERT_EQ(hosts.Count(), 2);
  EXPECT_EQ(m.record.ip, NetIp("10.0.0.8"));
  EXPECT_EQ(m.record.Roles, 0x100);
  EXPECT_EQ(m.record.Changed, kT1);
  // The reachable flag is compared, not stored.
  EXPECT_FALSE(m.record.hostOk);
}

TEST_F(HostMerge, KnownNameAndRolesOnlyStampTheConfirmations) {
  auto m = hosts.SetHostIP4(0, NetIp("10.0.0.5"), "srv5", true, 0x80, "", "", kT1);
  EXPECT_FALSE(m.modified);
  EXPECT_EQ(m.record.Changed, kT0);
  EXPECT_EQ(m.record.StatusCh, kT0);
  EXPECT_EQ(m.record.Replied, kT1);
  EXPECT_EQ(m.record.tUpdatedSNMP, kT1);
  EXPECT_EQ(m.record.tUpdatedPing, 0);
  // No role bits: a ping confirmation; an unreachable answer changes the status.
  m = hosts.SetHostIP4(0, NetIp("10.0.0.5"), "", true, 0, "", "", kT1 + 1);
  EXPECT_EQ(m.record.tUpdatedPing, kT1 + 1);
  EXPECT_EQ(m.record.StatusCh, kT0);
  m = hosts.SetHostIP4(0, NetIp("10.0.0.5"), "", false, 0, "", "", kT1 + 2);
  EXPECT_EQ(m.record.StatusCh, kT1 + 2);
  // A new role bit is a change.
  m = hosts.SetHostIP4(0, NetIp("10.0.0.5"), "", true, 0x200, "", "", kT1 + 3);
  EXPECT_TRUE(m.modified);
  EXPECT_EQ(m.record.Roles, 0x281);
  EXPECT_EQ(m.record.tUpdatedWMI, kT1 + 3);
}

TEST_F(HostMerge, ANewNameClearsWhatWasKnownOfTheOldOne) {
  auto m = hosts.SetHostIP4(0, NetIp("10.0.0.5"), "web9", true, 0x1, "", "", kT1);
  EXPECT_TRUE(m.modified);
  EXPECT_EQ(m.record.hostname, "web9");
  EXPECT_EQ(m.record.Roles, 0x1);
  EXPECT_EQ(m.record.hostdescr, "");
  EXPECT_EQ(m.record.WmiAccName, "");
  EXPECT_EQ(m.record.SnmpAcc.Community, "");
  EXPECT_EQ(m.record.StatusCh, kT1);
}

TEST_F(HostMerge, CredentialsGoByTheRoleBit) {
  struct {
    std::int32_t roles;
    std::string user, pswd;
    std::function<void(const TScanHostRes&)> check;
  } cases[] = {
      {0x80, "\x01" "community", "\x02" "authpw",
       [](const TScanHostRes& r) {
         EXPECT_EQ(r.SnmpAcc.SnmpVer, 1);
         EXPECT_EQ(r.SnmpAcc.Community, "community");
         EXPECT_EQ(r.SnmpAcc.AuthType, 2);
         EXPECT_EQ(r.SnmpAcc.AuthPswd, "authpw");
       }},
      {0x100, "DOM\\admin", "pw",
       [](const TScanHostRes& r) {
         EXPECT_EQ(r.RpcAccName, "DOM\\admin");
         EXPECT_EQ(r.RpcAccPswd, "pw");
         EXPECT_EQ(r.WmiAccName, "wmi-user");
       }},
      {0x300, "both", "pw",
       [](const TScanHostRes& r) {
         EXPECT_EQ(r.RpcAccName, "both");
         EXPECT_EQ(r.WmiAccName, "wmi-user");
       }},
      {0x200, "new-wmi", "pw2",
       [](const TScanHostRes& r) {
         EXPECT_EQ(r.WmiAccName, "new-wmi");
         EXPECT_EQ(r.WmiAccPswd, "pw2");
       }},
  };
  for (const auto& c : cases) {
    TLanHosts list(1, NetIp("10.0.0.1"), NetIp("10.0.0.20"));
    TScanHostRes r = Stored();
    list.SetHostRes(r, kT0);
    c.check(list.SetHostIP4(0, r.ip, "", true, c.roles, c.user, c.pswd, kT1).record);
  }
  // A stored account of a host that is not present is not replaced.
  TLanHosts list(1, NetIp("10.0.0.1"), NetIp("10.0.0.20"));
  TScanHostRes r = Stored();
  list.SetHostRes(r, kT0);
  r.hostOk = false;
  list.SetHostRes(r, kT0);
  auto m = list.SetHostIP4(0, r.ip, "", true, 0x80, "\x01other", "", kT1);
  EXPECT_EQ(m.record.SnmpAcc.Community, "public");
}

TEST_F(HostMerge, AMovedHostIsCarriedToItsSortedPlace) {
  TScanHostRes other = Stored();
  other.ip = NetIp("10.0.0.12");
  other.hostname = "srv12";
  hosts.SetHostRes(other, kT0);
  auto m = hosts.SetHostIP4(NetIp("10.0.0.5"), NetIp("10.0.0.15"), "srv5", true, 0, "", "", kT1);
  EXPECT_TRUE(m.moved);
  EXPECT_TRUE(m.modified);
  ASSERT_EQ(hosts.Count(), 3);
  EXPECT_EQ(hosts.Item(2).ip, NetIp("10.0.0.15"));
  const TScanHostRes& moved = At("10.0.0.15");
  EXPECT_EQ(moved.hostname, "srv5");
  EXPECT_EQ(moved.hostdescr, "Linux srv5");
  EXPECT_EQ(moved.WmiAccName, "wmi-user");
  EXPECT_EQ(moved.Changed, kT1);
  EXPECT_EQ(m.record.ip, NetIp("10.0.0.15"));
  const TScanHostRes& left = At("10.0.0.5");
  EXPECT_EQ(left.Roles, 0);
  EXPECT_EQ(left.hostdescr, "");
  EXPECT_EQ(left.WmiAccName, "");
  EXPECT_EQ(left.Changed, kT1);
  // A name that does not match the old record is no move.
  m = hosts.SetHostIP4(NetIp("10.0.0.12"), NetIp("10.0.0.16"), "nobody", true, 0, "", "", kT1);
  EXPECT_FALSE(m.moved);
}

TEST(DiscoveryMergeRouting, TheListOfTheNewAddressTakesTheTestResult) {
  TNetworkDiscovery d;
  TScanLan lan;
  lan.Params.agent = 3;
  lan.Params.lowIP = NetIp("10.0.0.1");
  lan.Params.highIP = NetIp("10.0.0.20");
  ASSERT_EQ(d.AddLan(lan, false, false), 0);
  EXPECT_FALSE(d.SetHostIP4(-2, 0, NetIp("10.0.1.5"), "x", true, 1, "", "").modified);
  EXPECT_FALSE(d.Modified());
  auto m = d.SetHostIP4(-2, 0, NetIp("10.0.0.5"), "x", true, 1, "", "");
  EXPECT_TRUE(m.modified);
  EXPECT_EQ(m.record.agent, 3);
  EXPECT_TRUE(d.Modified());
  TScanHostRes r;
  TScanHostRes none;
  EXPECT_FALSE(d.GetHostRes(4, NetIp("10.0.0.5"), none));
  EXPECT_TRUE(d.GetHostRes(3, NetIp("10.0.0.5"), r));
  int index = 0;
  r.hostOk = true;
  EXPECT_TRUE(d.SetHostRes(r, index));
  EXPECT_EQ(index, 0);
  r.agent = 4;
  EXPECT_FALSE(d.SetHostRes(r, index));
  EXPECT_EQ(index, -1);
}

}  // namespace
}  // namespace orvik
