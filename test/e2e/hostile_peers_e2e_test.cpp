// Checks of the passive agent against scripted hostile servers on loopback: an LDAP server that
// stops inside a message (at once, or after a late start) or announces a 2 GiB one, a web server
// with an endless body searched for a text, a silent TLS server and an SMTP server that trickles
// lines. Each check ends within its time-out plus a margin, the agent's memory stays within the
// documented bound, and the agent answers other callers meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "checks/net/ldap_check.h"
#include "checks/net/url_requests.h"
#include "support/passive_agent_test.h"
#include "support/proc.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using test::kLoopbackHostPrefix;

constexpr int64_t kMiB = 1 << 20;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

class HostilePeersE2E : public test::PassiveAgentTest {
 protected:
  void SetUp() override {
    // Freed blocks go back at once, so that the agent's resident memory shows what it holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    StartAgent({.Env = {{"ASAN_OPTIONS", options}}});
  }

  // Asks while another request is running: the agent still answers.
  void ExpectAnswersMeanwhile() { EXPECT_EQ(Ask("orvikIdle"), "200\n\n\r"); }

  // Runs the request on its own thread; the reply and the seconds it took.
  struct Timed {
    std::string reply;
    double seconds = 0;
  };
  std::future<Timed> AskAsync(const std::string& request) {
    return std::async(std::launch::async, [this, request] {
      const auto start = Clock::now();
      Timed t;
      t.reply = Ask(request);
      t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return t;
    });
  }
};

std::string LdapRequest(uint16_t port, int timeoutSeconds) {
  return "TEST-LDAP\n127.0.0.1\ncn=admin,dc=test\nsecret\n" + std::to_string(port) + "\n" +
         std::to_string(timeoutSeconds) + "\n0\n0\n3\n0\n";
}

TEST_F(HostilePeersE2E, LdapReplyStalledInsideAMessageEndsWithTheTimeOut) {
  std::atomic<bool> bindSeen{false};
  // A bind response that announces 12 bytes and sends 5 of them, then nothing.
  test::TcpScript server([&](const std::string&) {
    bindSeen = true;
    return test::TcpScript::Answer{{std::string("\x30\x0c\x02\x01\x01\x61\x07", 7)}, false};
  });
  auto check = AskAsync(LdapRequest(server.Port(), 3));
  ASSERT_TRUE(test::WaitUntil([&] { return bindSeen.load(); }, std::chrono::milliseconds(20000)));
  ExpectAnswersMeanwhile();
  const Timed t = check.get();
  EXPECT_LT(t.seconds, 3 + 10);
  // No bind result in time: the server is down for the test.
  EXPECT_EQ(t.reply.rfind(kLoopbackHostPrefix + "200\n2\n", 0), 0u) << t.reply;
}

