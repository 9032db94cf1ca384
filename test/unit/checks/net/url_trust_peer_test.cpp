// The certificate rule of the URL layer against scripted TLS servers on loopback: credentials go
// only over a connection whose certificate passed the rule in its own handshake (directly,
// after a redirect within the request and through a CONNECT proxy), each ignore flag accepts
// only its own error (weak keys and digests count as the authority's), and a pin file that
// cannot be used stops the request with a line in the log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "checks/net/tls_trust.h"
#include "checks/net/url_check.h"
#include "checks/net/url_requests.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "support/https_script.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"
#include "support/test_certs.h"

namespace orvik {
namespace {

struct Result {
  uint8_t status;
  uint32_t error = 0;
  std::string headers, body, refusal;
};

TUrlFlagsRec Flags(bool ca, bool cn, bool date) {
  TUrlFlagsRec f;
  InitUrlFlags(f);
  f.Timeout = 20000;
  f.IGNORE_CA_INVALID = ca;
  f.IGNORE_CERT_CN_INVALID = cn;
  f.IGNORE_CERT_DATE_INVALID = date;
  return f;
}

// A request that carries a password ("mon:secretPass1"), sent with the first request.
TUrlFlagsRec WithPassword(TUrlFlagsRec f) {
  f.OptHeaders = "Authorization: Basic bW9uOnNlY3JldFBhc3Mx";
  return f;
}

Result Get(const std::string& url, TUrlFlagsRec f) {
  Result r;
  f.TrustRefusal = &r.refusal;
  r.status = UrlRequest(url, umBody, f, r.headers, r.body, r.error);
  return r;
}

std::string Url(const test::HttpsScript& server, const std::string& host = "127.0.0.1") {
  return "https://" + host + ":" + std::to_string(server.Port()) + "/page";
}

test::HttpsScript::Answer Ok(const std::string&) { return {"ok"}; }

// How many requests arrived carrying the password.
size_t WithSecret(const std::vector<test::HttpsScript::Request>& requests) {
  size_t n = 0;
  for (const auto& r : requests) n += r.text.find("bW9uOnNlY3JldFBhc3Mx") != std::string::npos;
  return n;
}

// A CONNECT proxy on loopback: records each CONNECT line and tunnels to the target named, or to
// the port given to Substitute whatever the target.
class ConnectProxy {
 public:
  ConnectProxy() : thread_([this] { Loop(); }) {}
  ~ConnectProxy() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }
  void Substitute(uint16_t port) { substitute_ = port; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int client = listener_.Accept(50);
      if (client < 0) continue;
      Serve(client);
      close(client);
    }
  }
  void Serve(int client) {
    std::string head;
    char buf[16384];
    for (int idle = 0; head.find("\r\n\r\n") == std::string::npos && idle < 200 && !stop_;) {
      if (!test::ReadableWithin(client, 50)) {
        ++idle;
        continue;
      }
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1"
    size_t colon = line.rfind(':', line.rfind(' '));
    if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) return;
    // The port the client named is checked before use: a line that names none gets no tunnel.
    int port = substitute_;
    if (port == 0) {
      const char* first = line.data() + colon + 1;
      const char* last = line.data() + line.find(' ', colon);
      if (std::from_chars(first, last, port).ptr != last || port <= 0 || port > 65535) return;
    }
    int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    const sockaddr_storage a = test::LoopbackAddress(false, port, len);
    if (connect(target, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
      close(target);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    // Relays both ways until one side ends (at most a minute of silence).
    pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    for (int idle = 0; idle < 1200 && !stop_;) {
      if (poll(p, 2, 50) <= 0) {
        ++idle;
        continue;
      }
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        ended = n <= 0 || send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (ended) break;
    }
    close(target);
  }

  test::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> substitute_{0};
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Every request goes through the proxy (method 2, no host bypasses it).
void UseNamedProxy(const ConnectProxy& proxy) {
  ChangeAgentSettings([&](TAgentSettings& s) {
    s.AccessMethod = 2;
    s.ProxyServer = "127.0.0.1";
    s.ProxyPort = proxy.Port();
    s.ProxyBypassList.clear();
  });
}

class UrlTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>("url-trust");
    std::string e;
    const std::string names = "DNS:localhost,IP:127.0.0.1";
    ASSERT_TRUE(test::MakeTestCert(*dir_, "ca", "Test CA", "", -1, 30, nullptr, true, ca_, &e))
        << e;
    ASSERT_TRUE(
        test::MakeTestCert(*dir_, "good", "localhost", names, -1, 30, &ca_, false, good_, &e));
    ASSERT_TRUE(test::MakeTestCert(*dir_, "wrong", "other.test", "DNS:other.test", -1, 30, &ca_,
                                   false, wrongName_, &e));
    ASSERT_TRUE(test::MakeTestCert(*dir_, "expired", "localhost", names, -60, -30, &ca_, false,
                                   expired_, &e));
    ASSERT_TRUE(test::MakeTestCert(*dir_, "self", "localhost", names, -1, 30, nullptr, false,
                                   selfSigned_, &e));
    ASSERT_TRUE(test::MakeTestCert(*dir_, "impostor", "localhost", names, -1, 30, nullptr, false,
                                   impostor_, &e));
    // What older controllers and cards show: a 1024-bit RSA key, an authority with one, a
    // SHA-1 signature. Each is issued by an authority the client trusts, so that the weakness
    // is the only error.
    ASSERT_TRUE(test::MakeTestCert(*dir_, "weak-key", "localhost", names, -1, 30, &ca_, false,
                                   weakKey_, &e, 1024));
    test::TestCert weakCa;
    ASSERT_TRUE(test::MakeTestCert(*dir_, "weak-ca", "Weak CA", "", -1, 30, nullptr, true, weakCa,
                                   &e, 1024));
    ASSERT_TRUE(test::MakeTestCert(*dir_, "weak-ca-leaf", "localhost", names, -1, 30, &weakCa,
                                   false, weakCaLeaf_, &e));
    ASSERT_TRUE(test::MakeTestCert(*dir_, "sha1", "localhost", names, -1, 30, &ca_, false, sha1_,
                                   &e, 0, EVP_sha1()));
    const std::string authorities = dir_->Write(
        "authorities.pem", test::FileContents(ca_.Cert) + test::FileContents(weakCa.Cert));
    SetTlsExtraAuthorities(authorities);
    SetProgramFolder(dir_->Path());
    ChangeAgentSettings([](TAgentSettings& s) {
      s.AccessMethod = 1;
      s.CheckInternetConnection = false;
    });
  }
  static void TearDownTestSuite() {
    SetTlsExtraAuthorities("");
    dir_.reset();
  }
  void SetUp() override { SetTlsPinFile(pins_.File("tlspins.txt")); }
  void TearDown() override { SetTlsPinFile(""); }

  static std::unique_ptr<test::TempDir> dir_;
  // The lines of log.txt so far.
  static std::string Log() { return test::FileContents(dir_->File("log.txt")); }

  // A request refused because the server's certificate is not the one pinned for it.
  template <typename Server>
  void ExpectRefusedAsNotPinned(const Result& r, const Server& server) const {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.error, 12045u);
    EXPECT_EQ(r.refusal, "Certificate of 127.0.0.1:" + std::to_string(server.Port()) +
                             " differs from the one pinned in " + pins_.File("tlspins.txt"));
  }

