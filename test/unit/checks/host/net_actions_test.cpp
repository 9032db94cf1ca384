// The network actions and the editors' list queries against loopback listeners of the test and
// a SQLite data source in a private ODBC configuration.
#include "checks/host/net_actions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "../wmi/wmi_test_util.h"
#include "checks/net/tls_trust.h"
#include "core/handlers.h"
#include "core/settings.h"
#include "support/https_script.h"
#include "support/proc.h"
#include "support/tcp_script.h"
#include "support/tls_fixture.h"
#include "support/udp_script.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

// Accepts one connection on 127.0.0.1 and collects what arrives until the client closes it or
// stays silent for idleMs.
class TcpSink {
 public:
  explicit TcpSink(int idleMs = 5000) : idleMs_(idleMs) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    received_ = std::async(std::launch::async, [this] { return Collect(); });
  }
  ~TcpSink() { close(fd_); }
  uint16_t Port() const { return port_; }
  std::string Received() { return received_.get(); }

 private:
  std::string Collect() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return "";
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string all;
    char buf[4096];
    pollfd q{c, POLLIN, 0};
    while (poll(&q, 1, idleMs_) > 0) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    close(c);
    return all;
  }
  int idleMs_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::future<std::string> received_;
};

class NetActionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearRegisteredHandlers(); }
  void TearDown() override {
    SetFlagReader(nullptr);
    ClearRegisteredHandlers();
  }
};

TEST_F(NetActionsTest, MalformedRequestsAndDisabledActionsAreAnsweredBeforeAnythingIsSent) {
  struct Case {
    void (*handler)(std::string&, const std::string&);
    const char* params;
    const char* reply;
  } cases[] = {
      {HandleActSNMPSet, "127.0.0.1\npublic\n1.3.6.1.2.1.1.5.0\nx\nabc\n1000",
       "501\nWrong parameter"},
      {HandleActSNMPSet, "127.0.0.1\npublic\n1.3.6.1.2.1.1.5.0\nx\n161\n", "501\nWrong parameter"},
      {HandleActSNMPTrap, "\npublic\n\n1.3.6.1.4.1\nx\n0\n1.3.6\nv\n4\n", "501\nWrong parameter"},
      {HandleActSNMPTrap, "\npublic\n\n1.3.6.1.4.1\n6\n0\n1.3.6\nv\nOctetString\n",
       "501\nWrong parameter"},
      {HandleActSQLQuery, "\nu\np\n5\nselect 1", "501\nWrong parameter"},
      {HandleActSQLQuery, "dsn\nu\np\n5\n", "501\nWrong parameter"},
      {HandleActSQLQuery, "dsn\nu\np\nfive\nselect 1", "501\nWrong parameter"},
      {HandleActSyslog, "127.0.0.1\n514\nlocal0\n5\ntext", "501\nWrong parameter"},
      {HandleActTCPUDPsend, "\n7\n0\ndata\n0\n", "501\nWrong parameter"},
      {HandleActTCPUDPsend, "127.0.0.1\n7\n0\n\n0\n", "501\nWrong parameter"},
      // Free-text lines are read trimmed like every other line: one blank is empty.
      {HandleActTCPUDPsend, "127.0.0.1\n7\n0\n \n0\n", "501\nWrong parameter"},
      {HandleActSQLQuery, "dsn\nu\np\n5\n \t", "501\nWrong parameter"},
      {HandleActHTTPSend, "127.0.0.1\n80\n  \n", "501\nWrong parameter"},
      {HandleActTCPUDPsend, "127.0.0.1\n7\n0\ndata\nsoon\n", "501\nWrong parameter"},
      {HandleActHTTPSend, "127.0.0.1\n80\n", "501\nWrong parameter"},
      {HandleActHTTPSend, "127.0.0.1\nhttp\nGET / HTTP/1.0", "501\nWrong parameter"},
      {HandleGetDataStores, "esx\nroot\npw\nlong\n0", "501\nWrong parameter"},
      {HandleGetNetworkInterfaces, "127.0.0.1\n161\npublic\n1000\n0\n1", "501\nWrong parameter"},
      {HandleGetNetworkInterfaces, "127.0.0.1\n161\npublic\n0\n1\n1", "501\nWrong parameter"},
      {HandleGetInterfacesTraffic, "three\n127.0.0.1\n161\n1000\n1\n1\npublic",
       "501\nWrong parameter"},
      {HandleGetInterfacesTraffic, "3\n127.0.0.1\n161\n1000\n0\n1\npublic", "501\nWrong parameter"},
      // No ESXi reader is joined yet.
      {HandleGetDataStores, "esx\nroot\npw\n1000\n0", "301\nnot implemented"},
  };
  for (const Case& c : cases) {
    std::string reply;
    c.handler(reply, c.params);
    EXPECT_EQ(reply, c.reply) << c.params;
  }

  SetFlagReader([](bool, const std::string&) { return false; });
  for (auto* handler :
       {HandleActSNMPSet, HandleActSNMPTrap, HandleActSQLQuery, HandleActSyslog,
        HandleActTCPUDPsend, HandleActHTTPSend, HandleGetDataStores, HandleGetIISInstances,
        HandleGetODBCSources, HandleGetNetworkInterfaces, HandleGetInterfacesTraffic}) {
    std::string reply;
    handler(reply, "127.0.0.1\n1\n0\ndata\n0\n");
    EXPECT_EQ(reply, "600\noperation is not allowed");
  }
}

