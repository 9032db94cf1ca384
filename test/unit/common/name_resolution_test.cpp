#include "common/name_resolution.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os_resolver.h"

namespace orvik {
namespace {

using platform::TResolvedAddr;

constexpr int kHostNotFound = 11001;

TResolvedAddr V4(const char* text) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, text, &sin.sin_addr);
  TResolvedAddr a;
  std::memcpy(&a.FAddr, &sin, sizeof sin);
  a.FLen = sizeof sin;
  return a;
}

TResolvedAddr V6(const char* text) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &sin6.sin6_addr);
  TResolvedAddr a;
  std::memcpy(&a.FAddr, &sin6, sizeof sin6);
  a.FLen = sizeof sin6;
  return a;
}

// A resolver with a fixed table of names; it records every forward lookup.
class FakeResolver : public platform::TResolver {
 public:
  struct Call {
    std::string host;
    int family;
  };
  std::map<std::string, std::vector<TResolvedAddr>> names;  // "" is this machine
  std::map<std::string, std::string> reverse;               // address text -> name
  std::string hostName = "fallback-host";
  std::map<std::string, std::string> canonical;  // host name -> fully qualified name
  std::string hostsText;                         // the hosts file
  int v6Failure = EAI_FAIL;                      // what an IPv6 lookup of an unknown name reports
  std::vector<Call> calls;
  int reverseCalls = 0;
  int hostNameCalls = 0;
  // The names looked up and the addresses whose names were asked for ("reverse " and the
  // address), in the order they came; this machine's own addresses are left out.
  std::vector<std::string> order;

  int GetAddrInfo(const std::string& host, const std::string&, int family, int, int,
                  std::vector<TResolvedAddr>& out) override {
    calls.push_back({host, family});
    if (!host.empty()) order.push_back(host);
    out.clear();
    auto it = names.find(host);
    if (it != names.end()) {
      for (const auto& a : it->second) {
        if (family == AF_UNSPEC || a.FAddr.ss_family == family) out.push_back(a);
      }
    }
    if (!out.empty()) return 0;
    return family == AF_INET6 ? v6Failure : EAI_NONAME;
  }
  int GetNameInfo(const sockaddr* addr, socklen_t, int flags, std::string& host) override {
    ++reverseCalls;
    sockaddr_storage ss{};
    std::memcpy(&ss, addr,
                addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    std::string text = SockAddrToStr(ss);
    order.push_back("reverse " + text);
    auto it = reverse.find(text);
    if (it != reverse.end()) {
      host = it->second;
      return 0;
    }
    if (flags & NI_NAMEREQD) return EAI_NONAME;
    host = text;
    return 0;
  }
  std::string HostName() override {
    ++hostNameCalls;
    return hostName;
  }
  std::string CanonicalName(const std::string& host) override {
    auto it = canonical.find(host);
    return it == canonical.end() ? std::string() : it->second;
  }
  std::string HostsFileText() override { return hostsText; }
};

class ZtIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeResolver>();
    fake->names["v4host"] = {V4("192.0.2.10"), V6("2001:db8::10")};
    fake->names["v6only"] = {V6("2001:db8:0:0:1:0:0:1")};
    fake->names["server"] = {V4("192.0.2.20"), V6("2001:db8::20")};
    fake->names[""] = {V4("192.0.2.2")};
    platform::SetResolver(fake);
    ResetLocalCaches();
  }
  void TearDown() override {
    platform::SetResolver(nullptr);
    HostSuffixSwitch = false;
    IPv4OnlyResolver = false;
    SetOwnNameFreshness(std::chrono::milliseconds(0));
    ResetLocalCaches();
  }
  std::shared_ptr<FakeResolver> fake;
};

TEST(ZtIpSuffix, ParseFamilySuffixInBothTextForms) {
  struct Case {
    bool on;
    std::string in;
    int family;
    std::string out;
  };
  const Case cases[] = {
      {true, "server::ipv6", kAfInet6, "server"},
      {true, "server::ipv4", kAfInet, "server"},
      {true, "a::ipv6b::ipv4c", kAfInet, "a::ipv6bc"},    // "::ipv4" wins wherever it stands
      {true, "server::IPV6", kAfUnspec, "server::IPV6"},  // case matters
      {true, "server", kAfUnspec, "server"},
      {false, "server::ipv6", kAfUnspec, "server::ipv6"},
  };
  for (const auto& c : cases) {
    HostSuffixSwitch = c.on;
    std::string narrow = c.in;
    EXPECT_EQ(ParseFamilySuffix(narrow), c.family) << c.in;
    EXPECT_EQ(narrow, c.out) << c.in;
    std::u16string wide(c.in.begin(), c.in.end());
    EXPECT_EQ(ParseFamilySuffix(wide), c.family) << c.in;
    EXPECT_EQ(wide, std::u16string(c.out.begin(), c.out.end())) << c.in;
  }
  HostSuffixSwitch = false;
}

