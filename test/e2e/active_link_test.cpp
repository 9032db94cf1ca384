// The active agent as a child process against the fake server and manager on loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/settings.h"
#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/log_lines.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Pass!1";
const char* const kAgent = "e2e-agent";

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

class ActiveAgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ActivePeers peers(kAgent, kPassword);
    server = std::move(peers.server);
    manager = std::move(peers.manager);
    agent.WriteIni(test::ActiveIniText(kAgent, server->Port(), manager->Port(), kPassword));
    ASSERT_TRUE(agent.Start(ActiveAgentBinary())) << agent.Child().Error();
    ASSERT_TRUE(server->WaitAcceptedLogins(1, 30s)) << agent.Child().Output();
  }

  void TearDown() override {
    int status = agent.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << agent.Child().Output();
  }

  std::optional<PeerMessage> Wait(PeerServer& p, const std::string& prefix,
                                  std::chrono::milliseconds t = 20s) {
    return p.WaitMessage([&](const std::string& m) { return StartsWith(m, prefix); }, t);
  }

  std::unique_ptr<PeerServer> server, manager;
  AgentProcess agent;
};

TEST_F(ActiveAgentE2E, LogsInSendsIdleAndAnswersGetInfo) {
  PeerLogin login = server->Logins().at(0);
  EXPECT_EQ(login.agentName, kAgent);
  EXPECT_TRUE(StartsWith(login.initText, "orvikcInit\nLastUpdateTime = "));
  EXPECT_NE(login.initText.find("\n200\nAgentName = Active Orvik\n"), std::string::npos);
  EXPECT_NE(login.initText.find("\norvikvrpver = 258\norvikinsuid = "), std::string::npos);
  EXPECT_TRUE(login.initText.size() > 2 &&
              login.initText.substr(login.initText.size() - 2) == "\n\r");
  EXPECT_TRUE(Wait(*server, "orvikIdle2\n\r"));
  ASSERT_TRUE(server->Send("GetInfo\n"));
  auto info = Wait(*server, "200\nAgentName = Active Orvik\n");
  ASSERT_TRUE(info);
  EXPECT_NE(info->text.find("\nOpenedConnections = 1\n"), std::string::npos);
  EXPECT_NE(info->text.find("\nEnabled tests = 01100111"), std::string::npos);
  EXPECT_TRUE(agent.WaitForLog("\tConnected to VR\r\n", 10s));
}

