// The SNMP device checks against a scripted agent whose tables each test lays out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/devices/bigip.h"
#include "checks/devices/device_common.h"
#include "checks/devices/device_readers.h"
#include "checks/devices/juniper.h"
#include "checks/devices/netapp.h"
#include "checks/devices/netscaler.h"
#include "checks/devices/qnap.h"
#include "core/handlers.h"
#include "device_test_util.h"
#include "support/test_util.h"
#include "unit/snmp/snmp_engine_agent.h"

namespace orvik {
namespace {

using test::AgentRow;
using test::EngineAgent;
using test::Int;
using test::Narrow;
using test::Str;

const std::string J = "1.3.6.1.4.1.2636.3.1.13.1.";
const std::string SPU = "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.";
const std::string NA = "1.3.6.1.4.1.789.1.";
const std::string QN = "1.3.6.1.4.1.24681.1.";
const std::string BG = "1.3.6.1.4.1.3375.2.1.";
const std::string NS = "1.3.6.1.4.1.5951.4.1.1.";

std::vector<AgentRow> Column(const std::string& oid, const std::vector<int64_t>& values) {
  std::vector<AgentRow> rows;
  for (size_t i = 0; i < values.size(); ++i) rows.push_back(Int(oid + "." + std::to_string(i + 1), values[i]));
  return rows;
}

std::vector<AgentRow> Texts(const std::string& oid, const std::vector<std::string>& values) {
  std::vector<AgentRow> rows;
  for (size_t i = 0; i < values.size(); ++i) rows.push_back(Str(oid + "." + std::to_string(i + 1), values[i]));
  return rows;
}

// The tables, and one object behind them all, so that walks of the last table end on a row
// outside it as on a real device (a version-1 agent answers the end of its view with an error).
std::vector<AgentRow> Join(std::initializer_list<std::vector<AgentRow>> parts) {
  std::vector<AgentRow> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  all.push_back(Int("1.3.6.1.6.3.10.2.1.3.0", 70));
  return all;
}

// ---------------------------------------------------------------------------------------------
// Juniper

TEST(JuniperChecks, UnequalColumnsAreInconsistentForHealthAndFans) {
  EngineAgent agent(Join({Column(J + "16", {1, 1, 1, 1, 1}),
                          Texts(J + "5", {"Fan 0", "Fan 1", "PEM", "RE"})}));
  for (uint8_t version : {0, 1}) {
    std::string text, error;
    EXPECT_FALSE(JuniperHealth(agent.Rec(version), text, error));
    EXPECT_EQ(error, "Inconsistent data");
    int32_t a, b, c;
    EXPECT_FALSE(JuniperFans(agent.Rec(version), a, b, c, text, error));
    EXPECT_EQ(error, "Inconsistent data");
  }
}

TEST(JuniperChecks, HealthListsBadComponentsAndBusyProcessingUnits) {
  struct Case {
    int64_t current, maximum;
    bool listed;
  };
  for (const Case& c : {Case{900, 1000, true}, Case{850, 1000, false}, Case{5, 0, false}}) {
    EngineAgent agent(Join({Column(J + "16", {1, 6, 0}), {Str(J + "16.4", "n/a")},
                            Texts(J + "5", {"RE 0", "PEM 0", "FPC 1", "FPC 2"}),
                            Column(SPU + "6", {c.current}), Column(SPU + "7", {c.maximum})}));
    std::string text, error;
    ASSERT_TRUE(JuniperHealth(agent.Rec(1), text, error)) << error;
    std::string expected = "PEM 0: down\r\nFPC 2: state(-1)";
    if (c.listed) expected += "\r\nHigh # of flow sessions: " + std::to_string(c.current);
    EXPECT_EQ(text, expected);
  }
  // Without processing units only the components count.
  EngineAgent plain(Join({Column(J + "16", {1, 2}), Texts(J + "5", {"RE 0", "RE 1"})}));
  std::string text, error;
  ASSERT_TRUE(JuniperHealth(plain.Rec(0), text, error)) << error;
  EXPECT_EQ(text, "");
}

TEST(JuniperChecks, TemperatureFilterFansAndLoads) {
  EngineAgent agent(Join({Column(J + "7", {0, 47, 0, 51}),
                          Texts(J + "5", {"Routing Engine 0", "FPC 0", "Fan Tray 0", "PEM 0"}),
                          Column(J + "16", {1, 1, 4, 1}), Column(J + "8", {20, 101}),
                          Column(SPU + "4", {102})}));
  TSnmpToolRec rec = agent.Rec(1);
  int32_t highest = 0;
  std::string descr, error;
  ASSERT_TRUE(JuniperTemperatures(rec, "", highest, descr, error));
  EXPECT_EQ(highest, 51);
  EXPECT_EQ(descr, "PEM 0");
  EXPECT_FALSE(JuniperTemperatures(rec, "ROUTING", highest, descr, error));
  EXPECT_EQ(error, "no match");

  int32_t fans, full, other;
  std::string text;
  ASSERT_TRUE(JuniperFans(rec, fans, full, other, text, error));
  EXPECT_EQ(fans, 1);
  EXPECT_EQ(full, 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(text, "Fan Tray 0: at full speed");

  int32_t load = 0;
  std::u16string werror;
  ASSERT_TRUE(JuniperCpuLoad(rec, false, load, werror));
  EXPECT_EQ(load, 100);
  ASSERT_TRUE(JuniperCpuLoad(rec, true, load, werror));
  EXPECT_EQ(load, 102);
  int64_t total = 0, free = 0;
  EXPECT_FALSE(JuniperMemory(rec, 0, total, free, werror));
  EXPECT_EQ(Narrow(werror), "No mem usage data");
  EXPECT_FALSE(JuniperMemory(rec, 3, total, free, werror));
  EXPECT_EQ(Narrow(werror), "not implemented mode");
}

TEST(JuniperChecks, WalksStopAtTheRowLimit) {
  std::vector<int64_t> states(400, 6);
  std::vector<std::string> names(400, "PEM");
  EngineAgent agent(Join({Column(J + "16", states), Texts(J + "5", names)}));
  std::string text, error;
  ASSERT_TRUE(JuniperHealth(agent.Rec(1), text, error)) << error;
  size_t lines = 1;
  for (size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1)) ++lines;
  EXPECT_EQ(lines, 300u);
}

// ---------------------------------------------------------------------------------------------
// NetApp

std::vector<AgentRow> NetAppHealthRows(int64_t fans, const std::string& fanText, int64_t power,
                                       int64_t battery) {
  return {Int(NA + "2.4.1.0", 3),      Int(NA + "2.4.2.0", fans),     Str(NA + "2.4.3.0", fanText),
          Int(NA + "2.4.4.0", power),  Str(NA + "2.4.5.0", ""),       Int(NA + "2.5.1.0", battery),
          Int(NA + "5.7.1.0", 2),      Str(NA + "5.7.2.0", "FS ok"),  Int(NA + "5.7.3.0", 5),
          Int(NA + "5.7.4.0", 6)};
}

TEST(NetAppChecks, HealthSummaryLines) {
  struct Case {
    int64_t fans;
    std::string fanText;
    int64_t power, battery;
    std::string expected;
  };
  const Case cases[] = {
      {1, "", 0, 9, "1 fan failed\r\nFS ok"},
      {2, "", 3, 1, "2 fans failed\r\n3 power units failed\r\nFS ok"},
      {1, "Fan 2 is slow", 1, 7, "Fan 2 is slow\r\n1 power unit failed\r\nUnknown\r\nFS ok"},
      {0, "", 0, 2, "Partially fischarged\r\nFS ok"},
  };
  for (const Case& c : cases) {
    EngineAgent agent(NetAppHealthRows(c.fans, c.fanText, c.power, c.battery));
    TNetAppHealthRec values{};
    std::string text, error;
    ASSERT_TRUE(NetAppHealth(agent.Rec(1), values, text, error)) << error;
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(values, (TNetAppHealthRec{3, static_cast<int32_t>(c.fans),
                                        static_cast<int32_t>(c.power),
                                        static_cast<int32_t>(c.battery), 2, 5, 6}));
  }
}

TEST(NetAppChecks, ReadErrorsNameTheObject) {
  std::vector<AgentRow> rows = NetAppHealthRows(0, "", 0, 1);
  rows.erase(rows.begin() + 8);  // 5.7.3.0
  EngineAgent agent(rows);
  TNetAppHealthRec values{};
  std::string text, error;
  // Version 1: the error status covers the whole reply, so the first object read reports it.
  EXPECT_FALSE(NetAppHealth(agent.Rec(0), values, text, error));
  EXPECT_EQ(error, "SNMP error: No such name (2.4.1.0)");
  EXPECT_FALSE(NetAppHealth(agent.Rec(1), values, text, error));
  EXPECT_EQ(error, "SNMP error: No such instance (5.7.3.0)");

  rows = NetAppHealthRows(0, "", 0, 1);
  rows[3] = Str(NA + "2.4.4.0", "three");
  EngineAgent typed(rows);
  EXPECT_FALSE(NetAppHealth(typed.Rec(1), values, text, error));
  EXPECT_EQ(error, "'three' is not a valid integer value");
}

TEST(NetAppChecks, TemperatureItems) {
  struct Case {
    std::string item;
    int32_t value;
    bool ambient;
  };
  for (const Case& c : {Case{"24C (75F) ambient", 24, true}, Case{" 37C (98F)", 37, false},
                        Case{"<N/A>", -255, false}, Case{"-5F", -5, false}}) {
    bool ambient = false;
    EXPECT_EQ(NetAppTempItem(c.item, ambient), c.value) << c.item;
    EXPECT_EQ(ambient, c.ambient) << c.item;
  }
  bool ambient = false;
  try {
    NetAppTempItem("abc", ambient);
    FAIL();
  } catch (const EDeviceError& e) {
    EXPECT_STREQ(e.what(), "invalid temp (abc)");
  }
}

TEST(NetAppChecks, EnclosureTemperatures) {
  struct Case {
    std::vector<std::string> temps, limits;
    std::string expected;  // ambient, its limit, nearest, its limit; or the error
  };
  const Case cases[] = {
      {{"24C (75F) ambient, 37C (98F)"}, {"42C, 40C"}, "24 42 37 40"},
      // An unread sensor keeps its limit's place when both lists have the same length.
      {{"<N/A>, 48C"}, {"45C, 50C"}, "-255 -255 48 50"},
      {{"<N/A>, 48C"}, {"45C"}, "-255 -255 48 45"},
      {{"abc"}, {"40C"}, "invalid temp (abc)"},
      {{"30C", "31C"}, {"40C"}, "inconsistent temperature data"},
      // Readings and limits pair up: a reading without its limit fails.
      {{"30C, 31C ambient"}, {"40C"}, "invalid temp ()"},
  };
  for (const Case& c : cases) {
    EngineAgent agent(Join({{Int(NA + "21.1.1.0", static_cast<int64_t>(c.temps.size()))},
                            Texts(NA + "21.1.2.1.25", c.temps), Texts(NA + "21.1.2.1.26", c.limits)}));
    int32_t t[4];
    std::string error;
    const bool ok = NetAppEnclosureTemps(agent.Rec(1), t[0], t[1], t[2], t[3], error);
    const std::string got = ok ? std::to_string(t[0]) + " " + std::to_string(t[1]) + " " +
                                     std::to_string(t[2]) + " " + std::to_string(t[3])
                               : error;
    EXPECT_EQ(got, c.expected);
  }
  EngineAgent none({Int(NA + "21.1.1.0", 0)});
  int32_t t[4];
  std::string error;
  EXPECT_FALSE(NetAppEnclosureTemps(none.Rec(1), t[0], t[1], t[2], t[3], error));
  EXPECT_EQ(error, "0 storage enclosures");
}

TEST(NetAppChecks, VolumeSpaceSelection) {
  EngineAgent agent(Join({Texts(NA + "5.4.1.2", {"/vol/vol0/", "/vol/vol0/.snapshot", "vol_data",
                                                 "logs"}),
                          Column(NA + "5.4.1.29", {1000, 1000, 1000, 4000}),
                          Column(NA + "5.4.1.31", {250, 10, 250, 500})}));
  struct Case {
    bool all, snaps, named;
    std::string names;
    bool percent;
    std::string volume;
    int64_t value, freePercent;
  };
  const Case cases[] = {
      {true, false, false, "", false, "/vol/vol0/", 250, 25},  // first of two equal smallest
      {false, true, false, "", false, "/vol/vol0/.snapshot", 10, 1},
      {false, false, true, "VOL*", false, "vol_data", 250, 25},
      {false, false, true, "logs", false, "logs", 500, 12},  // 12.5 rounds to even
      {true, false, false, "", true, "logs", 12500, 12},
  };
  for (const Case& c : cases) {
    std::string volume;
    int64_t value = 0, freePercent = 0, available = 0;
    std::u16string error;
    ASSERT_TRUE(NetAppVolumeSpace(agent.Rec(1), c.all, c.snaps, c.named, c.names, c.percent,
                                  volume, value, freePercent, available, error, 16))
        << Narrow(error);
    EXPECT_EQ(volume, c.volume);
    EXPECT_EQ(value, c.value) << c.volume;
    EXPECT_EQ(freePercent, c.freePercent) << c.volume;
  }
  std::string volume;
  int64_t value, freePercent, available;
  std::u16string error;
  EXPECT_FALSE(NetAppVolumeSpace(agent.Rec(1), false, false, true, "nothing", false, volume, value,
                                 freePercent, available, error, 16));
  EXPECT_EQ(Narrow(error), "no disk");
}

// ---------------------------------------------------------------------------------------------
// QNAP

TEST(QnapChecks, HealthLinesAndErrors) {
  const std::vector<AgentRow> disks =
      Join({Texts(QN + "2.11.1.2", {"HDD1", "HDD2", "HDD3", "HDD4"}),
            Texts(QN + "2.11.1.7", {"GOOD", "NORMAL", "-- ", "Abnormal"})});
  const std::vector<AgentRow> volumes = Join({Texts(QN + "2.17.1.2", {"V1", "V2"}),
                                              Texts(QN + "2.17.1.6", {"Ready", "UNINITIALIZED"})});
  const std::vector<AgentRow> rest =
      Join({Column(QN + "4.1.1.1.1.3.2.1.4", {1, 1}), Column(QN + "4.1.1.1.2.2.2.1.5", {0, -3, 5}),
            Column(QN + "4.1.1.1.1.2.2.1.4", {0, 1, 1})});
  EngineAgent agent(Join({disks, volumes, rest}));
  int64_t ms = 0;
  std::string text, error;
  ASSERT_TRUE(QnapHealth(agent.Rec(1), 0, ms, text, error)) << error;
  EXPECT_GE(ms, 0);
  EXPECT_EQ(text,
            "Power supply failure\r\nDisk HDD4 status Abnormal\r\nPool #2 status Error\r\n"
            "Pool #3 status Unknown\r\n2 failed fans");
  ASSERT_TRUE(QnapHealth(agent.Rec(1), 1, ms, text, error));
  EXPECT_NE(text.find("Volume V2 status UNINITIALIZED"), std::string::npos);

  // A volume table that does not answer: the power failure is reported with a note.
  EngineAgent noVolumes(Join({disks, volumes, rest}));
  noVolumes.SetFilter([](const TSNMPRec& q) {
    return q.MIBByIndex(0)->FOID.rfind(QN + "2.17.1.6", 0) != 0;
  });
  ASSERT_TRUE(QnapHealth(noVolumes.Rec(0), 0, ms, text, error));
  EXPECT_EQ(ms, -1);
  EXPECT_EQ(text.rfind("Power supply failure\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 26), "\r\nCannot get volume status");

  EngineAgent silent(Join({disks, volumes}));
  silent.SetFilter([](const TSNMPRec& q) {
    const std::string& oid = q.MIBByIndex(0)->FOID;
    return oid.rfind(QN + "2.17.1.6", 0) != 0 && oid.rfind(QN + "2.11.1.7", 0) != 0;
  });
  EXPECT_FALSE(QnapHealth(silent.Rec(1), 0, ms, text, error));
  EXPECT_EQ(error, "Cannot retrieve disk and volume status");
}

TEST(QnapChecks, ValueWords) {
  EXPECT_EQ(QnapLoadWord("12.5 %"), "12");
  EXPECT_EQ(QnapLoadWord("7,25 %"), "7");
  EXPECT_EQ(QnapUnitNumber("45 C/113 F", -255), 45);
  EXPECT_EQ(QnapUnitNumber("1200 RPM", -255), 1200);
  EXPECT_EQ(QnapUnitNumber("-- RPM", -255), -255);
  EXPECT_EQ(QnapStateText("-2"), "Not ready");
  EXPECT_EQ(QnapStateText("5"), "Unknown");
}

TEST(QnapChecks, TemperaturesFansAndReaders) {
  EngineAgent agent(Join({{Str(QN + "2.1.0", "abc %"), Str(QN + "2.2.0", "2 GB"),
                           Str(QN + "2.3.0", "x MB"), Str(QN + "2.5.0", "\n"),
                           Str(QN + "2.6.0", "abc")},
                          Texts(QN + "2.15.1.2", {"F1", "F2", "F3"}),
                          Texts(QN + "2.15.1.3", {"1200 RPM", "900 RPM", "1200 RPM"}),
                          Texts(QN + "2.11.1.3", {"-- C", "-- C"})}));
  TSnmpToolRec rec = agent.Rec(1);
  int32_t t = 0;
  std::string error;
  EXPECT_FALSE(QnapCpuTemp(rec, t, error));
  EXPECT_EQ(error, "no data");
  EXPECT_FALSE(QnapSystemTemp(rec, t, error));
  EXPECT_EQ(error, "\"abc\" not a number");
  std::string name;
  EXPECT_FALSE(QnapDiskTemps(rec, 8, t, name, error));
  EXPECT_EQ(error, "no valid temperature data");

  int32_t low, high;
  std::string slow, fast, spare;
  ASSERT_TRUE(QnapFans(rec, low, high, slow, fast, spare, error)) << error;
  EXPECT_EQ(high, 1200);
  EXPECT_EQ(fast, "F1");
  EXPECT_EQ(low, 900);
  EXPECT_EQ(slow, "F2");

  int32_t load = 0;
  std::u16string werror;
  EXPECT_FALSE(QnapCpuLoad(rec, load, werror));
  EXPECT_EQ(Narrow(werror), "\"abc\" not a number");
  int64_t total = 0, free = 0;
  EXPECT_FALSE(QnapMemory(rec, total, free, werror));
  EXPECT_EQ(Narrow(werror), "\"x MB\" not a number");
}

// ---------------------------------------------------------------------------------------------
// BIG-IP

TEST(BigIpChecks, HealthLines) {
  struct Case {
    std::vector<int64_t> power, disks;
    int64_t failover, sync;
    bool yellow;
    std::string expected;
  };
  const Case cases[] = {
      {{1, 1}, {1, 2}, 0, 0, false, ""},
      {{0, 0}, {1}, 1, 0, false, "Power supply failure (#1,#2)"},
      {{1}, {1, 4, 5}, 0, 1, false,
       "Disk failure (#2,#3)\r\nDisk in slot D2 failed\r\nDisk in slot 3  status#5\r\n"
       "Sync status: yellow (Pending)"},
      {{1}, {1}, 1, 2, true, "Failover status: yellow (Standby)\r\nSync status: RED (Pending)"},
  };
  for (const Case& c : cases) {
    EngineAgent agent(Join({Column(BG + "3.2.2.2.1.2", c.power), Column(BG + "3.2.1.2.1.2", {1}),
                            Column(BG + "7.7.2.1.5", c.disks), Texts(BG + "7.7.2.1.2", {"D1", "D2"}),
                            {Int(BG + "14.3.3.0", c.failover), Str(BG + "14.3.4.0", "Standby"),
                             Int(BG + "14.1.3.0", c.sync), Str(BG + "14.1.4.0", "Pending")}}));
    int64_t ms = 0;
    std::string text, error;
    ASSERT_TRUE(BigIpHealth(agent.Rec(1), c.yellow, false, false, ms, text, error)) << error;
    EXPECT_EQ(text, c.expected);
    EXPECT_GE(ms, 0);
  }
}

TEST(BigIpChecks, HealthFailures) {
  int64_t ms;
  std::string text, error;
  EngineAgent noPower(Join({Column(BG + "3.2.1.2.1.2", {1})}));
  EXPECT_FALSE(BigIpHealth(noPower.Rec(1), false, false, false, ms, text, error));
  EXPECT_EQ(error, "Cannot retrieve power supply status");

  // A fan walk that times out is reported even though the reads after it succeeded.
  EngineAgent silentFans(Join({Column(BG + "3.2.2.2.1.2", {1}), Column(BG + "3.2.1.2.1.2", {1}),
                               {Int(BG + "14.3.3.0", 0), Int(BG + "14.1.3.0", 0)}}));
  silentFans.SetFilter([](const TSNMPRec& q) {
    return q.MIBByIndex(0)->FOID.rfind(BG + "3.2.1.2.1.2", 0) != 0;
  });
  EXPECT_FALSE(BigIpHealth(silentFans.Rec(1), false, false, false, ms, text, error));
  EXPECT_EQ(error, "Timeout");

  // The power column is read up to 256 rows.
  EngineAgent many(Join({Column(BG + "3.2.2.2.1.2", std::vector<int64_t>(300, 0)),
                         Column(BG + "3.2.1.2.1.2", {1})}));
  ASSERT_TRUE(BigIpHealth(many.Rec(1), false, false, false, ms, text, error));
  EXPECT_NE(text.find("#256)"), std::string::npos);
  EXPECT_EQ(text.find("#257"), std::string::npos);
}

TEST(BigIpChecks, TemperaturesStatisticsAndReaders) {
  EngineAgent agent(Join({Column(BG + "3.2.3.2.1.2", {40, 44}), Column(BG + "3.2.4.2.1.2", {36}),
                          {Int("1.3.6.1.2.1.1.3.0", 123456), Int("1.3.6.1.6.3.10.2.1.3.0", 70),
                           Int(BG + "1.2.4.3.0", 10), Int(BG + "1.2.4.7.0", 25),
                           Int(BG + "1.2.1.8.0", 7),
                           Int(BG + "1.2.20.42.0", 4000), Int(BG + "1.2.20.43.0", 1000)}}));
  TSnmpToolRec rec = agent.Rec(1);
  int32_t c, p, b;
  std::string error;
  ASSERT_TRUE(BigIpTemperatures(rec, false, false, true, c, p, b, error)) << error;
  EXPECT_EQ(std::vector<int32_t>({c, p, b}), std::vector<int32_t>({-1, -1, 36}));
  ASSERT_TRUE(BigIpTemperatures(rec, false, false, false, c, p, b, error)) << error;
  EXPECT_EQ(std::vector<int32_t>({c, p, b}), std::vector<int32_t>({44, -1, -1}));
  EXPECT_FALSE(BigIpTemperatures(rec, false, true, false, c, p, b, error));
  EXPECT_EQ(error, "no CPU temperature data");

  TStatSample s;
  ASSERT_TRUE(BigIpStatMetric(rec, 26, s, error)) << error;
  EXPECT_EQ(s.TimeBase, 7056);  // engine time 70 s, plus 56 hundredths
  EXPECT_EQ(s.A, 10);
  EXPECT_EQ(s.B, -15);
  EXPECT_FALSE(BigIpStatMetric(rec, 33, s, error));
  EXPECT_EQ(error, "unsupported metric");
  EXPECT_FALSE(BigIpStatMetric(rec, 1, s, error));
  EXPECT_EQ(error, "SNMP error: No such instance (.1.15.0)");

  int32_t load = 0;
  int64_t total = 0, free = 0;
  std::u16string werror;
  EXPECT_FALSE(BigIpCpuLoad(rec, 4, load, werror));
  EXPECT_EQ(Narrow(werror), "invalid parameter");
  ASSERT_TRUE(BigIpMemory(rec, 0, total, free, werror)) << Narrow(werror);
  EXPECT_EQ(total, 4096000);
  EXPECT_EQ(free, 3072000);
  EXPECT_FALSE(BigIpMemory(rec, 4, total, free, werror));
  EXPECT_EQ(Narrow(werror), "unsupported metric");
}

// ---------------------------------------------------------------------------------------------
// NetScaler

TEST(NetscalerChecks, TemperatureKinds) {
  EXPECT_EQ(NetscalerTempKinds("InternalTemperature"), 1);
  EXPECT_EQ(NetscalerTempKinds("CPU0Temperature"), 2);
  EXPECT_EQ(NetscalerTempKinds("AuxiliaryTemperature1"), 4);
  EXPECT_EQ(NetscalerTempKinds("cpuTemperature"), 0);  // the names are case-sensitive
  EXPECT_EQ(NetscalerTempKinds("CPUFan0Speed"), 0);
}

TEST(NetscalerChecks, Temperatures) {
  const std::string names = NS + "41.7.1.1", values = NS + "41.7.1.2";
  EngineAgent agent(Join({Texts(names, {"CPU0Temperature", "CPU1Temperature", "Fan0Speed",
                                        "AuxiliaryTemperature0"}),
                          {Int(values + ".1", 55), Int(values + ".2", 61), Int(values + ".3", 900)}}));
  struct Case {
    bool i, c, x;
    std::string expected;
  };
  for (const Case& k : {Case{false, true, false, "0 61 0"},
                        Case{true, true, false, "no internal temperature sensors"},
                        Case{false, true, true, "no aux temperature sensors"},
                        Case{true, false, false, "no temperature data"},
                        Case{false, false, false, "no temperature data"}}) {
    int32_t t[3];
    std::string error;
    const bool ok = NetscalerTemperature(agent.Rec(1), k.i, k.c, k.x, t[0], t[1], t[2], error);
    EXPECT_EQ(ok ? std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2])
                 : error,
              k.expected);
  }
  EngineAgent none(Texts(names, {"Fan0Speed"}));
  int32_t t[3];
  std::string error;
  EXPECT_FALSE(NetscalerTemperature(none.Rec(1), true, false, false, t[0], t[1], t[2], error));
  EXPECT_EQ(error, "no temperature data");
}

TEST(NetscalerChecks, LargeCounterTablesAreReadInSmallRequests) {
  const std::string names = NS + "41.7.1.1", values = NS + "41.7.1.2";
  std::vector<AgentRow> rows;
  for (int i = 1; i <= 200; ++i) {
    rows.push_back(Str(names + "." + std::to_string(i), "CPU" + std::to_string(i) + "Temperature"));
    rows.push_back(Int(values + "." + std::to_string(i), 30 + i % 50));
  }
  EngineAgent agent(rows);
  // An agent that cannot answer more than 48 bindings in one message.
  agent.SetFilter([](const TSNMPRec& q) { return q.MIBCount() <= 48; });
  int32_t t[3];
  std::string error;
  ASSERT_TRUE(NetscalerTemperature(agent.Rec(1), false, true, false, t[0], t[1], t[2], error))
      << error;
  EXPECT_EQ(t[1], 79);
}

TEST(NetscalerChecks, StatisticsAndReaders) {
  EngineAgent agent({Int("1.3.6.1.2.1.1.3.0", 5000), Int(NS + "53.1.1.0", 17),
                     Int(NS + "41.4.0", 3), Int(NS + "41.2.0", 33),
                     test::Gauge(NS + "47.365.0", 4294967295LL)});
  TSnmpToolRec rec = agent.Rec(1);
  TStatSample s;
  std::string error;
  ASSERT_TRUE(NetscalerStatMetric(rec, 17, s, error)) << error;
  EXPECT_EQ(s.TimeBase, 5000);
  EXPECT_EQ(s.A, 17);
  EXPECT_EQ(s.B, 0);
  EXPECT_FALSE(NetscalerStatMetric(rec, 18, s, error));
  EXPECT_EQ(error, "unsupported metric");

  int32_t load = 0;
  std::u16string werror;
  EXPECT_FALSE(NetscalerCpuLoad(rec, true, load, werror));
  EXPECT_EQ(Narrow(werror), "N3 chip not installed");
  int64_t total = 0, free = 0;
  ASSERT_TRUE(NetscalerMemory(rec, total, free, werror)) << Narrow(werror);
  EXPECT_EQ(total, 3 * 1048576);
  EXPECT_EQ(free, 2107638);  // 3145728 x 67 / 100 = 2107637.76
}

// ---------------------------------------------------------------------------------------------
// Handlers

TEST(DeviceHandlers, RequestLineErrors) {
  EngineAgent agent({Int("1.3.6.1.2.1.1.3.0", 5)});
  const std::string block = test::SnmpBlock(agent.Rec(1));
  struct Case {
    void (*handler)(std::string&, const std::string&, TTestHostRec&);
    std::string params, expected;
  };
  const Case cases[] = {
      {HandleJuniper, "x\n" + block, "501\nWrong test mode"},
      {HandleJuniper, "3\n" + block, "501\nUnknown test mode"},
      {HandleNetApp, "0\nhost\nport\n", "501\nWrong parameter"},
      {HandleQNAP, block + "1\n3\n", "301\nunknown test mode"},
      {HandleQNAP, block + "2\nx\n", "501\nWrong parameter"},
      {HandleBigIP, block + "2\n1\n", "501\nWrong parameter"},
      {HandleBigIP, block + "2\n33\n0\n", "301\nunsupported metric"},
      {HandleBigIP, block + "259\n", "501\nUnknown test mode"},
      {HandleNScaler, block + "1\n18\n0\n", "301\nunsupported metric"},
  };
  for (const Case& c : cases) {
    std::string reply;
    TTestHostRec host;
    c.handler(reply, c.params, host);
    EXPECT_EQ(reply, c.expected) << c.params;
  }
}

TEST(DeviceHandlers, DisabledKeyAndHostRecord) {
  EngineAgent agent({Int("1.3.6.1.2.1.1.3.0", 5000), Int(NS + "46.2.0", 9)});
  const std::string params = test::SnmpBlock(agent.Rec(1)) + "1\n1\n0\n";
  SetFlagReader([](bool, const std::string& key) { return key != "NScalStats"; });
  std::string reply;
  TTestHostRec host;
  HandleNScaler(reply, params, host);
  EXPECT_EQ(reply, "600\ntest is not allowed");
  EXPECT_EQ(host.NewIP, 0u);
  SetFlagReader(nullptr);

  HandleNScaler(reply, params, host);
  EXPECT_EQ(reply, "200\n1\n5000\n9\n0");
  EXPECT_EQ(host.NewIP, 0x7F000001u);
  EXPECT_TRUE(host.hostOk);
  EXPECT_EQ(host.FUser, std::string(1, '\1') + "public");
}

}  // namespace
}  // namespace orvik
