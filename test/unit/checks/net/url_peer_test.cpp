// URL requests against nginx on loopback, plus a silent server and closed ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "checks/net/tls_trust.h"
#include "checks/net/tools_url.h"
#include "core/settings.h"
#include "support/proc.h"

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
    std::string out;
    int rc = test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "start",
                               dir_->Path(), std::to_string(http), std::to_string(https)},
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
  static int http, https;

 private:
  std::unique_ptr<test::TempDir> dir_;
};
int Nginx::http = 0;
int Nginx::https = 0;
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

TUrlFlagsRec Flags(int timeout = 10000) {
  TUrlFlagsRec f;
  InitUrlFlags(f);
  f.Timeout = timeout;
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

TEST(UrlRequest, UnreachableSilentAndUnknownTargets) {
  Result r =
      Request("http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort(SOCK_STREAM)) + "/",
              umBody, Flags());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12029u);

  r = Request("http://no-such-host.invalid/", umBody, Flags());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12007u);

  // A server that accepts and never answers: out of time before the status line.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  listen(listener, 4);
  r = Request("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", umBody, Flags(300));
  close(listener);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, 12002u);
  EXPECT_EQ(r.headers, "");

  EXPECT_EQ(Request(Http("/abc.txt"), 6, Flags()).status, 3);  // no such mode
}

}  // namespace
}  // namespace orvik
