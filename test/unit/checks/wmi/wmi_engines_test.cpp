#include <gtest/gtest.h>

#include "checks/wmi/wmi_engines.h"
#include "wmi_test_util.h"

namespace orvik {
namespace {

using test::TWmiFixtureScope;

TWMI WinHost() {
  TWMI wmi;
  wmi.SetHost("winhost");
  return wmi;
}

TEST(WmiProcesses, TopProcessByCounterWithLists) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  struct {
    const char* counter;
    const char* list;
    bool ok;
    const char* name;  // or the error text
    int64_t value;
  } cases[] = {
      // Equal handle counts: the process listed first stays the winner.
      {"HandleCount", "", true, "sqlservr.exe", 900},
      {"HandleCount", "\r\nsqlservr.exe\r\nnotepad.exe\r\n", true, "svchost.exe", 500},
      // A limit keeps the process in the race only while its value reaches it.
      {"WorkingSetSize", "\r\nsqlservr.exe[1000]\r\n", true, "sqlservr.exe", 900000000},
      {"WorkingSetSize", "\r\nsqlservr.exe[1 gb]\r\n", true, "explorer.exe", 70000000},
      {"WorkingSetSize", "\r\nall but notepad.exe\r\nsvchost.exe\r\n", true, "svchost.exe",
       50000000},
      // Limits have no effect in only-listed mode.
      {"WorkingSetSize", "\r\nall but sqlservr.exe[1 gb]\r\nsqlservr.exe\r\n", true,
       "sqlservr.exe", 900000000},
      {"ThreadCount", "\r\nall but calc.exe\r\n", false, "process not started", 0},
      {"NoSuchCounter", "", false, "no results", 0},  // only two columns come back
  };
  for (const auto& c : cases) {
    TWMI wmi = WinHost();
    std::string name, error;
    int32_t pid = -1;
    int64_t value = -1;
    bool ok = FindTopProcessByCounter(wmi, c.list, c.counter, name, pid, value, error);
    EXPECT_EQ(ok, c.ok) << c.counter << " " << c.list;
    EXPECT_EQ(ok ? name : error, c.name) << c.counter << " " << c.list;
    if (ok) {
      EXPECT_EQ(value, c.value) << c.counter << " " << c.list;
    }
  }
}

TEST(WmiProcesses, TopProcessTestAddsTheOwner) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  std::string name, domain, user, error;
  int32_t pid = 0;
  double value = 0;
  // A list in capitals still matches: the test lower-cases it.
  ASSERT_TRUE(TopProcessTest("winhost", "SVCHOST.EXE\r\nEXPLORER.EXE", "", "", 3, name, domain,
                             user, pid, value, error))
      << error;
  EXPECT_EQ(name, "sqlservr.exe");
  EXPECT_EQ(pid, 200);
  EXPECT_EQ(value, 900000000.0);
  EXPECT_EQ(domain, "CORP");
  EXPECT_EQ(user, "sqlsvc");

  // An owner the machine does not give leaves both texts empty; the test still succeeds.
  ASSERT_TRUE(TopProcessTest("winhost", "sqlservr.exe", "", "", 1, name, domain, user, pid, value,
                             error));
  EXPECT_EQ(name, "notepad.exe");
  EXPECT_EQ(domain, "");
  EXPECT_EQ(user, "");

  EXPECT_FALSE(TopProcessTest("winhost", "", "", "", 6, name, domain, user, pid, value, error));
  EXPECT_EQ(error, "option is not implemented");
}

TEST(WmiProcesses, ProcessorShareBetweenTwoSamples) {
  struct {
    const char* list;
    const char* name;
  } cases[] = {
      {"", "svchost.exe"},  // the idle process never wins
      {"\r\nsvchost.exe[50]\r\n", "svchost.exe"},
      {"\r\nsvchost.exe[90]\r\n", "sqlservr.exe"},
  };
  for (const auto& c : cases) {
    auto scope = TWmiFixtureScope::File("winhost.json");
    TWMI wmi = WinHost();
    std::string name, error;
    int32_t pid = 0;
    double value = 0;
    ASSERT_TRUE(FindTopProcessByCpu(wmi, c.list, name, pid, value, error)) << error;
    EXPECT_EQ(name, c.name);
    // 12 s of busy time in 1.5 s (or a little more) of waiting; 8 s for the second.
    double busy = name == "svchost.exe" ? 120000 : 80000;
    EXPECT_LE(value, busy / 1500);
    EXPECT_GT(value, busy / 3000);
  }
}