  static test::TestCert ca_, good_, wrongName_, expired_, selfSigned_, impostor_, weakKey_,
      weakCaLeaf_, sha1_;
  test::TempDir pins_{"url-pins"};
};
std::unique_ptr<test::TempDir> UrlTrust::dir_;
test::TestCert UrlTrust::ca_, UrlTrust::good_, UrlTrust::wrongName_, UrlTrust::expired_,
    UrlTrust::selfSigned_, UrlTrust::impostor_, UrlTrust::weakKey_, UrlTrust::weakCaLeaf_,
    UrlTrust::sha1_;

TEST_F(UrlTrust, EachIgnoreFlagAcceptsOnlyItsOwnError) {
  test::HttpsScript good(Ok, good_.Cert, good_.Key), wrongName(Ok, wrongName_.Cert, wrongName_.Key),
      expired(Ok, expired_.Cert, expired_.Key), self(Ok, selfSigned_.Cert, selfSigned_.Key),
      weakKey(Ok, weakKey_.Cert, weakKey_.Key), weakCa(Ok, weakCaLeaf_.Cert, weakCaLeaf_.Key),
      sha1(Ok, sha1_.Cert, sha1_.Key);
  for (auto* s : {&good, &wrongName, &expired, &self, &weakKey, &weakCa, &sha1})
    ASSERT_TRUE(s->Ok()) << s->Error();
  struct Case {
    const char* name;
    test::HttpsScript* server;
    bool ca, cn, date;
    uint8_t status;
    uint32_t error;
  };
  const Case cases[] = {
      {"verified", &good, false, false, false, 1, 0},
      {"wrong name", &wrongName, false, false, false, 2, 12038},
      {"wrong name, CA", &wrongName, true, false, false, 2, 12038},
      {"wrong name, CN", &wrongName, false, true, false, 1, 0},
      {"wrong name, date", &wrongName, false, false, true, 2, 12038},
      {"expired", &expired, false, false, false, 2, 12037},
      {"expired, CA", &expired, true, false, false, 2, 12037},
      {"expired, CN", &expired, false, true, false, 2, 12037},
      {"expired, date", &expired, false, false, true, 1, 0},
      {"self-signed", &self, false, false, false, 2, 12045},
      {"self-signed, CA", &self, true, false, false, 1, 0},
      {"self-signed, CN", &self, false, true, false, 2, 12045},
      {"self-signed, date", &self, false, false, true, 2, 12045},
      {"1024-bit key", &weakKey, false, false, false, 2, 12045},
      {"1024-bit key, CA", &weakKey, true, false, false, 1, 0},
      {"1024-bit key, CN and date", &weakKey, false, true, true, 2, 12045},
      {"1024-bit authority", &weakCa, false, false, false, 2, 12045},
      {"1024-bit authority, CA", &weakCa, true, false, false, 1, 0},
      {"SHA-1 signature", &sha1, false, false, false, 2, 12045},
      {"SHA-1 signature, CA", &sha1, true, false, false, 1, 0},
  };
  for (const Case& c : cases) {
    Result r = Get(Url(*c.server), Flags(c.ca, c.cn, c.date));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.refusal;
    EXPECT_EQ(r.error, c.error) << c.name << ": " << WinInetErrorText(r.error);
    if (c.status == 1) {
      EXPECT_EQ(r.body, "ok") << c.name;
    }
  }
  // The URL test gives the same status: IGNORE_CA_INVALID alone does not accept another name.
  std::string reply;
  TTestHostRec host;
  HandleURL2(reply,
             Url(wrongName) +
                 "\n10000\n0\n0\n1\n0\n0\n0\n\n0\n0\n0\n\n\n\n0\n0\n\n0\n0\n0\n\n0\n\n\n10752",
             host);
  const auto lines = test::ReplyLines(reply);
  ASSERT_GE(lines.size(), 3u) << reply;
  EXPECT_EQ(lines[1], "2") << reply;
  // Without credentials nothing is pinned.
  EXPECT_FALSE(std::filesystem::exists(pins_.File("tlspins.txt")));
  // A refused server never receives the request.
  EXPECT_EQ(wrongName.Requests().size(), 1u);  // the one with IGNORE_CERT_CN_INVALID
  EXPECT_EQ(expired.Requests().size(), 1u);
  EXPECT_EQ(self.Requests().size(), 1u);
  for (auto* s : {&weakKey, &weakCa, &sha1}) EXPECT_EQ(s->Requests().size(), 1u);

  // A weak certificate accepted by the flag is pinned when credentials travel: another one
  // with the same weakness later gets no password.
  const TUrlFlagsRec withPassword = WithPassword(Flags(true, false, false));
  Result r = Get(Url(weakKey), withPassword);
  EXPECT_EQ(r.status, 1) << r.refusal;
  ASSERT_TRUE(weakKey.UseCertificate(sha1_.Cert, sha1_.Key));
  r = Get(Url(weakKey), withPassword);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.refusal.find("differs from the one pinned"), std::string::npos) << r.refusal;
  EXPECT_EQ(WithSecret(weakKey.Requests()), 1u);
}

