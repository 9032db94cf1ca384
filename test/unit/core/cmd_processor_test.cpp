#include "core/cmd_processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "support/proc.h"

using namespace orvik;

namespace {

class InfoReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolder(dir.Path());
    PublishAgentSettings(TAgentSettings());
  }
  void TearDown() override {
    SetSettingsChangedNotifier(nullptr);
    SetTrapFlagChangedHook(nullptr);
  }
  test::TempDir dir{"orvik-info"};
};

std::string Line(const std::string& text, int n) { return GetLineN(text, n, false); }

}  // namespace

TEST_F(InfoReplies, GetInfoOfAnUnconfiguredAgent) {
  std::string r = GetInfoReply("ignored\n");
  EXPECT_EQ(CountLines(r), 21);
  EXPECT_EQ(Line(r, 1), "200");
  EXPECT_EQ(Line(r, 2), "AgentName = Active Orvik");
  EXPECT_EQ(Line(r, 4), "AgentVersion = 8.10 (x64)");
  std::string tests = Line(r, 11).substr(std::string("Available tests = ").size());
  EXPECT_EQ(tests.rfind("Ping%0D%0AURL%0D%0ATrace%0D%0A", 0), 0u);
  std::string flags = Line(r, 12).substr(std::string("Enabled tests = ").size());
  ASSERT_EQ(flags.size(), 94u);
  EXPECT_EQ(flags.substr(0, 8), "01100111");
  EXPECT_EQ(Line(r, 13), "Port = 1055");
  EXPECT_EQ(Line(r, 17), "Enabled actions = 000000000000000");
  EXPECT_EQ(Line(r, 20), "OSUpdates = not implemented");
  EXPECT_EQ(Line(r, 21).rfind("LastUpdateTime = ", 0), 0u);
  EXPECT_EQ(InfoTestNames().size(), 94u);
}

TEST_F(InfoReplies, GetSettingsAddsTheLinkAndLogValues) {
  TAgentSettings s;
  s.Password = "secret";
  s.vrHost = "vr.example";
  s.ManagerPort = 6000;
  PublishAgentSettings(s);
  std::string r = GetSettingsReply("");
  EXPECT_EQ(CountLines(r), 30);
  EXPECT_EQ(Line(r, 22), "LogOkConn=0");
  EXPECT_EQ(Line(r, 23), "LogBadConn=1");
  EXPECT_EQ(Line(r, 26), "Password=secret");
  EXPECT_EQ(Line(r, 27), "vrhost=vr.example");
  EXPECT_EQ(Line(r, 30), "orvikmanport=6000");
}

TEST_F(InfoReplies, SetSettingsAppliesEachLineAndSaves) {
  int notified = 0;
  SetSettingsChangedNotifier([&](int code) { notified = code; });
  struct {
    std::string params;
    std::string reply;
    std::function<bool(const TAgentSettings&)> check;
  } cases[] = {
      {"Ping=1\nTCP=0\n", "200\n", [](auto& s) { return s.Tests.Ping && !s.Tests.TCP; }},
      {"Ping=1\nPing=true\n", "200\n", [](auto& s) { return !s.Tests.Ping; }},
      {"Port=abc\nComment=kept\n", "501\nWrong parameter value: Port=abc\n",
       [](auto& s) { return s.Port == 1055 && s.Comment == "kept"; }},
      {"Port=0x41F\nTimeout=$10\n", "200\n",
       [](auto& s) { return s.Port == 1055 && s.Timeout == 16; }},
      {" Timeout = 6000 \n", "200\n", [](auto& s) { return s.Timeout == 6000; }},
      {"Comment=a=b\n", "200\n", [](auto& s) { return s.Comment == "a=b"; }},
      {"ping=1\nCompare Folders=0\nComppare Folders=0\n", "200\n",
       [](auto& s) { return !s.Tests.Ping && !s.Tests.CompFolders; }},
      {"Comment=x\nComment=last", "200\n", [](auto& s) { return s.Comment == "x"; }},
      {"Reboot=1\nfullaccess=1\norvikmanport=7\nLogOkConn=1\n", "200\n",
       [](auto& s) {
         return s.Actions.Reboot && s.FullAccess && s.ManagerPort == 7 && s.LogSuccess;
       }},
      {"", "200\n", [](auto&) { return true; }},
      // Values the settings file would not load are refused and leave the field alone.
      {"Port=70000\nPort=0\nTimeout=-1\n",
       "501\nWrong parameter value: Port=70000\nWrong parameter value: Port=0\n"
       "Wrong parameter value: Timeout=-1\n",
       [](auto& s) { return s.Port == 1055 && s.Timeout == 5000; }},
      {"Port=65535\nTimeout=0\n", "200\n",
       [](auto& s) { return s.Port == 65535 && s.Timeout == 0; }},
  };
  for (const auto& c : cases) {
    PublishAgentSettings(TAgentSettings());
    notified = 0;
    std::remove(dir.File("orvik.ini").c_str());
    EXPECT_EQ(SetSettingsRequest(c.params), c.reply) << c.params;
    EXPECT_TRUE(c.check(*AgentSettings())) << c.params;
    EXPECT_EQ(notified, 260) << c.params;
    EXPECT_TRUE(test::WaitUntil([&] { return std::ifstream(dir.File("orvik.ini")).good(); },
                                std::chrono::milliseconds(1)))
        << "not saved: " << c.params;
  }
}

