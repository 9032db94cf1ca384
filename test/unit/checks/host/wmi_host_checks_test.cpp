#include "checks/host/wmi_host_checks.h"

#include <gtest/gtest.h>

#include "common/dates.h"
#include "core/handlers.h"
#include "core/request_text.h"

namespace orvik {
namespace {

// Each test stands engines in for hosts that are not here and restores the real ones after.
class WmiTestsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetWmiTestEngines();
    SetFlagReader(nullptr);
  }
  TWmiTestEngines& E() { return WmiTestEngines(); }
  template <typename Handler>
  std::string Run(Handler handler, const std::string& lines) {
    std::string reply;
    handler(reply, lines, host_);
    return reply;
  }
  TTestHostRec host_;
};

TEST_F(WmiTestsTest, CounterTestDropsCredentialsForThisMachineAndReadsItsLines) {
  TWmiCounterRun seen;
  int32_t seenCodePage = -1;
  E().CounterTest = [&](const TWmiCounterRun& run, int32_t& codePage, double& prev,
                        TDateTime& prevTime, uint8_t& status, std::string& text) {
    seen = run;
    seenCodePage = codePage;
    codePage = 1252;
    prev += 1;
    prevTime += 1;
    status = 7;
    text = "Value 5";
    return 1;
  };
  // Lines: host, namespace, user, password, query, property, sum mode, compare code, compare
  // value, previous value, previous time, code page, authentication level.
  const std::string reply = Run(HandleWMI,
                                "127.0.0.1\nroot\\cimv2[:x64]\nadmin\nsecret\nselect x from y\nx\n"
                                "2\n4\n10\n1.5\n01022024103000\nabc\n6");
  EXPECT_EQ(reply, "200\n7\nValue 5\n2.5\n02022024103000\n1\n1252");
  EXPECT_EQ(seen.FUser, "");
  EXPECT_EQ(seen.FPassword, "");
  EXPECT_EQ(seen.FNameSpace, "root\\cimv2[:x64]");
  EXPECT_EQ(seen.FSumMode, 2);
  EXPECT_EQ(seen.FCompareMode, 4);
  EXPECT_EQ(seen.FCompareValue, "10");
  EXPECT_EQ(seen.FAuthLevel, 6);
  EXPECT_EQ(seenCodePage, 0) << "a code page that is no number asks the host";
  EXPECT_EQ(host_.FUser, "");
  EXPECT_EQ(host_.FPswd, "");
  EXPECT_TRUE(host_.hostOk);

  // A remote host keeps its credentials; a failed query still answers "200".
  E().CounterTest = [&](const TWmiCounterRun& run, int32_t&, double&, TDateTime&, uint8_t&,
                        std::string& text) {
    seen = run;
    text = "Access denied";
    return -1;
  };
  EXPECT_EQ(Run(HandleWMI, "winhost\nroot\\cimv2\nadmin\nsecret\nq\np\n0\n0\n\n0\n01012024000000\n"
                           "850\n0"),
            "200\n3\nAccess denied\n0\n01012024000000\n-1\n850");
  EXPECT_EQ(seen.FUser, "admin");
  EXPECT_EQ(host_.FPswd, "secret");
  EXPECT_FALSE(host_.hostOk);
}

TEST_F(WmiTestsTest, MalformedNumberLinesAreWrongParameters) {
  E().CounterTest = [](const TWmiCounterRun&, int32_t&, double&, TDateTime&, uint8_t&,
                       std::string&) -> int32_t { throw std::logic_error("engine ran"); };
  const std::string ok[] = {"h", "ns", "u", "p", "q", "x", "0", "0", "1", "0", "01012024000000"};
  for (int bad : {6, 7, 9, 10}) {
    std::string lines;
    for (int i = 0; i < 11; ++i) lines += (i == bad ? std::string("x") : ok[i]) + "\n";
    EXPECT_EQ(Run(HandleWMI, lines), "501\nWrong parameter") << "line " << bad + 1;
  }
  EXPECT_EQ(Run(HandleTopProc, "h\nmost\n"), "501\nWrong parameter");
  EXPECT_EQ(Run(HandleWUpdates, "h\n\n"), "501\nWrong parameter");
  EXPECT_EQ(Run(HandleMemory, "x\n0\n"), "501\nWrong parameter");
  EXPECT_EQ(Run(HandleMemory, "1\nphysical\n"), "501\nWrong parameter");
}

