// The TCP, UDP, DNS, NTP and RADIUS probes and the syslog sender against scripted peers on
// loopback: message layout, answer checks, and the handlers' reply lines.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "checks/net/dnslib.h"
#include "checks/net/net_util.h"
#include "checks/net/radius_lib.h"
#include "checks/net/sntplib.h"
#include "checks/net/syslog_send.h"
#include "checks/net/tcp_udp_checks.h"
#include "common/dates.h"
#include "common/name_resolution.h"
#include "core/handlers.h"
#include "core/request_text.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"
#include "support/udp_script.h"

namespace orvik {
namespace {

using test::ScriptedDatagram;
using test::TcpScript;
using test::UdpScript;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

bool IsDecimal(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string Call(void (*handler)(std::string&, const std::string&, TTestHostRec&),
                const std::string& params, TTestHostRec* rec = nullptr) {
  TTestHostRec local;
  std::string reply;
  handler(reply, params, rec ? *rec : local);
  return reply;
}

class FlagsOn : public ::testing::Test {
 protected:
  void SetUp() override { SetFlagReader(nullptr); }
  void TearDown() override { SetFlagReader(nullptr); }
};

// ---------------------------------------------------------------------------------------------
// Parameter checks common to the handlers

TEST_F(FlagsOn, DisabledTestsAndMalformedFieldsAreRefusedBeforeAnythingIsSent) {
  using H = void (*)(std::string&, const std::string&, TTestHostRec&);
  struct Case {
    H handler;
    std::string params;
    const char* reply;
  } cases[] = {
      {HandleTCP, "host\nx\n1000\n\n0\n", "501\nWrong parameter"},
      {HandleTCP, "\n80\n1000\n\n0\n", "301\nunknown host"},
      {HandleUDP, "host\n7\n1000\n0\ndata\n0\n", "501\nWrong parameter"},
      {HandleUDP, "host\n7\n1000\n-1\ndata\n0\n", "501\nWrong parameter"},
      {HandleUDP, "host\n7\n1000\n1\n\n0\n", "501\nWrong parameter"},
      {HandleUDP, "host\n7\n1.5\n1\ndata\n0\n", "501\nWrong parameter"},
      {HandleUDP, "\n7\n1000\n1\ndata\n0\n", "301\nunknown host"},
      {HandleDNS, "\nns\n53\n0\n999\n1\n1\nname\n", "501\nWrong parameter"},
      {HandleDNS, "\nns\n0\n0\n1000\n1\n1\nname\n", "501\nWrong parameter"},
      {HandleDNS, "\n\n53\n0\n1000\n1\n1\nname\n", "501\nWrong parameter"},
      {HandleDNS, "\nns\n53\n0\n1000\n1\nA\nname\n", "501\nWrong parameter"},
      {HandleNTP, "host\n123\n0\n1\n", "501\nWrong parameter"},
      {HandleNTP, "host\n123\n1\n0\n", "501\nWrong parameter"},
      {HandleNTP, "host\nntp\n1\n1\n", "501\nWrong parameter"},
      {HandleRADIUS, "srv\n1812\n0\nu\np\ns\n", "501\nWrong parameter"},
      {HandleRADIUS, "\n1812\n1\nu\np\ns\n", "501\nWrong parameter"},
      {HandleRADIUS, "srv\n1812\n1\n" + std::string(254, 'u') + "\np\ns\n", "501\nWrong parameter"},
  };
  for (const auto& c : cases) {
    TTestHostRec rec;
    EXPECT_EQ(Call(c.handler, c.params, &rec), c.reply) << c.params;
    EXPECT_EQ(rec.NewIP, 0u);
    EXPECT_TRUE(rec.Fhost.empty());
  }
  // A DNS name too long for the query buffer: 64 labels of 63 bytes.
  std::string name;
  for (int i = 0; i < 64; ++i) name += std::string(63, 'a') + ".";
  name.pop_back();
  EXPECT_EQ(Call(HandleDNS, "\nns\n53\n0\n1000\n1\n1\n" + name + "\n"), "501\nWrong parameter");

  std::string asked;
  SetFlagReader([&](bool action, const std::string& key) {
    EXPECT_FALSE(action);
    asked += key + ",";
    return false;
  });
  for (auto h : {HandleTCP, HandleUDP, HandleDNS, HandleNTP, HandleRADIUS}) {
    EXPECT_EQ(Call(h, "x\n"), "600\noperation is not allowed");
  }
  EXPECT_EQ(asked, "TCP,UDP,DNS,NTP,RADIUS,");
}

// ---------------------------------------------------------------------------------------------
// TCP and UDP tests

TEST_F(FlagsOn, TcpReadsOneAnswerAndReportsItEscaped) {
  TcpScript peer([](const std::string& req) {
    return TcpScript::Answer{{"got " + req + "\r\n"}, false};
  });
  const std::string port = std::to_string(peer.Port());
  TTestHostRec rec;
  auto lines = test::ReplyLines(Call(HandleTCP, "127.0.0.1\n" + port + "\n2000\nhello%0D%0A\n100\n", &rec));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_TRUE(IsDecimal(lines[1]));
  EXPECT_EQ(lines[2], "got hello%0D%0A%0D%0A");
  EXPECT_EQ(rec.NewIP, 2130706433u);
  EXPECT_TRUE(rec.hostOk);

  // Nothing to read: a made connection is the answer.
  lines = test::ReplyLines(Call(HandleTCP, "127.0.0.1\n" + port + "\n2000\n\n0\n"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[2], "");
}

TEST_F(FlagsOn, TcpFailuresGiveTheRoutineTextAndCode) {
  TcpScript silent([](const std::string&) { return TcpScript::Answer{{}, false}; });
  TcpScript closing([](const std::string&) { return TcpScript::Answer{{}, true}; });
  TTestHostRec rec;
  EXPECT_EQ(Call(HandleTCP,
                "127.0.0.1\n" + std::to_string(silent.Port()) + "\n300\nping\n10\n", &rec),
            "301\nTimeout\n0");
  EXPECT_TRUE(rec.hostOk);  // a time-out still names an answering host
  EXPECT_EQ(Call(HandleTCP, "127.0.0.1\n" + std::to_string(closing.Port()) + "\n2000\nx\n10\n"),
            "301\n\n0");
  rec = {};
  EXPECT_EQ(Call(HandleTCP, "no-such-host.invalid\n80\n300\n\n0\n", &rec),
            "301\nCannot resolve server name to IP address\n-2");
  EXPECT_FALSE(rec.hostOk);
  EXPECT_EQ(rec.Fhost, "no-such-host.invalid");
}

TEST_F(FlagsOn, UdpTakesTheAnswerOnlyFromThePeerItAsked) {
  UdpScript echo([](const std::string& req) {
    return std::vector<ScriptedDatagram>{{"stranger", true}, {"echo:" + req + "\n", false}};
  });
  const std::string port = std::to_string(echo.Port());
  TTestHostRec rec;
  auto lines = test::ReplyLines(Call(HandleUDP, "127.0.0.1\n" + port + "\n1000\n1\nabc\n100\n", &rec));
  ASSERT_EQ(lines.size(), 3u) << lines[0];
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[2], "echo:abc%0A");
  EXPECT_TRUE(rec.hostOk);
}

TEST_F(FlagsOn, UdpRetriesEachAttemptAndReportsTheLastFailure) {
  UdpScript onlyStranger([](const std::string&) {
    return std::vector<ScriptedDatagram>{{"stranger", true}};
  });
  TTestHostRec rec;
  EXPECT_EQ(Call(HandleUDP,
                "127.0.0.1\n" + std::to_string(onlyStranger.Port()) + "\n400\n3\nq\n10\n", &rec),
            "301\nTimeout\n0");
  EXPECT_EQ(onlyStranger.Received(), 3);
  EXPECT_TRUE(rec.hostOk);

  rec = {};
  EXPECT_EQ(Call(HandleUDP, "no-such-host.invalid\n7\n1000\n3\nq\n10\n", &rec),
            "301\nCannot resolve server name to IP address\n-2");
  EXPECT_FALSE(rec.hostOk);
}

// ---------------------------------------------------------------------------------------------
// DNS

TEST(DnsQuery, NamesAndMessagesAreLaidOutByteForByte) {
  struct Case {
    std::string name, encoded;
  } cases[] = {
      {"ns1.corp.lan", Bytes({3, 'n', 's', '1', 4, 'c', 'o', 'r', 'p', 3, 'l', 'a', 'n', 0})},
      {"", Bytes({0, 0})},
      {"a.b.", Bytes({1, 'a', 1, 'b', 0, 0})},
      {".a", Bytes({0, 1, 'a', 0})},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(EncodeDnsName(c.name, out)) << c.name;
    EXPECT_EQ(out, c.encoded) << c.name;
  }
  std::string out = "kept";
  EXPECT_FALSE(EncodeDnsName(std::string(256, 'x'), out));
  EXPECT_EQ(out, "kept");

  std::string udp, tcp;
  ASSERT_TRUE(BuildDnsQuery("a.b", 0xBEEF, 15, true, false, udp));
  EXPECT_EQ(udp, Bytes({0xBE, 0xEF, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 15, 0, 1}));
  ASSERT_TRUE(BuildDnsQuery("a.b", 0xBEEF, 15, false, true, tcp));
  EXPECT_EQ(tcp.substr(0, 6), Bytes({0, 21, 0xBE, 0xEF, 0, 0}));
  EXPECT_EQ(tcp.size(), 23u);

  // The query buffer holds 4097 bytes: a name of 4081 encoded bytes fits UDP but not TCP.
  std::string name;
  while (name.size() + 64 < 4079) name += std::string(63, 'n') + ".";
  name += std::string(4079 - name.size(), 'm');
  ASSERT_TRUE(EncodeDnsName(name, out));
  ASSERT_EQ(out.size(), 4081u);
  EXPECT_TRUE(BuildDnsQuery(name, 1, 1, true, false, udp));
  EXPECT_EQ(udp.size(), 4097u);
  EXPECT_FALSE(BuildDnsQuery(name, 1, 1, true, true, tcp));
}

// An answer to a query: its ID, the answer flags and the question echoed.
std::string DnsAnswerTo(const std::string& query, size_t extra = 0) {
  std::string a = query;
  a[2] = static_cast<char>(0x81);
  a[3] = static_cast<char>(0x80);
  return a + std::string(extra, 'z');
}

TEST(DnsQuery, UdpAnswersCountOnlyWithTheQueryIdFromTheServer) {
  UdpScript server([](const std::string& q) {
    std::string wrongId = DnsAnswerTo(q);
    wrongId[0] = static_cast<char>(~wrongId[0]);
    return std::vector<ScriptedDatagram>{
        {wrongId, false}, {DnsAnswerTo(q, 1), true}, {"\x01", false}, {DnsAnswerTo(q), false}};
  });
  std::string reply, error;
  int r = DnsQuery("a.test", "127.0.0.1", server.Port(), 1, false, true, 2, reply, error);
  EXPECT_EQ(r, static_cast<int>(server.LastRequest().size()));
  EXPECT_EQ(reply, DnsAnswerTo(server.LastRequest()));
  EXPECT_EQ(error, "");
  EXPECT_EQ(server.LastRequest()[2], 1);  // RD

  UdpScript forger([](const std::string& q) {
    std::string wrongId = DnsAnswerTo(q);
    wrongId[1] = static_cast<char>(wrongId[1] ^ 1);
    return std::vector<ScriptedDatagram>{{wrongId, false}, {DnsAnswerTo(q), true}};
  });
  r = DnsQuery("a.test", "127.0.0.1", forger.Port(), 1, false, false, 1, reply, error);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(error, "Timeout");
  EXPECT_EQ(reply, "");
}

TEST(DnsQuery, TcpReadsTheWholeAnnouncedMessage) {
  auto framed = [](const std::string& body) {
    return Bytes({static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) +
           body;
  };
  // 60 bytes on the wire with the prefix, sent in three pieces, after a message with another ID.
  TcpScript server([&](const std::string& q) {
    std::string body = DnsAnswerTo(q.substr(2));
    body += std::string(58 - body.size(), 'x');
    std::string other = body;
    other[0] = static_cast<char>(~other[0]);
    std::string wire = framed(body);
    return TcpScript::Answer{{framed(other), wire.substr(0, 1), wire.substr(1, 20), wire.substr(21)},
                             false};
  });
  std::string reply, error;
  int r = DnsQuery("a.test", "127.0.0.1", server.Port(), 1, true, true, 2, reply, error);
  EXPECT_EQ(r, 58) << error;
  EXPECT_EQ(reply.size(), 58u);

  TcpScript huge([&](const std::string& q) {
    return TcpScript::Answer{{framed(DnsAnswerTo(q.substr(2), 4096))}, false};
  });
  r = DnsQuery("a.test", "127.0.0.1", huge.Port(), 1, true, true, 2, reply, error);
  EXPECT_EQ(r, -5);
  EXPECT_FALSE(error.empty());

  TcpScript cut([&](const std::string& q) {
    return TcpScript::Answer{{framed(DnsAnswerTo(q.substr(2))).substr(0, 10)}, true};
  });
  r = DnsQuery("a.test", "127.0.0.1", cut.Port(), 1, true, true, 2, reply, error);
  EXPECT_EQ(r, -5);
}

TEST_F(FlagsOn, DnsReplyCarriesResultTextTimeAndTheHexEscapedAnswer) {
  UdpScript server([](const std::string& q) {
    return std::vector<ScriptedDatagram>{{DnsAnswerTo(q), false}};
  });
  TTestHostRec rec;
  std::string reply = Call(
      HandleDNS, "x\n127.0.0.1\n" + std::to_string(server.Port()) + "\n0\n1500\n0\n16\nt.test\n",
      &rec);
  auto lines = test::ReplyLines(reply);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], std::to_string(server.LastRequest().size()));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[4], HexEscape(DnsAnswerTo(server.LastRequest())));
  EXPECT_EQ(server.LastRequest()[2], 0);  // no RD
  EXPECT_EQ(server.LastRequest().substr(server.LastRequest().size() - 4), Bytes({0, 16, 0, 1}));
  EXPECT_TRUE(rec.hostOk);

