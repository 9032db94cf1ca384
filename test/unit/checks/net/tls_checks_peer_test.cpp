// The certificate and SIP tests against real servers on loopback: openssl s_server, an SMTP
// server with and without STARTTLS, sipp over UDP and TCP, and a scripted SIP server over TLS.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "checks/net/tls_trust.h"
#include "checks/net/cert_check.h"
#include "checks/net/sip_check.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "support/proc.h"
#include "support/tls_fixture.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;
const std::string kFixtures = ORVIK_FIXTURES_DIR;
const char* const kPython = "/usr/bin/python3";

std::string Line(const std::string& text, int n) { return GetLineN(text, n, false); }

// A bound UDP port on 127.0.0.1, read from the kernel's socket table.
bool UdpBound(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(local) != std::string::npos) return true;
  }
  return false;
}

std::string Cert(int port, int timeout = 5000, bool smtp = false) {
  TTestHostRec host;
  std::string reply;
  HandleCert(reply,
             "127.0.0.1\n" + std::to_string(port) + "\n" + std::to_string(timeout) + "\n" +
                 (smtp ? "1" : "0"),
             host);
  return reply;
}

TEST(CertTest, ReadsDatesAndNamesOfTheServersCertificate) {
  test::TlsServer server;
  test::TlsServerOptions options;
  options.Days = 12000;  // past 2050: the date comes as GeneralizedTime
  ASSERT_TRUE(server.Start(options)) << server.Error();
  TTestHostRec host;
  std::string reply;
  HandleCert(reply, "127.0.0.1\n" + std::to_string(server.Port()) + "\n5000\n0", host);
  ASSERT_EQ(Line(reply, 1), "200") << reply;
  EXPECT_EQ(Line(reply, 2).size(), 14u);
  EXPECT_GE(std::stoi(Line(reply, 3).substr(4, 4)), 2050) << reply;
  EXPECT_EQ(Line(reply, 4), "/C=US/O=Example/CN=host1");
  EXPECT_EQ(Line(reply, 5), "/C=US/O=Example/CN=host1");
  EXPECT_EQ(host.NewIP, 2130706433u);
  EXPECT_EQ(host.Fhost, "");
}

TEST(CertTest, ReachesATls10OnlyServerThroughTheRetry) {
  test::TlsServer server;
  test::TlsServerOptions options;
  options.Subject = "/O=No Common Name";
  options.ExtraArgs = {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"};
  ASSERT_TRUE(server.Start(options)) << server.Error();
  std::string reply = Cert(server.Port());
  ASSERT_EQ(Line(reply, 1), "200") << reply;
  EXPECT_EQ(Line(reply, 4), "/O=No Common Name");
}

TEST(CertTest, SpeaksSmtpStartTlsFirst) {
  test::TempDir dir("smtp");
  std::string cert, key, error;
  ASSERT_TRUE(test::MakeSelfSignedCert(dir, "/CN=mail.test", 30, cert, key, &error)) << error;
  struct Case {
    bool startTls;
    std::string code;
  } cases[] = {{true, "200"}, {false, "301"}};
  for (const auto& c : cases) {
    int port = test::FreeLoopbackPort(SOCK_STREAM);
    std::vector<std::string> argv = {kPython, kFixtures + "/smtp/starttls_server.py",
                                     std::to_string(port)};
    if (c.startTls) argv.insert(argv.end(), {cert, key});
    test::ChildProcess smtp;
    ASSERT_TRUE(smtp.Start(argv));
    ASSERT_TRUE(smtp.WaitForOutput("ready", milliseconds(20000))) << smtp.Output();
    std::string reply = Cert(port, 5000, true);
    EXPECT_EQ(Line(reply, 1), c.code) << reply;
    if (c.startTls) {
      EXPECT_EQ(Line(reply, 4), "/CN=mail.test");
    }
  }
}

TEST(CertTest, FailuresAndRefusals) {
  // Nothing listens: the socket's refusal text.
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  std::string reply = Cert(closed.Port());
  EXPECT_EQ(Line(reply, 1), "301");
  EXPECT_FALSE(Line(reply, 2).empty());

  TTestHostRec host;
  for (const char* params : {"h\nabc\n1000\n0", "h\n443\n\n0"}) {
    HandleCert(reply, params, host);
    EXPECT_EQ(reply, "501\nWrong parameter") << params;
  }
  EXPECT_EQ(host.NewIP, 0u);
  ChangeAgentSettings([](TAgentSettings& s) { s.Tests.Certificate = false; });
  HandleCert(reply, "h\nabc\n1000\n0", host);  // the flag comes before the fields
  EXPECT_EQ(reply, "600\noperation is not allowed");
  ChangeAgentSettings([](TAgentSettings& s) { s.Tests.Certificate = true; });
}

// sipp answering one scenario on a free port over UDP or TCP.
struct Sipp {
  explicit Sipp(const std::string& scenario, bool tcp) {
    port = test::FreeLoopbackPort(tcp ? SOCK_STREAM : SOCK_DGRAM);
    std::vector<std::string> argv = {"sipp",      "-sf",     kFixtures + "/sip/" + scenario, "-i",
                                     "127.0.0.1", "-p",      std::to_string(port),           "-m",
                                     "1",         "-nostdin"};
    if (tcp) argv.insert(argv.end(), {"-t", "t1"});
    started = proc.Start(argv) &&
              (tcp ? test::WaitForTcpPort("127.0.0.1", port, milliseconds(10000))
                   : test::WaitUntil([&] { return UdpBound(port); }, milliseconds(10000)));
  }
  test::ChildProcess proc;
  int port = 0;
  bool started = false;
};

TEST(SipTest, OptionsSeriesOverUdpAndTcp) {
  for (bool tcp : {false, true}) {
    Sipp sipp("options_uas.xml", tcp);
    ASSERT_TRUE(sipp.started) << sipp.proc.Output();
    TSipResult r = SipPing("127.0.0.1", static_cast<uint16_t>(sipp.port), "X-Test: 1", "probe", "",
                           tcp, false, 5000, 2, 10);
    EXPECT_EQ(r.Answered, 2) << tcp << r.Error;
    EXPECT_EQ(SipStatus(r.Answer), "200");
    EXPECT_EQ(r.Error, "");
    EXPECT_GE(r.Maximum, r.Average);
  }
}

TEST(SipTest, RegisterAnswersTheDigestChallengeThatSippVerifies) {
  Sipp sipp("register_digest_uas.xml", false);
  ASSERT_TRUE(sipp.started) << sipp.proc.Output();
  std::string params =
      "127.0.0.1\nmon@orvik.test\nmonPass1\n\n" + std::to_string(sipp.port) + "\n5000\n2\n0\n0\n0";
  std::string reply = HandleSIP(params);
  EXPECT_EQ(Line(reply, 1), "200") << reply;
  EXPECT_EQ(Line(reply, 2), "2");
  EXPECT_EQ(Line(reply, 3), "2");
  EXPECT_EQ(Line(reply, 7).rfind("SIP/2.0 200 OK", 0), 0u) << reply;  // the verified REGISTER
  EXPECT_EQ(Line(reply, 8), "");
}

TEST(SipTest, SilentServerEndsTheSeriesWithTheReadError) {
  const test::ClosedLoopbackPort closed(SOCK_DGRAM);
  TSipResult r = SipPing("127.0.0.1", static_cast<uint16_t>(closed.Port()), "", "probe", "", false,
                         false, 300, 3, 0);
  EXPECT_EQ(r.Answered, 0);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Average, 0);
}

