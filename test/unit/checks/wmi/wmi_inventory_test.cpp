#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "checks/wmi/wmi_inventory.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "support/proc.h"
#include "wmi_test_util.h"

namespace orvik {
namespace {

using test::TWmiFixtureScope;

const char* const kServices = R"({"hosts":{"srv":{"namespaces":{"root\\cimv2":{"classes":{
    "Win32_OperatingSystem":{"instances":[{"BuildNumber":"7601","Caption":"Windows Server","CodeSet":"1251",
        "CSDVersion":"Service Pack 1","CSName":"SRV"}]},
    "Win32_PerfFormattedData_PerfOS_System":{"instances":[{"SystemUpTime":"86400"}]},
    "Win32_Product":{"instances":[
        {"Description":"Tool","InstallDate":"20230915","InstallState":5},
        {"Description":"Old","InstallDate":null,"InstallState":-1}]},
    "Win32_Service":{"instances":[
        {"DisplayName":"Alpha service","Name":"Alpha","ServiceType":"Own Process","StartMode":"Auto","State":"Stopped"},
        {"DisplayName":"Alpha two","Name":"AlphaTwo","ServiceType":"Own Process","StartMode":"Auto","State":"Stopped"},
        {"DisplayName":"Beta","Name":"Beta","ServiceType":"Share Process","StartMode":"Auto","State":"Stopped"},
        {"DisplayName":"Gamma","Name":"Gamma","ServiceType":"Own Process","StartMode":"Auto","State":"Running"},
        {"DisplayName":"Delta","Name":"Delta","ServiceType":"Own Process","StartMode":"Manual","State":"Stopped"}]}}}}},
  "allrun":{"namespaces":{"root\\cimv2":{"classes":{"Win32_Service":{"instances":[
        {"Name":"Gamma","StartMode":"Auto","State":"Running"}]}}}}}}})";

TEST(WmiInventory, InstalledSoftwareAndSystemDescription) {
  auto scope = TWmiFixtureScope::Text(kServices);
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(WmiInstalledSoftware("srv", "", "", 0, lines, error)) << error;
  EXPECT_EQ(lines, (std::vector<std::string>{"Tool\t2023/09/15\t5", "Old\t//\t-1"}));

  int32_t codePage = -1;
  int64_t uptime = -1;
  std::string description;
  ASSERT_TRUE(WmiOsInfo("srv", "", "", codePage, uptime, description, error)) << error;
  EXPECT_EQ(codePage, 1251);
  EXPECT_EQ(uptime, 86400);
  EXPECT_EQ(description, "Windows Server 1251 Service Pack 1 (SRV) Build 7601");
  // Read twice: the description lacks "Microsoft" and the code set is not 0.
  int reads = 0;
  for (const std::string& q : scope.Backend().Queries()) {
    if (q.find("CSDVersion") != std::string::npos) ++reads;
  }
  EXPECT_EQ(reads, 2);
}

TEST(WmiInventory, StoppedAutomaticServicesWithExclusions) {
  auto scope = TWmiFixtureScope::Text(kServices);
  struct {
    const char* exclude;
    const char* names;
  } cases[] = {
      {"", "Alpha\r\nAlphaTwo\r\nBeta"},
      {"Alpha", "AlphaTwo\r\nBeta"},
      {"Alpha*", "Beta"},
      {"Beta,Alpha", "AlphaTwo"},
      {",Beta", "Alpha\r\nAlphaTwo\r\nBeta"},  // an empty field ends the list
      {"*,beta", "Alpha\r\nAlphaTwo\r\nBeta"},  // "*" alone is skipped; names are exact
      {"Alpha*,Beta", ""},
  };
  for (const auto& c : cases) {
    std::string names = "x", error;
    EXPECT_TRUE(WmiAutoServicesStopped("srv", "", "", c.exclude, names, error)) << c.exclude;
    EXPECT_EQ(names, c.names) << c.exclude;
  }
  std::string names, error;
  EXPECT_TRUE(WmiAutoServicesStopped("allrun", "", "", "", names, error));
  EXPECT_EQ(names, "");
  EXPECT_FALSE(WmiAutoServicesStopped("nohost", "", "", "", names, error));
  EXPECT_EQ(error, "Error: The RPC server is unavailable.");
}