  UdpScript silent([](const std::string&) { return std::vector<ScriptedDatagram>{}; });
  rec = {};
  lines = test::ReplyLines(Call(HandleDNS,
                    "x\n127.0.0.1\n" + std::to_string(silent.Port()) + "\n0\n1999\n1\n1\nt\n",
                    &rec));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[2], "Timeout");
  EXPECT_GE(std::stoll(lines[3]), 950);  // 1999 ms waits one whole second
  EXPECT_LT(std::stoll(lines[3]), 1900);
  EXPECT_EQ(lines[4], "");
  EXPECT_FALSE(rec.hostOk);
  EXPECT_EQ(rec.NewIP, 2130706433u);
}

// ---------------------------------------------------------------------------------------------
// NTP

TEST(Sntp, TimestampsBecomeDateTimesAcrossTheEras) {
  struct Case {
    uint32_t seconds, fraction;
    const char* stamp;
    double extraSeconds;
  } cases[] = {
      {3913056000u, 0, "01012024000000", 0},
      {3913056000u, 0x80000000u, "01012024000000", 0.5},
      {3913056000u, 0xFFFFFFFFu, "01012024000001", 1.0},
      {0x80000000u, 0, "20011968031408", 0},
      // Below 2^31: the era after 2036-02-07 06:28:16.
      {0, 1, "07022036062816", 0},
      {1000000000u, 0, "16102067081456", 0},
  };
  for (const auto& c : cases) {
    double t = NtpToDateTime(c.seconds, c.fraction);
    EXPECT_EQ(DateTimeToStamp(t), c.stamp) << c.seconds;
    double whole = NtpToDateTime(c.seconds, 0);
    EXPECT_NEAR((t - whole) * 86400.0, c.extraSeconds, 1e-4) << c.seconds;
  }
}

