// Uploads of a new program and configuration program to both agents, run from a copy of the
// agent in a program folder of their own. The "new program" is a shell script padded to a size
// the agents accept: it notes its process id, folder and arguments in "upgraded" and then runs
// the real agent (a copy beside it), so a test sees the replacement and the restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using peer::PassiveClient;
using peer::PassiveRequest;
using peer::PeerServer;
using peer::PeerServerOptions;

const char* const kPassword = "upg-Pass!1";
const char* const kAgent = "upg-agent";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void CopyExecutable(const std::string& from, const std::string& to) {
  std::ofstream(to, std::ios::binary) << ReadFile(from);
  ::chmod(to.c_str(), 0755);
}

// A program of the given size that notes its start and then runs `real` with its arguments.
std::string MarkerProgram(const std::string& real, std::size_t size = 60000) {
  std::string text =
      "#!/bin/sh\n"
      "echo \"$$|$(pwd)|$*\" >> \"$(dirname \"$0\")/upgraded\"\n"
      "exec '" +
      real + "' \"$@\"\n";
  std::string pad = "# ";
  while (text.size() + pad.size() + 1 < size) pad += 'x';
  return text + pad + "\n";
}

std::string UploadCommand(const std::string& command, long long size, const std::string& name) {
  return command + "\n" + std::to_string(size) + "\n14122026103000\n" + name;
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The restarted program's process id from the marker line, 0 when there is none.
pid_t MarkedPid(const std::string& marker) {
  return marker.empty() ? 0 : static_cast<pid_t>(std::atoi(marker.c_str()));
}

// ---------------------------------------------------------------------------------------------
// Active agent: uploads over the manager link

class ActiveUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ActivePeers peers(kAgent, kPassword);
    server = std::move(peers.server);
    manager = std::move(peers.manager);
    dir.Write("orvik.ini", test::ActiveIniText(kAgent, server->Port(), manager->Port(), kPassword));
    program = dir.File("orvik_active");
    CopyExecutable(std::string(ORVIK_BIN_DIR) + "/orvik_active", program);
  }
  void StartAgent(std::vector<std::string> params = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), params.begin(), params.end());
    argv.push_back("--program-folder");
    argv.push_back(dir.Path());
    test::ChildOptions options;
    options.WorkDir = dir.Path();
    ASSERT_TRUE(agent.Start(argv, options)) << agent.Error();
    ASSERT_TRUE(manager->WaitAcceptedLogins(1, 30s)) << agent.Output();
    ASSERT_TRUE(server->WaitAcceptedLogins(1, 30s)) << agent.Output();
  }
  void TearDown() override {
    if (pid_t next = MarkedPid(ReadFile(dir.File("upgraded")))) {
      ::kill(next, SIGTERM);
      EXPECT_TRUE(test::WaitUntil([&] { return Gone(next); }, 20s));
    }
    agent.Stop(SIGTERM, 20s);
  }

  bool Reply(PeerServer& peer, const std::string& text, std::chrono::milliseconds t = 20s) {
    return peer.WaitMessage([&](const std::string& m) { return m == text; }, t).has_value();
  }

  test::TempDir dir{"orvik-upg active"};  // a blank and a quote-free path with a space
  std::unique_ptr<PeerServer> server, manager;
  std::string program;
  test::ChildProcess agent;
};

// A windowed agent ends and its install script starts the new program; a service replaces its
// program file and runs the new one in its own process. Either way with the same arguments.
class ActiveProgramUpgrade : public ActiveUpgrade, public ::testing::WithParamInterface<bool> {};