TEST_F(ActiveAgentE2E, SettingsAreRefusedFromTheServerAndSavedFromTheManager) {
  ASSERT_TRUE(server->Send("SetSettings\nComment=from server\n"));
  EXPECT_TRUE(Wait(*server, "600\nOperation is not allowed\n\r"));
  EXPECT_TRUE(agent.WaitForLog("Not allowed management operation", 10s));

  ASSERT_TRUE(server->Send("ConnectOrvikManager0\n"));
  ASSERT_TRUE(manager->WaitAcceptedLogins(1, 20s));
  EXPECT_TRUE(StartsWith(manager->Logins().at(0).initText, "orvikcManInit\n"));
  ASSERT_TRUE(manager->Send("SetSettings\nComment=from manager\nPing=1\nPort=abc\n"));
  auto reply = Wait(*manager, "501\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "501\nWrong parameter value: Port=abc\n\n\r");
  EXPECT_NE(agent.ReadIni().find("Comment=from manager"), std::string::npos);
  std::size_t from = server->Messages().size();
  ASSERT_TRUE(server->Send("GetInfo\n"));
  auto info = server->WaitMessage(
      [](const std::string& m) { return StartsWith(m, "200\nAgentName"); }, 20s, from);
  ASSERT_TRUE(info);
  EXPECT_NE(info->text.find("\nComment = from manager\n"), std::string::npos);
  EXPECT_NE(info->text.find("\nEnabled tests = 1"), std::string::npos);
}

TEST_F(ActiveAgentE2E, RunsTestsAndServiceRequests) {
  ASSERT_TRUE(server->Send(TestRequest(42, 0x0100007F, "TEST-Ping", "127.0.0.1\n")));
  auto result = Wait(*server, "orvikcTestResults\n");
  ASSERT_TRUE(result);
  auto decoded = DecodeTestResult(result->text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, 42);
  EXPECT_TRUE(StartsWith(decoded->reply, "600")) << decoded->reply;

  ASSERT_TRUE(server->Send(TestRequest(7, 0, "TEST-NoSuchTest", "")));
  EXPECT_TRUE(Wait(*server, "orvikGenericTestError\n7\nOrvik: test not implemented\n\r"));

  ASSERT_TRUE(server->Send("guisrequest\n5\n6\nGetInfo\n"));
  EXPECT_TRUE(Wait(*server, "GUISReply\n5\n6\n200\nAgentName = Active Orvik\n"));
  ASSERT_TRUE(server->Send("guisrequest\n5\nx\nGetInfo\n"));
  EXPECT_TRUE(Wait(*server, "GUISReply\nx\n501\ninvalid requestID\n\r"));
}

TEST_F(ActiveAgentE2E, ReconnectsAfterADropAndRetriesAfterARefusedLogin) {
  server->Drop();
  ASSERT_TRUE(server->WaitAcceptedLogins(2, 30s));
  server->SetAnswer(LoginAnswer::kCloseOnly);
  server->Drop();
  EXPECT_TRUE(agent.WaitForLog("Connection error: Invalid password(?)", 30s));
  server->SetAnswer(LoginAnswer::kErrorReply);
  EXPECT_TRUE(agent.WaitForLog("\tWrong Password\r\n", 30s));
  server->SetAnswer(LoginAnswer::kAccept);
  ASSERT_TRUE(server->WaitAcceptedLogins(3, 30s));
  std::size_t from = server->Messages().size();
  ASSERT_TRUE(server->Send("GetInfo\n"));
  auto info = server->WaitMessage(
      [](const std::string& m) { return StartsWith(m, "200\nAgentName"); }, 20s, from);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text.find("\nFailedConnections = 0\n"), std::string::npos);
}

TEST_F(ActiveAgentE2E, FramesWithImpossibleLengthsResetTheLink) {
  struct {
    std::string prefix;
    const char* text;
  } cases[] = {{std::string("\xff\xff\xff\xff", 4), "Decode error: invalid frame length -1"},
               {std::string("\x01\x00\x00\x04", 4), "Decode error: invalid frame length 67108865"}};
  std::size_t logins = 1;
  for (const auto& c : cases) {
    std::size_t closed = server->ClosedConnections();
    ASSERT_TRUE(server->SendRaw(c.prefix + std::string(16, 'x')));
    EXPECT_TRUE(agent.WaitForLog(c.text, 20s)) << c.text;
    EXPECT_TRUE(server->WaitClosed(closed + 1, 20s));
    ASSERT_TRUE(server->WaitAcceptedLogins(++logins, 30s));
  }
}