std::string SntpAnswer(const std::string& request, int li, bool zeroTime) {
  std::string a(48, '\0');
  a[0] = static_cast<char>(li << 6 | 4 << 3 | 4);
  a.replace(24, 8, request.substr(40, 8));
  if (!zeroTime) a.replace(40, 8, Bytes({0xE9, 0x3C, 0x7F, 0x00, 0x80, 0, 0, 0}));
  return a;
}

TEST(Sntp, AnswersAreCheckedBeforeTheirTimeIsTaken) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
    int result;
    const char* text;
  } cases[] = {
      {"sound", [](const std::string& q) { return SntpAnswer(q, 0, false); }, 48, ""},
      {"40 bytes", [](const std::string& q) { return SntpAnswer(q, 0, false).substr(0, 40); },
       -101, "incorrect reply packet"},
      {"another request's answer",
       [](const std::string& q) {
         std::string a = SntpAnswer(q, 0, false);
         a[30] = static_cast<char>(a[30] ^ 0x40);
         return a;
       },
       -101, "incorrect reply packet"},
      {"leap 3", [](const std::string& q) { return SntpAnswer(q, 3, false); }, -100,
       "server's clock not synchronized"},
      {"zero time", [](const std::string& q) { return SntpAnswer(q, 0, true); }, -100,
       "server's clock not synchronized"},
  };
  for (const auto& c : cases) {
    UdpScript server([&](const std::string& q) {
      return std::vector<ScriptedDatagram>{{c.answer(q), false}};
    });
    double t = 0;
    std::string error;
    EXPECT_EQ(SntpQuery("127.0.0.1", server.Port(), 1, 3, t, error), c.result) << c.what;
    EXPECT_EQ(error, c.text) << c.what;
    EXPECT_EQ(server.Received(), 1) << c.what;
    const std::string q = server.LastRequest();
    ASSERT_EQ(q.size(), 48u);
    EXPECT_EQ(q[0], 0x0B);
    EXPECT_NE(q.substr(40, 8), std::string(8, '\0'));
    if (c.result > 0) {
      EXPECT_EQ(DateTimeToStamp(t), "01012024000000");
    }
  }
}

