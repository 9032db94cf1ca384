// The trace route texts and the DHCP messages, without a network: hop and error events fed to
// the trace directly, DHCP packets built and answers checked byte by byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "checks/net/dhcp_class.h"
#include "checks/net/target_host.h"
#include "checks/net/trace_route.h"
#include "common/name_resolution.h"
#include "core/handlers.h"
#include "platform/icmp_socket.h"

namespace orvik {
namespace {

sockaddr_storage V4(const char* text) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return s;
}

// TTraceRouteEx with the hop number under the test's control.
struct Trace : TTraceRouteEx {
  void SetHop(int h) { fHop = h; }
  bool Terminated() const { return f_terminated; }
};

TEST(TraceTexts, HopsErrorsSlowestAndLast) {
  Trace t;
  t.RouteHandler(1, V4("192.0.2.2"), 1);
  t.RouteHandler(2, V4("198.51.100.2"), 5);
  t.RouteHandler(3, V4("203.0.113.2"), 2);
  EXPECT_EQ(t.RouteBrief(), "192.0.2.2 \r\n198.51.100.2 \r\n203.0.113.2 \r\n");
  EXPECT_EQ(t.RouteFull().substr(0, 32), "Hop: 1  IP: 192.0.2.2  Time: 1 \r");
  EXPECT_EQ(t.LastHop(), 3);
  EXPECT_EQ(t.TotalTime(), 8);
  EXPECT_EQ(t.MaxTime(), 5);
  EXPECT_EQ(t.SlowestNode().Hop, 2);
  EXPECT_EQ(t.SlowestNode().IP, "198.51.100.2");
  EXPECT_EQ(t.LastRNode().Hop, 3);
  EXPECT_EQ(t.Errors(), 0);

  t.SetHop(4);
  t.ErrorHandler(11010, "Request timed out");
  t.SetHop(5);
  t.ErrorHandler(11050, "General failure");
  EXPECT_EQ(t.Errors(), 2);
  EXPECT_NE(t.RouteFull().find("Hop: 4  Error: Request timed out\r\nHop: 5  Error: General "
                               "failure\r\n"),
            std::string::npos);
  EXPECT_NE(t.RouteBrief().find("Timed out\r\nError\r\n"), std::string::npos);
  EXPECT_FALSE(t.TraceFailed());

  Trace limits;
  limits.MaxHopsIfErr = 2;
  limits.SetHop(3);
  limits.ErrorHandler(11010, "Request timed out");
  EXPECT_TRUE(limits.TraceFailed());
  EXPECT_TRUE(limits.Terminated());
  Trace ok;
  ok.MaxHopsIfOk = 2;
  ok.RouteHandler(2, V4("192.0.2.2"), 0);
  EXPECT_FALSE(ok.Terminated());
  ok.RouteHandler(3, V4("192.0.2.3"), 0);
  EXPECT_TRUE(ok.Terminated());
  // Hops of 0 ms leave the slowest hop empty.
  EXPECT_EQ(ok.SlowestNode().Hop, 0);
  EXPECT_EQ(ok.SlowestNode().IP, "");
}

TEST(TraceHandler, RefusalsAndTheZeroHopTrace) {
  SetFlagReader(nullptr);
  TTestHostRec rec;
  std::string reply;
  HandleTrace(reply, "127.0.0.1\n1000\n30\n32\n1\nx\n250\n", rec);
  EXPECT_EQ(reply, "501\nWrong parameter");
  HandleTrace(reply, "no-such-host.invalid\n1000\n30\n32\n1\n32\n250\n", rec);
  EXPECT_EQ(reply, "301\nUnknown host");
  HandleTrace(reply, "\n1000\n30\n32\n1\n32\n250\n", rec);
  EXPECT_EQ(reply, "301\nUnknown host");
  EXPECT_EQ(rec.NewIP, 0u);
  // A time to live of 256 is 0: nothing is probed.
  HandleTrace(reply, "127.0.0.1\n1000\n256\n32\n1\n32\n250\n", rec);
  if (!platform::IcmpSocketAvailable(AF_INET)) {
    GTEST_SKIP() << "no ICMP socket for this user: " << reply;
  }
  const std::string tail =
      "\n0\nError: hops limit\nHop: 1  Error: target not reached within 0 hops\n0\n\n0\n0\n\n0";
  ASSERT_GT(reply.size(), tail.size());
  EXPECT_EQ(reply.substr(0, 10), "200\n0\n1\n0\n");
  EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
  EXPECT_TRUE(rec.hostOk);
}

TEST(TraceLoopback, TheTargetAnswersAtTheFirstHop) {
  SetFlagReader(nullptr);
  TTestHostRec rec;
  std::string reply;
  HandleTrace(reply, "127.0.0.1\n2000\n30\n32\n1\n32\n250\n", rec);
  if (!platform::IcmpSocketAvailable(AF_INET)) {
    GTEST_SKIP() << "no ICMP socket for this user: " << reply;
  }
  EXPECT_EQ(reply.substr(0, 10), "200\n0\n0\n1\n") << reply;
  EXPECT_NE(reply.find("\n127.0.0.1 \n"), std::string::npos) << reply;
  EXPECT_EQ(rec.NewIP, 2130706433u);
}

// ---------------------------------------------------------------------------------------------
// DHCP

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(DhcpPackets, RequestInformAndReleaseLayout) {
  const TMacAddress mac{0x00, 0x0c, 0x6e, 0x8c, 0xd4, 0x61};
  const uint32_t server = inet_addr("192.0.2.2"), client = inet_addr("192.0.2.60");
  TNetPacket p;
  BuildDhcpPacket(p, kDhcpRequest, 0x01020304, server, client, mac);
  ASSERT_EQ(p.Count, 283);
  std::string b = p.Bytes();
  EXPECT_EQ(b.substr(0, 16), Bytes({1, 1, 6, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.substr(28, 16), Bytes({0, 0x0c, 0x6e, 0x8c, 0xd4, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.substr(236, 4), Bytes({0x63, 0x82, 0x53, 0x63}));
  EXPECT_EQ(b.substr(240, 12), Bytes({53, 1, 3, 61, 7, 1, 0, 0x0c, 0x6e, 0x8c, 0xd4, 0x61}));
  EXPECT_EQ(b.substr(252, 12), Bytes({50, 4, 192, 0, 2, 60, 54, 4, 192, 0, 2, 2}));
  EXPECT_EQ(b.substr(264), Bytes({60, 8}) + "MSFT 5.0" + Bytes({55, 6, 1, 3, 6, 12, 15, 54, 255}));

  BuildDhcpPacket(p, kDhcpRelease, 7, server, client, mac);
  ASSERT_EQ(p.Count, 269);
  b = p.Bytes();
  EXPECT_EQ(b.substr(12, 4), Bytes({192, 0, 2, 60}));
  EXPECT_EQ(b.substr(240, 3), Bytes({53, 1, 7}));
  EXPECT_EQ(b.back(), static_cast<char>(255));

  BuildDhcpPacket(p, kDhcpInform, 7, server, client, mac);
  const std::string name = GetLocalHostName();
  ASSERT_EQ(p.Count, 273 + name.size());
  b = p.Bytes();
  EXPECT_EQ(b.substr(12, 4), Bytes({192, 0, 2, 60}));
  EXPECT_EQ(b.substr(252, 2 + name.size()), Bytes({12, static_cast<int>(name.size())}) + name);
  EXPECT_EQ(b.find(Bytes({54, 4})), std::string::npos);
}

std::string Reply(uint32_t xid, const std::string& options, int op = 2) {
  std::string r(240, '\0');
  r[0] = static_cast<char>(op);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(xid >> (24 - 8 * i));
  r.replace(236, 4, Bytes({0x63, 0x82, 0x53, 0x63}));
  return r + options;
}

TEST(DhcpPackets, AnswersAreMatchedByOpXidAndCookieAndTypedByOption53) {
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
    int type;
  } cases[] = {
      {"ack", Reply(42, Bytes({53, 1, 5, 255})), true, 5},
      {"type after other options", Reply(42, Bytes({0, 61, 2, 9, 9, 54, 4, 1, 2, 3, 4, 53, 1, 6, 255})),
       true, 6},
      {"no type", Reply(42, Bytes({54, 4, 1, 2, 3, 4, 255})), true, 0},
      {"option running past the end", Reply(42, Bytes({54, 40, 1})), true, 0},
      {"type option cut", Reply(42, Bytes({53})), true, 0},
      {"foreign xid", Reply(43, Bytes({53, 1, 5, 255})), false, 0},
      {"a request, not a reply", Reply(42, Bytes({53, 1, 5, 255}), 1), false, 0},
      {"no cookie", Reply(42, "").substr(0, 236), false, 0},
  };
  for (const auto& c : cases) {
    uint8_t type = 99;
    EXPECT_EQ(CheckDhcpReply(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size(), 42,
                             type),
              c.ok)
        << c.what;
    EXPECT_EQ(type, c.type) << c.what;
  }
}

TEST(DhcpPackets, HardwareAddressTexts) {
  TDHCPClass probe("192.0.2.2", 67);
  EXPECT_LT(probe.Xid(), 0xAAAAAAAAu);
  const TMacAddress expected{0x00, 0x0c, 0x6e, 0x8c, 0xd4, 0x61};
  for (const char* text : {"00:0c:6e:8c:d4:61", "00-0C-6E-8C-D4-61"}) {
    ASSERT_TRUE(probe.SetMacAddrs(text)) << text;
    EXPECT_EQ(probe.Mac(), expected) << text;
  }
  EXPECT_TRUE(probe.SetMacAddrs("1:2:3:4:5:6"));
  EXPECT_EQ(probe.Mac(), (TMacAddress{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}));
  EXPECT_FALSE(probe.SetMacAddrs("00:0c:6e:8c:d4:61:77"));
}

TEST(DhcpHandler, MalformedTimeOut) {
  SetFlagReader(nullptr);
  TTestHostRec rec;
  std::string reply;
  HandleDHCP(reply, "192.0.2.2\nx\n\n1\n", rec);
  EXPECT_EQ(reply, "501\nWrong parameter");
  SetFlagReader([](bool, const std::string& key) { return key != "DHCP"; });
  HandleDHCP(reply, "192.0.2.2\n1000\n\n1\n", rec);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  SetFlagReader(nullptr);
}

}  // namespace
}  // namespace orvik