// The web sites of a recorded Windows host: one name a line; its failures as the management
// layer words them.
TEST_F(NetActionsTest, WebSiteInstancesOfARecordedHost) {
  auto scope = test::TWmiFixtureScope::Text(R"({"hosts":{
    "iishost":{"namespaces":{"root\\cimv2":{"classes":{"Win32_PerfRawData_W3SVC_WebService":{
      "instances":[{"Name":"_Total"},{"Name":"Default Web Site"},{"Name":"Shop"}]}}}}},
    "bare":{"namespaces":{"root\\cimv2":{"classes":{}}}},
    "down":{"connectError":"The RPC server is unavailable."}}})");
  struct {
    std::string params, reply;
  } cases[] = {
      {"iishost\nadmin\nsecret\n", "200\n_Total%0D%0ADefault Web Site%0D%0AShop"},
      {"bare\nadmin\nsecret\n", "301\nError: Invalid class"},
      {"down\nadmin\nsecret\n", "301\nError: The RPC server is unavailable."},
  };
  for (const auto& c : cases) {
    std::string reply;
    HandleGetIISInstances(reply, c.params);
    EXPECT_EQ(reply, c.reply) << c.params;
  }
  // The account reaches the recorded host.
  ASSERT_FALSE(scope.Backend().Connections().empty());
  EXPECT_EQ(scope.Backend().Connections().front().FUser, "admin");
}

TEST_F(NetActionsTest, TcpSendsBothDataOnOneConnectionAndUdpIsAnyOtherProtocol) {
  TcpSink sink;
  std::string reply;
  HandleActTCPUDPsend(
      reply, "127.0.0.1\n" + std::to_string(sink.Port()) + "\n0\n first%0D%0A \n0\n\tsecond ");
  EXPECT_EQ(reply, "200\nData has been sent");
  EXPECT_EQ(sink.Received(), "first\r\nsecond");

  for (const char* protocol : {"1", ""}) {
    test::UdpScript udp([](const std::string&) { return std::vector<test::ScriptedDatagram>{}; });
    HandleActTCPUDPsend(
        reply, "127.0.0.1\n" + std::to_string(udp.Port()) + "\n" + protocol + "\ndatagram\n0\n");
    EXPECT_EQ(reply, "200\nData has been sent") << protocol;
    EXPECT_TRUE(test::WaitUntil([&] { return udp.Received() == 1; }, milliseconds(5000)));
    EXPECT_EQ(udp.LastRequest(), "datagram");
  }

  // Nobody listens: the socket's own error text.
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  HandleActTCPUDPsend(reply, "127.0.0.1\n" + std::to_string(closed.Port()) + "\n0\ndata\n0\n");
  EXPECT_EQ(reply.rfind("301\n", 0), 0u) << reply;
  EXPECT_GT(reply.size(), 4u);
}

TEST_F(NetActionsTest, TcpSendPauseIsCappedWhateverTheRequestAsks) {
  TcpSink sink(60000);
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  // Two minutes between the two sends: the pause is cut to ten seconds.
  HandleActTCPUDPsend(reply, "127.0.0.1\n" + std::to_string(sink.Port()) +
                                 "\n0\nfirst\n120\nsecond");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "200\nData has been sent");
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(sink.Received(), "firstsecond");
}

TEST_F(NetActionsTest, PlainHttpSendJudgesTheStatusLine) {
  std::string seen;
  std::mutex lock;
  test::TcpScript server([&](const std::string& request) {
    std::lock_guard<std::mutex> g(lock);
    seen = request;
    const bool found = request.find("GET /here ") == 0;
    return test::TcpScript::Answer{{found ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                          : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
                                   true};
  });
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string target, path, reply;
  } cases[] = {
      {"127.0.0.1", "/here", "200\nrequest sent (HTTP/1.1 200 OK)"},
      {"HTTP://127.0.0.1", "/here", "200\nrequest sent (HTTP/1.1 200 OK)"},
      {"Http:127.0.0.1", "/missing", "301\nrequest sent, server reply \"HTTP/1.1 404 Not Found\""},
  };
  for (const Case& c : cases) {
    std::string reply;
    HandleActHTTPSend(
        reply, c.target + "\n" + port + "\nGET " + c.path + " HTTP/1.0%0D%0AHost: x%0D%0A%0D%0A");
    EXPECT_EQ(reply, c.reply) << c.target;
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(seen, "GET " + c.path + " HTTP/1.0\r\nHost: x\r\n\r\n");
  }

  // A server that never answers: the socket's error within about a second.
  test::TcpScript silent([](const std::string&) { return test::TcpScript::Answer{{}, false}; });
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  HandleActHTTPSend(reply, "127.0.0.1\n" + std::to_string(silent.Port()) + "\nGET / HTTP/1.0");
  EXPECT_EQ(reply.rfind("301\n", 0), 0u) << reply;
  EXPECT_EQ(reply.find("request sent"), std::string::npos) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(NetActionsTest, HttpsSendCarriesItsAuthorizationOnlyToThePinnedCertificate) {
  test::TempDir dir("httpsend-pins");
  SetTlsPinFile(dir.File("tlspins.txt"));
  ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 1; });
  test::HttpsScript server([](const std::string&) { return test::HttpsScript::Answer{"ok"}; });
  ASSERT_TRUE(server.Ok()) << server.Error();
  const std::string port = std::to_string(server.Port());
  const std::string params = "https://127.0.0.1:" + port + "\n" + port +
                             "\nGET /x HTTP/1.1%0D%0AAuthorization: Basic c2VjcmV0";
  std::string reply;
  HandleActHTTPSend(reply, params);
  EXPECT_EQ(reply, "200\nData has been sent");
  std::string cert, key, error;
  ASSERT_TRUE(test::MakeSelfSignedCert(dir, "/CN=other", 30, cert, key, &error)) << error;
  ASSERT_TRUE(server.UseCertificate(cert, key));
  HandleActHTTPSend(reply, params);
  EXPECT_EQ(reply, "301\n");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].text.find("Authorization: Basic c2VjcmV0"), std::string::npos);
  SetTlsPinFile("");
}

