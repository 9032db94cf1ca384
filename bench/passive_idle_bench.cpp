// The passive agent as a child process (bin/orvik "/service"), idle: its start-up time, from
// exec to the first valid reply to "orvikIdle", and its resident (Rss) and proportional (Pss)
// memory once it answers, beside zabbix_agentd's (all its processes) in the same run.
//
// ORVIK_BENCH_BIN_DIR names another folder of agent programs to measure (another build).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_memory.h"
#include "bench_agent.h"

namespace {

using namespace orvik::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "bench-pass";
const std::string kZabbix = "/usr/sbin/zabbix_agentd";

// Starts the passive agent and waits for its first valid reply to "orvikIdle", trying every
// half millisecond; the time from the spawn to that reply, or a negative value on failure.
double StartPassiveAgent(TPassiveAgent& agent) {
  const auto start = Clock::now();
  if (!agent.Spawn() || !agent.WaitAnswering(30s, 500us)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PassiveStartUp(benchmark::State& state) {
  TPassiveAgent agent("orvik-idle-bench", kPassword);
  for (auto _ : state) {
    const double seconds = StartPassiveAgent(agent);
    agent.Stop();
    if (seconds < 0) {
      state.SkipWithError("the agent did not answer");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["goal_ms"] = 13;
}
BENCHMARK(BM_PassiveStartUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// The idle agent's memory after its first reply and a second to settle, and zabbix_agentd's
// (its configuration from the load driver: eight listeners) started in the same run.
void BM_PassiveIdleMemory(benchmark::State& state) {
  TPassiveAgent agent("orvik-idle-bench", kPassword);
  if (StartPassiveAgent(agent) < 0) {
    state.SkipWithError("the agent did not answer");
    return;
  }
  TTempFolder zabbixFolder("orvik-idle-bench-zabbix");
  TChildProcess zabbix;
  const int zabbixPort = FreeLowLoopbackPort();
  bool withZabbix = std::filesystem::exists(kZabbix);
  if (withZabbix) {
    const std::string conf = zabbixFolder.Path() + "/zabbix_agentd.conf";
    std::ofstream(conf) << "ListenIP=127.0.0.1\nListenPort=" << zabbixPort
                        << "\nServer=127.0.0.1\nStartAgents=8\nAllowRoot=1\nLogFile="
                        << zabbixFolder.Path()
                        << "/zabbix_agentd.log\nPidFile=" << zabbixFolder.Path()
                        << "/zabbix_agentd.pid\nHostname=bench\n";
    withZabbix = zabbix.Start({kZabbix, "-f", "-c", conf}, zabbixFolder.Path() + "/output.txt") &&
                 WaitListening(zabbixPort, 30s);
    if (!withZabbix) {
      std::ifstream out(zabbixFolder.Path() + "/output.txt");
      std::fprintf(stderr, "zabbix_agentd did not listen; its output:\n%s\n",
                   std::string(std::istreambuf_iterator<char>(out), {}).c_str());
    }
  }
  std::this_thread::sleep_for(1s);  // let both settle
  TMemoryUse own, other;
  for (auto _ : state) {
    own = ProcessMemory(agent.Pid());
    if (withZabbix) other = ProcessTreeMemory(zabbix.Pid());
  }
  state.counters["rss_MiB"] = own.RssMiB();
  state.counters["pss_MiB"] = own.PssMiB();
  state.counters["goal_rss_MiB"] = 8;
  if (withZabbix) {
    state.counters["zabbix_pss_MiB"] = other.PssMiB();
    state.counters["zabbix_rss_MiB"] = other.RssMiB();
    state.counters["zabbix_procs"] = other.Processes;
  }
}
BENCHMARK(BM_PassiveIdleMemory)->Iterations(1);

}  // namespace
