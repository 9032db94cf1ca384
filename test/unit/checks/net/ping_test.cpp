// ICMP echo and the ping series: which packets count as our answer, the series' stop rules and
// statistics, and real echoes to 127.0.0.1 and ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "checks/net/icmp.h"
#include "checks/net/ping.h"
#include "core/answer_watch.h"
#include "core/handlers.h"
#include "platform/icmp_socket.h"
#include "support/reply_lines.h"

namespace orvik {
namespace {

using platform::MatchIcmpAnswer;

sockaddr_storage V4(const char* text) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return s;
}

sockaddr_storage V6(const char* text) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in6&>(s);
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return s;
}

std::string IpHeader(const char* src, const char* dst, int proto) {
  std::string h(20, '\0');
  h[0] = 0x45;
  h[9] = static_cast<char>(proto);
  inet_pton(AF_INET, src, &h[12]);
  inet_pton(AF_INET, dst, &h[16]);
  return h;
}

std::string Icmp(int type, int code, uint16_t id, uint16_t seq) {
  return std::string{static_cast<char>(type), static_cast<char>(code), 0, 0,
                     static_cast<char>(id >> 8), static_cast<char>(id & 0xFF),
                     static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF)};
}

int Match4(const std::string& packet, const char* from) {
  return MatchIcmpAnswer(reinterpret_cast<const unsigned char*>(packet.data()),
                         static_cast<int>(packet.size()), true, AF_INET, V4("192.0.2.9"),
                         V4(from), 0x1234, 0x0042, true);
}

TEST(IcmpMatch, OnlyOurEchoOrAnErrorQuotingItCounts) {
  const std::string request = IpHeader("192.0.2.1", "192.0.2.9", 1) + Icmp(8, 0, 0x1234, 0x42);
  struct Case {
    const char* what;
    std::string packet;
    const char* from;
    int status;
  } cases[] = {
      {"reply", IpHeader("192.0.2.9", "192.0.2.1", 1) + Icmp(0, 0, 0x1234, 0x42) + "data",
       "192.0.2.9", 0},
      {"reply from another host", IpHeader("192.0.2.8", "192.0.2.1", 1) + Icmp(0, 0, 0x1234, 0x42),
       "192.0.2.8", -1},
      {"another identifier", IpHeader("192.0.2.9", "192.0.2.1", 1) + Icmp(0, 0, 0x1235, 0x42),
       "192.0.2.9", -1},
      {"another sequence", IpHeader("192.0.2.9", "192.0.2.1", 1) + Icmp(0, 0, 0x1234, 0x43),
       "192.0.2.9", -1},
      {"our own request seen on loopback", request, "192.0.2.9", -1},
      {"ttl expired", IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(11, 0, 0, 0) + request,
       "198.51.100.1", 11013},
      {"reassembly expired", IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(11, 1, 0, 0) + request,
       "198.51.100.1", 11014},
      {"host unreachable", IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(3, 1, 0, 0) + request,
       "198.51.100.1", 11003},
      {"net unreachable", IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(3, 0, 0, 0) + request,
       "198.51.100.1", 11002},
      {"fragmentation needed", IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(3, 4, 0, 0) + request,
       "198.51.100.1", 11009},
      {"error quoting someone else's echo",
       IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(11, 0, 0, 0) +
           IpHeader("192.0.2.1", "192.0.2.9", 1) + Icmp(8, 0, 0x9999, 0x42),
       "198.51.100.1", -1},
      {"error quoting a packet to another target",
       IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(11, 0, 0, 0) +
           IpHeader("192.0.2.1", "192.0.2.7", 1) + Icmp(8, 0, 0x1234, 0x42),
       "198.51.100.1", -1},
      {"error quoting UDP", IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(3, 3, 0, 0) +
                                IpHeader("192.0.2.1", "192.0.2.9", 17) + Icmp(8, 0, 0x1234, 0x42),
       "198.51.100.1", -1},
      {"error cut short", IpHeader("198.51.100.1", "192.0.2.1", 1) + Icmp(11, 0, 0, 0) +
                              request.substr(0, 24),
       "198.51.100.1", -1},
      {"header length beyond the packet", std::string("\x4f") + std::string(30, '\0'), "192.0.2.9",
       -1},
      {"empty", "", "192.0.2.9", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Match4(c.packet, c.from), c.status) << c.what;

  // ICMPv6 comes without the IP header.
  std::string v6request(40, '\0');
  v6request[6] = 58;
  inet_pton(AF_INET6, "2001:db8::9", &v6request[24]);
  v6request += Icmp(128, 0, 7, 8);
  auto match6 = [](const std::string& p, const char* from) {
    return MatchIcmpAnswer(reinterpret_cast<const unsigned char*>(p.data()),
                           static_cast<int>(p.size()), false, AF_INET6, V6("2001:db8::9"), V6(from),
                           7, 8, true);
  };
  EXPECT_EQ(match6(Icmp(129, 0, 7, 8), "2001:db8::9"), 0);
  EXPECT_EQ(match6(Icmp(129, 0, 7, 9), "2001:db8::9"), -1);
  EXPECT_EQ(match6(Icmp(3, 0, 0, 0) + v6request, "2001:db8::1"), 11013);
  EXPECT_EQ(match6(Icmp(1, 4, 0, 0) + v6request, "2001:db8::1"), 11005);
  EXPECT_EQ(match6(Icmp(1, 3, 0, 0) + v6request.substr(0, 47), "2001:db8::1"), -1);
}

TEST(IcmpEcho, StatusTexts) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {{0, "Success"},
               {11001, "Buffer too small"},
               {11010, "Request timed out"},
               {11013, "TTL expired in transit"},
               {11020, "IP sepc MTU change"},
               {11022, "IP unload"},
               {11050, "General failure"},
               {11255, "IP pending"},
               {11023, "Unknown Error"},
               {1, "Unknown Error"}};
  for (const auto& c : cases) EXPECT_EQ(IcmpStatusText(c.code), c.text) << c.code;
}

