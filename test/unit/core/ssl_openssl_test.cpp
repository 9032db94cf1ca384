// TLS through the socket's OpenSSL provider against `openssl s_server` on loopback, and the
// certificate time parser.
#include "core/ssl_openssl.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "common/dates.h"
#include "common/text.h"
#include "core/sync_socket.h"
#include "platform/openssl_lib.h"
#include "support/proc.h"
#include "support/test_util.h"
#include "support/tls_fixture.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TDateTime NowUtc() { return static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0; }

std::string Hex(const std::string& bytes) { return test::HexPairs(bytes, ':'); }

template <typename Fn>
EZtSyncSockError CatchSockError(Fn fn) {
  try {
    fn();
  } catch (const EZtSyncSockError& e) {
    return e;
  }
  ADD_FAILURE() << "no EZtSyncSockError raised";
  return EZtSyncSockError(1, 0, "");
}

// One s_server for the suite; every test connects anew.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(UseOpenSslTlsProvider(err)) << err;
    server_ = new test::TlsServer;
    ASSERT_TRUE(server_->Start()) << server_->Error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Process().Running()) << server_->Process().Output();
  }

  // A socket with TLS up to the suite's server.
  std::unique_ptr<TSyncSocket> Open() {
    auto s = std::make_unique<TSyncSocket>(TSyncSocket::kSockStream, true);
    s->Connect("127.0.0.1", static_cast<uint16_t>(server_->Port()), 0, 5000);
    s->EnableSSL(LT_all, "host1");
    return s;
  }

  static test::TlsServer* server_;
};

test::TlsServer* TlsTest::server_ = nullptr;

TEST_F(TlsTest, HandshakeReadsTheServersCertificate) {
  auto s = Open();
  ASSERT_TRUE(s->SSLEnabled());
  EXPECT_EQ(s->SSLType(), LT_all);
  TCustomSSL* ssl = s->SSL();
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(ssl->LibName(), "ssl_openssl");
  EXPECT_EQ(ssl->GetPeerSubject(), "/C=US/O=Example/CN=host1");
  EXPECT_EQ(ssl->GetPeerIssuer(), "/C=US/O=Example/CN=host1");
  EXPECT_EQ(ssl->GetPeerName(), "host1");

  std::string md5 = ssl->GetPeerFingerprint();
  ASSERT_EQ(md5.size(), 16u);
  EXPECT_EQ("md5 Fingerprint=" + Hex(md5), server_->CertField({"-fingerprint", "-md5"}));

  // Validity: stored ASN.1 times, from now to 30 days ahead.
  std::string notBefore = ssl->GetPeerNotBeforeUTC();
  std::string notAfter = ssl->GetPeerNotAfterUTC();
  ASSERT_EQ(notAfter.size(), 13u) << notAfter;
  EXPECT_EQ(notAfter.back(), 'Z');
  EXPECT_NEAR(ParseAsn1Time(notBefore), NowUtc(), 1.0 / 24);
  EXPECT_NEAR(ParseAsn1Time(notAfter) - ParseAsn1Time(notBefore), 30.0, 1e-6);

  std::string info = ssl->GetCertInfo();
  EXPECT_NE(info.find("Subject: C=US, O=Example, CN=host1\r\n"), std::string::npos);
  EXPECT_EQ(info.find("\n"), info.find("\r\n") + 1) << "every LF follows a CR";

  EXPECT_EQ(ssl->GetSSLVersion(), "TLSv1.3");
  EXPECT_FALSE(ssl->GetCipherName().empty());
  EXPECT_GE(ssl->GetCipherBits(), 128);
  EXPECT_GE(ssl->GetCipherAlgBits(), 128);
  // A self-signed certificate does not verify, and without VerifyCert it needs not.
  EXPECT_NE(ssl->GetVerifyCert(), 0);
}

