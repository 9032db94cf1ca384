#include "platform/os_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace orvik::platform {
namespace {

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"prog", {"prog"}},
      {"  prog  a   b ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" /s", {"C:\\Program Files\\x.exe", "/s"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\b", {"p", "a\\\\b"}},                // backslashes before no quote stand
      {"p a\\\"b", {"p", "a\"b"}},                  // 2n+1 backslashes: literal quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},         // 2n backslashes: n, then the quote closes
      {"p \"a\"\"b\"", {"p", "a\"b"}},              // "" inside quotes
      {"p \"\"", {"p", ""}},                        // an empty quoted argument
      {"p x;rm -rf /", {"p", "x;rm", "-rf", "/"}},  // no shell meaning
      {"p\tq", {"p", "q"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(SpawnProcess, ExitCodesTimeOutsAndSignals) {
  pid_t pid = 0;
  ASSERT_EQ(SpawnProcess({"/bin/sh", "-c", "exit 3"}, {}, pid), 0);
  int exitCode = -1;
  ASSERT_EQ(WaitProcess(pid, 30000, exitCode), 0);
  EXPECT_EQ(exitCode, 3);

  ASSERT_EQ(SpawnProcess({"sleep", "30"}, {}, pid), 0);  // found through PATH
  EXPECT_EQ(WaitProcess(pid, 50, exitCode), ETIMEDOUT);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(WaitProcess(pid, 30000, exitCode), 0);
  EXPECT_EQ(exitCode, 128 + SIGKILL);

  EXPECT_EQ(SpawnProcess({"/nonexistent/program"}, {}, pid), ENOENT);
  EXPECT_EQ(SpawnProcess({}, {}, pid), ENOENT);
}

TEST(SpawnProcess, PassesNoDescriptorOn) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  pid_t pid = 0;
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(SpawnProcess({"/bin/sh", "-c", probe}, {}, pid), 0);
  int exitCode = -1;
  ASSERT_EQ(WaitProcess(pid, 30000, exitCode), 0);
  EXPECT_EQ(exitCode, 1) << "descriptor " << fd << " reached the child";
  close(fd);
}

}  // namespace
}  // namespace orvik::platform