// The server link is one source a peer can flood: frames that do not decode, empty frames,
// management requests it may not make, a test that is switched off ("600" each time) and
// commands the agent does not know. The log keeps the first line of each and counts the rest
// (every unknown command together).
TEST_F(ActiveAgentE2E, RefusalsRepeatedByTheServerLeaveAFewLinesWithCounts) {
  constexpr int kEach = 100;
  std::string badFrames;
  for (int i = 0; i < kEach; ++i) {
    badFrames += std::string("\x05\0\0\0", 4) + "short";  // shorter than a cipher block
    badFrames += std::string(4, '\0');                      // an empty frame
  }
  ASSERT_TRUE(server->SendRaw(badFrames));
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(server->Send("QUIT\n"));
    ASSERT_TRUE(server->Send(TestRequest(i, 0x0100007F, "TEST-Ping", "127.0.0.1\n")));
    ASSERT_TRUE(server->Send("Frobnicate " + std::to_string(i % 3) + "\n"));
  }
  auto count = [&](const std::function<bool(const std::string&)>& pred) {
    int n = 0;
    for (const PeerMessage& m : server->Messages()) n += pred(m.text) ? 1 : 0;
    return n;
  };
  const auto refused = [](const std::string& m) {
    return m == "600\nOperation is not allowed\n\r";
  };
  const auto switchedOff = [](const std::string& m) {
    auto r = DecodeTestResult(m);
    return r && StartsWith(r->reply, "600");
  };
  EXPECT_TRUE(WaitUntil([&] { return count(refused) == kEach && count(switchedOff) == kEach; },
                        30s))
      << count(refused) << " " << count(switchedOff);
  // A request after them: the link has written the log entries of the passes before it.
  std::size_t from = server->Messages().size();
  ASSERT_TRUE(server->Send("GetInfo\n"));
  ASSERT_TRUE(server->WaitMessage(
      [](const std::string& m) { return StartsWith(m, "200\nAgentName"); }, 20s, from));
  ASSERT_EQ(agent.Stop(), 0);
  const std::string log = agent.ReadLog();
  struct {
    std::string source, text;
    std::string group;
  } expected[] = {
      {kAgent, "Decode error: AES-CFB decryption: invalid input length", "Decode error"},
      {kAgent, "0-request", ""},
      {kAgent, "Not allowed management operation", ""},
      {"ActiveOrvikService",
       "\"TEST-Ping\" is switched off (600): Ping=1 in [Active_EnabledTests] of orvik.ini turns "
       "it on",
       ""},
      {kAgent, "Unknown command received: \"Frobnicate%200\"", "Unknown command received"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(LogLinesOf(log, e.source, e.text), 1) << e.text << "\n" << log;
    EXPECT_EQ(LogRepeatsOf(log, e.source, e.group.empty() ? e.text : e.group), kEach - 1)
        << e.text << "\n" << log;
  }
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 18) << log;
}

}  // namespace

namespace {

TEST_F(ActiveAgentE2E, QuitFromTheManagerEndsTheAgentAndSilencesTheLinks) {
  ASSERT_TRUE(server->Send("QUIT\n"));
  EXPECT_TRUE(Wait(*server, "600\nOperation is not allowed\n\r"));
  ASSERT_TRUE(server->Send("ConnectOrvikManager0\n"));
  ASSERT_TRUE(manager->WaitAcceptedLogins(1, 20s));
  ASSERT_TRUE(manager->Send("QUIT\n"));
  EXPECT_TRUE(Wait(*manager, "200\nOk\n\r"));
  std::size_t quietFrom = server->Messages().size();
  int status = agent.Child().Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The idle interval is one second: nothing went out while the quit was pending but the
  // termination notice, sent at the quit itself.
  auto all = server->Messages();
  ASSERT_EQ(all.size(), quietFrom + 1);
  EXPECT_EQ(all.back().text, "orvikTerminated\n\r");
}

}  // namespace

TEST(ActiveAgentLogin, AWrongPasswordIsRefusedByTheServerAndRetried) {
  PeerServerOptions s;
  s.password = kPassword;
  PeerServer server(s);
  AgentProcess agent;
  agent.WriteIni("[Active_Basic]\r\nvrHost=127.0.0.1\r\nagentName=" + std::string(kAgent) +
                 "\r\nPort=" + std::to_string(server.Port()) + "\r\nTimeout=10000\r\nData2=" +
                 EncipherStoredPassword("not-the-password", kDefaultPasswordKeyText) +
                 "\r\n[SpecTimeouts]\r\nVRErrorReconnect=1\r\n");
  ASSERT_TRUE(agent.Start(ActiveAgentBinary()));
  ASSERT_TRUE(server.WaitLogins(2, 30s));  // refused, then tried again
  EXPECT_EQ(server.AcceptedLogins(), 0u);
  EXPECT_FALSE(server.Logins()[0].error.empty());
  EXPECT_TRUE(agent.WaitForLog("\tConnection error: Invalid password(?)\r\n", 20s));
  int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