// ---------------------------------------------------------------------------------------------
// The series

TEST(PingStatistics, AveragesAndDeviationRules) {
  struct Case {
    int sent;
    std::vector<int> times;
    int timeout;
    const char* reply;
  } cases[] = {
      {0, {}, 1000, "200\n0\n0\n0\n0\n0\n-1"},
      {1, {12}, 1000, "200\n1\n1\n12\n12\n12\n-1"},
      {4, {}, 1000, "200\n4\n0\n0\n0\n0\n1500"},
      {2, {7}, 333, "200\n2\n1\n7\n7\n7\n500"},  // round(499.5) is 500
      {2, {10, 13}, 1000, "200\n2\n2\n10\n13\n11\n2"},
      {3, {5, 5, 5}, 1000, "200\n3\n3\n5\n5\n5\n0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PingStatistics(c.sent, c.times, c.timeout), c.reply) << c.sent;
  }
}

TEST(PingSeries, StopRulesEndTheSeriesEarly) {
  struct Case {
    const char* mode;
    std::vector<bool> answers;
    int sent, answered;
  } cases[] = {
      {"1", {false, true, false, true}, 4, 2},
      {"2", {false, false, true, true}, 3, 1},
      {"2", {true, true, true, true}, 1, 1},
      {"3", {true, true, false, true}, 3, 2},
      {"3", {false, true, true, true}, 1, 0},
  };
  for (const auto& c : cases) {
    TPingIpmiRec rec;
    rec.mode = c.mode;
    rec.host = "127.0.0.1";
    rec.Retries = 4;
    rec.PingDelay = 0;
    size_t next = 0;
    rec.Probe = [&](const sockaddr_storage&) { return c.answers.at(next++); };
    std::string reply;
    int answered = -1;
    ASSERT_TRUE(rec.RunPing(reply, answered));
    auto lines = test::ReplyLines(reply);
    EXPECT_EQ(lines.at(1), std::to_string(c.sent)) << c.mode;
    EXPECT_EQ(answered, c.answered) << c.mode;
    EXPECT_EQ(next, static_cast<size_t>(c.sent)) << c.mode;
  }
}

// A series ends before its next probe once its caller has gone; nobody reads its statistics.
TEST(PingSeries, ASeriesEndsOnceItsCallerHasGone) {
  struct Flag : TAnswerWatch {
    bool Gone() const override { return gone; }
    bool gone = false;
  } watch;
  TPingIpmiRec rec;
  rec.mode = "1";
  rec.host = "127.0.0.1";
  rec.Retries = 1000;
  rec.PingDelay = 0;
  int probes = 0;
  rec.Probe = [&](const sockaddr_storage&) {
    watch.gone = ++probes == 3;
    return true;
  };
  const TAnswerWatchScope scope(&watch);
  std::string reply;
  int answered = -1;
  EXPECT_FALSE(rec.RunPing(reply, answered));
  EXPECT_EQ(reply, "301\nRequest ended: its caller has gone");
  EXPECT_EQ(probes, 3);
}

TEST(PingSeries, AnswersSlowerThanTheTimeOutAreLost) {
  TPingIpmiRec rec;
  rec.host = "127.0.0.1";
  rec.TimeOut = 20;
  rec.Retries = 1;
  rec.Probe = [](const sockaddr_storage&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return true;
  };
  std::string reply;
  int answered = -1;
  ASSERT_TRUE(rec.RunPing(reply, answered));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(reply, "200\n1\n0\n0\n0\n0\n-1");
}

TEST(PingHandler, FieldsAndRefusals) {
  SetFlagReader(nullptr);
  struct Case {
    std::string params, reply;
  } cases[] = {
      {"1\n127.0.0.1\nx\n32\n1\n", "501\nWrong parameter"},
      {"1\n127.0.0.1\n1000\n32\n1\nx\n", "501\nWrong parameter"},
      // The pause is read only after a sixth LF: without it "x" is never looked at.
      {"1\n127.0.0.1\n1000\n32\n0\n0\nx", "200\n0\n0\n0\n0\n0\n-1"},
      {"1\n127.0.0.1\n1000\n32\n0\n0\nx\n", "501\nWrong parameter"},
      {"1\n\n1000\n32\n1\n", "301\nunknown host"},
      {"1\nno-such-host.invalid\n1000\n32\n1\n", "301\nunknown host"},
      {"1\n127.0.0.1\n1000\n32\n0", "200\n0\n0\n0\n0\n0\n-1"},
  };
  for (const auto& c : cases) {
    TTestHostRec rec;
    std::string reply;
    HandlePing(reply, c.params, rec);
    EXPECT_EQ(reply, c.reply) << c.params;
  }
  SetFlagReader([](bool, const std::string& key) { return key != "Ping"; });
  TTestHostRec rec;
  std::string reply;
  HandlePing(reply, "1\n127.0.0.1\n1000\n32\n1\n", rec);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  SetFlagReader(nullptr);
}

// Real echoes: as root through a raw socket, otherwise through a datagram ICMP socket where the
// system admits the group; without either the echo fails with 11050.
TEST(PingLoopback, EchoesToIPv4AndIPv6Loopback) {
  if (!platform::IcmpSocketAvailable(AF_INET)) {
    EXPECT_EQ(IcmpEcho(V4("127.0.0.1"), 255, 32, 1000, 0), 11050u);
    GTEST_SKIP() << "no ICMP socket for this user (needs root or ping_group_range)";
  }
  EXPECT_EQ(IcmpEcho(V4("127.0.0.1"), 255, 32, 2000, 0), 0u);
  EXPECT_EQ(IcmpEcho(V4("127.0.0.1"), 255, 0, 2000, 0), 0u);  // no data at all
  EXPECT_EQ(IcmpEcho(V4("127.0.0.1"), 255, 1400, 2000, platform::kIpFlagDontFragment), 0u);
  EXPECT_EQ(IcmpEcho4(htonl(INADDR_LOOPBACK), 64, 56, 2000, 0), 0u);
  EXPECT_EQ(IcmpEcho(V6("::1"), 255, 32, 2000, 0), 0u);
  EXPECT_EQ(IcmpEcho(V4("127.0.0.1"), 255, 70000, 2000, 0), 11011u);

  SetFlagReader(nullptr);
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    TTestHostRec rec;
    std::string reply;
    HandlePing(reply, std::string("1\n") + host + "\n2000\n32\n3\n0\n0\n", rec);
    auto lines = test::ReplyLines(reply);
    ASSERT_EQ(lines.size(), 7u) << reply;
    EXPECT_EQ(lines[0], "200") << host;
    EXPECT_EQ(lines[1], "3") << host;
    EXPECT_EQ(lines[2], "3") << host;
    EXPECT_TRUE(rec.hostOk) << host;
  }
  // Many echoes at once do not take each other's answers.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      if (IcmpEcho(V4("127.0.0.1"), 255, 16, 3000, 0) == 0) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

}  // namespace
}  // namespace orvik
