// The SNMP host tests and the UPS and Synology checks against a scripted agent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "checks/devices/snmp_host_tests.h"
#include "checks/devices/synology.h"
#include "checks/devices/ups.h"
#include "core/answer_watch.h"
#include "core/request_text.h"
#include "device_test_util.h"
#include "support/proc.h"
#include "support/test_util.h"
#include "unit/snmp/snmp_engine_agent.h"

namespace orvik {
namespace {

using test::AgentRow;
using test::EngineAgent;
using test::Int;
using test::Str;
using Handler = void (*)(std::string&, const std::string&, TTestHostRec&);

const AgentRow kEnd = Int("1.3.6.1.6.3.10.2.1.3.0", 70);  // behind every table

std::string Call(Handler handler, const std::string& params, TTestHostRec* record = nullptr) {
  std::string reply;
  TTestHostRec host;
  handler(reply, params, record ? *record : host);
  return reply;
}

// The reply with its line n (an elapsed time) replaced by "<ms>".
std::string MaskLine(const std::string& reply, size_t n) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = reply.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(reply.substr(start, end - start));
  }
  lines.push_back(reply.substr(start));
  if (n <= lines.size()) lines[n - 1] = "<ms>";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// ---------------------------------------------------------------------------------------------
// TEST-SNMP3

// Lines 1-9 of a prepared-datagram request.
std::string Snmp3Prepared(const std::string& host, uint16_t port, int timeout, int retries,
                          int size, const std::string& datagramHex) {
  return host + "\n" + std::to_string(port) + "\n" + std::to_string(timeout) + "\n" +
         std::to_string(retries) + "\n" + std::to_string(size) + "\n1\n1\npublic\n" + datagramHex +
         "\n";
}

TEST(Snmp3Test, PreparedDatagrams) {
  test::ScriptedAgent agent([](const std::string& req, test::ScriptedAgent& a) {
    a.Reply(req + std::string(5000, 'x'));
  });
  // An answer longer than the asked size is a receive error, retried; the size is never taken
  // beyond 8192 bytes.
  int before = agent.Received();
  std::string reply =
      Call(HandleSNMP3, Snmp3Prepared("127.0.0.1", agent.Port(), 800, 2, 3, "616263"));
  EXPECT_EQ(reply.substr(0, 4), "301\n");
  EXPECT_EQ(reply.substr(reply.rfind('\n')), "\n-5");
  EXPECT_EQ(agent.Received(), before + 2);
  reply = Call(HandleSNMP3, Snmp3Prepared("127.0.0.1", agent.Port(), 800, 1, 5003, "616263"));
  EXPECT_EQ(MaskLine(reply, 2), "200\n<ms>\nabc" + std::string(5000, 'x'));
  reply = Call(HandleSNMP3, Snmp3Prepared("127.0.0.1", agent.Port(), 800, 1, 100000, "616263"));
  EXPECT_EQ(GetLineN(reply, 3, false), "abc" + std::string(5000, 'x'));

  // Only a retry count of 0 is refused: a negative one makes no attempt.
  before = agent.Received();
  EXPECT_EQ(Call(HandleSNMP3, Snmp3Prepared("127.0.0.1", agent.Port(), 800, -1, 10, "7a")),
            "301\n\n0");
  EXPECT_EQ(agent.Received(), before);

  // Size 0: sent without waiting for an answer.
  before = agent.Received();
  reply = Call(HandleSNMP3, Snmp3Prepared("127.0.0.1", agent.Port(), 800, 1, 0, "7a"));
  EXPECT_EQ(MaskLine(reply, 2), "200\n<ms>\n");
  EXPECT_TRUE(test::WaitUntil([&] { return agent.Received() == before + 1; },
                              std::chrono::milliseconds(5000)));

  TTestHostRec host;
  reply = Call(HandleSNMP3, Snmp3Prepared("no-such-host.invalid", 161, 800, 3, 10, "7a"), &host);
  EXPECT_EQ(reply.substr(0, 4), "301\n");
  EXPECT_EQ(reply.substr(reply.rfind('\n')), "\n-2");
  EXPECT_FALSE(host.hostOk);
  EXPECT_EQ(host.Fhost, "no-such-host.invalid");

  for (const std::string& bad : {Snmp3Prepared("h", 1, 800, 0, 10, "7a"),
                                 Snmp3Prepared("h", 1, 800, 1, 10, ""),
                                 Snmp3Prepared("h", 1, 800, 1, 10, "7a").replace(2, 1, "x")}) {
    EXPECT_EQ(Call(HandleSNMP3, bad), "501\nWrong parameter") << bad;
  }
}

// A prepared datagram that an agent never answers is sent again for each attempt, but not once
// the request's caller has gone.
TEST(Snmp3Test, PreparedDatagramsStopWhenTheCallerHasGone) {
  struct Flag : TAnswerWatch {
    bool Gone() const override { return gone; }
    std::atomic<bool> gone{false};
  } watch;
  test::ScriptedAgent silent([&](const std::string&, test::ScriptedAgent&) { watch.gone = true; });
  const TAnswerWatchScope scope(&watch);
  EXPECT_EQ(Call(HandleSNMP3, Snmp3Prepared("127.0.0.1", silent.Port(), 1000, 1000, 10, "7a")),
            "301\nRequest ended: its caller has gone");
  EXPECT_EQ(silent.Received(), 1);
}

TEST(Snmp3Test, RawAnswerOfAQuery) {
  EngineAgent agent({Int("1.3.6.1.2.1.1.3.0", 77)});
  const std::string lines = "127.0.0.1\n" + std::to_string(agent.Port()) +
                            "\n800\n1\n1000\n0\n1\npublic\n0\n\n0\n\n\n1.3.6.1.2.1.1.3.0\n0\n";
  const std::string reply = Call(HandleSNMP3, lines);
  ASSERT_EQ(reply.substr(0, 4), "200\n") << reply;
  const std::string raw = HexUnescape(GetLineN(reply, 3, false));
  TSNMPRec decoded;
  ASSERT_TRUE(decoded.DecodeBuf(raw));
  EXPECT_EQ(decoded.MIBByIndex(0)->FValue, "77");
  EXPECT_EQ(GetLineN(reply, 4, false), "0");
}

// ---------------------------------------------------------------------------------------------
// TEST-ProcSNMP, TEST-CPUs, TEST-DiskSpaceS

TEST(SnmpHostTests, ProcessesAndProcessors) {
  EngineAgent agent({Str("1.3.6.1.2.1.25.4.2.1.2.1", "init"), Str("1.3.6.1.2.1.25.4.2.1.2.2", "sshd"),
                     Str("1.3.6.1.2.1.25.4.2.1.2.3", "sshd"), Int("1.3.6.1.2.1.25.3.3.1.2.1", 10),
                     Int("1.3.6.1.2.1.25.3.3.1.2.2", 20), Int("1.3.6.1.2.1.25.3.3.1.2.3", 30),
                     Int("1.3.6.1.2.1.25.3.3.1.2.4", 40), kEnd});
  TSnmpToolRec rec = agent.Rec(1);
  const std::string block = test::SnmpBlock(rec);
  struct Case {
    Handler handler;
    std::string params, expected;
  };
  const Case cases[] = {
      {HandleProcSNMP, block + "sshd\n", "200\n2"},
      {HandleProcSNMP, block + "\n", "501\nName of the process is not specified"},
      {HandleProcSNMP, block.substr(0, block.find('\n') + 1) + "x\n", "501\nWrong parameter"},
      {HandleCPUs, block + "4\n1\n", "200\n40"},
      {HandleCPUs, block + "4\n0\n", "200\n25"},
      {HandleCPUs, block + "260\n1\n", "200\n40"},  // only the kind's low 8 bits count
      {HandleCPUs, block + "2\n0\n", "301\nnot implemented"},
      {HandleCPUs, block + "4\nx\n", "501\nWrong parameter"},
      {HandleCPUs, block + "11\n4\n", "301\ninvalid parameter"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.handler, c.params), c.expected) << c.params;

  TTestHostRec host;
  Call(HandleProcSNMP, block + "\n", &host);
  EXPECT_TRUE(host.Fhost.empty());
  Call(HandleCPUs, block + "4\n1\n", &host);
  EXPECT_EQ(host.Fhost, "");  // a dotted address leaves no name
  EXPECT_EQ(host.NewIP, 0x7F000001u);
  EXPECT_TRUE(host.hostOk);
  EXPECT_TRUE(host.FUser.empty());
}

TEST(SnmpHostTests, DiskSpaceRoundsPercentagesToEven) {
  const std::string e = "1.3.6.1.2.1.25.2.3.1.";
  auto disk = [&](int i, const std::string& name, int64_t size, int64_t used) {
    const std::string n = "." + std::to_string(i);
    return std::vector<AgentRow>{
        Int(e + "1" + n, i), {e + "2" + n, "1.3.6.1.2.1.25.2.1.4", ASN1_OBJID},
        Str(e + "3" + n, name),
        Int(e + "4" + n, 1024), Int(e + "5" + n, size), Int(e + "6" + n, used)};
  };
  for (auto [used, value, percent] : {std::tuple{876, "12400", "12"}, std::tuple{875, "12500", "12"},
                                      std::tuple{865, "13500", "14"}}) {
    std::vector<AgentRow> rows = disk(1, "/data", 1000, used);
    rows.push_back(kEnd);
    EngineAgent agent(rows);
    const std::string reply = Call(HandleDiskSpaceS, "0\n" + test::SnmpBlock(agent.Rec(1)) +
                                                        "1\n1\n0\n0\n0\n\n");
    EXPECT_EQ(reply, std::string("200\n") + value + "\n1\n/data\n\n" +
                         std::to_string(1000 - used) + "\n" + percent);
  }
  EngineAgent none({kEnd});
  EXPECT_EQ(Call(HandleDiskSpaceS, "0\n" + test::SnmpBlock(none.Rec(1)) + "1\n1\n0\n0\n0\n\n"),
            "301\nno disk");
  EXPECT_EQ(Call(HandleDiskSpaceS, "x\n"), "301\n'x' is not a valid integer value");
  // A number of the SNMP block that does not convert fails the same way.
  std::string block = test::SnmpBlock(none.Rec(1));
  block.replace(block.find('\n') + 1, std::to_string(none.Port()).size(), "16x");
  EXPECT_EQ(Call(HandleDiskSpaceS, "0\n" + block + "1\n1\n0\n0\n0\n\n"),
            "301\n'16x' is not a valid integer value");
}

// ---------------------------------------------------------------------------------------------
// TEST-Traffic, TEST-NIS, TEST-SNMPTable, TEST-DhcpPool

std::vector<AgentRow> Interfaces() {
  const std::string t = "1.3.6.1.2.1.2.2.1.";
  std::vector<AgentRow> rows = {Int("1.3.6.1.2.1.1.3.0", 4242), Int("1.3.6.1.2.1.2.1.0", 3)};
  for (int i = 1; i <= 3; ++i) {
    const std::string n = "." + std::to_string(i);
    rows.push_back(Int(t + "1" + n, i));
    rows.push_back(Str(t + "2" + n, "eth" + std::to_string(i)));
    rows.push_back(Int(t + "7" + n, 1));
    rows.push_back(Int(t + "8" + n, i == 2 ? 2 : 1));
    rows.push_back({t + "10" + n, std::to_string(100 * i), ASN1_COUNTER});
    rows.push_back({t + "16" + n, std::to_string(1000 * i), ASN1_COUNTER});
  }
  rows.push_back(kEnd);
  return rows;
}

TEST(SnmpHostTests, TrafficAndInterfaceStates) {
  EngineAgent agent(Interfaces());
  auto traffic = [&](const std::string& timeout, const std::string& retries, int index, int kind) {
    return "127.0.0.1\n" + std::to_string(agent.Port()) + "\npublic\n" + timeout + "\n" +
           retries + "\n" + std::to_string(index) + "\n" + std::to_string(kind) + "\n0\n";
  };
  struct Case {
    Handler handler;
    std::string params, expected;
  };
  const std::string block = test::SnmpBlock(agent.Rec(1));
  const Case cases[] = {
      {HandleTraffic, traffic("1000", "1", -1, 0), "200\n6600\n4242"},
      {HandleTraffic, traffic("1000", "1", 3, 0), "200\n3300\n4242"},
      {HandleTraffic, traffic("1000", "1", 2, 2), "200\n2000\n4242"},
      {HandleTraffic, traffic("0", "1", 1, 0), "501\nWrong parameter"},
      {HandleTraffic, traffic("1000", "0", 1, 0), "501\nWrong parameter"},
      {HandleTraffic, traffic("1000", "1", 1, 8), "501\nWrong parameter"},
      {HandleTraffic, traffic("1000", "x", 1, 0), "501\nWrong parameter"},
      {HandleNIS, block + "0\n1%0D%0A2\n", "200\n11\n12"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.handler, c.params), c.expected) << c.params;
}

TEST(SnmpHostTests, TableColumnsAndDhcpScopes) {
  std::vector<AgentRow> rows = Interfaces();
  const std::string scopes = "1.3.6.1.4.1.311.1.3.2.1.1.";
  for (auto [scope, used, free] : {std::tuple{"10.0.0.0", 90, 10}, std::tuple{"10.0.1.0", 5, 5}}) {
    rows.push_back({scopes + "2." + scope, std::to_string(used), ASN1_COUNTER});
    rows.push_back({scopes + "3." + scope, std::to_string(free), ASN1_COUNTER});
  }
  EngineAgent agent(rows);
  const std::string block = test::SnmpBlock(agent.Rec(1));
  EXPECT_EQ(MaskLine(Call(HandleSNMPTable, block + "\n1.3.6.1.2.1.2.2.1.10\n10\n1\n150\n"), 2),
            "200\n<ms>\n\n1\n100\n100\n100\n100\n"
            "1.3.6.1.2.1.2.2.1.10.1 = 100%0D%0A1.3.6.1.2.1.2.2.1.10.2 = 200%0D%0A"
            "1.3.6.1.2.1.2.2.1.10.3 = 300%0D%0A\n1.3.6.1.2.1.2.2.1.10.1 = 100%0D%0A\n100\n004100410041");
  EXPECT_EQ(Call(HandleSNMPTable, block + "\n1.3.6.1.2.1.2.2.1.10\n0\n-1\n\n"),
            "501\nWrong parameter");
  EXPECT_EQ(Call(HandleSNMPTable, block + "\n1.3.6.1.2.1.2.2.1.10\n5\n9\n\n"),
            "301\nInvalid parameter specified\n0");

  EXPECT_EQ(Call(HandleDhcpPool, block + "5\n1\n"), "200\n10.0.0.0\n90\n10");
  EXPECT_EQ(Call(HandleDhcpPool, block + "5\n0\n10.0.1.0\n"), "200\n10.0.1.0\n5\n5");
  const int before = agent.Requests().size();
  TTestHostRec host;
  EXPECT_EQ(Call(HandleDhcpPool, block + "4\n1\n", &host), "501\nNot supported OS");
  EXPECT_EQ(static_cast<int>(agent.Requests().size()), before);
  EXPECT_EQ(host.NewIP, 0u);
}

// ---------------------------------------------------------------------------------------------
// UPS

const std::string UM = "1.3.6.1.2.1.33.1.";

TEST(UpsChecks, AlarmTexts) {
  struct Case {
    std::string id, text;
  };
  for (const Case& c : {Case{UM + "6.3.3", "Low battery"}, Case{UM + "6.3.24", "Test in progress"},
                        Case{UM + "6.3.2.0", "Error ID: " + UM + "6.3.2.0"},
                        Case{"1.3.6.1.4.1.534.1.7.1.17", "On inverter"},
                        Case{"1.3.6.1.4.1.534.1.7.1.2", "Error ID: 1.3.6.1.4.1.534.1.7.1.2"},
                        Case{"1.3.6.1.4.1.9.9", "Error ID: 1.3.6.1.4.1.9.9"}}) {
    EXPECT_EQ(UpsAlarmText(c.id), c.text);
  }
}

std::vector<AgentRow> Alarms(const std::vector<std::string>& ids) {
  std::vector<AgentRow> rows = {Int(UM + "6.1.0", static_cast<int64_t>(ids.size()))};
  for (size_t i = 0; i < ids.size(); ++i) {
    rows.push_back({UM + "6.2.1.2." + std::to_string(i + 1), ids[i], ids[i].empty() ? ASN1_OCTSTR : ASN1_OBJID});
  }
  return rows;
}

TEST(UpsChecks, Health) {
  struct Case {
    uint8_t version;
    int vendor;
    std::vector<AgentRow> rows;
    std::string expected;
  };
  std::vector<AgentRow> lowOnBattery = Alarms({UM + "6.3.2", UM + "6.3.3"});
  lowOnBattery.push_back(Int(UM + "2.1.0", 3));
  lowOnBattery.push_back(Int(UM + "2.2.0", 120));
  std::vector<AgentRow> emptyAlarms = Alarms({"", ""});
  const Case cases[] = {
      {1, 0, {Int(UM + "6.1.0", 0)}, "200\nBattery status Unknown\n-1\n1"},
      {0, 0, {Int(UM + "6.1.0", 0)}, "200\nBattery status Unknown\n-1\n1"},
      {1, 0, lowOnBattery, "200\nLow battery\n120\n3"},
      {1, 3, lowOnBattery, "200\nLow battery\n120\n3"},
      {1, 0, emptyAlarms, "200\nUPS alarms=2, but no description available%0D%0ABattery status Unknown\n-1\n1"},
      {0, 0, {Int("1.3.6.1.2.1.1.3.0", 1)}, "301\nNo data"},
      {1, 5, {}, "301\nnot implemented"},
      {1, 2,
       {Int("1.3.6.1.4.1.3808.1.1.1.2.1.1.0", 2), Int("1.3.6.1.4.1.3808.1.1.1.2.1.2.0", 12345),
        Int("1.3.6.1.4.1.3808.1.1.1.2.2.5.0", 2)},
       "200\nBattery needs replacing\n123\n2"},
      {0, 1,
       {Int("1.3.6.1.4.1.318.1.1.1.2.1.1.0", 4), Int("1.3.6.1.4.1.318.1.1.1.2.1.2.0", 500)},
       "200\nBattery depleted\n5\n4"},
  };
  for (const Case& c : cases) {
    std::vector<AgentRow> rows = c.rows;
    rows.push_back(kEnd);
    EngineAgent agent(rows);
    TSnmpToolRec rec = agent.Rec(c.version);
    EXPECT_EQ(Call(HandleUPS, test::SnmpBlock(rec) + "256\n" + std::to_string(c.vendor) + "\n"),
              c.expected)
        << "vendor " << c.vendor << " version " << int(c.version);
  }
}

TEST(UpsChecks, SilentAgentTimesOut) {
  EngineAgent agent({kEnd});
  agent.SetFilter([](const TSNMPRec&) { return false; });
  EXPECT_EQ(Call(HandleUPS, test::SnmpBlock(agent.Rec(0)) + "0\n0\n"), "301\nTimeout");
}

TEST(UpsChecks, Metrics) {
  EngineAgent agent({Int("1.3.6.1.4.1.318.1.1.1.2.2.3.0", 360000),
                     Int("1.3.6.1.4.1.318.1.1.1.2.1.2.0", 12345),
                     Int("1.3.6.1.4.1.3808.1.1.1.3.2.3.0", 2301),
                     Int("1.3.6.1.4.1.3808.1.1.1.3.2.2.0", 2405),
                     Int("1.3.6.1.4.1.318.1.1.1.2.2.2.0", 0), Int("1.3.6.1.4.1.318.1.1.1.4.1.4.0", 31),
                     Int("1.3.6.1.4.1.3808.1.1.1.2.2.4.0", 600),
                     Int(UM + "3.3.1.3.1", 229), Int(UM + "3.3.1.3.2", 233),
                     Int(UM + "4.4.1.5.1", 20), Int(UM + "4.4.1.5.2", 25), kEnd});
  struct Case {
    uint8_t version;
    int vendor, metric;
    std::string expected;
  };
  for (const Case& c : {Case{1, 1, 6, "200\n\n60\n123"}, Case{1, 2, 3, "200\n\n230\n240"},
                        Case{1, 1, 5, "200\n\n31\n31"}, Case{1, 0, 3, "200\n\n229\n233"},
                        Case{1, 0, 1, "200\n\n22\n0"},  // 22.5 rounds to even
                        Case{1, 0, 4, "301\nNo data"}, Case{0, 4, 2, "301\nNo data"},
                        // the second object is missing: its own error, not an empty text
                        Case{1, 2, 6, "301\nSNMP error: No such instance"}}) {
    EXPECT_EQ(Call(HandleUPS, test::SnmpBlock(agent.Rec(c.version)) + std::to_string(c.metric) +
                                 "\n" + std::to_string(c.vendor) + "\n"),
              c.expected)
        << c.vendor << "/" << c.metric;
  }
  EXPECT_EQ(Call(HandleUPS, test::SnmpBlock(agent.Rec(1)) + "7\n0\n"), "501\nUnknown test mode");
}

// ---------------------------------------------------------------------------------------------
// Synology

const std::string SY = "1.3.6.1.4.1.6574.";

std::vector<AgentRow> SynologyRows(int64_t system, int64_t power, const std::vector<int64_t>& disks,
                                   const std::vector<int64_t>& raids) {
  std::vector<AgentRow> rows = {Int(SY + "1.1.0", system), Int(SY + "1.3.0", power),
                                Int(SY + "1.4.1.0", 1), Int(SY + "1.4.2.0", 1),
                                Int(SY + "1.5.4.0", 1)};
  for (size_t i = 0; i < disks.size(); ++i) {
    const std::string n = "." + std::to_string(i + 1);
    if (i > 0) rows.push_back(Str(SY + "2.1.1.2" + n, "Disk " + std::to_string(i + 1)));
    rows.push_back(Int(SY + "2.1.1.5" + n, disks[i]));
  }
  for (size_t i = 0; i < raids.size(); ++i) {
    const std::string n = "." + std::to_string(i + 1);
    rows.push_back(Str(SY + "3.1.1.2" + n, "Volume " + std::to_string(i + 1)));
    rows.push_back(Int(SY + "3.1.1.3" + n, raids[i]));
  }
  rows.push_back(kEnd);
  return rows;
}

TEST(SynologyChecks, HealthStateRules) {
  struct Case {
    std::vector<AgentRow> rows;
    std::string flags, expected;
  };
  const Case cases[] = {
      {SynologyRows(1, 1, {1, 1}, {1}), "0\n0\n", ""},
      {SynologyRows(2, 2, {1}, {1}), "0\n0\n", "Power supply failure"},
      {SynologyRows(2, 1, {1}, {1}), "0\n1\n", "System failure\r\nUpgrade available"},
      {SynologyRows(1, 1, {5, 4, 5}, {1}), "0\n0\n", "Disk[1] - Crashed\r\nDisk 3 - Crashed"},
      {SynologyRows(1, 1, {3}, {1}), "0\n0\n", ""},
      {SynologyRows(1, 1, {1}, {2, 3}), "0\n0\n", ""},
      {SynologyRows(1, 1, {1}, {2, 3}), "1\n0\n",
       "Volume 1 - Migrating\r\nVolume 2 - Migrating"},
      {SynologyRows(1, 1, {1}, {11, 2}), "1\n0\n", "Volume 1 - Degraded"},
  };
  for (const Case& c : cases) {
    EngineAgent agent(c.rows);
    const std::string reply =
        Call(HandleSYN, test::SnmpBlock(agent.Rec(1)) + "256\n0\n" + c.flags);
    EXPECT_EQ(MaskLine(reply, 2), "200\n<ms>\n" + EscapeCRLF(c.expected));
  }
}

TEST(SynologyChecks, TemperaturesAndLoads) {
  std::vector<AgentRow> rows = {Str(SY + "2.1.1.2.1", "D1"), Str(SY + "2.1.1.2.2", "D2"),
                                Str(SY + "2.1.1.2.3", "D3"), Int(SY + "2.1.1.6.1", 35),
                                Int(SY + "2.1.1.6.2", 41), Int(SY + "2.1.1.6.3", 41),
                                Int(SY + "101.1.1.9.1", -1), Int(SY + "101.1.1.9.2", -1), kEnd};
  EngineAgent agent(rows);
  const std::string block = test::SnmpBlock(agent.Rec(1));
  struct Case {
    std::string lines, expected;
  };
  for (const Case& c : {Case{"1\n1\n", "200\n41\nD2"}, Case{"2\n0\n", "301\nno valid load data"},
                        Case{"2\n1\n", "301\nno disk load data"},
                        Case{"2\n5\n", "301\nunsupported metric"},
                        Case{"1\n0\n", "301\nSNMP error: No such instance (4.1.2.0)"},
                        Case{"0\nx\n", "501\nWrong parameter"}, Case{"3\n0\n", "501\nUnknown test mode"}}) {
    EXPECT_EQ(Call(HandleSYN, block + c.lines), c.expected) << c.lines;
  }
}

}  // namespace
}  // namespace orvik
