// The active agent's program block as a child process: "/info", the windowed start without
// settings, the service with its stop request, settings-file watch, QUIT and ReloadApp, and the
// configuration program's channel.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/agent_log.h"
#include "core/settings.h"
#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/cfg_end.h"
#include "support/service_unit.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "prog-Pass!2";
const char* const kAgent = "prog-agent";
const char* const kSetupText = "Please, use configuration program to setup agent parameters";

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string IniText(int port, int managerPort, bool fullAccess, const std::string& password) {
  return ActiveIniText(kAgent, port, fullAccess ? managerPort : 0, password);
}

std::vector<std::string> AgentArgv(const TempDir& dir, std::vector<std::string> params) {
  std::vector<std::string> argv{ActiveAgentBinary()};
  argv.insert(argv.end(), params.begin(), params.end());
  argv.push_back("--program-folder");
  argv.push_back(dir.Path());
  return argv;
}

// Process ids of agents other than `except` whose command line names the folder.
std::vector<pid_t> AgentsInFolder(const std::string& folder, pid_t except) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == except) continue;
    std::string cmd = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    if (cmd.find("orvik_active") != std::string::npos && cmd.find(folder) != std::string::npos) {
      pids.push_back(pid);
    }
  }
  if (proc) closedir(proc);
  return pids;
}

std::string InstanceIdOf(const PeerLogin& login) {
  auto at = login.initText.find("orvikinsuid = ");
  return at == std::string::npos ? std::string() : login.initText.substr(at + 14, 8);
}

TEST(ActiveProgram, InfoWritesTheIdentityIntoTheSettingsFileAndEnds) {
  TempDir dir("orvik-prog");
  std::string out;
  ASSERT_EQ(RunProgram(AgentArgv(dir, {"/info"}), 30000ms, &out), 0) << out;
  std::string ini = ReadFile(dir.File("orvik.ini"));
  EXPECT_NE(ini.find("[ActiveAgentInfo]"), std::string::npos) << ini;
  for (const char* line :
       {"Name=Active Orvik", "Platform=Windows", "Version=8.10 (x64)", "Developer=Zt-Pellor"}) {
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
  }
}

