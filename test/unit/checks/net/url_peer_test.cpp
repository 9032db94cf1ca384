// URL requests against nginx on loopback, plus peers that never finish their answer and closed
// ports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "checks/net/cert_engine.h"
#include "checks/net/tls_trust.h"
#include "checks/net/url_check.h"
#include "checks/net/url_requests.h"
#include "core/settings.h"
#include "platform/curl_lib.h"
#include "support/https_script.h"
#include "support/netns.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"
#include "support/tls_fixture.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

// One nginx for the whole binary.
class Nginx : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("nginx");
    http = test::FreeLoopbackPort(SOCK_STREAM);
    https = test::FreeLoopbackPort(SOCK_STREAM);
    clientCert = test::FreeLoopbackPort(SOCK_STREAM);
    dir = dir_->Path();
    std::string out;
    int rc = test::RunProgram(
        {std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "start", dir_->Path(),
         std::to_string(http), std::to_string(https), std::to_string(clientCert)},
        milliseconds(30000), &out);
    ASSERT_EQ(rc, 0) << out;
    ChangeAgentSettings([](TAgentSettings& s) {
      s.AccessMethod = 1;  // no proxy from the environment
      s.CheckInternetConnection = true;
    });
  }
  void TearDown() override {
    test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "stop", dir_->Path()},
                     milliseconds(30000), nullptr);
    dir_.reset();
  }
  static int http, https, clientCert;  // clientCert: HTTPS that asks for a client certificate
  static std::string dir;

 private:
  std::unique_ptr<test::TempDir> dir_;
};
int Nginx::http = 0;
int Nginx::https = 0;
int Nginx::clientCert = 0;
std::string Nginx::dir;
const auto* const kNginx = ::testing::AddGlobalTestEnvironment(new Nginx);

std::string Http(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(Nginx::http) + path;
}
std::string Https(const std::string& path) {
  return "HTTPS://127.0.0.1:" + std::to_string(Nginx::https) + path;
}

struct Result {
  uint8_t status;
  std::string headers, body;
  uint32_t error = 0;
};

Result Request(const std::string& url, uint8_t mode, const TUrlFlagsRec& flags) {
  Result r;
  r.status = UrlRequest(url, mode, flags, r.headers, r.body, r.error);
  return r;
}

// Long enough for a request to a sound peer on a machine many times slower than this one.
TUrlFlagsRec Flags(int timeout = 60000) {
  TUrlFlagsRec f;
  InitUrlFlags(f);
  f.Timeout = timeout;
  return f;
}

// A peer that never finishes its answer: once the request has come, the head, then the piece
// again and again, one every 50 ms, for a minute. Only a limit of the whole request ends such a
// request before the peer stops: a limit that each arriving byte renews (an idle limit) never
// passes while the pieces keep coming, and the connection is made at once, so a limit of the
// connect alone never passes either.
constexpr int kTrickleLimitMs = 3000;
constexpr int kTrickleSeconds = 60;
// The least time such a request takes by this test's clock: libcurl times the limit on the
// raw monotonic clock, which runs a little apart from the adjusted one of std::chrono.
constexpr int kTrickleLeastMs = kTrickleLimitMs * 9 / 10;
// The most: three times the limit. A request ends a few milliseconds after its limit when the
// machine is idle, so a loaded machine stays far inside this, while a limit several times too
// long, or one that never ends the request, goes past it.
constexpr int kTrickleMostMs = kTrickleLimitMs * 3;

struct Trickled {
  Result r;
  milliseconds took;
};

Trickled TimedRequest(const std::string& url, uint8_t mode, const TUrlFlagsRec& flags) {
  const auto start = std::chrono::steady_clock::now();
  Result r = Request(url, mode, flags);
  return {r, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)};
}

Trickled TimedRequest(uint16_t port, uint8_t mode, const TUrlFlagsRec& flags) {
  return TimedRequest("http://127.0.0.1:" + std::to_string(port) + "/", mode, flags);
}

Trickled TrickledRequest(const std::string& head, const std::string& piece, uint8_t mode) {
  test::TcpFlood peer(piece, 50, 256u << 20, kTrickleSeconds, head, true);
  return TimedRequest(peer.Port(), mode, Flags(kTrickleLimitMs));
}

// The head of an answer that sends the client on to another port of loopback.
std::string MovedTo(uint16_t port, const std::string& bodyLength = "0") {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
         "/\r\nContent-Length: " + bodyLength + "\r\n\r\n";
}

// Asks for Basic credentials and closes; the request that carries them gets the answer given.
test::TcpScript::Answer Challenge(const std::string& request,
                                  const test::TcpScript::Answer& withCredentials) {
  if (request.find("\r\nAuthorization: Basic ") != std::string::npos) return withCredentials;
  return {{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n"
           "Content-Length: 0\r\nConnection: close\r\n\r\n"},
          true};
}

