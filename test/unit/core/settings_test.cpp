#include "core/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/agent_log.h"
#include "platform/ini_file.h"
#include "support/proc.h"
#include "support/test_util.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = FTemp.Path() + "/";
    SetProgramFolder(FDir);
    SetAgentNameOverride("");
    SetSettingsLayout(ActiveSettingsLayout());  // built-in defaults
  }
  void TearDown() override { SetSettingsLayout(ActiveSettingsLayout()); }

  void UseFixture() {
    fs::copy_file(fs::path(ORVIK_FIXTURES_DIR) / "settings" / "orvik.ini", FDir + "orvik.ini");
    fs::copy_file(fs::path(ORVIK_FIXTURES_DIR) / "settings" / "prbypass.lst",
                  FDir + "prbypass.lst");
  }
  void WriteIni(const std::string& content) {
    std::ofstream(FDir + "orvik.ini", std::ios::binary) << content;
  }
  std::string ReadFile(const std::string& name) {
    std::string content;
    platform::ReadWholeFile(FDir + name, content);
    return content;
  }
  // Each entry of a folder with its content ("<folder>" for a folder).
  static std::map<std::string, std::string> Folder(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      std::string content = "<folder>";
      if (!e.is_directory()) platform::ReadWholeFile(e.path().string(), content);
      entries[e.path().filename().string()] = content;
    }
    return entries;
  }
  // Sets the file's modification time to `t` (seconds since the epoch).
  void SetFileTime(time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (FDir + "orvik.ini").c_str(), times, 0), 0);
  }
  static std::string Stamp(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }

  test::TempDir FTemp{"settings_test"};
  std::string FDir;
};

TEST_F(SettingsTest, MissingFileGivesTheBuiltInDefaults) {
  EXPECT_TRUE(LoadAgentSettings(false).empty());
  TAgentSettingsPtr s = AgentSettings();
  EXPECT_EQ(s->Port, 1055);
  EXPECT_EQ(s->Timeout, 5000);
  EXPECT_EQ(s->ManagerPort, 5057);
  EXPECT_EQ(s->TrapListener_Port, 162);
  EXPECT_EQ(s->TrapListener_Interface, "0.0.0.0");
  EXPECT_EQ(s->VRErrorReconnect, 30);
  EXPECT_EQ(s->IdleCmdInterval, 10);
  EXPECT_FALSE(s->LogSuccess);
  EXPECT_TRUE(s->LogFails);
  EXPECT_EQ(s->OkLogFile, "log.txt");
  EXPECT_EQ(s->BadLogFile, "log.txt");
  EXPECT_FALSE(s->Tests.Ping);
  EXPECT_FALSE(s->Tests.Script);
  EXPECT_TRUE(s->Tests.UNC);
  EXPECT_TRUE(s->Tests.SNMPTrap);
  EXPECT_FALSE(s->Actions.ExternalCmd);
  EXPECT_EQ(s->PerfWorkMode, 0);  // the default 1 of the old key means mode 0
  EXPECT_EQ(s->DefAgentName, kDefaultHttpUserAgent);
  EXPECT_EQ(s->sslProto_MWare, 0x2A00);
  EXPECT_EQ(s->ServiceName, "ActiveOrvikService");
  EXPECT_EQ(s->ServiceDisplayName, "Zt Active Orvik");
  EXPECT_EQ(SettingsFileTime(), 0.0);
  // Every flag starts at its table default.
  for (const TTestFlagDef& d : TestFlagDefs) EXPECT_EQ(s->Tests.*d.Field, d.Default) << d.Key;
}

