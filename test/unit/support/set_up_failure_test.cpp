// The test programs' main: a set-up that keeps tests from running, by failing or by skipping,
// fails those tests and the program, so that CTest counts them neither passed nor skipped. The
// program runs itself with a set-up of each kind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/proc.h"

namespace orvik {
namespace {

// Which set-up the program started by the test below has: "global-fails", "global-skips",
// "suite-fails" or "none".
constexpr char kSetUp[] = "ORVIK_TEST_SET_UP";

std::string SetUpKind() {
  const char* kind = std::getenv(kSetUp);
  return kind != nullptr ? kind : "";
}

class TGlobalSetUp : public ::testing::Environment {
 public:
  void SetUp() override {
    if (SetUpKind() == "global-fails") FAIL() << "the global set-up fails";
    if (SetUpKind() == "global-skips") GTEST_SKIP() << "the global set-up skips";
  }
};

class TSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (SetUpKind() == "suite-fails") FAIL() << "the suite's set-up fails";
  }
};

class TWouldPass : public TSuite {
 public:
  void TestBody() override {}
};

// Registered only in the program that the test below starts.
const bool setUpRegistered = [] {
  if (SetUpKind().empty()) return false;
  ::testing::AddGlobalTestEnvironment(new TGlobalSetUp);
  ::testing::RegisterTest("SetUp", "WouldPass", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> TSuite* { return new TWouldPass; });
  return true;
}();

TEST(TestMain, ASetUpThatKeepsTheTestsFromRunningFailsThem) {
  struct Case {
    const char* kind;
    int exitCode;
    const char* line;  // a line of the output
  };
  const Case cases[] = {
      {"none", 0, "[       OK ] SetUp.WouldPass"},
      {"global-fails", 1, "[  FAILED  ] SetUp.WouldPass: not run, the global set-up failed"},
      {"global-skips", 1, "[  FAILED  ] SetUp.WouldPass: not run, the global set-up skipped"},
      {"suite-fails", 1, "[  FAILED  ] SetUp.WouldPass: not run, its suite's set-up failed"},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    test::ChildProcess program;
    test::ChildOptions options;
    options.Env[kSetUp] = c.kind;
    ASSERT_TRUE(program.Start({self, "--gtest_filter=SetUp.*"}, options)) << program.Error();
    const int status = program.Wait(std::chrono::seconds(60));
    const std::string output = program.Output();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ":\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << output;
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    // CTest takes this mark for a deliberate skip.
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace orvik
