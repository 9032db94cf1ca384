// The passive agent build/bin/orvik as a child process with a program folder of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_netdata.h"
#include "peer/peer_passive_client.h"
#include "platform/ini_file.h"
#include "support/agent_process.h"
#include "support/cfg_end.h"
#include "support/log_lines.h"
#include "support/proc.h"
#include "support/readonly_mount.h"
#include "support/service_unit.h"

namespace orvik {
namespace {

using peer::PassiveClient;
using peer::PassiveRequest;
using std::chrono::milliseconds;
using test::CfgEnd;

const std::string kPassword = "e2e-pass";

class PassiveAgentTest : public ::testing::Test {
 protected:
  // reach: who must reach the program folder.
  explicit PassiveAgentTest(test::Reach reach = test::Reach::Owner) : FDir("passive-e2e", reach) {}

  void SetUp() override {
    FPort = test::FreeLoopbackPort(SOCK_STREAM);
    SetProgramFolder(FDir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
  }
  void TearDown() override {
    test::StopAgent(FAgent);
    SetSettingsLayout(ActiveSettingsLayout());
  }

  // Writes orvik.ini as the configuration program would, with a matching save stamp. The idle
  // limit leaves a caller on a loaded machine time to seal its request.
  void WriteSettings(const std::function<void(TAgentSettings&)>& change = {}) {
    TAgentSettings s = *AgentSettings();
    s.Port = FPort;
    s.Password = kPassword;
    s.Timeout = 30000;
    s.LogSuccess = true;
    if (change) change(s);
    PublishAgentSettings(s);
    SaveAgentSettings();
  }
  bool Start(const std::vector<std::string>& params = {"/service"}) {
    std::vector<std::string> argv = {std::string(ORVIK_BIN_DIR) + "/orvik"};
    argv.insert(argv.end(), params.begin(), params.end());
    test::ChildOptions options;
    options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
    if (!FAgent.Start(argv, options)) return false;
    return test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(30000));
  }
  // Starts the agent as a service with its program folder read-only.
  bool StartInReadOnlyFolder() {
    test::ChildOptions options;
    options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
    return FAgent.Start(test::WithReadOnlyFolder(
                            FDir.Path(), {std::string(ORVIK_BIN_DIR) + "/orvik", "/service"}),
                        options) &&
           test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(10000));
  }
  // Starts the agent as a service with orvik.ini mounted on its own, as a container mounts a
  // single file: the file can be rewritten in place but not replaced.
  bool StartWithSettingsFileMountedOnItsOwn() {
    test::ChildOptions options;
    options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
    return FAgent.Start(
               test::WithFileMountedOverItself(SettingsFileName(),
                                               {std::string(ORVIK_BIN_DIR) + "/orvik", "/service"}),
               options) &&
           test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(10000));
  }
  // The regular files of the program folder with their bytes.
  std::map<std::string, std::string> FolderFiles() {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(FDir.Path())) {
      if (e.is_regular_file()) files[e.path().filename().string()] = test::FileContents(e.path());
    }
    return files;
  }
  PassiveRequest Request(const std::string& text, int mode = 5, int cipher = peer::kAes) {
    PassiveRequest r;
    r.mode = mode;
    r.cipher = cipher;
    r.password = kPassword;
    r.text = text;
    return r;
  }
  std::optional<std::string> Exchange(const PassiveRequest& r, const std::string& bind = "") {
    std::string error;
    auto reply = peer::PassiveExchange(FPort, r, bind, &error, 10000);
    if (!reply) ADD_FAILURE() << r.text << ": " << error << "\nlog:\n" << Log();
    return reply;
  }
  std::string Log() {
    std::ifstream in(FDir.File("log.txt"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool LogHas(const std::string& text) {
    return test::WaitUntil([&] { return Log().find(text) != std::string::npos; },
                           milliseconds(10000));
  }
  void ExpectClosedWithoutReply(const std::string& bytes) {
    PassiveClient c;
    ASSERT_TRUE(c.Connect(FPort));
    ASSERT_TRUE(c.SendRaw(bytes));
    EXPECT_TRUE(c.WaitClosed(10000));
    std::string error;
    EXPECT_FALSE(c.ReadReply(100, &error));
  }

  // A "SetSettings" that cannot be saved: the connection closes without a reply, standard error
  // (a service's journal) says `why`, and the agent's settings ("Comment = before") and the
  // file's bytes (`saved`) stay as they were.
  void ExpectSetSettingsNotSaved(const std::string& request, const std::string& why,
                                 const std::string& saved) {
    PassiveClient c;
    ASSERT_TRUE(c.Connect(FPort));
    ASSERT_TRUE(c.Send(Request(request)));
    EXPECT_TRUE(c.WaitClosed(10000));
    std::string error;
    EXPECT_FALSE(c.ReadReply(100, &error));
    EXPECT_TRUE(FAgent.WaitForOutput(why + "\n", milliseconds(10000))) << FAgent.Output();
    auto settings = Exchange(Request("GetSettings\n"));
    ASSERT_TRUE(settings);
    EXPECT_NE(settings->find("\nComment = before\n"), std::string::npos) << *settings;
    std::string now;
    ASSERT_TRUE(platform::ReadWholeFile(SettingsFileName(), now));
    EXPECT_EQ(now, saved);
  }

  test::TempDir FDir;
  test::ChildProcess FAgent;
  int FPort = 0;
};

// For a test whose agent runs as user 65534: the program folder lies where that user can reach
// it, also when TMPDIR is a folder that only its owner may enter.
class PassiveAgentOfAnotherUserTest : public PassiveAgentTest {
 protected:
  static constexpr int kUser = 65534;
  PassiveAgentOfAnotherUserTest() : PassiveAgentTest(test::Reach::EveryUser) {}
};

TEST_F(PassiveAgentTest, InfoWritesTheIdentityAndEnds) {
  WriteSettings();
  std::vector<std::string> argv = {std::string(ORVIK_BIN_DIR) + "/orvik", "/info"};
  test::ChildOptions options;
  options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
  ASSERT_TRUE(FAgent.Start(argv, options));
  int status = FAgent.Wait(milliseconds(10000));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  platform::TIniFile ini(SettingsFileName());
  EXPECT_EQ(ini.ReadString("AgentInfo", "Name", ""), "Zt Orvik");
  EXPECT_FALSE(ini.ReadString("AgentInfo", "Version", "").empty());
  EXPECT_FALSE(ini.SectionExists("ActiveAgentInfo"));
  EXPECT_FALSE(test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(200)));
}

TEST_F(PassiveAgentTest, ServesRequestsInEveryModeAndSurvivesBadInput) {
  WriteSettings();
  ASSERT_TRUE(Start()) << FAgent.Output();

  struct Case {
    int mode, cipher;
  } cases[] = {{2, 19}, {3, 18}, {3, 19}, {5, 18}, {5, 19}, {6, 18}, {6, 19}};
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(Request("orvikIdle", c.mode, c.cipher)), "200\n\n\r")
        << "mode " << c.mode << " cipher " << c.cipher;
  }

  // The peer opens cipher-19 replies with the password and cipher-18 replies with the session
  // key, so each answer above also shows the reply was keyed that way.

  auto info = Exchange(Request("GetInfo\n"));
  ASSERT_TRUE(info);
  const std::string tests = GetLineN(*info, 11, false);
  EXPECT_NE(tests.find("%0D%0ADHCP Pool"), std::string::npos);
  EXPECT_EQ(tests.find("SNMP Trap test"), std::string::npos);
  EXPECT_EQ(GetLineN(*info, 12, false).size(), std::string("Enabled tests = ").size() + 93);
  EXPECT_EQ(GetLineN(*info, 6, false), "Service = 1");

  PassiveRequest wrong = Request("orvikIdle");
  wrong.password = "not-it";
  ExpectClosedWithoutReply(peer::BuildPassiveRequest(wrong));
  EXPECT_TRUE(LogHas("Invalid request packet received (wrong password?)"));

  ExpectClosedWithoutReply(std::string(64, '\x5a'));
  const std::string packet = peer::BuildPassiveRequest(Request("orvikIdle"));
  // A frame whose request is one byte short (its length field says so too) is refused. (A
  // changed cipher byte would not do here: the cipher carries no checksum, so once in 256 runs
  // the padding still reads right and the request decodes.)
  std::string cut = packet.substr(0, packet.size() - 1);
  const std::uint32_t cutLength = DecodeLength(cut, 4) - 1;
  cut.replace(0, 4, Int32ToLE(static_cast<std::int32_t>(cutLength)));
  ExpectClosedWithoutReply(cut);
  ExpectClosedWithoutReply(std::string("\x00\x00\x00\x7f\x05\x13\x00\x00", 8));

  EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");
  EXPECT_TRUE(FAgent.Running());
}