TEST_F(InfoReplies, SetSettingsSteersTheTrapListenerOnlyOnAChange) {
  std::vector<bool> calls;
  SetTrapFlagChangedHook([&](bool on) { calls.push_back(on); });
  SetSettingsRequest("SNMP Trap test=1\n");  // already on by default
  SetSettingsRequest("SNMP Trap test=0\n");
  SetSettingsRequest("SNMP Trap test=0\n");
  SetSettingsRequest("SNMP Trap test=1\n");
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
}

// Each line that changes the flag steers the listener in line order, once the file holds the
// request's values, with that line's flag published (the listener reads it there).
TEST_F(InfoReplies, SetSettingsSteersTheTrapListenerLineByLineAfterTheSave) {
  struct TCall {
    bool on, published, saved;
    std::string comment;
  };
  std::vector<TCall> calls;
  SetTrapFlagChangedHook([&](bool on) {
    calls.push_back({on, AgentSettings()->Tests.SNMPTrap,
                     std::ifstream(dir.File("orvik.ini")).good(), AgentSettings()->Comment});
  });
  std::remove(dir.File("orvik.ini").c_str());
  EXPECT_EQ(SetSettingsRequest("SNMP Trap test=0\nComment=new\nSNMP Trap test=1\n"), "200\n");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].on);
  EXPECT_TRUE(calls[1].on);
  for (const TCall& c : calls) {
    EXPECT_EQ(c.published, c.on);
    EXPECT_TRUE(c.saved);
    EXPECT_EQ(c.comment, "new");
  }
  EXPECT_TRUE(AgentSettings()->Tests.SNMPTrap);
}

// A settings file that cannot be written fails the request (the caller's error handling: no
// reply) with nothing changed: no value published, no listener steered, no broadcast.
TEST_F(InfoReplies, SetSettingsThatCannotSaveChangesNothing) {
  int notified = 0;
  SetSettingsChangedNotifier([&](int code) { notified = code; });
  std::vector<bool> calls;
  SetTrapFlagChangedHook([&](bool on) { calls.push_back(on); });
  std::remove(dir.File("orvik.ini").c_str());
  ASSERT_EQ(::mkdir(dir.File("orvik.ini").c_str(), 0700), 0);  // no file can replace a folder
  EXPECT_THROW(SetSettingsRequest("Comment=new\nSNMP Trap test=0\nPort=1777\n"),
               platform::EIniFileException);
  EXPECT_EQ(AgentSettings()->Comment, "");
  EXPECT_EQ(AgentSettings()->Port, 1055);
  EXPECT_TRUE(AgentSettings()->Tests.SNMPTrap);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(notified, 0);
  ::rmdir(dir.File("orvik.ini").c_str());
}