// libcurl's own request for url's headers (HEAD), with the proxy and bypass list given as the
// agent hands them over (CURLOPT_PROXY, CURLOPT_NOPROXY): the library the agent binds, called
// directly, without anything of the agent's.
CURLcode PlainHead(const std::string& url, const std::string& proxy, const std::string& noProxy,
                   int timeoutMs) {
  using namespace platform::curl_lib;
  CURL* c = curl_easy_init();
  if (c == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return rc;
}

TUrlFlagsRec WithCredentials(int timeout) {
  TUrlFlagsRec f = Flags(timeout);
  f.UserName = "mon";
  f.Password = "monPass1";
  return f;
}

TEST(UrlRequest, ModesStatusesAndBodies) {
  TUrlFlagsRec insecure = Flags();
  insecure.IGNORE_CA_INVALID = insecure.IGNORE_CERT_CN_INVALID = true;
  struct Case {
    std::string url;
    uint8_t mode;
    uint8_t status;
    std::string body;  // "" also for an empty body
    std::string header;
  } cases[] = {
      {Http("/abc.txt"), umBody, 1, "abc", "HTTP/1.1 200 OK\r\n"},
      {Http("/abc.txt"), umHeaders, 1, "", "Content-Length: 3"},
      {Http("/abc.txt"), umCrc32, 1, "3403398717", ""},
      {Http("/abc.txt"), umMd5, 1, "900150983cd24fb0d6963f7d28e17f72", ""},
      {Http("/abc.txt"), umSha256, 1,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
      {Http("/abc.txt"), umSha512, 1,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f",
       ""},
      {Http("/missing"), umBody, 8, "", "404 Not Found"},
      {Http("/error"), umBody, 8, "", "500"},
      {Http("/redirect"), umBody, 1, "<html><body>orvik test page</body></html>\n", ""},
      {Http("/status207"), umBody, 8, "", "207"},
      {Http("/gz"), umBody, 1, "packed body of the test page\n", "Content-Encoding: gzip"},
      {Http("/badgz"), umBody, 3, "", ""},
      {Http("/secure/"), umBody, 8, "", "401"},
      {Https("/status207"), umBody, 1, "multi status", ""},
  };
  for (const auto& c : cases) {
    Result r = Request(c.url, c.mode, c.url.rfind("HTTPS", 0) == 0 ? insecure : Flags());
    EXPECT_EQ(r.status, c.status) << c.url << " mode " << int(c.mode) << " error " << r.error;
    EXPECT_EQ(r.body, c.body) << c.url << " mode " << int(c.mode);
    EXPECT_NE(r.headers.find(c.header), std::string::npos) << c.url << "\n" << r.headers;
  }
}

TEST(UrlRequest, CredentialsMethodsAndPosts) {
  TUrlFlagsRec f = Flags();
  f.UserName = "mon";
  f.Password = "monPass1";
  Result r = Request(Http("/secure/"), umBody, f);
  EXPECT_EQ(r.status, 1) << r.headers;
  EXPECT_EQ(r.body, "secret page\n");
  // Credentials written in the URL count too; the flags' pair replaces them.
  std::string inUrl = "http://mon:monPass1@127.0.0.1:" + std::to_string(Nginx::http) + "/secure/";
  EXPECT_EQ(Request(inUrl, umBody, Flags()).status, 1);
  f.Password = "wrong";
  EXPECT_EQ(Request(inUrl, umBody, f).status, 8);

  // A POST to a static file is refused by the server (405): status 8 with the headers.
  TUrlFlagsRec post = Flags();
  post.PostMethod = true;
  post.PostData = "a=1";
  r = Request(Http("/abc.txt"), umBody, post);
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.headers.find("405"), std::string::npos) << r.headers;
  // On the secure road the method of the flags is sent, in upper case.
  TUrlFlagsRec head = Flags();
  head.IGNORE_CA_INVALID = head.IGNORE_CERT_CN_INVALID = true;
  head.MethodStr = "head";
  r = Request(Https("/abc.txt"), umBody, head);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.body, "");
}

TEST(UrlRequest, CertificatesAndTrust) {
  // The test server's certificate is self-signed for "localhost".
  Result r = Request(Https("/abc.txt"), umBody, Flags());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12045u) << WinInetErrorText(r.error);
  EXPECT_EQ(r.headers, "");

  // Credentials to an unverified server go only to the certificate pinned at first contact.
  test::TempDir dir("pins");
  SetTlsPinFile(dir.File("pins.txt"));
  TUrlFlagsRec f = Flags();
  f.IGNORE_CA_INVALID = f.IGNORE_CERT_CN_INVALID = true;
  f.UserName = "mon";
  f.Password = "monPass1";
  EXPECT_EQ(Request(Https("/secure/"), umBody, f).status, 1);
  // Another certificate now answers on that port: nothing is sent.
  dir.Write("pins.txt",
            "127.0.0.1:" + std::to_string(Nginx::https) + " " + std::string(64, '0') + "\n");
  r = Request(Https("/secure/"), umBody, f);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12045u);
  SetTlsPinFile("");
}

TEST(UrlRequest, ClientCertificateFromTheStore) {
  // The user's store in a private folder, holding the client certificate nginx accepts.
  test::TempDir home("url-certstore");
  setenv("XDG_DATA_HOME", home.Path().c_str(), 1);
  std::string store = CertStoreFolder("MY", false);
  std::filesystem::create_directories(store);
  std::filesystem::copy_file(Nginx::dir + "/client.pem", store + "/client.pem");
  std::string out;
  ASSERT_EQ(test::RunProgram({"openssl", "x509", "-in", Nginx::dir + "/client.crt", "-noout",
                              "-fingerprint", "-sha1"},
                             milliseconds(10000), &out),
            0);
  std::string hash;  // the thumbprint's bytes
  for (size_t i = out.find('=') + 1; i + 1 < out.size(); i += 3) {
    hash += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
  }
  ASSERT_EQ(hash.size(), 20u) << out;
  test::TempDir pins("url-pins");
  SetTlsPinFile(pins.File("pins.txt"));

  std::string url = "https://127.0.0.1:" + std::to_string(Nginx::clientCert) + "/abc.txt";
  TUrlFlagsRec f = Flags();
  f.IGNORE_CA_INVALID = f.IGNORE_CERT_CN_INVALID = true;
  Result r = Request(url, umBody, f);
  EXPECT_EQ(r.status, 8);  // nginx answers 400 without a certificate
  EXPECT_NE(r.headers.find("400"), std::string::npos) << r.headers;
  f.CertHash = hash;
  r = Request(url, umBody, f);
  EXPECT_EQ(r.status, 1) << r.headers << " error " << r.error;
  EXPECT_EQ(r.body, "abc");
  SetTlsPinFile("");
  unsetenv("XDG_DATA_HOME");
}

TEST(UrlRequest, FtpPassiveAndActive) {
  test::PeerDaemon ftp("vsftpd", SOCK_STREAM);
  ASSERT_TRUE(ftp.Started());
  std::string base = "ftp://127.0.0.1:" + std::to_string(ftp.Port());
  for (bool passive : {true, false}) {
    TUrlFlagsRec f = Flags();
    f.PassiveMode = passive;
    Result r = Request(base + "/file.txt", umBody, f);
    EXPECT_EQ(r.status, 1) << "passive " << passive << " error " << r.error;
    EXPECT_EQ(r.body, "ftp file");
    EXPECT_EQ(r.headers, "");  // FTP has no header block
    EXPECT_EQ(Request(base + "/file.txt", umCrc32, f).body, "4081497691");
  }
  Result r = Request(base + "/missing.txt", umBody, Flags());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12003u);
}