TEST_F(WmiTestsTest, TopProcessRepliesNameIdValueAndOwners) {
  std::string seenUser, seenList;
  E().TopProcess = [&](const std::string&, const std::string& list, const std::string& user,
                       const std::string&, uint8_t kind, std::string& name, std::string& o1,
                       std::string& o2, int32_t& pid, double& value, std::string&) {
    seenUser = user;
    seenList = list;
    name = "busy.exe";
    o1 = "DOM";
    o2 = "bob";
    pid = 42;
    value = kind * 1.5;
    return true;
  };
  EXPECT_EQ(Run(HandleTopProc, "localhost\n3\nadmin\npw\nall but a.exe%0D%0Ab.exe"),
            "200\nbusy.exe\n42\n4.5\nDOM\nbob");
  EXPECT_EQ(seenUser, "");
  EXPECT_EQ(seenList, "all but a.exe\r\nb.exe");
}

TEST_F(WmiTestsTest, SecurityProductSelectors) {
  int productCalls = 0, defenderCalls = 0;
  E().SecurityCenter = [&](const std::string&, const std::string&, const std::string&, bool& a,
                           bool& b, std::string& name, std::string&) {
    ++productCalls;
    a = true;
    b = false;
    name = "Guard\r\nPro";
    return true;
  };
  E().Defender = [&](const std::string&, const std::string&, const std::string&, std::string& t,
                     int32_t& n, std::string&) {
    ++defenderCalls;
    t = "on";
    n = 2;
    return true;
  };
  E().Eset = [](const std::string&, const std::string&, const std::string&, std::string& v,
                std::string& s, int32_t& a, int32_t& b, std::string&) {
    v = "9.1";
    s = "ok\nfine";
    a = 1;
    b = 300;
    return true;
  };
  struct {
    std::string selector, brand, reply;
    int products, defenders;
  } cases[] = {
      {"000", "", "501\nWrong parameter: all checks disabled", 0, 0},
      {"01", "", "501\nWrong parameter: all checks disabled", 0, 0},
      {"010", "", "200\n0\n0\n\non\n2", 0, 1},
      {"001", "", "200\n0\n0\n\non\n2", 0, 1},
      {"100", "", "200\n1\n0\nGuard%0D%0APro\n\n-1", 1, 0},
      {"111", "", "200\n1\n0\nGuard%0D%0APro\non\n2", 1, 1},
      {"999", "3", "501\nWrong parameter: unknown brand", 0, 0},
      {"999", "eset", "501\nWrong parameter", 0, 0},
      {"999", "0", "200\n0\n0\n\n\n-1", 0, 0},
      {"999", "2", "200\n9.1\nok%0Afine\n1\n300", 0, 0},
  };
  for (const auto& c : cases) {
    productCalls = defenderCalls = 0;
    EXPECT_EQ(Run(HandleAvStatus, "h\n" + c.selector + "\nu\np\n" + c.brand), c.reply)
        << c.selector << " " << c.brand;
    EXPECT_EQ(productCalls, c.products) << c.selector;
    EXPECT_EQ(defenderCalls, c.defenders) << c.selector;
  }
  // A failing product check skips Defender and answers "301".
  E().SecurityCenter = [&](const std::string&, const std::string&, const std::string&, bool&,
                           bool&, std::string&, std::string& error) {
    error = "RPC server unavailable";
    return false;
  };
  defenderCalls = 0;
  EXPECT_EQ(Run(HandleAvStatus, "h\n110\nu\np\n"), "301\nRPC server unavailable");
  EXPECT_EQ(defenderCalls, 0);

  // This machine is asked without credentials.
  std::string seenUser = "unset";
  E().Defender = [&](const std::string&, const std::string& user, const std::string&,
                     std::string&, int32_t&, std::string&) {
    seenUser = user;
    return true;
  };
  EXPECT_EQ(Run(HandleAvStatus, "127.0.0.1\n010\nu\np\n"), "200\n0\n0\n\n\n-1");
  EXPECT_EQ(seenUser, "");
  EXPECT_EQ(host_.FPswd, "");
}

