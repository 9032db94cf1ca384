#include "passive/passive_form.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "core/agent_log.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "platform/ini_file.h"
#include "support/proc.h"

namespace orvik {
namespace {

class PassiveFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolder(FDir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
    InitAgentStatus(false);
    FPort = test::FreeLoopbackPort(SOCK_STREAM);
    TAgentSettings s = *AgentSettings();
    s.Port = FPort;
    s.Password = "pw";
    PublishAgentSettings(s);
    FForm = std::make_shared<TSrvForm>(true);
    FForm->FormCreate();
    FForm->Listener().SetPort(FPort);
    ASSERT_TRUE(FForm->Listener().Open());
    FForm->SetOnClose([this] { ++FClosed; });
    FForm->SetOnRestart([this] { ++FRestarted; });
  }
  void TearDown() override {
    FForm.reset();
    SetSettingsLayout(ActiveSettingsLayout());
  }

  test::TempDir FDir{"passive-form"};
  int FPort = 0;
  std::shared_ptr<TSrvForm> FForm;
  int FClosed = 0, FRestarted = 0;
};

TEST_F(PassiveFormTest, RequestsTakeEffectAtTheNextTick) {
  FForm->Timer1Timer();
  EXPECT_EQ(FClosed + FRestarted, 0);
  EXPECT_TRUE(FForm->Listener().Active());

  FForm->RequestQuit();
  EXPECT_EQ(FClosed, 0);
  FForm->Timer1Timer();
  EXPECT_EQ(FClosed, 1);
  EXPECT_FALSE(FForm->Listener().Active());
  EXPECT_TRUE(FForm->ListenerClosed());
  peer::PassiveClient c;
  EXPECT_FALSE(c.Connect(FPort));
}

TEST_F(PassiveFormTest, RestartClosesTheListenerFirst) {
  FForm->RequestRestart();
  FForm->Timer1Timer();
  EXPECT_EQ(FRestarted, 1);
  EXPECT_EQ(FClosed, 0);
  EXPECT_FALSE(FForm->Listener().Active());
}

TEST_F(PassiveFormTest, PortSettingMovesTheListenerOrKeepsTheOldOne) {
  const int next = test::FreeLoopbackPort(SOCK_STREAM);
  TAgentSettings s = *AgentSettings();
  s.Port = next;
  PublishAgentSettings(s);
  FForm->Timer1Timer();
  EXPECT_EQ(FForm->Listener().Port(), next);
  peer::PassiveClient c;
  EXPECT_TRUE(c.Connect(next));

  // A port held elsewhere: the listener stays and the failure is logged once.
  TPassiveListener other(std::make_shared<TPassiveHost>());
  const int busy = test::FreeLoopbackPort(SOCK_STREAM);
  other.SetPort(busy);
  ASSERT_TRUE(other.Open());
  s.Port = busy;
  PublishAgentSettings(s);
  FForm->Timer1Timer();
  FForm->Timer1Timer();
  EXPECT_EQ(FForm->Listener().Port(), next);
  EXPECT_TRUE(FForm->Listener().Active());
  std::string log;
  platform::ReadWholeFile(FDir.File("log.txt"), log);
  const std::string line =
      "Orvik App\tError: cannot open port #" + std::to_string(busy) + ". Probably port in use";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));
}

// The configuration program's messages and the form's own announcements, by mode: a service
// ignores code 3 and announces nothing itself (its service object does), a windowed agent closes.
TEST(PassiveFormMessages, CodesByMode) {
  test::TempDir dir("passive-form-msg");
  SetProgramFolder(dir.Path());
  SetSettingsLayout(PassiveSettingsLayout());
  InitAgentStatus(false);
  for (bool service : {true, false}) {
    SCOPED_TRACE(service ? "service" : "windowed");
    auto form = std::make_shared<TSrvForm>(service);
    std::vector<int> broadcasts;
    std::vector<std::string> configAddresses;
    std::vector<std::pair<int, int>> sent;  // data identifier, record size
    int closed = 0;
    form->SetBroadcast([&](int code) { broadcasts.push_back(code); });
    form->SetConfigWindowHook([&](const std::string& a) { configAddresses.push_back(a); });
    form->SetOnClose([&] { ++closed; });
    SetConfigSender([&](int code, const TAgentStatusRec& rec) {
      sent.emplace_back(code, static_cast<int>(sizeof rec));
      return true;
    });
    form->FormCreate();
    form->FormActivate();

    form->AppMessage({kCfgMsgAnnounce, 0, "cfg-address", 0});
    EXPECT_EQ(configAddresses, std::vector<std::string>{"cfg-address"});
    EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{kCfgDataAnswer, 368}}));

    // Code 5 reads the file again at once, without the save-stamp check.
    const std::string comment = service ? "reloaded by a service" : "reloaded windowed";
    platform::TIniFile(SettingsFileName()).WriteString("Basic", "Comment", comment);
    form->AppMessage({kCfgMsgReload, 0, "", 0});
    EXPECT_EQ(AgentSettings()->Comment, comment);

    form->AppMessage({99, 0, "", 0});
    form->AppMessage({kCfgMsgClose, 0, "", 0});
    EXPECT_EQ(closed, service ? 0 : 1);
    EXPECT_EQ(form->InternalClose(), !service);
    EXPECT_EQ(broadcasts, service ? std::vector<int>{} : (std::vector<int>{272, 273}));
  }
  SetConfigSender(nullptr);
  SetSettingsLayout(ActiveSettingsLayout());
}

}  // namespace
}  // namespace orvik
