// Network probes end to end: "TEST-TCP" through the active agent's link, "TEST-DNS" through
// the passive agent against dnsmasq.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>

#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::vector<std::string> Lines(const std::string& reply) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t lf = reply.find('\n', start);
    out.push_back(reply.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) return out;
    start = lf + 1;
  }
}

TEST(NetProbesActiveE2E, TcpTestRunsThroughTheLinkWhenEnabled) {
  test::TcpScript service([](const std::string& request) {
    return test::TcpScript::Answer{{"+OK " + request}, false};
  });
  test::ActivePeers peers("net-e2e", "net-Pass1");
  test::AgentProcess agent;
  agent.WriteIni(test::ActiveIniText("net-e2e", peers.server->Port(), 0, "net-Pass1") +
                 "[Active_EnabledTests]\r\nTCP=1\r\n");
  ASSERT_TRUE(agent.Start(test::ActiveAgentBinary())) << agent.Child().Error();
  ASSERT_TRUE(peers.server->WaitAcceptedLogins(1, 30s)) << agent.Child().Output();

  ASSERT_TRUE(peers.server->Send(peer::TestRequest(
      11, 0x0100007F, "TEST-TCP",
      "127.0.0.1\n" + std::to_string(service.Port()) + "\n3000\nHELLO%0D%0A\n100\n")));
  auto message = peers.server->WaitMessage(
      [](const std::string& m) { return StartsWith(m, "orvikcTestResults\n"); }, 20s);
  ASSERT_TRUE(message) << agent.Child().Output();
  auto result = peer::DecodeTestResult(message->text);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, 11);
  auto lines = Lines(result->reply);
  // The host record's address comes first: 127.0.0.1 in host order.
  ASSERT_EQ(lines.size(), 5u) << result->reply;
  EXPECT_EQ(lines[0], "201");
  EXPECT_EQ(lines[1], "2130706433");
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[4], "+OK HELLO%0D%0A");

  int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent.Child().Output();
}

TEST(NetProbesPassiveE2E, DnsTestAnswersWithTheServersRawAnswer) {
  test::PeerDaemon dns("dnsmasq");
  ASSERT_TRUE(dns.Started()) << "dnsmasq did not start";
  test::TempDir dir("net-passive-e2e");
  const int port = test::FreeLoopbackPort(SOCK_STREAM);
  SetProgramFolder(dir.Path());
  SetSettingsLayout(PassiveSettingsLayout());
  TAgentSettings s = *AgentSettings();
  s.Port = port;
  s.Password = "net-pass";
  s.Tests.DNS = true;
  PublishAgentSettings(s);
  SaveAgentSettings();
  SetSettingsLayout(ActiveSettingsLayout());

  test::ChildProcess agent;
  test::ChildOptions options;
  options.Env["ORVIK_PROGRAM_FOLDER"] = dir.Path();
  ASSERT_TRUE(agent.Start({std::string(ORVIK_BIN_DIR) + "/orvik", "/service"}, options));
  ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 10s)) << agent.Output();

  peer::PassiveRequest request;
  request.mode = 5;
  request.cipher = peer::kAes;
  request.password = "net-pass";
  request.text = "TEST-DNS\n-\n127.0.0.1\n" + std::to_string(dns.Port()) +
                 "\n0\n2000\n1\n1\nprobe.orvik.test\n";
  std::string error;
  auto reply = peer::PassiveExchange(port, request, "", &error, 10000);
  ASSERT_TRUE(reply) << error << agent.Output();
  auto lines = Lines(*reply);
  // 201 and the server's address, then the test's own lines; the reply ends LF CR.
  ASSERT_EQ(lines.size(), 8u) << *reply;
  EXPECT_EQ(lines[0], "201");
  EXPECT_EQ(lines[1], "2130706433");
  EXPECT_EQ(lines[2], "200");
  EXPECT_GT(std::stoi(lines[3]), 12);
  EXPECT_EQ(lines[4], "");
  // The answer's record data 192.0.2.10: bytes up to "9" are hex-escaped, 192 stays.
  EXPECT_NE(lines[6].find("\xC0" "00020A"), std::string::npos) << lines[6];
  EXPECT_EQ(lines[7], "\r");
  agent.Stop();
}

}  // namespace
}  // namespace orvik
