// The active agent's trap listener end to end: the agent runs as a child process, the fake
// server installs a trap filter over the link, the snmptrap command sends traps to the agent's
// port on loopback, and the server receives the matching ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "peer/peer_server.h"
#include "snmp/snmp_trap.h"
#include "support/agent_process.h"
#include "support/proc.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Trap!7";
const char* const kAgent = "e2e-trap-agent";
const char* const kCommunity = "e2e-match";

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// A UDP socket bound to the port on 127.0.0.1 without address reuse; -1 when the port is taken.
int BindLoopbackUdp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One sub-filter in use that checks the community only: the four list checks off, no types,
// no value condition.
std::string CommunityFilter(const std::string& community) {
  return "1\n0\n0\n0\n0\n0000000\n\n\n\n0\n\n0\n\n\n0\n1\n" + community + "\n";
}

struct TForwarded {
  std::string sender;
  std::string datagram;
};

// Splits "orvikcSNMPTrap\n<sender>\n<length>\n<datagram>\n\r"; false when it is not one.
bool ParseForward(const std::string& m, TForwarded& out) {
  if (!StartsWith(m, "orvikcSNMPTrap\n")) return false;
  const size_t l1 = m.find('\n');
  const size_t l2 = m.find('\n', l1 + 1);
  const size_t l3 = l2 == std::string::npos ? l2 : m.find('\n', l2 + 1);
  if (l3 == std::string::npos) return false;
  const size_t len = std::stoul(m.substr(l2 + 1, l3 - l2 - 1));
  if (m.size() != l3 + 1 + len + 2 || m.substr(m.size() - 2) != "\n\r") return false;
  out.sender = m.substr(l1 + 1, l2 - l1 - 1);
  out.datagram = m.substr(l3 + 1, len);
  return true;
}