TEST_F(UrlTrust, ACertificateSwappedWithinOneRequestGetsNoPassword) {
  // The server answers with a redirect to itself and from then on shows another certificate:
  // the request's first connection shows the pinned one, the one after the redirect does not.
  test::HttpsScript* serverRef = nullptr;
  std::atomic<bool> swap{false};
  test::HttpsScript server(
      [&](const std::string&) {
        test::HttpsScript::Answer a{"ok"};
        if (swap.exchange(false)) {
          serverRef->UseCertificate(impostor_.Cert, impostor_.Key);
          a = {"", 302};
          a.headers = "Location: /next\r\n";
        }
        return a;
      },
      selfSigned_.Cert, selfSigned_.Key);
  ASSERT_TRUE(server.Ok()) << server.Error();
  serverRef = &server;
  TUrlFlagsRec f = WithPassword(Flags(true, false, false));
  Result r = Get(Url(server), f);  // pins the certificate
  ASSERT_EQ(r.status, 1) << r.refusal << " " << WinInetErrorText(r.error);

  swap = true;
  ExpectRefusedAsNotPinned(Get(Url(server), f), server);
  // Both requests went to the pinned certificate; the redirect's connection sent nothing.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& q : requests) EXPECT_EQ(q.generation, 0) << q.text;
  EXPECT_EQ(WithSecret(requests), 2u);
}