TEST_F(TlsTest, DataFlowsBothWaysAndLinesSplitAtTheirEnds) {
  auto s = Open();
  s->SendString("hello from the agent\n", 5000);
  ASSERT_TRUE(server_->Process().WaitForOutput("hello from the agent", 10s))
      << server_->Process().Output();

  // One record with two lines and a tail: the second line and the tail stay buffered.
  ASSERT_TRUE(server_->Process().WriteInput("one\r\ntwo\r\ntail"));
  EXPECT_EQ(s->ReadLine(5000), "one\r\n");
  EXPECT_TRUE(s->CanRead(-1)) << "bytes kept from the record count as readable";
  EXPECT_EQ(s->ReadLine(5000), "two\r\n");
  EXPECT_EQ(s->ReadString(5000), "tail");

  // A line whose end comes in a later record.
  ASSERT_TRUE(server_->Process().WriteInput("AB"));
  std::thread later([] {
    std::this_thread::sleep_for(150ms);
    server_->Process().WriteInput("C\r\n");
  });
  EXPECT_EQ(s->ReadLine(5000), "ABC\r\n");
  later.join();

  // Nothing more: a read ends within its time-out.
  auto start = Clock::now();
  auto e = CatchSockError([&] { s->ReadString(300); });
  EXPECT_EQ(e.IPLibError, -5);
  EXPECT_LT(MsSince(start), 3000);
  s->Disconnect();
  EXPECT_FALSE(s->SSLEnabled());
}

TEST_F(TlsTest, PeerThatClosesEndsReadsAndSendsWithErrorsNotSignals) {
  auto s = Open();
  s->SendString("before close\n", 5000);
  ASSERT_TRUE(server_->Process().WaitForOutput("before close", 10s));
  ASSERT_TRUE(server_->Process().WriteInput("q\n"));  // s_server closes this connection
  auto e = CatchSockError([&] { s->ReadString(5000); });
  EXPECT_EQ(e.IPLibError, -5);
  EXPECT_EQ(e.Message(), "Cannot read data");
}

TEST(TlsProviderTest, WritingAfterThePeerVanishedIsAnErrorNotASignal) {
  std::string err;
  ASSERT_TRUE(UseOpenSslTlsProvider(err)) << err;
  TSSLOpenSSL maker(kNoSocketHandle);
  ASSERT_TRUE(maker.MakeSelfSignedCertificate("host1"));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    auto server = std::make_unique<TSSLOpenSSL>(fds[1]);
    server->Assign(maker);
    server->SetCiphers("DEFAULT@SECLEVEL=0");
    server->SetIoTimeout(10000);
    // A failed connect ends the client's side, so that the accept returns at once.
    test::ScopedThread accept([&] { EXPECT_TRUE(server->Accept()) << server->LastErrorDesc(); },
                              [&] { shutdown(fds[0], SHUT_RDWR); });
    TSSLOpenSSL client(fds[0]);
    client.SetCiphers("DEFAULT@SECLEVEL=0");
    client.SetIoTimeout(10000);
    ASSERT_TRUE(client.Connect()) << client.LastErrorDesc();
    accept.Join();
    // The peer goes away without closing the session.
    server.reset();
    close(fds[1]);
    int n = client.SendBuffer("lost", 4);
    EXPECT_LE(n, 0);
    EXPECT_NE(client.LastError(), 0);
  }
  close(fds[0]);
  SetTlsProviderClass(TSSLNoneClass());
}

TEST_F(TlsTest, OneShotRequestSpeaksTls) {
  std::string err;
  char buf[4];
  EXPECT_EQ(TcpRequestEx("127.0.0.1", server_->Port(), 5000, "one-shot marker\n", buf, 16, 0, err,
                         LT_all),
            1)
      << err;
  EXPECT_TRUE(server_->Process().WaitForOutput("one-shot marker", 10s));
}

