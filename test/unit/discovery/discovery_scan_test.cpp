// Scans of a LAN through the scheduler with probes of the test's own: what the host records
// hold, the statistics a scan reports, a stop in the middle of a scan, and the scan commands;
// one host probed on its own for the credentials it is offered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery_data.h"
#include "discovery/discovery_scans.h"
#include "discovery/discovery_thread.h"
#include "discovery/host_scan.h"
#include "discovery/snmp_discovery.h"
#include "support/snmp_account_stream.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::uint32_t kNet = 0x0A000000;  // 10.0.0.0

struct FakeHost {
  std::string name;
  bool echo = false;
  std::set<std::uint16_t> open;
  std::map<std::string, std::string> snmp;  // answered with the community "public"
};

class FakeProbes : public THostProbes {
 public:
  std::map<std::uint32_t, FakeHost> hosts;
  std::uint32_t holdAt = 0;  // echoes of this address and above wait until Release()

  bool ReverseName(std::uint32_t ip, std::string& name) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = hosts.find(ip);
    if (it == hosts.end() || it->second.name.empty()) return false;
    name = it->second.name;
    return true;
  }
  bool Echo(std::uint32_t ip, int) override {
    std::unique_lock<std::mutex> g(lock_);
    ++echoes_[ip];
    if (holdAt != 0 && ip >= holdAt) {
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(g, 30s, [this] { return released_; });
    }
    auto it = hosts.find(ip);
    return it != hosts.end() && it->second.echo;
  }
  bool TcpOpen(std::uint32_t ip, std::uint16_t port, int) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = hosts.find(ip);
    return it != hosts.end() && it->second.open.count(port) > 0;
  }
  bool Mac(std::uint32_t ip, platform::TMacAddress& mac, int) override {
    mac = {2, 0, 0, 0, 0, static_cast<std::uint8_t>(ip & 0xFF)};
    return true;
  }
  bool SnmpGet(std::uint32_t ip, std::int32_t, int, const TSnmpAccRec& acc, const std::string& oid,
               std::string& value) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = hosts.find(ip);
    if (it == hosts.end() || acc.Community != "public") return false;
    auto v = it->second.snmp.find(oid);
    if (v == it->second.snmp.end()) return false;
    value = v->second;
    return true;
  }
  bool RpcAccess(std::uint32_t) override { return false; }
  bool WmiAccess(std::uint32_t, const std::string& user, const std::string& pswd) override {
    std::lock_guard<std::mutex> g(lock_);
    wmiAccounts_.push_back(user + ":" + pswd);
    return false;
  }

  bool WaitHeld() {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, 30s, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    cv_.notify_all();
  }
  int Echoes(std::uint32_t ip) {
    std::lock_guard<std::mutex> g(lock_);
    return echoes_[ip];
  }
  std::vector<std::string> WmiAccounts() {
    std::lock_guard<std::mutex> g(lock_);
    return wmiAccounts_;
  }
  void SetSnmp(std::uint32_t ip, std::map<std::string, std::string> values) {
    std::lock_guard<std::mutex> g(lock_);
    hosts[ip].snmp = std::move(values);
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::map<std::uint32_t, int> echoes_;
  std::vector<std::string> wmiAccounts_;  // "user:password" of each WMI probe
};

