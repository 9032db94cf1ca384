#include "active/active_form.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/agent_log.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "active/outgoing_links.h"
#include "peer/peer_server.h"
#include "platform/main_loop.h"
#include "support/proc.h"

using namespace orvik;
using namespace std::chrono_literals;

namespace {

constexpr double kSecond = 1.0 / 86400.0;

// The form on a main loop of its own thread, with links that are not started, a fake clock and
// hooks that count their calls.
class ActiveFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolder(dir.Path());
    settings.vrHost = "127.0.0.1";
    settings.agentName = "form";
    settings.Password = "pw";
    settings.Port = test::FreeLoopbackPort(SOCK_STREAM);
    settings.Timeout = 2000;
    settings.FullAccess = true;
    settings.ManagerHost = "127.0.0.1";
    settings.ManagerPort = test::FreeLoopbackPort(SOCK_STREAM);
    settings.VRErrorReconnect = 1;
    settings.AppIdleCalls = false;
    PublishAgentSettings(settings);
    server = std::make_shared<TVRClient>(false);
    manager = std::make_shared<TVRClient>(true);
    SetLinks(server, manager);
    SetConfigSender([this](int code, const TAgentStatusRec& rec) {
      sent.push_back(code);
      EXPECT_EQ(sizeof rec, 368u);
      return true;
    });
    ActivityMemo().Clear();
    loop = std::thread([] { platform::MainLoop().Run(); });
    ASSERT_TRUE(test::WaitUntil([] { return platform::MainLoop().Running(); }, 10s));

    hooks.Close = [this] { ++closes; };
    hooks.StopService = [this] { ++serviceStops; };
    hooks.Restart = [this] {
      ++restarts;
      errno = ENOENT;
      return restartWorks;
    };
    hooks.SetConfigWindow = [this](const std::string& a) { configWindow = a; };
    hooks.Broadcast = [this](int code) { broadcasts.push_back(code); };
    hooks.Now = [this] { return now; };
    hooks.Sleep = [](int) {};
  }

  void TearDown() override {
    server->Terminate(3000);
    manager->Terminate(3000);
    OnMain([this] { form.reset(); });
    SetLinks(nullptr, nullptr);
    platform::MainLoop().Stop();
    loop.join();
    SetConfigSender(nullptr);
    QuitRequestTime = 0;
    ReloadAppRequestTime = 0;
    ServiceMode = false;
    TestsRunning = 0;
    std::lock_guard<std::mutex> g(AgentStatusLock());
    AgentStatusRec().Connected = 0;
    AgentStatusRec().ConnectTime = 0;
  }

  // What the timer and the message hook do runs on the main loop.
  void OnMain(const std::function<void()>& fn) {
    ASSERT_TRUE(platform::MainLoop().Synchronize(fn));
  }

  void Create(bool service) {
    ServiceMode = service;
    OnMain([&] {
      form = std::make_unique<TActiveForm>(service, hooks);
      form->FormCreate({});
    });
  }
  void Tick() {
    OnMain([&] { form->Timer1Timer(); });
  }
  std::string ReadLog() {
    std::ifstream in(dir.File("log.txt"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  test::TempDir dir{"orvik-form"};
  TAgentSettings settings;
  std::shared_ptr<TVRClient> server, manager;
  std::thread loop;
  TActiveForm::THooks hooks;
  std::unique_ptr<TActiveForm> form;
  double now = 46000.5;
  int closes = 0, serviceStops = 0, restarts = 0;
  bool restartWorks = true;
  std::string configWindow;
  std::vector<int> sent, broadcasts;
};

// "QUIT" and "ReloadApp" take effect at the first tick more than two seconds after the request:
// a service stops (quit) or starts afresh (reload); a windowed agent closes, after starting a
// new process for a reload. The links are switched off either way.
TEST_F(ActiveFormTest, QuitAndReloadActTwoSecondsAfterTheRequest) {
  struct Case {
    bool service, reload;
    int closes, serviceStops, restarts;
  } cases[] = {
      {true, false, 0, 1, 0},
      {false, false, 1, 0, 0},
      {true, true, 0, 0, 1},
      {false, true, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service ? "service " : "windowed ") +
                 (c.reload ? "reload" : "quit"));
    closes = serviceStops = restarts = 0;
    Create(c.service);
    OnMain([&] { form->StartTimer(); });
    (c.reload ? ReloadAppRequestTime : QuitRequestTime) = now;
    now += 1.9 * kSecond;
    Tick();
    EXPECT_EQ(closes + serviceStops + restarts, 0);
    EXPECT_TRUE(form->TimerEnabled());
    now += 0.2 * kSecond;
    Tick();
    EXPECT_EQ(closes, c.closes);
    EXPECT_EQ(serviceStops, c.serviceStops);
    EXPECT_EQ(restarts, c.restarts);
    EXPECT_FALSE(form->TimerEnabled());
    EXPECT_TRUE(server->LinkOff());
    EXPECT_TRUE(manager->LinkOff());
    EXPECT_EQ(form->InternalClose(), !c.service);
    // A windowed close announces itself to the configuration program.
    EXPECT_EQ(broadcasts, c.service ? std::vector<int>{} : std::vector<int>{273});
    broadcasts.clear();
    QuitRequestTime = 0;
    ReloadAppRequestTime = 0;
  }
}

TEST_F(ActiveFormTest, ARestartThatCannotStartIsLogged) {
  restartWorks = false;
  Create(true);
  ReloadAppRequestTime = now - 3 * kSecond;
  Tick();
  EXPECT_EQ(restarts, 1);
  EXPECT_NE(ReadLog().find("\tCannot restart the agent: No such file or directory\r\n"),
            std::string::npos)
      << ReadLog();
}

TEST_F(ActiveFormTest, TheLinksFollowTheSettings) {
  Create(false);
  Tick();
  EXPECT_EQ(server->Host(), "127.0.0.1");
  EXPECT_EQ(server->Port(), settings.Port);
  EXPECT_FALSE(manager->LinkOff());
  EXPECT_EQ(manager->Port(), settings.ManagerPort);

  settings.Port = test::FreeLoopbackPort(SOCK_STREAM);
  settings.FullAccess = false;
  PublishAgentSettings(settings);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        Tick();
        return server->Port() == settings.Port;
      },
      10s));
  EXPECT_TRUE(manager->LinkOff());
  Tick();
  EXPECT_TRUE(manager->LinkOff());  // stays off

  settings.FullAccess = true;
  PublishAgentSettings(settings);
  Tick();
  EXPECT_FALSE(manager->LinkOff());
}

