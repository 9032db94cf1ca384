#include "snmp/snmp_processes.h"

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
using test::Str;
using test::Unhex;

const AgentRow kTrailer = Int("1.3.6.1.9.1", 0);
const std::string kRun = "1.3.6.1.2.1.25.4.2.1.2.";

std::string Join(const std::vector<std::u16string>& lines) {
  std::string out;
  for (const auto& l : lines) out += Narrow(l) + "|";
  return out;
}

TEST(SnmpProcesses, CountAndList) {
  std::vector<AgentRow> rows = {kTrailer, Str(kRun + "1", "System"), Str(kRun + "2", "a=b")};
  for (int i = 0; i < 12; ++i) rows.push_back(Str(kRun + std::to_string(100 + i), "svchost.exe"));
  EngineAgent agent(rows);
  std::u16string error;
  EXPECT_EQ(ProcessCount(agent.Rec(1), 1024, "svchost.exe", error, 20), 12);
  EXPECT_EQ(ProcessCount(agent.Rec(1), 1024, "SVCHOST.EXE", error, 20), 0);
  EXPECT_EQ(ProcessCount(agent.Rec(0), 1024, "System", error, 20), 1);

  std::vector<std::u16string> list;
  ASSERT_TRUE(ProcessList(agent.Rec(1), 3, list, error, 20));
  EXPECT_EQ(Join(list), "System|a|svchost.exe|");  // the value ends at a further "="

  EngineAgent none({kTrailer});
  EXPECT_FALSE(ProcessList(none.Rec(1), 100, list, error, 20));
  // The column last in the agent's view: v1 ends it with noSuchName after the rows read.
  EngineAgent v1End({Str(kRun + "1", "init")});
  EXPECT_EQ(ProcessCount(v1End.Rec(0), 100, "init", error, 20), 1) << Narrow(error);
}

TEST(SnmpInstalledSoftware, UpdatesAreLeftOutWithTheirDates) {
  const std::string n = "1.3.6.1.2.1.25.6.3.1.2.";
  const std::string d = "1.3.6.1.2.1.25.6.3.1.5.";
  auto date = [](const char* hex) { return AgentRow{"", Unhex(hex), ASN1_OCTSTR}; };
  std::vector<AgentRow> rows = {kTrailer, Str(n + "1", "Editor"),
                                Str(n + "2", "Update for Windows (KB123456)"),
                                Str(n + "3", "Browser"), Str(n + "4", "Player")};
  const char* dates[] = {"07 E8 01 02 00 00 00 00", "07 E8 02 03 00 00 00 00",
                         "07 E8 03 04 00 00 00 00", "07 E8 04 05 00 00 00 00"};
  for (int i = 0; i < 4; ++i) {
    AgentRow r = date(dates[i]);
    r.oid = d + std::to_string(i + 1);
    rows.push_back(r);
  }
  EngineAgent agent(rows);
  std::vector<std::u16string> list;
  std::u16string error;
  ASSERT_TRUE(SnmpInstalledSoftware(agent.Rec(1), 100, list, error, 2)) << Narrow(error);
  EXPECT_EQ(Join(list),
            "Editor\t2024-01-02 00:00|Browser\t2024-03-04 00:00|Player\t2024-04-05 00:00|");

  // Without a date column the names stand alone.
  rows.resize(5);
  EngineAgent noDates(rows);
  ASSERT_TRUE(SnmpInstalledSoftware(noDates.Rec(1), 100, list, error, 20));
  EXPECT_EQ(Join(list), "Editor|Browser|Player|");
}

TEST(SnmpTcpConnections, LinesOfTheConnectionTable) {
  struct {
    const char* line;
    const char* text;  // nullptr: dropped
  } cases[] = {
      {"1.3.6.1.2.1.6.13.1.1.192.168.1.5.445.10.0.0.7.51234 = 5",
       "192.168.1.5/445/10.0.0.7/51234/5"},
      {"1.3.6.1.2.1.6.13.1.1.0.0.0.0.135.0.0.0.0.0 = 2", "0.0.0.0/135/0.0.0.0/0/2"},
      {"1.3.6.1.2.1.6.13.1.1.0.0.0.0.135 = 2", nullptr},
      {"1.3.6.1.2.1.6.13.1.2.0.0.0.0.135.0.0.0.0.0 = 2", nullptr},
      {"1.3.6.1.2.1.6.13.1.1", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool ok = TcpConnectionLine(c.line, out);
    EXPECT_EQ(ok, c.text != nullptr) << c.line;
    if (c.text) {
      EXPECT_EQ(out, c.text);
    }
  }
  const std::string s = "1.3.6.1.2.1.6.13.1.1.";
  EngineAgent agent({Int(s + "127.0.0.1.22.0.0.0.0.0", 2),
                     Int(s + "127.0.0.1.22.127.0.0.1.40000", 5),
                     Int("1.3.6.1.2.1.6.13.1.2.127.0.0.1.22.0.0.0.0.0", 127)});
  std::vector<std::u16string> list;
  std::u16string error;
  ASSERT_TRUE(TcpConnections(agent.Rec(1), 100, list, error, 20));
  EXPECT_EQ(Join(list), "127.0.0.1/22/0.0.0.0/0/2|127.0.0.1/22/127.0.0.1/40000/5|");
}

TEST(SnmpSystemProbe, DescriptionUptimeAndV2cProbe) {
  EngineAgent agent({Str("1.3.6.1.2.1.1.1.0", "Router"), {"1.3.6.1.2.1.1.3.0", "4711", 0x43}});
  auto snmp = CreateSnmpSend(agent.Rec(0));
  int64_t uptime = 0;
  std::string descr;
  std::u16string error;
  ASSERT_TRUE(GetSysDescrUptime(*snmp, uptime, descr, error));
  EXPECT_EQ(uptime, 4711);
  EXPECT_EQ(descr, "Router");

  EXPECT_TRUE(ProbeV2c(*snmp));
  EXPECT_EQ(snmp->FQuery.FVersion, 0);
  EXPECT_EQ(agent.Requests().back().FVersion, 1);

  const size_t before = agent.Requests().size();
  auto v2 = CreateSnmpSend(agent.Rec(1));
  EXPECT_FALSE(ProbeV2c(*v2));
  EXPECT_EQ(agent.Requests().size(), before);

  EngineAgent v1Only({Str("1.3.6.1.2.1.1.1.0", "Old"), {"1.3.6.1.2.1.1.3.0", "5", 0x43}});
  v1Only.SetFilter([](const TSNMPRec& q) { return q.FVersion == 0; });
  snmp = CreateSnmpSend(v1Only.Rec(0));
  EXPECT_FALSE(ProbeV2c(*snmp));
  EXPECT_EQ(snmp->FQuery.FVersion, 0);

  EngineAgent noDescr({{"1.3.6.1.2.1.1.3.0", "5", 0x43}});
  snmp = CreateSnmpSend(noDescr.Rec(1));
  EXPECT_FALSE(GetSysDescrUptime(*snmp, uptime, descr, error));
  EXPECT_EQ(Narrow(error), "SNMP error: No such instance");
}

}  // namespace
}  // namespace orvik