// A discovery object with one LAN, a scheduler on it with short waits, and the events it fires.
class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalSnmpAccList().Clear();
    TSnmpAccRec pub;
    pub.Name = "pub";
    pub.ID = 1;
    pub.SnmpVer = 1;
    pub.Community = "public";
    ASSERT_GE(GlobalSnmpAccList().Add(pub, true), 0);
    probes = std::make_shared<FakeProbes>();
    directory = std::make_shared<TDirectoryTables>(
        [](std::vector<std::string>& list, std::string&) {
          list = {"pc5.lan.test\tWindows 10 Pro"};
          return true;
        },
        [](std::vector<std::string>& list, std::string&) {
          list = {"10.0.0.0/24"};
          return true;
        },
        [] { return 45000.0; });
    data->HostResEvent = [this](const TScanHostRes& res) {
      std::lock_guard<std::mutex> g(lock);
      results.push_back(res);
    };
    data->ScanLanEvent = [this](std::int32_t id, const TScanInfo& info) {
      std::lock_guard<std::mutex> g(lock);
      scans.push_back({id, info});
      cv.notify_all();
    };
  }
  void TearDown() override {
    if (thread) thread->Terminate();
    GlobalSnmpAccList().Clear();
  }

  void AddLan(std::int32_t id, std::uint32_t low, std::uint32_t high,
              std::int32_t threadsUsed = 0) {
    TScanLan lan;
    lan.Params.Active = true;
    lan.Params.ID = id;
    lan.Params.lowIP = low;
    lan.Params.highIP = high;
    lan.Params.ifPing = true;
    lan.Params.ifTimeout = 100;
    lan.Params.checkSNMP = true;
    lan.Params.snmpPort = 161;
    lan.Params.checkTCP = true;
    lan.Params.inPortList = "80, 25, 8080";
    lan.Info.ThreadsUsed = threadsUsed;
    ASSERT_GE(data->AddLan(lan, true, true), 0);
  }
  void Start() {
    thread = std::make_shared<TDiscoveryThread>(data, probes, directory,
                                                TDiscoveryTimers{1ms, 1ms, 1ms, 1ms, 1ms});
    thread->SetLogErrEvent([](const std::string&) {});
    thread->StartDiscovery();
  }
  // Requests a scan and waits for its report.
  TScanInfo Scan(std::int32_t id) {
    std::size_t before = 0;
    {
      std::lock_guard<std::mutex> g(lock);
      before = scans.size();
      results.clear();
    }
    thread->ScanLAN(id);
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(cv.wait_for(g, 60s, [&] { return scans.size() > before; }));
    return scans.empty() ? TScanInfo{} : scans.back().second;
  }
  TScanHostRes Stored(std::uint32_t ip) {
    TScanHostRes res;
    res.Init();
    data->GetHostRes(0, ip, res);
    return res;
  }

  std::shared_ptr<TNetworkDiscovery> data = std::make_shared<TNetworkDiscovery>();
  std::shared_ptr<FakeProbes> probes;
  std::shared_ptr<TDirectoryTables> directory;
  std::shared_ptr<TDiscoveryThread> thread;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<TScanHostRes> results;
  std::vector<std::pair<std::int32_t, TScanInfo>> scans;
};

