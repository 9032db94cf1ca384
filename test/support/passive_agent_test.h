// The frame of the end-to-end tests that send check requests to the passive agent: one agent per
// test in a program folder of its own, listening on a free loopback port, asked through the test
// peer's passive client (mode 5, AES), and stopped at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "platform/ini_file.h"
#include "support/agent_process.h"
#include "support/proc.h"
#include "support/reply_lines.h"

namespace orvik::test {

// The address of 127.0.0.1 leads the reply of every check against it; the check's own reply
// follows.
inline const std::string kLoopbackHostPrefix = "201\n2130706433\n";

// What a test sets for its agent beyond the port and the password.
struct PassiveAgentSetup {
  struct IniKey {
    std::string Section, Key, Value;
  };
  std::function<void(TAgentSettings&)> Settings = {};  // edits the block saved to orvik.ini
  std::vector<IniKey> Ini = {};                 // keys the saved block leaves out, added after it
  std::map<std::string, std::string> Env = {};  // added to the agent's environment
  std::vector<std::string> Launcher = {};       // a command that runs the agent (its argv follows)
  std::string Program = {};  // the agent's program file; build/bin/orvik if empty
};

class PassiveAgentTest : public ::testing::Test {
 protected:
  static constexpr const char* kAgentPassword = "e2e-passive-pass";

  // reach: who must reach the program folder (Reach::EveryUser for an agent that runs as
  // another user).
  explicit PassiveAgentTest(Reach reach = Reach::Owner) : folder("passive-agent-e2e", reach) {}

  // Writes orvik.ini as the configuration program would and starts build/bin/orvik (or the
  // setup's program) as a service; an agent that does not listen within 10 s is a fatal failure
  // of the test.
  void StartAgent(const PassiveAgentSetup& setup = {}) {
    port = FreeLoopbackPort(SOCK_STREAM);
    SetProgramFolder(folder.Path());
    SetSettingsLayout(PassiveSettingsLayout());
    TAgentSettings s = *AgentSettings();
    s.Port = port;
    s.Password = kAgentPassword;
    if (setup.Settings) setup.Settings(s);
    PublishAgentSettings(s);
    SaveAgentSettings();
    SetSettingsLayout(ActiveSettingsLayout());
    platform::TIniFile ini(SettingsFileName());
    for (const auto& key : setup.Ini) ini.WriteString(key.Section, key.Key, key.Value);

    ChildOptions options;
    options.Env = setup.Env;
    options.Env["ORVIK_PROGRAM_FOLDER"] = folder.Path();
    std::vector<std::string> argv = setup.Launcher;
    argv.push_back(setup.Program.empty() ? std::string(ORVIK_BIN_DIR) + "/orvik" : setup.Program);
    argv.push_back("/service");
    ASSERT_TRUE(agent.Start(argv, options)) << agent.Error();
    ASSERT_TRUE(WaitForTcpPort("127.0.0.1", port, std::chrono::seconds(30))) << agent.Output();
  }

  void TearDown() override { StopAgent(agent); }

  // Sends one request and returns the agent's reply; no reply is a failure of the test (and "").
  std::string Ask(const std::string& text) {
    peer::PassiveRequest request;
    request.password = kAgentPassword;
    request.text = text;
    std::string error;
    auto reply = peer::PassiveExchange(port, request, "", &error, 60000);
    if (!reply) {
      ADD_FAILURE() << text << ": " << error << "\n" << agent.Output();
      return {};
    }
    return *reply;
  }
  // The reply's lines (see ReplyLines).
  std::vector<std::string> AskLines(const std::string& text) { return ReplyLines(Ask(text)); }

  TempDir folder;
  ChildProcess agent;
  int port = 0;
};

}  // namespace orvik::test