TEST_F(SettingsTest, LoadsTheFileTheConfigurationProgramWrites) {
  UseFixture();
  EXPECT_TRUE(LoadAgentSettings(false).empty());
  TAgentSettingsPtr s = AgentSettings();
  EXPECT_EQ(s->vrHost, "vireon-server");
  EXPECT_EQ(s->agentName, "Branch-07");
  EXPECT_TRUE(s->FullAccess);
  EXPECT_EQ(s->ManagerHost, "127.0.0.1");
  EXPECT_EQ(s->ManagerPort, 5058);
  EXPECT_EQ(s->Port, 1056);
  EXPECT_EQ(s->Timeout, 7000);
  EXPECT_EQ(s->Comment, "Branch office, rack 2");
  EXPECT_EQ(s->Password, "S3cret pass\xE9\x80!");
  EXPECT_EQ(s->TrapListener_Port, 1162);
  EXPECT_EQ(s->TrapListener_Interface, "127.0.0.1");
  EXPECT_EQ(s->ServiceName, "ActiveOrvikService3");
  EXPECT_EQ(s->ServiceDisplayName, "Zt Active Orvik - 3");
  EXPECT_TRUE(s->LogSuccess);
  EXPECT_EQ(s->OkLogFile, "ok.txt");
  EXPECT_EQ(s->BadLogFile, "bad.txt");
  EXPECT_FALSE(s->Tests.UNC);
  EXPECT_TRUE(s->Tests.Script);
  EXPECT_TRUE(s->Tests.Ping);
  EXPECT_FALSE(s->Tests.SNMPTrap);
  EXPECT_FALSE(s->Tests.DhcpPool);
  EXPECT_TRUE(s->Tests.SIP);  // absent: default
  EXPECT_TRUE(s->Actions.ExternalCmd);
  EXPECT_TRUE(s->Actions.RKill);
  EXPECT_FALSE(s->Actions.SNMPTrap);
  EXPECT_EQ(s->VRErrorReconnect, 60);
  EXPECT_EQ(s->IOErrorReconnect, 7);
  EXPECT_EQ(s->ClearResults, 600);
  EXPECT_EQ(s->IdleCmdInterval, 15);
  EXPECT_EQ(s->VistaEvLogMode, 2);
  EXPECT_EQ(s->PerfWorkMode, 2);
  EXPECT_EQ(s->PerfCountersInterval, 2000);
  EXPECT_FALSE(s->CheckInternetConnection);
  EXPECT_EQ(s->DefAgentName, "OrvikProbe/1.0");
  EXPECT_EQ(s->SSHMode, 0);
  EXPECT_EQ(s->AccessMethod, 2);
  EXPECT_EQ(s->ProxyServer, "127.0.0.1");
  EXPECT_EQ(s->ProxyPort, 3128);
  EXPECT_TRUE(s->ProxyAut);
  EXPECT_EQ(s->ProxyUser, "webproxy");
  EXPECT_EQ(s->ProxyPassword, "proxy=pw;1");
  EXPECT_EQ(s->ProxyBypassList, (std::vector<std::string>{"localhost", "*.lan", "127.0.0.1"}));
  EXPECT_EQ(s->sslProto_FTPS, 512);
  for (int32_t v : {s->sslProto_POP3, s->sslProto_LDAP, s->sslProto_IMAP, s->sslProto_HPiLO,
                    s->sslProto_MWare}) {
    EXPECT_EQ(v, 2048);
  }
}

TEST_F(SettingsTest, DamagedValuesLoadTheirDefaultsAndAreLogged) {
  WriteIni(
      "[Active_Basic]\r\nPort=abc\r\nTimeout=0x1F40\r\nData2=ZZ12\r\nComment=after\r\n"
      "[Active_Logging]\r\nLogFails=yes\r\nLogSuccess=1\r\n"
      "[Proxy]\r\nProxyParam2=12G4\r\nProxyUser=u\r\n");
  std::vector<std::string> problems = LoadAgentSettings(false);
  TAgentSettingsPtr s = AgentSettings();
  EXPECT_EQ(s->Port, 1055);
  EXPECT_EQ(s->Timeout, 8000);
  EXPECT_EQ(s->Password, "");
  EXPECT_EQ(s->Comment, "after");  // the load goes on after a bad password
  EXPECT_TRUE(s->LogFails);
  EXPECT_TRUE(s->LogSuccess);
  EXPECT_EQ(s->ProxyPassword, "");
  EXPECT_EQ(s->ProxyUser, "u");
  ASSERT_EQ(problems.size(), 4u);
  const std::string log = ReadFile("log.txt");
  for (const char* what : {"[Active_Basic] Port=abc is not a number", "[Active_Basic] Data2",
                           "[Active_Logging] LogFails=yes", "[Proxy] ProxyParam2"}) {
    EXPECT_NE(log.find(what), std::string::npos) << what;
  }
  EXPECT_EQ(log.find("ZZ12"), std::string::npos);  // a stored password is never logged
}

