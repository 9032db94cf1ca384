// The passive agent as a child process (bin/orvik "/service"), idle: its start-up time, from
// exec to the first valid reply to "orvikIdle", and its resident (Rss) and proportional (Pss)
// memory once it answers, beside zabbix_agentd's (all its processes) in the same run.
//
// ORVIK_BENCH_BIN_DIR names another folder of agent programs to measure (another build).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_memory.h"
#include "bench_peer.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"

extern char** environ;

namespace {

using namespace orvik::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "bench-pass";
const std::string kZabbix = "/usr/sbin/zabbix_agentd";

// A temporary folder, removed at the end.
struct TTempFolder {
  std::string Path;
  explicit TTempFolder(const std::string& stem) {
    std::string tmpl = "/tmp/" + stem + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    Path = tmpl;
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
};

// A child process, ended with SIGTERM (then SIGKILL) and reaped at the end.
struct TChild {
  pid_t Pid = -1;
  bool Start(std::vector<std::string> argv, const std::string& outFile) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&Pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) Pid = -1;
    return rc == 0;
  }
  void Stop() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(Pid, nullptr, WNOHANG) == Pid) {
        Pid = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
  ~TChild() { Stop(); }
};

// A program folder with the passive agent's settings: the port and the password.
struct TPassiveFolder : TTempFolder {
  int Port = FreeLoopbackPort(SOCK_STREAM);
  TPassiveFolder() : TTempFolder("orvik-idle-bench") {
    orvik::SetProgramFolder(Path);
    orvik::SetSettingsLayout(orvik::PassiveSettingsLayout());
    orvik::TAgentSettings settings = *orvik::AgentSettings();
    settings.Port = Port;
    settings.Password = kPassword;
    orvik::PublishAgentSettings(settings);
    orvik::SaveAgentSettings();
  }
};

// Starts the passive agent and waits for its first valid reply to "orvikIdle", trying every
// half millisecond; the time from the spawn to that reply, or a negative value on failure.
double StartPassiveAgent(const TPassiveFolder& folder, TChild& agent) {
  ::setenv("ORVIK_PROGRAM_FOLDER", folder.Path.c_str(), 1);
  orvik::peer::PassiveRequest request;
  request.mode = 5;
  request.cipher = orvik::peer::kAes;
  request.password = kPassword;
  request.text = "orvikIdle";
  const auto start = Clock::now();
  if (!agent.Start({AgentBinDir() + "/orvik", "/service"}, folder.Path + "/output.txt")) {
    return -1;
  }
  while (Clock::now() - start < 30s) {
    orvik::peer::PassiveClient client;
    if (client.Connect(folder.Port) && client.Send(request)) {
      const auto reply = client.ReadReply(10000);
      if (reply && *reply == std::string("200\n\n\r")) {
        return std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    std::this_thread::sleep_for(500us);
  }
  return -1;
}

// Waits until something accepts connections on the loopback port.
bool WaitListening(int port, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    orvik::peer::PassiveClient probe;
    if (probe.Connect(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void BM_PassiveStartUp(benchmark::State& state) {
  TPassiveFolder folder;
  for (auto _ : state) {
    TChild agent;
    const double seconds = StartPassiveAgent(folder, agent);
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
  TPassiveFolder folder;
  TChild agent;
  if (StartPassiveAgent(folder, agent) < 0) {
    state.SkipWithError("the agent did not answer");
    return;
  }
  TTempFolder zabbixFolder("orvik-idle-bench-zabbix");
  TChild zabbix;
  const int zabbixPort = FreeLowLoopbackPort();
  bool withZabbix = std::filesystem::exists(kZabbix);
  if (withZabbix) {
    const std::string conf = zabbixFolder.Path + "/zabbix_agentd.conf";
    std::ofstream(conf) << "ListenIP=127.0.0.1\nListenPort=" << zabbixPort
                        << "\nServer=127.0.0.1\nStartAgents=8\nAllowRoot=1\nLogFile="
                        << zabbixFolder.Path << "/zabbix_agentd.log\nPidFile=" << zabbixFolder.Path
                        << "/zabbix_agentd.pid\nHostname=bench\n";
    withZabbix = zabbix.Start({kZabbix, "-f", "-c", conf}, zabbixFolder.Path + "/output.txt") &&
                 WaitListening(zabbixPort, 30s);
    if (!withZabbix) {
      std::ifstream out(zabbixFolder.Path + "/output.txt");
      std::fprintf(stderr, "zabbix_agentd did not listen; its output:\n%s\n",
                   std::string(std::istreambuf_iterator<char>(out), {}).c_str());
    }
  }
  std::this_thread::sleep_for(1s);  // let both settle
  TMemoryUse own, other;
  for (auto _ : state) {
    own = ProcessMemory(agent.Pid);
    if (withZabbix) other = ProcessTreeMemory(zabbix.Pid);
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