TEST_F(UrlTrust, AnotherCertificateOnALaterConnectionGetsNoPassword) {
  test::HttpsScript server(Ok, selfSigned_.Cert, selfSigned_.Key);
  ASSERT_TRUE(server.Ok()) << server.Error();
  const TUrlFlagsRec f = WithPassword(Flags(true, false, false));
  // The first contact pins the certificate and the password goes to it.
  Result r = Get(Url(server), f);
  ASSERT_EQ(r.status, 1) << r.refusal << " " << WinInetErrorText(r.error);
  // A verified server needs no pin: the same password to the verified one pins nothing more.
  test::HttpsScript verified(Ok, good_.Cert, good_.Key);
  EXPECT_EQ(Get(Url(verified), f).status, 1);
  EXPECT_EQ(test::FileContents(pins_.File("tlspins.txt")).find(std::to_string(verified.Port())),
            std::string::npos);
  // From now on the server shows another certificate to every connection.
  ASSERT_TRUE(server.UseCertificate(impostor_.Cert, impostor_.Key)) << server.Error();
  for (int i = 0; i < 2; ++i) ExpectRefusedAsNotPinned(Get(Url(server), f), server);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].generation, 0);
  EXPECT_EQ(WithSecret(requests), 1u);
  // Without credentials the flag alone decides: the new certificate answers.
  EXPECT_EQ(Get(Url(server), Flags(true, false, false)).status, 1);
  EXPECT_EQ(WithSecret(server.Requests()), 1u);
}

