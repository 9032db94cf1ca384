#include "passive/passive_form.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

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

}  // namespace
}  // namespace orvik