TEST(UrlRequest, NamedProxyWithCredentialsAndBypassList) {
  // A proxy that asks for Basic credentials, then answers for any URL.
  std::vector<std::string> seen;
  std::mutex seenLock;
  test::TcpScript proxy([&](const std::string& request) {
    std::lock_guard<std::mutex> g(seenLock);
    seen.push_back(request.substr(0, request.find("\r\n")));
    if (request.find("Proxy-Authorization: Basic cHVzZXI6cHBhc3M=") == std::string::npos) {
      return test::TcpScript::Answer{{"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: Basic realm=\"p\"\r\n"
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n"},
                                     true};
    }
    return test::TcpScript::Answer{
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied"}, true};
  });
  ChangeAgentSettings([&](TAgentSettings& s) {
    s.CheckInternetConnection = false;  // the target is no loopback name
    s.AccessMethod = 2;
    s.ProxyServer = "127.0.0.1";
    s.ProxyPort = proxy.Port();
    s.ProxyUser = "puser";
    s.ProxyPassword = "ppass";
    s.ProxyBypassList = {"localhost", "127.0.0.1"};
  });
  Result r = Request("http://www.example.test/page", umBody, Flags());
  // Loopback targets bypass it.
  Result direct = Request(Http("/abc.txt"), umBody, Flags());
  ChangeAgentSettings([](TAgentSettings& s) {
    s.CheckInternetConnection = true;
    s.AccessMethod = 1;
    s.ProxyBypassList.clear();
  });
  EXPECT_EQ(r.status, 1) << r.headers << " error " << r.error;
  EXPECT_EQ(r.body, "proxied");
  EXPECT_EQ(direct.body, "abc");
  std::lock_guard<std::mutex> g(seenLock);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "GET http://www.example.test/page HTTP/1.1");
}

TEST(UrlRequest, InvalidAnswerOnTheSecureRoadIsTriedTwice) {
  test::TempDir dir("tls-garbage");
  std::string cert, key, error;
  ASSERT_TRUE(test::MakeSelfSignedCert(dir, "/CN=localhost", 30, cert, key, &error)) << error;
  test::ChildProcess server;
  ASSERT_TRUE(server.Start(
      {"/usr/bin/python3", std::string(ORVIK_FIXTURES_DIR) + "/web/tls_garbage.py", cert, key}));
  ASSERT_TRUE(server.WaitForOutput("\n", milliseconds(10000))) << server.Output();
  std::string port = server.Output().substr(5, server.Output().find('\n') - 5);
  TUrlFlagsRec f = Flags();
  f.IGNORE_CA_INVALID = f.IGNORE_CERT_CN_INVALID = true;
  Result r = Request("https://127.0.0.1:" + port + "/", umBody, f);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12152u) << WinInetErrorText(r.error);
  EXPECT_TRUE(server.WaitForOutput("connection 2\n", milliseconds(10000))) << server.Output();
}

