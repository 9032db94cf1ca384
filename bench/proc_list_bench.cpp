// GetProcessesList with 2,000 more processes (children of the benchmark that wait) beside
// `ps -e -o comm=`; the goal is at most 2 times ps's time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "checks/host/performance.h"
#include "platform/perf_data.h"

namespace {

using namespace orvik;

constexpr int kChildren = 2000;

// The waiting children, ended with the benchmark (and by the kernel if it dies first).
struct Children {
  std::vector<pid_t> pids;
  Children() {
    platform::InstallPerformanceData();
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        while (true) pause();
      }
      pids.push_back(pid);
    }
  }
  ~Children() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

Children& SharedChildren() {
  static Children children;
  return children;
}

void BM_GetProcessesList(benchmark::State& state) {
  SharedChildren();
  size_t size = 0;
  for (auto _ : state) {
    std::string reply;
    HandleGetProcessesList(reply, "\n");
    if (reply.rfind("200\n", 0) != 0) state.SkipWithError(reply.c_str());
    size = reply.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_GetProcessesList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsComm(benchmark::State& state) {
  SharedChildren();
  for (auto _ : state) {
    if (std::system("ps -e -o comm= > /dev/null") != 0) state.SkipWithError("ps failed");
  }
}
BENCHMARK(BM_PsComm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