// A port outside 0-65535 (however it is written) loads as no port, a negative time-out as the
// default; each is reported as what it is.
TEST_F(SettingsTest, PortAndTimeoutOutOfRange) {
  struct Case {
    const char* port;
    const char* timeout;
    int32_t wantPort, wantTimeout;
    const char* problem;  // nullptr: none
  } cases[] = {
      {"65535", "0", 65535, 0, nullptr},
      {"0", "1", 0, 1, nullptr},
      {"65536", "5000", 0, 5000, "[Active_Basic] Port=65536 is out of range (1-65535)"},
      {"-1", "5000", 0, 5000, "[Active_Basic] Port=-1 is out of range (1-65535)"},
      {"99999999999", "5000", 0, 5000, "[Active_Basic] Port=99999999999 is out of range (1-65535)"},
      {"0x10000", "5000", 0, 5000, "[Active_Basic] Port=0x10000 is out of range (1-65535)"},
      {"1055", "-5", 1055, 5000, "[Active_Basic] Timeout=-5 is negative; 5000 is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " " + c.timeout);
    WriteIni(std::string("[Active_Basic]\r\nPort=") + c.port + "\r\nTimeout=" + c.timeout + "\r\n");
    const std::vector<std::string> problems = LoadAgentSettings(false);
    EXPECT_EQ(AgentSettings()->Port, c.wantPort);
    EXPECT_EQ(AgentSettings()->Timeout, c.wantTimeout);
    if (c.problem) {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
    } else {
      EXPECT_TRUE(problems.empty());
    }
  }
}

// A settings file that is there but cannot be read says nothing about the settings: the block
// stays as it was, and the reason names the file.
TEST_F(SettingsTest, AFileThatCannotBeReadLeavesTheBlockAlone) {
  WriteIni("[Active_Basic]\r\nPort=2000\r\nComment=loaded\r\n");
  LoadAgentSettings(false);
  EXPECT_EQ(SettingsFileError(), 0);
  fs::remove(FDir + "orvik.ini");
  LoadAgentSettings(false);
  EXPECT_EQ(SettingsFileError(), ENOENT);
  EXPECT_EQ(AgentSettings()->Port, 1055);  // a missing file loads the defaults

  WriteIni("[Active_Basic]\r\nPort=2000\r\nComment=loaded\r\n");
  LoadAgentSettings(false);
  fs::remove(FDir + "orvik.ini");
  ASSERT_TRUE(fs::create_directory(FDir + "orvik.ini"));
  std::vector<std::string> problems = LoadAgentSettings(false);
  EXPECT_EQ(SettingsFileError(), EISDIR);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "cannot read " + FDir + "orvik.ini: Is a directory");
  EXPECT_EQ(AgentSettings()->Port, 2000);
  EXPECT_EQ(AgentSettings()->Comment, "loaded");
  fs::remove(FDir + "orvik.ini");

  WriteIni("[Active_Basic]\r\nPort=3000\r\n");
  fs::resize_file(FDir + "orvik.ini", kMaxSettingsFileSize + 1);
  problems = LoadAgentSettings(false);
  EXPECT_EQ(SettingsFileError(), EFBIG);
  EXPECT_EQ(AgentSettings()->Port, 2000);
  EXPECT_NE(
      ReadFile("log.txt").find("orvik.ini: cannot read " + FDir + "orvik.ini: File too large"),
      std::string::npos);
}