TEST_F(ZtIpTest, SuffixForcesTheFamilyOnlyWhileSwitchedOn) {
  HostSuffixSwitch = true;
  EXPECT_EQ(ResolveHostText("server::ipv6", kAfUnspec), "2001:db8::20");
  ASSERT_EQ(fake->calls.size(), 1u);
  EXPECT_EQ(fake->calls[0].host, "server");
  EXPECT_EQ(fake->calls[0].family, AF_INET6);
  // A suffix overrides the family the caller gives.
  EXPECT_EQ(ResolveHostText("server::ipv4", kAfInet6), "192.0.2.20");

  HostSuffixSwitch = false;
  fake->calls.clear();
  sockaddr_storage addr{};
  EXPECT_EQ(ResolveHost("server::ipv6", addr, kAfUnspec), kHostNotFound);
  ASSERT_FALSE(fake->calls.empty());
  EXPECT_EQ(fake->calls[0].host, "server::ipv6");
}

TEST_F(ZtIpTest, AutomaticFamilyTriesIPv4ThenIPv6) {
  sockaddr_storage addr{};
  ASSERT_EQ(ResolveAddr("v6only", 80, SOCK_STREAM, 0, addr, kAfUnspec), 0);
  EXPECT_EQ(SockAddrToStr(addr), "2001:db8::1:0:0:1");
  ASSERT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(fake->calls[0].family, AF_INET);
  EXPECT_EQ(fake->calls[1].family, AF_INET6);

  // An unknown name reports the error of the IPv4 try, not of the IPv6 one, and leaves the
  // address alone.
  fake->calls.clear();
  sockaddr_storage untouched{};
  untouched.ss_family = 77;
  EXPECT_EQ(ResolveAddr("nosuch", 0, SOCK_STREAM, 0, untouched, kAfUnspec), kHostNotFound);
  EXPECT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(untouched.ss_family, 77);

  // A literal gets its family at once: one lookup.
  fake->calls.clear();
  fake->names["10.0.0.1"] = {V4("10.0.0.1")};
  EXPECT_EQ(ResolveAddr("10.0.0.1", 0, SOCK_STREAM, 0, addr, kAfUnspec), 0);
  ASSERT_EQ(fake->calls.size(), 1u);
  EXPECT_EQ(fake->calls[0].family, AF_INET);
}

