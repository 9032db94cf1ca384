#include "checks/net/tools8.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/zt_ip.h"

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
  for (std::string host : {std::string(), std::string("localhost"), std::string("\\\\")}) {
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

}  // namespace
}  // namespace orvik
