#include "snmp/snmp_cpu.h"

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

const AgentRow kTrailer = Int("1.3.6.1.9.1", 0);

std::vector<AgentRow> Column(const std::string& column, const std::vector<int>& values) {
  std::vector<AgentRow> rows = {kTrailer};
  for (size_t i = 0; i < values.size(); ++i) {
    rows.push_back(Int(column + "." + std::to_string(i + 1), values[i]));
  }
  return rows;
}

struct Load {
  bool ok;
  int32_t count = -1, average = -1, maximum = -1;
  std::string error;
};

Load Cpu(const TSnmpToolRec& rec, int32_t kind) {
  Load l{};
  l.count = l.average = l.maximum = -1;
  std::u16string error;
  l.ok = SnmpCpuLoad(rec, kind, l.count, l.average, l.maximum, error);
  l.error = Narrow(error);
  return l;
}

TEST(SnmpCpuLoad, ProcessorTable) {
  EngineAgent agent(Column("1.3.6.1.2.1.25.3.3.1.2", {10, 20, 30, 45}));
  for (int32_t kind : {4, 5, 10}) {
    Load l = Cpu(agent.Rec(1), kind);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.count, 4);
    EXPECT_EQ(l.average, 26);  // 26.25 truncated
    EXPECT_EQ(l.maximum, 45);
  }
  EngineAgent over(Column("1.3.6.1.2.1.25.3.3.1.2", {10, 120}));
  Load l = Cpu(over.Rec(1), 4);
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.error, "invalid number");
  EngineAgent empty({kTrailer});
  EXPECT_FALSE(Cpu(empty.Rec(1), 4).ok);
  l = Cpu(empty.Rec(1), 99);
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.error, "");
}

TEST(SnmpCpuLoad, JuniperSkipsIdleRows) {
  EngineAgent idle(Column("1.3.6.1.4.1.2636.3.1.13.1.8", {0, 0, 0}));
  Load l = Cpu(idle.Rec(1), 7);
  ASSERT_TRUE(l.ok) << l.error;
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(l.average, 0);
  EXPECT_EQ(l.maximum, 0);
  EngineAgent busy(Column("1.3.6.1.4.1.2636.3.1.13.1.8", {0, 40, 0, 20}));
  l = Cpu(busy.Rec(1), 7);
  EXPECT_EQ(l.count, 2);
  EXPECT_EQ(l.average, 30);
}

TEST(SnmpCpuLoad, SingleObjects) {
  EngineAgent agent({Int("1.3.6.1.4.1.9.2.1.57.0", 17), Int("1.3.6.1.4.1.8741.1.3.1.3.0", -3)});
  Load l = Cpu(agent.Rec(0), 6);
  ASSERT_TRUE(l.ok) << l.error;
  EXPECT_EQ(l.average, 17);
  EXPECT_EQ(l.maximum, 17);
  EXPECT_EQ(l.count, -1);  // not set
  l = Cpu(agent.Rec(0), 13);
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.error, "invalid number");
  EngineAgent none({kTrailer});
  l = Cpu(none.Rec(0), 13);
  EXPECT_EQ(l.error, "SNMP error: No such name");
}

TEST(SnmpUcdLoadAverage, ThreeRowsAndTheProcessorCount) {
  std::vector<AgentRow> rows = Column("1.3.6.1.4.1.2021.10.1.5", {12, 35, 80});
  rows.push_back({"1.3.6.1.2.1.25.3.3.1.1.1", "0.0", ASN1_OBJID});
  rows.push_back({"1.3.6.1.2.1.25.3.3.1.1.2", "0.0", ASN1_OBJID});
  EngineAgent agent(rows);
  int32_t count = -1, l1 = -1, l5 = -1, l15 = -1;
  std::u16string error;
  ASSERT_TRUE(UcdLoadAverage(agent.Rec(1), count, l1, l5, l15, error)) << Narrow(error);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(l1, 12);
  EXPECT_EQ(l5, 35);
  EXPECT_EQ(l15, 80);

  EngineAgent two(Column("1.3.6.1.4.1.2021.10.1.5", {12, 35}));
  EXPECT_FALSE(UcdLoadAverage(two.Rec(1), count, l1, l5, l15, error));
  EXPECT_EQ(error, u"");
  EngineAgent bad({kTrailer, Int("1.3.6.1.4.1.2021.10.1.5.1", 1),
                   Int("1.3.6.1.4.1.2021.10.1.5.2", 2),
                   test::Str("1.3.6.1.4.1.2021.10.1.5.3", "n/a")});
  EXPECT_FALSE(UcdLoadAverage(bad.Rec(1), count, l1, l5, l15, error));
  EXPECT_EQ(Narrow(error), "invalid number");
}

TEST(SnmpCiscoCpuLoad, RevisedObjectsFirstThenTheOlderOnes) {
  const std::string t = "1.3.6.1.4.1.9.9.109.1.1.1.1.";
  EngineAgent revised({Int(t + "8.1", 7)});
  auto snmp = CreateSnmpSend(revised.Rec(1));
  int32_t s5 = -1, m1 = -1, m5 = -1;
  std::u16string error;
  ASSERT_TRUE(CiscoCpuLoad(*snmp, s5, m1, m5, error));
  EXPECT_EQ(m5, 7);
  EXPECT_EQ(s5, -1);
  EXPECT_EQ(m1, -1);
  EXPECT_EQ(revised.Requests().size(), 1u);

  // An old device that does not answer the revised objects at all.
  EngineAgent old({Int(t + "5.1", 9), Int(t + "3.1", 4), Int("1.3.6.1.4.1.9.2.1.58.0", 50)});
  old.SetFilter([&t](const TSNMPRec& q) { return q.MIBByIndex(0)->FOID != t + "6.1"; });
  snmp = CreateSnmpSend(old.Rec(1));
  s5 = m1 = m5 = -1;
  ASSERT_TRUE(CiscoCpuLoad(*snmp, s5, m1, m5, error)) << Narrow(error);
  EXPECT_EQ(m5, 9);
  EXPECT_EQ(m1, 0);
  EXPECT_EQ(s5, 4);

  EngineAgent busyOnly({Int("1.3.6.1.4.1.9.2.1.58.0", 50), Int("1.3.6.1.4.1.9.2.1.57.0", 40)});
  busyOnly.SetFilter([&t](const TSNMPRec& q) { return q.MIBByIndex(0)->FOID != t + "6.1"; });
  snmp = CreateSnmpSend(busyOnly.Rec(1));
  ASSERT_TRUE(CiscoCpuLoad(*snmp, s5, m1, m5, error));
  EXPECT_EQ(m5, 50);
  EXPECT_EQ(m1, 40);
  EXPECT_EQ(s5, 0);
}

}  // namespace
}  // namespace orvik