TEST_F(PassiveAgentTest, FilterAndManagementByCallerAddress) {
  WriteSettings([](TAgentSettings& s) {
    s.FilterActive = true;
    s.FilterList = "127.0.0.1\r\n127.0.0.2";
    s.FilterMarks = "11";
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.2";
  });
  ASSERT_TRUE(Start()) << FAgent.Output();

  EXPECT_EQ(Exchange(Request("orvikIdle"), "127.0.0.2"), "200\n\n\r");
  PassiveClient refused;
  ASSERT_TRUE(refused.Connect(FPort, "127.0.0.1", "127.0.0.3"));
  ASSERT_TRUE(refused.Send(Request("orvikIdle")));
  EXPECT_TRUE(refused.WaitClosed(10000));
  EXPECT_TRUE(LogHas("127.0.0.3\tConnection rejected"));
  auto info = Exchange(Request("GetInfo\n"), "127.0.0.2");
  EXPECT_EQ(GetLineN(info.value_or(""), 10, false), "FailedConnections = 1");

  EXPECT_EQ(Exchange(Request("QUIT\n"), "127.0.0.1"), "600\nOperation is not allowed\n\r");
  EXPECT_TRUE(FAgent.Running());
  EXPECT_EQ(Exchange(Request("QUIT\n", 6, 18), "127.0.0.2"), "200\nOk\n\r");
  int status = FAgent.Wait(milliseconds(10000));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PassiveAgentTest, ReloadAppRestartsTheServiceInPlace) {
  WriteSettings([](TAgentSettings& s) { s.AllowManage = true; });
  ASSERT_TRUE(Start()) << FAgent.Output();
  EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");
  EXPECT_EQ(Exchange(Request("ReloadApp\n")), "200\nOk\n\r");
  // The restarted agent counts from zero again: wait until a new process answers.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::string error;
        auto info = peer::PassiveExchange(FPort, Request("GetInfo\n"), "", &error, 2000);
        return info && GetLineN(*info, 9, false) == "OpenedConnections = 1";
      },
      milliseconds(15000)));
  EXPECT_TRUE(FAgent.Running());
}

// A windowed agent starts a new process and ends; the new one takes over the port and the
// configuration program's channel, through which the test closes it.
TEST_F(PassiveAgentTest, ReloadAppStartsAWindowedAgentAgain) {
  WriteSettings([](TAgentSettings& s) { s.AllowManage = true; });
  ASSERT_TRUE(Start({})) << FAgent.Output();
  EXPECT_EQ(Exchange(Request("ReloadApp\n")), "200\nOk\n\r");
  int status = FAgent.Wait(milliseconds(10000));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::string error;
        auto info = peer::PassiveExchange(FPort, Request("GetInfo\n"), "", &error, 2000);
        return info && GetLineN(*info, 9, false) == "OpenedConnections = 1";
      },
      milliseconds(15000)))
      << FAgent.Output() << Log();
  CfgEnd cfg(FDir.Path(), "cfg-program", "OrvikAgentMessage");
  ASSERT_TRUE(cfg.Send(3));
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return !test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(100)) &&
               ::access(FDir.File("OrvikAgentMessage").c_str(), F_OK) != 0;
      },
      milliseconds(15000)));
}

TEST_F(PassiveAgentTest, DiscoveryConnectionStaysOpen) {
  WriteSettings();
  ASSERT_TRUE(Start()) << FAgent.Output();
  const std::string zeros = "0000000000000000";
  PassiveClient holder;
  ASSERT_TRUE(holder.Connect(FPort));
  ASSERT_TRUE(holder.Send(Request("nmgetinit\nA\n")));
  EXPECT_EQ(holder.ReadReply(10000), "200\n" + zeros + "\n" + zeros + "\n\r");
  EXPECT_FALSE(holder.WaitClosed(500));
  EXPECT_EQ(Exchange(Request("nmgetinit\nB\n")),
            "300\nNetworkDiscovery connection already established\n\r");
  EXPECT_EQ(Exchange(Request("nmscanoff\n")), "300\ndiscovery handshake missed\n\r");
  ASSERT_TRUE(holder.SendFrame("orvikIdle"));
  EXPECT_EQ(holder.ReadReply(10000), "200\n\n\r");
}

TEST_F(PassiveAgentTest, DiscoveryConnectionKeepsTheLanList) {
  WriteSettings();
  ASSERT_TRUE(Start()) << FAgent.Output();
  PassiveClient holder;
  ASSERT_TRUE(holder.Connect(FPort));
  ASSERT_TRUE(holder.Send(Request("nmgetinit\nA\n")));
  ASSERT_TRUE(holder.ReadReply(10000));
  peer::NetLan lan;
  lan.id = 2;
  lan.lowIP = peer::NetIp("127.0.0.1");
  lan.highIP = peer::NetIp("127.0.0.20");
  const std::string stamp = "000000000000F03F";
  ASSERT_TRUE(holder.SendFrame("nmaddlan\n" + stamp + "\n" + peer::NetLanRecord(lan)));
  // A LAN that was added needs no answer: the next reply is the idle request's.
  ASSERT_TRUE(holder.SendFrame("orvikIdle"));
  EXPECT_EQ(holder.ReadReply(10000), "200\n\n\r");
  lan.lowIP = peer::NetIp("127.0.0.20");
  lan.highIP = peer::NetIp("127.0.0.40");
  ASSERT_TRUE(holder.SendFrame("nmaddlan\n" + stamp + "\n" + peer::NetLanRecord(lan)));
  EXPECT_EQ(holder.ReadReply(10000), "300\nLAN not created\n\r");
}

TEST_F(PassiveAgentTest, ServiceWithoutPortOnlyLogs) {
  WriteSettings([](TAgentSettings& s) { s.Port = 0; });
  std::vector<std::string> argv = {std::string(ORVIK_BIN_DIR) + "/orvik", "/service"};
  test::ChildOptions options;
  options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
  ASSERT_TRUE(FAgent.Start(argv, options));
  EXPECT_TRUE(LogHas("OrvikService\tPlease, use configuration program to setup agent parameters"));
  EXPECT_TRUE(FAgent.Running());
  int status = FAgent.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PassiveAgentTest, WindowedStartWithoutPasswordAsksForSetup) {
  WriteSettings([](TAgentSettings& s) { s.Password.clear(); });
  std::vector<std::string> argv = {std::string(ORVIK_BIN_DIR) + "/orvik"};
  test::ChildOptions options;
  options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
  ASSERT_TRUE(FAgent.Start(argv, options));
  int status = FAgent.Wait(milliseconds(10000));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(FAgent.Output().find("Please, use configuration program to setup agent parameters"),
            std::string::npos);
  EXPECT_FALSE(test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(200)));
}