// An orvik.ini saved as UTF-16 loads like an ANSI one, and a save writes it back as UTF-16 with
// the lines the save does not write as they were.
TEST_F(SettingsTest, AUtf16SettingsFileLoadsAndSavesInItsEncoding) {
  const std::string stored = EncipherStoredPassword("p\xE4ss", kDefaultPasswordKeyText);
  const std::u16string comment = u"; \u65E5\u672C\u8A9E\r\n";
  WriteIni(test::Utf16File(comment +
                           u"[Active_Basic]\r\nPort=2000\r\nComment=Caf\u00E9\r\n"
                           u"Data2=" +
                           std::u16string(stored.begin(), stored.end()) + u"\r\n"));
  EXPECT_TRUE(LoadAgentSettings(false).empty());
  EXPECT_TRUE(SettingsFileHasBasicSection());
  EXPECT_EQ(AgentSettings()->Port, 2000);
  EXPECT_EQ(AgentSettings()->Comment, "Caf\xE9");
  EXPECT_EQ(AgentSettings()->Password, "p\xE4ss");

  ChangeAgentSettings([](TAgentSettings& s) { s.Comment = "neu \x80"; });
  const std::string file = ReadFile("orvik.ini");
  EXPECT_EQ(file.rfind(test::Utf16File(comment + u"[Active_Basic]\r\nPort=2000\r\n"), 0), 0u);
  EXPECT_NE(file.find(test::Utf16File(u"Comment=neu \u20AC\r\n").substr(2)), std::string::npos);
  PublishAgentSettings(TAgentSettings());
  EXPECT_TRUE(LoadAgentSettings(false).empty());
  EXPECT_EQ(AgentSettings()->Comment, "neu \x80");
  EXPECT_EQ(AgentSettings()->Password, "p\xE4ss");
}

// Whether the file held the basic section, which tells a file the agent cannot read at all from
// one that merely lacks a key.
TEST_F(SettingsTest, TheLoadTellsWhetherTheFileHeldTheBasicSection) {
  std::string garbage(2048, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131) % 251);
  const struct {
    const char* name;
    std::string content;
    bool basic;
  } cases[] = {
      {"random bytes", garbage, false},
      {"UTF-16 without a byte-order mark",
       test::Utf16File(u"[Active_Basic]\r\nPort=2000\r\n").substr(2), false},
      {"another agent's sections", "[Basic]\r\nPort=2000\r\n", false},
      {"the section without keys", "[Active_Basic]\r\n", true},
      {"UTF-16 big-endian", test::Utf16File(u"[Active_Basic]\r\nPort=2000\r\n", true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.content);
    LoadAgentSettings(false);
    EXPECT_EQ(SettingsFileHasBasicSection(), c.basic);
    EXPECT_EQ(ReadFile("orvik.ini"), c.content);  // reading never changes the file
  }
  fs::remove(FDir + "orvik.ini");
  LoadAgentSettings(false);
  EXPECT_FALSE(SettingsFileHasBasicSection());
}

TEST_F(SettingsTest, PerfModeAndTlsProtocolDefaultsFollowTheOtherKeys) {
  struct Case {
    const char* misc;
    int perfMode;
    int ftps;
    int others;
  };
  const Case cases[] = {
      {"PerfWorkMode=1\r\n", 0, 0x2A00, 0x2A00},
      {"PerfWorkMode=2\r\n", 2, 0x2A00, 0x2A00},
      {"PerfWorkMode=2\r\nPerfWorkMode2=1\r\n", 1, 0x2A00, 0x2A00},
      {"PerfWorkMode2=300\r\n", 300 & 0xFF, 0x2A00, 0x2A00},
      {"sslProtocols=2048\r\n", 0, 2048, 2048},
      {"sslProtocols=2048\r\nsslProto_FTPS=512\r\n", 0, 512, 2048},
  };
  for (const Case& c : cases) {
    WriteIni(std::string("[Misc]\r\n") + c.misc);
    LoadAgentSettings(false);
    TAgentSettingsPtr s = AgentSettings();
    EXPECT_EQ(s->PerfWorkMode, c.perfMode) << c.misc;
    EXPECT_EQ(s->sslProto_FTPS, c.ftps) << c.misc;
    EXPECT_EQ(s->sslProto_POP3, c.others) << c.misc;
    EXPECT_EQ(s->sslProto_MWare, c.others) << c.misc;
  }
}