TEST_F(ZtIpTest, ForcedIPv6FailsAtOnceWithTheIPv4OnlyResolver) {
  HostSuffixSwitch = true;
  IPv4OnlyResolver = true;
  sockaddr_storage addr{};
  EXPECT_EQ(ResolveHost("server::ipv6", addr, kAfUnspec), 1);
  EXPECT_EQ(ResolveHostText("server::ipv6", kAfUnspec), "");
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(ZtIpTest, ResolveHostTextKeepsLiteralsAndFailsEmpty) {
  EXPECT_EQ(ResolveHostText("10.1.2.3", kAfUnspec), "10.1.2.3");
  EXPECT_EQ(ResolveHostText("2001:DB8::1", kAfUnspec), "2001:DB8::1");
  EXPECT_EQ(ResolveHostText("v4host", kAfUnspec), "192.0.2.10");
  EXPECT_EQ(ResolveHostText("v4host", kAfInet6), "2001:db8::10");
  EXPECT_EQ(ResolveHostText("nosuch", kAfUnspec), "");
  EXPECT_TRUE(fake->calls.size() >= 3u);
}

TEST_F(ZtIpTest, ResolveIPv4) {
  EXPECT_EQ(ResolveIPv4(""), 0xFFFFFFFFu);
  EXPECT_EQ(ResolveIPv4("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(ResolveIPv4("nosuch"), 0xFFFFFFFFu);
  EXPECT_EQ(IPToStr(ResolveIPv4("v4host")), "192.0.2.10");
  EXPECT_EQ(IPToStr(ResolveIPv4("10.20.30.40")), "10.20.30.40");
}

TEST(ZtIpText, AddressTexts) {
  const unsigned char wire[4] = {0x7F, 0x00, 0x00, 0x01};
  uint32_t networkOrder;
  std::memcpy(&networkOrder, wire, 4);
  EXPECT_EQ(IPToStr(networkOrder), "127.0.0.1");
  EXPECT_EQ(HostIPToStr(0x7F000001u), "127.0.0.1");
  EXPECT_EQ(HostIPToStr(0xFFFFFFFFu), "255.255.255.255");

  sockaddr_storage unspec{};
  EXPECT_EQ(SockAddrToStr(unspec), "UNSPEC");

  for (const char* good : {"0.0.0.0", "255.255.255.255", "10.01.2.3"}) {
    EXPECT_TRUE(IsIPv4Literal(good)) << good;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.256", "1..2.3", "1.2.3.4.5", "a.b.c.d",
                          "1234.1.1.1", " 1.2.3.4"}) {
    EXPECT_FALSE(IsIPv4Literal(bad)) << bad;
  }
  EXPECT_TRUE(IsIPv6Literal("::1"));
  EXPECT_TRUE(IsIPv6Literal("fe80::1%lo"));
  EXPECT_FALSE(IsIPv6Literal("1.2.3.4"));
  EXPECT_FALSE(IsIPv6Literal("server"));
}

TEST_F(ZtIpTest, LocalNameIsTheHostNameCachedAndCutAtTheFirstDot) {
  // The name of the first address is another one (a provider's name, or "localhost" on a
  // machine with loopback only): the host name wins.
  fake->reverse["192.0.2.2"] = "ip-192-0-2-2.provider.test";
  fake->hostName = "agent1.example.org";
  EXPECT_EQ(GetLocalHostName(), "agent1");
  EXPECT_EQ(GetLocalHostName(), "agent1");
  EXPECT_EQ(fake->hostNameCalls, 1);

  ResetLocalCaches();
  fake->hostName = "plainname";
  EXPECT_EQ(GetLocalHostName(), "plainname");
  // Without a host name the address's name stands in.
  ResetLocalCaches();
  fake->hostName.clear();
  EXPECT_EQ(GetLocalHostName(), "ip-192-0-2-2");
}

TEST_F(ZtIpTest, OwnMachineNamesAndAddresses) {
  fake->hostName = "Vm";
  fake->canonical["Vm"] = "vm.corp.test";
  fake->reverse["192.0.2.2"] = "ip-192-0-2-2.provider.test";
  fake->names[""] = {V4("192.0.2.2"), V4("198.51.100.7"), V6("2001:db8::7")};
  fake->names["vm.corp.test"] = {V4("127.0.1.1")};
  fake->names["ip-192-0-2-2.provider.test"] = {V6("2001:db8::7")};
  // Its first label leads here too (provider.test on the search list), so it counts as well.
  fake->names["ip-192-0-2-2"] = {V4("198.51.100.7")};
  struct Case {
    const char* host;
    bool own;
  };
  const std::vector<Case> atOnce = {{"vm", true},
                                    {"VM", true},
                                    {"vm.", true},
                                    {"192.0.2.2", true},
                                    {"198.51.100.7", true},
                                    {"2001:DB8:0::7", true},
                                    {"", false},
                                    {"198.51.100.8", false},
                                    {"2001:db8::8", false}};
  for (const Case& c : atOnce) EXPECT_EQ(IsOwnMachineName(c.host), c.own) << c.host;
  for (const auto& call : fake->calls) EXPECT_EQ(call.host, "") << "looked up by name";
  // One reading of the host name serves the calls that follow it within a second.
  EXPECT_EQ(fake->hostNameCalls, 1);
  // Names only DNS gives count once learnt.
  StartOwnNameLearning();
  ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  for (const Case& c : std::vector<Case>{{"vm.corp.test", true},
                                         {"VM.Corp.Test", true},
                                         {"vm.corp.test.", true},
                                         {"vm..", false},
                                         {".", true},
                                         {"192.0.2.2.", true},
                                         {"198.51.100.8.", false},
                                         {"ip-192-0-2-2.provider.test", true},
                                         {"IP-192-0-2-2", true},
                                         {"corp", false},
                                         {"vm.other.test", false},
                                         {"other", false}}) {
    EXPECT_EQ(IsOwnMachineName(c.host), c.own) << c.host;
  }
}

// Names DNS gives that lead to another machine, or nowhere, are not this machine's.
TEST_F(ZtIpTest, LearntNamesMustLeadBackToThisMachine) {
  fake->hostName = "vm";
  fake->canonical["vm"] = "fileserver.corp.test";
  fake->names["fileserver.corp.test"] = {V4("10.9.9.9")};
  fake->reverse["192.0.2.2"] = "gone.provider.test";
  StartOwnNameLearning();
  ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  for (const char* host : {"fileserver.corp.test", "fileserver", "gone.provider.test", "gone"}) {
    EXPECT_FALSE(IsOwnMachineName(host)) << host;
  }
  EXPECT_TRUE(IsOwnMachineName("VM"));
}

// The host name, its first label and a learnt name resolve to this machine's own addresses
// without a lookup of the name.
TEST_F(ZtIpTest, OwnNamesResolveToOwnAddresses) {
  fake->hostName = "vm.corp.test";
  fake->names[""] = {V4("192.0.2.2"), V6("2001:db8::7")};
  fake->names["vm"] = {V4("10.9.9.9")};  // what DNS would say
  fake->reverse["192.0.2.2"] = "ip-192-0-2-2.provider.test";
  fake->names["ip-192-0-2-2.provider.test"] = {V4("192.0.2.2")};
  StartOwnNameLearning();
  ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  fake->calls.clear();
  sockaddr_storage addr{};
  for (const char* own : {"VM", "vm.", "ip-192-0-2-2.provider.test."}) {
    ASSERT_EQ(ResolveAddr(own, 80, SOCK_STREAM, 0, addr, kAfUnspec), 0) << own;
    EXPECT_EQ(SockAddrToStr(addr), "192.0.2.2") << own;
  }
  EXPECT_EQ(ResolveHostText("vm.corp.test", kAfInet6), "2001:db8::7");
  EXPECT_EQ(IPToStr(ResolveIPv4("vm")), "192.0.2.2");
  EXPECT_EQ(IPToStr(ResolveIPv4("ip-192-0-2-2.provider.test")), "192.0.2.2");
  for (const auto& call : fake->calls) EXPECT_EQ(call.host, "") << "looked up by name";
  // Another name is asked for.
  EXPECT_EQ(IPToStr(ResolveIPv4("server")), "192.0.2.20");
}

// The fake resolver behind a lock, for lookups that a learning round makes beside the test's.
class LockedResolver : public platform::TResolver {
 public:
  explicit LockedResolver(std::shared_ptr<FakeResolver> fake) : fake_(std::move(fake)) {}
  int GetAddrInfo(const std::string& host, const std::string& service, int family, int sockType,
                  int flags, std::vector<TResolvedAddr>& out) override {
    if (!host.empty()) std::this_thread::sleep_for(delay.load());
    std::lock_guard<std::mutex> lock(mutex_);
    return fake_->GetAddrInfo(host, service, family, sockType, flags, out);
  }
  int GetNameInfo(const sockaddr* addr, socklen_t len, int flags, std::string& host) override {
    std::this_thread::sleep_for(delay.load());
    std::lock_guard<std::mutex> lock(mutex_);
    return fake_->GetNameInfo(addr, len, flags, host);
  }
  std::string HostName() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return fake_->HostName();
  }
  std::string CanonicalName(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return fake_->CanonicalName(host);
  }
  std::string HostsFileText() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return fake_->HostsFileText();
  }
  void Change(const std::function<void(FakeResolver&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(*fake_);
  }
  // How long each lookup of a name and each reverse lookup takes: the resolver's answer time.
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};

 private:
  std::mutex mutex_;
  std::shared_ptr<FakeResolver> fake_;
};

