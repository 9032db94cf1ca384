// Ping, trace route and DHCP across a chain of network namespaces made for this program:
// a - r1 - r2 - b, with dnsmasq serving DHCP in r1. Each probe runs in a child joined to a.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checks/net/dhcp_class.h"
#include "checks/net/target_host.h"
#include "checks/net/trace_route.h"
#include "checks/net/ping.h"
#include "common/name_resolution.h"
#include "core/handlers.h"
#include "support/netns.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/udp_script.h"

namespace orvik {
namespace {

test::NetChain* Chain = nullptr;

class ChainEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    chain_ = std::make_unique<test::NetChain>();
    if (chain_->Started()) chain_->StartDhcp();
    Chain = chain_.get();
  }
  void TearDown() override {
    Chain = nullptr;
    chain_.reset();
  }

 private:
  std::unique_ptr<test::NetChain> chain_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ChainEnv);

using THandler = void (*)(std::string&, const std::string&, TTestHostRec&);

// The handler's reply from inside namespace a, and "hostOk" as a last line.
std::string InA(THandler handler, const std::string& params) {
  return test::RunInNetns(Chain->Ns("a"), [&] {
    ResetLocalCaches();
    SetFlagReader(nullptr);
    TTestHostRec rec;
    std::string reply;
    handler(reply, params, rec);
    return reply + "\nhostOk=" + (rec.hostOk ? "1" : "0");
  });
}

class NetChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Chain && Chain->Started()) << "the namespace chain could not be made (root?)";
  }
};

TEST_F(NetChainTest, PingsReachTheFarEndAndLoseANonExistentHost) {
  auto lines = test::ReplyLines(InA(HandlePing, "1\n203.0.113.2\n2000\n56\n3\n0\n0\n"));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[2], "3");
  EXPECT_EQ(lines[7], "hostOk=1");
  // Nobody has this address: two probes lost, the deviation is 1.5 times the time-out.
  lines = test::ReplyLines(InA(HandlePing, "1\n198.51.100.99\n300\n56\n2\n0\n0\n"));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "2");
  EXPECT_EQ(lines[2], "0");
  EXPECT_EQ(lines[6], "450");
  EXPECT_EQ(lines[7], "hostOk=0");
}

TEST_F(NetChainTest, TraceRouteThroughTwoRouters) {
  // Fields: host, time-out, highest TTL, size, attempts, MaxHopsIfErr, MaxHopsIfOk.
  auto lines = test::ReplyLines(InA(HandleTrace, "203.0.113.2\n2000\n30\n32\n1\n32\n250\n"));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[2], "0");
  EXPECT_EQ(lines[3], "3");
  EXPECT_EQ(lines[7], "192.0.2.2 %0D%0A198.51.100.2 %0D%0A203.0.113.2 ");
  EXPECT_EQ(lines[8].substr(0, 29), "Hop: 1  IP: 192.0.2.2  Time: ");
  EXPECT_EQ(lines[12], "3");
  EXPECT_EQ(lines[13], "203.0.113.2");
  EXPECT_EQ(lines[15], "hostOk=1");

  // Two hops allowed: the target is not reached, which alone does not fail the trace.
  lines = test::ReplyLines(InA(HandleTrace, "203.0.113.2\n2000\n2\n32\n1\n32\n250\n"));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[2], "1");
  EXPECT_EQ(lines[3], "2");
  EXPECT_EQ(lines[7], "192.0.2.2 %0D%0A198.51.100.2 %0D%0AError: hops limit");
  const std::string notReached = " %0D%0AHop: 3  Error: target not reached within 2 hops";
  ASSERT_GT(lines[8].size(), notReached.size());
  EXPECT_EQ(lines[8].substr(lines[8].size() - notReached.size()), notReached);

  // The reported hop beyond MaxHopsIfOk ends the trace.
  lines = test::ReplyLines(InA(HandleTrace, "203.0.113.2\n2000\n30\n32\n1\n32\n1\n"));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[3], "2");
  EXPECT_EQ(lines[7], "192.0.2.2 %0D%0A198.51.100.2 %0D%0AError: hops limit");
}

TEST_F(NetChainTest, ASilentRouterIsATimedOutHop) {
  ASSERT_TRUE(Chain->Silence("r2"));
  // The other tests need r2 to speak again, whatever happens here.
  struct Unsilence {
    ~Unsilence() { Chain->Silence("r2", false); }
  } unsilence;
  auto lines = test::ReplyLines(InA(HandleTrace, "203.0.113.2\n500\n30\n32\n2\n32\n250\n"));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[2], "1");
  EXPECT_EQ(lines[3], "3");
  EXPECT_EQ(lines[7], "192.0.2.2 %0D%0ATimed out%0D%0A203.0.113.2 ");
  EXPECT_NE(lines[8].find("%0D%0AHop: 2  Error: Request timed out%0D%0A"), std::string::npos);
  EXPECT_EQ(lines[15], "hostOk=1");

  // One unanswered hop is more than allowed: the trace fails there.
  lines = test::ReplyLines(InA(HandleTrace, "203.0.113.2\n500\n30\n32\n1\n1\n250\n"));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], "2");
  EXPECT_EQ(lines[7], "192.0.2.2 %0D%0ATimed out%0D%0AError: hops limit");
  EXPECT_EQ(lines[15], "hostOk=0");
}