TEST_F(PassiveAgentTest, WindowedStartOnABusyPortEnds) {
  WriteSettings();
  ASSERT_TRUE(Start()) << FAgent.Output();
  for (const char* first : {"", "/silent"}) {
    std::vector<std::string> argv = {std::string(ORVIK_BIN_DIR) + "/orvik"};
    if (*first) argv.push_back(first);
    std::string output;
    test::ChildOptions options;
    int status = -1;
    {
      test::ChildProcess second;
      options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
      ASSERT_TRUE(second.Start(argv, options));
      status = second.Wait(milliseconds(10000));
      output = second.Output();
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(output.find("can not be launched in multiple instances") != std::string::npos,
              *first == 0)
        << output;
  }
}

TEST_F(PassiveAgentTest, PortChangeInTheSettingsFileMovesTheListener) {
  WriteSettings();
  ASSERT_TRUE(Start()) << FAgent.Output();

  // A port another program holds: the listener stays where it is and the failure is logged.
  const int busyPort = test::FreeLoopbackPort(SOCK_STREAM);
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(busyPort));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  // File times are whole seconds: each change must land in a later second than the last save.
  std::this_thread::sleep_for(milliseconds(1100));
  ChangeAgentSettings([&](TAgentSettings& s) { s.Port = busyPort; });
  EXPECT_TRUE(LogHas("Orvik App\tError: cannot open port #" + std::to_string(busyPort) +
                     ". Probably port in use"));
  EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");
  ::close(busy);
  // Once the port is free the listener gets there; the failure was logged once.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        PassiveClient c;
        return c.Connect(busyPort);
      },
      milliseconds(15000)))
      << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("cannot open port #"), log.rfind("cannot open port #"));

  const int newPort = test::FreeLoopbackPort(SOCK_STREAM);
  std::this_thread::sleep_for(milliseconds(1100));
  ChangeAgentSettings([&](TAgentSettings& s) { s.Port = newPort; });
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        PassiveClient c;
        return c.Connect(newPort);
      },
      milliseconds(15000)))
      << Log();
  FPort = newPort;
  EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");
}

// A program folder whose path is too long for the channel's socket: the message cannot be
// registered. A service logs it and serves; a windowed agent says so and ends.
TEST_F(PassiveAgentTest, AFailedMessageRegistration) {
  const std::string folder = FDir.Path() + "/" + std::string(60, 'f') + "/" + std::string(60, 'g');
  ASSERT_EQ(::mkdir((FDir.Path() + "/" + std::string(60, 'f')).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  SetProgramFolder(folder);
  WriteSettings();
  const std::string error = "Error: cannot register window message";
  for (bool service : {true, false}) {
    SCOPED_TRACE(service ? "service" : "windowed");
    std::vector<std::string> argv = {std::string(ORVIK_BIN_DIR) + "/orvik"};
    if (service) argv.push_back("/service");
    test::ChildOptions options;
    options.Env["ORVIK_PROGRAM_FOLDER"] = folder;
    test::ChildProcess agent;
    ASSERT_TRUE(agent.Start(argv, options));
    if (service) {
      ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(10000))) << agent.Output();
      std::ifstream in(folder + "/log.txt");
      const std::string log(std::istreambuf_iterator<char>(in), {});
      EXPECT_NE(log.find("OrvikService\t" + error), std::string::npos) << log;
      EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");
      int status = agent.Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      int status = agent.Wait(milliseconds(10000));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
      EXPECT_NE(agent.Output().find(error), std::string::npos) << agent.Output();
      // What kept the channel from being made, naming it.
      EXPECT_NE(agent.Output().find("Cannot make the message channel: socket path too long: " +
                                    folder + "/OrvikAgentMessage"),
                std::string::npos)
          << agent.Output();
      EXPECT_FALSE(test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(200)));
    }
  }
}

TEST_F(PassiveAgentTest, ServiceInstallWritesAUnitAndUninstallRemovesIt) {
  WriteSettings();
  platform::TIniFile(SettingsFileName()).WriteString("Basic", "ServiceNameSuffix", "7");
  test::TempDir units("passive-units");
  test::ChildOptions options;
  options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
  options.Env["ORVIK_SYSTEMD_UNIT_DIR"] = units.Path();
  const std::string binary = std::string(ORVIK_BIN_DIR) + "/orvik";
  {
    test::ChildProcess install;
    ASSERT_TRUE(install.Start({binary, "/service", "INSTALL"}, options));
    EXPECT_EQ(install.Wait(milliseconds(30000)), 0);
    EXPECT_NE(install.Output().find("Service installed successfully"), std::string::npos)
        << install.Output();
  }
  test::ExpectUnitFile(units.File("OrvikService7.service"),
                       {"OrvikService7", "Zt Orvik - 7", binary, ORVIK_BIN_DIR});
  // Installing neither listens nor takes the configuration program's socket.
  EXPECT_FALSE(test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(200)));
  EXPECT_NE(::access(FDir.File("OrvikAgentMessage").c_str(), F_OK), 0);

  test::ChildProcess uninstall;
  ASSERT_TRUE(uninstall.Start({binary, "/service", "/uninstall", "/silent"}, options));
  EXPECT_EQ(uninstall.Wait(milliseconds(30000)), 0);
  EXPECT_EQ(uninstall.Output(), "");
  EXPECT_NE(::access(units.File("OrvikService7.service").c_str(), F_OK), 0);
}

// The configuration program's channel of a service: 272 at the start, the status record for
// code 4, 260 after "SetSettings", code 5 reloads the file, 273 at the stop.
TEST_F(PassiveAgentTest, TalksWithTheConfigurationProgram) {
  WriteSettings([](TAgentSettings& s) { s.AllowManage = true; });
  CfgEnd listener(FDir.Path(), "OrvikAgentMessage.listener", "OrvikAgentMessage");
  ASSERT_TRUE(Start()) << FAgent.Output();
  EXPECT_TRUE(listener.WaitFor(272, milliseconds(10000)));
  EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");

  CfgEnd cfg(FDir.Path(), "cfg-program", "OrvikAgentMessage");
  ASSERT_TRUE(cfg.Send(4));
  auto data = cfg.WaitFor(257, milliseconds(10000));
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 8u + 368u);
  std::int32_t length = 0, accepted = 0;
  std::memcpy(&length, data->data() + 4, 4);
  EXPECT_EQ(length, 368);
  const std::string rec = data->substr(8);
  EXPECT_EQ(rec.substr(0, 12), std::string("\x0bZtVrAgStRec", 12));
  EXPECT_EQ(rec.substr(20, 9), "\x08Zt Orvik");
  EXPECT_EQ(rec[344], 1);  // service flag
  EXPECT_EQ(rec[345], 1);  // active
  std::memcpy(&accepted, rec.data() + 352, 4);
  EXPECT_GE(accepted, 1);  // the start-up probe and the request above
  // A service answers code 4 only: no refresh follows.
  EXPECT_FALSE(cfg.WaitFor(259, milliseconds(1500)));

  ASSERT_TRUE(Exchange(Request("SetSettings\nComment=from the server\n")));
  EXPECT_TRUE(cfg.WaitFor(260, milliseconds(10000)));
  EXPECT_TRUE(listener.WaitFor(260, milliseconds(10000)));

  // Code 5: the file, changed behind the agent's back, is read again at once.
  platform::TIniFile ini(SettingsFileName());
  ini.WriteString("Basic", "Comment", "after code 5");
  ASSERT_TRUE(cfg.Send(5));
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        std::string error;
        auto info = peer::PassiveExchange(FPort, Request("GetInfo\n"), "", &error, 2000);
        return info && info->find("\nComment = after code 5\n") != std::string::npos;
      },
      milliseconds(15000)));

  int status = FAgent.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(listener.WaitFor(273, milliseconds(5000)));
  EXPECT_NE(::access(FDir.File("OrvikAgentMessage").c_str(), F_OK), 0);
}

