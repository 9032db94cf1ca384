// TEST-SSH through the passive agent against OpenSSH on loopback, with both engines.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "platform/ini_file.h"
#include "support/peer_daemon.h"
#include "support/proc.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

const std::string kPassword = "e2e-ssh-pass";

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

class SshE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPort = test::FreeLoopbackPort(SOCK_STREAM);
    SetProgramFolder(FDir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
  }
  void TearDown() override {
    FAgent.Stop();
    SetSettingsLayout(ActiveSettingsLayout());
  }

  bool StartAgent(int sshMode) {
    TAgentSettings s = *AgentSettings();
    s.Port = FPort;
    s.Password = kPassword;
    PublishAgentSettings(s);
    SaveAgentSettings();
    platform::TIniFile ini(SettingsFileName());
    ini.WriteInteger("Misc", "SSHMode", sshMode);
    test::ChildOptions options;
    options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
    if (!FAgent.Start({std::string(ORVIK_BIN_DIR) + "/orvik", "/service"}, options)) return false;
    return test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(10000));
  }

  std::string TestSsh(test::PeerDaemon& d, const std::string& command, const std::string& user,
                      const std::string& password) {
    peer::PassiveRequest r;
    r.mode = 5;
    r.cipher = peer::kAes;
    r.password = kPassword;
    r.text = "TEST-SSH\n127.0.0.1\n" + std::to_string(d.Port()) + "\n10000\n" + command + "\n" +
             user + "\n" + password + "\n";
    std::string error;
    auto reply = peer::PassiveExchange(FPort, r, "", &error, 30000);
    if (!reply) {
      ADD_FAILURE() << error;
      return {};
    }
    return *reply;
  }

  static std::string User(test::PeerDaemon& d) { return ReadFirstLine(d.Dir() + "/user"); }
  static std::string Pass(test::PeerDaemon& d) { return ReadFirstLine(d.Dir() + "/password"); }

  test::TempDir FDir{"ssh-e2e"};
  test::ChildProcess FAgent;
  int FPort = 0;
};

// The address of 127.0.0.1 leads every reply; the test's own reply follows it.
const std::string kHostPrefix = "201\n2130706433\n";

TEST_F(SshE2eTest, LibraryEngineRunsACommandAndRefusesAWrongPassword) {
  test::PeerDaemon sshd("sshd", SOCK_STREAM);
  ASSERT_TRUE(sshd.Started());
  ASSERT_TRUE(StartAgent(1));
  EXPECT_EQ(TestSsh(sshd, "printf 'one\\ntwo\\n'; exit 3", User(sshd), Pass(sshd)),
            kHostPrefix + "200\n3\none%0Atwo\n\r");
  const std::string bad = TestSsh(sshd, "true", User(sshd), "wrong-password");
  EXPECT_EQ(bad.rfind(kHostPrefix + "301\n", 0), 0u) << bad;
  EXPECT_NE(bad.find("Authentication failed"), std::string::npos) << bad;
  EXPECT_EQ(TestSsh(sshd, "true", User(sshd), Pass(sshd)), kHostPrefix + "200\n0\n\n\r");
}

TEST_F(SshE2eTest, OwnEngineRunsACommandAndReportsLoginFailures) {
  test::PeerDaemon sshd("sshd", SOCK_STREAM, "legacy");
  ASSERT_TRUE(sshd.Started());
  ASSERT_TRUE(StartAgent(0));
  // Standard output and error share the one output, in the order they arrive.
  const std::string ok = TestSsh(sshd, "echo out; echo err >&2; exit 5", User(sshd), Pass(sshd));
  EXPECT_TRUE(ok == kHostPrefix + "200\n5\nout%0Aerr\n\r" ||
              ok == kHostPrefix + "200\n5\nerr%0Aout\n\r")
      << ok;
  EXPECT_EQ(TestSsh(sshd, "true", User(sshd), "wrong-password"),
            kHostPrefix + "301\nProtocol error. Your username or password is incorrect\n\r");
  EXPECT_EQ(TestSsh(sshd, "true", "", Pass(sshd)),
            kHostPrefix + "301\nProtocol error. User name is required\n\r");
}

}  // namespace
}  // namespace orvik
