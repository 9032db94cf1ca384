// The SOAP, OPC and WebDAV quota tests against nginx (its /soap answer and its WebDAV folder)
// and against a scripted HTTP server for the answers nginx cannot give: SOAP faults, OPC
// errors, server errors and the quota properties no Debian server implements.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "checks/net/tls_trust.h"
#include "checks/net/soap_check.h"
#include "checks/net/webdav_quota.h"
#include "core/settings.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

class Nginx : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("nginx-ws");
    http = test::FreeLoopbackPort(SOCK_STREAM);
    https = test::FreeLoopbackPort(SOCK_STREAM);
    std::string out;
    int rc = test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "start",
                               dir_->Path(), std::to_string(http), std::to_string(https)},
                              milliseconds(30000), &out);
    ASSERT_EQ(rc, 0) << out;
    ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 1; });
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

std::string HttpResponse(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Multistatus(const std::string& prefix, const std::string& props,
                        const std::string& status) {
  return "<?xml version=\"1.0\"?><" + prefix + ":multistatus xmlns:" + prefix + "=\"DAV:\"><" +
         prefix + ":response><" + prefix + ":propstat><" + prefix + ":prop>" + props + "</" +
         prefix + ":prop><" + prefix + ":status>" + status + "</" + prefix + ":status></" + prefix +
         ":propstat></" + prefix + ":response></" + prefix + ":multistatus>";
}

// The scripted web service: the answer by the request's path.
test::TcpScript::Answer Fixture(const std::string& request) {
  auto path = [&](const std::string& p) {
    return request.find(" " + p + " HTTP/") != std::string::npos;
  };
  std::string envelope = "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"x\"><soap:Body>";
  std::string answer;
  if (path("/fault")) {
    answer = HttpResponse("200 OK", envelope +
                                        "<SOAP:Fault><faultcode>x</faultcode>"
                                        "<FaultString>Bad item</FaultString></SOAP:Fault>"
                                        "</soap:Body></soap:Envelope>");
  } else if (path("/opcerror")) {
    answer = HttpResponse("200 OK", envelope +
                                        "<ReadResponse><Errors ID=\"E_UNKNOWNITEMNAME\">"
                                        "<Text>The item is unknown</Text></Errors>"
                                        "</ReadResponse></soap:Body></soap:Envelope>");
  } else if (path("/servererror")) {
    answer = HttpResponse("500 Internal Server Error",
                          envelope + "<soap:Fault><faultstring>boom</faultstring></soap:Fault>");
  } else if (path("/opcok")) {
    answer = HttpResponse("200 OK", envelope +
                                        "<ReadResponse><Items><Value>42</Value>"
                                        "<Value>7</Value></Items></ReadResponse>"
                                        "</soap:Body></soap:Envelope>");
  } else if (path("/plain")) {
    answer = HttpResponse("200 OK", "\xEF\xBB\xBF<?xml version=\"1.0\"?><r/>");
  } else if (path("/quota")) {
    answer =
        HttpResponse("207 Multi-Status",
                     Multistatus("lp1",
                                 "<lp1:quota-available-bytes>1048576</lp1:quota-available-bytes>"
                                 "<lp1:quota-used-bytes>4096</lp1:quota-used-bytes>",
                                 "HTTP/1.1 200 OK"));
  } else if (path("/noquota")) {
    answer = HttpResponse(
        "207 Multi-Status",
        Multistatus("D", "<D:quota-available-bytes/><D:quota-used-bytes/>", "HTTP/1.1 200 OK"));
  } else if (path("/missing")) {
    answer = HttpResponse("207 Multi-Status",
                          Multistatus("D", "<D:quota-available-bytes/><D:quota-used-bytes/>",
                                      "HTTP/1.1 404 Not Found"));
  } else if (path("/blanks")) {
    answer = HttpResponse("207 Multi-Status",
                          Multistatus("d",
                                      "<d:quota-available-bytes> 10 </d:quota-available-bytes>"
                                      "<d:quota-used-bytes>1</d:quota-used-bytes>",
                                      "HTTP/1.1 200 OK"));
  } else {
    answer = HttpResponse("401 Unauthorized", "");
  }
  return {{answer}, true};
}

std::string FixtureUrl(const test::TcpScript& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

std::string SoapLines(const std::string& url, bool post, const std::string& checks) {
  return url + "\n\n\n0\n10000\n0\n0\n0\n0\n0\n\n\n" + (post ? "1" : "0") +
         "\n<?xml version=\"1.0\"?><q/>\n\n" + checks;
}

TEST(SoapTest, ChecksAgainstNginx) {
  std::string url = "http://127.0.0.1:" + std::to_string(Nginx::http) + "/soap";
  struct Case {
    bool post;
    std::string checks;  // lines 16 on
    std::string status, crc, fault;
  } cases[] = {
      // The XPath condition holds: bad contents, the value found as the fault text.
      {true, "0\n0\n0\n0\n1\n//soap:Body/r\n1\n2\nok", "10", "0", "ok"},
      {true, "0\n0\n0\n0\n1\n//soap:Body/r\n1\n3\nok", "1", "0", "ok"},
      // A GET with the search: found; the CRC asked for is reported.
      {false, "1\n0\n5\n1\nok\n0\n1\n1\n0", "1", "4282106895", ""},
      // Search and CRC both asked: the search decides, the CRC is still reported.
      {true, "0\n1\n5\n1\nmissing\n1\n0\n0\n0", "1", "4282106895", ""},
      {true, "0\n1\n5\n0\n0", "10", "4282106895", ""},
      {true, "0\n1\n4282106895\n0\n0", "1", "4282106895", ""},
  };
  for (const auto& c : cases) {
    std::string reply;
    TTestHostRec host;
    HandleSOAP(reply, SoapLines(url, c.post, c.checks), host);
    auto lines = test::ReplyLines(reply);
    ASSERT_EQ(lines.size(), 7u) << reply;
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[1], c.status) << c.checks;
    EXPECT_EQ(lines[3], c.crc) << c.checks;
    EXPECT_EQ(lines[4], c.fault) << c.checks;
    EXPECT_NE(lines[6].find("<r>ok</r>"), std::string::npos);
    EXPECT_EQ(host.NewIP, 0x7F000001u);
  }
}

TEST(OpcTest, FaultsErrorsAndConditions) {
  test::TcpScript fixture(Fixture);
  struct Case {
    std::string path, xpath, compareMode, compareVal;
    std::string status, fault;
  } cases[] = {
      {"/fault", "//r", "2", "x", "3", "Bad item"},
      {"/opcerror", "//r", "2", "x", "3", "The item is unknown"},
      // The fault body of a 500 answer is not read: the status line is the fault text.
      {"/servererror", "//r", "2", "x", "3", "HTTP code: HTTP/1.1 500 Internal Server Error"},
      // Any value above 40: the condition holds, which the OPC test reports as bad.
      {"/opcok", "//Value", "1", "40", "8", "42"},
      {"/opcok", "//Value", "1", "50", "1", "7"},
      {"/plain", "//r", "2", "x", "3", "Non XML document"},
  };
  for (const auto& c : cases) {
    std::string params = FixtureUrl(fixture, c.path) +
                         "\n\n\n0\n10000\n0\n0\n0\n0\n0\n\n\n\n<q/>\n" + c.xpath + "\n2\n" +
                         c.compareMode + "\n" + c.compareVal;
    std::string reply;
    TTestHostRec host;
    HandleOPC(reply, params, host);
    auto lines = test::ReplyLines(reply);
    ASSERT_EQ(lines.size(), 6u) << reply;
    EXPECT_EQ(lines[1], c.status) << c.path;
    EXPECT_EQ(lines[3], c.fault) << c.path;
  }
}

TEST(WebDavQuota, FixtureAnswers) {
  test::TcpScript fixture(Fixture);
  struct Case {
    std::string path, reply;
  } cases[] = {
      {"/quota", "200\n1048576\n4096"},
      {"/noquota", "301\nno quota?"},
      {"/missing", "301\nno data available (404 Not Found)"},
      {"/blanks", "301\ninvalid number"},
      {"/other", "301\n401 Unauthorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandleWDavSpace(FixtureUrl(fixture, c.path) + "\nX-Test: 1\n5000\nmon\nmonPass1"),
              c.reply)
        << c.path;
  }
  // Nothing listens: the transport's error text.
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  EXPECT_EQ(HandleWDavSpace("http://127.0.0.1:" + std::to_string(closed.Port()) + "/\n\n2000\n\n"),
            "301\ncannot connect");
}

TEST(WebDavQuota, NginxFolderOverHttpAndHttps) {
  test::TempDir dir("ws-pins");
  SetTlsPinFile(dir.File("pins.txt"));
  std::string https = "https://127.0.0.1:" + std::to_string(Nginx::https) + "/dav/";
  std::string http = "http://127.0.0.1:" + std::to_string(Nginx::http) + "/dav/";
  // nginx knows no quota properties: an empty property list with 200 OK.
  EXPECT_EQ(HandleWDavSpace(https + "\n\n10000\nmon\nmonPass1"), "301\nno data available");
  EXPECT_EQ(HandleWDavSpace(http + "\n\n10000\nmon\nwrong"), "301\n401 Unauthorized");
  // The certificate the credentials went to is pinned; another one gets nothing.
  dir.Write("pins.txt",
            "127.0.0.1:" + std::to_string(Nginx::https) + " " + std::string(64, '0') + "\n");
  EXPECT_EQ(HandleWDavSpace(https + "\n\n10000\nmon\nmonPass1"), "301\ninvalid ca");
  SetTlsPinFile("");
}

}  // namespace
}  // namespace orvik