TEST_P(ActiveProgramUpgrade, TheNewProgramRunsWithTheSameArgumentsAndFolder) {
  const bool service = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      StartAgent(service ? std::vector<std::string>{"/service"} : std::vector<std::string>{}));
  CopyExecutable(program, dir.File("real agent"));
  const std::string image = MarkerProgram(dir.File("real agent"));
  ASSERT_TRUE(manager->Send(UploadCommand("UpgradeCode", image.size(), "ORVIK_Active")));
  ASSERT_TRUE(Reply(*manager, "200\n\n\r")) << agent.Output();
  ASSERT_TRUE(manager->SendUpload(image));
  ASSERT_TRUE(Reply(*manager, "200\n\r")) << agent.Output();

  if (!service) {
    int status = agent.Wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_TRUE(test::WaitUntil([&] { return !ReadFile(dir.File("upgraded")).empty(); }, 20s))
      << agent.Output();
  const std::string marker = ReadFile(dir.File("upgraded"));
  const std::string args = (service ? "/service " : "") + std::string("--program-folder ");
  EXPECT_EQ(marker,
            std::to_string(MarkedPid(marker)) + "|" + dir.Path() + "|" + args + dir.Path() + "\n");
  if (service) {
    EXPECT_EQ(MarkedPid(marker), agent.Pid());
    EXPECT_TRUE(agent.Running());
  }
  EXPECT_EQ(ReadFile(program), image);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(Exists(dir.File("orvik$a.upd")));
  EXPECT_EQ(Exists(dir.File("orvikupd$a.bat")), !service);
  // The new run logs in again.
  EXPECT_TRUE(manager->WaitAcceptedLogins(2, 30s));
}

INSTANTIATE_TEST_SUITE_P(Modes, ActiveProgramUpgrade, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Service" : "Windowed"; });

TEST_F(ActiveUpgrade, AWrongDigestIsRefusedAndTheAgentKeepsRunning) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string before = ReadFile(program);
  const std::string image = MarkerProgram("/bin/true");
  ASSERT_TRUE(manager->Send(UploadCommand("UpgradeCode", image.size(), "orvik_active")));
  ASSERT_TRUE(Reply(*manager, "200\n\n\r"));
  ASSERT_TRUE(manager->SendUpload(image, "other bytes"));
  ASSERT_TRUE(Reply(*manager, "300\nWrong CRC\n\r"));
  EXPECT_FALSE(Exists(dir.File("orvik$a.upd")));
  EXPECT_FALSE(Exists(dir.File("orvikupd$a.bat")));
  std::this_thread::sleep_for(3s);  // past the quit delay a successful upload would have
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(ReadFile(program), before);
  // The link is back in request mode.
  ASSERT_TRUE(manager->Send("GetInfo\n"));
  EXPECT_TRUE(manager->WaitMessage(
      [](const std::string& m) { return m.rfind("200\nAgentName", 0) == 0; }, 20s));
}

TEST_F(ActiveUpgrade, BadAnnouncementsAreRefusedWithoutAFile) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  struct Case {
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {UploadCommand("UpgradeCode", 51200, "orvik_active"), "501\nWrong FileSize value\n\r"},
      {UploadCommand("UpgradeCode", 20971520, "orvik_active"), "501\nWrong FileSize value\n\r"},
      {UploadCommand("UpgradeCode", 999999999999999LL, "orvik_active"),
       "501\nWrong FileSize value\n\r"},
      {"UpgradeCode\nlots\n14122026103000\norvik_active", "501\nWrong FileSize value\n\r"},
      {UploadCommand("UpgradeCode", 60000, "other.bin"),
       "501\nInvalid file name. Expected orvik_active\n\r"},
      {UploadCommand("UpgradeOrvikCfg", 60000, "orvik_active"),
       "501\nInvalid file name. Expected orvik_cfg\n\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(manager->Send(c.command));
    EXPECT_TRUE(Reply(*manager, c.reply));
    EXPECT_FALSE(Exists(dir.File("orvik$a.upd")));
  }
  // The server link never takes an upload.
  ASSERT_TRUE(server->Send(UploadCommand("UpgradeCode", 60000, "orvik_active")));
  EXPECT_TRUE(Reply(*server, "600\nOperation is not allowed\n\r"));
  EXPECT_FALSE(Exists(dir.File("orvik$a.upd")));
  EXPECT_TRUE(agent.Running());
}