TEST(UrlRequest, TrickledBodyAndNoSession) {
  // The status line and headers at once, then a body that keeps coming and never ends: in a mode
  // that reads the body, out of time during the body is status 8 with the headers, and in mode 1
  // with the body so far.
  struct Case {
    std::string head;
    uint8_t mode;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", umBody},
      // A length the connection's end would give.
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", umSha256},
  };
  for (const auto& c : cases) {
    Trickled t = TrickledRequest(c.head, std::string(10, 'x'), c.mode);
    EXPECT_EQ(t.r.status, 8) << c.head << "mode " << int(c.mode) << " error " << t.r.error;
    EXPECT_EQ(t.r.error, 12002u) << c.head << "mode " << int(c.mode);
    EXPECT_GE(t.took.count(), kTrickleLeastMs) << c.head;
    EXPECT_LT(t.took.count(), kTrickleMostMs) << c.head;
    EXPECT_EQ(t.r.headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << t.r.headers;
    if (c.mode == umBody) {
      EXPECT_FALSE(t.r.body.empty());
      EXPECT_EQ(t.r.body.find_first_not_of('x'), std::string::npos);
    } else {
      EXPECT_EQ(t.r.body, "");  // no digest of a body that did not end
    }
  }

  // The final answer's header block ends the request when no body is read (status and headers
  // only), also after a redirect or a challenge, and in every mode when its code is not accepted,
  // while the body never comes. A redirect the request does not follow is such a final answer:
  // a code other than 301, 302, 303, 307 and 308, and on an https URL a redirect to plain http.
  // A 407 is a challenge only where the request answers it: through the named proxy with its
  // user; a proxy of the environment gets its URL's credentials with the first request and
  // answers none. The limit is long and the request must end within a small part of it.
  constexpr int kLongLimitMs = 20000;
  auto bodyNeverComes = [](const std::string& status, const std::string& header = "") {
    return test::TcpScript::Answer{
        {"HTTP/1.1 " + status + "\r\n" + header + "Content-Length: 100\r\n\r\n"}};
  };
  const std::string proxyChallenge = "Proxy-Authenticate: Basic realm=\"p\"\r\n";
  const std::string digestProxyChallenge =
      "Proxy-Authenticate: Digest realm=\"p\", nonce=\"4f1c\", qop=\"auth\"\r\n";
  test::TcpScript ok([&](const std::string&) { return bodyNeverComes("200 OK"); });
  test::TcpScript missing([&](const std::string&) { return bodyNeverComes("404 Not Found"); });
  test::TcpScript toOk(
      [&](const std::string&) { return test::TcpScript::Answer{{MovedTo(ok.Port())}}; });
  test::TcpScript challenged(
      [&](const std::string& request) { return Challenge(request, bodyNeverComes("200 OK")); });
  test::TcpScript unauthorized([&](const std::string&) {
    return bodyNeverComes("401 Unauthorized", "WWW-Authenticate: Basic realm=\"t\"\r\n");
  });
  test::TcpScript proxyAuth([&](const std::string&) {
    return bodyNeverComes("407 Proxy Authentication Required", proxyChallenge);
  });
  test::TcpScript digestProxyAuth([&](const std::string&) {
    return bodyNeverComes("407 Proxy Authentication Required", digestProxyChallenge);
  });
  // The requests that reached the server at [::1] and the proxy below.
  std::atomic<int> toServer6{0}, toChallengingProxy{0};
  test::TcpScript proxyAuth6(
      [&](const std::string&) {
        ++toServer6;
        return bodyNeverComes("407 Proxy Authentication Required", proxyChallenge);
      },
      true);
  // A proxy that asks for Basic credentials (its challenge without a body) and closes; given
  // them, it answers as `ok` does, but refuses a tunnel.
  test::TcpScript challengingProxy([&](const std::string& request) {
    ++toChallengingProxy;
    if (request.find("Proxy-Authorization: Basic cHVzZXI6cHBhc3M=") == std::string::npos) {
      return test::TcpScript::Answer{
          {"HTTP/1.1 407 Proxy Authentication Required\r\n" + proxyChallenge +
           "Content-Length: 0\r\nConnection: close\r\n\r\n"},
          true};
    }
    if (request.rfind("CONNECT ", 0) == 0) return bodyNeverComes("403 Forbidden");
    return bodyNeverComes("200 OK");
  });
  test::TcpScript forbidden([&](const std::string&) { return bodyNeverComes("403 Forbidden"); });
  const std::string okLocation =
      "Location: http://127.0.0.1:" + std::to_string(ok.Port()) + "/\r\n";
  test::TcpScript multipleChoices(
      [&](const std::string&) { return bodyNeverComes("300 Multiple Choices", okLocation); });
  // HTTPS peers: a 200 whose body never comes, each redirect code to plain http (its body never
  // coming) and to https (with an empty body), and a 300.
  auto tlsAnswer = [](const std::string& status, const std::string& header,
                      const std::string& length) {
    test::HttpsScript::Answer a;
    a.raw = "HTTP/1.1 " + status + "\r\n" + header + "Content-Length: " + length + "\r\n\r\n";
    return a;
  };
  auto tlsBodyNeverComes = [&](const std::string& status, const std::string& header = "") {
    return tlsAnswer(status, header, "100");
  };
  test::HttpsScript tlsOk([&](const std::string&) { return tlsBodyNeverComes("200 OK"); });
  ASSERT_TRUE(tlsOk.Ok()) << tlsOk.Error();
  const std::string tlsOkLocation =
      "Location: https://127.0.0.1:" + std::to_string(tlsOk.Port()) + "/\r\n";
  std::map<std::string, std::unique_ptr<test::HttpsScript>> tlsRedirects;
  for (const char* code : {"301 Moved Permanently", "302 Found", "303 See Other",
                           "307 Temporary Redirect", "308 Permanent Redirect"}) {
    tlsRedirects[std::string(code, 3) + " to http"] = std::make_unique<test::HttpsScript>(
        [&, code](const std::string&) { return tlsBodyNeverComes(code, okLocation); });
    tlsRedirects[std::string(code, 3) + " to https"] = std::make_unique<test::HttpsScript>(
        [&, code](const std::string&) { return tlsAnswer(code, tlsOkLocation, "0"); });
  }
  test::HttpsScript tlsMultipleChoices(
      [&](const std::string&) { return tlsBodyNeverComes("300 Multiple Choices", tlsOkLocation); });
  auto tlsUrl = [](uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; };
  auto url = [](uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; };
  auto url6 = [](uint16_t port) { return "http://[::1]:" + std::to_string(port) + "/"; };
  auto headOf = [](const std::string& status, const std::string& header) {
    return "HTTP/1.1 " + status + "\r\n" + header + "Content-Length: 100\r\n\r\n";
  };
  const std::string head200 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string head404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n";
  const std::string head407 = "HTTP/1.1 407 Proxy Authentication Required\r\n" + proxyChallenge +
                              "Content-Length: 100\r\n\r\n";
  const std::string digestHead407 = "HTTP/1.1 407 Proxy Authentication Required\r\n" +
                                    digestProxyChallenge + "Content-Length: 100\r\n\r\n";
  const std::string viaProxy = "http://127.0.0.1:" + std::to_string(proxyAuth.Port());
  const std::string viaProxyWithUser = "http://pu:pp@127.0.0.1:";
  struct HeadCase {
    std::string what;
    std::string url;
    bool credentials = false;
    uint8_t mode;
    uint8_t status = 0;  // the expected answer, and its header block
    std::string head = "";
    bool is302Ok = false;
    int accessMethod = 1;  // 2: a named proxy with a user, bypassed for loopback
    // The environment's http_proxy, no_proxy and NO_PROXY (nullptr: unset).
    std::string httpProxy = "";
    const char* noProxy = nullptr;
    const char* upperNoProxy = nullptr;
    // The named proxy: its port (0: `ok`), its user and the hosts that bypass it.
    uint16_t proxyPort = 0;
    std::string proxyUser = "puser";
    std::vector<std::string> bypass = {"127.0.0.1", "::1"};
    std::string httpsProxy = "";  // the environment's https_proxy
  };
  const std::string okProxyWithUser = viaProxyWithUser + std::to_string(ok.Port());
  std::vector<HeadCase> headCases = {
      {"200", url(ok.Port()), false, umHeaders, 1, head200},
      {"404", url(missing.Port()), false, umHeaders, 8, head404},
      {"redirect", url(toOk.Port()), false, umHeaders, 1, head200},
      {"challenge", url(challenged.Port()), true, umHeaders, 1, head200},
      {"404 with body", url(missing.Port()), false, umBody, 8, head404},
      {"404 with CRC-32", url(missing.Port()), false, umCrc32, 8, head404},
      {"404 with SHA-512", url(missing.Port()), false, umSha512, 8, head404},
      {"401 without credentials", url(unauthorized.Port()), false, umBody, 8,
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\nContent-Length: "
       "100\r\n\r\n"},
      {"407 of the server, method 0", url(proxyAuth.Port()), false, umHeaders, 8, head407, false,
       0},
      {"407 of the server, method 3", url(proxyAuth.Port()), false, umBody, 8, head407, false, 3},
      {"407 of the server, named proxy bypassed", url(proxyAuth.Port()), false, umBody, 8, head407,
       false, 2},
      {"407 of the server at [::1], named proxy bypassed", url6(proxyAuth6.Port()), false, umBody,
       8, head407, false, 2},
      {"407 of a proxy without a user in its URL", url(ok.Port()), false, umBody, 8, head407, false,
       0, viaProxy},
      {"407 of the server, proxy with a user bypassed", url(proxyAuth.Port()), false, umBody, 8,
       head407, false, 0, okProxyWithUser, "localhost, 127.0.0.1"},
      {"407 of a proxy with a user in its URL, Basic", url(ok.Port()), false, umBody, 8, head407,
       false, 0, viaProxyWithUser + std::to_string(proxyAuth.Port())},
      {"407 of a proxy with a user in its URL, Digest", url(ok.Port()), false, umHeaders, 8,
       digestHead407, false, 3, viaProxyWithUser + std::to_string(digestProxyAuth.Port())},
      {"407 of the server, NO_PROXY names it and no_proxy is empty", url(proxyAuth.Port()), false,
       umBody, 8, head407, false, 0, okProxyWithUser, "", "127.0.0.1"},
      {"407 of the server at [::1], no_proxy names ::1", url6(proxyAuth6.Port()), false, umBody, 8,
       head407, false, 0, okProxyWithUser, "::1"},
      {"300 with a Location", url(multipleChoices.Port()), false, umBody, 8,
       headOf("300 Multiple Choices", okLocation)},
      {"https 300 with a Location", tlsUrl(tlsMultipleChoices.Port()), false, umHeaders, 8,
       headOf("300 Multiple Choices", tlsOkLocation)},
      {"https 302 to http, 302 accepted", tlsUrl(tlsRedirects.at("302 to http")->Port()), false,
       umBody, 1, headOf("302 Found", okLocation), true},
      {"https 302 to http, 302 accepted, headers only",
       tlsUrl(tlsRedirects.at("302 to http")->Port()), false, umHeaders, 1,
       headOf("302 Found", okLocation), true},
      {"https 302 to http", tlsUrl(tlsRedirects.at("302 to http")->Port()), false, umHeaders, 8,
       headOf("302 Found", okLocation)},
      {"https 301 to http", tlsUrl(tlsRedirects.at("301 to http")->Port()), false, umBody, 8,
       headOf("301 Moved Permanently", okLocation)},
      {"https 303 to http", tlsUrl(tlsRedirects.at("303 to http")->Port()), false, umMd5, 8,
       headOf("303 See Other", okLocation)},
      {"https 307 to http, 302 accepted", tlsUrl(tlsRedirects.at("307 to http")->Port()), false,
       umBody, 8, headOf("307 Temporary Redirect", okLocation), true},
      {"https 308 to http", tlsUrl(tlsRedirects.at("308 to http")->Port()), false, umHeaders, 8,
       headOf("308 Permanent Redirect", okLocation)},
  };
  // A proxy's answer to the tunnel of an https URL (CONNECT): a 407 the request does not answer
  // is the answer, one it answers is followed, another refusal fails the request.
  const std::string tlsOkUrl = tlsUrl(tlsOk.Port());
  headCases.push_back({.what = "CONNECT 407 of a proxy with a user in its URL, Basic",
                       .url = tlsOkUrl,
                       .mode = umBody,
                       .status = 8,
                       .head = head407,
                       .accessMethod = 0,
                       .httpsProxy = viaProxyWithUser + std::to_string(proxyAuth.Port())});
  headCases.push_back({.what = "CONNECT 407 of a proxy with a user in its URL, Digest",
                       .url = tlsOkUrl,
                       .mode = umHeaders,
                       .status = 8,
                       .head = digestHead407,
                       .accessMethod = 3,
                       .httpsProxy = viaProxyWithUser + std::to_string(digestProxyAuth.Port())});
  headCases.push_back({.what = "CONNECT 407 of a proxy without a user",
                       .url = tlsOkUrl,
                       .mode = umSha256,
                       .status = 8,
                       .head = head407,
                       .accessMethod = 0,
                       .httpsProxy = viaProxy});
  headCases.push_back({.what = "CONNECT 407 of the named proxy without a user",
                       .url = tlsOkUrl,
                       .mode = umBody,
                       .status = 8,
                       .head = head407,
                       .accessMethod = 2,
                       .proxyPort = proxyAuth.Port(),
                       .proxyUser = "",
                       .bypass = {}});
  headCases.push_back({.what = "CONNECT 407 of the named proxy with its user, answered, then 403",
                       .url = tlsOkUrl,
                       .mode = umBody,
                       .status = 2,
                       .head = "",
                       .accessMethod = 2,
                       .proxyPort = challengingProxy.Port(),
                       .bypass = {}});
  headCases.push_back({.what = "CONNECT 403",
                       .url = tlsOkUrl,
                       .mode = umBody,
                       .status = 2,
                       .head = "",
                       .accessMethod = 0,
                       .httpsProxy = "http://127.0.0.1:" + std::to_string(forbidden.Port())});
  // From https to https every redirect code is followed.
  for (const auto& [what, peer] : tlsRedirects) {
    if (what.find("https") == std::string::npos) continue;
    headCases.push_back({"https " + what, tlsUrl(peer->Port()), false, umHeaders, 1, head200});
  }
  const char* const proxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                        "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> savedVariables;
  for (const char* name : proxyVariables) {
    if (const char* value = getenv(name)) savedVariables[name] = value;
    unsetenv(name);
  }
  const auto run = [&](const HeadCase& c) {
    ChangeAgentSettings([&](TAgentSettings& s) {
      s.AccessMethod = c.accessMethod;
      s.ProxyServer = "127.0.0.1";
      s.ProxyPort = c.proxyPort != 0 ? c.proxyPort : ok.Port();
      s.ProxyUser = c.proxyUser;
      s.ProxyPassword = "ppass";
      s.ProxyBypassList = c.bypass;
    });
    if (!c.httpProxy.empty()) setenv("http_proxy", c.httpProxy.c_str(), 1);
    if (!c.httpsProxy.empty()) setenv("https_proxy", c.httpsProxy.c_str(), 1);
    if (c.noProxy) setenv("no_proxy", c.noProxy, 1);
    if (c.upperNoProxy) setenv("NO_PROXY", c.upperNoProxy, 1);
    TUrlFlagsRec flags = c.credentials ? WithCredentials(kLongLimitMs) : Flags(kLongLimitMs);
    flags.IGNORE_CA_INVALID = flags.IGNORE_CERT_CN_INVALID = true;
    flags.is302Ok = c.is302Ok;
    Trickled t = TimedRequest(c.url, c.mode, flags);
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "NO_PROXY"}) unsetenv(name);
    EXPECT_EQ(t.r.body, "") << c.what;
    EXPECT_LT(t.took.count(), kLongLimitMs / 4) << c.what;
    return t.r;
  };
  for (const auto& c : headCases) {
    const Result r = run(c);
    EXPECT_EQ(r.status, c.status) << c.what << " error " << r.error;
    EXPECT_EQ(r.headers, c.head) << c.what;
  }
  // Whether the named proxy takes the request for [::1] is libcurl's decision, and its reading
  // of the bypass list's IPv6 entries changes from one version to the next. So a plain request
  // of the library the agent binds, with the proxy and the bypass list the agent is given, goes
  // to the same two peers first, and the agent must reach the peer it reached: the agent hands
  // the list on as it is and takes no decision of its own. Through the proxy, its challenge is
  // answered (its 200); reached directly, the server's 407 is the answer.
  const std::string challengingProxyAddress =
      "127.0.0.1:" + std::to_string(challengingProxy.Port());
  for (const char* entry : {"::1", "::1/128", "::1/64", "0:0:0:0:0:0:0:1", "::/127"}) {
    toServer6 = toChallengingProxy = 0;
    // libcurl's form of the list {"127.0.0.1", entry}: the entries separated by commas.
    const CURLcode plain = PlainHead(url6(proxyAuth6.Port()), challengingProxyAddress,
                                     std::string("127.0.0.1,") + entry, kLongLimitMs);
    const int plainToProxy = toChallengingProxy, plainToServer = toServer6;
    if (plainToProxy + plainToServer != 1) {
      ADD_FAILURE() << entry << ": libcurl's own request ("
                    << platform::curl_lib::curl_easy_strerror(plain) << ") reached the proxy "
                    << plainToProxy << " times and the server " << plainToServer << " times";
      continue;
    }
    const bool proxied = plainToProxy == 1;
    toServer6 = toChallengingProxy = 0;
    const Result r = run({.what = std::string("407, bypass list ") + entry,
                          .url = url6(proxyAuth6.Port()),
                          .mode = umHeaders,
                          .accessMethod = 2,
                          .proxyPort = challengingProxy.Port(),
                          .bypass = {"127.0.0.1", entry}});
    EXPECT_TRUE(proxied ? toChallengingProxy > 0 && toServer6 == 0
                        : toServer6 > 0 && toChallengingProxy == 0)
        << entry << ": libcurl's own request went " << (proxied ? "through the proxy" : "direct")
        << "; the agent's reached the proxy " << toChallengingProxy << " times and the server "
        << toServer6 << " times";
    EXPECT_EQ(r.status, proxied ? 1 : 8) << entry << " error " << r.error;
    EXPECT_EQ(r.headers, proxied ? head200 : head407) << entry;
  }
  ChangeAgentSettings([](TAgentSettings& s) {
    s.AccessMethod = 1;
    s.ProxyServer.clear();
    s.ProxyUser.clear();
    s.ProxyPassword.clear();
    s.ProxyBypassList.clear();
  });
  for (const auto& [name, value] : savedVariables) setenv(name.c_str(), value.c_str(), 1);

  // A proxy method the agent does not know opens no session: status 4, no error code.
  ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 7; });
  Result r = Request(Http("/abc.txt"), umBody, Flags());
  Result secure = Request(Https("/abc.txt"), umBody, Flags());
  ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 1; });
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(secure.status, 4);
}

