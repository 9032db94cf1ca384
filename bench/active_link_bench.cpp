// The active agent as a child process against the fake server: how many test results per
// second the server receives when 100 tests are queued at once (the stand-in handler answers at
// once), and the agent's resident memory when idle after login.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/settings.h"
#include "peer/peer_server.h"

extern char** environ;

namespace {

using namespace orvik::peer;
using namespace std::chrono_literals;

std::string AgentBinary() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/../bin/orvik_active";
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One agent in a temporary program folder, logged in to an in-process fake server.
struct TAgentUnderLoad {
  std::unique_ptr<PeerServer> Server;
  std::string Folder;
  pid_t Pid = -1;
  std::mutex Lock;
  std::condition_variable Got;
  int Results = 0;

  bool Start() {
    PeerServerOptions o;
    o.password = "bench-pw";
    Server = std::make_unique<PeerServer>(o);
    Server->OnMessage([this](const PeerMessage& m) {
      if (m.text.rfind("orvikcTestResults", 0) != 0) return;
      std::lock_guard<std::mutex> g(Lock);
      ++Results;
      Got.notify_all();
    });
    char tmpl[] = "/tmp/orvik-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    Folder = tmpl;
    std::ofstream(Folder + "/orvik.ini")
        << "[Active_Basic]\r\nvrHost=127.0.0.1\r\nagentName=bench\r\nPort=" << Server->Port()
        << "\r\nTimeout=5000\r\nData2="
        << orvik::EncipherStoredPassword("bench-pw", orvik::kDefaultPasswordKeyText)
        << "\r\n[Active_Logging]\r\nLogFails=0\r\n";
    std::string bin = AgentBinary();
    std::string flag = "--program-folder";
    char* argv[] = {bin.data(), flag.data(), Folder.data(), nullptr};
    if (::posix_spawn(&Pid, bin.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    return Server->WaitAcceptedLogins(1, 30s);
  }

  ~TAgentUnderLoad() {
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      int status;
      ::waitpid(Pid, &status, 0);
    }
    if (!Folder.empty()) std::system(("rm -rf '" + Folder + "'").c_str());
  }
};

void BM_ResultsPerSecond(benchmark::State& state) {
  TAgentUnderLoad agent;
  if (!agent.Start()) {
    state.SkipWithError("the agent did not log in");
    return;
  }
  const int batch = 100;
  std::int32_t id = 0;
  for (auto _ : state) {
    int target;
    {
      std::lock_guard<std::mutex> g(agent.Lock);
      target = agent.Results + batch;
    }
    for (int i = 0; i < batch; ++i)
      agent.Server->Send(TestRequest(++id, 0x0100007F, "TEST-Ping", ""));
    std::unique_lock<std::mutex> g(agent.Lock);
    if (!agent.Got.wait_for(g, 60s, [&] { return agent.Results >= target; })) {
      state.SkipWithError("results did not arrive");
      return;
    }
  }
  state.counters["results_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResultsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleResidentMemory(benchmark::State& state) {
  TAgentUnderLoad agent;
  if (!agent.Start()) {
    state.SkipWithError("the agent did not log in");
    return;
  }
  std::this_thread::sleep_for(1s);  // let start-up settle
  long kib = 0;
  for (auto _ : state) {
    kib = ResidentKiB(agent.Pid);
  }
  state.counters["rss_MiB"] = static_cast<double>(kib) / 1024.0;
  state.counters["goal_MiB"] = 8;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

}  // namespace
