// TEST-SSH through the passive agent against OpenSSH on loopback, with both engines.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"

namespace orvik {
namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

class SshE2eTest : public test::PassiveAgentTest {
 protected:
  // The agent with the SSH engine of the mode (1 the library's, 0 its own).
  bool StartAgent(int sshMode) {
    PassiveAgentTest::StartAgent({.Ini = {{"Misc", "SSHMode", std::to_string(sshMode)}}});
    return !HasFatalFailure();
  }

  std::string TestSsh(test::PeerDaemon& d, const std::string& command, const std::string& user,
                      const std::string& password) {
    return Ask("TEST-SSH\n127.0.0.1\n" + std::to_string(d.Port()) + "\n10000\n" + command + "\n" +
               user + "\n" + password + "\n");
  }

  static std::string User(test::PeerDaemon& d) { return ReadFirstLine(d.Dir() + "/user"); }
  static std::string Pass(test::PeerDaemon& d) { return ReadFirstLine(d.Dir() + "/password"); }
};

using test::kLoopbackHostPrefix;

TEST_F(SshE2eTest, LibraryEngineRunsACommandAndRefusesAWrongPassword) {
  test::PeerDaemon sshd("sshd", SOCK_STREAM);
  ASSERT_TRUE(sshd.Started());
  ASSERT_TRUE(StartAgent(1));
  EXPECT_EQ(TestSsh(sshd, "printf 'one\\ntwo\\n'; exit 3", User(sshd), Pass(sshd)),
            kLoopbackHostPrefix + "200\n3\none%0Atwo\n\r");
  const std::string bad = TestSsh(sshd, "true", User(sshd), "wrong-password");
  EXPECT_EQ(bad.rfind(kLoopbackHostPrefix + "301\n", 0), 0u) << bad;
  EXPECT_NE(bad.find("Authentication failed"), std::string::npos) << bad;
  EXPECT_EQ(TestSsh(sshd, "true", User(sshd), Pass(sshd)), kLoopbackHostPrefix + "200\n0\n\n\r");
}

TEST_F(SshE2eTest, OwnEngineRunsACommandAndReportsLoginFailures) {
  test::PeerDaemon sshd("sshd", SOCK_STREAM, "legacy");
  ASSERT_TRUE(sshd.Started());
  ASSERT_TRUE(StartAgent(0));
  // Standard output and error share the one output, in the order they arrive.
  const std::string ok = TestSsh(sshd, "echo out; echo err >&2; exit 5", User(sshd), Pass(sshd));
  EXPECT_TRUE(ok == kLoopbackHostPrefix + "200\n5\nout%0Aerr\n\r" ||
              ok == kLoopbackHostPrefix + "200\n5\nerr%0Aout\n\r")
      << ok;
  EXPECT_EQ(
      TestSsh(sshd, "true", User(sshd), "wrong-password"),
      kLoopbackHostPrefix + "301\nProtocol error. Your username or password is incorrect\n\r");
  EXPECT_EQ(TestSsh(sshd, "true", "", Pass(sshd)),
            kLoopbackHostPrefix + "301\nProtocol error. User name is required\n\r");
}

}  // namespace
}  // namespace orvik
