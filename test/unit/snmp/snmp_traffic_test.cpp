#include "snmp/snmp_traffic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp_engine_agent.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::AgentRow;
using test::EngineAgent;
using test::Int;
using test::Narrow;

const std::string kIf = "1.3.6.1.2.1.2.2.1.";
const std::string kX = "1.3.6.1.2.1.31.1.1.1.";

AgentRow Counter(const std::string& oid, int64_t v) { return {oid, std::to_string(v), 0x41}; }
AgentRow Counter64(const std::string& oid, int64_t v) { return {oid, std::to_string(v), 0x46}; }

// Interfaces 1..n: in octets i*100, out octets i*10, discards i, unknown protocols 1000*i;
// with x the 64-bit counters 5,000,000,000 + i (in) and 7,000,000,000 + i (out).
std::vector<AgentRow> Device(int n, bool x) {
  std::vector<AgentRow> rows = {Int("1.3.6.1.2.1.2.1.0", n),
                                {"1.3.6.1.2.1.1.3.0", "123456", 0x43},
                                Int("1.3.6.1.2.1.99.1", 0)};
  for (int i = 1; i <= n; ++i) {
    const std::string s = "." + std::to_string(i);
    rows.push_back(Counter(kIf + "10" + s, i * 100));
    rows.push_back(Counter(kIf + "13" + s, i));
    rows.push_back(Counter(kIf + "15" + s, 1000 * i));
    rows.push_back(Counter(kIf + "16" + s, i * 10));
    if (x) {
      rows.push_back(Counter64(kX + "6" + s, 5000000000LL + i));
      rows.push_back(Counter64(kX + "10" + s, 7000000000LL + i));
    }
  }
  return rows;
}

struct Reading {
  bool ok;
  int64_t total;
  int64_t uptime;
  std::string error;
};

Reading Read(const TSnmpToolRec& rec, uint8_t kind, int32_t index) {
  Reading r{};
  std::u16string error;
  r.ok = InterfaceCounters(rec, kind, index, r.total, r.uptime, error);
  r.error = Narrow(error);
  return r;
}

TEST(SnmpInterfaceCounters, OneInterface) {
  EngineAgent x(Device(4, true));
  Reading r = Read(x.Rec(1), 0, 3);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.total, 12000000006LL);
  EXPECT_EQ(r.uptime, 123456);
  auto requests = x.Requests();
  ASSERT_EQ(requests.size(), 4u);  // probe, in, out, uptime
  EXPECT_EQ(requests[1].MIBByIndex(0)->FOID, kX + "6.3");
  EXPECT_EQ(requests[2].MIBByIndex(0)->FOID, kX + "10.3");

  EngineAgent plain(Device(4, true));
  r = Read(plain.Rec(0), 0, 3);  // v1: 32-bit columns and no probe
  EXPECT_EQ(r.total, 330);
  requests = plain.Requests();
  EXPECT_EQ(requests[0].FPDUType, PDUGetRequest);
  EXPECT_EQ(requests[0].MIBByIndex(0)->FOID, kIf + "10.3");

  EXPECT_EQ(Read(plain.Rec(1), 3, 2).total, 2002);  // discards + unknown protocols
  EXPECT_EQ(Read(plain.Rec(1), 2, 2).total, 7000000002LL);

  r = Read(plain.Rec(1), 4, 2);  // no ifInErrors column
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SNMP error: No such instance");
  r = Read(plain.Rec(1), 8, 2);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Unknown check");
}

TEST(SnmpInterfaceCounters, AllInterfaces) {
  EngineAgent x(Device(4, true));
  Reading r = Read(x.Rec(1), 1, -1);  // walked with GetBulk, summed through a float
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.total, 20000000010LL);
  EXPECT_EQ(Read(x.Rec(0), 3, -1).total, 10010);  // v1: GetNext form

  EngineAgent two(Device(2, false));
  r = Read(two.Rec(1), 0, -1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.total, 330);
  int getNext = 0;
  for (const TSNMPRec& q : two.Requests()) getNext += q.FPDUType == PDUGetNextRequest;
  EXPECT_EQ(getNext, 1 + 2 + 2);  // the probe, then two per column
}

// A device whose view ends with the out-octets column: the GetNext reading keeps what it read
// (v1 ends the view with noSuchName), and the probe for 64-bit counters, answered with the end
// of the view, finds none.
TEST(SnmpInterfaceCounters, ColumnsAtTheEndOfTheView) {
  EngineAgent device({Int("1.3.6.1.2.1.2.1.0", 3),
                      {"1.3.6.1.2.1.1.3.0", "99", 0x43},
                      Counter(kIf + "10.1", 100),
                      Counter(kIf + "10.2", 200),
                      Counter(kIf + "16.1", 10),
                      Counter(kIf + "16.2", 20)});
  Reading r = Read(device.Rec(0), 0, -1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.total, 330);
  r = Read(device.Rec(1), 0, 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.total, 110);
}

TEST(SnmpTrafficData, ChecksTheRowCount) {
  EngineAgent agent(Device(4, true));
  int64_t uptime = 0;
  TInt64Array in, out;
  std::u16string error;
  ASSERT_TRUE(snmpGetTrafficData(agent.Rec(1), 3, uptime, in, out, error));
  EXPECT_EQ(uptime, 123456);
  EXPECT_EQ(in, (TInt64Array{5000000001LL, 5000000002LL, 5000000003LL}));
  EXPECT_EQ(out, (TInt64Array{7000000001LL, 7000000002LL, 7000000003LL}));
  ASSERT_TRUE(snmpGetTrafficData(agent.Rec(1), -1, uptime, in, out, error)) << Narrow(error);
  EXPECT_EQ(in.size(), 4u);

  EXPECT_FALSE(snmpGetTrafficData(agent.Rec(1), 5, uptime, in, out, error));
  EXPECT_EQ(Narrow(error), "unexpected number of input rows received (5<>4)");
  EXPECT_FALSE(snmpGetTrafficData(agent.Rec(1), 0, uptime, in, out, error));
  EXPECT_EQ(error, u"");
  EXPECT_TRUE(in.empty());
  EXPECT_FALSE(snmpGetTrafficData(agent.Rec(0), 4, uptime, in, out, error));
  EXPECT_EQ(Narrow(error), "SNMPv2 or SNMPv3c is required for correct traffic data");
}

}  // namespace
}  // namespace orvik