TEST_F(SettingsTest, KeptKeysKeepTheirValueWhenMissingOnALaterLoad) {
  WriteIni(
      "[Active_Basic]\r\nTrapListener_Port=1162\r\nPort=2000\r\nServiceNameSuffix=0\r\n"
      "[SpecTimeouts]\r\nIdleCmdInterval=20\r\n[Misc]\r\nSSHMode=0\r\nPerfCountersInterval=5\r\n");
  LoadAgentSettings(false);
  EXPECT_EQ(AgentSettings()->ServiceName, "ActiveOrvikService0");
  EXPECT_EQ(AgentSettings()->ServiceDisplayName, "Zt Active Orvik - 0");
  LoadAgentSettings(false);
  EXPECT_EQ(AgentSettings()->ServiceName, "ActiveOrvikService0");  // not suffixed twice

  WriteIni("[Active_Basic]\r\nServiceNameSuffix=-5\r\n");
  LoadAgentSettings(false);
  TAgentSettingsPtr s = AgentSettings();
  EXPECT_EQ(s->TrapListener_Port, 1162);
  EXPECT_EQ(s->IdleCmdInterval, 20);
  EXPECT_EQ(s->SSHMode, 0);
  EXPECT_EQ(s->Port, 1055);                          // not kept: default again
  EXPECT_EQ(s->PerfCountersInterval, 1350);          // not kept
  EXPECT_EQ(s->ServiceName, "ActiveOrvikService0");  // a negative suffix changes nothing

  SetSettingsLayout(ActiveSettingsLayout());
  LoadAgentSettings(false);
  EXPECT_EQ(AgentSettings()->ServiceName, "ActiveOrvikService");
}

TEST_F(SettingsTest, AgentNameOverrideReplacesTheFileValue) {
  UseFixture();
  SetAgentNameOverride("FromCommandLine");
  LoadAgentSettings(false);
  EXPECT_EQ(AgentSettings()->agentName, "FromCommandLine");
  SetAgentNameOverride("");
}