TEST(WmiProcesses, AllSixMeasuresAtOnce) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  TTopProcessTable top;
  std::string error;
  ASSERT_TRUE(FindTopProcesses("winhost", "", "", top, error)) << error;
  EXPECT_EQ(top[0].procname, "svchost.exe");
  EXPECT_EQ(top[1].procname, "sqlservr.exe");  // handles, first of two
  EXPECT_EQ(top[2].procname, "svchost.exe");   // threads
  EXPECT_EQ(top[3].procname, "sqlservr.exe");
  EXPECT_EQ(top[3].value, 900000000.0);
  EXPECT_EQ(top[4].procID, 200);
  EXPECT_EQ(top[5].value, 9000000000.0);
}

struct TDiskOut {
  bool ok = false;
  std::string drive, label, error;
  int64_t value = -1, freePercent = -1, freeKB = -1;
};

TDiskOut Disk(bool fixed, bool removable, bool network, bool useList, const std::string& list,
              bool percent) {
  TDiskOut o;
  o.ok = WmiDiskFreeTest("winhost", "", "", fixed, removable, network, useList, list, percent,
                         o.drive, o.label, o.value, o.freePercent, o.freeKB, o.error);
  return o;
}

TEST(WmiDisks, LeastFreeDrive) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  TDiskOut o = Disk(true, false, false, false, "", true);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.drive, "D:");  // 12.3456 % against 40 %
  EXPECT_EQ(o.label, "Data");
  EXPECT_EQ(o.value, 12346);
  EXPECT_EQ(o.freePercent, 12);
  EXPECT_EQ(o.freeKB, 1205);

  o = Disk(true, false, true, false, "", false);
  EXPECT_EQ(o.drive, "Z:");
  EXPECT_EQ(o.value, 1);

  // Two letters go into the query; the removable drive without a size never counts.
  o = Disk(false, true, false, true, "C:E:", false);
  EXPECT_EQ(o.drive, "C:");
  auto queries = scope.Backend().Queries();
  EXPECT_EQ(queries.back(),
            "select DeviceID, DriveType, FreeSpace, Size, VolumeName from Win32_LogicalDisk WHERE "
            "(DeviceID=\"C:\") or (DeviceID=\"E:\") or (drivetype=2) ");
  // Six letters: no condition, the rows are filtered afterwards.
  o = Disk(false, false, false, true, "A:B:D:F:G:H:", false);
  EXPECT_EQ(o.drive, "D:");
  EXPECT_EQ(scope.Backend().Queries().back().find("WHERE"), std::string::npos);

  o = Disk(false, true, false, false, "", false);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "no disk");
  // Nothing chosen: the query ends in WHERE, which the machine refuses.
  o = Disk(false, false, false, false, "", false);
  EXPECT_EQ(o.error, "Error: Invalid query");
  // A letter that would end the quoted text is refused before any query.
  size_t before = scope.Backend().Queries().size();
  o = Disk(true, false, false, true, "C\") or (1=1:", false);
  EXPECT_EQ(o.error, "Invalid drive list");
  EXPECT_EQ(scope.Backend().Queries().size(), before);
}

TEST(WmiDisks, DriveListForTheHostReply) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  int32_t count = 0;
  TDriveSpaceTable drives;
  std::string error;
  ASSERT_TRUE(WmiDriveList("winhost", "", "", true, true, true, count, drives, error));
  ASSERT_EQ(count, 3);
  EXPECT_EQ(drives[0].DriveID, "C:");
  EXPECT_EQ(drives[0].Size, 97656250);
  EXPECT_EQ(drives[2].DriveID, "Z:");
  EXPECT_EQ(drives[2].FreeSpace, 1);
  EXPECT_EQ(drives[3].DriveID, "");
}

