// The certificate test through the passive agent against openssl s_server, and the
// certificate list through the active agent's link.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/proc.h"
#include "support/tls_fixture.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(TlsChecksThroughAgents, PassiveAgentReadsTheServersCertificate) {
  test::TlsServer tls;
  ASSERT_TRUE(tls.Start()) << tls.Error();

  test::TempDir dir("cert-e2e");
  int port = test::FreeLoopbackPort(SOCK_STREAM);
  SetProgramFolder(dir.Path());
  SetSettingsLayout(PassiveSettingsLayout());
  TAgentSettings s = *AgentSettings();
  s.Port = port;
  s.Password = "cert-e2e-pass";
  PublishAgentSettings(s);
  SaveAgentSettings();
  SetSettingsLayout(ActiveSettingsLayout());

  test::ChildProcess agent;
  test::ChildOptions options;
  options.Env["ORVIK_PROGRAM_FOLDER"] = dir.Path();
  ASSERT_TRUE(agent.Start({std::string(ORVIK_BIN_DIR) + "/orvik", "/service"}, options));
  ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 10s)) << agent.Output();

  peer::PassiveRequest r;
  r.mode = 5;
  r.cipher = peer::kAes;
  r.password = "cert-e2e-pass";
  r.text = "TEST-Cert\n127.0.0.1\n" + std::to_string(tls.Port()) + "\n5000\n0\n";
  std::string error;
  auto reply = peer::PassiveExchange(port, r, "", &error, 20000);
  ASSERT_TRUE(reply) << error;
  // The target's address leads the reply, then the certificate's dates and names.
  EXPECT_EQ(reply->rfind("201\n2130706433\n200\n", 0), 0u) << *reply;
  EXPECT_NE(reply->find("\n/C=US/O=Example/CN=host1\n/C=US/O=Example/CN=host1\n\r"),
            std::string::npos)
      << *reply;
}

TEST(TlsChecksThroughAgents, ActiveAgentListsTheMachineStore) {
  test::ActivePeers peers("cert-agent", "cert-Pass1");
  test::AgentProcess agent;
  std::string store = agent.Folder().File("certstore/MY");
  std::filesystem::create_directories(store);
  std::string cert, key, error;
  ASSERT_TRUE(
      test::MakeSelfSignedCert(agent.Folder(), "/O=Example/CN=client.test", 30, cert, key, &error))
      << error;
  std::filesystem::copy_file(cert, store + "/client.pem");
  agent.WriteIni(test::ActiveIniText("cert-agent", peers.server->Port(), 0, "cert-Pass1") +
                 "[Misc]\r\nUseLocalCertStore=1\r\n");
  ASSERT_TRUE(agent.Start(test::ActiveAgentBinary())) << agent.Child().Error();
  ASSERT_TRUE(peers.server->WaitAcceptedLogins(1, 30s)) << agent.Child().Output();

  ASSERT_TRUE(peers.server->Send("guisrequest\n3\n4\nGetIECertList\n"));
  auto list = peers.server->WaitMessage(
      [](const std::string& m) { return m.rfind("GUISReply\n3\n4\n200\n1\n", 0) == 0; }, 20s);
  ASSERT_TRUE(list) << agent.ReadLog();
  EXPECT_NE(list->text.find("\nclient.test, Example\nCN=client.test, O=Example\n"),
            std::string::npos)
      << list->text;
  agent.Stop();
}

}  // namespace
}  // namespace orvik