TEST_F(ScanFixture, ScanStoresPresentHostsWithTheirRolesAndReports) {
  AddLan(3, kNet + 1, kNet + 6);
  probes->hosts[kNet + 1] = {"",
                             true,
                             {},
                             {{"1.3.6.1.2.1.1.3.0", "12345600"},
                              {"1.3.6.1.2.1.2.1.0", "2"},
                              {"1.3.6.1.2.1.1.1.0", "APC Web/SNMP Management Card"},
                              {"1.3.6.1.2.1.33.1.1.2.0", "Smart-UPS 1500"}}};
  probes->hosts[kNet + 2] = {"",
                             true,
                             {},
                             {{"1.3.6.1.2.1.1.3.0", "100"},
                              {"1.3.6.1.2.1.2.1.0", "8"},
                              {"1.3.6.1.2.1.1.1.0", "Linux box"}}};
  probes->hosts[kNet + 3] = {"web3.lan.test", true, {80, 25}, {}};
  probes->hosts[kNet + 5] = {"PC5.lan.test", true, {}, {}};
  Start();
  TScanInfo info = Scan(3);
  EXPECT_EQ(info.ThreadsUsed, 2);  // 6 addresses
  EXPECT_GT(info.Finished, 1.0);
  EXPECT_GE(info.TestTime, 0);
  TScanLan lan;
  ASSERT_TRUE(data->GetLANparamsByID(3, lan));
  EXPECT_EQ(lan.Info.ThreadsUsed, 2);
  EXPECT_EQ(data->CurrLanID(), 3);

  const TScanHostRes ups = Stored(kNet + 1);
  EXPECT_TRUE(ups.hostOk);
  EXPECT_EQ(ups.Roles, 0x80 | 0x100000);
  EXPECT_EQ(ups.hostdescr, "APC Web/SNMP Management Card|UPS Smart-UPS 1500 (33)");
  EXPECT_EQ(ups.Uptime, 123456);
  EXPECT_EQ(ups.SnmpAcc.Community, "public");
  EXPECT_EQ(ups.MAC_addr[5], 1);
  const TScanHostRes router = Stored(kNet + 2);
  EXPECT_EQ(router.Roles, 0x80 | 0x40000);  // 8 interfaces
  const TScanHostRes web = Stored(kNet + 3);
  EXPECT_EQ(web.hostname, "web3.lan.test");
  EXPECT_EQ(web.Roles, 0x1 | 0x40);
  EXPECT_EQ(web.TCPcount, 2);
  EXPECT_EQ(web.TCPports[0], 80);
  EXPECT_EQ(web.TCPports[1], 25);
  EXPECT_EQ(web.SnmpFails, 1);
  const TScanHostRes pc = Stored(kNet + 5);
  EXPECT_TRUE(pc.ADinfo);  // found by its full name in another letter case
  EXPECT_EQ(pc.hostdescr, "Windows 10 Pro");
  EXPECT_FALSE(Stored(kNet + 4).hostOk);
  EXPECT_EQ(Stored(kNet + 4).ip, 0u);  // absent and never stored: no record
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(results.size(), 4u);
  }

  // The router stops answering SNMP: after two scans without an answer its SNMP data is gone.
  probes->SetSnmp(kNet + 2, {});
  Scan(3);
  EXPECT_EQ(Stored(kNet + 2).SnmpFails, 1);
  EXPECT_EQ(Stored(kNet + 2).hostdescr, "Linux box");
  Scan(3);
  const TScanHostRes silent = Stored(kNet + 2);
  EXPECT_EQ(silent.SnmpFails, 2);
  EXPECT_EQ(silent.hostdescr, "");
  EXPECT_EQ(silent.NetInterfaces, -1);
  EXPECT_EQ(silent.Uptime, -1);
  EXPECT_EQ(silent.Roles & 0x80, 0);
  // The UPS is known by its description now: its model is not asked for again.
  EXPECT_EQ(Stored(kNet + 1).hostdescr, "APC Web/SNMP Management Card|UPS Smart-UPS 1500 (33)");
}

TEST_F(ScanFixture, UnknownInactiveAndEmptyRangesStartNothing) {
  AddLan(4, 0, kNet + 9, 7);
  TScanLan inactive;
  inactive.Params.ID = 5;
  inactive.Params.lowIP = kNet + 100;
  inactive.Params.highIP = kNet + 110;
  ASSERT_GE(data->AddLan(inactive, true, true), 0);
  Start();
  // A LAN without a low address is reported at once, its thread count unchanged.
  TScanInfo info = Scan(4);
  EXPECT_EQ(info.ThreadsUsed, 7);
  EXPECT_EQ(probes->Echoes(kNet + 1), 0);
  // Inactive or unknown: the identifier is taken, no scan starts.
  thread->ScanLAN(5);
  EXPECT_EQ(data->CurrLanID(), 5);
  thread->ScanLAN(77);
  EXPECT_EQ(data->CurrLanID(), 77);
  EXPECT_EQ(Scan(4).ThreadsUsed, 7);  // a later request still runs
}

TEST_F(ScanFixture, StopInTheMiddleKeepsTheLastStatisticsAndStopsTheHosts) {
  AddLan(6, kNet + 1, kNet + 1);
  AddLan(7, kNet + 20, kNet + 30);
  probes->hosts[kNet + 1] = {"", true, {}, {}};
  Start();
  TScanInfo first = Scan(6);
  ASSERT_GT(first.Finished, 1.0);

  probes->holdAt = kNet + 22;
  for (std::uint32_t ip = kNet + 20; ip <= kNet + 30; ++ip) probes->hosts[ip] = {"", true, {}, {}};
  std::size_t before = scans.size();
  thread->ScanLAN(7);
  ASSERT_TRUE(probes->WaitHeld());
  thread->StopDiscovery();
  probes->Release();
  std::unique_lock<std::mutex> g(lock);
  ASSERT_TRUE(cv.wait_for(g, 60s, [&] { return scans.size() > before; }));
  const TScanInfo stopped = scans.back().second;
  g.unlock();
  EXPECT_EQ(stopped.Finished, 0);  // never finished: the earlier values (none) stay
  EXPECT_EQ(stopped.TestTime, 0);
  EXPECT_EQ(Stored(kNet + 22).ip, 0u);  // the host being probed is dropped
  EXPECT_EQ(probes->Echoes(kNet + 30), 0);
  EXPECT_FALSE(thread->DiscoveryStarted());
}