// Debian's hosts file: the names it gives this machine's addresses are this machine's, decided
// and resolved without a lookup of the name. The fully qualified name on the host name's line
// stands for the interfaces' addresses, as the host name does; the others for the addresses the
// file gives them, and "localhost" for the loopback address also where the file does not name it. A
// first label counts only where the file lists it: "mail" is not the short form of
// "mail.adtracker.test", whatever the search list makes of it. Addresses written with the root's
// dot are decided as written without it.
TEST_F(ZtIpTest, NamesTheHostsFileGivesThisMachineNeedNoLookup) {
  fake->hostName = "vm";
  fake->names[""] = {V4("192.0.2.2"), V6("2001:db8::7"), V4("127.0.0.1")};
  fake->names["vm.example.test"] = {V4("10.9.9.9")};  // what DNS would say
  fake->names["mail"] = {V4("10.12.0.7")};            // "mail.corp.test", through the search list
  fake->names["127.0.0.1"] = {V4("127.0.0.1")};       // a literal as the system gives it
  fake->hostsText =
      "127.0.0.1\tlocalhost\n127.0.1.1\tvm.example.test vm\n\n"
      "# The following lines are desirable for IPv6 capable hosts\n"
      "::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\n"
      "192.0.2.2 web.example.test webby # the interface\n10.9.9.9 fileserver.corp.test\n"
      "#192.0.2.2 commented.test\n127.0.0.1 mail.adtracker.test\n";
  auto locked = std::make_shared<LockedResolver>(fake);
  platform::SetResolver(locked);
  for (const char* host : {"vm.example.test", "VM.Example.Test.", "localhost", "LOCALHOST.",
                           "ip6-localhost", "ip6-loopback.", "web.example.test", "webby", ".",
                           "mail.adtracker.test", "127.0.0.1.", "192.0.2.2.", "2001:db8::7"}) {
    EXPECT_TRUE(IsOwnMachineName(host)) << host;
  }
  struct Case {
    const char* host;
    int family;
    const char* address;
  };
  for (const Case& c : std::vector<Case>{{"localhost", kAfUnspec, "127.0.0.1"},
                                         {"localhost.", kAfInet6, "::1"},
                                         {"ip6-localhost", kAfUnspec, "::1"},
                                         {"vm.example.test.", kAfUnspec, "192.0.2.2"},
                                         {"vm.example.test", kAfInet6, "2001:db8::7"},
                                         {"vm", kAfInet6, "2001:db8::7"},
                                         {"webby", kAfUnspec, "192.0.2.2"},
                                         {"mail.adtracker.test", kAfUnspec, "127.0.0.1"},
                                         {".", kAfUnspec, "192.0.2.2"},
                                         {"127.0.0.1.", kAfUnspec, "127.0.0.1"}}) {
    sockaddr_storage addr{};
    ASSERT_EQ(ResolveAddr(c.host, 80, SOCK_STREAM, 0, addr, c.family), 0) << c.host;
    EXPECT_EQ(SockAddrToStr(addr), c.address) << c.host;
  }
  EXPECT_EQ(IPToStr(ResolveIPv4("vm.example.test")), "192.0.2.2");
  EXPECT_EQ(IPToStr(ResolveIPv4("LocalHost")), "127.0.0.1");
  // Names the hosts file gives other machines, the multicast group, and first labels the file
  // does not list are not this one's.
  for (const char* host : {"fileserver.corp.test", "fileserver", "ip6-allnodes", "web", "mail",
                           "mail.", "ip6", "example"}) {
    EXPECT_FALSE(IsOwnMachineName(host)) << host;
  }
  ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  locked->Change([](FakeResolver& f) {
    for (const auto& call : f.calls) {
      EXPECT_TRUE(call.host.empty() || call.host == "127.0.0.1") << "looked up " << call.host;
    }
    f.calls.clear();
  });
  // A first label the file does not list is looked up like any other host.
  EXPECT_EQ(IPToStr(ResolveIPv4("mail")), "10.12.0.7");
  locked->Change([](FakeResolver& f) {
    // Without a hosts file "localhost" is still the loopback address.
    f.hostsText.clear();
  });
  ResetLocalCaches();
  EXPECT_TRUE(IsOwnMachineName("localhost."));
  EXPECT_EQ(IPToStr(ResolveIPv4("localhost.")), "127.0.0.1");
}