TEST_F(SettingsTest, SaveThenLoadRestoresEverySavedKey) {
  UseFixture();
  TAgentSettings w;
  w.vrHost = "127.0.0.2";
  w.agentName = "Round trip";
  w.FullAccess = true;
  w.ManagerHost = "::1";
  w.ManagerPort = 6000;
  w.Port = 1100;
  w.Timeout = 1234;
  w.Comment = "a=b; [not a section]";
  std::string every;
  for (int c = 0x20; c <= 0xFF; ++c) every.push_back(static_cast<char>(c));
  w.Password = every;  // every printable byte of the ANSI code page
  w.LogSuccess = true;
  w.LogFails = false;
  w.OkLogFile = "/var/log/orvik-ok.txt";
  w.BadLogFile = "bad.txt";
  for (size_t i = 0; i < TestFlagDefs.size(); ++i) w.Tests.*TestFlagDefs[i].Field = i % 3 == 0;
  for (size_t i = 0; i < ActionFlagDefs.size(); ++i) {
    w.Actions.*ActionFlagDefs[i].Field = i % 2 == 0;
  }
  w.PerfWorkMode = 3;
  w.CheckInternetConnection = false;
  w.AccessMethod = 1;
  w.ProxyServer = "127.0.0.3";
  w.ProxyPort = 8080;
  w.ProxyAut = true;
  w.ProxyUser = "pu";
  w.ProxyPassword = "\x80pr\xFFoxy";
  w.ProxyBypassList = {"a.lan", "b.lan"};
  PublishAgentSettings(w);
  SaveAgentSettings();

  SetSettingsLayout(ActiveSettingsLayout());  // back to defaults, then read the file
  EXPECT_TRUE(LoadAgentSettings(false).empty());
  TAgentSettingsPtr r = AgentSettings();
  EXPECT_EQ(r->vrHost, w.vrHost);
  EXPECT_EQ(r->agentName, w.agentName);
  EXPECT_EQ(r->FullAccess, w.FullAccess);
  EXPECT_EQ(r->ManagerHost, w.ManagerHost);
  EXPECT_EQ(r->ManagerPort, w.ManagerPort);
  EXPECT_EQ(r->Port, w.Port);
  EXPECT_EQ(r->Timeout, w.Timeout);
  EXPECT_EQ(r->Comment, w.Comment);
  EXPECT_EQ(r->Password, w.Password);
  EXPECT_EQ(r->LogSuccess, w.LogSuccess);
  EXPECT_EQ(r->LogFails, w.LogFails);
  EXPECT_EQ(r->OkLogFile, w.OkLogFile);
  EXPECT_EQ(r->BadLogFile, w.BadLogFile);
  for (const TTestFlagDef& d : TestFlagDefs)
    EXPECT_EQ(r->Tests.*d.Field, w.Tests.*d.Field) << d.Key;
  for (const TActionFlagDef& d : ActionFlagDefs) {
    EXPECT_EQ(r->Actions.*d.Field, w.Actions.*d.Field) << d.Key;
  }
  EXPECT_EQ(r->PerfWorkMode, w.PerfWorkMode);
  EXPECT_EQ(r->CheckInternetConnection, w.CheckInternetConnection);
  EXPECT_EQ(r->AccessMethod, w.AccessMethod);
  EXPECT_EQ(r->ProxyServer, w.ProxyServer);
  EXPECT_EQ(r->ProxyPort, w.ProxyPort);
  EXPECT_EQ(r->ProxyAut, w.ProxyAut);
  EXPECT_EQ(r->ProxyUser, w.ProxyUser);
  EXPECT_EQ(r->ProxyPassword, w.ProxyPassword);
  EXPECT_EQ(r->ProxyBypassList, w.ProxyBypassList);
  EXPECT_EQ(ReadFile("prbypass.lst"), "a.lan\r\nb.lan\r\n");

  // Keys the agent does not write keep what the file held, other programs' sections too.
  platform::TIniFile ini(FDir + "orvik.ini");
  EXPECT_EQ(r->TrapListener_Port, 1162);
  EXPECT_EQ(r->VRErrorReconnect, 60);
  EXPECT_EQ(r->sslProto_FTPS, 512);
  EXPECT_EQ(ini.ReadInteger("ActiveOrvik_MainForm", "Left", 0), 120);
  // The password is never stored in plain; the decoy has two digits per character.
  EXPECT_EQ(ReadFile("orvik.ini").find("pr\xFFoxy"), std::string::npos);
  const std::string data1 = ini.ReadString("Active_Basic", "Data1", "");
  EXPECT_EQ(data1.size(), 2 * every.size());
  EXPECT_EQ(data1.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(ini.ReadString("Proxy", "ProxyPswd", "").size(), 2 * w.ProxyPassword.size());
  SaveAgentSettings();
  EXPECT_NE(ini.ReadString("Active_Basic", "Data1", ""), data1);
}

TEST_F(SettingsTest, EmptyPasswordIsStoredAsAnEmptyValue) {
  SaveAgentSettings();
  platform::TIniFile ini(FDir + "orvik.ini");
  EXPECT_EQ(ini.ReadValue("Active_Basic", "Data2"), std::optional<std::string>(""));
  EXPECT_EQ(ini.ReadValue("Active_Basic", "Data1"), std::optional<std::string>(""));
}

TEST_F(SettingsTest, CheckModeLoadsOnlyAFileWhoseSaveStampMatchesItsTime) {
  const time_t now = ::time(nullptr) - 100;
  struct Case {
    const char* what;
    std::string data3;  // empty: no Data3 key
    time_t fileTime;
    bool loads;
  };
  const Case cases[] = {
      {"matching stamp", Stamp(now), now, true},
      {"one second away", Stamp(now), now + 1, true},
      {"two seconds away", Stamp(now), now + 2, false},
      {"two seconds before", Stamp(now), now - 2, false},
      {"no stamp", "", now, false},
      {"stamp not a date", "99999999999999", now, false},
  };
  for (const Case& c : cases) {
    SetSettingsLayout(ActiveSettingsLayout());
    std::string ini = "[Active_Basic]\r\nPort=1999\r\n";
    if (!c.data3.empty()) ini += "Data3=" + c.data3 + "\r\n";
    WriteIni(ini);
    SetFileTime(c.fileTime);
    LoadAgentSettings(true);
    EXPECT_EQ(AgentSettings()->Port, c.loads ? 1999 : 1055) << c.what;
    // The file time is recorded even when the load is skipped.
    EXPECT_EQ(SettingsFileTime(), CurrentSettingsFileTime()) << c.what;
    EXPECT_NE(SettingsFileTime(), 0.0) << c.what;
  }

  // A file the agent saved itself passes the check.
  SetSettingsLayout(ActiveSettingsLayout());
  ChangeAgentSettings([](TAgentSettings& s) { s.Port = 1777; });
  SetSettingsLayout(ActiveSettingsLayout());
  LoadAgentSettings(true);
  EXPECT_EQ(AgentSettings()->Port, 1777);

  // A missing file is skipped by the check and records time 0.
  fs::remove(FDir + "orvik.ini");
  LoadAgentSettings(true);
  EXPECT_EQ(AgentSettings()->Port, 1777);
  EXPECT_EQ(SettingsFileTime(), 0.0);
}

TEST_F(SettingsTest, MissingBypassListKeepsTheListAndItsSaveFailureIsLogged) {
  PublishAgentSettings([] {
    TAgentSettings s;
    s.ProxyBypassList = {"kept"};
    return s;
  }());
  LoadAgentSettings(false);
  EXPECT_EQ(AgentSettings()->ProxyBypassList, std::vector<std::string>{"kept"});

  // A folder in place of the list makes its save fail; the settings file is saved all the same.
  fs::create_directory(FDir + "prbypass.lst");
  ChangeAgentSettings([](TAgentSettings& s) { s.Port = 1444; });
  EXPECT_EQ(platform::TIniFile(FDir + "orvik.ini").ReadInteger("Active_Basic", "Port", 0), 1444);
  EXPECT_NE(ReadFile("log.txt").find("Error: cannot save file \"prbypass.lst\""),
            std::string::npos);
}

TEST_F(SettingsTest, ChangeWithAValueTheFileCannotHoldIsRejectedWhole) {
  ChangeAgentSettings([](TAgentSettings& s) { s.Comment = "before"; });
  EXPECT_THROW(ChangeAgentSettings([](TAgentSettings& s) {
                 s.Port = 2222;
                 s.Comment = "x\r[Active_Basic]\rvrHost=elsewhere";
               }),
               platform::EIniFileException);
  EXPECT_EQ(AgentSettings()->Comment, "before");
  EXPECT_EQ(AgentSettings()->Port, 1055);
  LoadAgentSettings(false);
  EXPECT_EQ(AgentSettings()->vrHost, "");
  EXPECT_EQ(AgentSettings()->Comment, "before");
}

// A save that cannot write the settings file publishes nothing and writes no bypass list either:
// the folder is left as it was.
TEST_F(SettingsTest, UnwritableFileFailsTheSaveAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    rlim_t fileSizeLimit;  // RLIM_INFINITY, or a limit that leaves no room for the new file
  } cases[] = {
      // A folder cannot be replaced by the file.
      {"settings file is a folder",
       [](const std::string& d) { fs::create_directory(d + "orvik.ini"); }, RLIM_INFINITY},
      {"settings file holds bytes of value zero",
       [](const std::string& d) {
         std::ofstream(d + "orvik.ini", std::ios::binary) << std::string("[Basic]\0\r\n", 10);
       },
       RLIM_INFINITY},
      {"no room for the new file", [](const std::string&) {}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = FDir + c.name + "/";
    fs::create_directory(dir);
    SetProgramFolder(dir);
    PublishAgentSettings(TAgentSettings());
    c.spoil(dir);
    const std::map<std::string, std::string> spoilt = Folder(dir);
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &before);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = c.fileSizeLimit;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_THROW(ChangeAgentSettings([](TAgentSettings& s) {
                   s.Comment = "changed";
                   s.ProxyBypassList = {"new.lan"};
                 }),
                 platform::EIniFileException);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(AgentSettings()->Comment, "");
    EXPECT_EQ(Folder(dir), spoilt);
  }
}

