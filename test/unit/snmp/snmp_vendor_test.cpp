#include "snmp/snmp_vendor.h"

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

const std::string kPool = "1.3.6.1.4.1.9.9.48.1.1.1.";

TEST(SnmpCiscoMemory, ProcessorPoolWithoutAnIoPool) {
  EngineAgent agent({Gauge(kPool + "5.1", 30000000), Gauge(kPool + "6.1", 70000000)});
  int64_t total = -5, free = -5;
  std::u16string error;
  ASSERT_TRUE(CiscoMemory(agent.Rec(1), 0, total, free, error));
  EXPECT_EQ(total, 100000000);
  EXPECT_EQ(free, 70000000);
  EXPECT_FALSE(CiscoMemory(agent.Rec(1), 1, total, free, error));
  EXPECT_EQ(Narrow(error), "Memory counters not found");
  EXPECT_FALSE(CiscoMemory(agent.Rec(1), 2, total, free, error));
  EXPECT_EQ(Narrow(error), "not implemented");

  auto snmp = CreateSnmpSend(agent.Rec(1));
  int64_t pt = 0, pf = 0, it = 0, itf = 0;
  ASSERT_TRUE(CiscoMemoryPool(*snmp, pt, pf, it, itf, error));
  EXPECT_EQ(it, -1);
  EXPECT_EQ(itf, -1);
  EXPECT_EQ(Narrow(error), "SNMP error: No such instance");  // the I/O pool's read
  EXPECT_EQ(snmp->FQuery.MIBCount(), 4);
}

TEST(SnmpCiscoMemory, BothPoolsAndFailures) {
  EngineAgent agent({Gauge(kPool + "5.1", 30), Gauge(kPool + "6.1", 70), Gauge(kPool + "5.2", 5),
                     Gauge(kPool + "6.2", 15)});
  int64_t total = 0, free = 0;
  std::u16string error;
  ASSERT_TRUE(CiscoMemory(agent.Rec(1), 1, total, free, error));
  EXPECT_EQ(total, 20);
  EXPECT_EQ(free, 15);

  EngineAgent none({Int("1.3.6.1.2.1.1.3.0", 1)});
  EXPECT_FALSE(CiscoMemory(none.Rec(0), 0, total, free, error));
  EXPECT_EQ(Narrow(error), "SNMP error: No such name");
  EngineAgent text({Str(kPool + "5.1", "lots"), Gauge(kPool + "6.1", 70)});
  EXPECT_FALSE(CiscoMemory(text.Rec(1), 0, total, free, error));
  EXPECT_NE(Narrow(error).find("lots"), std::string::npos);
}

TEST(SnmpSonicWallMemory, UtilisationInPercent) {
  EngineAgent agent({Int("1.3.6.1.4.1.8741.1.3.1.4.0", 37)});
  int64_t total = 0, free = 0;
  std::u16string error;
  ASSERT_TRUE(SonicWallMemory(agent.Rec(1), total, free, error));
  EXPECT_EQ(total, 100);
  EXPECT_EQ(free, 63);
  EngineAgent none({Int("1.3.6.1.2.1.1.3.0", 1)});
  EXPECT_FALSE(SonicWallMemory(none.Rec(1), total, free, error));
  EXPECT_EQ(Narrow(error), "SNMP error: No such instance");
}

const std::string kUse = "1.3.6.1.4.1.311.1.3.2.1.1.2.";
const std::string kFree = "1.3.6.1.4.1.311.1.3.2.1.1.3.";

struct Dhcp {
  bool ok;
  std::string scope;
  int32_t inUse, free;
  std::string error;
};

Dhcp Pool(const TSnmpToolRec& rec, const std::string& scope) {
  Dhcp d{};
  std::u16string error;
  d.ok = DhcpPoolStats(rec, scope, d.scope, d.inUse, d.free, error, 20);
  d.error = Narrow(error);
  return d;
}

TEST(SnmpDhcpPool, ScopeWithTheLeastFreeShare) {
  EngineAgent agent({Gauge(kUse + "10.0.0.0", 50), Gauge(kUse + "10.0.1.0", 90),
                     Gauge(kUse + "10.0.1.1", 0), Gauge(kFree + "10.0.0.0", 50),
                     Gauge(kFree + "10.0.1.0", 10), Gauge(kFree + "10.0.1.1", 0),
                     Gauge(kFree + "10.0.1.10", 0), Int("1.3.6.1.4.1.311.1.4", 0)});
  for (uint8_t version : {0, 1}) {
    Dhcp d = Pool(agent.Rec(version), "");
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.scope, "10.0.1.0");
    EXPECT_EQ(d.inUse, 90);
    EXPECT_EQ(d.free, 10);
  }
  Dhcp d = Pool(agent.Rec(1), "10.0.0.0");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.scope, "10.0.0.0");
  EXPECT_EQ(d.inUse, 50);
  d = Pool(agent.Rec(1), "10.9.9.9");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.scope, "");
  EXPECT_EQ(d.error, "SNMP error: No such instance");
}

TEST(SnmpDhcpPool, NoScopesAndBadValues) {
  EngineAgent empty({Int("1.3.6.1.4.1.311.1.4", 0)});
  Dhcp d = Pool(empty.Rec(1), "");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "no data");

  EngineAgent bad(
      {Int(kUse + "10.0.0.0", -4), Gauge(kFree + "10.0.0.0", 5), Int("1.3.6.1.4.1.311.1.4", 0)});
  d = Pool(bad.Rec(1), "");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "invalid result (1.3.6.1.4.1.311.1.3.2.1.1.2.10.0.0.0 = -4)");
}

}  // namespace
}  // namespace orvik
