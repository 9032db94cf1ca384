// The web checks end to end: the URL and SOAP tests through the passive agent against nginx,
// the URL test as a service request and the WebDAV quota test through the active agent's link
// (the quota against a scripted server: no Debian server reports quota properties).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/https_script.h"
#include "support/passive_agent_test.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"
#include "support/test_requests.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// One nginx for the whole binary.
class Nginx : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("web-e2e-nginx");
    http = test::FreeLoopbackPort(SOCK_STREAM);
    https = test::FreeLoopbackPort(SOCK_STREAM);
    std::string out;
    int rc = test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "start",
                               dir_->Path(), std::to_string(http), std::to_string(https)},
                              30s, &out);
    ASSERT_EQ(rc, 0) << out;
  }
  void TearDown() override {
    test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "stop", dir_->Path()},
                     30s, nullptr);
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

// "TEST-URL2" lines: the URL, a search text and the digest fields, everything else off.
std::string UrlTestLines(const std::string& url, const std::string& search, int crcMode,
                         bool frames) {
  return url + "\n10000\n0\n0\n0\n0\n0\n0\n\n0\n" + std::to_string(crcMode) + "\n1\n\n\n\n" +
         (frames ? "1" : "0") + "\n0\n" + search + "\n0\n0\n0\n\n0\n\n\n10752\n";
}

class WebChecksPassiveE2E : public test::PassiveAgentTest {};

TEST_F(WebChecksPassiveE2E, UrlTestFetchesSearchesAndHashesFrames) {
  // Direct, whatever proxy the environment names.
  StartAgent({.Settings = [](TAgentSettings& s) { s.AccessMethod = 1; }});

  // The page holds the words; 201 and the target's address come first.
  auto lines = AskLines("TEST-URL2\n" + UrlTestLines(Http("/index.html"), "test page", 0, false));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "201");
  EXPECT_EQ(lines[1], "2130706433");
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[3], "1");
  EXPECT_EQ(lines[6], "<html><body>orvik test page</body></html>%0A");
  EXPECT_EQ(lines[7].rfind("HTTP/1.1 200 OK%0D%0A", 0), 0u) << lines[7];

  // The page and its frames hashed with MD5 against a wrong digest: bad contents, and the
  // digest found is reported.
  lines = AskLines("TEST-URL2\n" + UrlTestLines(Http("/frames.html"), "", 1, true));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[3], "10");
  EXPECT_EQ(lines[5], "00e6e98841a6bb6f4aabb1c2580c4fd9");

  // A SOAP 1.1 post whose answer satisfies the XPath condition (bad contents), CRC reported.
  lines = AskLines(
      "TEST-SOAP\n" + Http("/soap") +
      "\n\n\n0\n10000\n0\n0\n0\n0\n0\n\n\n1\n<q/>\n\n1\n0\n0\n0\n1\n//soap:Body/r\n1\n2\nok\n");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[3], "10");
  EXPECT_EQ(lines[5], "4282106895");
  EXPECT_EQ(lines[6], "ok");
  EXPECT_NE(lines[8].find("<r>ok</r>"), std::string::npos) << lines[8];

  // A request with 25 lines.
  lines = AskLines("TEST-URL2\n" + Http("/index.html") + "\n10000\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "501");
}

TEST_F(WebChecksPassiveE2E, UrlTestThatCannotUseThePinFileSaysWhyInTheLog) {
  // A login in the URL to a server whose certificate is self-signed and issued to another name,
  // both accepted by the test's flags: only the pinned certificate may receive the login, and
  // the pin file is damaged.
  test::HttpsScript server([](const std::string&) { return test::HttpsScript::Answer{"ok"}; });
  ASSERT_TRUE(server.Ok()) << server.Error();
  const std::string pins = folder.Write("tlspins.txt", "not a pin\n");
  StartAgent({.Settings = [](TAgentSettings& s) { s.AccessMethod = 1; }});
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());
  std::string lines =
      "https://mon:monPass1@" + target +
      "/page\n10000\n0\n0\n1\n1\n0\n0\n\n0\n0\n0\n\n\n\n0\n0\n\n0\n0\n0\n\n0\n\n\n10752";
  auto reply = AskLines("TEST-URL2\n" + lines);
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply[3], "2");
  EXPECT_TRUE(server.Requests().empty());
  const std::string log = test::FileContents(folder.File("log.txt"));
  EXPECT_NE(log.find("\tCredentials for " + target + " not sent: The pin file " + pins +
                     " is damaged (line 1)\r\n"),
            std::string::npos)
      << log;
}

TEST(WebChecksActiveE2E, UrlTestAsServiceRequestAndTest) {
  test::ActivePeers peers("web-agent", "web-Pass1");
  test::AgentProcess agent;
  agent.WriteIni(test::ActiveIniText("web-agent", peers.server->Port(), 0, "web-Pass1") +
                 "[Proxy]\r\nAccessMethod=1\r\n");
  ASSERT_TRUE(agent.Start(test::ActiveAgentBinary())) << agent.Child().Error();
  ASSERT_TRUE(peers.server->WaitAcceptedLogins(1, 30s)) << agent.Child().Output();

  // A service request hashing "abc" with MD5 while it streams in.
  ASSERT_TRUE(peers.server->Send("guisrequest\n3\n4\nTEST-URL2\n" +
                                 UrlTestLines(Http("/abc.txt"), "", 1, false)));
  auto message = peers.server->WaitMessage(
      [](const std::string& m) { return m.rfind("GUISReply\n3\n4\n", 0) == 0; }, 30s);
  ASSERT_TRUE(message) << agent.ReadLog();
  auto lines = test::ReplyLines(message->text);
  ASSERT_GE(lines.size(), 9u) << message->text;
  EXPECT_EQ(lines[3], "200");
  EXPECT_EQ(lines[4], "10");  // the stored digest (empty) does not match
  EXPECT_EQ(lines[6], "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(lines[7], lines[6]);  // the body output carries the digest

  std::string reply = test::RunTestRequest(*peers.server, 21, "TEST-URL2",
                                           UrlTestLines(Http("/missing"), "", 0, false));
  lines = test::ReplyLines(reply);
  ASSERT_GE(lines.size(), 6u) << reply;
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], "8");
  EXPECT_NE(lines[5].find("404 Not Found"), std::string::npos) << lines[5];

  // The WebDAV quota of a collection, the PROPFIND answered by a scripted server.
  std::string sawRequest;
  test::TcpScript dav([&](const std::string& request) {
    sawRequest = request;
    std::string body =
        "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:propstat><D:prop>"
        "<D:quota-available-bytes>500</D:quota-available-bytes><D:quota-used-bytes>12"
        "</D:quota-used-bytes></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
        "</D:response></D:multistatus>";
    return test::TcpScript::Answer{{"HTTP/1.1 207 Multi-Status\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body},
                                   true};
  });
  reply = test::RunTestRequest(*peers.server, 22, "TEST-WDavSpace",
                               "http://127.0.0.1:" + std::to_string(dav.Port()) +
                                   "/dav/\nX-Probe: 1\n5000\nmon\nmonPass1\n");
  EXPECT_EQ(reply, "200\n500\n12") << agent.ReadLog();
  EXPECT_EQ(sawRequest.rfind("PROPFIND /dav/ HTTP/1.1\r\n", 0), 0u) << sawRequest;
  EXPECT_NE(sawRequest.find("\r\nDepth: 0\r\n"), std::string::npos) << sawRequest;
  agent.Stop();
}

}  // namespace
}  // namespace orvik
