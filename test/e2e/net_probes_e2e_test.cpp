// Network probes end to end: "TEST-TCP" through the active agent's link, "TEST-DNS" and
// "TEST-DICOM" through the passive agent against dnsmasq and storescp.
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"
#include "support/reply_lines.h"
#include "support/shell_word.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(NetProbesActiveE2E, TcpAndPingRunThroughTheLinkWhenEnabled) {
  test::TcpScript service([](const std::string& request) {
    return test::TcpScript::Answer{{"+OK " + request}, false};
  });
  test::ActivePeers peers("net-e2e", "net-Pass1");
  test::AgentProcess agent;
  agent.WriteIni(test::ActiveIniText("net-e2e", peers.server->Port(), 0, "net-Pass1") +
                 "[Active_EnabledTests]\r\nTCP=1\r\nPing=1\r\n");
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
  auto lines = test::ReplyLines(result->reply);
  // The host record's address comes first: 127.0.0.1 in host order.
  ASSERT_EQ(lines.size(), 5u) << result->reply;
  EXPECT_EQ(lines[0], "201");
  EXPECT_EQ(lines[1], "2130706433");
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[4], "+OK HELLO%0D%0A");

  // Three echoes to the loopback address, no pause.
  std::size_t from = peers.server->Messages().size();
  ASSERT_TRUE(peers.server->Send(
      peer::TestRequest(12, 0x0100007F, "TEST-Ping", "1\n127.0.0.1\n2000\n32\n3\n0\n0\n")));
  message = peers.server->WaitMessage(
      [](const std::string& m) { return StartsWith(m, "orvikcTestResults\n"); }, 20s, from);
  ASSERT_TRUE(message);
  result = peer::DecodeTestResult(message->text);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, 12);
  lines = test::ReplyLines(result->reply);
  ASSERT_EQ(lines.size(), 9u) << result->reply;
  EXPECT_EQ(lines[0], "201");
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[3], "3");
  EXPECT_EQ(lines[4], "3") << "answered echoes (needs root or an ICMP datagram socket)";

  int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent.Child().Output();
}

// The passive agent with the DNS and DICOM tests on.
class NetProbesPassiveE2E : public test::PassiveAgentTest {
 protected:
  void SetUp() override {
    StartAgent({.Settings = [](TAgentSettings& s) {
      s.Tests.DNS = true;
      s.Tests.DICOM = true;
    }});
  }
};

TEST_F(NetProbesPassiveE2E, DnsTestAnswersWithTheServersRawAnswer) {
  test::PeerDaemon dns("dnsmasq");
  ASSERT_TRUE(dns.Started()) << "dnsmasq did not start";
  auto lines = AskLines("TEST-DNS\n-\n127.0.0.1\n" + std::to_string(dns.Port()) +
                        "\n0\n2000\n1\n1\nprobe.orvik.test\n");
  // 201 and the server's address, then the test's own lines; the reply ends LF CR.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "201");
  EXPECT_EQ(lines[1], "2130706433");
  EXPECT_EQ(lines[2], "200");
  EXPECT_GT(std::stoi(lines[3]), 12);
  EXPECT_EQ(lines[4], "");
  // The answer's record data 192.0.2.10: bytes up to "9" are hex-escaped, 192 stays.
  EXPECT_NE(lines[6].find("\xC0" "00020A"), std::string::npos) << lines[6];
  EXPECT_EQ(lines[7], "\r");
}

TEST_F(NetProbesPassiveE2E, DicomTestEchoesAStorageNode) {
  test::PeerDaemon node("storescp", SOCK_STREAM);
  ASSERT_TRUE(node.Started()) << "storescp did not start";
  auto lines = AskLines("TEST-DICOM\n127.0.0.1\n" + std::to_string(node.Port()) +
                        "\n5000\nORVIKTEST\nORVIK\n");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[3], "1");
  ASSERT_GT(lines[4].size(), 3u);
  EXPECT_EQ(lines[4].substr(lines[4].size() - 3), " ms");
}