// "SetSettings" on a settings file with LF line ends and no final line end, as an editor on this
// platform leaves it: the save rewrites only the lines of the values that change, and every
// other line keeps its bytes and its LF.
TEST_F(PassiveAgentTest, SetSettingsKeepsTheLinesItDoesNotChange) {
  WriteSettings([](TAgentSettings& s) {
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.1";
    s.Comment = "before";
  });
  std::string crlf;
  ASSERT_TRUE(platform::ReadWholeFile(SettingsFileName(), crlf));
  std::string lf = "; edited by hand \t\n";
  for (char c : crlf) {
    if (c != '\r') lf += c;
  }
  lf.pop_back();
  {
    std::ofstream out(SettingsFileName(), std::ios::binary | std::ios::trunc);
    out << lf;
  }
  ASSERT_TRUE(Start()) << FAgent.Output();
  EXPECT_EQ(Exchange(Request("SetSettings\nComment=after\n")), "200\n\n\r");

  std::string now;
  ASSERT_TRUE(platform::ReadWholeFile(SettingsFileName(), now));
  EXPECT_EQ(now.find('\r'), std::string::npos) << now;
  EXPECT_NE(now.back(), '\n');
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t pos = 0;;) {
      const size_t lf = text.find('\n', pos);
      out.push_back(text.substr(pos, lf - pos));
      if (lf == std::string::npos) return out;
      pos = lf + 1;
    }
  };
  const std::vector<std::string> before = lines(lf);
  const std::vector<std::string> after = lines(now);
  ASSERT_EQ(after.size(), before.size()) << now;
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string key = before[i].substr(0, before[i].find('=') + 1);
    if (key == "Comment=") {
      EXPECT_EQ(after[i], "Comment=after");
    } else if (key != "Data1=" && key != "Data3=") {
      EXPECT_EQ(after[i], before[i]) << i;  // the random digits and the stamp change
    }
  }
}

// The settings file holds the stored password: "SetSettings" gives the rewritten file the owner,
// group and mode of the one it replaces, and a file the agent creates ("SetSettings" after the
// file was deleted, "/info" in an empty folder) is its own user's alone, though the umask would
// let others read it.
TEST_F(PassiveAgentTest, TheSettingsFileKeepsItsOwnerAndANewOneIsPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const mode_t umaskBefore = ::umask(022);
  struct RestoreUmask {
    mode_t Mask;
    ~RestoreUmask() { ::umask(Mask); }
  } restore{umaskBefore};
  auto facts = [](const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::string("missing");
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mode & 07777);
  };
  WriteSettings([](TAgentSettings& s) {
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.1";
  });
  ASSERT_EQ(::chown(SettingsFileName().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(SettingsFileName().c_str(), 0640), 0);
  ASSERT_TRUE(Start()) << FAgent.Output();
  EXPECT_EQ(Exchange(Request("SetSettings\nComment=kept\n")), "200\n\n\r");
  EXPECT_EQ(platform::TIniFile(SettingsFileName()).ReadString("Basic", "Comment", ""), "kept");
  EXPECT_EQ(facts(SettingsFileName()), "65534:65534 " + std::to_string(0640));

  ASSERT_EQ(::unlink(SettingsFileName().c_str()), 0);
  EXPECT_EQ(Exchange(Request("SetSettings\nComment=new\n")), "200\n\n\r");
  EXPECT_EQ(platform::TIniFile(SettingsFileName()).ReadString("Basic", "Comment", ""), "new");
  EXPECT_FALSE(platform::TIniFile(SettingsFileName()).ReadString("Basic", "Data2", "").empty());
  EXPECT_EQ(facts(SettingsFileName()), "0:0 " + std::to_string(0600));
  test::StopAgent(FAgent);

  test::TempDir empty{"passive-e2e-info"};
  test::ChildOptions options;
  options.Env["ORVIK_PROGRAM_FOLDER"] = empty.Path();
  test::ChildProcess info;
  ASSERT_TRUE(info.Start({std::string(ORVIK_BIN_DIR) + "/orvik", "/info"}, options));
  const int status = info.Wait(milliseconds(30000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << info.Output();
  EXPECT_EQ(facts(empty.File("orvik.ini")), "0:0 " + std::to_string(0600));
}

// An agent that runs as a user who may not give a file its group (the file's owner, but not a
// member of the file's group) cannot keep the settings file as it is when it rewrites it:
// "SetSettings" fails as a save into a read-only folder does, the failure log says why, and the
// file stays as it was.
TEST_F(PassiveAgentOfAnotherUserTest, ASettingsFileWhoseGroupCannotBeKeptIsLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  WriteSettings([](TAgentSettings& s) {
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.1";
    s.Comment = "before";
  });
  ASSERT_EQ(::chown(FDir.Path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(SettingsFileName().c_str(), kUser, 0), 0);
  ASSERT_EQ(::chmod(SettingsFileName().c_str(), 0640), 0);
  std::string saved;
  ASSERT_TRUE(platform::ReadWholeFile(SettingsFileName(), saved));
  test::ChildOptions options;
  options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
  ASSERT_TRUE(FAgent.Start(
      {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
       "--clear-groups", std::string(ORVIK_BIN_DIR) + "/orvik", "/service"},
      options));
  ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", FPort, milliseconds(30000))) << FAgent.Output();

  const std::string why = "Unable to write to " + SettingsFileName() +
                          ": the file's owner (user 65534, group 0) cannot be kept: Operation "
                          "not permitted; the file is left as it was";
  ExpectSetSettingsNotSaved("SetSettings\nComment=after\n", why, saved);
  EXPECT_TRUE(LogHas("\t127.0.0.1\t" + why + "\r\n")) << Log();
  struct stat st {};
  ASSERT_EQ(::stat(SettingsFileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUser));
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A windowed agent announces its window (272), answers code 4 and then keeps the configuration
// program informed (259); code 3 closes it (273).
TEST_F(PassiveAgentTest, AWindowedAgentIsClosedByTheConfigurationProgram) {
  WriteSettings();
  CfgEnd listener(FDir.Path(), "OrvikAgentMessage.listener", "OrvikAgentMessage");
  ASSERT_TRUE(Start({})) << FAgent.Output();
  EXPECT_TRUE(listener.WaitFor(272, milliseconds(10000)));
  CfgEnd cfg(FDir.Path(), "cfg-program", "OrvikAgentMessage");
  ASSERT_TRUE(cfg.Send(4));
  auto answer = cfg.WaitFor(257, milliseconds(10000));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[8 + 344], 0);  // not a service
  EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");
  EXPECT_TRUE(cfg.WaitFor(259, milliseconds(10000)));

  ASSERT_TRUE(cfg.Send(3));
  int status = FAgent.Wait(milliseconds(10000));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(cfg.WaitFor(273, milliseconds(5000)));
  EXPECT_TRUE(listener.WaitFor(273, milliseconds(5000)));
  EXPECT_NE(::access(FDir.File("OrvikAgentMessage").c_str(), F_OK), 0);
}

// Switched-off requests answer "600": the text-log test, and the system information, which
// needs both the SNMP and the WMI switch.
TEST_F(PassiveAgentTest, SwitchedOffRequestsAreRefused) {
  WriteSettings([](TAgentSettings& s) {
    s.Tests.TextLog = false;
    s.Tests.SNMP = true;
    s.Tests.WMI = false;
  });
  ASSERT_TRUE(Start()) << FAgent.Output();
  const std::string refused = "600\noperation is not allowed\n\r";
  EXPECT_EQ(Exchange(Request("TEST-TextLog2\nlog.txt\n")), refused);
  EXPECT_EQ(Exchange(Request("TEST-TextLog3\nlog.txt\n")), refused);
  EXPECT_EQ(Exchange(Request("getsysinfo1\n127.0.0.1\n")), refused);
  EXPECT_EQ(Exchange(Request("getsysinfo2\n127.0.0.1\n")), refused);
}

// The open connections are the passive agent's own count: the window's refresh (which sends the
// status record to the configuration program) leaves it alone.
TEST_F(PassiveAgentTest, ActiveConnectionsCountsTheOpenCallers) {
  WriteSettings([](TAgentSettings& s) { s.Timeout = 60000; });
  ASSERT_TRUE(Start({})) << FAgent.Output();
  CfgEnd cfg(FDir.Path(), "cfg-program", "OrvikAgentMessage");
  ASSERT_TRUE(cfg.Send(4));
  ASSERT_TRUE(cfg.WaitFor(257, milliseconds(10000)));
  auto running = [&](int want) {
    return test::WaitUntil(
        [&] {
          auto data = cfg.WaitFor(259, milliseconds(500));
          std::int32_t open = -1;
          if (data && data->size() == 8u + 368u) std::memcpy(&open, data->data() + 8 + 348, 4);
          return open == want;
        },
        milliseconds(15000));
  };
  auto activeConnections = [&] {
    return GetLineN(Exchange(Request("GetInfo\n")).value_or(""), 8, false);
  };

  PassiveClient callers[3];
  for (PassiveClient& c : callers) ASSERT_TRUE(c.Connect(FPort));
  EXPECT_TRUE(running(3));
  EXPECT_EQ(activeConnections(), "ActiveConnections = 4");  // the callers and this request
  for (PassiveClient& c : callers) c.Close();
  EXPECT_TRUE(running(0));
  EXPECT_EQ(activeConnections(), "ActiveConnections = 1");
}

// "SetSettings" in a program folder that cannot be written (a read-only mount in a mount
// namespace of the agent's own: root ignores the permission bits): the request fails as a handler
// failure does (no reply, the file and the reason in the failure log and on standard error), and
// the agent keeps serving with the values the file still holds.
TEST_F(PassiveAgentTest, SetSettingsInAReadOnlyFolderChangesNothing) {
  test::TempDir logs{"passive-e2e-logs"};
  WriteSettings([&](TAgentSettings& s) {
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.1";
    s.Comment = "before";
    s.BadLogFile = logs.File("bad.txt");
  });
  std::string saved;
  ASSERT_TRUE(platform::ReadWholeFile(SettingsFileName(), saved));
  ASSERT_TRUE(StartInReadOnlyFolder()) << FAgent.Error() << FAgent.Output();

  // The log line and standard error (a service's journal) name the file and the reason.
  const std::string why = "Unable to write to " + SettingsFileName() + ": Read-only file system";
  ExpectSetSettingsNotSaved("SetSettings\nComment=after\nLogOkConn=0\n", why, saved);
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        std::string log;
        return platform::ReadWholeFile(logs.File("bad.txt"), log) &&
               log.find("\t127.0.0.1\t" + why + "\r\n") != std::string::npos;
      },
      milliseconds(10000)));
  auto settings = Exchange(Request("GetSettings\n"));
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->find("\nLogOkConn=1\n"), std::string::npos) << *settings;
}