TEST_F(NetActionsTest, SyslogMessageReachesTheCollector) {
  test::UdpScript collector(
      [](const std::string&) { return std::vector<test::ScriptedDatagram>{}; });
  std::string reply;
  HandleActSyslog(reply, "127.0.0.1\n" + std::to_string(collector.Port()) + "\n16\n3\ndisk full");
  EXPECT_EQ(reply, "200\nSyslog: Data to 127.0.0.1 has been sent");
  ASSERT_TRUE(test::WaitUntil([&] { return collector.Received() == 1; }, milliseconds(5000)));
  // Facility 16 (local0) and severity 3 make the priority 131.
  EXPECT_EQ(collector.LastRequest().rfind("<131>", 0), 0u) << collector.LastRequest();
  EXPECT_NE(collector.LastRequest().find("disk full"), std::string::npos);
}

// A SQLite data source among the user's sources and another among the system's, in private
// configuration files.
class OdbcActionsTest : public NetActionsTest {
 protected:
  void SetUp() override {
    NetActionsTest::SetUp();
    std::string driver;
    for (const char* arch : {"x86_64-linux-gnu", "aarch64-linux-gnu"}) {
      const std::string path = std::string("/usr/lib/") + arch + "/odbc/libsqlite3odbc.so";
      if (access(path.c_str(), R_OK) == 0) driver = path;
    }
    ASSERT_FALSE(driver.empty()) << "libsqliteodbc is not installed";
    // Kept loaded after the driver manager lets them go, so that their allocations can be named.
    ASSERT_NE(dlopen(driver.c_str(), RTLD_NOW | RTLD_NODELETE), nullptr);
    ASSERT_NE(dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE), nullptr);
    FDir.Write("odbc.ini",
               "[orviktest]\nDriver=" + driver + "\nDatabase=" + FDir.File("t.db") + "\n");
    FSystem.Write("odbc.ini",
                  "[orviksystem]\nDriver=" + driver + "\nDatabase=" + FSystem.File("s.db") + "\n");
    FSystem.Write("odbcinst.ini", "");
    setenv("ODBCINI", FDir.File("odbc.ini").c_str(), 1);
    setenv("ODBCSYSINI", FSystem.Path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ODBCINI");
    unsetenv("ODBCSYSINI");
    NetActionsTest::TearDown();
  }
  test::TempDir FDir{"odbc-user"}, FSystem{"odbc-system"};
};

TEST_F(OdbcActionsTest, StatementsRunAndSourcesAreListedByScope) {
  std::string reply;
  HandleActSQLQuery(reply, "orviktest\n\n\n5\ncreate table t (a integer)");
  EXPECT_EQ(reply, "200\nSQL query executed");
  HandleActSQLQuery(reply, "orviktest\n\n\n5\ninsert into t values (1);");
  EXPECT_EQ(reply, "200\nSQL query executed");
  HandleActSQLQuery(reply, "orviktest\n\n\n5\ninsert into missing values (1)");
  EXPECT_EQ(reply.rfind("301\nError #-1: ", 0), 0u) << reply;
  EXPECT_NE(reply.find("missing"), std::string::npos) << reply;
  HandleActSQLQuery(reply, "nosuchsource\n\n\n5\nselect 1");
  EXPECT_EQ(reply.rfind("301\nError #-1: ", 0), 0u) << reply;

  // Only the exact "1" selects the system sources.
  HandleGetODBCSources(reply, "1");
  EXPECT_EQ(reply, "200\norviksystem%0D%0A");
  for (const char* scope : {"true", "0", ""}) {
    HandleGetODBCSources(reply, scope);
    EXPECT_EQ(reply, "200\norviktest%0D%0A") << scope;
  }
}

}  // namespace
}  // namespace orvik
