// The host-information replies: the request's SNMP block, the memory sanity rule, a Cisco
// router's memory pools from a scripted SNMP agent, and management-layer failures of a
// recorded Windows host.
#include <gtest/gtest.h>

#include "checks/wmi/sysinfo.h"
#include "core/request_text.h"
#include "snmp/asn1util.h"
#include "unit/checks/wmi/wmi_test_util.h"
#include "unit/snmp/snmp_engine_agent.h"

namespace orvik {
namespace {

using test::EngineAgent;
using test::Gauge;
using test::Int;
using test::Str;

TEST(SysInfo, UsageIsSane) {
  struct Case {
    int64_t total, second;
    bool sane;
    int64_t after;
  };
  for (const Case& c : {Case{1000, 1000, true, 1000}, Case{1000, 0, true, 0},
                        Case{1000, 1020, true, 1000}, Case{1000, 1029, true, 1000},
                        Case{1000, 1030, false, 1030}, Case{1000, 1000000, false, 1000000},
                        Case{0, 0, false, 0}, Case{0, 5, false, 5}, Case{-1, 5, false, 5}}) {
    int64_t second = c.second;
    EXPECT_EQ(UsageIsSane(c.total, second), c.sane) << c.total << " " << c.second;
    EXPECT_EQ(second, c.after) << c.total << " " << c.second;
  }
}

TEST(SysInfo, SnmpBlockOfSixOrThirteenLines) {
  std::string text = "dev\n161\n-5\n-1\n1\npublic\nwmiuser\nrest";
  TSnmpToolRec rec;
  ParseSnmpFields(text, rec);
  EXPECT_EQ(rec.Host, "dev");
  EXPECT_EQ(rec.Port, 161);
  EXPECT_EQ(rec.Timeout, 1000);
  EXPECT_EQ(rec.Retries, 1);
  EXPECT_EQ(rec.Community, "public");
  EXPECT_EQ(text, "wmiuser\nrest");

  text = "dev\n1161\n3000\n2\n3\nv3user\n2\nauthpw\n3\nprivpw\nctx\n414243\n\nwmiuser";
  ParseSnmpFields(text, rec);
  EXPECT_EQ(rec.SnmpVer, 3);
  EXPECT_EQ(rec.AuthType, 2);
  EXPECT_EQ(rec.PrivPswd, "privpw");
  EXPECT_EQ(rec.context, "ctx");
  EXPECT_EQ(rec.AuthHash, "ABC");
  EXPECT_EQ(text, "wmiuser");

  EXPECT_EQ(HostInfoReply("1\ndev\n161\nsoon\n1\n1\npublic\n"),
            "501\n'soon' is not a valid integer value");
  EXPECT_EQ(HostInfoReply("1\ndev\n99999\n1000\n1\n1\npublic\n"),
            "501\n'99999' is not a valid port");
}

const std::string kDescr = "1.3.6.1.2.1.1.1.0";
const std::string kUptime = "1.3.6.1.2.1.1.3.0";
const std::string kPool = "1.3.6.1.4.1.9.9.48.1.1.1.";
const std::string kCpu = "1.3.6.1.4.1.9.9.109.1.1.1.1.";

std::string SnmpRequest(const EngineAgent& agent, const std::string& options) {
  // Source, the SNMPv1 block (6 lines), WMI user and password, the service account's
  // two lines, the options.
  return "1\n127.0.0.1\n" + std::to_string(agent.Port()) + "\n1000\n1\n0\npublic\n\n\n\n\n" +
         options;
}

TEST(SysInfo, OnlyTheFirstSectionWithOptionOne) {
  EngineAgent agent({Str(kDescr, "Linux box 6.1.0 x86_64"), {kUptime, "123456", ASN1_TIMETICKS}});
  const std::string reply = HostInfoReply(SnmpRequest(agent, "1"));
  // The device also answers version 2c: flag 10.
  EXPECT_EQ(reply,
            "200\n0\n\n1000000001000000\n1234\nLinux box 6.1.0 x86_64\n\n\n\n\n\n\n");
}

TEST(SysInfo, CiscoMemoryFromItsPools) {
  EngineAgent agent({Str(kDescr, "Cisco IOS Software, C2900 Software, Version 15.1(4)M4"),
                     {kUptime, "500", ASN1_TIMETICKS},
                     Gauge(kPool + "5.1", 30000000), Gauge(kPool + "6.1", 70000000),
                     Gauge(kPool + "5.2", 5000000), Gauge(kPool + "6.2", 15000000),
                     Gauge(kCpu + "6.1", 7), Gauge(kCpu + "7.1", 5), Gauge(kCpu + "8.1", 4)});
  const std::string reply = HostInfoReply(SnmpRequest(agent, "10001"));
  EXPECT_EQ(GetLineN(reply, 1, false), "200") << reply;
  const std::string flags = GetLineN(reply, 4, false);
  // Sections 1, 5 and 7, the Cisco pools and version 2c; section 6 depends on this machine.
  EXPECT_EQ(flags.substr(0, 5), "10001") << reply;
  EXPECT_EQ(flags.substr(6), "10c1000000") << reply;
  // Section 1 (2 lines), 2 to 4 (empty), 5 (six lines): the processor pool, then the I/O
  // pool, each as total and free.
  EXPECT_EQ(GetLineN(reply, 5, false), "5");
  EXPECT_EQ(GetLineN(reply, 10, false), "100000000");
  EXPECT_EQ(GetLineN(reply, 11, false), "70000000");
  EXPECT_EQ(GetLineN(reply, 12, false), "20000000");
  EXPECT_EQ(GetLineN(reply, 13, false), "15000000");
  // Section 7 after section 6's line: the Cisco loads and 1.
  EXPECT_EQ(GetLineN(reply, 17, false), "7") << reply;
  EXPECT_EQ(GetLineN(reply, 18, false), "5");
  EXPECT_EQ(GetLineN(reply, 19, false), "4");
  EXPECT_EQ(GetLineN(reply, 20, false), "1");
  EXPECT_EQ(GetLineN(reply, 21, false), "");
  EXPECT_EQ(CountLines(reply), 20);  // 21 lines
}

TEST(SysInfo, SecondManagementFailureGivesUp) {
  auto scope = test::TWmiFixtureScope::Text(R"({"hosts": {"winhost": {"namespaces": {"root\\cimv2": {
    "classes": {"Win32_OperatingSystem": {"instances": [{"Caption": "Microsoft Windows Server 2022",
      "CodeSet": "1252", "CSDVersion": "", "BuildNumber": "20348", "CSName": "WIN2"}]}},
    "queries": {
      "select AvailableBytes, CacheBytes, CommitLimit, CommittedBytes from Win32_PerfRawData_PerfOS_Memory":
        {"error": "Quota violation"},
      "select AllocatedBaseSize, CurrentUsage from Win32_PagefileUsage":
        {"error": "Access denied\r\nby policy"}
    }}}}}})");
  // Sections 1 (ok), 5 and 6 and 8 asked for: memory fails twice and the later sections give up.
  const std::string reply = HostInfoReply("0\nwinhost\nadmin\nsecret\n\n\n1000011");
  EXPECT_EQ(GetLineN(reply, 1, false), "200") << reply;
  EXPECT_EQ(GetLineN(reply, 2, false), "1");                 // W
  // The last failure is the note, escaped like the section's line.
  EXPECT_EQ(GetLineN(reply, 3, false), "Error: Access denied%0D%0Aby policy");
  EXPECT_EQ(GetLineN(reply, 4, false), "1000000000000000");
  EXPECT_NE(GetLineN(reply, 6, false).find("Windows Server 2022"), std::string::npos) << reply;
  EXPECT_EQ(GetLineN(reply, 10, false), "Error: Access denied%0D%0Aby policy");  // section 5
  EXPECT_EQ(GetLineN(reply, 11, false), "");                 // 6 skipped
  EXPECT_EQ(GetLineN(reply, 12, false), "");                 // 7 is SNMP only
  EXPECT_EQ(GetLineN(reply, 13, false), "");                 // 8 skipped
  EXPECT_EQ(CountLines(reply), 12);  // 13 lines

  // One failure is tolerated.
  const std::string one = HostInfoReply("0\nwinhost\nadmin\nsecret\n\n\n1000001");
  EXPECT_EQ(GetLineN(one, 2, false), "0") << one;
  EXPECT_EQ(GetLineN(one, 4, false), "1000000000000000") << one;
  // The inventory: failed software sets W, and the disk section repeats the note.
  const std::string two = HostInfoReply2("winhost\nadmin\nsecret\n\n\n011");
  EXPECT_EQ(GetLineN(two, 2, false), "1") << two;
  EXPECT_FALSE(GetLineN(two, 3, false).empty()) << two;
  EXPECT_EQ(GetLineN(two, 6, false), GetLineN(two, 3, false)) << two;
  EXPECT_EQ(GetLineN(two, 7, false), GetLineN(two, 3, false)) << two;
  EXPECT_EQ(CountLines(two), 6) << two;
}