class ActiveTrapE2E : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }

  // Starts the agent logged in to the server; with the manager's address and full access when
  // asked (the agent connects to it on the server's order).
  void Start(bool withManager) {
    trapPort_ = FreeLoopbackPort(SOCK_DGRAM);
    ASSERT_GT(trapPort_, 0);
    PeerServerOptions s;
    s.password = kPassword;
    s.agentName = kAgent;
    server_ = std::make_unique<PeerServer>(s);
    std::string managerKeys;
    if (withManager) {
      PeerServerOptions m = s;
      m.manager = true;
      manager_ = std::make_unique<PeerServer>(m);
      managerKeys = "\r\nFullAccess=1\r\nManagerHost=127.0.0.1\r\nManagerPort=" +
                    std::to_string(manager_->Port());
    }
    agent_.WriteIni("[Active_Basic]\r\nvrHost=127.0.0.1\r\nagentName=" + std::string(kAgent) +
                    "\r\nPort=" + std::to_string(server_->Port()) + managerKeys +
                    "\r\nTimeout=10000\r\nTrapListener_Port=" + std::to_string(trapPort_) +
                    "\r\nTrapListener_Interface=127.0.0.1\r\nData2=" +
                    EncipherStoredPassword(kPassword, kDefaultPasswordKeyText) +
                    "\r\n[Active_EnabledTests]\r\nSNMPTrap=1\r\n"
                    "[SpecTimeouts]\r\nVRErrorReconnect=1\r\nIOErrorReconnect=1\r\n"
                    "[Active_Logging]\r\nLogSuccess=1\r\nLogFails=1\r\n");
    ASSERT_TRUE(agent_.Start(ActiveAgentBinary())) << agent_.Child().Error();
    ASSERT_TRUE(server_->WaitAcceptedLogins(1, 30s)) << agent_.Child().Output();
  }

  void TearDown() override {
    const int status = agent_.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << agent_.Child().Output();
  }

  // Flood guard on with room for the test's few traps, then one filter on the community; waits
  // until the agent reports the port open.
  void InstallFilter() {
    ASSERT_TRUE(
        server_->Send("orvikTrapListenerParams\n1\n1800\n30121899000100\n1\n30121899000100\n"));
    ASSERT_TRUE(
        server_->Send("TEST-SNMPTraps\n1\n1\n1\n77\n" + CommunityFilter(kCommunity) + "0\n"));
    ASSERT_TRUE(server_->WaitMessage(
        [](const std::string& m) { return m == "orvikcSNMPTrapAppEvent\n0\n\n\r"; }, 20s))
        << agent_.Child().Output();
    EXPECT_TRUE(agent_.WaitForLog(
        "SNMP Trap Listener: UDP port #" + std::to_string(trapPort_) + " opened for listening",
        10s));
  }

  void SendTrap(const std::string& community, const std::string& value) {
    std::string out;
    ASSERT_EQ(RunProgram({"snmptrap", "-m", "", "-M", "/nonexistent", "-v2c", "-c", community,
                          "udp:127.0.0.1:" + std::to_string(trapPort_), "4321",
                          "1.3.6.1.4.1.8072.2.3.0.1", "1.3.6.1.4.1.8072.2.3.2.1", "s", value},
                         10000ms, &out),
              0)
        << out;
  }

  void SendRaw(const std::string& datagram) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(trapPort_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(datagram.size()));
    close(fd);
  }

  // Waits for the count-th forwarded trap, then returns all forwarded so far.
  std::vector<TForwarded> WaitForwarded(size_t count) {
    std::vector<TForwarded> all;
    WaitUntil(
        [&] {
          all.clear();
          for (const PeerMessage& m : server_->Messages()) {
            TForwarded f;
            if (StartsWith(m.text, "orvikcSNMPTrap\n")) {
              EXPECT_TRUE(ParseForward(m.text, f)) << Escape(m.text);
              all.push_back(f);
            }
          }
          return all.size() >= count;
        },
        20s);
    return all;
  }

  static void ExpectTrap(const TForwarded& f, const std::string& value) {
    EXPECT_EQ(f.sender, "127.0.0.1");
    TTrapPDU trap;
    ASSERT_TRUE(trap.DecodeTrap(f.datagram.data(), static_cast<int>(f.datagram.size()), f.sender));
    EXPECT_EQ(trap.FVersion, 1);
    EXPECT_EQ(trap.FCommunity, kCommunity);
    EXPECT_EQ(trap.FEnterprise, "1.3.6.1.4.1.8072.2.3");
    EXPECT_EQ(trap.FSpecTrap, 1);
    EXPECT_EQ(trap.FTimeTicks, 4321);
    bool found = false;
    for (const TMibRec& r : trap.FSNMPMibList) {
      if (r.OID == "1.3.6.1.4.1.8072.2.3.2.1") {
        found = true;
        EXPECT_EQ(r.Value, value);
      }
    }
    EXPECT_TRUE(found);
  }

  // Whether the trap port is free: a socket without address reuse can bind it.
  bool PortFree() const {
    const int fd = BindLoopbackUdp(trapPort_);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

  int trapPort_ = 0;
  std::unique_ptr<PeerServer> server_, manager_;
  AgentProcess agent_;
};

TEST_F(ActiveTrapE2E, ForwardsMatchingTrapsOnlyAndSurvivesGarbage) {
  InstallFilter();
  if (HasFatalFailure()) return;

  // Sent in order on one socket, the agent handles them in order: when the matching trap
  // arrives, the one before it was seen and dropped.
  SendTrap("e2e-other", "not for the server");
  SendTrap(kCommunity, "disk full");
  std::vector<TForwarded> got = WaitForwarded(1);
  ASSERT_EQ(got.size(), 1u) << agent_.Child().Output();
  ExpectTrap(got[0], "disk full");

  // Garbage and a datagram that claims a huge length: dropped, the agent keeps forwarding.
  SendRaw("\x30\x84\xff\xff\xff\xff garbage");
  SendRaw(std::string(64, '\0'));
  SendTrap(kCommunity, "still here");
  got = WaitForwarded(2);
  ASSERT_EQ(got.size(), 2u) << agent_.Child().Output();
  ExpectTrap(got[1], "still here");
  EXPECT_TRUE(agent_.Running());

  // The link still answers requests.
  const size_t from = server_->Messages().size();
  ASSERT_TRUE(server_->Send("GetInfo\n"));
  EXPECT_TRUE(server_->WaitMessage(
      [](const std::string& m) { return StartsWith(m, "200\nAgentName"); }, 20s, from));
}

TEST_F(ActiveTrapE2E, DeletingTheLastFilterClosesThePort) {
  InstallFilter();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server_->Send("TEST-SNMPTraps\n0\n1\n3\n77\n"));
  EXPECT_TRUE(agent_.WaitForLog("SNMP Trap Listener: UDP port closed", 20s))
      << agent_.Child().Output();
  // The port is free again: another socket can take it.
  const int fd = BindLoopbackUdp(trapPort_);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