TEST(WmiInventory, AutomaticServiceList) {
  auto scope = TWmiFixtureScope::Text(kServices);
  int32_t codePage = 0;
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(WmiAutoServiceList("\\\\srv", "", "", codePage, lines, error)) << error;
  EXPECT_EQ(codePage, 1251);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Alpha\tAlpha service\tStopped\tOwn Process");
  EXPECT_EQ(scope.Backend().Connections().back().FHost, "srv");
}

TEST(WmiInventory, LocalSoftwareAndDescription) {
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(WmiInstalledSoftware("localhost", "", "", 0, lines, error)) << error;
  bool found = false;
  for (const std::string& line : lines) found = found || line.rfind("dpkg\t", 0) == 0;
  EXPECT_TRUE(found);

  int32_t codePage = 0;
  int64_t uptime = 0;
  std::string description;
  ASSERT_TRUE(WmiOsInfo(".", "", "", codePage, uptime, description, error)) << error;
  EXPECT_EQ(codePage, 1252);
  EXPECT_GT(uptime, 0);
  EXPECT_NE(description.find("(" + GetLocalHostName() + ") Build "), std::string::npos)
      << description;

  // Services come from the service layer, which has none configured here.
  std::string names = "x";
  EXPECT_TRUE(WmiAutoServicesStopped(".", "", "", "", names, error)) << error;
  EXPECT_EQ(names, "");
}

TEST(WmiProcessControl, RecordedCreateAndTerminate) {
  auto scope = TWmiFixtureScope::Text(R"({"hosts":{"w":{"namespaces":{"root\\cimv2":{
      "classes":{"Win32_Process":{"keys":["Handle"],"instances":[
        {"__KEY":"10","Handle":"10","Name":"a.exe"},{"__KEY":"11","Handle":"11","Name":"a.exe"},
        {"__KEY":"12","Handle":"12","Name":"a.exe"},{"__KEY":"13","Handle":"13","Name":"b.exe"}]}},
      "methods":[
        {"class":"Win32_Process","method":"Create","key":"","out":{"ProcessId":4242,"ReturnValue":0}},
        {"class":"Win32_Process","method":"Terminate","key":"11","out":{"ReturnValue":2}},
        {"class":"Win32_Process","method":"Terminate","out":{"ReturnValue":0}}]}}},
    "w9":{"namespaces":{"root\\cimv2":{"methods":[
        {"class":"Win32_Process","method":"Create","out":{"ReturnValue":9}}]}}}}})");
  int32_t pid = 0;
  std::string error;
  ASSERT_TRUE(WmiStartProcess("\\\\w", "u", "p", "notepad.exe c:\\x.txt", "c:\\tmp", pid, error));
  EXPECT_EQ(pid, 4242);
  auto calls = scope.Backend().MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].FHost, "w");
  EXPECT_EQ(WideToAnsi(VariantToText(*calls[0].FIn.Find("CommandLine"), 0)),
            "notepad.exe c:\\x.txt");
  EXPECT_EQ(WideToAnsi(VariantToText(*calls[0].FIn.Find("CurrentDirectory"), 0)), "c:\\tmp");
  EXPECT_EQ(scope.Backend().Connections().back().FUser, "u");

  EXPECT_FALSE(WmiStartProcess("w9", "", "", "missing.exe", "", pid, error));
  EXPECT_EQ(error, "Path not found");

  error.clear();
  EXPECT_EQ(WmiKillProcesses("w", "", "", "Name=\"a.exe\"", error), 2);
  EXPECT_EQ(error, "Access denied");
  error.clear();
  EXPECT_EQ(WmiKillProcesses("w", "", "", "handle=13", error), 1);
  EXPECT_EQ(WmiKillProcesses("w", "", "", "Name=\"none.exe\"", error), 0);
  EXPECT_EQ(error, "");
  // A condition that is not a condition never reaches the machine's processes.
  size_t before = scope.Backend().MethodCalls().size();
  EXPECT_EQ(WmiKillProcesses("w", "", "", "Name=\"a.exe\" or 1=1) --", error), 0);
  EXPECT_EQ(error, "Invalid query");
  EXPECT_EQ(scope.Backend().MethodCalls().size(), before);

  EXPECT_EQ(WmiMethodResultText(3), "Insufficient privilege");
  EXPECT_EQ(WmiMethodResultText(21), "Invalid parameter");
  EXPECT_EQ(WmiMethodResultText(77), "Error #77");
}

