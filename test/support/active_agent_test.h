// The frame of the end-to-end tests of the active agent: one agent per test, logged in to the
// test peer's server (and its manager when asked), stopped at the end with exit code 0 expected,
// and the requests those tests send.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/test_requests.h"

namespace orvik::test {

class ActiveAgentTest : public ::testing::Test {
 protected:
  // Writes orvik.ini (the links' settings, then extraIni) and starts the agent; an agent that
  // does not start or log in is a fatal failure of the test.
  void StartAgent(const std::string& name, const std::string& password,
                  const std::string& extraIni = "", bool withManager = false) {
    ActivePeers peers(name, password);
    server = std::move(peers.server);
    if (withManager) manager = std::move(peers.manager);
    agent.WriteIni(ActiveIniText(name, server->Port(), withManager ? manager->Port() : 0,
                                 password) +
                   extraIni);
    ASSERT_TRUE(agent.Start(ActiveAgentBinary())) << agent.Child().Error();
    ASSERT_TRUE(server->WaitAcceptedLogins(1, std::chrono::seconds(30)))
        << agent.Child().Output();
  }

  void TearDown() override {
    if (!agent.Running()) return;
    const int status = agent.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n"
        << agent.Child().Output();
  }

  // One test request and the reply of its result, without the address lines of "201".
  std::string RunTest(int id, const std::string& name, const std::string& params,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return RunTestRequest(*server, id, name, params, timeout);
  }

  // Sends a request and returns the first message of the agent after it that starts with
  // prefix ("no message" when none comes within 30 s).
  std::string Exchange(const std::string& request, const std::string& prefix) {
    const size_t from = server->Messages().size();
    EXPECT_TRUE(server->Send(request));
    auto message = server->WaitMessage(
        [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }, std::chrono::seconds(30),
        from);
    return message ? message->text : "no message";
  }

  std::unique_ptr<peer::PeerServer> server, manager;
  AgentProcess agent;
};

}  // namespace orvik::test
