// In sanitizer builds the agents run the leak checker's check as they end, and a report it
// writes fails the test that started the agent, whatever the test makes of the exit status.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/passive_agent_test.h"

// The leak checker's entry point, present only in the sanitizer builds.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace orvik {
namespace {

class LeakCheckE2eTest : public test::PassiveAgentTest {};

// Told not to take what static variables point to as reachable, the checker finds leaks in any
// agent (the objects the agent keeps for its whole life), which stands in for a real leak.
TEST_F(LeakCheckE2eTest, AReportAtTheAgentsEndFailsTheTest) {
  if (__lsan_do_leak_check == nullptr) GTEST_SKIP() << "a build without the leak checker";
  const char* options = std::getenv("LSAN_OPTIONS");
  StartAgent({.Env = {{"LSAN_OPTIONS",
                       std::string(options != nullptr ? options : "") + ":use_globals=0"}}});
  ::testing::TestPartResultArray failures;
  int status;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    status = agent.Stop(SIGTERM, std::chrono::seconds(60));
  }
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(failures.size(), 1) << agent.Output();
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("orvik reported \"ERROR: LeakSanitizer\""), std::string::npos) << message;
}

}  // namespace
}  // namespace orvik