TEST_F(UrlTrust, ThroughAConnectProxyThePinHoldsInTheTunnel) {
  test::HttpsScript server(Ok, selfSigned_.Cert, selfSigned_.Key);
  test::HttpsScript impostor(Ok, impostor_.Cert, impostor_.Key);
  ASSERT_TRUE(server.Ok() && impostor.Ok());
  ConnectProxy proxy;
  UseNamedProxy(proxy);
  // A name only the proxy can reach.
  const std::string url = Url(server, "appliance.invalid");
  const TUrlFlagsRec f = WithPassword(Flags(true, true, false));
  Result first = Get(url, f);
  proxy.Substitute(impostor.Port());
  Result second = Get(url, f);
  ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 1; });

  EXPECT_EQ(first.status, 1) << first.refusal << " " << WinInetErrorText(first.error);
  EXPECT_EQ(first.body, "ok");
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.error, 12045u);
  EXPECT_NE(second.refusal.find("differs from the one pinned"), std::string::npos)
      << second.refusal;
  const std::string connect = "CONNECT appliance.invalid:" + std::to_string(server.Port()) + " ";
  const auto lines = proxy.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(connect, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(connect, 0), 0u) << lines[1];
  EXPECT_EQ(WithSecret(server.Requests()), 1u);
  EXPECT_TRUE(impostor.Requests().empty());
}

// A redirect to another server through the proxy opens a second tunnel: the proxy's answer to
// that CONNECT is not the answer, the second server's is.
TEST_F(UrlTrust, ThroughAConnectProxyARedirectToAnotherServerIsAnsweredByThatServer) {
  test::HttpsScript target(Ok, good_.Cert, good_.Key);
  test::HttpsScript moved(
      [&](const std::string&) {
        test::HttpsScript::Answer a;
        a.status = 302;
        a.headers = "Location: " + Url(target) + "\r\n";
        return a;
      },
      good_.Cert, good_.Key);
  ASSERT_TRUE(target.Ok() && moved.Ok());
  ConnectProxy proxy;
  UseNamedProxy(proxy);
  Result r = Get(Url(moved), Flags(false, false, false));
  ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 1; });

  EXPECT_EQ(r.status, 1) << r.headers << WinInetErrorText(r.error);
  EXPECT_EQ(r.body, "ok");
  const auto lines = proxy.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " ", 0), 0u)
      << lines[1];
}

TEST_F(UrlTrust, APinFileThatCannotBeUsedStopsTheCredentials) {
  test::HttpsScript server(Ok, selfSigned_.Cert, selfSigned_.Key);
  ASSERT_TRUE(server.Ok()) << server.Error();
  const TUrlFlagsRec f = WithPassword(Flags(true, false, false));
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // the pin file's path
    const char* text;
  };
  const Case cases[] = {
      {"damaged", [&] { return pins_.Write("tlspins.txt", "127.0.0.1:1 ab\n"); },
       "The pin file %s is damaged (line 1)"},
      {"a folder",
       [&] {
         std::filesystem::create_directory(pins_.File("folder"));
         return pins_.File("folder");
       },
       "Cannot read the pin file %s: not a regular file"},
      {"a link to a folder",
       [&] {
         std::filesystem::create_directory_symlink(pins_.File("folder"), pins_.File("link"));
         return pins_.File("link");
       },
       "Cannot read the pin file %s: not a regular file"},
      {"oversized",
       [&] {
         const std::string big = pins_.Write("big.txt", "");
         std::filesystem::resize_file(big, (16u << 20) + 1);
         return big;
       },
       "Cannot read the pin file %s: larger than 16 MiB"},
      {"not writable", [&] { return pins_.File("missing/tlspins.txt"); },
       "Cannot pin the certificate in %s: "},
  };
  const std::string port = std::to_string(server.Port());
  for (const Case& c : cases) {
    const std::string file = c.prepare();
    SetTlsPinFile(file);
    Result r = Get(Url(server), f);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.error, 12045u) << c.name;
    std::string expected = c.text;
    expected.replace(expected.find("%s"), 2, file);
    EXPECT_EQ(r.refusal.rfind(expected, 0), 0u) << c.name << ": " << r.refusal;
    // The URL test has no text line: the log names the file and the reason.
    EXPECT_NE(
        Log().find("\tCredentials for 127.0.0.1:" + port + " not sent: " + r.refusal + "\r\n"),
        std::string::npos)
        << c.name << ": " << Log();
  }
  EXPECT_EQ(test::FileContents(pins_.File("tlspins.txt")), "127.0.0.1:1 ab\n");  // left as it was
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace orvik