TEST_F(SettingsTest, FlagByKeyReadsTheCurrentBlock) {
  TAgentSettings s;
  s.Tests.UNC = false;
  s.Tests.FolderSize = true;
  s.Actions.StopService = true;
  s.Actions.ExternalCmd = false;
  PublishAgentSettings(s);
  EXPECT_FALSE(AgentFlagByKey(false, "UNC"));
  EXPECT_TRUE(AgentFlagByKey(false, "FolderSize"));
  EXPECT_TRUE(AgentFlagByKey(true, "StopService"));
  EXPECT_FALSE(AgentFlagByKey(true, "ExternalCmd"));
  // Keys are looked up in their own section only, and unknown keys are off.
  EXPECT_FALSE(AgentFlagByKey(true, "FolderSize"));
  EXPECT_FALSE(AgentFlagByKey(false, "StopService"));
  EXPECT_FALSE(AgentFlagByKey(false, "Folder Size"));
  s.Tests.UNC = true;
  PublishAgentSettings(s);
  EXPECT_TRUE(AgentFlagByKey(false, "UNC"));
}

TEST_F(SettingsTest, ReadersSeeWholeBlocksWhileChangesArePublished) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        TAgentSettingsPtr s = AgentSettings();
        if (s->Comment != s->vrHost) ++torn;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    TAgentSettings s = *AgentSettings();
    s.Comment = s.vrHost = std::string(static_cast<size_t>(i % 50), 'x') + std::to_string(i);
    PublishAgentSettings(std::move(s));
  }
  for (int i = 0; i < 20; ++i) {
    ChangeAgentSettings([i](TAgentSettings& s) { s.Comment = s.vrHost = "c" + std::to_string(i); });
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  LoadAgentSettings(false);
  EXPECT_EQ(AgentSettings()->vrHost, "c19");
}