TEST(WmiMemory, KindsOfMemory) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  struct {
    uint8_t kind;
    bool ok;
    int64_t total, free;
  } cases[] = {
      {0, true, 8589934592, 2147483648},
      {1, true, 3221225472, 2906652672},
      {2, true, 17179869184, 12884901888},
      {3, false, 0, 0},
  };
  for (const auto& c : cases) {
    int64_t total = 0, free = 0;
    std::string error = "x";
    EXPECT_EQ(WmiMemoryUsage("winhost", "", "", c.kind, total, free, error), c.ok) << int(c.kind);
    if (c.ok) {
      EXPECT_EQ(total, c.total);
      EXPECT_EQ(free, c.free);
    } else {
      EXPECT_EQ(error, "");
    }
  }
  int64_t total = 0, available = 0;
  std::string error;
  ASSERT_TRUE(WmiPhysicalMemory("winhost", "", "", total, available, error)) << error;
  EXPECT_EQ(total, 8589934592);
  EXPECT_EQ(available, 2147483648);
  EXPECT_EQ(scope.Backend().Connections().back().FArchitecture, 64);
}

TEST(WmiMemory, PhysicalMemoryFallsBackToTheCounter) {
  // The 64-bit performance class is missing on this host; its counter cannot be read here.
  auto scope = TWmiFixtureScope::Text(R"({"hosts":{"old":{"namespaces":{"root\\cimv2":{
      "classes":{"Win32_PhysicalMemory":{"instances":[{"Capacity":"1024"}]}}}}}}})");
  int64_t total = 0, available = 0;
  std::string error;
  EXPECT_FALSE(WmiPhysicalMemory("old", "", "", total, available, error));
  EXPECT_EQ(error, "Performance counters of other machines are not available on this platform");
}

TEST(WmiProcessorLoad, AverageOverProcessors) {
  struct {
    const char* loads;
    bool ok;
    double load;
    const char* error;
  } cases[] = {
      {R"({"L":50},{"L":51})", true, 50, ""},     // 50.5 rounds to the even 50
      {R"({"L":101},{"L":102})", true, 100, ""},  // 101.5 gives 102, read as 100
      {R"({"L":" "},{"L":60})", true, 30, ""},    // a blank cell still counts
      {R"({"L":"5.5"})", false, 0, "Invalid WMI counter"},
      {"", false, 0, "no results"},
  };
  for (const auto& c : cases) {
    std::string json = R"({"hosts":{"h":{"namespaces":{"root\\cimv2":{"queries":{
        "select LoadPercentage from Win32_Processor":{"rows":[)";
    std::string rows = c.loads;
    for (size_t p; (p = rows.find("\"L\"")) != std::string::npos;) rows.replace(p, 3, "\"LoadPercentage\"");
    auto scope = TWmiFixtureScope::Text(json + rows + "]}}}}}}}");
    double load = -1;
    std::string error;
    EXPECT_EQ(WmiCpuLoad("h", "", "", load, error), c.ok) << c.loads;
    if (c.ok) {
      EXPECT_EQ(load, c.load) << c.loads;
    }
    EXPECT_EQ(error, c.error) << c.loads;
  }
}

TEST(WmiEventMessages, MessageOfOneRecord) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  int32_t codePage = 0;
  std::string message = "unchanged", error;
  ASSERT_TRUE(WmiEventMessage(77, "\\\\winhost", "Application", "u", "p", codePage, message,
                              error))
      << error;
  EXPECT_EQ(codePage, 1251);
  EXPECT_EQ(message, "Service started.\r\nAll good.");
  EXPECT_EQ(scope.Backend().Connections().back().FUser, "u");

  // An empty message leaves the caller's text alone.
  message = "unchanged";
  EXPECT_TRUE(WmiEventMessage(78, "winhost", "", "", "", codePage, message, error));
  EXPECT_EQ(message, "unchanged");

  EXPECT_FALSE(WmiEventMessage(79, "winhost", "", "", "", codePage, message, error));
  EXPECT_EQ(error, "no results");

  size_t before = scope.Backend().Queries().size();
  EXPECT_FALSE(WmiEventMessage(77, "winhost", "App\") or (1=1", "", "", codePage, message, error));
  EXPECT_EQ(error, "Invalid log file name");
  EXPECT_EQ(scope.Backend().Queries().size(), before);
}

}  // namespace
}  // namespace orvik