TEST(UrlRequest, UnreachableSilentAndUnknownTargets) {
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  Result r = Request("http://127.0.0.1:" + std::to_string(closed.Port()) + "/", umBody, Flags());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12029u);

  // A name no resolver knows. The online check is off: with loopback as the only interface up
  // the machine counts as offline and a name elsewhere ends at that check (status 4), before
  // any lookup.
  ChangeAgentSettings([](TAgentSettings& s) { s.CheckInternetConnection = false; });
  r = Request("http://no-such-host.invalid/", umBody, Flags());
  ChangeAgentSettings([](TAgentSettings& s) { s.CheckInternetConnection = true; });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12007u);

  // No answer was read, status 2 without headers, in every mode. Out of time before the status
  // of the final answer is known: a server that keeps sending its status line, or its header
  // lines, and never ends the header block; a redirect or a challenge whose next answer never
  // comes, or whose own body never ends (the headers of the redirect or challenge are not the
  // answer). A connection that ends before the final answer's header block has ended: the peer
  // closes or resets it within the block, or the redirect's next request cannot be sent.
  test::TcpFlood endlessStatusLine("K", 50, 256u << 20, kTrickleSeconds, "HTTP/1.1 200 O", true);
  test::TcpFlood endlessHeaders("X-More: k\r\n", 50, 256u << 20, kTrickleSeconds,
                                "HTTP/1.1 200 OK\r\nServer: k\r\n", true);
  test::LoopbackListener silent;  // connections are made and never answered
  test::TcpScript toSilent(
      [&](const std::string&) { return test::TcpScript::Answer{{MovedTo(silent.Port())}}; });
  test::TcpScript toEndlessStatusLine([&](const std::string&) {
    return test::TcpScript::Answer{{MovedTo(endlessStatusLine.Port())}};
  });
  test::TcpFlood endlessRedirectBody("x", 50, 256u << 20, kTrickleSeconds,
                                     MovedTo(silent.Port(), "1000000"), true);
  test::TcpScript silentRetry(
      [](const std::string& request) { return Challenge(request, test::TcpScript::Answer{}); });
  test::TcpScript cutHead([](const std::string&) {
    return test::TcpScript::Answer{{"HTTP/1.1 200 OK\r\nServer: k\r\n"}, true};
  });
  test::TcpScript resetHead([](const std::string&) {
    test::TcpScript::Answer a{{"HTTP/1.1 200 OK\r\nServer: k\r\n"}};
    a.resetAfter = true;
    return a;
  });
  test::TcpScript reset([](const std::string&) {
    test::TcpScript::Answer a;
    a.resetAfter = true;
    return a;
  });
  const uint16_t closedPort = static_cast<uint16_t>(closed.Port());
  test::TcpScript toClosed(
      [&](const std::string&) { return test::TcpScript::Answer{{MovedTo(closedPort)}}; });
  test::TcpScript toReset(
      [&](const std::string&) { return test::TcpScript::Answer{{MovedTo(reset.Port())}}; });
  std::atomic<uint16_t> loopPort{0};
  test::TcpScript toItself([&](const std::string&) {
    return test::TcpScript::Answer{
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:" +
         std::to_string(loopPort) + "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        true};
  });
  loopPort = toItself.Port();
  test::TcpScript toFile([](const std::string&) {
    return test::TcpScript::Answer{
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: "
         "file:///etc/hostname\r\nContent-Length: 0\r\n\r\n"}};
  });
  struct Case {
    std::string what;
    uint16_t port;
    bool credentials;
    uint8_t mode = umBody;
    uint32_t error = 12002;  // out of time
  } silentCases[] = {
      {"status line never ends", endlessStatusLine.Port(), false},
      {"header lines never end", endlessHeaders.Port(), false},
      {"redirect to a silent peer", toSilent.Port(), false},
      {"redirect to a status line that never ends", toEndlessStatusLine.Port(), false},
      {"redirect whose body never ends", endlessRedirectBody.Port(), false},
      {"challenge whose retry is not answered", silentRetry.Port(), true},
      {"header block cut by a close, headers only", cutHead.Port(), false, umHeaders, 12152},
      {"header block cut by a close, body", cutHead.Port(), false, umBody, 12152},
      {"header block cut by a close, SHA-256", cutHead.Port(), false, umSha256, 12152},
      {"header block cut by a reset", resetHead.Port(), false, umBody, 12031},
      {"redirect to a closed port, headers only", toClosed.Port(), false, umHeaders, 12029},
      {"redirect to a closed port, body", toClosed.Port(), false, umBody, 12029},
      {"redirect to a peer that resets", toReset.Port(), false, umBody, 12031},
      {"redirect to a scheme that is not followed", toFile.Port(), false, umBody, 12156},
      {"too many redirects", toItself.Port(), false, umBody, 12156},
  };
  for (const auto& c : silentCases) {
    Trickled t = TimedRequest(
        c.port, c.mode, c.credentials ? WithCredentials(kTrickleLimitMs) : Flags(kTrickleLimitMs));
    EXPECT_EQ(t.r.status, 2) << c.what;
    EXPECT_EQ(t.r.error, c.error) << c.what << ": " << WinInetErrorText(t.r.error);
    EXPECT_EQ(t.r.headers, "") << c.what;
    EXPECT_EQ(t.r.body, "") << c.what;
    if (c.error == 12002) {
      EXPECT_GE(t.took.count(), kTrickleLeastMs) << c.what;
      EXPECT_LT(t.took.count(), kTrickleMostMs) << c.what;
    }
  }

  EXPECT_EQ(Request(Http("/abc.txt"), 6, Flags()).status, 3);  // no such mode
}