TEST_F(FlagsOn, NtpRetriesLostAnswersAndReportsBothTimes) {
  UdpScript silent([](const std::string&) { return std::vector<ScriptedDatagram>{}; });
  TTestHostRec rec;
  auto lines =
      test::ReplyLines(Call(HandleNTP, "127.0.0.1\n" + std::to_string(silent.Port()) + "\n1\n2\n", &rec));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[4], "30121899000000");
  EXPECT_EQ(silent.Received(), 2);
  EXPECT_FALSE(rec.hostOk);

  UdpScript server([](const std::string& q) {
    return std::vector<ScriptedDatagram>{{SntpAnswer(q, 0, false), false}};
  });
  const std::string before = DateTimeToStamp(UtcNowDateTime());
  lines = test::ReplyLines(Call(HandleNTP, "127.0.0.1\n" + std::to_string(server.Port()) + "\n1\n1\n", &rec));
  const std::string after = DateTimeToStamp(UtcNowDateTime());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "48");
  EXPECT_TRUE(lines[3] == before || lines[3] == after) << lines[3];
  EXPECT_EQ(lines[4], "01012024000000");
  EXPECT_TRUE(rec.hostOk);

  lines = test::ReplyLines(Call(HandleNTP, "no-such-host.invalid\n123\n1\n3\n", &rec));
  EXPECT_EQ(lines[1], "-2");
  EXPECT_FALSE(rec.hostOk);
}

