// The Cisco environment checks against a scripted agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/devices/cisco.h"
#include "common/text.h"
#include "device_test_util.h"
#include "unit/snmp/snmp_engine_agent.h"

namespace orvik {
namespace {

using test::AgentRow;
using test::EngineAgent;
using test::Int;
using test::Str;

const std::string E = "1.3.6.1.4.1.9.9.13.1.";
const std::string U = "1.3.6.1.4.1.9.9.719.1.1.1.1.";
const AgentRow kEnd = Int("1.3.6.1.6.3.10.2.1.3.0", 70);

struct Sensor {
  int index;
  std::string name;
  std::vector<int64_t> cells;  // one per column; a missing cell is INT64_MIN
};

// Rows of one environment table: descriptions in column 2, cells in the given columns.
std::vector<AgentRow> Table(const std::string& table, const std::vector<int>& columns,
                            const std::vector<Sensor>& sensors) {
  std::vector<AgentRow> rows;
  for (const Sensor& s : sensors) {
    const std::string n = "." + std::to_string(s.index);
    rows.push_back(Str(E + table + ".1.2" + n, s.name));
    for (size_t k = 0; k < columns.size(); ++k) {
      if (s.cells[k] != INT64_MIN) {
        rows.push_back(Int(E + table + ".1." + std::to_string(columns[k]) + n, s.cells[k]));
      }
    }
  }
  return rows;
}

std::string Reply(EngineAgent& agent, const std::string& mode, const std::string& extra = "") {
  std::string reply;
  TTestHostRec host;
  HandleCisco(reply, mode + "\n" + test::SnmpBlock(agent.Rec(1)) + extra, host);
  return reply;
}

std::string WithoutMs(const std::string& reply) {
  const size_t a = reply.find('\n'), b = reply.find('\n', a + 1);
  return b == std::string::npos ? reply : reply.substr(0, a + 1) + "<ms>" + reply.substr(b);
}

TEST(CiscoChecks, TemperatureAndVoltageLists) {
  std::vector<AgentRow> rows = Table("3", {3, 4, 6},
                                     {{1, "Inlet", {25, 40, 1}},
                                      {2, "Absent", {0, 40, 5}},
                                      {3, "Broken", {-3, 40, 1}},
                                      {4, "No limit", {30, INT64_MIN, 1}},
                                      {5, "Outlet", {35, 45, 2}}});
  std::vector<AgentRow> volts = Table("2", {3, 4, 5, 7},
                                      {{1, "+12V", {12000, 11000, 13000, 1}},
                                       {2, "-12V", {-12000, 0, 0, 1}},
                                       {3, "+5V", {5000, 4500, 5500, 5}},
                                       {4, "+3.3V", {3300, 3000, 3600, 3}}});
  rows.insert(rows.end(), volts.begin(), volts.end());
  rows.push_back(kEnd);
  EngineAgent agent(rows);
  EXPECT_EQ(Reply(agent, "1"), "200\n2\nInlet\n25\n40\n0\n1\nOutlet\n35\n45\n0\n2\n");
  EXPECT_EQ(Reply(agent, "3"), "200\n2\n+12V\n12000\n13000\n11000\n1\n+3.3V\n3300\n3600\n3000\n3\n");

  EngineAgent short3({Str(E + "3.1.2.1", "A"), Int(E + "3.1.3.1", 1), Int(E + "3.1.4.1", 2), kEnd});
  EXPECT_EQ(Reply(short3, "1"), "301\nInvalid temperature status data");
  EngineAgent none({kEnd});
  EXPECT_EQ(Reply(none, "1"), "301\nNo temperature status data");
  EXPECT_EQ(Reply(none, "3"), "301\nNo voltage data");
}

TEST(CiscoChecks, Fans) {
  struct Case {
    std::vector<Sensor> fans;
    std::string expected;
  };
  const Case cases[] = {
      {{{1, "Fan 1", {1}}, {2, "Fan 2", {5}}}, "200\n<ms>\n"},
      {{{1, "Fan 1", {2}}, {2, "Fan 2", {3}}, {3, "Fan 3", {9}}},
       "200\n<ms>\nFan 1: warning, Fan 2: critical, Fan 3: Unknown state"},
  };
  for (const Case& c : cases) {
    std::vector<AgentRow> rows = Table("4", {3}, c.fans);
    rows.push_back(kEnd);
    EngineAgent agent(rows);
    EXPECT_EQ(WithoutMs(Reply(agent, "2")), c.expected);
  }
  EngineAgent missing({Str(E + "4.1.2.1", "Fan 1"), Str(E + "4.1.2.2", "Fan 2"), kEnd});
  EXPECT_EQ(Reply(missing, "2"), "301\nmissed status counters");
}

TEST(CiscoChecks, HealthSummary) {
  std::vector<AgentRow> rows = Table("2", {7}, {{1, "Rail B", {3}}, {2, "Rail A", {3}}});
  const std::vector<AgentRow> fans = Table("4", {3}, {{1, "Fan 1", {6}}, {2, "Fan 2", {5}}});
  const std::vector<AgentRow> power = Table("5", {3}, {{1, "PS1", {4}}});
  rows.insert(rows.end(), fans.begin(), fans.end());
  rows.insert(rows.end(), power.begin(), power.end());
  rows.insert(rows.end(), {Int(U + "20.1", 5), Str(U + "11.1", ""), Str(U + "5.1", "sys/chassis-1"),
                           Int(U + "20.2", 1), Str(U + "11.2", "Info note"), kEnd});
  EngineAgent agent(rows);
  EXPECT_EQ(WithoutMs(Reply(agent, "0", "11\n0\n")),
            "200\n<ms>\n" + EscapeCRLF("PS1: shutdown p.supply \r\nRail A: critical voltage \r\n"
                                       "Rail B: critical voltage \r\nsys/chassis-1: major\r\n"
                                       "Fan 1: not functioning fan \r\nInfo note\r\n"));
  EXPECT_EQ(WithoutMs(Reply(agent, "0", "10\n0\n")),
            "200\n<ms>\n" + EscapeCRLF("PS1: shutdown p.supply\r\nRail A: critical voltage \r\n"
                                       "Rail B: critical voltage \r\nFan 1: not functioning fan \r\n"));
  EXPECT_EQ(WithoutMs(Reply(agent, "0", "01\n3\n")), "200\n<ms>\nsys/chassis-1: major%0D%0A");
  EXPECT_EQ(WithoutMs(Reply(agent, "0", "00\n0\n")), "200\n<ms>\n");
  EXPECT_EQ(WithoutMs(Reply(agent, "0", "0\n0\n")), WithoutMs(Reply(agent, "0", "11\n0\n")));
  EXPECT_EQ(Reply(agent, "0", "11\nx\n"), "301\n'x' is not a valid integer value");
  EXPECT_EQ(Reply(agent, "4"), "501\nUnknown test mode");
  EXPECT_EQ(Reply(agent, "x"), "501\nWrong test mode");
}

TEST(CiscoChecks, HealthTableFailures) {
  std::vector<AgentRow> rows = Table("2", {7}, {{1, "Rail", {3}}});
  const std::vector<AgentRow> fans = Table("4", {3}, {{1, "Fan 1", {2}}});
  rows.insert(rows.end(), fans.begin(), fans.end());
  rows.push_back(kEnd);
  // The voltage table does not answer; the fan table's findings still make the summary.
  EngineAgent agent(rows);
  agent.SetFilter([](const TSNMPRec& q) { return q.MIBByIndex(0)->FOID.rfind(E + "2.1.7", 0) != 0; });
  EXPECT_EQ(WithoutMs(Reply(agent, "0", "10\n0\n")), "200\n<ms>\nFan 1: warning fan%0D%0A");

  EngineAgent bad({Int(E + "4.1.3.1", 1), Str(E + "4.1.3.2", "on"), kEnd});
  EXPECT_EQ(Reply(bad, "0", "10\n0\n"), "301\nInvalid fan  sensor state (4.1.3.2)");
  EngineAgent empty({kEnd});
  EXPECT_EQ(Reply(empty, "0", "10\n0\n"), "301\nno environmental data");
  EXPECT_EQ(Reply(empty, "0", "01\n0\n"), "301\nno UCS data");
}

}  // namespace
}  // namespace orvik