// ---- the URL test

TURLParams Page(const std::string& path) {
  TURLParams p;
  p.URL = Http(path);
  p.Flags = Flags();
  return p;
}

struct TestResult {
  uint8_t status;
  std::string digest, headers, body;
};

TestResult RunUrlTest(const TURLParams& p) {
  TestResult r;
  uint32_t error = 0;
  r.status = UrlTest(p, r.digest, r.headers, r.body, error);
  return r;
}

TEST(UrlTest, SearchAndExpressions) {
  struct Case {
    std::string search;
    uint8_t compareMode;
    bool matchCase, wholeWord;
    uint8_t status;
  } cases[] = {
      {"test page", 0, false, false, 1},
      {"TEST PAGE", 0, true, false, 10},
      {"test page", 1, false, false, 10},  // must not contain
      {"absent", 1, false, false, 1},
      {"orvik", 0, false, true, 1},
      {"orv", 0, false, true, 10},               // not a whole word
      {"page</body>\r\n", 0, false, false, 10},  // the page's line break became a blank
      {"'orvik' and not 'error'", 2, false, false, 1},
      {"'orvik' and 'error'", 2, false, false, 10},
  };
  for (const auto& c : cases) {
    TURLParams p = Page("/index.html");
    p.SearchText = c.search;
    p.compareMode = c.compareMode;
    p.MatchCase = c.matchCase;
    p.WholeWord = c.wholeWord;
    TestResult r = RunUrlTest(p);
    EXPECT_EQ(r.status, c.status) << c.search;
    EXPECT_EQ(r.body, "<html><body>orvik test page</body></html>\n") << c.search;
  }
  // Transport failures are reported as they are, without a search: a refused code, and an
  // answer whose header block the peer cuts off (no answer: no empty page is searched).
  TURLParams missing = Page("/missing");
  missing.SearchText = "x";
  EXPECT_EQ(RunUrlTest(missing).status, 8);
  test::TcpScript cutHead([](const std::string&) {
    return test::TcpScript::Answer{{"HTTP/1.1 200 OK\r\nServer: k\r\n"}, true};
  });
  TURLParams cut = missing;
  cut.URL = "http://127.0.0.1:" + std::to_string(cutHead.Port()) + "/";
  cut.compareMode = 1;  // must not contain: an empty page would pass
  TestResult r = RunUrlTest(cut);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.headers, "");
}