TEST_F(WmiTestsTest, UpdatesReplyTheAgeInWholeDays) {
  uint8_t seenFilter = 9;
  E().Updates = [&](const std::string& host, const std::string&, const std::string&,
                    uint8_t filter, std::string& id, TDateTime& installed, std::string& error) {
    seenFilter = filter;
    if (host == "down") {
      error = "RPC server unavailable";
      return false;
    }
    id = "KB5034441";
    installed = NowLocal() - 10.75;
    return true;
  };
  EXPECT_EQ(Run(HandleWUpdates, "h\n1\nu\np"), "200\n10\nKB5034441");
  EXPECT_EQ(seenFilter, 1);
  EXPECT_EQ(Run(HandleWUpdates, "down\n0\nu\np"), "301\nRPC server unavailable");
  EXPECT_FALSE(host_.hostOk);
  EXPECT_EQ(host_.FUser, "u");
  EXPECT_EQ(Run(HandleWUpdates, "localhost\n0\nu\np"), "200\n10\nKB5034441");
  EXPECT_EQ(host_.FUser, "");
}

TEST_F(WmiTestsTest, MemoryOverWmiAndUnsupportedDevices) {
  E().MemoryUsage = [](const std::string&, const std::string&, const std::string&, uint8_t kind,
                       int64_t& total, int64_t& free, std::string&) {
    total = 8589934592LL;
    free = kind;
    return true;
  };
  EXPECT_EQ(Run(HandleMemory, "1\n2\nwinhost\nu\np"), "200\n8589934592\n2");
  EXPECT_EQ(host_.role, kRoleWmiMemory);
  EXPECT_EQ(host_.FUser, "u");
  EXPECT_EQ(Run(HandleMemory, "1\n0\n127.0.0.1\nu\np"), "200\n8589934592\n0");
  EXPECT_EQ(host_.FUser, "");
  EXPECT_EQ(host_.FPswd, "");

  // Device kind 8 has no memory reader; the SNMP block is read first.
  host_ = TTestHostRec();
  EXPECT_EQ(Run(HandleMemory, "8\n0\n127.0.0.1\n161\n1000\n1\n1\npublic\n0\n\n0\n\n\n0\n"),
            "301\nnot supported OS");
  EXPECT_EQ(host_.role, kRoleSnmpMemory);
  EXPECT_FALSE(host_.hostOk);
  EXPECT_EQ(Run(HandleMemory, "8\n0\n127.0.0.1\n161\n1000\n0\n"), "501\nWrong parameter");
}