// "SetSettings" whose new orvik.ini cannot take the old one's place (the file is mounted on its
// own, as a container mounts it, and the rename fails) changes nothing in the folder: no proxy
// bypass list is made where there was none, and one that was there keeps its bytes.
TEST_F(PassiveAgentTest, SetSettingsOnASettingsFileMountedOnItsOwnChangesNothing) {
  test::TempDir logs{"passive-e2e-logs"};
  WriteSettings([&](TAgentSettings& s) {
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.1";
    s.Comment = "before";
    s.BadLogFile = logs.File("bad.txt");
    s.OkLogFile = logs.File("ok.txt");
  });
  std::string saved;
  ASSERT_TRUE(platform::ReadWholeFile(SettingsFileName(), saved));
  const std::string why = "Unable to write to " + SettingsFileName() + ": Device or resource busy";
  const std::string bypassList = FDir.File("prbypass.lst");
  // None, and one with LF line ends, which a save would write with CR LF.
  for (const std::optional<std::string>& list :
       {std::optional<std::string>(), std::optional<std::string>("old.lan\nother.lan\n")}) {
    SCOPED_TRACE(list ? "a bypass list" : "no bypass list");
    std::filesystem::remove(bypassList);
    if (list) FDir.Write("prbypass.lst", *list);
    ASSERT_TRUE(StartWithSettingsFileMountedOnItsOwn()) << FAgent.Error() << FAgent.Output();
    const std::map<std::string, std::string> before = FolderFiles();
    ExpectSetSettingsNotSaved("SetSettings\nComment=after\n", why, saved);
    EXPECT_EQ(FolderFiles(), before);
    EXPECT_EQ(std::filesystem::exists(bypassList), list.has_value());
    test::StopAgent(FAgent);
  }
}

// A flood of refused callers through the address filter leaves one log line per address and a
// count, not a line per caller; the agent serves the allowed callers meanwhile.
TEST_F(PassiveAgentTest, AFloodOfRefusedCallersLeavesABoundedLog) {
  WriteSettings([](TAgentSettings& s) {
    s.LogSuccess = false;
    s.FilterActive = true;
    s.FilterList = "127.0.0.1";
    s.FilterMarks = "1";
  });
  ASSERT_TRUE(Start()) << FAgent.Output();
  constexpr int kCallers = 500;
  for (int i = 0; i < kCallers; ++i) {
    PassiveClient refused;
    ASSERT_TRUE(refused.Connect(FPort, "127.0.0.1", i % 2 ? "127.0.0.2" : "127.0.0.3"));
  }
  // Every caller has been through the filter once the agent counts them all.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return GetLineN(Exchange(Request("GetInfo\n")).value_or(""), 10, false) ==
               "FailedConnections = " + std::to_string(kCallers);
      },
      milliseconds(30000)));
  FAgent.Stop();
  const std::string log = Log();
  EXPECT_LT(log.size(), 1024u) << log;
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    const std::string first = std::string("\t") + address + "\tConnection rejected\r\n";
    const std::string count = std::string("\t") + address +
                              "\tConnection rejected (repeated " +
                              std::to_string(kCallers / 2 - 1) + " times since ";
    EXPECT_NE(log.find(first), std::string::npos) << log;
    EXPECT_EQ(log.find(first, log.find(first) + 1), std::string::npos) << log;
    EXPECT_NE(log.find(count), std::string::npos) << log;
  }
}