TEST_F(TlsTest, ProtocolChoicesTheProviderCannotMake) {
  struct Case {
    TSSLType type;
    bool withText;  // the library says why
  } cases[] = {{LT_TLSv1_1, false}, {LT_SSHv2, false}, {LT_SSLNone, false}, {LT_SSLv2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TSyncSocket s(TSyncSocket::kSockStream, true);
    s.Connect("127.0.0.1", static_cast<uint16_t>(server_->Port()), 0, 5000);
    auto e = CatchSockError([&] { s.EnableSSL(c.type, ""); });
    EXPECT_EQ(e.IPLibError, -11);
    EXPECT_FALSE(s.SSLEnabled());
    if (c.withText) {
      EXPECT_NE(e.WinErrorCode, 0);
      EXPECT_EQ(e.Message().rfind("SSL handshake failed. error:", 0), 0u) << e.Message();
    } else {
      EXPECT_EQ(e.WinErrorCode, 0);
      EXPECT_EQ(e.Message(), "SSL handshake failed");
    }
  }
  TSSLOpenSSL none(kNoSocketHandle);
  EXPECT_FALSE(none.Connect());
  EXPECT_EQ(none.LastErrorDesc(), "");
}

// A TCP peer that is not a TLS server: it answers garbage, or nothing at all.
class RawPeer {
 public:
  explicit RawPeer(std::string answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!answer.empty()) send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      while (poll(&q, 1, 20000) == 1 && recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    });
  }
  ~RawPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return static_cast<uint16_t>(port_); }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

TEST_F(TlsTest, HandshakeWithAPeerThatIsNotTlsFailsWithinTheTimeOut) {
  {
    RawPeer garbage("HTTP/1.0 400 Bad Request\r\n\r\nnot tls at all, sorry\r\n");
    TSyncSocket s(TSyncSocket::kSockStream, true);
    s.Connect("127.0.0.1", garbage.Port(), 0, 5000);
    auto e = CatchSockError([&] { s.EnableSSL(LT_all, "host1"); });
    EXPECT_EQ(e.IPLibError, -11);
    EXPECT_NE(e.Message().find("error:"), std::string::npos) << e.Message();
    s.Disconnect();
  }
  {
    RawPeer silent("");
    TSyncSocket s(TSyncSocket::kSockStream, true);
    s.Connect("127.0.0.1", silent.Port(), 0, 500);
    auto start = Clock::now();
    auto e = CatchSockError([&] { s.EnableSSL(LT_all, ""); });
    EXPECT_EQ(e.IPLibError, -11);
    EXPECT_GE(MsSince(start), 450);
    EXPECT_LT(MsSince(start), 5000);
    s.Disconnect();
  }
}

// Without bound libraries the OpenSSL provider can do nothing: the socket says so and
// nothing crashes.
TEST(TlsUnboundTest, EnableSSLWithoutLibrariesRaisesCannotBeInitialized) {
  platform::UnloadOpenSslLibraries();
  platform::SetOpenSslLibNames({{"libcrypto-none.so.3", "libssl-none.so.3", 30}});
  SetTlsProviderClass(TSSLOpenSSL::Class());

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TSSLOpenSSL provider(fds[0]);
  EXPECT_FALSE(provider.Connect());
  EXPECT_EQ(provider.GetPeerSubject(), "");
  EXPECT_EQ(provider.GetPeerFingerprint(), "");
  EXPECT_EQ(provider.GetCertInfo(), "");
  EXPECT_EQ(provider.GetVerifyCert(), 1);
  EXPECT_EQ(provider.LibVersion(), "");
  close(fds[0]);
  close(fds[1]);

  test::TlsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("127.0.0.1", static_cast<uint16_t>(server.Port()), 0, 5000);
  auto e = CatchSockError([&] { s.EnableSSL(LT_all, "host1"); });
  EXPECT_EQ(e.IPLibError, -10);
  EXPECT_EQ(e.WinErrorCode, 10091);
  EXPECT_EQ(e.Message(),
            "SSL cannot be initialized. WSAStartup cannot function at this time because the "
            "underlying system it uses to provide network services is currently unavailable.");
  EXPECT_FALSE(s.SSLEnabled());

  platform::SetOpenSslLibNames({});
  SetTlsProviderClass(TSSLNoneClass());
}

TEST(TlsProviderTest, SubjectWithoutCommonNameHasNoPeerName) {
  std::string err;
  ASSERT_TRUE(UseOpenSslTlsProvider(err)) << err;
  test::TlsServer server;
  test::TlsServerOptions options;
  options.Subject = "/C=US/O=Example";
  options.IPv6 = true;
  ASSERT_TRUE(server.Start(options)) << server.Error();
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("::1", static_cast<uint16_t>(server.Port()), 0, 5000);
  s.EnableSSL(LT_all, "");
  ASSERT_TRUE(s.SSLEnabled());
  EXPECT_EQ(s.SSL()->GetPeerSubject(), "/C=US/O=Example");
  EXPECT_EQ(s.SSL()->GetPeerName(), "");
  SetTlsProviderClass(TSSLNoneClass());
}

