// Trace route over IPv6 through the active agent: this test process, its test server and the
// agent run in namespace a of the namespace chain (scripts/peers/netchain), whose two routers
// forward IPv6 between a (fd00:a::1) and b (fd00:b::2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/active_agent_test.h"
#include "support/netns.h"
#include "support/reply_lines.h"

using namespace orvik;
using namespace orvik::test;

namespace {

const char* const kPassword = "e2e-Trace6!1";
const char* const kAgent = "e2e-trace6";

// Makes the chain, then moves this process into its namespace a (before any thread starts), so
// that the test server and the agent share a's loopback. The chain's names are deleted at the
// end; the namespace lives on with this process.
class ChainEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    chain_ = std::make_unique<NetChain>();
    ASSERT_TRUE(chain_->Started()) << "the namespace chain could not be made (root?)";
    const int fd = open(("/var/run/netns/" + chain_->Ns("a")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    Ready = true;
  }
  void TearDown() override { chain_.reset(); }

  static inline bool Ready = false;

 private:
  std::unique_ptr<NetChain> chain_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ChainEnvironment);

class TraceRoute6E2E : public ActiveAgentTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ChainEnvironment::Ready);
    StartAgent(kAgent, kPassword);
  }
};

// Fields: host, time-out, highest TTL, size, attempts, MaxHopsIfErr, MaxHopsIfOk.
TEST_F(TraceRoute6E2E, HopsOfAnIpv6TargetThreeHopsAway) {
  std::vector<std::string> lines =
      ReplyLines(RunTest(1, "TEST-Trace", "fd00:b::2\n2000\n30\n32\n1\n32\n250\n"));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], "0") << "not failed";
  EXPECT_EQ(lines[2], "0") << "no errors";
  EXPECT_EQ(lines[3], "3") << "last hop";
  EXPECT_EQ(lines[7], "fd00:a::2 %0D%0Afd00:12::2 %0D%0Afd00:b::2 ");
  EXPECT_EQ(lines[8].substr(0, 29), "Hop: 1  IP: fd00:a::2  Time: ");
  EXPECT_NE(lines[8].find("%0D%0AHop: 2  IP: fd00:12::2  Time: "), std::string::npos);
  EXPECT_NE(lines[8].find("%0D%0AHop: 3  IP: fd00:b::2  Time: "), std::string::npos);
  EXPECT_EQ(lines[12], "3");
  EXPECT_EQ(lines[13], "fd00:b::2");

  // Two hops allowed: the routers answer, the target is not reached.
  lines = ReplyLines(RunTest(2, "TEST-Trace", "fd00:b::2\n2000\n2\n32\n1\n32\n250\n"));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[3], "2");
  EXPECT_EQ(lines[7], "fd00:a::2 %0D%0Afd00:12::2 %0D%0AError: hops limit");
}

}  // namespace
