// The host platform tests through the active agent: the registry test on a registry file, drive
// space of a mapped drive, and a folder listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "peer/peer_server.h"
#include "support/active_agent_test.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Host!1";
const char* const kAgent = "e2e-host";
// SHA-256 of "pass-word".
const char* const kVaultHash = "5EBA94DE7CE67CF9FD0D84EE54E239E39D9B3426990674F8F4760419CD440ED9";

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

class HostPlatformE2E : public test::ActiveAgentTest {
 protected:
  void SetUp() override {
    data.Write("report.txt", "twelve bytes");
    mkdir(data.File("logs").c_str(), 0755);
    data.Write("local.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Acme]\r\n\"Level\"=dword:0000002a\r\n");
    // "pass-word" hashed, in upper case: the check text compares without regard to case.
    StartAgent(kAgent, kPassword,
               "[Drives]\r\nD=" + data.Path() + "\r\n[Registry]\r\nFolder=" + data.Path() +
                   "\r\n[Active_EnabledTests]\r\nTextLog=1\r\n[Shares]\r\nvault=" + vault.Path() +
                   ";keeper:" + kVaultHash + "\r\n");
  }

  TempDir data{"orvik-e2e-host"};
  TempDir vault{"orvik-e2e-vault"};
};

TEST_F(HostPlatformE2E, AnswersRegistryDriveSpaceAndFolderListing) {
  EXPECT_EQ(RunTest(11, "TEST-Reg", "\n2147483650\nSoftware\\Acme\nLevel\n1\n"), "200\n3\n42");
  EXPECT_EQ(RunTest(12, "TEST-Reg", "\n2147483650\nSoftware\\Acme\nAbsent\n1\n"), "200\n0\n");
  EXPECT_EQ(RunTest(15, "TEST-Reg", "\n2147483650\nSoftware\\Other\nLevel\n1\n"),
            "301\nCannot open registry key");
  EXPECT_EQ(RunTest(13, "TEST-Reg", "\nabc\nx\ny\n1\n"), "501\nWrong parameter");

  std::string space = RunTest(14, "TEST-DiskSpace2", "\n\n\n1\n0\n0\n0\n1\nD:\n");
  EXPECT_TRUE(StartsWith(space, "200\n")) << space;
  EXPECT_NE(space.find("\n1\nD:\n"), std::string::npos) << space;
  // "." is this machine through WMI's local provider, which knows the same drives; another
  // machine gets WMI's own text.
  space = RunTest(16, "TEST-DiskSpace2", ".\nadmin\npw\n1\n0\n0\n0\n1\nD:\n");
  EXPECT_TRUE(StartsWith(space, "200\n")) << space;
  EXPECT_NE(space.find("\n1\nD:\n"), std::string::npos) << space;
  EXPECT_EQ(RunTest(18, "TEST-DiskSpace2", ".\nadmin\npw\n1\n0\n0\n0\n1\nC:\n"), "301\nno disk");
  EXPECT_EQ(RunTest(17, "TEST-DiskSpace2", "far-away\nadmin\npw\n1\n1\n0\n0\n0\n"),
            "301\nError: Remote WMI is not available on this platform");

  ASSERT_TRUE(server->Send("guisrequest\n5\n6\nGetFilesList\nD:\\\n*.txt\n1\n1\n0\n0\n1\n0\n0\n"));
  auto list = server->WaitMessage(
      [](const std::string& m) { return StartsWith(m, "GUISReply\n5\n6\n"); }, 20s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->text, "GUISReply\n5\n6\n200\nD:\\\n2\n3\nlogs\n16\n0\nreport.txt\n32\n12\n\n\r");
}

TEST_F(HostPlatformE2E, AnswersFileHashTextLogAndFolderComparison) {
  data.Write("nine.txt", "123456789");
  EXPECT_EQ(RunTest(21, "TEST-FileHash", "D:\\nine.txt\n0\n0\n"), "200\n873187033");
  EXPECT_EQ(RunTest(22, "TEST-FileHash", "D:\\nine.txt\n2\n0\n"),
            "200\n15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225");

  // The text log: the first run fixes the start, the second finds the appended line.
  data.Write("app.log", "start\n");
  const std::string filter = "\n0\nerror\n0\n0\n0\n0\n";
  std::string first = RunTest(23, "TEST-TextLog2", "D:\\app.log\n0\n0\n0" + filter);
  ASSERT_TRUE(StartsWith(first, "200\n0\n\n0\n5\n6\n")) << first;
  std::vector<std::string> lines;
  for (size_t pos = 0, end; (end = first.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(first.substr(pos, end - pos));
  }
  ASSERT_GE(lines.size(), 7u);
  {
    std::ofstream out(data.File("app.log"), std::ios::app);
    out << "an error line\n";
  }
  std::string second = RunTest(
      24, "TEST-TextLog2", "D:\\app.log\n" + lines[4] + "\n" + lines[5] + "\n" + lines[6] + filter);
  EXPECT_TRUE(StartsWith(second, "200\n9\nan error line\n0\n20\n20\n")) << second;

  mkdir(data.File("copy").c_str(), 0755);
  data.Write("copy/report.txt", "twelve bytez");
  std::string diff = RunTest(26, "TEST-CompFolders", "D:\\\nD:\\copy\n*.txt\n0\n2\n10\n0\n1\n");
  EXPECT_EQ(diff.substr(diff.rfind('\n')), "\nreport.txt") << diff;
}

// A share open to one account serves that account once the test's connect-as block has
// connected it, by any local name of the machine; without the account it is not found.
TEST_F(HostPlatformE2E, AccountShareServesTheConnectedAccount) {
  // First without the right password: nothing is connected, so the share is not there.
  EXPECT_EQ(RunTest(30, "TEST-UNC", "\\\\localhost\\vault\nkeeper\nwrong\n\n\n0\n"),
            "301\nThe network path was not found.");
  const std::string account = "\nkeeper\npass-word\n\n\n0\n";
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string path = "\\\\" + host + "\\vault";
    std::string reply = RunTest(31, "TEST-UNC", path + account);
    EXPECT_TRUE(StartsWith(reply, "200\n")) << host << ": " << reply;
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 4) << reply;
  }
}

}  // namespace