// A windowed start that lacks the port or the password (or whose first parameter is not a
// switch it knows) says so, starts the configuration program and ends with exit code 1.
TEST(ActiveProgram, AWindowedStartWithoutSettingsStartsTheConfigurationProgram) {
  struct Case {
    const char* name;
    std::string ini;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"no password", IniText(1055, 0, false, ""), {}},
      {"port 0",
       "[Active_Basic]\r\nPort=0\r\nData2=" +
           EncipherStoredPassword(kPassword, kDefaultPasswordKeyText) + "\r\n",
       {}},
      {"/info second", IniText(1055, 0, false, ""), {"/x", "/info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("orvik-prog cfg");  // a blank in the folder: the path stays one argument
    dir.Write("orvik.ini", c.ini);
    std::string cfg = dir.Write("orvik_cfg", "#!/bin/sh\necho \"$# $1 $(pwd)\" > started\n");
    chmod(cfg.c_str(), 0755);
    std::string out;
    const int status = RunProgram(AgentArgv(dir, c.params), 30000ms, &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << out;
    EXPECT_NE(out.find(kSetupText), std::string::npos) << out;
    EXPECT_TRUE(WaitUntil([&] { return !ReadFile(dir.File("started")).empty(); }, 10000ms));
    EXPECT_EQ(ReadFile(dir.File("started")), "1 /activeorvik " + dir.Path() + "\n");
    EXPECT_EQ(ReadFile(dir.File("orvik.ini")).find("ActiveAgentInfo"), std::string::npos);
  }
}

TEST(ActiveProgram, AMissingConfigurationProgramIsLoggedAndTheAgentEnds) {
  TempDir dir("orvik-prog");
  dir.Write("orvik.ini", IniText(1055, 0, false, ""));
  std::string out;
  const int status = RunProgram(AgentArgv(dir, {}), 30000ms, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << out;
  EXPECT_NE(out.find(kSetupText), std::string::npos) << out;
  EXPECT_NE(
      ReadFile(dir.File("log.txt")).find("Cannot start application " + dir.Path() + "/orvik_cfg"),
      std::string::npos);
}

// The peer's command-line helper writes the stored password form the agent reads back.
TEST(ActiveProgram, ThePeersStoredPasswordFormMatchesTheAgents) {
  for (const std::string pw : {"a", "prog-Pass!2", "0123456789abcdefghijklmnop"}) {
    std::string out;
    ASSERT_EQ(RunProgram({std::string(ORVIK_BIN_DIR) + "/orvik_peer", "encipher-password", pw},
                         30000ms, &out),
              0);
    EXPECT_EQ(out, EncipherStoredPassword(pw, kDefaultPasswordKeyText) + "\n");
    EXPECT_EQ(DecipherStoredPassword(out.substr(0, out.size() - 1), kDefaultPasswordKeyText), pw);
  }
}

TEST(ActiveProgram, ServiceInstallWritesAUnitThatRunsTheServiceAndUninstallRemovesIt) {
  TempDir dir("orvik-prog");
  TempDir units("orvik-units");
  dir.Write("orvik.ini", "[Active_Basic]\r\nServiceNameSuffix=3\r\n");
  ChildOptions options;
  options.Env["ORVIK_SYSTEMD_UNIT_DIR"] = units.Path();
  ChildProcess install;
  ASSERT_TRUE(install.Start(AgentArgv(dir, {"/service", "INSTALL"}), options));
  EXPECT_TRUE(install.WaitForOutput("Service installed successfully", 30s)) << install.Output();
  EXPECT_EQ(install.Wait(30s), 0);
  ExpectUnitFile(
      units.File("ActiveOrvikService3.service"),
      {"ActiveOrvikService3", "Zt Active Orvik - 3", ActiveAgentBinary(), ORVIK_BIN_DIR});

  ChildProcess uninstall;
  ASSERT_TRUE(uninstall.Start(AgentArgv(dir, {"/service", "/uninstall", "/silent"}), options));
  EXPECT_EQ(uninstall.Wait(30s), 0);
  EXPECT_EQ(uninstall.Output(), "");
  EXPECT_NE(access(units.File("ActiveOrvikService3.service").c_str(), F_OK), 0);
}

// The switches are read from every place but the last; only a first "/service" makes a service.
TEST(ActiveProgram, StartUpSwitches) {
  struct Case {
    std::vector<std::string> params;
    const char* service;
    const char* agentName;
  } cases[] = {
      {{"/delay", "200", "/service"}, "0", kAgent},
      {{"/service", "/delay", "200"}, "1", kAgent},
      {{"/agentname", "other-name"}, "0", "other-name"},
      {{"/delay", "x", "/agentname"}, "0", kAgent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    PeerServerOptions s;
    s.password = kPassword;
    PeerServer server(s);
    TempDir dir("orvik-prog");
    dir.Write("orvik.ini", IniText(server.Port(), 0, false, kPassword));
    ChildProcess agent;
    ASSERT_TRUE(agent.Start(AgentArgv(dir, c.params)));
    ASSERT_TRUE(server.WaitAcceptedLogins(1, 30s)) << agent.Output();
    EXPECT_EQ(server.Logins().at(0).agentName, c.agentName);
    ASSERT_TRUE(server.Send("GetInfo\n"));
    EXPECT_TRUE(server.WaitMessage(
        [&](const std::string& m) {
          return m.find(std::string("\nService = ") + c.service + "\n") != std::string::npos;
        },
        20s));
    int status = agent.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

class ActiveService : public ::testing::Test {
 protected:
  void SetUp() override {
    ActivePeers peers(kAgent, kPassword);
    server = std::move(peers.server);
    manager = std::move(peers.manager);
    dir.Write("orvik.ini", IniText(server->Port(), manager->Port(), true, kPassword));
    listener = std::make_unique<CfgEnd>(dir.Path(), "ActiveOrvikAgentMessage.listener",
                                        "ActiveOrvikAgentMessage");
  }

  void Start(std::vector<std::string> params) {
    ChildOptions options;
    options.WorkDir = dir.Path();
    ASSERT_TRUE(agent.Start(AgentArgv(dir, params), options)) << agent.Error();
    ASSERT_TRUE(server->WaitAcceptedLogins(1, 30s)) << agent.Output();
  }

  std::optional<PeerMessage> Wait(PeerServer& p, const std::string& prefix,
                                  std::chrono::milliseconds t = 20s) {
    return p.WaitMessage([&](const std::string& m) { return StartsWith(m, prefix); }, t);
  }

  TempDir dir{"orvik-svc"};
  std::unique_ptr<PeerServer> server, manager;
  std::unique_ptr<CfgEnd> listener;
  ChildProcess agent;
};

TEST_F(ActiveService, RunsUntilItsStopRequestAndAnnouncesStartAndStop) {
  Start({"/service"});
  EXPECT_TRUE(listener->WaitFor(272, 10s));
  EXPECT_TRUE(manager->WaitAcceptedLogins(1, 20s));
  ASSERT_TRUE(server->Send("GetInfo\n"));
  auto info = Wait(*server, "200\nAgentName = Active Orvik\n");
  ASSERT_TRUE(info);
  EXPECT_NE(info->text.find("\nService = 1\n"), std::string::npos);

  int status = agent.Stop(SIGTERM, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent.Output();
  EXPECT_TRUE(Wait(*server, "orvikTerminated\n\r", 5s));
  EXPECT_TRUE(listener->WaitFor(273, 5s));
  EXPECT_EQ(ReadFile(dir.File("log.txt")).find(kSetupText), std::string::npos);
  // The socket is removed when the agent ends.
  EXPECT_NE(access(dir.File("ActiveOrvikAgentMessage").c_str(), F_OK), 0);
}

TEST_F(ActiveService, AnswersTheConfigurationProgramWithTheStatusRecord) {
  Start({"/service"});
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(dir.File("log.txt")).find("Connected to VR") != std::string::npos; },
      10s));
  CfgEnd cfg(dir.Path(), "cfg-program", "ActiveOrvikAgentMessage");
  ASSERT_TRUE(cfg.Send(4, 12345));
  auto data = cfg.WaitFor(257, 10s);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 8u + 368u);
  std::int32_t length = 0, connected = 0;
  std::memcpy(&length, data->data() + 4, 4);
  EXPECT_EQ(length, 368);
  const std::string rec = data->substr(8);
  EXPECT_EQ(rec.substr(0, 12), std::string("\x0bZtVrAgStRec", 12));
  EXPECT_EQ(rec[344], 1);  // service flag
  EXPECT_EQ(rec[345], 1);  // active
  std::memcpy(&connected, rec.data() + 352, 4);
  EXPECT_EQ(connected, 1);
  // A service answers code 4 only: no refresh follows.
  EXPECT_FALSE(cfg.WaitFor(259, 1500ms));

  // Code 5 reloads the settings file: the new comment shows in the next information reply.
  std::string ini = ReadFile(dir.File("orvik.ini"));
  ini.replace(ini.find("agentName="), 0, "Comment=after code 5\r\n");
  dir.Write("orvik.ini", ini);
  ASSERT_TRUE(cfg.Send(5));
  EXPECT_TRUE(WaitUntil(
      [&] {
        server->Send("GetInfo\n");
        return server
            ->WaitMessage(
                [](const std::string& m) {
                  return m.find("\nComment = after code 5\n") != std::string::npos;
                },
                500ms)
            .has_value();
      },
      15s));
}

TEST_F(ActiveService, FollowsAChangedPortInTheSettingsFile) {
  Start({"/service"});
  PeerServerOptions s;
  s.password = kPassword;
  s.agentName = kAgent;
  PeerServer second(s);
  // The file time has a resolution of one second: change it in a later second than the load.
  std::this_thread::sleep_for(1100ms);
  SetProgramFolder(dir.Path());
  LoadAgentSettings(false);
  ChangeAgentSettings([&](TAgentSettings& t) { t.Port = second.Port(); });
  EXPECT_TRUE(second.WaitAcceptedLogins(1, 20s)) << agent.Output();
  EXPECT_TRUE(WaitUntil([&] { return server->ClosedConnections() >= 1; }, 10s));
}

TEST_F(ActiveService, QuitFromTheManagerStopsTheServiceTwoSecondsLater) {
  Start({"/service"});
  ASSERT_TRUE(manager->WaitAcceptedLogins(1, 20s));
  ASSERT_TRUE(manager->Send("QUIT\n"));
  ASSERT_TRUE(Wait(*manager, "200\nOk\n\r"));
  auto asked = std::chrono::steady_clock::now();
  int status = agent.Wait(30s);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1900ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent.Output();
  EXPECT_TRUE(Wait(*server, "orvikTerminated\n\r", 5s));
  EXPECT_TRUE(listener->WaitFor(273, 5s));
  // Only one notice: the stop that follows the quit sends none.
  auto all = server->Messages();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const PeerMessage& m) { return m.text == "orvikTerminated\n\r"; }),
            1);
}

