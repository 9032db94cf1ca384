// Hardware addresses from the neighbour table, inside a namespace chain made for this program:
// a host on the link is resolved without earlier traffic, an address without a host is not.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/neighbours.h"
#include "support/netns.h"

namespace orvik {
namespace {

std::string MacText(const platform::TMacAddress& mac) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

// The address the link's far end has, as "ip" shows it.
std::string LinkMac(const std::string& ns, const std::string& dev) {
  const std::string cmd = "ip -n " + ns + " -o link show " + dev;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
  }
  const std::size_t at = out.find("link/ether ");
  return at == std::string::npos ? std::string() : out.substr(at + 11, 17);
}

TEST(NeighboursPeer, ResolvesHostsOnTheLink) {
  test::NetChain chain;
  ASSERT_TRUE(chain.Started());
  const std::string expected = LinkMac(chain.Ns("r1"), chain.Ns("r1") + "a");
  ASSERT_EQ(expected.size(), 17u);
  const std::string got = test::RunInNetns(chain.Ns("a"), [] {
    platform::TMacAddress mac{};
    std::string result = platform::NeighbourMac(0xC0000202, mac, 3000) ? MacText(mac) : "none";
    // Nobody holds .77: it stays unknown after its bounded wait.
    result += platform::NeighbourMac(0xC000024D, mac, 300) ? " found" : " none";
    return result;
  });
  EXPECT_EQ(got, expected + " none");
}

}  // namespace
}  // namespace orvik