// With the group admitted to datagram ICMP sockets, the echo takes that path (its errors come
// through the socket's error queue) and gives the same answers.
TEST_F(NetChainTest, DatagramIcmpSocketsGiveTheSameAnswers) {
  const std::string set = "ip netns exec " + Chain->Ns("a") + " sysctl -qw net.ipv4.ping_group_range=";
  ASSERT_EQ(std::system((set + "'0 2147483647'").c_str()), 0);
  auto ping = test::ReplyLines(InA(HandlePing, "1\n203.0.113.2\n2000\n56\n2\n0\n0\n"));
  auto trace = test::ReplyLines(InA(HandleTrace, "203.0.113.2\n2000\n2\n32\n1\n32\n250\n"));
  EXPECT_EQ(std::system((set + "'1 0'").c_str()), 0);
  ASSERT_EQ(ping.size(), 8u);
  EXPECT_EQ(ping[2], "2");
  ASSERT_EQ(trace.size(), 16u);
  EXPECT_EQ(trace[7], "192.0.2.2 %0D%0A198.51.100.2 %0D%0AError: hops limit");
}

std::string Leases() {
  std::ifstream in(Chain->DhcpDir() + "/leases");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(NetChainTest, DhcpInformRequestReleaseAndNak) {
  // Fields: server, time-out, client address, kind (1 INFORM).
  auto lines = test::ReplyLines(InA(HandleDHCP, "192.0.2.2\n3000\n\n1\n"));
  ASSERT_EQ(lines.size(), 4u) << lines[0];
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 3), " ms");
  EXPECT_EQ(lines[3], "hostOk=1");

  lines = test::ReplyLines(InA(HandleDHCP, "192.0.2.2\n3000\n192.0.2.60\n0\n"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "1");
  // The lease was given back at once.
  EXPECT_TRUE(test::WaitUntil([] { return Leases().find("192.0.2.60") == std::string::npos; },
                              std::chrono::seconds(10)))
      << Leases();

  // An address outside the server's range: a NAK is an answer too, and takes no release.
  lines = test::ReplyLines(InA(HandleDHCP, "192.0.2.2\n3000\n198.51.100.7\n0\n"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "1");

  // No server at that address: nothing comes back.
  lines = test::ReplyLines(InA(HandleDHCP, "192.0.2.1\n1000\n\n1\n"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "2");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "hostOk=0");
}

// A scripted server on port 67 inside namespace a: answers a foreign xid first, then (when
// asked) a reply whose message type is not the first option.
std::string ScriptedDhcp(bool answerProperly) {
  return test::RunInNetns(Chain->Ns("a"), [answerProperly] {
    test::UdpScript server(
        [answerProperly](const std::string& q) {
          std::vector<test::ScriptedDatagram> out;
          if (q.size() < 240) return out;
          std::string r = q.substr(0, 240);
          r[0] = 2;
          std::string foreign = r;
          foreign[7] = static_cast<char>(foreign[7] ^ 1);
          out.push_back({foreign + std::string("\x35\x01\x05\xff", 4), false});
          if (answerProperly) {
            out.push_back({r + std::string("\x36\x04\x7f\x00\x00\x01\x35\x01\x05\xff", 10), false});
          }
          return out;
        },
        67);
    ResetLocalCaches();
    SetFlagReader(nullptr);
    TTestHostRec rec;
    std::string reply;
    HandleDHCP(reply, "127.0.0.1\n1000\n127.0.0.9\n0\n", rec);
    // Let a release reach the script before it goes: awaited after a proper answer, which asks
    // for one, and a moment's chance to come in after the foreign one, which must not.
    test::WaitUntil([&] { return server.Received() >= 2; },
                    std::chrono::milliseconds(answerProperly ? 30000 : 500));
    return reply + "\nreceived=" + std::to_string(server.Received());
  });
}

TEST_F(NetChainTest, DhcpAnswersMustCarryOurXid) {
  auto lines = test::ReplyLines(ScriptedDhcp(false));
  ASSERT_EQ(lines.size(), 4u) << lines[0];
  EXPECT_EQ(lines[1], "8");
  EXPECT_EQ(lines[3], "received=1");
  lines = test::ReplyLines(ScriptedDhcp(true));
  ASSERT_EQ(lines.size(), 4u) << lines[0];
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[3], "received=2");  // the ACK was followed by a release
}

}  // namespace
}  // namespace orvik