// The passive agent without CAP_NET_RAW and with a group outside net.ipv4.ping_group_range
// (group ids above 2^31-1 never fall inside it): it can open no ICMP socket. Every echo fails
// and counts as lost, so the reply is that of a host that does not answer, and the failure log
// says once why and how to allow ICMP.
class NetProbesUnprivilegedE2E : public test::PassiveAgentTest {
 protected:
  static constexpr uid_t kUser = 65534;
  NetProbesUnprivilegedE2E() : PassiveAgentTest(test::Reach::EveryUser) {}
  // Makes the agent's folder and settings file the user's own (the settings are written over
  // this file, which keeps its owner).
  void GiveFolderToTheUser() {
    ASSERT_EQ(::chown(folder.Path().c_str(), kUser, kUser), 0);
    folder.Write("orvik.ini", "");
    ASSERT_EQ(::chown(folder.File("orvik.ini").c_str(), kUser, kUser), 0);
  }
  // Three echoes to the loopback address, none answered.
  void PingUnanswered() {
    EXPECT_EQ(AskLines("TEST-Ping\n1\n127.0.0.1\n2000\n32\n3\n0\n0\n"),
              (std::vector<std::string>{"201", "2130706433", "200", "3", "0", "0", "0", "0", "3000",
                                        "\r"}))
        << agent.Output();
  }
  // Starts the agent with the ping test on as the user in group 3000000000, from program
  // (build/bin/orvik if empty) and with setpriv's further options, and pings the loopback address.
  void PingAsTheUser(const std::string& program, const std::vector<std::string>& options = {}) {
    std::vector<std::string> launcher = {"setpriv", "--reuid=" + std::to_string(kUser),
                                         "--regid=3000000000", "--clear-groups"};
    launcher.insert(launcher.end(), options.begin(), options.end());
    launcher.push_back("--");
    ASSERT_NO_FATAL_FAILURE(StartAgent({.Settings = [](TAgentSettings& s) { s.Tests.Ping = true; },
                                        .Launcher = launcher,
                                        .Program = program}));
    PingUnanswered();
  }
};

