// The test helpers' clean-up of the programs a test starts: a ChildProcess ends, when it goes,
// what its child left running, and the mark by which those programs are found reaches only the
// programs of this run of the test program, not those an earlier program with the same process
// id left behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/proc.h"

extern char** environ;

namespace orvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A process the test did not start itself, held by a descriptor of its own (so that an id that
// went back to the system is never taken for it) and killed when the object goes, so that a
// failed expectation leaves nothing running either.
class TWatched {
 public:
  explicit TWatched(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~TWatched() {
    if (fd_ < 0) return;
    syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    close(fd_);
  }
  TWatched(const TWatched&) = delete;
  TWatched& operator=(const TWatched&) = delete;

  bool Held() const { return fd_ >= 0; }
  // Whether the process has ended, within timeout. A process that was killed ends a moment
  // after the signal: the bound is only for a busy machine.
  bool Ended(milliseconds timeout = seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

 private:
  int fd_;
};

// The numbers of the first line of the child's output that matches pattern (each group one
// number), once it has appeared; empty when none appears within 10 s.
std::vector<pid_t> NumbersInOutput(test::ChildProcess& child, const std::string& pattern) {
  const std::regex re(pattern);
  std::smatch m;
  std::string out;
  if (!test::WaitUntil(
          [&] {
            out = child.Output();
            return std::regex_search(out, m, re);
          },
          seconds(10))) {
    return {};
  }
  std::vector<pid_t> numbers;
  for (std::size_t i = 1; i < m.size(); ++i) {
    numbers.push_back(static_cast<pid_t>(std::stol(m[i].str())));
  }
  return numbers;
}

// A background process that leaves the child's session, ignores SIGTERM and lets go of the
// output, so that only the clean-up by the mark can end it; it reports its id first.
constexpr char kLeftBehind[] =
    "setsid /bin/sh -c 'trap \"\" TERM; echo \"left $$.\"; exec sleep 1000 >/dev/null 2>&1' & ";

TEST(ChildProcess, WhenItGoesWhatItsChildLeftRunningIsEnded) {
  struct Case {
    const char* what;
    const char* script;
  };
  for (const Case& c :
       {Case{"the child still runs", "wait"}, Case{"the child has ended", "exit 0"}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TWatched> left;
    {
      test::ChildProcess child;
      ASSERT_TRUE(child.Start({"/bin/sh", "-c", std::string(kLeftBehind) + c.script}))
          << child.Error();
      const std::vector<pid_t> pid = NumbersInOutput(child, "left ([0-9]+)\\.");
      ASSERT_EQ(pid.size(), 1u) << child.Output();
      left = std::make_unique<TWatched>(pid[0]);
      ASSERT_TRUE(left->Held());
      if (std::string(c.script) == "exit 0") {
        ASSERT_NE(child.Wait(seconds(10)), -1);
      }
      ASSERT_FALSE(left->Ended(milliseconds(0)));
    }
    EXPECT_TRUE(left->Ended()) << "the process the child left still runs";
  }
}

// A later run of a program whose process id an earlier one had: driven step by step through its
// standard input by the test below, it makes its owners of programs, lets them go and ends in
// std::terminate, while the test checks the programs that carry the earlier one's marks.
constexpr char kLaterRun[] = "ORVIK_TEST_LATER_RUN";
constexpr int kTerminated = 3;  // the later run's exit code once its terminate handlers ran

void Next(const std::string& done) {
  std::cout << done << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

void LaterRun() {
  // Installed before the helpers' own handler, which runs it once it has ended the marked
  // programs: an exit code to check and no core file.
  std::set_terminate([] { std::_Exit(kTerminated); });
  Next("ready");
  {
    test::ChildProcess child;
    child.Start({"true"});
  }
  Next("a ChildProcess went");
  { test::ProgramsStartedHere here; }
  Next("a ProgramsStartedHere went");
  // This run's own programs, which the terminate handler must end: a ChildProcess's child and
  // a program started under a ProgramsStartedHere.
  test::ChildProcess child;
  child.Start({"sleep", "1000"});
  test::ProgramsStartedHere here;
  pid_t started = -1;
  char sleep[] = "sleep";
  char thousand[] = "1000";
  char* argv[] = {sleep, thousand, nullptr};
  posix_spawnp(&started, "sleep", nullptr, nullptr, argv, environ);
  Next("own " + std::to_string(child.Pid()) + " " + std::to_string(started) + ".");
  std::terminate();
}

// Registered only in the program that the test below starts as the later run.
const bool laterRunRegistered = [] {
  if (std::getenv(kLaterRun) == nullptr) return false;
  ::testing::RegisterTest("LaterRun", "Steps", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* {
                            struct TSteps : ::testing::Test {
                              void TestBody() override { LaterRun(); }
                            };
                            return new TSteps;
                          });
  return true;
}();

TEST(ProgramMarks, AnEarlierProgramsLeftoversOfTheSameProcessIdAreLeftAlone) {
  // The later run ends without its clean-up: what it would leave in TMPDIR goes with this folder.
  const test::TempDir tmp("orvik-later-run");
  test::ChildProcess later;
  test::ChildOptions asLater;
  asLater.Env[kLaterRun] = "1";
  asLater.Env["TMPDIR"] = tmp.Path();
  ASSERT_TRUE(later.Start(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=LaterRun.Steps"},
      asLater))
      << later.Error();
  ASSERT_TRUE(later.WaitForOutput("ready", seconds(30))) << later.Output();

  // What an earlier program with the later run's process id left running: the programs of its
  // first two owners, as a program that marked them with the id and the owner's number alone
  // marked them, and as one of another run marks them.
  const std::string id = std::to_string(later.Pid());
  const std::vector<std::string> marks = {id + ".1", id + ".2", id + ".00000000deadbeef.1",
                                          id + ".00000000deadbeef.2"};
  std::vector<std::unique_ptr<test::ChildProcess>> earlier;
  for (const std::string& mark : marks) {
    test::ChildOptions marked;
    marked.Env["ORVIK_TEST_OWNER"] = mark;
    marked.EndDescendants = false;
    earlier.push_back(std::make_unique<test::ChildProcess>());
    ASSERT_TRUE(earlier.back()->Start({"sleep", "1000"}, marked)) << earlier.back()->Error();
  }
  std::vector<bool> ended(marks.size(), false);
  const auto expectEarlierRunning = [&](const std::string& after) {
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (ended[i] || earlier[i]->Running()) continue;
      ended[i] = true;
      ADD_FAILURE() << "the leftover marked " << marks[i] << " was ended when " << after;
    }
  };

  for (const char* step : {"a ChildProcess went", "a ProgramsStartedHere went"}) {
    ASSERT_TRUE(later.WriteInput("\n"));
    ASSERT_TRUE(later.WaitForOutput(step, seconds(30))) << later.Output();
    expectEarlierRunning(step);
  }
  ASSERT_TRUE(later.WriteInput("\n"));
  const std::vector<pid_t> own = NumbersInOutput(later, "own ([0-9]+) ([0-9]+)\\.");
  ASSERT_EQ(own.size(), 2u) << later.Output();
  const TWatched ownChild(own[0]), ownStarted(own[1]);
  ASSERT_TRUE(ownChild.Held() && ownStarted.Held());

  ASSERT_TRUE(later.WriteInput("\n"));
  const int status = later.Wait(seconds(30));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kTerminated)
      << "status " << status << ":\n"
      << later.Output();
  EXPECT_TRUE(ownChild.Ended()) << "a ChildProcess's child outlived std::terminate";
  EXPECT_TRUE(ownStarted.Ended()) << "a program started under a ProgramsStartedHere outlived "
                                     "std::terminate";
  expectEarlierRunning("the later run ended in std::terminate");
}

}  // namespace
}  // namespace orvik