TEST_F(ActiveUpgrade, AConfigurationProgramIsReplacedWhenItsTrailerComesInTheNextRead) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  dir.Write("orvik_cfg", "old");
  const std::string image = MarkerProgram("/bin/true", 51201);
  ASSERT_TRUE(manager->Send(UploadCommand("UpgradeOrvikCfg", image.size(), "orvik_cfg.exe")));
  ASSERT_TRUE(Reply(*manager, "200\n\n\r"));
  ASSERT_TRUE(manager->SendUpload(image, {}, true));
  ASSERT_TRUE(Reply(*manager, "200\n\r"));
  EXPECT_EQ(ReadFile(dir.File("orvik_cfg")), image);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("orvik_cfg").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(ReadFile(dir.File("orvik$a.upd")), image);  // the upload stays
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(agent.Running());
}

// ---------------------------------------------------------------------------------------------
// Passive agent: uploads over one connection

class PassiveUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    port = test::FreeLoopbackPort(SOCK_STREAM);
    SetProgramFolder(dir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
    program = dir.File("orvik");
    CopyExecutable(std::string(ORVIK_BIN_DIR) + "/orvik", program);
  }
  void TearDown() override {
    if (pid_t next = MarkedPid(ReadFile(dir.File("upgraded")))) {
      ::kill(next, SIGTERM);
      EXPECT_TRUE(test::WaitUntil([&] { return Gone(next); }, 20s));
    }
    agent.Stop(SIGTERM, 20s);
    SetSettingsLayout(ActiveSettingsLayout());
  }
  void StartAgent(bool allowUpdates, bool service = true) {
    TAgentSettings s = *AgentSettings();
    s.Port = port;
    s.Password = kPassword;
    s.Timeout = 30000;  // room for a caller on a loaded machine to seal its request
    s.AllowUpdates = allowUpdates;
    s.UpdateAddr = "127.0.0.1";
    PublishAgentSettings(s);
    SaveAgentSettings();
    test::ChildOptions options;
    options.Env["ORVIK_PROGRAM_FOLDER"] = dir.Path();
    options.WorkDir = dir.Path();
    std::vector<std::string> argv{program};
    if (service) argv.push_back("/service");
    ASSERT_TRUE(agent.Start(argv, options)) << agent.Error();
    ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 10s)) << agent.Output();
  }
  PassiveRequest Request(const std::string& text, int cipher) {
    PassiveRequest r;
    r.mode = 5;
    r.cipher = cipher;
    r.password = kPassword;
    r.text = text;
    return r;
  }
  // Sends the command and returns the first reply.
  std::string Announce(PassiveClient& c, const std::string& text, int cipher) {
    EXPECT_TRUE(c.Connect(port));
    EXPECT_TRUE(c.Send(Request(text, cipher)));
    return c.ReadReply(10000).value_or("(no reply)");
  }

  test::TempDir dir{"orvik-upg passive"};
  int port = 0;
  std::string program;
  test::ChildProcess agent;
};

TEST_F(PassiveUpgrade, WithoutPermissionAnUploadIsNotAllowed) {
  StartAgent(false);
  PassiveClient c;
  EXPECT_EQ(Announce(c, UploadCommand("UpgradeCode", 60000, "orvik"), peer::kAes),
            "600\nOperation is not allowed\n\r");
  EXPECT_TRUE(c.WaitClosed(10000));
  EXPECT_FALSE(Exists(dir.File("orvik$.upd")));
}

class PassiveProgramUpgrade : public PassiveUpgrade, public ::testing::WithParamInterface<bool> {};