// A connected link keeps its connection when only the name or password changed, and moves when
// the port changes.
TEST_F(ActiveFormTest, AConnectedLinkMovesOnlyForAnotherHostOrPort) {
  peer::PeerServerOptions options;
  options.password = "pw";
  peer::PeerServer first(options), second(options);
  settings.Port = first.Port();
  settings.FullAccess = false;
  PublishAgentSettings(settings);
  Create(false);
  Tick();
  ASSERT_TRUE(first.WaitAcceptedLogins(1, 20s));
  ASSERT_TRUE(test::WaitUntil([&] { return server->IsConnected(); }, 10s));

  settings.agentName = "renamed";
  PublishAgentSettings(settings);
  Tick();
  Tick();
  EXPECT_TRUE(server->IsConnected());
  EXPECT_EQ(first.Logins().size(), 1u);
  EXPECT_EQ(first.ClosedConnections(), 0u);

  settings.Port = second.Port();
  PublishAgentSettings(settings);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        Tick();
        return second.AcceptedLogins() == 1;
      },
      20s));
  EXPECT_EQ(second.Logins().at(0).agentName, "renamed");
}

// A service looks at the settings file every ninth tick; a windowed agent does not.
TEST_F(ActiveFormTest, AServiceReloadsAChangedSettingsFileEveryNinthTick) {
  for (bool service : {true, false}) {
    SCOPED_TRACE(service ? "service" : "windowed");
    settings.Comment = "before";
    SaveAgentSettings(settings);
    LoadAgentSettings(false);
    Create(service);
    std::this_thread::sleep_for(1100ms);  // file times have whole seconds
    TAgentSettings changed = settings;
    changed.Comment = "after";
    SaveAgentSettings(changed);
    for (int i = 1; i <= 8; ++i) Tick();
    EXPECT_EQ(AgentSettings()->Comment, "before");
    Tick();
    EXPECT_EQ(AgentSettings()->Comment, service ? "after" : "before");
    EXPECT_EQ(form->TickCounter(), 0);
  }
}

