// The certificate test through the passive agent against openssl s_server, and the
// certificate list through the active agent's link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/passive_agent_test.h"
#include "support/tls_fixture.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

class TlsChecksThroughPassiveAgent : public test::PassiveAgentTest {};

TEST_F(TlsChecksThroughPassiveAgent, ReadsTheServersCertificate) {
  test::TlsServer tls;
  ASSERT_TRUE(tls.Start()) << tls.Error();
  StartAgent();

  const std::string reply =
      Ask("TEST-Cert\n127.0.0.1\n" + std::to_string(tls.Port()) + "\n5000\n0\n");
  // The target's address leads the reply, then the certificate's dates and names.
  EXPECT_EQ(reply.rfind(test::kLoopbackHostPrefix + "200\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\n/C=US/O=Example/CN=host1\n/C=US/O=Example/CN=host1\n\r"),
            std::string::npos)
      << reply;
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