TEST_F(WmiTestsTest, HyperVChecksReportInsideA200Reply) {
  E().PhysicalMemory = [](const std::string& host, const std::string&, const std::string&,
                          int64_t& total, int64_t& avail, std::string& error) {
    if (host == "down") {
      error = "No answer";
      return false;
    }
    total = host == "zero" ? 0 : 4000;
    avail = host == "over" ? 4080 : 1000;
    return true;
  };
  std::string seenList;
  E().HyperVMemory = [&](const std::string&, const std::string&, const std::string&,
                         const std::string& list, std::string& name, double& v, std::string&) {
    seenList = list;
    if (list.find("dyn") != std::string::npos) name = "dyn1";
    v = 40;
    return true;
  };
  // Lines: platform, check, host, user, password, time-out, list, four flags.
  struct {
    std::string lines, reply;
  } cases[] = {
      {"2\n57\nh\n\n\n10\n", "501\nWrong parameter"},
      {"1\n54\nh\n\n\n10\n", "501\nWrong parameter"},
      {"1\n57\n\n\n\n10\n", "501\nWrong parameter"},
      {"1\n57\nh\n\n\nsoon\n", "501\nWrong parameter"},
      {"1\n58\nh\n\n\n10\n", "200\n0\n3\nnot implemented\n"},
      {"1\n62\nh\n\n\n10\n", "200\n0\n3\nnot implemented\n"},
      {"1\n57\nh\n\n\n10\n", "200\n1\n0\n25\n0\n\n"},
      {"1\n57\nover\n\n\n10\n", "200\n1\n0\n100\n0\n\n"},
      {"1\n57\nzero\n\n\n10\n", "200\n0\n3\ninvalid results\n"},
      {"1\n57\ndown\n\n\n10\n", "200\n0\n2\n\n"},
      {"1\n61\nh\n\n\n10\nvm1\n", "200\n0\n3\nno systems with dynamic memory\n"},
      {"1\n61\nh\n\n\n10\n\"dyn,a\",b\n", "200\n1\n0\n40\n0\ndyn1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(HandleVM, c.lines), c.reply) << c.lines;
  EXPECT_EQ(seenList, "\ndyn,a\nb\n");
  EXPECT_EQ(host_.role, kRoleHyperV);
}

TEST_F(WmiTestsTest, HyperVStateTellsHostFromMachines) {
  bool seenHostMode = false;
  E().HyperVState = [&](const std::string&, const std::string&, const std::string&, bool hostMode,
                        const std::string&, bool, bool, uint8_t& status, std::string& text) {
    seenHostMode = hostMode;
    status = 8;
    text = "vm2 is off";
    return true;
  };
  EXPECT_EQ(Run(HandleVM, "1\n55\nh\n\n\n10\n"), "200\n0\n8\nvm2 is off\n");
  EXPECT_TRUE(seenHostMode);
  EXPECT_EQ(Run(HandleVM, "1\n59\nh\n\n\n10\n"), "200\n0\n8\nvm2 is off\nvm2 is off");
  EXPECT_FALSE(seenHostMode);
}

TEST_F(WmiTestsTest, EsxiChecksAndTheirReplies) {
  int32_t seenTimeout = 0;
  std::string seenList;
  E().EsxiUsage = [&](const std::string& h, const std::string&, const std::string&, int32_t t,
                      double& cpu, double& memory, std::string& error) {
    seenTimeout = t;
    if (h == "down") {
      error = "No answer";
      return false;
    }
    cpu = 25;
    memory = h == "full" ? 100.5 : 37.5;
    return true;
  };
  E().EsxiDatastore = [&](const std::string&, const std::string&, const std::string&,
                          const std::string& list, int32_t, double& lowest, std::string& name,
                          std::string& url, std::string&) {
    seenList = list;
    lowest = 12.5;
    name = "local1";
    url = "ds:///vmfs/volumes/a/";
    return true;
  };
  E().EsxiState = [&](const std::string&, const std::string&, const std::string&, int32_t,
                      const std::string& list, bool grayOk, bool, std::string& vm, uint8_t& status,
                      std::string& error) {
    seenList = list;
    vm = "db02";
    if (grayOk) {
      status = 14;
      return true;
    }
    error = "VMCapability request failed. Bad";
    return false;
  };
  E().EsxiHealth = [&](const std::string& h, const std::string&, const std::string&, int32_t,
                       bool sensors, uint8_t& status, std::string& text) {
    if (h == "down") {
      status = 2;
      return false;
    }
    status = sensors ? 14 : 7;
    text = sensors ? "Fan 2\r\n" : "";
    return true;
  };
  E().EsxiVmLoad = [&](const std::string&, const std::string&, const std::string&, int32_t,
                       const std::string&, bool byCpu, std::string& vm, double& cpu,
                       double& memory, std::string&) {
    vm = byCpu ? "web01" : "db02";
    cpu = 75;
    memory = 40;
    return true;
  };
  E().EsxiDisks = [&](const std::string&, const std::string&, const std::string&, int32_t,
                      const std::string&, std::string& vm, double& lowest, std::string& disk,
                      std::string&) {
    vm = "web01";
    lowest = 10;
    disk = "D:\\";
    return true;
  };
  // Lines: platform, check, host, user, password, time-out, list, four flags.
  struct {
    std::string lines, reply;
  } cases[] = {
      {"0\n57\nh\nroot\npw\n5000\n", "200\n1\n25\n62.5\n0\n\n"},  // memory used 37.5 %
      {"0\n56\nh\n\n\n5000\n", "200\n1\n25\n62.5\n0\n\n"},
      {"0\n57\nfull\n\n\n5000\n", "200\n1\n25\n0\n0\n\n"},  // never below 0
      {"0\n57\ndown\n\n\n5000\n", "200\n0\n2\n\n"},
      {"0\n58\nh\n\n\n5000\nds-1,ds-2\n", "200\n1\n0\n0\n12.5\nlocal1\nds:///vmfs/volumes/a/"},
      {"0\n59\nh\n\n\n5000\na,b\n", "200\n0\n3\nVMCapability request failed. Bad\ndb02"},
      {"0\n59\nh\n\n\n5000\na\n1\n", "200\n0\n14\n\ndb02"},
      {"0\n55\nh\n\n\n5000\n\n0\n0\n0\n1", "200\n0\n14\nFan 2%0D%0A\n"},
      {"0\n55\ndown\n\n\n5000\n", "200\n0\n2\n\n"},
      {"0\n60\nh\n\n\n5000\n", "200\n1\n75\n60\n0\nweb01\n"},
      {"0\n61\nh\n\n\n5000\n", "200\n1\n75\n60\n0\ndb02\n"},
      {"0\n62\nh\n\n\n5000\n", "200\n1\n0\n0\n10\nweb01\nD:\\"},
      {"0\n57\nh\n\n\nslow\n", "501\nWrong parameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(HandleVM, c.lines), c.reply) << c.lines;
  EXPECT_EQ(seenTimeout, 5000);
  EXPECT_EQ(seenList, "\na\n");
  EXPECT_EQ(host_.role, kRoleEsxi);
  EXPECT_EQ(Run(HandleVM, "0\n58\nh\nroot\npw\n5000\nds-1,ds-2\n").substr(0, 4), "200\n");
  EXPECT_EQ(seenList, "ds-1,ds-2");  // the datastore list goes as given
  EXPECT_EQ(host_.FUser, "root");
  EXPECT_TRUE(host_.hostOk);
}

TEST_F(WmiTestsTest, SmartCapsAt512DisksAndDropsLocalCredentials) {
  std::string seenUser = "unset", seenSkip;
  E().Smart = [&](const std::string&, const std::string& user, const std::string&,
                  const std::string& skip, TSmartArrEx& disks, std::string&) {
    seenUser = user;
    seenSkip = skip;
    disks.resize(600);
    for (size_t i = 0; i < disks.size(); ++i) {
      disks[i].diskname = "Disk" + std::to_string(i);
      disks[i].temp = 30;
      disks[i].uncorrCnt = static_cast<int32_t>(i);
    }
    disks[0].StatusBad = true;
    return true;
  };
  const std::string reply = Run(HandleSMART, "127.0.0.1\nadmin\nsecret\nsdb%0D%0Asdc");
  EXPECT_EQ(seenUser, "");
  EXPECT_EQ(seenSkip, "\nsdb\nsdc\n");
  EXPECT_EQ(host_.FUser, "");
  EXPECT_EQ(host_.FPswd, "");
  EXPECT_EQ(CountLines(reply), 3 + 512 * 13);
  EXPECT_EQ(reply.substr(0, 48), "200\n512\n13\nDisk0\n1\n0\n0\n0\n0\n30\n0\n0\n0\n0\n0\n0\nDisk1\n");
  EXPECT_EQ(GetLineN(reply, 3 + 511 * 13 + 1, false), "Disk511");
  EXPECT_EQ(GetLineN(reply, 3 + 512 * 13, false), "511");

  E().Smart = [](const std::string&, const std::string&, const std::string&, const std::string&,
                 TSmartArrEx&, std::string& error) {
    error = "no disk\r\nfound";
    return false;
  };
  EXPECT_EQ(Run(HandleSMART, "winhost\nadmin\nsecret\n"), "301\nno disk%0D%0Afound");
  EXPECT_EQ(host_.FUser, "admin");
  EXPECT_FALSE(host_.hostOk);
}

TEST_F(WmiTestsTest, IisSamplesOnceOrTwice) {
  int sleeps = 0, cacheReads = 0;
  E().Sleep = [&](int32_t ms) {
    EXPECT_EQ(ms, 3000);
    ++sleeps;
  };
  E().IisCache = [&](const std::string& host, const std::string&, const std::string&,
                     TIISCacheRec& rec, std::string& error) {
    ++cacheReads;
    if (host == "bad" || (host == "late" && cacheReads == 2)) {
      error = "read " + std::to_string(cacheReads) + " failed";
      return false;
    }
    rec.FileHits = 1;
    rec.FileMisses = 2;
    rec.MetadataHits = 3;
    rec.MetadataMisses = 4;
    rec.KernelUriHits = 5;
    rec.KernelUriMisses = 6;
    rec.UriHits = 7;
    rec.UriMisses = 8;
    rec.OutputHits = 9;
    rec.OutputMisses = 10 * cacheReads;
    return true;
  };
  std::string seenSite;
  E().IisSite = [&](const std::string&, const std::string&, const std::string&,
                    const std::string& site, TIISMainRec& rec, std::string&) {
    seenSite = site;
    rec.UpTime = 99;
    rec.CurConnections = 1;
    rec.Bytes = 5000000000LL;
    rec.e423cnt = 7;
    return true;
  };
  const std::string cacheLines = "1\n2\n5\n6\n3\n4\n9\n";
  struct {
    std::string lines, reply;
    int sleeps;
  } cases[] = {
      {"h\n\n\n0\n\n39", "501\nWrong parameter (metric)", 0},
      {"h\n\n\n0\n\n-1", "501\nWrong parameter (metric)", 0},
      {"h\n\n\n0\n\nhits", "501\nWrong parameter", 0},
      {"h\n\n\n0\n\n34", "200\n1\n1\n3000\n" + cacheLines + "10\n7\n8\n", 0},
      {"h\n\n\n1\n\n38",
       "200\n1\n2\n3000\n" + cacheLines + "10\n7\n8\n" + cacheLines + "20\n7\n8\n", 1},
      {"bad\n\n\n1\n\n34", "301\nread 1 failed", 0},
      {"late\n\n\n1\n\n34", "301\nread 2 failed", 1},
  };
  for (const auto& c : cases) {
    sleeps = cacheReads = 0;
    EXPECT_EQ(Run(HandleIIS, c.lines), c.reply) << c.lines;
    EXPECT_EQ(sleeps, c.sleeps) << c.lines;
  }
  const std::string site = Run(HandleIIS, "h\n\n\n0\nDefault Web Site\n0");
  EXPECT_EQ(seenSite, "Default Web Site");
  EXPECT_EQ(site.substr(0, 17), "200\n0\n1\n3000\n1\n0\n");
  EXPECT_EQ(GetLineN(site, 4 + 8, false), "5000000000");  // Bytes, the eighth counter
  EXPECT_EQ(GetLineN(site, 4 + 32, false), "7");          // e423cnt
  EXPECT_EQ(GetLineN(site, 4 + 33, false), "99");         // UpTime last
  EXPECT_EQ(CountLines(site), 4 + 33);
}

TEST_F(WmiTestsTest, DisabledTestsAreRefused) {
  SetFlagReader([](bool, const std::string&) { return false; });
  EXPECT_EQ(Run(HandleWMI, ""), "600\noperation is not allowed");
  EXPECT_EQ(Run(HandleMemory, ""), "600\noperation is not allowed");
  EXPECT_EQ(Run(HandleVM, ""), "600\noperation is not allowed");
  EXPECT_EQ(Run(HandleSMART, ""), "600\noperation is not allowed");
  EXPECT_EQ(Run(HandleIIS, ""), "600\ntest is not allowed");
  // The host information needs both the SNMP and the management-layer test.
  SetFlagReader([](bool, const std::string& key) { return key != "SNMP"; });
  std::string reply;
  HandleGetSysInfo1(reply, "1\n127.0.0.1\n161\n1000\n1\n1\npublic\n");
  EXPECT_EQ(reply, "600\noperation is not allowed");
  HandleGetSysInfo2(reply, "127.0.0.1\n");
  EXPECT_EQ(reply, "600\noperation is not allowed");
}

}  // namespace
}  // namespace orvik