class TrapSettingE2E : public ActiveTrapE2E {
 protected:
  void SetUp() override {
    Start(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server_->Send("ConnectOrvikManager0\n"));
    ASSERT_TRUE(manager_->WaitAcceptedLogins(1, 30s)) << agent_.Child().Output();
  }

  // "SetSettings" from the manager, answered "200".
  void SetTrapTest(const char* value) {
    const size_t from = manager_->Messages().size();
    ASSERT_TRUE(manager_->Send(std::string("SetSettings\nSNMP Trap test=") + value + "\n"));
    EXPECT_TRUE(
        manager_->WaitMessage([](const std::string& m) { return m == "200\n\n\r"; }, 20s, from))
        << agent_.Child().Output();
  }

  // Waits for the listener's state message to the server after from.
  bool WaitAppEvent(const std::string& message, size_t from) {
    return server_->WaitMessage([&](const std::string& m) { return m == message; }, 20s, from)
        .has_value();
  }
};

// The manager switches the trap test off: the server hears that the listener is not allowed and
// the port closes; switched on again, the port opens and the error state is cleared. A filter
// that arrives while the test is off cannot open the port either.
TEST_F(TrapSettingE2E, TheTrapTestSettingClosesAndOpensThePort) {
  InstallFilter();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(PortFree());

  size_t from = server_->Messages().size();
  SetTrapTest("0");
  EXPECT_TRUE(WaitAppEvent("orvikcSNMPTrapAppEvent\n1\n600 - operation is not allowed\n\r", from))
      << agent_.Child().Output();
  EXPECT_TRUE(WaitUntil([&] { return PortFree(); }, 20s));
  EXPECT_NE(agent_.ReadIni().find("SNMPTrap=0"), std::string::npos);

  from = server_->Messages().size();
  ASSERT_TRUE(server_->Send("TEST-SNMPTraps\n0\n1\n1\n78\n" + CommunityFilter("e2e-more") + "0\n"));
  EXPECT_TRUE(WaitAppEvent("orvikcSNMPTrapAppEvent\n1\n600 - operation is not allowed\n\r", from));
  EXPECT_TRUE(PortFree());

  from = server_->Messages().size();
  SetTrapTest("1");
  EXPECT_TRUE(WaitAppEvent("orvikcSNMPTrapAppEvent\n0\n\n\r", from)) << agent_.Child().Output();
  EXPECT_TRUE(WaitUntil([&] { return !PortFree(); }, 20s));
  SendTrap(kCommunity, "open again");
  std::vector<TForwarded> got = WaitForwarded(1);
  ASSERT_EQ(got.size(), 1u) << agent_.Child().Output();
  ExpectTrap(got[0], "open again");
}

// A port that another socket holds: the listener reports that it cannot open it, and opens it
// when the server installs a filter again once the port is free.
TEST_F(TrapSettingE2E, APortTakenByAnotherSocketIsReported) {
  const int holder = BindLoopbackUdp(trapPort_);
  ASSERT_GE(holder, 0);
  size_t from = server_->Messages().size();
  ASSERT_TRUE(server_->Send("TEST-SNMPTraps\n1\n1\n1\n77\n" + CommunityFilter(kCommunity) + "0\n"));
  EXPECT_TRUE(WaitAppEvent("orvikcSNMPTrapAppEvent\n1\nCannot open server socket\n\r", from))
      << agent_.Child().Output();
  EXPECT_TRUE(agent_.WaitForLog("SNMP Trap Listener. Listen error: ", 10s));
  close(holder);

  from = server_->Messages().size();
  ASSERT_TRUE(server_->Send("TEST-SNMPTraps\n0\n1\n1\n77\n" + CommunityFilter(kCommunity) + "0\n"));
  EXPECT_TRUE(WaitAppEvent("orvikcSNMPTrapAppEvent\n0\n\n\r", from)) << agent_.Child().Output();
  SendTrap(kCommunity, "after the holder");
  std::vector<TForwarded> got = WaitForwarded(1);
  ASSERT_EQ(got.size(), 1u) << agent_.Child().Output();
  ExpectTrap(got[0], "after the holder");
}

}  // namespace