// ---------------------------------------------------------------------------------------------
// RADIUS

std::string Md5(const std::string& data) {
  unsigned char out[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 16);
}

TEST(Radius, PasswordsAreHiddenInChainedBlocks) {
  TRadiusClient c;
  c.Init(1, "s3cret");
  const std::string auth(reinterpret_cast<const char*>(c.Authenticator()), 16);
  EXPECT_EQ(c.EncryptPassword(""), Md5("s3cret" + auth));
  EXPECT_EQ(c.EncryptPassword(std::string(16, 'p')).size(), 16u);
  const std::string password = "0123456789abcdefX";
  const std::string hidden = c.EncryptPassword(password);
  ASSERT_EQ(hidden.size(), 32u);
  // Undo it as a server would.
  std::string plain;
  std::string previous = auth;
  for (size_t b = 0; b < 2; ++b) {
    std::string mask = Md5("s3cret" + previous);
    for (size_t i = 0; i < 16; ++i) plain.push_back(static_cast<char>(hidden[b * 16 + i] ^ mask[i]));
    previous = hidden.substr(b * 16, 16);
  }
  EXPECT_EQ(plain, password + std::string(15, '\0'));

  // Two requests do not share identifier and authenticator.
  TRadiusClient d;
  d.Init(1, "s3cret");
  EXPECT_NE(std::memcmp(c.Authenticator(), d.Authenticator(), 16), 0);

  c.AddAttribute(1, "alice", 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Packet()) + 20, 7),
            Bytes({1, 7, 'a', 'l', 'i', 'c', 'e'}));
  EXPECT_EQ(c.PackSize(), 27);
  EXPECT_THROW(c.AddAttribute(4, "abc", 2), ERadiusException);
  EXPECT_THROW(c.AddAttribute(4, "abcd", 7), ERadiusException);
  for (int i = 0; i < 16; ++i) c.AddAttribute(26, std::string(240, 'v'), 0);
  EXPECT_THROW(c.AddAttribute(26, std::string(240, 'v'), 0), ERadiusException);
}