TEST(UrlTest, DigestsOfPagesPartsAndFrames) {
  struct Case {
    std::string path;
    uint8_t crcMode, hashMode;
    bool frames, images;
    std::string start, end;
    std::string digest;
  } cases[] = {
      // Streamed: the body output carries the digest.
      {"/index.html", 1, 2, false, false, "", "",
       "f85d236052b54a5f4e4937389523810d7d634aadbfd06d5e1e2de005bdbc945f"},
      {"/divs.html", 2, 1, false, false, "<div>", "</div>", "34117a03c3147203ad202c773b32b9de"},
      // The page, then each frame in page order.
      {"/frames.html", 1, 1, true, false, "", "", "00e6e98841a6bb6f4aabb1c2580c4fd9"},
      // A lazily loaded inline frame with a frame of its own, then the image; the commented-out
      // image is not fetched.
      {"/lazy.html", 1, 1, true, true, "", "", "4696edd5f786e904313713ed114e3859"},
  };
  for (const auto& c : cases) {
    TURLParams p = Page(c.path);
    p.CRCMode = c.crcMode;
    p.hashMode = c.hashMode;
    p.CheckFrames = c.frames;
    p.CheckImages = c.images;
    p.CrcStartTag = c.start;
    p.CrcEndTag = c.end;
    p.hash = c.digest;
    TestResult r = RunUrlTest(p);
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.digest, c.digest) << c.path;
    if (!c.frames && c.crcMode == 1) {
      EXPECT_EQ(r.body, c.digest) << c.path;
    }
    // Compared with case: the same digest in capitals does not match.
    for (char& ch : p.hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    r = RunUrlTest(p);
    EXPECT_EQ(r.status, 10) << c.path;
    EXPECT_EQ(r.digest, c.digest) << c.path;
  }
}