// "nmscanoff" while every host thread is blocked in a probe returns at once: the stop only
// makes the threads end after their current host. The probes stay blocked until the test lets
// them go, after the stop has returned; the scan then ends and is reported.
TEST_F(ScanFixture, AStopReturnsWhileTheHostThreadsAreStillBlockedInTheirProbes) {
  AddLan(7, kNet + 20, kNet + 30);
  for (std::uint32_t ip = kNet + 20; ip <= kNet + 30; ++ip) probes->hosts[ip] = {"", true, {}, {}};
  probes->holdAt = kNet + 20;
  Start();
  TDiscoveryScanCommands commands(data, thread);
  thread->ScanLAN(7);
  ASSERT_TRUE(probes->WaitHeld());
  auto stop = std::async(std::launch::async, [&] {
    std::string reply = "unset", memo, log;
    commands.ScanOffRequest(reply, "", memo, log);
    return memo;
  });
  const bool returned = stop.wait_for(20s) == std::future_status::ready;
  probes->Release();  // the probes were held all along: the stop did not wait for them
  ASSERT_TRUE(returned);
  EXPECT_EQ(stop.get(), " Discovery stopped");
  EXPECT_FALSE(thread->DiscoveryStarted());
  std::unique_lock<std::mutex> g(lock);
  ASSERT_TRUE(cv.wait_for(g, 60s, [&] { return !scans.empty(); }));
  EXPECT_EQ(probes->Echoes(kNet + 30), 0);
}

// A LAN removed while it is scanned is not reported: its statistics have nowhere to go.
TEST_F(ScanFixture, ALanRemovedDuringItsScanIsNotReported) {
  AddLan(6, kNet + 1, kNet + 1);
  AddLan(7, kNet + 20, kNet + 22);
  for (std::uint32_t ip = kNet + 20; ip <= kNet + 22; ++ip) probes->hosts[ip] = {"", true, {}, {}};
  probes->holdAt = kNet + 21;
  int asked = 0;  // idle rounds that asked for a LAN, under lock
  thread = std::make_shared<TDiscoveryThread>(data, probes, directory,
                                              TDiscoveryTimers{1ms, 1ms, 1ms, 1ms, 1ms});
  thread->SetLogErrEvent([](const std::string&) {});
  thread->SetNextLANEvent([this, &asked](std::int32_t) {
    std::lock_guard<std::mutex> g(lock);
    ++asked;
    cv.notify_all();
  });
  thread->StartDiscovery();
  thread->ScanLAN(7);
  ASSERT_TRUE(probes->WaitHeld());
  data->RemoveLANbyID(7);
  int before = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    before = asked;
  }
  probes->Release();
  // The next idle round comes only after the scan has ended.
  std::unique_lock<std::mutex> g(lock);
  ASSERT_TRUE(cv.wait_for(g, 60s, [&] { return asked > before; }));
  EXPECT_TRUE(scans.empty());
}