TEST(TlsProviderTest, ServerThatOnlySpeaksTls10IsReachedWhenAskedForByName) {
  std::string err;
  ASSERT_TRUE(UseOpenSslTlsProvider(err)) << err;
  test::TlsServer server;
  test::TlsServerOptions options;
  options.ExtraArgs = {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"};
  ASSERT_TRUE(server.Start(options)) << server.Error();
  {
    TSyncSocket s(TSyncSocket::kSockStream, true);
    s.Connect("127.0.0.1", static_cast<uint16_t>(server.Port()), 0, 5000);
    auto e = CatchSockError([&] { s.EnableSSL(LT_all, "host1"); });
    EXPECT_EQ(e.IPLibError, -11);
  }
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("127.0.0.1", static_cast<uint16_t>(server.Port()), 0, 5000);
  s.EnableSSL(LT_TLSv1, "host1");
  ASSERT_TRUE(s.SSLEnabled());
  EXPECT_EQ(s.SSL()->GetSSLVersion(), "TLSv1");
  EXPECT_EQ(s.SSL()->GetPeerName(), "host1");
  s.Disconnect();
  SetTlsProviderClass(TSSLNoneClass());
}

TEST(TlsProviderTest, VerifyingClientRejectsAnUntrustedCertificate) {
  std::string err;
  ASSERT_TRUE(UseOpenSslTlsProvider(err)) << err;
  test::TlsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  struct Case {
    std::string caFile;
    std::string host;
    bool ok;
  } cases[] = {
      {"", "host1", false},                    // system authorities do not know it
      {server.CertPath(), "host1", true},      // trusted as its own authority
      {server.CertPath(), "otherhost", false}  // trusted, but not for that name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caFile + " " + c.host);
    TSyncSocket s(TSyncSocket::kSockStream, true);
    s.Connect("127.0.0.1", static_cast<uint16_t>(server.Port()), 0, 5000);
    TSSLOpenSSL provider(s.Socket());
    provider.SetVerifyCert(true);
    provider.SetCertCAFile(c.caFile);
    provider.SetTLS_HostName(c.host);
    provider.SetIoTimeout(5000);
    EXPECT_EQ(provider.Connect(), c.ok) << provider.LastErrorDesc();
    provider.Shutdown();
  }
  // The same settings reach the socket's own provider.
  TSSLOpenSSL settings(kNoSocketHandle);
  settings.SetVerifyCert(true);
  settings.SetCertCAFile(server.CertPath());
  for (const char* host : {"host1", "otherhost"}) {
    TSyncSocket s(TSyncSocket::kSockStream, true);
    s.Connect("127.0.0.1", static_cast<uint16_t>(server.Port()), 0, 5000);
    if (std::string(host) == "host1") {
      s.EnableSSL(LT_all, host, settings);
      EXPECT_TRUE(s.SSLEnabled());
    } else {
      auto e = CatchSockError([&] { s.EnableSSL(LT_all, host, settings); });
      EXPECT_EQ(e.IPLibError, -11);
      EXPECT_FALSE(s.SSLEnabled());
    }
  }
  SetTlsProviderClass(TSSLNoneClass());
}

TEST(TlsProviderTest, SelfSignedCertificateServesAnAcceptedHandshake) {
  std::string err;
  ASSERT_TRUE(UseOpenSslTlsProvider(err)) << err;
  TSSLOpenSSL maker(kNoSocketHandle);
  ASSERT_TRUE(maker.MakeSelfSignedCertificate("host1"));

  test::TempDir dir;
  std::string der = dir.Write("cert.der", maker.Certificate());
  std::string out;
  ASSERT_EQ(test::RunProgram(
                {"openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-subject", "-issuer"},
                20s, &out),
            0)
      << out;
  EXPECT_EQ(out, "subject=C = CZ, CN = host1\nissuer=C = CZ, CN = host1\n");
  // Valid for 60 days: still valid 59 days on, no longer 61 days on.
  auto validIn = [&](int days) {
    return test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-checkend",
                             std::to_string(days * 86400)},
                            20s) == 0;
  };
  EXPECT_TRUE(validIn(59));
  EXPECT_FALSE(validIn(61));

  // The pair serves a server handshake to `openssl s_client`.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(lfd, 1);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  test::ChildProcess client;
  ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect",
                            "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-cipher",
                            "DEFAULT@SECLEVEL=0"}));
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  int c = accept(lfd, nullptr, nullptr);
  TSSLOpenSSL server(c);
  server.Assign(maker);
  server.SetCiphers("DEFAULT@SECLEVEL=0");
  server.SetIoTimeout(10000);
  EXPECT_TRUE(server.Accept()) << server.LastErrorDesc();
  EXPECT_TRUE(client.WaitForOutput("CN = host1", 10s)) << client.Output();
  server.Shutdown();
  close(c);
  close(lfd);
  SetTlsProviderClass(TSSLNoneClass());
}

