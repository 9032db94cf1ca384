#include "checks/net/target_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <memory>
#include <vector>

#include "common/name_resolution.h"
#include "platform/os_resolver.h"

namespace orvik {
namespace {

TEST(ResolveTargetHost, CleansTextAndGivesHostOrderAddress) {
  struct Case {
    std::string in;
    std::string text;
    uint32_t address;
  } cases[] = {
      {"10.1.2.3", "", 167838211u},
      {"10.1.2.3:8080", "", 167838211u},
      {"\\\\10.1.2.3", "", 167838211u},
      {"127.0.0.1::ipv4", "", 2130706433u},
      {"fe80::1", "fe80::1", 0},
      {"::1", "::1", 0},
      {"no-such-host.invalid", "no-such-host.invalid", 0},
      {"no-such-host.invalid:25", "no-such-host.invalid", 0},
      {"no-such-host.invalid::ipv6", "no-such-host.invalid", 0},
      {"\\\\no-such-host.invalid", "no-such-host.invalid", 0},
  };
  for (const auto& c : cases) {
    std::string host = c.in;
    EXPECT_EQ(ResolveTargetHost(host), c.address) << c.in;
    EXPECT_EQ(host, c.text) << c.in;
  }
}

TEST(ResolveTargetHost, EmptyAndLocalhostBecomeTheLocalMachine) {
  for (std::string host :
       {std::string(), std::string("localhost"), std::string("localhost."), std::string("\\\\")}) {
    uint32_t address = ResolveTargetHost(host);
    EXPECT_EQ(host, GetLocalHostName());
    EXPECT_EQ(address, ntohl(GetLocalIP()));
  }
}

TEST(ResolveTargetHost, NamesAreLookedUpAndKept) {
  // "localhost" in capitals is not the local-machine word: it goes to the resolver.
  std::string host = "LOCALHOST";
  uint32_t address = ResolveTargetHost(host);
  EXPECT_EQ(host, "LOCALHOST");
  EXPECT_EQ(address, 2130706433u);
  // The all-ones address is no literal for the classic converter; the lookup fails on it too.
  host = "255.255.255.255";
  EXPECT_EQ(ResolveTargetHost(host), 0u);
}

// Names of a made-up network: db01 has an IPv4 and an IPv6 address, v6host only IPv6.
class FakeResolver : public platform::TResolver {
 public:
  int GetAddrInfo(const std::string& host, const std::string&, int family, int, int,
                  std::vector<platform::TResolvedAddr>& out) override {
    asked.push_back(host);
    if (host == "db01" && family != AF_INET6) {
      platform::TResolvedAddr a;
      auto* sin = reinterpret_cast<sockaddr_in*>(&a.FAddr);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(0x0A000005);
      a.FLen = sizeof(sockaddr_in);
      out.push_back(a);
      return 0;
    }
    return EAI_NONAME;
  }
  int GetNameInfo(const sockaddr*, socklen_t, int, std::string&) override { return EAI_NONAME; }
  std::string HostName() override { return "fakehost"; }
  std::vector<std::string> asked;
};

TEST(ResolveTargetHost, NamesGoToTheResolverWithoutPortOrFamilySuffix) {
  auto fake = std::make_shared<FakeResolver>();
  platform::SetResolver(fake);
  struct Case {
    std::string in, text;
    uint32_t address;
  } cases[] = {
      {"db01", "db01", 167772165u},       {"db01:1433", "db01", 167772165u},
      {"db01::ipv6", "db01", 167772165u}, {"\\\\db01", "db01", 167772165u},
      {"v6host", "v6host", 0},            {"v6host::ipv4", "v6host", 0},
  };
  for (const auto& c : cases) {
    std::string host = c.in;
    EXPECT_EQ(ResolveTargetHost(host), c.address) << c.in;
    EXPECT_EQ(host, c.text) << c.in;
  }
  // Literals never reach the resolver.
  fake->asked.clear();
  std::string literal = "10.1.2.3:80";
  EXPECT_EQ(ResolveTargetHost(literal), 167838211u);
  EXPECT_TRUE(fake->asked.empty());
  platform::SetResolver(nullptr);
}

}  // namespace
}  // namespace orvik