TEST(SipTest, RequestLinesAndCountZero) {
  EXPECT_EQ(HandleSIP("h\nu\n\n\nabc\n1000\n1\n0\n0\n0"), "501\nWrong parameter");
  EXPECT_EQ(HandleSIP("h\nu\n\n\n5060\n1000\n1\n0\n0\n"), "501\nWrong parameter");
  EXPECT_EQ(HandleSIP("h\nu\n\n\n5060\n1000\n0\n0\n0\n0"), "200\n0\n0\n0\n0\n0\n\n");
  ChangeAgentSettings([](TAgentSettings& s) { s.Tests.SIP = false; });
  EXPECT_EQ(HandleSIP("h\nu\n\n\nabc\n1000\n1\n0\n0\n0"), "501\nWrong parameter");
  EXPECT_EQ(HandleSIP("h\nu\n\n\n5060\n1000\n1\n0\n0\n0"), "600\ntest is not allowed");
  ChangeAgentSettings([](TAgentSettings& s) { s.Tests.SIP = true; });
}

// Over TLS the challenge is answered only while the server's certificate is the one pinned at
// the first contact.
TEST(SipTest, TlsAnswersTheChallengeOnlyToThePinnedServer) {
  test::TempDir dir("sip-tls");
  SetTlsPinFile(dir.File("pins.txt"));
  int port = test::FreeLoopbackPort(SOCK_STREAM);
  for (const char* name : {"first", "second"}) {
    std::string cert, key, error;
    test::TempDir keys(name);
    ASSERT_TRUE(test::MakeSelfSignedCert(keys, "/CN=sip.test", 30, cert, key, &error)) << error;
    test::ChildProcess uas;
    ASSERT_TRUE(
        uas.Start({kPython, kFixtures + "/sip/tls_uas.py", std::to_string(port), cert, key}));
    ASSERT_TRUE(uas.WaitForOutput("ready", milliseconds(20000))) << uas.Output();
    bool first = std::string(name) == "first";
    TSipResult r = SipPing("127.0.0.1", static_cast<uint16_t>(port), "", "mon", "monPass1", true,
                           true, 5000, first ? 2 : 1, 0);
    if (first) {
      EXPECT_EQ(r.Answered, 2) << r.Error;
      EXPECT_EQ(SipStatus(r.Answer), "200") << r.Answer;
      EXPECT_EQ(r.Error, "");
      EXPECT_TRUE(uas.WaitForOutput("REGISTER auth", milliseconds(5000))) << uas.Output();
    } else {
      EXPECT_EQ(SipStatus(r.Answer), "401") << r.Answer;
      EXPECT_NE(r.Error.find(dir.File("pins.txt")), std::string::npos) << r.Error;
      EXPECT_EQ(uas.Output().find("REGISTER auth"), std::string::npos) << uas.Output();
    }
    uas.Stop();
  }
  SetTlsPinFile("");
}

}  // namespace
}  // namespace orvik