TEST_F(ActiveFormTest, MessagesOfTheConfigurationProgram) {
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "windowed");
    closes = 0;
    sent.clear();
    Create(service);
    sent.clear();
    OnMain([&] { form->AppMessage({4, 0, "address-of-cfg", 0}); });
    EXPECT_EQ(configWindow, "address-of-cfg");
    EXPECT_EQ(sent, std::vector<int>{257});

    settings.Comment = service ? "code 5 service" : "code 5 windowed";
    SaveAgentSettings(settings);
    OnMain([&] { form->AppMessage({5, 0, "", 0}); });
    EXPECT_EQ(AgentSettings()->Comment, settings.Comment);

    OnMain([&] { form->AppMessage({99, 0, "", 0}); });
    EXPECT_EQ(closes, 0);
    OnMain([&] { form->AppMessage({3, 0, "", 0}); });
    EXPECT_EQ(closes, service ? 0 : 1);  // a service is stopped by its manager only
  }
}

TEST_F(ActiveFormTest, StatusPanelsShowTheServerLinkAndRefreshTheConfigurationProgram) {
  TestsRunning = 2;
  Create(false);
  EXPECT_EQ(form->VRPanel.Caption, "Off-line");
  EXPECT_EQ(form->VRPanel.Color, kColorOffline);
  EXPECT_EQ(form->VRPanel.Hint, "Orvik is not connected to Vireon");
  EXPECT_EQ(form->ConnPanel.Caption, " VR is not connected:");
  EXPECT_FALSE(form->ConnTimeVisible);
  EXPECT_EQ(form->MgrPanel.Caption, "Off-line");
  EXPECT_EQ(form->TasksLabel, "2");
  EXPECT_EQ(AgentStatusSnapshot().Running, 2);
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    AgentStatusRec().Connected = 1;
    AgentStatusRec().ConnectTime = now;
  }
  sent.clear();
  StatusRefreshNeeded = true;
  OnMain([&] { form->UpdateStatusPanels(); });
  EXPECT_EQ(form->VRPanel.Caption, "Connected");
  EXPECT_EQ(form->VRPanel.Color, kColorOnline);
  EXPECT_EQ(form->VRPanel.Hint, "Orvik connected to Vireon at 127.0.0.1");
  EXPECT_TRUE(form->ConnTimeVisible);
  EXPECT_FALSE(form->ConnTimeLabel.empty());
  EXPECT_EQ(sent, std::vector<int>{259});
  EXPECT_FALSE(StatusRefreshNeeded.load());
}

TEST_F(ActiveFormTest, AServiceDrawsNothingAndSendsNoRefresh) {
  Create(true);
  sent.clear();
  StatusRefreshNeeded = true;
  Tick();
  EXPECT_EQ(form->VRPanel.Caption, "");
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(StatusRefreshNeeded.load());
}

TEST_F(ActiveFormTest, TheTimerShowsNewActivityLinesAndTheIdentity) {
  settings.Comment = "demo box";
  PublishAgentSettings(settings);
  Create(false);
  OnMain([&] { ActivityMemo().AddLogLine(std::string("Connected to VR")); });
  EXPECT_EQ(form->LogMemo.find(u"Connected to VR"), std::u16string::npos);
  Tick();
  EXPECT_NE(form->LogMemo.find(u"Connected to VR"), std::u16string::npos);
  std::string view = form->Render();
  EXPECT_NE(view.find("Connected to VR"), std::string::npos) << view;
  EXPECT_NE(view.find("Agent Name: Active Orvik"), std::string::npos) << view;
  EXPECT_NE(view.find("Comment   : demo box"), std::string::npos) << view;
  EXPECT_NE(view.find("Failed connections: "), std::string::npos) << view;
}

TEST_F(ActiveFormTest, ClosingNeedsAServiceAnInternalCloseOrTheUsersYes) {
  Create(false);
  EXPECT_FALSE(form->FormCloseQuery(false));
  EXPECT_TRUE(form->FormCloseQuery(true));
  OnMain([&] { form->CloseForm(false); });
  EXPECT_EQ(closes, 0);
  OnMain([&] { form->CloseForm(true); });
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(broadcasts, std::vector<int>{273});
  Create(true);
  EXPECT_TRUE(form->FormCloseQuery(false));
}

}  // namespace
