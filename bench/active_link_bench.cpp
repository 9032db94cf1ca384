// The active agent as a child process against the fake server: how many test results per
// second the server receives when 100 tests are queued at once (the stand-in handler answers at
// once), its start-up time (from exec to the accepted login and to the first test result), and
// its resident (Rss) and proportional (Pss) memory when idle after login.
//
// ORVIK_BENCH_BIN_DIR names another folder of agent programs to measure (another build).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent_memory.h"
#include "bench_agent.h"
#include "core/settings.h"
#include "peer/peer_server.h"

namespace {

using namespace orvik::peer;
using namespace std::chrono_literals;

std::string AgentBinary() { return orvik::bench::AgentBinDir() + "/orvik_active"; }

// One agent in a temporary program folder, logged in to an in-process fake server.
struct TAgentUnderLoad {
  std::unique_ptr<PeerServer> Server;
  std::optional<orvik::bench::TTempFolder> Folder;
  orvik::bench::TChildProcess Process;
  std::mutex Lock;
  std::condition_variable Got;
  int Results = 0;

  std::chrono::steady_clock::time_point Spawned;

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
    Folder.emplace("orvik-bench");
    std::ofstream(Folder->Path() + "/orvik.ini")
        << "[Active_Basic]\r\nvrHost=127.0.0.1\r\nagentName=bench\r\nPort=" << Server->Port()
        << "\r\nTimeout=5000\r\nData2="
        << orvik::EncipherStoredPassword("bench-pw", orvik::kDefaultPasswordKeyText)
        << "\r\n[Active_Logging]\r\nLogFails=0\r\n";
    Spawned = std::chrono::steady_clock::now();
    if (!Process.Start({AgentBinary(), "--program-folder", Folder->Path()})) return false;
    return Server->WaitAcceptedLogins(1, 30s);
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

// From exec to the server's acceptance of the login, and to the first test result (a ping of
// the loopback address sent right after the login).
void BM_StartUp(benchmark::State& state) {
  double loginMs = 0;
  double resultMs = 0;
  for (auto _ : state) {
    TAgentUnderLoad agent;
    if (!agent.Start()) {
      state.SkipWithError("the agent did not log in");
      return;
    }
    const auto loggedIn = std::chrono::steady_clock::now();
    agent.Server->Send(TestRequest(1, 0x0100007F, "TEST-Ping", ""));
    std::unique_lock<std::mutex> g(agent.Lock);
    if (!agent.Got.wait_for(g, 60s, [&] { return agent.Results >= 1; })) {
      state.SkipWithError("no result arrived");
      return;
    }
    const auto answered = std::chrono::steady_clock::now();
    g.unlock();
    const double seconds = std::chrono::duration<double>(answered - agent.Spawned).count();
    state.SetIterationTime(seconds);
    loginMs += std::chrono::duration<double, std::milli>(loggedIn - agent.Spawned).count();
    resultMs += seconds * 1000;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["login_ms"] = loginMs / n;
  state.counters["first_result_ms"] = resultMs / n;
  state.counters["goal_ms"] = 13;
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_IdleResidentMemory(benchmark::State& state) {
  TAgentUnderLoad agent;
  if (!agent.Start()) {
    state.SkipWithError("the agent did not log in");
    return;
  }
  std::this_thread::sleep_for(1s);  // let start-up settle
  orvik::bench::TMemoryUse use;
  for (auto _ : state) {
    use = orvik::bench::ProcessMemory(agent.Process.Pid());
  }
  state.counters["rss_MiB"] = use.RssMiB();
  state.counters["pss_MiB"] = use.PssMiB();
  state.counters["goal_MiB"] = 8;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

}  // namespace
