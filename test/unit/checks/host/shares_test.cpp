#include "checks/host/shares.h"

#include <fstream>
#include <sstream>

#include "common/system_helpers.h"
#include "host_fixture.h"
#include "platform/win32_errors.h"
#include "support/shell_word.h"

namespace orvik {
namespace {

using test::HostFixture;

class SharesTest : public HostFixture {};

TEST_F(SharesTest, ConnectShareRetriesTheShareAndReconnectsOnlyWhenAsked) {
  Dir("pub");
  Install("[Shares]\r\npub=" + Root() + "/pub\r\n");
  // A missing folder below the share is tried again one level up, once.
  EXPECT_EQ(ConnectShare(u"localhost\\pub\\missing\\deeper", u"alice", u"", false),
            platform::ERROR_NO_NET_OR_BAD_PATH);
  EXPECT_EQ(ConnectShare(u"localhost\\pub\\missing", u"alice", u"", false), 0u);
  // The machine alone has no shorter form: its code stands.
  EXPECT_EQ(ConnectShare(u"\\\\otherhost", u"alice", u"", false), platform::ERROR_BAD_NETPATH);
  // Another account holds the share: the conflict stands without the reconnect flag...
  EXPECT_EQ(ConnectShare(u"\\\\localhost\\pub", u"bob", u"", false),
            platform::ERROR_SESSION_CREDENTIAL_CONFLICT);
  // ...and with it the old connection goes.
  EXPECT_EQ(ConnectShare(u"\\\\localhost\\pub", u"bob", u"", true), 0u);
  EXPECT_EQ(ConnectShare(u"\\\\localhost\\pub", u"alice", u"", false),
            platform::ERROR_SESSION_CREDENTIAL_CONFLICT);
}

class RegTest : public HostFixture {
 protected:
  void SetUp() override {
    std::string longBlob = "hex:";
    for (int i = 0; i < 1025; ++i) longBlob += i == 0 ? "00" : ",00";
    Dir("reg");
    data_.Write("reg/local.reg",
                "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Acme]\r\n"
                "\"Str\"=\"hello\"\r\n\"Exp\"=hex(2):25,54,4d,50,25,00\r\n"
                "\"Num\"=dword:ffffffff\r\n\"Bin\"=hex:41,00,42\r\n"
                "\"Multi\"=hex(7):61,00,00\r\n\"Lines\"=hex(1):61,0d,0a,62,00\r\n"
                "\"Long\"=" +
                    longBlob +
                    "\r\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Acme]\r\n\"Str\"=\"wow\"\r\n");
    data_.Write("reg/db1.reg",
                "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Acme]\r\n\"Str\"=\"remote\"\r\n");
    Install("[Registry]\r\nFolder=" + Root() + "/reg\r\n[RegistryHosts]\r\ndb1=db1.reg\r\n");
  }
  std::string Run(const std::string& computer, const std::string& root, const std::string& value,
                  const std::string& view = "1", const std::string& key = "Software\\Acme") {
    std::string reply;
    TTestHostRec host;
    HandleReg(reply, computer + "\n" + root + "\n" + key + "\n" + value + "\n" + view + "\n", host);
    return reply;
  }
};

TEST_F(RegTest, AnswersTypesViewsAndMachines) {
  const std::string hklm = "2147483650";
  struct {
    std::string computer, root, value, view, key, reply;
  } cases[] = {
      {"", hklm, "Str", "1", "Software\\Acme", "200\n1\nhello"},
      {"localhost", hklm, "Exp", "1", "Software\\Acme", "200\n2\n%TMP%"},
      {"", hklm, "Num", "1", "Software\\Acme", "200\n3\n-1"},
      {"", hklm, "Bin", "1", "Software\\Acme", std::string("200\n4\nA\0B", 9)},
      {"", hklm, "Lines", "1", "Software\\Acme", "200\n1\na%0D%0Ab"},
      {"", hklm, "Absent", "1", "Software\\Acme", "200\n0\n"},
      {"", hklm, "Multi", "1", "Software\\Acme", "301\nUnknown data type"},
      {"", hklm, "Long", "1", "Software\\Acme", "301\nInvalid data type for 'Long'"},
      {"", hklm, "Str", "0", "Software\\Acme", "200\n1\nwow"},
      {"", hklm, "Str", "1", "Software\\Nothing", "301\nCannot open registry key"},
      // Only the low 32 bits of the root number count.
      {"", "6442450946", "Str", "1", "Software\\Acme", "200\n1\nhello"},
      {"db1", hklm, "Str", "1", "Software\\Acme", "200\n1\nremote"},
      {"\\\\elsewhere", hklm, "Str", "1", "Software\\Acme", "301\nCannot connect to \\\\elsewhere"},
      {"elsewhere", hklm, "Str", "1", "Software\\Acme", "301\nCannot connect to \\\\elsewhere"},
      {"", "abc", "Str", "1", "Software\\Acme", "501\nWrong parameter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.computer, c.root, c.value, c.view, c.key), c.reply)
        << c.computer << " " << c.value << " " << c.view;
  }
  SetFlag(&TTestFlags::Registry, false);
  EXPECT_EQ(Run("", hklm, "Str"), "600\noperation is not allowed");
}

TEST_F(RegTest, KeyProbeTellsAMissingKeyFromAnUnreachableMachine) {
  const uint32_t hklm = 0x80000002u;
  struct {
    std::string computer, key;
    bool exists;
    std::string error;
  } cases[] = {
      {"", "Software\\Acme", true, ""},
      {"db1", "Software\\Acme", true, ""},
      {"localhost", "Software\\Nothing", false, ""},
      {"elsewhere", "Software\\Acme", false, "Cannot connect to \\\\elsewhere"},
  };
  for (const auto& c : cases) {
    std::string error = "stale";
    EXPECT_EQ(HostRegistryKeyExists(c.computer, hklm, c.key, true, error), c.exists) << c.key;
    EXPECT_EQ(error, c.error) << c.computer << " " << c.key;
  }
}

TEST_F(RegTest, HostRecordNamesTheComputerAndTheConnectingUser) {
  std::string reply;
  TTestHostRec host;
  host.FUser = "stale";
  HandleReg(reply, "127.0.0.1\n2147483650\nSoftware\\Acme\nStr\n1\nalice\npw\n\n\n0\n", host);
  EXPECT_EQ(reply, "200\n1\nhello");
  EXPECT_EQ(host.FUser, "alice");
  EXPECT_EQ(host.FPswd, "pw");
  EXPECT_EQ(host.NewIP, 0x7F000001u);
  EXPECT_TRUE(host.hostOk);
}

class PowerTest : public HostFixture {
 protected:
  void SetUp() override {
    // A stand-in for the power commands that writes its arguments, one a line.
    script_ =
        data_.Write("record.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.out\"\n");
    chmod(script_.c_str(), 0755);
    // The agent splits the commands into words itself: the path is one in its quoting.
    const std::string program = test::CommandLineWord(script_);
    Install("[Power]\r\nReboot=" + program +
            " reboot now\r\nPowerOff=\r\nForce=--force\r\n"
            "Remote=" +
            program + " -m {machine} \"-c {message}\" -t {timeout} -r {reboot} -f {force}\r\n");
  }
  std::string Recorded() {
    std::ifstream in(script_ + ".out");
    std::stringstream text;
    text << in.rdbuf();
    unlink((script_ + ".out").c_str());
    return text.str();
  }
  std::string script_;
};

TEST_F(PowerTest, RunsTheConfiguredCommandsWithoutAShell) {
  std::string error;
  EXPECT_TRUE(ShutdownLocal(0x101, true, error)) << error;  // the low byte is the kind
  EXPECT_EQ(Recorded(), "reboot\nnow\n--force\n");
  EXPECT_TRUE(ShutdownLocal(1, false, error));
  EXPECT_EQ(Recorded(), "reboot\nnow\n");

  struct {
    int kind;
    uint32_t code;
  } failures[] = {{0, platform::ERROR_NOT_SUPPORTED},
                  {3, platform::ERROR_NOT_SUPPORTED},  // configured empty
                  {4, platform::ERROR_INVALID_PARAMETER}};
  for (const auto& f : failures) {
    EXPECT_FALSE(ShutdownLocal(f.kind, false, error)) << f.kind;
    EXPECT_EQ(error, GetSysErrorTextA(f.code)) << f.kind;
  }

  EXPECT_TRUE(ShutdownRemote("\\\\db1", "going down; $(reboot) `now`", 30, true, false, error))
      << error;
  EXPECT_EQ(Recorded(), "-m\ndb1\n-c going down; $(reboot) `now`\n-t\n30\n-r\n1\n-f\n0\n");
}

TEST_F(HostFixture, RemoteShutdownWithoutATemplateIsRefused) {
  Install();
  std::string error;
  EXPECT_FALSE(ShutdownRemote("db1", "", 0, false, false, error));
  EXPECT_EQ(error, "Platform is not Windows NT");
}

TEST(Privileges, OnlyTheShutdownPrivilegesExistAndOnlyHere) {
  EXPECT_FALSE(EnablePrivilege("", "SeDebugPrivilege", true));
  EXPECT_FALSE(EnablePrivilege("elsewhere", "SeShutdownPrivilege", true));
  // Switching off always succeeds; switching on needs the capability to be permitted.
  EXPECT_TRUE(EnablePrivilege("", "SeShutdownPrivilege", false));
  if (geteuid() == 0) {
    EXPECT_TRUE(EnablePrivilege("localhost", "SeShutdownPrivilege", true));
  }
}

}  // namespace
}  // namespace orvik