TEST_F(ScanFixture, ScanCommands) {
  AddLan(3, kNet + 1, kNet + 6);
  Start();
  TDiscoveryScanCommands commands(data, thread);
  struct Case {
    const char* params;
    const char* reply;
    const char* memo;
    const char* log;
  } cases[] = {
      {"7\n0", "501\nLAN missed #7", "LAN missed #7", ""},
      {"x7\n0", "501\nInvalid ScanLAN params", "", "Invalid ScanLAN params\r\n"},
      {"-1\n1\nnot an accounts stream", "501\nInvalid ScanLAN params", "",
       "Invalid ScanLAN params\r\n"},
      {"-1\n0", "", "", ""},
      {" 3 \n0", "", "LAN to scan 10.0.0.1-10.0.0.6", ""},
  };
  for (const Case& c : cases) {
    std::string reply = "unset", memo, log;
    commands.ScanLanRequest(reply, c.params, memo, log);
    EXPECT_EQ(reply, c.reply) << c.params;
    EXPECT_EQ(memo, c.memo) << c.params;
    EXPECT_EQ(log, c.log) << c.params;
  }
  // The accounts are loaded before the identifier is read: a malformed one still loads them.
  {
    std::string reply, memo, log;
    commands.ScanLanRequest(
        reply, "x7\n1\n" + test::SnmpV2cAccountStream("from the server", "private"), memo, log);
    EXPECT_EQ(reply, "501\nInvalid ScanLAN params");
    std::lock_guard<std::mutex> g(DiscoveryAccountsLock());
    ASSERT_EQ(GlobalSnmpAccList().Count(), 1);
    EXPECT_EQ(GlobalSnmpAccList().GetAccRec(0).Community, "private");
  }

  std::string reply;
  commands.SubnetsRequest(reply, false);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  commands.SubnetsRequest(reply, true);
  EXPECT_EQ(reply, "200\n10.0.0.0/24%0D%0A");

  std::string memo, log;
  commands.ScanOffRequest(reply, "", memo, log);
  EXPECT_EQ(memo, " Discovery stopped");
  EXPECT_FALSE(thread->DiscoveryStarted());
}

// A text of `size` bytes starting with `head`, its bytes varied so that a cut at the wrong
// place or a mixed-up field shows.
std::string Long(const std::string& head, std::size_t size) {
  std::string text = head;
  while (text.size() < size) text.push_back(static_cast<char>('a' + text.size() % 26));
  return text;
}

// Equality of two long texts, reported by size and first difference rather than in full.
::testing::AssertionResult SameText(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at " << at;
}

// What the stream makes of a stored record: one host section written and read back.
TScanHostRes ThroughStream(const TScanHostRes& stored) {
  TStreamEx stream(std::make_unique<TMemoryStream>());
  stream.EncryptionKey = DiscoveryKey();
  WriteHostResStream(stream, stored);
  stream.Seek(0, platform::soFromBeginning);
  TLanHosts hosts(stored.agent, stored.ip, stored.ip);
  hosts.LoadFromStream(stream);
  EXPECT_EQ(stream.Position(), stream.Size());
  return hosts.Count() == 1 ? hosts.Item(0) : TScanHostRes{};
}