// A service whose program folder is read-only answers requests, and says on standard error
// (the service manager's journal) at start that its log entries are lost, once, not per entry.
TEST_F(PassiveAgentTest, AReadOnlyProgramFolderIsSaidOnStandardErrorOnce) {
  WriteSettings();
  ASSERT_TRUE(StartInReadOnlyFolder()) << FAgent.Error() << FAgent.Output();
  const std::string said = "Cannot write the log " + FDir.File("log.txt") +
                           ": Read-only file system. Log entries are lost until it can be "
                           "written.\n";
  EXPECT_TRUE(FAgent.WaitForOutput(said, milliseconds(10000))) << FAgent.Output();
  PassiveRequest wrong = Request("orvikIdle");
  wrong.password = "not-it";
  ExpectClosedWithoutReply(peer::BuildPassiveRequest(wrong));
  EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");
  FAgent.Stop();
  const std::string output = FAgent.Output();
  EXPECT_EQ(output.find("Cannot write the log"), output.rfind("Cannot write the log")) << output;
  EXPECT_FALSE(std::ifstream(FDir.File("log.txt")).good());
}

// A full program folder (a small file system of its own, filled up): the service says once on
// standard error that its log entries are lost, answers requests, and a settings change that
// cannot be saved leaves orvik.ini as it was.
TEST_F(PassiveAgentTest, AFullProgramFolderIsSaidOnStandardErrorAndLosesNoSettings) {
  // A mount namespace of this thread's own (the agent inherits it) with 1 MiB over the folder.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", FDir.Path().c_str(), "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    std::string Path;
    ~Unmount() { umount2(Path.c_str(), MNT_DETACH); }
  } unmount{FDir.Path()};
  WriteSettings([](TAgentSettings& s) {
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.1";
    s.Comment = "before";
  });
  std::string saved;
  ASSERT_TRUE(platform::ReadWholeFile(SettingsFileName(), saved));
  {
    std::ofstream fill(FDir.File("fill"), std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && fill.write(block.data(), block.size()); ++i) {
      fill.flush();
    }
  }
  ASSERT_TRUE(Start()) << FAgent.Output();
  EXPECT_TRUE(FAgent.WaitForOutput("Cannot write the log " + FDir.File("log.txt") +
                                       ": No space left on device. Log entries are lost until "
                                       "it can be written.\n",
                                   milliseconds(10000)))
      << FAgent.Output();

  // The log cannot take it: standard error (a service's journal) names the file and the reason.
  ExpectSetSettingsNotSaved("SetSettings\nComment=after\n",
                            "Unable to write to " + SettingsFileName() + ": No space left on device",
                            saved);
  FAgent.Stop();
  const std::string output = FAgent.Output();
  EXPECT_EQ(output.find("Cannot write the log"), output.rfind("Cannot write the log")) << output;
}

// One caller that the filter lets through floods the agent with requests that do not decode
// (a wrong password), management requests it may not make and a test that is switched off:
// the log keeps the first line of each and counts the rest, and the agent answers meanwhile.
TEST_F(PassiveAgentTest, AFloodFromOneCallerLeavesAFewLinesWithCounts) {
  WriteSettings([](TAgentSettings& s) {
    s.LogSuccess = false;
    s.FilterActive = true;
    s.FilterList = "127.0.0.1";
    s.FilterMarks = "1";
    s.Tests.Ping = false;
  });
  ASSERT_TRUE(Start()) << FAgent.Output();
  constexpr int kEach = 200;
  PassiveRequest wrong = Request("orvikIdle", 3);
  wrong.password = "not-it";
  const std::string wrongBytes = peer::BuildPassiveRequest(wrong);
  for (int i = 0; i < kEach; ++i) {
    PassiveClient c;
    ASSERT_TRUE(c.Connect(FPort));
    ASSERT_TRUE(c.SendRaw(wrongBytes));
    ASSERT_TRUE(c.WaitClosed(10000));
    ASSERT_EQ(Exchange(Request("QUIT\n", 3)), "600\nOperation is not allowed\n\r");
    ASSERT_EQ(Exchange(Request("TEST-Ping\n127.0.0.1\n1000\n1\n", 3)).value_or("").substr(0, 4),
              "600\n");
  }
  EXPECT_EQ(Exchange(Request("orvikIdle")), "200\n\n\r");
  FAgent.Stop();
  const std::string log = Log();
  struct {
    std::string source, first, group;
  } expected[] = {
      {"127.0.0.1", "Invalid request packet received (wrong password?)",
       "Invalid request packet received"},
      {"127.0.0.1", "\"QUIT\" is not allowed (600): AllowManage=1 in [RemoteManagment] of "
                    "orvik.ini and the caller's address in ManageAddr allow it",
       "Management or upload request not allowed"},
      {"OrvikService", "\"TEST-Ping\" is switched off (600): Ping=1 in [EnabledTests] of "
                       "orvik.ini turns it on", ""},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(test::LogLinesOf(log, e.source, e.first), 1) << e.first << "\n" << log;
    EXPECT_EQ(test::LogRepeatsOf(log, e.source, e.group.empty() ? e.first : e.group), kEach - 1)
        << e.first << "\n" << log;
  }
  // The lines above, one count line a minute at most, and nothing else.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 9) << log;
}

// A crowd of callers from many addresses. At the connection limit (the agent's own state) the
// log keeps the first refusal and one count of all.
TEST_F(PassiveAgentTest, ACrowdAtTheConnectionLimitLeavesTwoLines) {
  constexpr int kCrowd = 300;
  const auto address = [](int i) {
    return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
  };
  const auto lines = [](const std::string& log, const std::string& text) {
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  WriteSettings([](TAgentSettings& s) {
    s.LogSuccess = false;
    s.MaxConnections = 2;
    s.Timeout = 0;
  });
  ASSERT_TRUE(Start()) << FAgent.Output();
  int served = 0;  // callers of the crowd that found a place a passing connection left
  {
    // Callers that send nothing keep their connections: the agent is full once one is closed.
    std::vector<std::unique_ptr<PassiveClient>> held;
    const auto call = [&](const std::string& from, int waitMs) {
      auto c = std::make_unique<PassiveClient>();
      if (!c->Connect(FPort, "127.0.0.1", from)) return false;
      if (c->WaitClosed(waitMs)) return true;
      held.push_back(std::move(c));
      return false;
    };
    while (!call("", 500)) ASSERT_LE(held.size(), 6u);
    for (int i = 0; i < kCrowd; ++i) {
      if (!call(address(i), 2000)) {
        ASSERT_LE(++served, 2) << address(i);
      }
    }
  }
  FAgent.Stop();
  const std::string log = Log();
  const std::string refused = "Connection refused: 2 connections are open";
  EXPECT_EQ(lines(log, "\t" + refused + "\r\n"), 1) << log;
  // The crowd, and the callers from 127.0.0.1 that found the agent full after the first.
  const std::string count = "\tOrvikService\t" + refused + " (repeated ";
  const std::size_t at = log.find(count);
  ASSERT_NE(at, std::string::npos) << log;
  int times = 0, addresses = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at + count.size(), "%d times from %d addresses since ",
                        &times, &addresses),
            2)
      << log;
  EXPECT_GE(times, kCrowd - served) << log;
  EXPECT_GE(addresses, kCrowd - served) << log;
  EXPECT_LE(addresses, kCrowd + 1) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// The first lines of one message (with any source) and the count lines of its group in a log:
// how many of each, and the attempts and addresses the count lines give.
struct TCrowdLines {
  int first = 0;
  int counts = 0;
  long times = 0;
  long addresses = 0;
};
TCrowdLines CrowdLinesOf(const std::string& log,
                         const std::function<bool(const std::string&)>& isFirst,
                         const std::string& group) {
  TCrowdLines out;
  for (std::size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = log.substr(at, end - at);
    const std::size_t tab = line.find('\t', line.find('\t') + 1);
    if (tab == std::string::npos) continue;
    const std::string text = line.substr(tab + 1);
    if (isFirst(text)) ++out.first;
    const std::string head = group + " (repeated ";
    if (text.rfind(head, 0) != 0) continue;
    ++out.counts;
    long times = 0, addresses = 1;
    std::sscanf(text.c_str() + head.size(), "%ld times from %ld addresses", &times, &addresses);
    out.times += times;
    out.addresses += addresses;
  }
  return out;
}
TCrowdLines CrowdLinesOf(const std::string& log, const std::string& message,
                         const std::string& group) {
  return CrowdLinesOf(log, [&](const std::string& text) { return text == message; }, group);
}

// 1,100 callers from as many addresses, each with one request under a wrong password: the log
// keeps at most 32 of their lines a minute and counts the rest, with their addresses, in one
// line; a refused management request of a new address is still written with its address.
TEST_F(PassiveAgentTest, ACrowdWithAWrongPasswordLeavesABoundedLog) {
  constexpr int kCrowd = 1100;
  constexpr int kFirstLines = 32;
  WriteSettings([](TAgentSettings& s) { s.LogSuccess = false; });
  ASSERT_TRUE(Start()) << FAgent.Output();
  PassiveRequest wrong = Request("orvikIdle", 3);
  wrong.password = "not-it";
  const std::string wrongBytes = peer::BuildPassiveRequest(wrong);
  for (int i = 0; i < kCrowd; ++i) {
    const std::string from = "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    PassiveClient c;
    ASSERT_TRUE(c.Connect(FPort, "127.0.0.1", from));
    ASSERT_TRUE(c.SendRaw(wrongBytes));
    ASSERT_TRUE(c.WaitClosed(10000)) << from;
  }
  const std::string refused =
      "\"SetSettings\" is not allowed (600): AllowManage=1 in [RemoteManagment] of orvik.ini and "
      "the caller's address in ManageAddr allow it";
  EXPECT_EQ(Exchange(Request("SetSettings\nComment=crowd\n", 3), "127.2.0.1"),
            "600\nOperation is not allowed\n\r");
  EXPECT_TRUE(LogHas("\t127.2.0.1\t" + refused + "\r\n")) << Log();
  FAgent.Stop();
  const std::string log = Log();
  const TCrowdLines crowd = CrowdLinesOf(log, "Invalid request packet received (wrong password?)",
                                         "Invalid request packet received");
  // One count line for each minute the crowd took (the stop writes the last), each after at
  // most 32 first lines; every attempt is written or counted, and every counted attempt came
  // from an address of its own.
  ASSERT_GE(crowd.counts, 1) << log;
  EXPECT_GE(crowd.first, 1) << log;
  EXPECT_LE(crowd.first, kFirstLines * crowd.counts) << log;
  EXPECT_EQ(crowd.first + crowd.times, kCrowd) << log;
  EXPECT_EQ(crowd.addresses, crowd.times) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), crowd.first + crowd.counts + 1) << log;
}

// A management request refused with 600, captured once and replayed from many addresses (no
// password is needed to replay it): its own lines are written with their addresses up to a
// bound a minute, and the rest counted with the number of addresses.
TEST_F(PassiveAgentTest, AReplayedRefusedRequestFromManyAddressesLeavesABoundedLog) {
  constexpr int kReplays = 1100;
  constexpr int kFirstLines = 32;
  WriteSettings([](TAgentSettings& s) { s.LogSuccess = false; });
  ASSERT_TRUE(Start()) << FAgent.Output();
  const PassiveRequest quit = Request("QUIT\n", 3);
  const std::string captured = peer::BuildPassiveRequest(quit);
  for (int i = 0; i < kReplays; ++i) {
    const std::string from = "127.3." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    PassiveClient c;
    ASSERT_TRUE(c.Connect(FPort, "127.0.0.1", from));
    c.Prepare(quit);  // the replies' cipher; the bytes sent are the captured ones
    ASSERT_TRUE(c.SendRaw(captured));
    ASSERT_EQ(c.ReadReply(10000), "600\nOperation is not allowed\n\r") << from;
  }
  FAgent.Stop();
  const std::string log = Log();
  const std::string refused =
      "\"QUIT\" is not allowed (600): AllowManage=1 in [RemoteManagment] of orvik.ini and the "
      "caller's address in ManageAddr allow it";
  const TCrowdLines crowd =
      CrowdLinesOf(log, refused, "Management or upload request not allowed");
  ASSERT_GE(crowd.counts, 1) << log;
  EXPECT_GE(crowd.first, 1) << log;
  EXPECT_LE(crowd.first, kFirstLines * crowd.counts) << log;
  EXPECT_EQ(crowd.first + crowd.times, kReplays) << log;
  EXPECT_EQ(crowd.addresses, crowd.times) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), crowd.first + crowd.counts) << log;
}

// A process that is gone or only waits to be reaped.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The program of a running check ends with the agent, also when it ignores SIGTERM; when the
// agent is killed outright, its next start ends the program it left.
TEST_F(PassiveAgentTest, ProgramsOfRunningChecksEndWithTheAgent) {
  WriteSettings([](TAgentSettings& s) { s.Tests.External = true; });
  // The program runs in the program folder (the request names no folder), so the name of its
  // pid file needs no path.
  const std::string pidFile = FDir.File("check.pid");
  // The request gets no reply: it waits until the agent ends, so a test that returns early ends
  // the agent before it joins the thread.
  auto startCheck = [&] {
    std::remove(pidFile.c_str());
    return test::ScopedThread(
        [this] {
          PassiveRequest r = Request(
              "TEST-ExternalPrg\n/bin/sh -c \"trap '' TERM; echo $$ > check.pid; exec sleep 1000 "
              ">/dev/null 2>&1\"\n\n0\n600000\n");
          std::string error;
          peer::PassiveExchange(FPort, r, "", &error, 120000);  // ends without a reply
        },
        [this] { FAgent.Stop(); });
  };
  auto checkPid = [&] {
    pid_t pid = 0;
    test::WaitUntil(
        [&] {
          std::ifstream in(pidFile);
          return static_cast<bool>(in >> pid) && pid > 0;
        },
        milliseconds(20000));
    return pid;
  };

  for (int sig : {SIGTERM, SIGKILL}) {
    ASSERT_TRUE(Start()) << FAgent.Output();
    test::ScopedThread check = startCheck();
    const pid_t pid = checkPid();
    ASSERT_GT(pid, 0) << FAgent.Output();
    EXPECT_FALSE(ProcessGone(pid));
    // The program may run before the agent has taken note of it: the signal waits for the
    // agent's record of its group, a line in a file named after it in the program folder.
    const std::string record = FDir.File(".orvik.children/" + std::to_string(pid));
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          std::ifstream in(record);
          const std::string text(std::istreambuf_iterator<char>(in), {});
          return !text.empty() && text.back() == '\n';
        },
        milliseconds(20000)))
        << record;
    FAgent.Stop(sig, milliseconds(20000));
    if (sig == SIGKILL) {
      // Nothing could end it; the next start does, and says so.
      EXPECT_FALSE(ProcessGone(pid));
      ASSERT_TRUE(Start()) << FAgent.Output();
      EXPECT_TRUE(LogHas("Ended 1 program(s) that the previous run left running"));
      FAgent.Stop();
    }
    EXPECT_TRUE(test::WaitUntil([&] { return ProcessGone(pid); }, milliseconds(10000)))
        << "signal " << sig;
    if (!ProcessGone(pid)) kill(-pid, SIGKILL);
    check.Join();
  }
}