TEST(SysInfo, InventoryOptionsAndServiceHook) {
  // Everything off: the flags and three empty lines.
  EXPECT_EQ(HostInfoReply2("winhost\n\n\n\n\n0"), "200\n0\n\n0000000000000000\n\n\n");
  std::string seenHost, connected;
  SetServiceInventory({[] { return true; },
                       [&](const std::string& h, const std::string&, const std::string&) {
                         connected = h;
                         return uint32_t{0};
                       },
                       [&](const std::string& h, std::vector<std::string>& lines) {
                         seenHost = h;
                         lines = {"sshd\tWIN32\tRUNNING\tOpenSSH", "cron\tWIN32\tSTOPPED\tcron"};
                         return uint32_t{0};
                       }});
  // This machine with a service account: no connection, the own services.
  EXPECT_EQ(HostInfoReply2("127.0.0.5\n\n\nsvc\npw\n1"),
            "200\n0\n\n1000000000000000\nsshd\tWIN32\tRUNNING\tOpenSSH%0D%0A"
            "cron\tWIN32\tSTOPPED\tcron%0D%0A\n\n");
  EXPECT_EQ(seenHost, "127.0.0.1");
  EXPECT_EQ(connected, "");
  HostInfoReply2("winhost\n\n\nsvc\npw\n1");
  EXPECT_EQ(connected, "winhost");
  SetServiceInventory({});
  EXPECT_EQ(HostInfoReply2("winhost\n\n\n\n\n1"),
            "200\n0\n\n0000000000000000\nOperation not supported\n\n");
  SetServiceInventory({[] { return false; }, nullptr, nullptr});
  EXPECT_EQ(GetLineN(HostInfoReply2("winhost\n\n\n\n\n1"), 5, false), "Cannot load advapi32.dll");
  SetServiceInventory({});
}

}  // namespace
}  // namespace orvik