TEST(WmiProcessControl, LocalCreateAndTerminate) {
  test::ProgramsStartedHere started;  // ends what a failed step left running
  // The local machine is reached as "." and without credentials.
  int32_t pid = 0;
  std::string error;
  ASSERT_TRUE(WmiStartProcess("<local computer>", "u", "p", "sleep 60", "/", pid, error)) << error;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WmiKillProcesses("localhost", "", "", "handle=" + std::to_string(pid), error), 1)
      << error;

  EXPECT_FALSE(WmiStartProcess(".", "", "", "/nonexistent/prog --x", "", pid, error));
  EXPECT_EQ(error, "Path not found");

  // The agent itself and the init process are never ended.
  error.clear();
  EXPECT_EQ(WmiKillProcesses(".", "", "", "ProcessId=" + std::to_string(getpid()), error), 0);
  EXPECT_EQ(error, "Access denied");
  EXPECT_EQ(WmiKillProcesses(".", "", "", "ProcessId=1", error), 0);
}

const char* const kIis = R"({"hosts":{"web":{"namespaces":{"root\\cimv2":{"classes":{
    "Win32_PerfRawData_W3SVC_WebService":{"keys":["Name"],"instances":[
      {"Name":"_Total","CurrentAnonymousUsers":"3","CurrentNonAnonymousUsers":"4","ServiceUptime":"100",
       "TotalBytesTransferred":"5000000000","TotalNotFoundErrors":"9"},
      {"Name":"Default Web Site","CurrentAnonymousUsers":"x","CurrentNonAnonymousUsers":"4","ServiceUptime":"50"},
      {"Name":"s1","CurrentAnonymousUsers":"1","CurrentNonAnonymousUsers":"1","ServiceUptime":"1"},
      {"Name":"s2","CurrentAnonymousUsers":"1","CurrentNonAnonymousUsers":"1","ServiceUptime":"2"},
      {"Name":"s3","CurrentAnonymousUsers":"1","CurrentNonAnonymousUsers":"1","ServiceUptime":"3"},
      {"Name":"s4","CurrentAnonymousUsers":"1","CurrentNonAnonymousUsers":"1","ServiceUptime":"4"},
      {"Name":"s5","CurrentAnonymousUsers":"1","CurrentNonAnonymousUsers":"1","ServiceUptime":"5"}]},
    "Win32_PerfRawData_W3SVC_WebServiceCache":{"instances":[
      {"FileCacheHits":"10","FileCacheMisses":"2","UriCacheHits":"x","OutputCacheTotalMisses":"7"}]}}}}}}})";

size_t QueriesOf(TWmiFixtureBackend& b, const std::string& part) {
  size_t n = 0;
  for (const std::string& q : b.Queries()) n += q.find(part) != std::string::npos;
  return n;
}