// The host name's own names (the host name, its first label and its fully qualified name, the
// first name of its line that is no loopback name and gives one of this machine's addresses) stand
// for the interfaces' addresses. The loopback's names keep the loopback address though the host
// name shares their line, also where the host name itself is one of them (an unnamed Red
// Hat-family machine's "localhost.localdomain"), and every other alias keeps the address the file
// gives it. A learnt name's first label is this machine only where a lookup of the label itself
// leads here: "other" is other.corp.test through the search list, another machine.
TEST_F(ZtIpTest, OnlyTheHostNamesOwnNamesOnItsLinesStandForTheInterfaces) {
  fake->names[""] = {V4("192.0.2.2"), V6("2001:db8::7")};
  fake->names["other"] = {V4("10.9.9.9")};
  fake->names["gw.example.test"] = {V4("10.99.0.1")};
  auto locked = std::make_shared<LockedResolver>(fake);
  platform::SetResolver(locked);
  struct Reach {
    const char* name;
    const char* address;
    bool own = true;
  };
  struct Case {
    const char* hostName;
    const char* hosts;
    const char* canonical;  // what the system's lookup reports as the host name's canonical name
    std::vector<Reach> reaches;
  };
  const char* const kIface = "192.0.2.2";
  const char* const kRedHat =
      "127.0.0.1 localhost localhost.localdomain localhost4 localhost4.localdomain4\n"
      "::1 localhost localhost.localdomain localhost6 localhost6.localdomain6\n";
  const std::vector<Case> cases = {
      {"vm",
       "127.0.0.1 localhost localhost.localdomain localhost4 localhost4.localdomain4 vm\n",
       "localhost",
       {{"localhost.localdomain", "127.0.0.1"},
        {"localhost4", "127.0.0.1"},
        {"localhost4.localdomain4", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
        {"vm", kIface}}},
      {"vm",
       "127.0.0.1 localhost\n127.0.1.1 vm.example.test vm\n"
       "::1 localhost ip6-localhost ip6-loopback localhost6 localhost6.localdomain6 vm\n",
       "vm.example.test",
       {{"ip6-localhost", "::1"},
        {"ip6-loopback", "::1"},
        {"localhost6.localdomain6", "::1"},
        {"vm.example.test", kIface}}},
      {"vm",
       "::1 localhost ip6-localhost vm\n127.0.1.1 vm.example.test vm\n",
       "localhost",
       {{"ip6-localhost", "::1"}, {"vm.example.test", kIface}}},
      {"vm",
       "127.0.0.1 localhost.localdomain localhost vm\n",
       "localhost.localdomain",
       {{"localhost.localdomain", "127.0.0.1"}, {"localhost", "127.0.0.1"}}},
      {"vm",
       "127.0.0.1 vm.example.test vm localhost.localdomain localhost\n",
       "vm.example.test",
       {{"vm.example.test", kIface}, {"localhost.localdomain", "127.0.0.1"}}},
      {"vm",
       "127.0.1.1 vm.example.test vm vm-alias\n",
       "vm.example.test",
       {{"vm.example.test", kIface}, {"vm", kIface}, {"vm-alias", "127.0.1.1"}}},
      {"vm",
       "127.0.0.1 localhost\n127.0.1.1 other.example.test vm\n",
       "other.example.test",
       {{"other.example.test", kIface}, {"vm", kIface}, {"other", "10.9.9.9", false}}},
      // A stale line ahead of Debian's gives the host name an address of another machine: its
      // first name is no name of this one.
      {"vm",
       "10.99.0.1 gw.example.test vm\n127.0.1.1 vm.example.test vm\n",
       "gw.example.test",
       {{"vm.example.test", kIface}, {"vm", kIface}, {"gw.example.test", "10.99.0.1", false}}},
      {"localhost.localdomain",
       kRedHat,
       "localhost",
       {{"localhost", "127.0.0.1"},
        {"localhost.localdomain", "127.0.0.1"},
        {"localhost4", "127.0.0.1"},
        {".", kIface},
        {"", kIface}}},
      {"localhost",
       "127.0.0.1 localhost\n::1 localhost\n",
       "localhost",
       {{"localhost", "127.0.0.1"}}},
      {"localhost", "", "", {{"localhost", "127.0.0.1"}}},
  };
  for (const Case& c : cases) {
    locked->Change([&c](FakeResolver& f) {
      f.hostName = c.hostName;
      f.hostsText = c.hosts;
      f.canonical = {{c.hostName, c.canonical}};
    });
    ResetLocalCaches();
    StartOwnNameLearning();
    ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
    const std::string where = std::string(c.hostName) + " with\n" + c.hosts + "name ";
    for (const Reach& r : c.reaches) {
      sockaddr_storage addr{};
      ASSERT_EQ(ResolveAddr(r.name, 80, SOCK_STREAM, 0, addr, kAfUnspec), 0) << where << r.name;
      EXPECT_EQ(SockAddrToStr(addr), r.address) << where << r.name;
      // The empty text is no name; each caller decides what it means.
      if (*r.name != '\0') {
        EXPECT_EQ(IsOwnMachineName(r.name), r.own) << where << r.name;
      }
    }
  }
}

// A loopback address's name is never learnt as this machine's, nor is a loopback name that the
// system reports as the host name's canonical name: on a machine whose only address is loopback,
// the name the hosts file gives 127.0.0.1 first ("mail.adtracker.test") does not make "mail" this
// machine, nor does "localhost4.localdomain4" make "localhost4" stand for the interfaces.
TEST_F(ZtIpTest, NoLoopbackNameIsLearntAsThisMachinesName) {
  fake->hostName = "vm";
  fake->names[""] = {V4("127.0.0.1")};
  fake->names["mail"] = {V4("10.12.0.7")};
  fake->reverse["127.0.0.1"] = "mail.adtracker.test";
  fake->canonical["vm"] = "localhost4.localdomain4";
  fake->hostsText = "127.0.0.1 mail.adtracker.test\n127.0.0.1 localhost4.localdomain4 vm\n";
  auto locked = std::make_shared<LockedResolver>(fake);
  platform::SetResolver(locked);
  StartOwnNameLearning();
  ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  for (const char* host : {"mail", "localhost4"}) EXPECT_FALSE(IsOwnMachineName(host)) << host;
  EXPECT_EQ(IPToStr(ResolveIPv4("mail")), "10.12.0.7");
  EXPECT_TRUE(IsOwnMachineName("mail.adtracker.test"));
  // The host name's fully qualified name that only DNS gives is learnt, also when a loopback
  // address is its address.
  locked->Change([](FakeResolver& f) {
    f.canonical["vm"] = "vm.corp.test";
    f.names["vm.corp.test"] = {V4("127.0.1.1")};
  });
  ResetLocalCaches();
  StartOwnNameLearning();
  ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  EXPECT_TRUE(IsOwnMachineName("vm.corp.test"));
  EXPECT_FALSE(IsOwnMachineName("mail"));
}

// The round looks the first labels up only after both names: the host name's fully qualified
// name (here the hosts file's, known at once) and the name of the first address, so that a label's
// lookup delays neither. "vm-rev" leads here and counts; "other" is another machine's.
TEST_F(ZtIpTest, TheRoundLooksTheLabelsUpAfterBothNames) {
  fake->hostName = "vm";
  fake->hostsText = "127.0.0.1 localhost\n127.0.1.1 other.example.test vm\n";
  fake->canonical["vm"] = "other.example.test";
  fake->names["other"] = {V4("10.9.9.9")};  // other.corp.test, through the search list
  fake->reverse["192.0.2.2"] = "vm-rev.corp.test";
  fake->names["vm-rev.corp.test"] = {V4("192.0.2.2")};
  fake->names["vm-rev"] = {V4("192.0.2.2")};
  auto locked = std::make_shared<LockedResolver>(fake);
  platform::SetResolver(locked);
  StartOwnNameLearning();
  ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  locked->Change([](FakeResolver& f) {
    EXPECT_EQ(f.order, (std::vector<std::string>{"reverse 192.0.2.2", "vm-rev.corp.test", "other",
                                                 "vm-rev"}));
  });
  EXPECT_TRUE(IsOwnMachineName("vm-rev.corp.test"));
  EXPECT_TRUE(IsOwnMachineName("vm-rev"));
  EXPECT_TRUE(IsOwnMachineName("other.example.test"));
  EXPECT_FALSE(IsOwnMachineName("other"));
}

// Makes `name` the name of this machine's address 192.0.2.2 (host name "vm"), puts the fake
// behind a lock in place and has the name learnt; null when the round did not end.
std::shared_ptr<LockedResolver> LearnAddressName(const std::shared_ptr<FakeResolver>& fake,
                                                 const std::string& name) {
  fake->hostName = "vm";
  fake->reverse["192.0.2.2"] = name;
  fake->names[name] = {V4("192.0.2.2")};
  auto locked = std::make_shared<LockedResolver>(fake);
  platform::SetResolver(locked);
  StartOwnNameLearning();
  return WaitOwnNameLearning(std::chrono::seconds(10)) ? locked : nullptr;
}

// A learnt name that DNS gives to another machine later stops counting as this machine's for
// the checks that resolve it, without any other name being asked for.
TEST_F(ZtIpTest, ALearntNameThatDnsMovesAwayIsResolvedAgain) {
  const std::string name = "ip-192-0-2-2.provider.test";
  auto locked = LearnAddressName(fake, name);
  ASSERT_TRUE(locked);
  EXPECT_EQ(IPToStr(ResolveIPv4(name)), "192.0.2.2");
  locked->Change([](FakeResolver& f) {
    f.reverse.erase("192.0.2.2");
    f.names["ip-192-0-2-2.provider.test"] = {V4("198.51.100.9")};
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string resolved;
  while (std::chrono::steady_clock::now() < deadline) {
    resolved = IPToStr(ResolveIPv4(name));
    ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
    if (resolved == "198.51.100.9") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(resolved, "198.51.100.9");
}

// A learnt name counts while its confirmation is fresh. Once the window has passed it counts
// only when the round its next ask starts confirms it again: a name that DNS has given to
// another machine meanwhile is that machine's at once, though no ask in between refreshed it.
TEST_F(ZtIpTest, ALearntNameCountsOnlyWhileItsConfirmationIsFresh) {
  constexpr auto kWindow = std::chrono::milliseconds(200);
  SetOwnNameFreshness(kWindow);
  auto locked = LearnAddressName(fake, "vm.corp.test");
  ASSERT_TRUE(locked);
  auto lookups = [&locked] {
    size_t n = 0;
    locked->Change([&n](FakeResolver& f) {
      n = std::count_if(f.calls.begin(), f.calls.end(),
                        [](const FakeResolver::Call& c) { return c.host == "vm.corp.test"; });
    });
    return n;
  };

  // Due while DNS still agrees: the round of the ask confirms it.
  std::this_thread::sleep_for(2 * kWindow);
  const size_t before = lookups();
  EXPECT_TRUE(IsOwnMachineName("vm.corp.test"));
  EXPECT_GT(lookups(), before);

  // DNS gives the name to another machine; the reverse name of the address stays.
  locked->Change([](FakeResolver& f) { f.names["vm.corp.test"] = {V4("10.9.9.9")}; });
  std::this_thread::sleep_for(2 * kWindow);
  EXPECT_FALSE(IsOwnMachineName("vm.corp.test."));
  EXPECT_FALSE(IsOwnMachineName("VM.Corp.Test"));
  EXPECT_EQ(IPToStr(ResolveIPv4("vm.corp.test")), "10.9.9.9");
  EXPECT_TRUE(IsOwnMachineName("vm"));
}

// A resolver that takes its time: a learnt name keeps counting while every lookup of it confirms
// it, though each answer comes later than the freshness window is long.
TEST_F(ZtIpTest, ALearntNameKeepsCountingWhileASlowResolverConfirmsIt) {
  constexpr auto kWindow = std::chrono::milliseconds(200);
  SetOwnNameFreshness(kWindow);
  auto locked = LearnAddressName(fake, "vm.corp.test");
  ASSERT_TRUE(locked);
  locked->delay = 3 * kWindow / 2;
  for (int ask = 0; ask < 3; ++ask) {
    std::this_thread::sleep_for(2 * kWindow);
    EXPECT_TRUE(IsOwnMachineName("vm.corp.test")) << "ask " << ask;
  }
  locked->delay = std::chrono::milliseconds(0);
  EXPECT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
}

// A resolver whose lookups of names wait until released; the empty host and reverse lookups
// answer at once.
class HangingResolver : public platform::TResolver {
 public:
  int GetAddrInfo(const std::string& host, const std::string&, int family, int, int,
                  std::vector<TResolvedAddr>& out) override {
    out.clear();
    if (!host.empty()) {
      Hang();
      return EAI_AGAIN;
    }
    if (family == AF_INET6) return EAI_NONAME;
    out.push_back(V4("192.0.2.2"));
    return 0;
  }
  int GetNameInfo(const sockaddr*, socklen_t, int, std::string&) override { return EAI_NONAME; }
  std::string HostName() override { return "vm"; }
  std::string CanonicalName(const std::string&) override {
    Hang();
    return {};
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitHanging() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return hanging_ > 0; });
  }

 private:
  void Hang() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++hanging_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int hanging_ = 0;
  bool released_ = false;
};

TEST(ZtIpLearning, NoCallerWaitsForTheLearningLookups) {
  auto hanging = std::make_shared<HangingResolver>();
  platform::SetResolver(hanging);
  ResetLocalCaches();
  StartOwnNameLearning();
  ASSERT_TRUE(hanging->WaitHanging());
  // The round hangs in the resolver; the rule answers at once all the same.
  EXPECT_TRUE(IsOwnMachineName("vm"));
  EXPECT_TRUE(IsOwnMachineName("192.0.2.2"));
  EXPECT_FALSE(IsOwnMachineName("vm.corp.test"));
  EXPECT_FALSE(IsOwnMachineName("other"));
  EXPECT_EQ(IPToStr(ResolveIPv4("VM")), "192.0.2.2");
  EXPECT_FALSE(WaitOwnNameLearning(std::chrono::milliseconds(0)));
  hanging->Release();
  EXPECT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  platform::SetResolver(nullptr);
  ResetLocalCaches();
}

// A learnt name that is due while the round that would confirm it hangs in the resolver is
// another machine's once the round has had its wait; later asks do not wait for it again, and
// the host name counts at once throughout.
TEST(ZtIpLearning, ADueNameIsAnotherMachinesWhileItsRoundHangs) {
  SetOwnNameFreshness(std::chrono::milliseconds(200));
  auto fake = std::make_shared<FakeResolver>();
  fake->names[""] = {V4("192.0.2.2")};
  ResetLocalCaches();
  ASSERT_TRUE(LearnAddressName(fake, "vm.corp.test"));
  EXPECT_TRUE(IsOwnMachineName("vm.corp.test"));
  ASSERT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));

  auto hanging = std::make_shared<HangingResolver>();
  platform::SetResolver(hanging);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(IsOwnMachineName("vm.corp.test"));
  EXPECT_TRUE(hanging->WaitHanging());
  EXPECT_FALSE(IsOwnMachineName("vm.corp.test"));
  EXPECT_TRUE(IsOwnMachineName("vm"));
  EXPECT_TRUE(IsOwnMachineName("vm."));
  hanging->Release();
  EXPECT_TRUE(WaitOwnNameLearning(std::chrono::seconds(10)));
  platform::SetResolver(nullptr);
  SetOwnNameFreshness(std::chrono::milliseconds(0));
  ResetLocalCaches();
}