TEST_F(ScanFixture, HugeAndGarbageSnmpAnswersAreBoundedAndTravelIntact) {
  const std::size_t kMax = kMaxHostField;
  const std::string binary = "sys\0descr\xFF\xFE\x81\x8D\x90\r\n\t\x1B[0m"s;
  const std::string apc = Long("APC ", kMax - 5);  // the "|UPS " marker is cut off its model
  struct Case {
    const char* what;
    std::string name, descr, contact, location, uptime, interfaces, upsModel;
    // What the record stores: names, uptime in seconds, interfaces, class bits.
    std::string storedName, storedDescr, storedContact, storedLocation;
    std::int32_t storedUptime, storedInterfaces;
    std::uint32_t storedClass;
  } cases[] = {
      {"texts past the stream's limit", Long("name-", 70000), Long("descr-", 70000),
       Long("contact-", 70000), Long("location-", 70000), "12345600", "3", "", Long("name-", kMax),
       Long("descr-", kMax), Long("contact-", kMax), Long("location-", kMax), 123456, 3, 0},
      {"a UPS model appended at the limit", "", apc, "", "", "100", "1", "Smart-UPS 1500", "",
       apc + "|UPS ", "", "", 1, 1, kClassUps},
      {"binary bytes", "host\x01\xFF.lan", binary, binary + "c", binary + "l", "0", "0", "",
       "host\x01\xFF.lan", binary, binary + "c", binary + "l", 0, 0, 0},
      {"words", "", "Linux box", "", "", "1 day, 10:17:36.00", "eight", "", "", "Linux box", "", "",
       -1, -1, 0},
      {"empty answers", "", "", "", "", "", "", "", "", "", "", "", -1, -1, 0},
      {"negative", "", "Linux box", "", "", "-500", "-8", "", "", "Linux box", "", "", -1, -1, 0},
      {"past 64 bits", "", "Linux box", "", "", "99999999999999999999", "99999999999999999999", "",
       "", "Linux box", "", "", -1, -1, 0},
      // 2^32 ticks make 2^32 / 100 seconds; 2^32 + 8 interfaces must not pass for 8.
      {"past 32 bits", "", "Linux box", "", "", "429496729600", "4294967304", "", "", "Linux box",
       "", "", -1, -1, 0},
      {"the largest that fit", "", "Linux box", "", "", "214748364799", "2147483647", "", "",
       "Linux box", "", "", 2147483647, 2147483647, kClassNetDevice},
      {"bytes after a NUL", "", "Linux box", "", "", "100\0garbage"s, "9\0"s, "", "", "Linux box",
       "", "", -1, -1, 0},
  };
  const std::size_t count = sizeof(cases) / sizeof(cases[0]);
  AddLan(3, kNet + 1, kNet + static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    std::map<std::string, std::string> snmp = {{"1.3.6.1.2.1.1.3.0", c.uptime},
                                               {"1.3.6.1.2.1.2.1.0", c.interfaces},
                                               {"1.3.6.1.2.1.1.1.0", c.descr},
                                               {"1.3.6.1.2.1.1.4.0", c.contact},
                                               {"1.3.6.1.2.1.1.6.0", c.location}};
    if (!c.upsModel.empty()) snmp["1.3.6.1.2.1.33.1.1.2.0"] = c.upsModel;
    probes->hosts[kNet + 1 + static_cast<std::uint32_t>(i)] = {c.name, true, {}, snmp};
  }
  Start();
  Scan(3);
  constexpr std::int32_t kClassBits =
      static_cast<std::int32_t>(kClassNetDevice | kClassPrinter | kClassCamera | kClassUps);
  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const TScanHostRes stored = Stored(kNet + 1 + static_cast<std::uint32_t>(i));
    ASSERT_TRUE(stored.hostOk);
    EXPECT_EQ(stored.Roles & 0x80, 0x80);
    EXPECT_TRUE(SameText(stored.hostname, c.storedName));
    EXPECT_TRUE(SameText(stored.hostdescr, c.storedDescr));
    EXPECT_TRUE(SameText(stored.contact, c.storedContact));
    EXPECT_TRUE(SameText(stored.location, c.storedLocation));
    EXPECT_LE(stored.OS.size(), kMax);
    EXPECT_EQ(stored.Uptime, c.storedUptime);
    EXPECT_EQ(stored.NetInterfaces, c.storedInterfaces);
    EXPECT_EQ(stored.Roles & kClassBits, static_cast<std::int32_t>(c.storedClass));

    TScanHostRes read;
    ASSERT_NO_THROW(read = ThroughStream(stored));
    EXPECT_EQ(read.ip, stored.ip);
    EXPECT_TRUE(SameText(read.hostname, stored.hostname));
    EXPECT_TRUE(SameText(read.hostdescr, stored.hostdescr));
    EXPECT_TRUE(SameText(read.contact, stored.contact));
    EXPECT_TRUE(SameText(read.location, stored.location));
    EXPECT_TRUE(SameText(read.OS, stored.OS));
    EXPECT_EQ(read.Uptime, stored.Uptime);
    EXPECT_EQ(read.NetInterfaces, stored.NetInterfaces);
    EXPECT_EQ(read.Roles, stored.Roles);
  }
}

// The scheduler's side of one host probed on its own: never stopped, no SNMP accounts and no
// directory entries.
class LoneHostOwner : public THostScanOwner {
 public:
  bool ScanAborted() override { return false; }
  TSnmpAccRec GetLastAcceptedSNMP() override { return {}; }
  void SetLastAcceptedSNMP(const TSnmpAccRec&) override {}
  std::vector<TSnmpAccRec> PreparedSnmpAccounts() override { return {}; }
  bool GetHostInfoAD(const std::string&, std::string&) override { return false; }
};