TEST_P(PassiveProgramUpgrade, TheNewProgramServesOnTheSamePort) {
  const bool service = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartAgent(true, service));
  CopyExecutable(program, dir.File("real agent"));
  const std::string image = MarkerProgram(dir.File("real agent"));
  PassiveClient c;
  // Twofish replies; the file and its trailer in one send.
  ASSERT_EQ(Announce(c, UploadCommand("UpgradeCode", image.size(), "Orvik"), peer::kTwofish),
            "200\n\n\r");
  ASSERT_TRUE(c.SendRaw(image + c.SealBare(peer::Digest(peer::Hash::Md5, image))));
  EXPECT_EQ(c.ReadReply(20000).value_or("(no reply)"), "200\n\r");
  EXPECT_TRUE(c.WaitClosed(10000));

  if (!service) {
    int status = agent.Wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent.Output();
  }
  ASSERT_TRUE(test::WaitUntil([&] { return !ReadFile(dir.File("upgraded")).empty(); }, 20s))
      << agent.Output() << ReadFile(dir.File("log.txt"));
  const std::string marker = ReadFile(dir.File("upgraded"));
  // A service's restart names the program folder it found in the environment.
  EXPECT_EQ(marker, std::to_string(MarkedPid(marker)) + "|" + dir.Path() + "|" +
                        (service ? "/service --program-folder " + dir.Path() : "") + "\n");
  if (service) {
    EXPECT_EQ(MarkedPid(marker), agent.Pid());
  }
  EXPECT_EQ(ReadFile(program), image);
  EXPECT_FALSE(Exists(dir.File("orvik$.upd")));
  EXPECT_EQ(Exists(dir.File("orvikupd$$.bat")), !service);
  // The new run serves requests on the same port.
  std::optional<std::string> info;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        info = peer::PassiveExchange(port, Request("GetInfo\n", peer::kAes), "", nullptr, 2000);
        return info.has_value();
      },
      20s));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rfind("200\n", 0), 0u) << *info;
}

INSTANTIATE_TEST_SUITE_P(Modes, PassiveProgramUpgrade, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Service" : "Windowed"; });

TEST_F(PassiveUpgrade, AConfigurationProgramNeedsTheRightDigest) {
  StartAgent(true);
  dir.Write("orvik_cfg", "old");
  const std::string image = MarkerProgram("/bin/true", 51201);
  {
    PassiveClient c;
    ASSERT_EQ(Announce(c, UploadCommand("UpgradeOrvikCfg", image.size(), "orvik_cfg"), peer::kAes),
              "200\n\n\r");
    ASSERT_TRUE(c.SendRaw(image + c.SealBare(peer::Digest(peer::Hash::Md5, "other"))));
    EXPECT_EQ(c.ReadReply(20000).value_or("(no reply)"), "300\nWrong CRC\n\r");
    EXPECT_TRUE(c.WaitClosed(10000));
    EXPECT_FALSE(Exists(dir.File("orvik$.upd")));
    EXPECT_EQ(ReadFile(dir.File("orvik_cfg")), "old");
  }
  {
    // The file's last byte ends a send; the trailer comes in the next one.
    PassiveClient c;
    ASSERT_EQ(
        Announce(c, UploadCommand("UpgradeOrvikCfg", image.size(), "ORVIK_CFG.EXE"), peer::kAes),
        "200\n\n\r");
    ASSERT_TRUE(c.SendRaw(image));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.SendRaw(c.SealBare(peer::Digest(peer::Hash::Md5, image))));
    EXPECT_EQ(c.ReadReply(20000).value_or("(no reply)"), "200\n\r");
    EXPECT_EQ(ReadFile(dir.File("orvik_cfg")), image);
  }
  {
    PassiveClient c;
    EXPECT_EQ(Announce(c, UploadCommand("UpgradeCode", 20971520, "orvik"), peer::kAes),
              "501\nWrong FileSize value\n\r");
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(agent.Running());
}

}  // namespace
}  // namespace orvik
