#include "passive/passive_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "core/agent_log.h"
#include "core/cmd_processor.h"
#include "core/request_text.h"
#include "core/status_record.h"
#include "platform/ini_file.h"
#include "support/proc.h"

namespace orvik {
namespace {

TEST(AllowedAddrText, FollowsMarksAndLines) {
  struct Case {
    const char* marks;
    const char* list;
    const char* expected;
  } cases[] = {
      {"101", "10.0.0.1\r\n10.0.0.2\r\n10.0.0.3", "10.0.0.1\r\n10.0.0.3\r\n"},
      {"11", "10.0.0.1", "10.0.0.1\r\n\r\n"},
      {"1", "127.0.0.1", "127.0.0.1\r\n"},
      {"0", "127.0.0.1", ""},
      {"x1", " 10.0.0.1 \r\n 10.0.0.2\t\r\n10.0.0.3", "10.0.0.2\r\n"},
      {"", "10.0.0.1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildAllowedAddrText(c.marks, c.list), c.expected) << c.marks << " " << c.list;
  }
}

TEST(AllowedAddrText, MatchesWholeLinesOnly) {
  const std::string allowed = "11.2.3.4\r\n10.0.0.1\r\n";
  EXPECT_TRUE(AddressAllowed(allowed, "11.2.3.4"));
  EXPECT_TRUE(AddressAllowed(allowed, "10.0.0.1"));
  EXPECT_FALSE(AddressAllowed(allowed, "1.2.3.4"));
  EXPECT_FALSE(AddressAllowed(allowed, "10.0.0.10"));
  EXPECT_FALSE(AddressAllowed("", "127.0.0.1"));
}

// Entries written as a user would guess them (a list, a mask, a wildcard) are found; one address
// per line, blanks around it included, is not.
TEST(AllowedAddrText, EntriesThatCanNeverMatch) {
  EXPECT_EQ(UnmatchableFilterEntries("127.0.0.1,127.0.0.2\r\n 10.0.0.1 \r\n10.0.0.0/8\r\n"
                                     "192.168.1.*\r\n10.0.0.1 10.0.0.2\r\n\r\n127.0.0.1"),
            (std::vector<std::string>{"127.0.0.1,127.0.0.2", "10.0.0.0/8", "192.168.1.*",
                                      "10.0.0.1 10.0.0.2"}));
  EXPECT_TRUE(UnmatchableFilterEntries("127.0.0.1").empty());
  EXPECT_TRUE(UnmatchableFilterEntries("").empty());
}

class PassiveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolder(FDir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
    InitAgentStatus(false);
  }
  void TearDown() override {
    SetSettingsChangedNotifier(nullptr);
    SetSettingsLayout(ActiveSettingsLayout());
  }
  std::string Ini() const {
    std::string content;
    std::ifstream in(FDir.File("orvik.ini"), std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
    return content;
  }

  test::TempDir FDir{"passive-settings"};
};

TEST_F(PassiveSettingsTest, DefaultsAndLoadOfThePassiveSections) {
  LoadAgentSettings(false);
  TAgentSettingsPtr d = AgentSettings();
  EXPECT_FALSE(d->FilterActive);
  EXPECT_EQ(d->AllowedAddrText, "127.0.0.1\r\n");
  EXPECT_EQ(d->ServiceName, "OrvikService");
  EXPECT_EQ(d->ServiceDisplayName, "Zt Orvik");

  FDir.Write("orvik.ini",
             "[Basic]\r\nPort=2055\r\nTimeout=700\r\nServiceNameSuffix=2\r\n"
             "[Active_Basic]\r\nPort=9999\r\n"
             "[IncomeFilter]\r\nFilterActive=1\r\nFilterMarks=101\r\n"
             "FilterList=10.0.0.1%0D%0A10.0.0.2%0D%0A10.0.0.3\r\n"
             "[RemoteManagment]\r\nAllowManage=1\r\nManageAddr=127.0.0.2-127.0.0.9\r\n");
  LoadAgentSettings(false);
  TAgentSettingsPtr s = AgentSettings();
  EXPECT_EQ(s->Port, 2055);
  EXPECT_EQ(s->Timeout, 700);
  EXPECT_EQ(s->ServiceName, "OrvikService2");
  EXPECT_TRUE(s->FilterActive);
  EXPECT_EQ(s->FilterList, "10.0.0.1\r\n10.0.0.2\r\n10.0.0.3");
  EXPECT_EQ(s->AllowedAddrText, "10.0.0.1\r\n10.0.0.3\r\n");
  EXPECT_TRUE(s->AllowManage);
  EXPECT_FALSE(s->AllowUpdates);
  EXPECT_EQ(s->ManageAddr, "127.0.0.2-127.0.0.9");
  EXPECT_EQ(s->UpdateAddr, "127.0.0.1");
}

TEST_F(PassiveSettingsTest, FilterListTravelsEscapedAndIsSavedEscaped) {
  EXPECT_EQ(PassiveSetSettingsRequest("IPFilterAddr=10.0.0.1%0D%0A10.0.0.2\nIPFilterMarks=01\n"
                                      "IPFiltering=1\nAllowRManage=1\nManageAddr=10.1.1.1\n"
                                      "SNMP Trap test=0\nvrhost=x\nPort=0x420\n"),
            "200\n");
  TAgentSettingsPtr s = AgentSettings();
  EXPECT_EQ(s->FilterList, "10.0.0.1\r\n10.0.0.2");
  EXPECT_EQ(s->AllowedAddrText, "10.0.0.2\r\n");
  EXPECT_TRUE(s->FilterActive);
  EXPECT_TRUE(s->Tests.SNMPTrap);  // not changed remotely in the passive agent
  EXPECT_TRUE(s->vrHost.empty());
  EXPECT_EQ(s->Port, 1056);

  const std::string ini = Ini();
  EXPECT_NE(ini.find("FilterList=10.0.0.1%0D%0A10.0.0.2\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[RemoteManagment]"), std::string::npos);
  EXPECT_NE(ini.find("[Basic]"), std::string::npos);
  EXPECT_EQ(ini.find("vrHost"), std::string::npos);

  const std::string settings = PassiveGetSettingsReply("");
  EXPECT_NE(settings.find("\nIPFilterAddr=10.0.0.1%0D%0A10.0.0.2\n"), std::string::npos);
  EXPECT_NE(settings.find("\nIPFiltering=1\nIPFilterAddr="), std::string::npos);
  EXPECT_NE(settings.find("\nAllowRManage=1\nUpdateAddr=127.0.0.1\nManageAddr=10.1.1.1\n"),
            std::string::npos);
  EXPECT_EQ(settings.find("vrhost"), std::string::npos);
  EXPECT_EQ(settings.find("orvikmanport"), std::string::npos);

  // Reloading the saved file gives the same list and filter.
  LoadAgentSettings(false);
  EXPECT_EQ(AgentSettings()->AllowedAddrText, "10.0.0.2\r\n");
}

TEST_F(PassiveSettingsTest, BadIntegerIsReportedAndOthersApply) {
  EXPECT_EQ(PassiveSetSettingsRequest("Port=abc\nTimeout=6000\nAllowUpdates=1\n"),
            "501\nWrong parameter value: Port=abc\n");
  EXPECT_EQ(AgentSettings()->Timeout, 6000);
  EXPECT_TRUE(AgentSettings()->AllowUpdates);
}

TEST_F(PassiveSettingsTest, SetSettingsAnnouncesTheChangeAlsoAfterErrors) {
  std::vector<int> codes;
  SetSettingsChangedNotifier([&](int code) { codes.push_back(code); });
  EXPECT_EQ(PassiveSetSettingsRequest("Comment=x\n"), "200\n");
  EXPECT_EQ(PassiveSetSettingsRequest("Timeout=x\n"), "501\nWrong parameter value: Timeout=x\n");
  EXPECT_EQ(PassiveSetSettingsRequest(""), "200\n");
  EXPECT_EQ(codes, (std::vector<int>{260, 260, 260}));
}

TEST_F(PassiveSettingsTest, GetInfoListsThePassiveTestSet) {
  const std::string info = PassiveGetInfoReply("");
  ASSERT_EQ(info.rfind("200\nAgentName = Zt Orvik\n", 0), 0u) << info;
  const std::string tests = GetLineN(info, 11, false);
  ASSERT_EQ(tests.rfind("Available tests = ", 0), 0u);
  const std::string names = UnescapeCRLF(tests.substr(18));
  int count = 1;
  for (char c : names) count += c == '\n';
  EXPECT_EQ(count, 93);
  EXPECT_EQ(names.substr(names.size() - 9), "DHCP Pool");
  EXPECT_EQ(names.find("SNMP Trap test"), std::string::npos);
  const std::string flags = GetLineN(info, 12, false);
  EXPECT_EQ(flags.size(), std::string("Enabled tests = ").size() + 93);
  EXPECT_EQ(GetLineN(info, 21, false), "LastUpdateTime = 30121899000000");
  EXPECT_EQ(CountLines(info), 21);
}

}  // namespace
}  // namespace orvik
