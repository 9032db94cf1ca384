// Performance counters, processes and processor usage of this machine through the active agent,
// read directly and through the counter probe program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "peer/peer_server.h"
#include "support/active_agent_test.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Perf!1";
const char* const kAgent = "e2e-perf";

// "200" and a number from low to high.
::testing::AssertionResult NumberReply(const std::string& reply, double low, double high) {
  if (reply.rfind("200\n", 0) != 0) return ::testing::AssertionFailure() << reply;
  const std::string text = reply.substr(4);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return ::testing::AssertionFailure() << reply;
  }
  return ::testing::AssertionSuccess();
}

// This test program's name: longer than the 15 characters the kernel keeps.
std::string SelfName() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "";
  std::string name = self;
  return name.substr(name.rfind('/') + 1);
}

class HostPerfE2E : public test::ActiveAgentTest {
 protected:
  void Start(const std::string& misc) { StartAgent(kAgent, kPassword, "[Misc]\r\n" + misc); }
};

TEST_F(HostPerfE2E, CountersProcessesAndProcessorOfThisMachine) {
  ASSERT_NO_FATAL_FAILURE(Start("PerfCountersInterval=200\r\n"));
  EXPECT_TRUE(NumberReply(RunTest(1, "TEST-PerfCounter", "\\Processor(_Total)\\% Processor Time\n"),
                          0, 100));
  EXPECT_TRUE(NumberReply(RunTest(2, "TEST-PerfCounter", "\\Memory\\Available MBytes\n"), 1, 1e9));
  EXPECT_EQ(RunTest(3, "TEST-PerfCounter", "\\Memory\\Nothing\n"),
            "301\nError: Unable to find the specified counter on the computer.");

  const std::string self = SelfName();
  ASSERT_GT(self.size(), 15u);
  EXPECT_TRUE(NumberReply(RunTest(4, "TEST-Process", "\n" + self + "\n"), 1, 64));
  EXPECT_EQ(RunTest(5, "TEST-Process", "\nno-such-process-name\n"), "200\n0");
  EXPECT_TRUE(NumberReply(RunTest(6, "TEST-CPU", "\nWindows\n"), 0, 100));
  EXPECT_EQ(RunTest(7, "TEST-CPU", "fs1\nNetware\n"), "301\nCannot initialize Novell API");

  ASSERT_TRUE(server->Send("guisrequest\n5\n6\nGetProcessesList\n\n"));
  auto list = server->WaitMessage(
      [](const std::string& m) { return m.rfind("GUISReply\n5\n6\n", 0) == 0; }, 20s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->text.rfind("GUISReply\n5\n6\n200\n", 0), 0u) << list->text;
  EXPECT_NE(list->text.find(self + "%0D%0A"), std::string::npos);
  EXPECT_NE(list->text.find("orvik_active%0D%0A"), std::string::npos);
}

TEST_F(HostPerfE2E, ProbeModeReadsThroughCtrprobe) {
  // The probe program lives in the agent's program folder.
  ASSERT_EQ(symlink((std::string(ORVIK_BIN_DIR) + "/ctrprobe").c_str(),
                    agent.Folder().File("ctrprobe").c_str()),
            0);
  ASSERT_NO_FATAL_FAILURE(Start("PerfWorkMode2=3\r\n"));
  EXPECT_TRUE(NumberReply(RunTest(1, "TEST-PerfCounter", "\\Processor(_Total)\\% Processor Time\n"),
                          0, 100));
  EXPECT_EQ(RunTest(2, "TEST-PerfCounter", "\\Memory\\Nothing\n"), "301\n");
  EXPECT_EQ(RunTest(3, "TEST-PerfCounter", "\\Memory\\\"Available\" MBytes\n"),
            "301\nError: the counter path holds quotes or control characters");
}

}  // namespace