// An answer of the code to the request, signed with the secret unless told otherwise.
std::string RadiusAnswer(const std::string& request, int code, const std::string& secret,
                         const std::string& attrs = "") {
  std::string a = Bytes({code, static_cast<unsigned char>(request[1]), 0, 0});
  const size_t len = 20 + attrs.size();
  a[2] = static_cast<char>(len >> 8);
  a[3] = static_cast<char>(len & 0xFF);
  std::string auth = Md5(a + request.substr(4, 16) + attrs + secret);
  return a + auth + attrs;
}

TEST(Radius, AnswersMustCarryOurIdentifierAndAVerifiedAuthenticator) {
  const std::string attrs = Bytes({18, 5, 'h', 'i', '!'});
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
    int result;
  } cases[] = {
      {"accept", [&](const std::string& q) { return RadiusAnswer(q, 2, "sec", attrs); }, 2},
      {"reject", [](const std::string& q) { return RadiusAnswer(q, 3, "sec"); }, 3},
      {"challenge", [](const std::string& q) { return RadiusAnswer(q, 11, "sec"); }, 11},
      {"19 bytes", [](const std::string& q) { return RadiusAnswer(q, 2, "sec").substr(0, 19); },
       -201},
      {"foreign identifier",
       [](const std::string& q) {
         std::string other = q;
         other[1] = static_cast<char>(q[1] + 1);
         return RadiusAnswer(other, 2, "sec");
       },
       -201},
      {"wrong secret", [](const std::string& q) { return RadiusAnswer(q, 2, "other"); }, -201},
      {"length beyond the datagram",
       [](const std::string& q) {
         std::string a = RadiusAnswer(q, 2, "sec");
         a[3] = 40;
         return a;
       },
       -201},
  };
  for (const auto& c : cases) {
    UdpScript server([&](const std::string& q) {
      return std::vector<ScriptedDatagram>{{"noise", true}, {c.answer(q), false}};
    });
    std::string error;
    EXPECT_EQ(RadiusAccessTest("127.0.0.1", server.Port(), 1, "alice", "pw", "sec", error),
              c.result)
        << c.what;
    EXPECT_EQ(error, c.result < 0 ? "incorrect reply packet" : "") << c.what;
    const std::string q = server.LastRequest();
    ASSERT_GE(q.size(), 20u);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(q[2]) << 8 |
                                  static_cast<unsigned char>(q[3])),
              q.size());
  }
}