TEST(TlsProviderTest, BaseProviderReportsWhatItCannotDoAndAssignCopiesOnlySettings) {
  TSSLNone none(7);
  EXPECT_EQ(none.LibName(), "ssl_none");
  EXPECT_EQ(none.LibVersion(), "Without SSL support");
  EXPECT_EQ(none.SSLType(), LT_all);
  EXPECT_FALSE(none.Connect());
  EXPECT_EQ(none.LastError(), -1);
  EXPECT_EQ(none.LastErrorDesc(), "SSL/TLS support is not compiled!");
  char buf[4];
  EXPECT_EQ(none.RecvBuffer(buf, 4), -1);
  EXPECT_EQ(none.GetVerifyCert(), 1);

  TSSLOpenSSL source(3);
  source.SetSSLType(LT_TLSv1);
  source.SetVerifyCert(true);
  source.SetCiphers("HIGH");
  source.SetCertCAFile("/ca.pem");
  source.SetKeyPassword("pw");
  source.SetTLS_HostName("source-host");
  source.SetSSHChannelType("session");
  TSSLOpenSSL target(9);
  target.SetTLS_HostName("target-host");
  target.Assign(source);
  EXPECT_EQ(target.SSLType(), LT_TLSv1);
  EXPECT_TRUE(target.VerifyCert());
  EXPECT_EQ(target.Ciphers(), "HIGH");
  EXPECT_EQ(target.CertCAFile(), "/ca.pem");
  EXPECT_EQ(target.KeyPassword(), "pw");
  EXPECT_EQ(target.Socket(), 9);
  EXPECT_EQ(target.TLS_HostName(), "target-host");
  EXPECT_EQ(target.SSHChannelType(), "");
  EXPECT_FALSE(target.SSLEnabled());
}

TEST(Asn1TimeTest, ParsesUtcAndGeneralizedTimes) {
  TDateTime t;
  auto at = [&](int y, int mo, int d, int h, int mi, int s) {
    EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, 0, t));
    return t;
  };
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"230901120000Z", at(2023, 9, 1, 12, 0, 0)},
      {"2309011200Z", at(2023, 9, 1, 12, 0, 0)},
      {"20500101000000Z", at(2050, 1, 1, 0, 0, 0)},
      {"20230901120000Z", at(2023, 9, 1, 12, 0, 0)},
      {"2309011200+0130", at(2023, 9, 1, 10, 30, 0)},
      {"2309011200-0130", at(2023, 9, 1, 13, 30, 0)},
      {"230901120059+0000", at(2023, 9, 1, 12, 0, 59)},
      // Two-digit years from 50 stand for the 1900s.
      {"9912312359Z", at(1999, 12, 31, 23, 59, 0)},
      {"491231235959Z", at(2049, 12, 31, 23, 59, 59)},
      {"2309011200", 0},  // 10 characters
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ParseAsn1Time(c.text), c.expected, 1e-7) << c.text;
  }
  EXPECT_THROW(ParseAsn1Time("23x9011200Z"), EConvertError);
  EXPECT_THROW(ParseAsn1Time("231301120000Z"), EConvertError);
}

}  // namespace
}  // namespace orvik