TEST_F(NetProbesUnprivilegedE2E, PingWithoutAnIcmpSocketLogsWhyOnce) {
  StartAgent({.Settings = [](TAgentSettings& s) { s.Tests.Ping = true; },
              .Launcher = {"setpriv", "--regid=3000000000", "--clear-groups", "--inh-caps=-net_raw",
                           "--bounding-set=-net_raw", "--"}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PingUnanswered();
  }
  // CAP_NET_RAW is outside the agent's bounding set, where setcap would keep the program from
  // starting: the line says who must grant it.
  const std::string log = test::FileContents(folder.File("log.txt"));
  const std::string why =
      "Cannot open an ICMP socket (datagram socket: Permission denied, raw socket: Operation not "
      "permitted); every ICMP echo fails with 11050 \"General failure\" and counts as lost. Give "
      "the agent CAP_NET_RAW (it is outside the agent's capability bounding set, so setcap on the "
      "program would keep it from starting: the container or the service manager that starts the "
      "agent must grant it, as a container's --cap-add NET_RAW or a systemd unit's "
      "CapabilityBoundingSet=), then start it again, or let its group 3000000000 use datagram "
      "ICMP sockets (net.ipv4.ping_group_range, now \"";
  const auto at = log.find(why);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot open an ICMP socket", at + 1), std::string::npos) << log;
}

// The same agent as another user under no_new_privs (a unit's NoNewPrivileges=yes), with
// CAP_NET_RAW in its bounding set: a program file's capabilities count there only within what
// the starting process holds, so the line names the ambient route only.
TEST_F(NetProbesUnprivilegedE2E, PingUnderNoNewPrivsNamesTheAmbientRouteOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  ASSERT_NO_FATAL_FAILURE(GiveFolderToTheUser());
  ASSERT_NO_FATAL_FAILURE(PingAsTheUser("", {"--no-new-privs"}));
  const std::string log = test::FileContents(folder.File("log.txt"));
  EXPECT_NE(log.find("Give the agent CAP_NET_RAW (the agent runs with no_new_privs, under which a "
                     "program file's capabilities count only within what the process that starts "
                     "it already holds, so the route that works in a systemd unit or a container "
                     "is the ambient one: whoever starts the agent must raise it as an ambient "
                     "capability, as a systemd unit's AmbientCapabilities=CAP_NET_RAW beside a "
                     "CapabilityBoundingSet= that lists it, or the ambient set of a container's "
                     "process), then start it again, or let its group 3000000000 use datagram "
                     "ICMP sockets"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("setcap cap_net_raw"), std::string::npos) << log;
}

// The agent as another user from a copy of its program file given CAP_SYS_RAWIO by setcap (the
// S.M.A.R.T. right): setcap replaces the file's whole set, so the command the line gives for
// CAP_NET_RAW names both, and following it keeps the right the agent has.
TEST_F(NetProbesUnprivilegedE2E, PingOfAProgramCarryingAnotherRightKeepsItInTheSetcapCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the program a capability";
  ASSERT_NO_FATAL_FAILURE(GiveFolderToTheUser());
  const std::string program = folder.File("orvik");
  std::filesystem::copy_file(std::string(ORVIK_BIN_DIR) + "/orvik", program);
  cap_t caps = cap_from_text("cap_sys_rawio=ep");
  ASSERT_NE(caps, nullptr);
  const int set = cap_set_file(program.c_str(), caps);
  cap_free(caps);
  ASSERT_EQ(set, 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(PingAsTheUser(program));
  const std::string log = test::FileContents(folder.File("log.txt"));
  EXPECT_TRUE(test::HoldsText(log,
                              "Give the agent CAP_NET_RAW (setcap cap_net_raw,cap_sys_rawio+ep " +
                                  std::string(test::kShellWord) +
                                  "), then start it again, or let its group 3000000000 use "
                                  "datagram ICMP sockets",
                              program));
}

// The agent as another user from a copy of its program in a folder whose name holds a blank and
// a quote: the line's setcap command quotes the path as a shell needs it, and run as written it
// gives the copy the right.
TEST_F(NetProbesUnprivilegedE2E, PingOfAProgramInAFolderWithABlankGivesACommandThatRunsAsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  ASSERT_NO_FATAL_FAILURE(GiveFolderToTheUser());
  const std::string program = folder.File("the agent's folder/orvik");
  std::filesystem::create_directory(folder.File("the agent's folder"));
  std::filesystem::copy_file(std::string(ORVIK_BIN_DIR) + "/orvik", program);
  ASSERT_NO_FATAL_FAILURE(PingAsTheUser(program));
  const std::string log = test::FileContents(folder.File("log.txt"));
  const std::string head = "Give the agent CAP_NET_RAW (";
  const auto from = log.find(head);
  const auto to = log.find("), then start it again,", from);
  ASSERT_NE(to, std::string::npos) << log;
  const std::string command = log.substr(from + head.size(), to - from - head.size());
  EXPECT_TRUE(test::HoldsText(command, std::string("setcap cap_net_raw+ep ") + test::kShellWord,
                              program));
  test::ChildProcess setcap;
  ASSERT_TRUE(setcap.Start({"sh", "-c", command})) << setcap.Error();
  const int status = setcap.Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << setcap.Output();
  cap_t caps = cap_get_file(program.c_str());
  ASSERT_NE(caps, nullptr) << std::strerror(errno);
  char* text = cap_to_text(caps, nullptr);
  EXPECT_STREQ(text, "cap_net_raw=ep");
  cap_free(text);
  cap_free(caps);
}

}  // namespace
}  // namespace orvik