TEST_F(FlagsOn, RadiusReplyLines) {
  UdpScript silent([](const std::string&) { return std::vector<ScriptedDatagram>{}; });
  TTestHostRec rec;
  auto lines = test::ReplyLines(Call(
      HandleRADIUS, "127.0.0.1\n" + std::to_string(silent.Port()) + "\n1\nalice\npw\nsec\n", &rec));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[2], "Timeout");
  EXPECT_FALSE(rec.hostOk);
  EXPECT_EQ(rec.NewIP, 2130706433u);
}

// ---------------------------------------------------------------------------------------------
// Syslog sender

TEST(Syslog, MessagesFollowTheBsdFormat) {
  double t = 0;
  ASSERT_TRUE(TryEncodeDateTime(2026, 1, 5, 14, 3, 7, 0, t));
  EXPECT_EQ(SyslogTimestamp(t), "Jan  5 14:03:07");
  ASSERT_TRUE(TryEncodeDateTime(2026, 3, 15, 9, 0, 0, 0, t));
  EXPECT_EQ(SyslogTimestamp(t), "Mar 15 09:00:00");

  TSyslogSend s;
  s.LogMessage = "disk full";
  const std::string pidTag = "[" + std::to_string(getpid()) + "]";
  ASSERT_GT(s.Tag.size(), pidTag.size());
  EXPECT_EQ(s.Tag.substr(s.Tag.size() - pidTag.size()), pidTag);
  EXPECT_EQ(s.BuildMessage(t).substr(0, 21), "<135>Mar 15 09:00:00 ");
  s.Facility = 4;
  s.Severity = lsCritical;
  const std::string m = s.BuildMessage(t);
  EXPECT_EQ(m.substr(0, 20), "<34>Mar 15 09:00:00 ");
  EXPECT_EQ(m.substr(m.size() - 11), ": disk full");
}

TEST(Syslog, SendsOneDatagramAndReportsResolutionFailures) {
  UdpScript receiver([](const std::string&) { return std::vector<ScriptedDatagram>{}; });
  std::string error = "old";
  EXPECT_TRUE(SendSyslogMessage("127.0.0.1", receiver.Port(), 1, lsNotice, "hello", error));
  EXPECT_EQ(error, "");
  ASSERT_TRUE(test::WaitUntil([&] { return receiver.Received() == 1; }, std::chrono::seconds(5)));
  // "<13>Mmm dd hh:nn:ss address tag: hello"
  const std::string got = receiver.LastRequest();
  ASSERT_GT(got.size(), 20u) << got;
  EXPECT_EQ(got.substr(0, 4), "<13>");
  EXPECT_EQ(std::string() + got[7] + got[10] + got[13] + got[16] + got[19], "  :: ") << got;
  const std::string tail =
      " " + IPToStr(GetLocalIP()) + " " + TSyslogSend().Tag + ": hello";
  ASSERT_EQ(got.size(), 19 + tail.size()) << got;
  EXPECT_EQ(got.substr(19), tail);
  EXPECT_FALSE(SendSyslogMessage("no-such-host.invalid", 514, 1, lsNotice, "x", error));
  EXPECT_EQ(error, "Cannot resolve server name to IP address");
}

}  // namespace
}  // namespace orvik
