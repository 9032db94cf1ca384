// TEST-SSH through the passive agent against OpenSSH on loopback, with both engines.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "ssh/ssh_known_hosts.h"
#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/tcp_script.h"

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

// An ssh_known_hosts in the data folder above its bound ends the run with a clear error before
// anything is sent to the server, and is left as it was.
TEST_F(SshE2eTest, KnownHostsFileAboveItsBoundFailsBeforeThePassword) {
  test::PeerDaemon sshd("sshd", SOCK_STREAM, "legacy");
  ASSERT_TRUE(sshd.Started());
  ASSERT_TRUE(StartAgent(0));
  const std::string file = folder.File("ssh_known_hosts");
  const std::string text = "#" + std::string(kSshMaxKnownHostsBytes - 1, 'x') + "\n";
  std::ofstream(file, std::ios::binary) << text;
  const std::string reply = TestSsh(sshd, "true", User(sshd), Pass(sshd));
  EXPECT_EQ(reply, kLoopbackHostPrefix + "301\nProtocol error. Cannot read the known hosts file " +
                       file + ": it is larger than " + std::to_string(kSshMaxKnownHostsBytes) +
                       " bytes\n\r");
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == text) << "changed";
  std::ifstream log(sshd.Dir() + "/sshd.log");
  const std::string logText((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(logText.find("password for"), std::string::npos);
}

// Servers that never finish their identification line hold neither an SSH test nor an SFTP
// path past its time-out (3 s), and the agent answers other callers meanwhile.
TEST_F(SshE2eTest, EndlessBannersEndWithinTheTimeOutOnTheLibraryEngine) {
  test::TcpFlood lines("Welcome to the host, more text follows\r\n", 0);
  test::TcpFlood trickle("x", 20);
  ASSERT_TRUE(StartAgent(1));
  const auto t0 = std::chrono::steady_clock::now();
  auto ssh = std::async(std::launch::async, [&] {
    return Ask("TEST-SSH\n127.0.0.1\n" + std::to_string(lines.Port()) + "\n3000\ntrue\nu\np\n");
  });
  auto sftp = std::async(std::launch::async, [&] {
    return Ask("TEST-FileExists\nsftp://u:p@127.0.0.1:" + std::to_string(trickle.Port()) +
               "/x\n\n\n\n\n\n0\n3\n");
  });
  ASSERT_TRUE(test::WaitUntil([&] { return lines.Connections() > 0 && trickle.Connections() > 0; },
                              std::chrono::seconds(10)));
  // Another caller while both checks are held.
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  const std::string other =
      Ask("TEST-SSH\n127.0.0.1\n" + std::to_string(closed.Port()) + "\n3000\ntrue\nu\np\n");
  EXPECT_EQ(other.rfind(kLoopbackHostPrefix + "301\n", 0), 0u) << other;

  const std::string sshReply = ssh.get();
  EXPECT_EQ(sshReply.rfind(kLoopbackHostPrefix + "301\n", 0), 0u) << sshReply;
  EXPECT_NE(sshReply.find("before its identification line"), std::string::npos) << sshReply;
  const std::string sftpReply = sftp.get();
  EXPECT_EQ(sftpReply.rfind(kLoopbackHostPrefix + "301\n", 0), 0u) << sftpReply;
  EXPECT_NE(sftpReply.find("did not end within its time-out of 3 s"), std::string::npos)
      << sftpReply;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3 + 10));
}

}  // namespace
}  // namespace orvik