TEST(WmiIis, SiteCountersAreCachedAndComputed) {
  IisClearCaches();
  auto scope = TWmiFixtureScope::Text(kIis);
  TIISMainRec rec;
  std::string error;
  ASSERT_TRUE(IisSiteCounters("web", "", "", "TOTAL", rec, error)) << error;
  EXPECT_EQ(rec.CurRequests, 7);
  EXPECT_EQ(rec.Bytes, 5000000000);
  EXPECT_EQ(rec.e404cnt, 9);
  EXPECT_EQ(QueriesOf(scope.Backend(), "name=\"_Total\""), 1u);
  TIISMainRec again;
  ASSERT_TRUE(IisSiteCounters("web", "", "", "total", again, error));
  EXPECT_EQ(again.UpTime, 100);
  EXPECT_EQ(QueriesOf(scope.Backend(), "WebService where"), 1u);

  ASSERT_TRUE(IisSiteCounters("web", "", "", "Default Web Site", rec, error));
  EXPECT_EQ(rec.CurAnonymous, -1);
  EXPECT_EQ(rec.CurRequests, -1);

  // Six slots: with _Total and the default site cached, four more fit; the seventh is answered
  // but not kept.
  for (const char* site : {"s1", "s2", "s3", "s4", "s5"}) {
    ASSERT_TRUE(IisSiteCounters("web", "", "", site, rec, error)) << site;
  }
  EXPECT_EQ(rec.UpTime, 5);
  ASSERT_TRUE(IisSiteCounters("web", "", "", "s5", rec, error));
  EXPECT_EQ(QueriesOf(scope.Backend(), "name=\"s5\""), 2u);
  ASSERT_TRUE(IisSiteCounters("web", "", "", "s4", rec, error));
  EXPECT_EQ(QueriesOf(scope.Backend(), "name=\"s4\""), 1u);

  EXPECT_FALSE(IisSiteCounters("web", "", "", "a\"b", rec, error));
  EXPECT_EQ(error, "Invalid site name");
  EXPECT_FALSE(IisSiteCounters("web", "", "", "nosuch", rec, error));
  EXPECT_EQ(error, "no data");

  TIISCacheRec cache;
  ASSERT_TRUE(IisCacheCounters("web", "", "", cache, error)) << error;
  EXPECT_EQ(cache.FileHits, 10);
  EXPECT_EQ(cache.UriHits, -1);
  EXPECT_EQ(cache.OutputMisses, 7);
  ASSERT_TRUE(IisCacheCounters("web", "", "", cache, error));
  EXPECT_EQ(QueriesOf(scope.Backend(), "WebServiceCache"), 1u);

  std::string names;
  ASSERT_TRUE(IisSiteList("web", "", "", names, error));
  EXPECT_EQ(names, "_Total\r\nDefault Web Site\r\ns1\r\ns2\r\ns3\r\ns4\r\ns5");
}

TEST(WmiIis, ConcurrentReadersOfAHostQueryItOnce) {
  IisClearCaches();
  auto scope = TWmiFixtureScope::Text(kIis);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      TIISMainRec rec;
      std::string error;
      if (IisSiteCounters("web", "", "", "s1", rec, error) && rec.UpTime == 1) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(QueriesOf(scope.Backend(), "name=\"s1\""), 1u);
}

TEST(WmiIis, AReaderWaitsForTheHostToBeFree) {
  IisClearCaches();
  auto scope = TWmiFixtureScope::Text(kIis);
  IisBusyAdd("WEB");  // hosts are compared in lower case
  std::atomic<bool> done{false};
  std::thread reader([&] {
    TIISMainRec rec;
    std::string error;
    IisSiteCounters("web", "", "", "s2", rec, error);
    done = true;
  });
  // While the host is held no query is made; releasing it lets the reader go on.
  for (int i = 0; i < 3 && !done; ++i) {
    EXPECT_EQ(QueriesOf(scope.Backend(), "name=\"s2\""), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(done);
  IisBusyRemove("web");
  reader.join();
  EXPECT_EQ(QueriesOf(scope.Backend(), "name=\"s2\""), 1u);
}

TEST(WmiIis, CredentialsOnlyForOtherMachines) {
  std::string upper = GetLocalHostName();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> local = {"localhost", "127.0.0.1", IPToStr(GetLocalIP()), upper};
  // Recorded data stands in for this machine too, so the connections can be inspected.
  std::string hosts;
  for (const std::string& h : local) {
    hosts += (hosts.empty() ? "" : ",") + std::string("\"") + h +
             R"(":{"namespaces":{"root\\cimv2":{"classes":{"Win32_PerfRawData_W3SVC_WebService":{
                 "instances":[{"Name":"_Total"}]}}}}})";
  }
  auto localData = TWmiFixtureBackend::FromText(R"({"hosts":{)" + hosts + "}}");
  SetLocalWmiBackend(localData);
  auto scope = TWmiFixtureScope::Text(kIis);
  std::string names, error;
  ASSERT_TRUE(IisSiteList("\\\\web", "u", "p", names, error));
  EXPECT_EQ(scope.Backend().Connections().back().FUser, "u");
  EXPECT_EQ(scope.Backend().Connections().back().FPassword, "p");
  for (const std::string& host : local) {
    ASSERT_TRUE(IisSiteList(host, "u", "p", names, error)) << host << " " << error;
    EXPECT_EQ(localData->Connections().back().FHost, host);
    EXPECT_EQ(localData->Connections().back().FUser, "") << host;
    EXPECT_EQ(localData->Connections().back().FPassword, "") << host;
  }
  SetLocalWmiBackend(nullptr);
}

}  // namespace
}  // namespace orvik
