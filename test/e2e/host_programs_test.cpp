// The active agent runs shell scripts, external programs and active scripts for the server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "peer/peer_server.h"
#include "support/active_agent_test.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Scripts!1";
const char* const kAgent = "e2e-scripts";

class HostProgramsE2E : public test::ActiveAgentTest {
 protected:
  void SetUp() override {
    StartAgent(kAgent, kPassword,
               "[Active_EnabledTests]\r\nShellScript=1\r\nScript=1\r\nExternal=1\r\n");
  }
};

TEST_F(HostProgramsE2E, ShellScriptExternalProgramAndActiveScript) {
  EXPECT_EQ(
      (RunTest(1, "TEST-ShellScript",
               "cmd /c %script% %params%\necho first line%0D%0Aecho scriptres:warning:$1%0D%0A"
               "echo last\nslow\n10\n1\n")),
      "200\nscriptres:warning:slow\nfirst line");
  EXPECT_EQ((RunTest(2, "TEST-ExternalPrg", "/bin/sh -c \"exit 4\"\n\n0\n10000\n")), "200\n4");
  EXPECT_EQ((RunTest(3, "TEST-Script",
                     "function performtest() {%0D%0A  return 6 * 7;%0D%0A}\n"
                     "JScript\n10000\n")),
            "200\n42");
  EXPECT_EQ((RunTest(4, "TEST-Script", "function performtest(){}\nJScript\nx\n")),
            "501\nWrong timeout value");

  // The script's file went to a temporary folder of the agent's own, which goes with the agent.
  const int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(EntriesIn(agent.TempFolder()), 0u);
}

}  // namespace