TEST_F(ZtIpTest, LocalAddressIsCachedAndFallsBackToLoopback) {
  EXPECT_EQ(IPToStr(GetLocalIP()), "192.0.2.2");
  fake->names[""] = {V4("192.0.2.99")};
  EXPECT_EQ(IPToStr(GetLocalIP()), "192.0.2.2") << "reused within 500 ms";
  fake->names.erase("");
  EXPECT_EQ(IPToStr(GetLocalAddress()), "127.0.0.1");
}

TEST(ZtIpSystem, RealResolverOnLoopback) {
  platform::SetResolver(nullptr);
  sockaddr_storage addr{};
  ASSERT_EQ(ResolveAddr("localhost", 1055, SOCK_STREAM, 0, addr, kAfUnspec), 0);
  EXPECT_EQ(SockAddrToStr(addr), "127.0.0.1");
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port), 1055);

  ASSERT_EQ(ResolveAddr("::1", 22, SOCK_STREAM, 0, addr, kAfUnspec), 0);
  EXPECT_EQ(addr.ss_family, AF_INET6);
  EXPECT_EQ(SockAddrToStr(addr), "::1");
  EXPECT_EQ(ResolveHostText("127.0.0.1", kAfUnspec), "127.0.0.1");
  EXPECT_EQ(ResolveHostText("localhost", kAfInet), "127.0.0.1");
  EXPECT_EQ(IPToStr(ResolveIPv4("localhost")), "127.0.0.1");
  EXPECT_EQ(ReverseLookup("127.0.0.1", kAfUnspec), "localhost");
  EXPECT_EQ(ResolveHostText("name.invalid", kAfUnspec), "");
  EXPECT_EQ(ReverseLookup("name.invalid", kAfUnspec), "name.invalid");

  char self[256] = {};
  ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
  std::string expected(self);
  ResetLocalCaches();
  std::string local = GetLocalHostName();
  EXPECT_FALSE(local.empty());
  EXPECT_EQ(local.find('.'), std::string::npos);
  EXPECT_EQ(local, expected.substr(0, expected.find('.')))
      << "this machine's addresses have no names of their own here";
  EXPECT_NE(GetLocalIP(), 0u);
}

TEST(ZtIpSystem, IPv4OnlyResolverRefusesIPv6) {
  UseIPv4OnlyResolver();
  sockaddr_storage addr{};
  EXPECT_NE(ResolveAddr("::1", 0, SOCK_STREAM, 0, addr, kAfUnspec), 0);
  ASSERT_EQ(ResolveAddr("localhost", 7, SOCK_DGRAM, 0, addr, kAfUnspec), 0);
  EXPECT_EQ(SockAddrToStr(addr), "127.0.0.1");
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port), 7);
  EXPECT_EQ(ReverseLookup("127.0.0.1", kAfUnspec), "localhost");
  platform::SetResolver(nullptr);
  IPv4OnlyResolver = false;
}

}  // namespace
}  // namespace orvik