TEST(UrlTest, MissingFrameAndEditorMode) {
  TURLParams p = Page("/badframe.html");
  p.CRCMode = 1;
  p.hashMode = 0;
  p.CheckFrames = true;
  p.hash = "1";
  p.CRCforGUI = true;
  TestResult r = RunUrlTest(p);
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.digest, "3306517914");  // the page and its first frame, fed before the 404
  p.CRCforGUI = false;
  r = RunUrlTest(p);
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.digest, "1");  // the expected digest stays when the walk failed

  // The editor asks for the digest of a page that matches: it gets the digest, status 1.
  TURLParams editor = Page("/abc.txt");
  editor.CRCMode = 1;
  editor.CRCforGUI = true;
  editor.hash = "anything";
  r = RunUrlTest(editor);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.digest, "3403398717");
}

TEST(HandleURL2, ReplyLinesAndHostRecord) {
  std::string params = Http("/gz") +
                       "\n10000\n0\n0\n0\n0\n0\n0\n\n0\n0\n0\n\n\n\n0\n0\nPACKED body\n0\n0\n0\n"
                       "X-Test: 1\n0\n\n\n10752";
  std::string reply;
  TTestHostRec host;
  HandleURL2(reply, params, host);
  auto lines = test::ReplyLines(reply);
  ASSERT_EQ(lines.size(), 6u) << reply;
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[3], "");  // no digest asked for
  EXPECT_EQ(lines[4], "packed body of the test page%0A");
  EXPECT_EQ(lines[5].rfind("HTTP/1.1 200 OK%0D%0A", 0), 0u) << lines[5];
  EXPECT_TRUE(host.hostOk);
  EXPECT_EQ(host.NewIP, 0x7F000001u);
}

// The parameters of "TEST-URL2" for a URL, its status and headers only, with TLS forced or not.
std::string Url2Params(const std::string& url, bool secure = false) {
  return url + "\n10000\n0\n0\n0\n0\n0\n" + (secure ? "1" : "0") +
         "\n\n0\n0\n0\n\n\n\n0\n0\n\n0\n0\n0\n\n0\n\n\n10752";
}

// Where only the loopback is up (a container, a namespace without a network), the check of the
// connection lets every loopback URL through, an IPv6 address in brackets as well; and TLS
// forced on an http URL without a port goes to port 80, also at an IPv6 address. Runs on a
// thread of its own in a fresh network namespace; skips without the rights to make one.
TEST(HandleURL2, LoopbackUrlsWhereOnlyTheLoopbackIsUp) {
  std::string why;
  const bool ran = test::RunWhereOnlyTheLoopbackIsUp(why, [&] {
    const auto page = [](const std::string&) {
      return test::TcpScript::Answer{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
    };
    test::TcpScript page4(page), page6(page, true);
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(page4.Port()) + "/",
                                   "http://localhost:" + std::to_string(page4.Port()) + "/",
                                   "http://[::1]:" + std::to_string(page6.Port()) + "/"}) {
      std::string reply;
      TTestHostRec host;
      HandleURL2(reply, Url2Params(url), host);
      const auto lines = test::ReplyLines(reply);
      ASSERT_GE(lines.size(), 2u) << url << ": " << reply;
      EXPECT_EQ(lines[1], "1") << url << ": " << reply;
    }
    std::atomic<bool> hello{false};
    test::TcpScript port80(
        [&](const std::string& request) {
          hello = !request.empty() && request[0] == '\x16';  // a TLS handshake record
          return test::TcpScript::Answer{{}, true};
        },
        true, 80);
    ASSERT_EQ(port80.Port(), 80);
    std::string reply;
    TTestHostRec host;
    HandleURL2(reply, Url2Params("http://[::1]/", true), host);
    EXPECT_TRUE(hello) << reply;
  });
  if (!ran) GTEST_SKIP() << "no private network namespace: " << why;
}

}  // namespace
}  // namespace orvik