TEST(SettingsTablesTest, FlagTablesAreCompleteAndConsistent) {
  std::set<int> positions;
  std::set<std::string> keys;
  for (const TTestFlagDef& d : TestFlagDefs) {
    if (d.InfoPosition != 0) positions.insert(d.InfoPosition);
    keys.insert(d.Key);
    EXPECT_EQ(FindTestFlagByDisplayName(d.DisplayName), &d);
  }
  EXPECT_EQ(keys.size(), TestFlagDefs.size());
  EXPECT_EQ(positions.size(), 94u);  // 1..94 each once; "Script" and "Comppare Folders" unlisted
  EXPECT_EQ(*positions.begin(), 1);
  EXPECT_EQ(*positions.rbegin(), 94);
  EXPECT_EQ(FindTestFlagByDisplayName("Comppare Folders")->Field, &TTestFlags::CompFolders);
  EXPECT_EQ(FindTestFlagByDisplayName("Compare Folders"), nullptr);
  EXPECT_EQ(FindTestFlagByDisplayName("ping"), nullptr);
  std::set<int> actionPositions;
  for (const TActionFlagDef& d : ActionFlagDefs) actionPositions.insert(d.InfoPosition);
  EXPECT_EQ(actionPositions.size(), 15u);
  EXPECT_EQ(FindActionFlagByDisplayName("SNMP Trap")->Field, &TActionFlags::SNMPTrap);
  EXPECT_EQ(FindTestFlagByDisplayName("SNMP Trap test")->Field, &TTestFlags::SNMPTrap);
}

}  // namespace
}  // namespace orvik
