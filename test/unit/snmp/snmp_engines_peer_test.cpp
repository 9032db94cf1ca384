// The SNMP engines against a real snmpd on loopback, started by scripts/peers/snmpd.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "snmp/snmp_cpu.h"
#include "snmp/snmp_interfaces.h"
#include "snmp/snmp_processes.h"
#include "snmp/snmp_query.h"
#include "snmp/snmp_storage.h"
#include "snmp/snmp_traffic.h"
#include "snmp/snmp_walk.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::Narrow;

class SnmpEnginesPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = std::make_unique<test::PeerDaemon>("snmpd");
    dir_ = daemon_->Dir();
    port_ = daemon_->Port();
    started_ = daemon_->Started();
  }

  static void TearDownTestSuite() { daemon_.reset(); }

  void SetUp() override { ASSERT_TRUE(started_) << "snmpd did not start"; }

  static TSnmpToolRec Rec(uint8_t version) {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = port_;
    rec.Timeout = 2000;
    rec.Retries = 2;
    rec.SnmpVer = version;
    rec.Community = "orvikRO";
    return rec;
  }

  static inline std::unique_ptr<test::PeerDaemon> daemon_;
  static inline std::string dir_;
  static inline uint16_t port_ = 0;
  static inline bool started_ = false;
};

TEST_F(SnmpEnginesPeer, WalksTheInterfaceTableAlike) {
  TSnmpToolRec v3 = Rec(3);
  v3.Community = "orvikSHA";
  v3.AuthType = 2;
  v3.AuthPswd = "shapass123";
  v3.PrivType = 3;
  v3.PrivPswd = "aespass123";
  for (auto [rec, bulk] :
       {std::pair{Rec(0), 0}, std::pair{Rec(1), 20}, std::pair{Rec(1), 1}, std::pair{v3, 20}}) {
    TSnmpWalkResult r;
    ASSERT_TRUE(SnmpWalkColumn(rec, "1.3.6.1.2.1.2.2.1.2", 100, 4, "lo", bulk, r))
        << Narrow(r.ErrorText);
    EXPECT_EQ(r.AllRows.rfind("1.3.6.1.2.1.2.2.1.2.1 = lo\r\n", 0), 0u);
    EXPECT_EQ(r.RowFlags[0], '0');  // "lo" is excluded
    EXPECT_EQ(static_cast<int>(r.RowFlags.size()), r.RowCount + 1);
  }
}

TEST_F(SnmpEnginesPeer, InterfaceListAndStates) {
  std::vector<std::u16string> v1, v2;
  std::u16string error;
  ASSERT_TRUE(SnmpInterfaceList(Rec(0), v1, error)) << Narrow(error);
  ASSERT_TRUE(SnmpInterfaceList(Rec(1), v2, error)) << Narrow(error);
  ASSERT_GE(v2.size(), 8u);
  const size_t k = std::stoul(Narrow(v2[2]));
  EXPECT_EQ(v2.size(), 3 + 5 * k);
  EXPECT_EQ(Narrow(v2[3]), "1");
  EXPECT_EQ(Narrow(v2[3 + k]), "lo");
  EXPECT_EQ(Narrow(v2[3 + 3 * k]), "UP");
  EXPECT_EQ(v1.size(), v2.size());

  std::string indexes, descriptions, admin, oper;
  ASSERT_TRUE(SnmpInterfaceByName(Rec(1), "", indexes, descriptions, admin, oper, error))
      << Narrow(error);
  EXPECT_EQ(descriptions.substr(0, descriptions.find('\n')), "lo");
  EXPECT_EQ(admin.size(), k);
  EXPECT_EQ(admin[0], '1');
}

TEST_F(SnmpEnginesPeer, CountersAndTraffic) {
  int64_t total = -1, uptime = -1;
  std::u16string error;
  ASSERT_TRUE(InterfaceCounters(Rec(1), 0, 1, total, uptime, error)) << Narrow(error);
  EXPECT_GE(total, 0);
  EXPECT_GT(uptime, 0);
  ASSERT_TRUE(InterfaceCounters(Rec(0), 4, -1, total, uptime, error)) << Narrow(error);
  EXPECT_GE(total, 0);

  TInt64Array in, out;
  ASSERT_TRUE(snmpGetTrafficData(Rec(1), -1, uptime, in, out, error)) << Narrow(error);
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in.size(), out.size());
  EXPECT_TRUE(snmpGetTrafficData(Rec(1), static_cast<int32_t>(in.size()), uptime, in, out, error));
}

TEST_F(SnmpEnginesPeer, MemoryAndStorage) {
  int64_t total = 0, free = 0;
  std::u16string error;
  ASSERT_TRUE(SnmpMemoryCounters(Rec(1), 0, total, free, error)) << Narrow(error);
  EXPECT_GT(total, 0);
  EXPECT_GT(free, 0);
  EXPECT_LE(free, total);

  std::vector<std::u16string> list;
  ASSERT_TRUE(SnmpStorageList(Rec(1), 50, list, error, true, 10, 4)) << Narrow(error);
  bool physical = false;
  for (const auto& line : list) {
    physical |= Narrow(line).rfind("Physical memory\t", 0) == 0;
    EXPECT_EQ(std::count(line.begin(), line.end(), u'\t'), 2) << Narrow(line);
  }
  EXPECT_TRUE(physical);
}

TEST_F(SnmpEnginesPeer, ProcessesConnectionsAndProbe) {
  std::u16string error;
  EXPECT_GE(ProcessCount(Rec(1), 4096, "snmpd", error, 20), 1) << Narrow(error);
  std::vector<std::u16string> list;
  ASSERT_TRUE(ProcessList(Rec(1), 4096, list, error, 20)) << Narrow(error);
  EXPECT_NE(std::find(list.begin(), list.end(), u"snmpd"), list.end());

  ASSERT_TRUE(TcpConnections(Rec(1), 4096, list, error, 20)) << Narrow(error);
  for (const auto& line : list) {
    EXPECT_EQ(std::count(line.begin(), line.end(), u'/'), 4) << Narrow(line);
  }

  auto snmp = CreateSnmpSend(Rec(0));
  EXPECT_TRUE(ProbeV2c(*snmp));

  int32_t count = -1, l1 = -1, l5 = -1, l15 = -1;
  ASSERT_TRUE(UcdLoadAverage(Rec(1), count, l1, l5, l15, error)) << Narrow(error);
  EXPECT_GE(l1, 0);
}

TEST_F(SnmpEnginesPeer, Formula) {
  TSnmpToolRec rec = Rec(1);
  rec.OID = "[1.3.6.1.2.1.1.3.0] - [1.3.6.1.2.1.1.3.0] + 7";
  std::string value, raw;
  int32_t type = 0;
  std::u16string error;
  ASSERT_TRUE(GetFormula(rec, value, type, error, raw, false)) << Narrow(error);
  EXPECT_EQ(value, "7");
  EXPECT_EQ(type, 70);
}

}  // namespace
}  // namespace orvik