// The credentials learned for an address stay with the machine they were learned on: a scan
// offers them and keeps them in the stored record only while the same machine answers there.
// A reverse lookup that fails says nothing about the machine: the stored name stands.
TEST(HostScan, StoredAccountsStayWithTheMachineTheyWereLearnedOn) {
  const std::uint32_t ip = kNet + 7;
  const platform::TMacAddress probed{2, 0, 0, 0, 0, 7};  // what FakeProbes::Mac reads for it
  struct Case {
    const char* what;
    std::string nameNow;  // "" makes the lookup fail
    platform::TMacAddress storedMac;
    bool sameMachine;
  } cases[] = {
      {"same name and hardware", "pc7.lan.test", probed, true},
      {"same name, hardware not known before", "pc7.lan.test", {}, true},
      {"lookup failed", "", probed, true},
      {"another name", "pc8.lan.test", probed, false},
      {"no name (reverse-zone answer)", "7.0.0.10.in-addr.arpa", probed, false},
      {"same name, other hardware", "pc7.lan.test", {2, 0, 0, 0, 0, 99}, false},
  };
  TScanLANParams lan;
  lan.ifPing = true;
  lan.ifTimeout = 100;
  lan.checkWMI = true;
  for (const Case& c : cases) {
    FakeProbes probes;
    probes.hosts[ip] = {c.nameNow, true, {135}, {}};
    TScanHostRes stored;
    stored.Init();
    stored.agent = 0;
    stored.ip = ip;
    stored.hostOk = true;
    stored.hostname = "pc7.lan.test";
    stored.MAC_addr = c.storedMac;
    stored.WmiAccName = "CORP\\mon";
    stored.WmiAccPswd = "pw7";
    stored.RpcAccName = "CORP\\rpc";
    stored.RpcAccPswd = "pr7";
    TLanHosts hosts(0, ip, ip);
    TScanHostRes res = stored;
    ASSERT_GE(hosts.SetHostRes(res, 45000.0), 0) << c.what;
    LoneHostOwner owner;
    ASSERT_TRUE(ScanOneHost(lan, ip, kNet + 1, res, 45000.1, probes, owner)) << c.what;
    EXPECT_EQ(probes.WmiAccounts(), std::vector<std::string>{c.sameMachine ? "CORP\\mon:pw7" : ":"})
        << c.what;
    ASSERT_GE(hosts.SetHostRes(res, 45000.1), 0) << c.what;
    TScanHostRes after;
    ASSERT_TRUE(hosts.GetHostRes(ip, after)) << c.what;
    if (c.sameMachine) {
      EXPECT_EQ(after.hostname, "pc7.lan.test") << c.what;
      EXPECT_EQ(after.RpcAccName, "CORP\\rpc") << c.what;
      EXPECT_EQ(after.WmiAccName, "CORP\\mon") << c.what;
    } else {
      EXPECT_EQ(after.RpcAccName, "") << c.what;
      EXPECT_EQ(after.WmiAccName, "") << c.what;
    }
  }
}

TEST(ScanCommandsTexts, SubnetErrorsAreEscaped) {
  auto data = std::make_shared<TNetworkDiscovery>();
  auto directory = std::make_shared<TDirectoryTables>(
      [](std::vector<std::string>&, std::string&) { return false; },
      [](std::vector<std::string>&, std::string& error) {
        error = "Search: 0020/0020 No such object\r\nmatched: dc=corp";
        return false;
      },
      [] { return 45000.0; });
  auto thread =
      std::make_shared<TDiscoveryThread>(data, std::make_shared<THostProbes>(), directory);
  TDiscoveryScanCommands commands(data, thread);
  std::string reply, memo, log;
  commands.SubnetsRequest(reply, true);
  EXPECT_EQ(reply, "300\nSearch: 0020/0020 No such object%0D%0Amatched: dc=corp");
  commands.ScanOnRequest(reply, "", memo, log);
  EXPECT_EQ(memo, "0 LANs for discovery");
  EXPECT_FALSE(thread->DiscoveryStarted());
}

}  // namespace
}  // namespace orvik
