// The DNS, NTP and RADIUS tests against real servers on loopback: dnsmasq, chronyd and
// freeradius, each started once for this program by its script in scripts/peers/.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checks/net/dnslib.h"
#include "checks/net/radius_lib.h"
#include "checks/net/sntplib.h"
#include "core/handlers.h"
#include "core/request_text.h"
#include "checks/net/net_util.h"
#include "support/peer_daemon.h"
#include "support/peer_daemon_env.h"
#include "support/reply_lines.h"

namespace orvik {
namespace {

test::PeerDaemon* Dns = nullptr;
test::PeerDaemon* Ntp = nullptr;
test::PeerDaemon* Radius = nullptr;

const auto* const kDnsEnv = ::testing::AddGlobalTestEnvironment(
    new test::PeerDaemonEnvironment(&Dns, "dnsmasq", SOCK_DGRAM));
const auto* const kNtpEnv = ::testing::AddGlobalTestEnvironment(
    new test::PeerDaemonEnvironment(&Ntp, "chronyd", SOCK_DGRAM));
const auto* const kRadiusEnv = ::testing::AddGlobalTestEnvironment(
    new test::PeerDaemonEnvironment(&Radius, "freeradius", SOCK_DGRAM));

// The answer section's IPv4 addresses of an A query's answer (names compressed to the
// question, as dnsmasq sends them).
std::vector<std::string> AnswerAddresses(const std::string& m) {
  std::vector<std::string> out;
  size_t at = 12;
  while (at < m.size() && m[at] != 0) at += static_cast<unsigned char>(m[at]) + 1;
  at += 5;
  const int count = static_cast<unsigned char>(m[6]) << 8 | static_cast<unsigned char>(m[7]);
  for (int i = 0; i < count && at + 12 <= m.size(); ++i) {
    const size_t rdlen = static_cast<unsigned char>(m[at + 10]) << 8 |
                         static_cast<unsigned char>(m[at + 11]);
    if (rdlen == 4 && at + 16 <= m.size()) {
      std::string a;
      for (int b = 0; b < 4; ++b) {
        a += (b ? "." : "") + std::to_string(static_cast<unsigned char>(m[at + 12 + b]));
      }
      out.push_back(a);
    }
    at += 12 + rdlen;
  }
  return out;
}

TEST(DnsAgainstDnsmasq, AnswersOverUdpAndTcp) {
  ASSERT_TRUE(Dns && Dns->Started()) << "dnsmasq did not start";
  for (bool tcp : {false, true}) {
    std::string reply, error;
    int r = DnsQuery("twin.orvik.test", "127.0.0.1", Dns->Port(), 1, tcp, true, 2, reply, error);
    ASSERT_GT(r, 12) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(static_cast<size_t>(r), reply.size());
    EXPECT_EQ(reply[3] & 0x0F, 0) << "rcode";
    auto addresses = AnswerAddresses(reply);
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.11", "192.0.2.12"})) << tcp;
  }
  // An unknown name: the server's NXDOMAIN goes back as it came.
  std::string reply, error;
  int r = DnsQuery("nothing.orvik.test", "127.0.0.1", Dns->Port(), 1, false, true, 2, reply, error);
  ASSERT_GT(r, 0);
  EXPECT_EQ(reply[3] & 0x0F, 3);
}

TEST(DnsAgainstDnsmasq, HandlerReplyLines) {
  ASSERT_TRUE(Dns && Dns->Started());
  SetFlagReader(nullptr);
  TTestHostRec rec;
  std::string reply;
  HandleDNS(reply,
            "-\n127.0.0.1\n" + std::to_string(Dns->Port()) + "\n1\n2000\n1\n1\nprobe.orvik.test\n",
            rec);
  auto lines = test::ReplyLines(reply);
  ASSERT_EQ(lines.size(), 5u) << reply;
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[2], "");
  const std::string raw = HexUnescape(lines[4]);
  EXPECT_EQ(std::to_string(raw.size()), lines[1]);
  EXPECT_EQ(AnswerAddresses(raw), std::vector<std::string>{"192.0.2.10"});
  EXPECT_TRUE(rec.hostOk);
  EXPECT_EQ(rec.NewIP, 2130706433u);
}

TEST(NtpAgainstChrony, ServerTimeIsNearTheAgentsTime) {
  ASSERT_TRUE(Ntp && Ntp->Started()) << "chronyd did not start";
  SetFlagReader(nullptr);
  TTestHostRec rec;
  std::string reply;
  HandleNTP(reply, "127.0.0.1\n" + std::to_string(Ntp->Port()) + "\n2\n2\n", rec);
  auto lines = test::ReplyLines(reply);
  ASSERT_EQ(lines.size(), 5u) << reply;
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], "48");
  // chronyd serves this machine's clock: the two stamps lie within a few seconds.
  double server = 0;
  std::string error;
  ASSERT_EQ(SntpQuery("127.0.0.1", Ntp->Port(), 2, 2, server, error), 48) << error;
  EXPECT_NEAR((server - UtcNowDateTime()) * 86400.0, 0.0, 5.0);
  EXPECT_TRUE(rec.hostOk);
}

TEST(RadiusAgainstFreeradius, AcceptRejectAndChallenge) {
  ASSERT_TRUE(Radius && Radius->Started()) << "freeradius did not start";
  struct Case {
    const char* user;
    const char* password;
    const char* secret;
    int result;
  } cases[] = {
      {"monuser", "monPass1", "testing123", 2},
      {"monuser", "wrongPass", "testing123", 3},
      {"chaluser", "chalPass1", "testing123", 11},
      // A password longer than one block.
      {"nobody", "a-password-of-more-than-16-bytes", "testing123", 3},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(RadiusAccessTest("127.0.0.1", Radius->Port(), 3, c.user, c.password, c.secret, error),
              c.result)
        << c.user << " " << error;
  }
  // With another secret the server reads a wrong password and rejects, but its answer's
  // authenticator does not verify with our secret.
  SetFlagReader(nullptr);
  TTestHostRec rec;
  std::string reply;
  HandleRADIUS(reply,
               "127.0.0.1\n" + std::to_string(Radius->Port()) + "\n1\nmonuser\nmonPass1\nwrong\n",
               rec);
  auto lines = test::ReplyLines(reply);
  ASSERT_EQ(lines.size(), 4u) << reply;
  EXPECT_EQ(lines[1], "-201");
  EXPECT_EQ(lines[2], "incorrect reply packet");
  EXPECT_TRUE(rec.hostOk);
}

}  // namespace
}  // namespace orvik