// ---------------------------------------------------------------------------------------------
// Requests that decipher, captured once and replayed (no password is needed to replay one):
// the lines they cause are bounded and counted as those of requests that do not decipher.

// Sends a captured request from the address `from`: the reply, or nothing when the agent
// closes the connection without one.
std::optional<std::string> Replay(int port, const PassiveRequest& request,
                                  const std::string& captured, const std::string& from) {
  PassiveClient c;
  if (!c.Connect(port, "127.0.0.1", from)) return std::nullopt;
  c.Prepare(request);  // the replies' cipher; the bytes sent are the captured ones
  if (!c.SendRaw(captured)) return std::nullopt;
  return c.ReadReply(10000);
}

// Replays from many addresses of an unknown command, and of every management and upload
// command refused with 600: each kind writes at most 32 lines a minute, the seven refused
// commands together, and counts the rest with the number of addresses.
TEST_F(PassiveAgentTest, ReplaysOfRequestsThatDecipherLeaveABoundedLog) {
  constexpr int kFirstLines = 32;
  WriteSettings([](TAgentSettings& s) { s.LogSuccess = false; });
  ASSERT_TRUE(Start()) << FAgent.Output();
  const auto notAllowed = [](const std::string& command) {
    const bool upload = command.rfind("Upgrade", 0) == 0;
    return "\"" + command + "\" is not allowed (600): " +
           (upload ? "AllowUpdates" : "AllowManage") +
           "=1 in [RemoteManagment] of orvik.ini and the caller's address in " +
           (upload ? "UpdateAddr" : "ManageAddr") + " allow it";
  };
  struct {
    std::vector<std::string> commands;  // replayed in turn
    int replays;                        // each from an address of its own
    std::function<std::string(const std::string&)> reply, firstLine;
    std::string group;
  } cases[] = {
      {{"Frobnicate", "Frob nicate"}, 1100,
       [](const std::string& c) { return "500\nUnknown command \"" + c + "\"\n\r"; },
       [](const std::string& c) { return "Unknown command received: \"" + c + "\""; },
       "Unknown command received"},
      {{"ReloadCfg", "ReloadApp", "QUIT", "GetSettings", "SetSettings", "UpgradeCode",
        "UpgradeOrvikCfg"},
       7 * 40, [](const std::string&) { return "600\nOperation is not allowed\n\r"; }, notAllowed,
       "Management or upload request not allowed"},
  };
  int k = 0;
  for (const auto& c : cases) {
    std::vector<std::string> captured;
    for (const std::string& command : c.commands) {
      captured.push_back(peer::BuildPassiveRequest(Request(command + "\n", 3)));
    }
    ++k;
    for (int i = 0; i < c.replays; ++i) {
      const std::size_t which = static_cast<std::size_t>(i) % c.commands.size();
      const std::string from = "127." + std::to_string(10 + k) + "." + std::to_string(i / 200) +
                               "." + std::to_string(i % 200 + 1);
      ASSERT_EQ(Replay(FPort, Request(c.commands[which] + "\n", 3), captured[which], from),
                c.reply(c.commands[which]))
          << from;
    }
  }
  FAgent.Stop();
  const std::string log = Log();
  long lines = 0;
  for (const auto& c : cases) {
    const auto isFirst = [&](const std::string& text) {
      return std::any_of(c.commands.begin(), c.commands.end(),
                         [&](const std::string& command) { return text == c.firstLine(command); });
    };
    const TCrowdLines crowd = CrowdLinesOf(log, isFirst, c.group);
    ASSERT_GE(crowd.counts, 1) << c.group << "\n" << log;
    EXPECT_GE(crowd.first, 1) << c.group << "\n" << log;
    EXPECT_LE(crowd.first, kFirstLines * crowd.counts) << c.group << "\n" << log;
    EXPECT_EQ(crowd.first + crowd.times, c.replays) << c.group << "\n" << log;
    EXPECT_EQ(crowd.addresses, crowd.times) << c.group << "\n" << log;
    lines += crowd.first + crowd.counts;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), lines) << log;
}

// A request whose handler fails (a settings change that cannot be saved), replayed from a
// permitted address: its error is written once and the repeats are counted.
TEST_F(PassiveAgentTest, AReplayedRequestWhoseHandlerFailsLeavesOneLineAndACount) {
  constexpr int kReplays = 100;
  test::TempDir logs{"passive-e2e-logs"};
  WriteSettings([&](TAgentSettings& s) {
    s.LogSuccess = false;
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.1";
    s.BadLogFile = logs.File("bad.txt");
  });
  ASSERT_TRUE(StartInReadOnlyFolder()) << FAgent.Error() << FAgent.Output();
  const PassiveRequest change = Request("SetSettings\nComment=after\n");
  const std::string captured = peer::BuildPassiveRequest(change);
  for (int i = 0; i < kReplays; ++i) {
    PassiveClient c;
    ASSERT_TRUE(c.Connect(FPort));
    ASSERT_TRUE(c.SendRaw(captured));
    ASSERT_TRUE(c.WaitClosed(10000)) << i;
  }
  FAgent.Stop();
  std::string log;
  ASSERT_TRUE(platform::ReadWholeFile(logs.File("bad.txt"), log));
  const std::string why = "Unable to write to " + SettingsFileName() + ": Read-only file system";
  EXPECT_EQ(test::LogLinesOf(log, "127.0.0.1", why), 1) << log;
  EXPECT_EQ(test::LogRepeatsOf(log, "127.0.0.1", "Error while handling a request"), kReplays - 1)
      << log;
  // Nor does any other line of the failed save come once per request.
  EXPECT_LE(test::LogLinesOf(log, "OrvikService", "Error: cannot save file \"prbypass.lst\""), 1)
      << log;
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 8) << log;

  // Standard error (a service's journal) says it once too, and counts the repeats.
  const std::string output = FAgent.Output();
  int said = 0;
  long long repeats = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line == why) ++said;
    const std::string counted = why + " (repeated ";
    if (line.rfind(counted, 0) == 0) repeats += std::stoll(line.substr(counted.size()));
  }
  EXPECT_EQ(said, 1) << output;
  EXPECT_EQ(repeats, kReplays - 1) << output;
}

// A discovery connection that repeats a request the agent refuses: the refusal is written once
// and the repeats are counted.
TEST_F(PassiveAgentTest, RefusedDiscoveryRequestsLeaveOneLineAndACount) {
  constexpr int kRepeats = 50;
  WriteSettings([](TAgentSettings& s) { s.LogSuccess = false; });
  ASSERT_TRUE(Start()) << FAgent.Output();
  PassiveClient c;
  ASSERT_TRUE(c.Connect(FPort));
  ASSERT_TRUE(c.Send(Request("nmgetinit\nrepeater\n")));
  ASSERT_EQ(c.ReadReply(10000).value_or("(no reply)").rfind("200\n", 0), 0u);
  for (int i = 0; i < kRepeats; ++i) {
    ASSERT_TRUE(c.SendFrame("nmescanlan\nx7\n0"));
    ASSERT_EQ(c.ReadReply(10000), "501\nInvalid ScanLAN params\n\r") << i;
  }
  FAgent.Stop();
  const std::string log = Log();
  EXPECT_EQ(test::LogLinesOf(log, "127.0.0.1", "Invalid ScanLAN params"), 1) << log;
  EXPECT_EQ(test::LogRepeatsOf(log, "127.0.0.1", "Discovery request refused"), kRepeats - 1)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

}  // namespace
}  // namespace orvik