TEST_F(HostilePeersE2E, LdapReplyBegunLateAndStalledEndsWithTheTimeOut) {
  // A bind result whose first bytes come late (4 s of the 6 s) and the rest only after the
  // time-out: the rest is not waited for, so the bind has no result in time. The rest comes 2 s
  // after the time-out and 2 s before a time-out begun anew with the message would end, so that
  // a busy machine moves neither past it.
  const std::string bound("\x30\x0c\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14);
  test::TcpScript server([&](const std::string&) {
    return test::TcpScript::Answer{{bound.substr(0, 5), bound.substr(5)}, false, 4000, 4000};
  });
  const Timed t = AskAsync(LdapRequest(server.Port(), 6)).get();
  EXPECT_EQ(t.reply.rfind(kLoopbackHostPrefix + "200\n2\n", 0), 0u) << t.reply;
}

TEST_F(HostilePeersE2E, LdapMessageAnnouncingTwoGiBIsRefusedUnread) {
  const int64_t before = StatusKiB(agent.Pid(), "VmRSS");
  // A message of 2 GiB - 1 bytes, then 256 MiB of its contents as fast as they are taken.
  test::TcpFlood server(std::string(kMiB, '\0'), 0, 256 * kMiB, 60,
                        std::string("\x30\x84\x7f\xff\xff\xff", 6), true);
  auto check = AskAsync(LdapRequest(server.Port(), 10));
  ExpectAnswersMeanwhile();
  const Timed t = check.get();
  EXPECT_LT(t.seconds, 10 + 10);
  EXPECT_EQ(t.reply.rfind(kLoopbackHostPrefix + "200\n2\n", 0), 0u) << t.reply;
  // Nothing near the announced size was taken in: at most a message's bound and a margin.
  const int64_t grown = StatusKiB(agent.Pid(), "VmHWM") - before;
  EXPECT_LT(grown * 1024, static_cast<int64_t>(kLdapMaxMessage) + 32 * kMiB) << grown << " KiB";
}

TEST_F(HostilePeersE2E, UrlSearchOnEndlessBodiesHoldsTheAgentsPageBound) {
  const int64_t before = StatusKiB(agent.Pid(), "VmRSS");
  // Text lines without the search text, announced as 2 GiB and sent up to 2 GiB.
  std::string block;
  while (block.size() < static_cast<size_t>(kMiB)) block += "lorem ipsum dolor sit amet\r\n";
  test::TcpFlood server(block, 0, 2048 * kMiB, 180,
                        "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", true);
  std::string request =
      "TEST-URL2\nhttp://127.0.0.1:" + std::to_string(server.Port()) + "/big\n120000";
  for (int line = 3; line <= 26; ++line) {
    request += "\n";
    if (line == 11 || line == 12 || line == 19) request += "0";
    if (line == 18) request += "Needle";
    if (line == 26) request += "0";
  }
  // Three checks at once: two hold a page each, the third waits for a slot.
  std::vector<std::future<Timed>> checks;
  for (int i = 0; i < 3; ++i) checks.push_back(AskAsync(request));
  ASSERT_TRUE(
      test::WaitUntil([&] { return server.Connections() >= 1; }, std::chrono::milliseconds(20000)));
  ExpectAnswersMeanwhile();
  for (auto& check : checks) {
    const Timed t = check.get();
    EXPECT_LT(t.seconds, 120 + 10);
    // The page (cut at the body limit) does not hold the text: status 10.
    EXPECT_EQ(t.reply.rfind(kLoopbackHostPrefix + "200\n10\n", 0), 0u) << t.reply.substr(0, 80);
  }
  const int64_t grown = StatusKiB(agent.Pid(), "VmHWM") - before;
  EXPECT_LT(grown * 1024, static_cast<int64_t>(kUrlLargeBodySlots * kUrlBodyLimit) + 64 * kMiB)
      << grown << " KiB";
}

TEST_F(HostilePeersE2E, CertificateProbeKeepsOneDeadline) {
  // A TLS server that never answers the handshake: the retry comes out of the same time-out.
  test::TcpScript silent([](const std::string&) { return test::TcpScript::Answer{{}, false}; });
  auto check = AskAsync("TEST-Cert\n127.0.0.1\n" + std::to_string(silent.Port()) + "\n8000\n0\n");
  ExpectAnswersMeanwhile();
  Timed t = check.get();
  EXPECT_LT(t.seconds, 8 + 6);
  EXPECT_EQ(t.reply.rfind(kLoopbackHostPrefix + "301\n", 0), 0u) << t.reply;

  // An SMTP server that keeps sending continuation lines, 20 a second, for a minute.
  test::TcpFlood trickle("220-more\r\n", 50, 1200 * 10, 60, "220-hello\r\n");
  t = AskAsync("TEST-Cert\n127.0.0.1\n" + std::to_string(trickle.Port()) + "\n8000\n1\n").get();
  EXPECT_LT(t.seconds, 8 + 6);
  EXPECT_EQ(t.reply.rfind(kLoopbackHostPrefix + "301\n", 0), 0u) << t.reply;
}

}  // namespace
}  // namespace orvik