// True when the process has ended (a zombie left to a parent that does not reap counts).
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// "ReloadApp" from the manager: a windowed agent starts a new process in its folder and ends;
// a service starts afresh in its own process. Either logs in again with a new instance id.
class ActiveReload : public ActiveService, public ::testing::WithParamInterface<bool> {};

TEST_P(ActiveReload, ReloadAppStartsTheAgentAgain) {
  const bool service = GetParam();
  Start(service ? std::vector<std::string>{"/service"} : std::vector<std::string>{});
  ASSERT_TRUE(manager->WaitAcceptedLogins(1, 20s));
  pid_t first = agent.Pid();
  std::string firstId = InstanceIdOf(server->Logins().at(0));
  std::this_thread::sleep_for(20ms);  // a later millisecond makes another instance id
  ASSERT_TRUE(manager->Send("ReloadApp\n"));
  ASSERT_TRUE(Wait(*manager, "200\nOk\n\r"));
  ASSERT_TRUE(server->WaitAcceptedLogins(2, 30s)) << agent.Output();
  EXPECT_NE(InstanceIdOf(server->Logins().at(1)), firstId);
  if (service) {
    EXPECT_TRUE(agent.Running());
    EXPECT_EQ(agent.Pid(), first);
    EXPECT_TRUE(listener->WaitFor(273, 5s));  // the old run announced its stop
    int status = agent.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    int status = agent.Wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<pid_t> next = AgentsInFolder(dir.Path(), first);
    ASSERT_EQ(next.size(), 1u);
    kill(next[0], SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return Gone(next[0]); }, 20s));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ActiveReload, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Service" : "Windowed"; });

}  // namespace
