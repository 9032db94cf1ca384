// SNMP table walks against recorded devices (snmpsimd on loopback) beside snmpbulkwalk -Cr20
// reading the same column from the same simulator.
//
// BM_AgentTable/<rows>: "TEST-SNMPTable" sent over the wire to a running passive agent
// (build/bin/orvik "/service"), interleaved with snmpbulkwalk on the same table. It reports
// the processor time per row of the agent process (from /proc, all its threads) and of the tool
// (its rusage), their ratio and the one-minute load; the *_sys_us_row figures are the parts of
// those times spent in the kernel. Goal: ratio <= 1.1 and a time per row that stays flat from
// 1,000 to 100,000 rows. The simulator's own time is in neither figure.
//
// BM_AgentTableV3/<digests>: the same over version 3 (SHA/AES authPriv) on the 10,000-row
// table, beside snmpbulkwalk -v3 with the same user: digests 0 sends the request without the
// cached password digests (the agent derives each key from its password once per request),
// 1 with them.
//
// BM_SnmpTableHandler and BM_SnmpBulkWalkTool: the handler called in this process and the tool,
// by wall time, over 10,000 rows.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "checks/devices/snmp_host_tests.h"
#include "core/request_text.h"
#include "snmp/snmpsend.h"

namespace {

using namespace std::chrono_literals;

const char* const kColumn = "1.3.6.1.4.1.99999.1.1";
constexpr int kSizes[] = {1000, 10000, 100000};
const std::string kPassword = "bench-snmp-pass";

std::string Community(int rows) { return "t" + std::to_string(rows); }

// A data folder holding one recorded device per table size ("t1000", ...), each only the
// column (and the engine's boot counter after it).
std::string MakeData() {
  char data[] = "/tmp/orvik-bench-data-XXXXXX";
  if (!::mkdtemp(data)) std::abort();
  for (int rows : kSizes) {
    std::ofstream out(std::string(data) + "/" + Community(rows) + ".snmprec");
    for (int i = 1; i <= rows; ++i) out << kColumn << "." << i << "|2|" << (i * 7) % 1000 << "\n";
    out << "1.3.6.1.6.3.10.2.1.3.0|2|1\n";
  }
  return data;
}

// The simulator serving that folder, started once for the program.
class Simulator {
 public:
  Simulator() {
    if (!sim_.Started()) std::abort();
  }
  ~Simulator() { std::filesystem::remove_all(data_); }
  int Port() const { return sim_.Port(); }

 private:
  std::string data_ = MakeData();
  orvik::bench::PeerRun sim_{"snmpsim", SOCK_DGRAM, "", "ORVIK_SNMPSIM_DATA=" + data_ + " "};
};

Simulator& Sim() {
  static Simulator sim;
  return sim;
}

// The parameter lines of "TEST-SNMPTable" for the whole column of a table (v2c).
std::string TableParams(int rows) {
  return "127.0.0.1\n" + std::to_string(Sim().Port()) + "\n5000\n1\n1\n" + Community(rows) +
         "\n0\n\n0\n\n\n0\n\n" + kColumn + "\n" + std::to_string(rows) + "\n-1\n\n";
}

// The simulator's version-3 user (scripts/peers/snmpsim), SHA and AES; the context names the
// table.
const char* const kV3User = "orvikSim";
const std::string kV3AuthPass = "simauth123";
const std::string kV3PrivPass = "simpriv123";

// The same over version 3, with the cached password digests (lines 13 and 14) or without.
std::string TableParamsV3(int rows, bool digests) {
  std::string authHash, privHash;
  if (digests) {
    authHash = orvik::HexEscape(orvik::SnmpPasswordDigest(kV3AuthPass, orvik::TV3Auth::AuthSHA1));
    privHash = orvik::HexEscape(orvik::SnmpPasswordDigest(kV3PrivPass, orvik::TV3Auth::AuthSHA1));
  }
  return "127.0.0.1\n" + std::to_string(Sim().Port()) + "\n5000\n1\n3\n" + kV3User + "\n2\n" +
         kV3AuthPass + "\n3\n" + kV3PrivPass + "\n" + Community(rows) + "\n0\n" + authHash + "\n" +
         privHash + "\n\n" + kColumn + "\n" + std::to_string(rows) + "\n-1\n\n";
}

// Processor time of a process so far (all its threads, ended ones included), in microseconds:
// in user mode and in the kernel.
struct CpuUs {
  double user = 0, system = 0;
  double Total() const { return user + system; }
};

CpuUs ProcessCpuUs(pid_t pid) {
  const std::vector<std::string> fields = orvik::bench::ProcessStatFields(pid);
  if (fields.size() < 13) return {};
  const double tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {std::stod(fields[11]) * tick, std::stod(fields[12]) * tick};
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// The passive agent as a child process with a program folder of its own, for the program.
class PassiveAgent {
 public:
  PassiveAgent() {
    if (!agent_.Spawn() || !agent_.WaitAnswering(30s, 20ms)) {
      std::fprintf(stderr, "the passive agent %s does not answer\n",
                   orvik::bench::PassiveAgentBinary().c_str());
      std::abort();
    }
  }

  std::string Ask(const std::string& text) const {
    std::string error;
    auto reply = agent_.Ask(text, 600000, &error);
    return reply ? *reply : "no reply: " + error;
  }
  pid_t Pid() const { return agent_.Pid(); }

 private:
  orvik::bench::TPassiveAgent agent_{"orvik-bench-snmp-agent", kPassword};
};

PassiveAgent& Agent() {
  static PassiveAgent agent;
  return agent;
}

// snmpbulkwalk over the whole column (v2c, or version 3 as the user above); its processor time
// in microseconds (user -1 when it failed).
CpuUs ToolCpuUs(int rows, bool v3 = false) {
  const std::string target = "udp:127.0.0.1:" + std::to_string(Sim().Port());
  const std::string community = Community(rows);
  std::vector<const char*> args = {"snmpbulkwalk", "-m", ""};
  if (v3) {
    for (const char* a :
         {"-v3", "-u", kV3User, "-l", "authPriv", "-a", "SHA", "-A", kV3AuthPass.c_str(), "-x",
          "AES", "-X", kV3PrivPass.c_str(), "-n", community.c_str()}) {
      args.push_back(a);
    }
  } else {
    for (const char* a : {"-v2c", "-c", community.c_str()}) args.push_back(a);
  }
  for (const char* a : {"-Cr20", "-t", "5", "-r", "1", target.c_str(), kColumn}) args.push_back(a);
  args.push_back(nullptr);
  std::fflush(nullptr);
  const CpuUs failed{-1, 0};
  const pid_t pid = ::fork();
  if (pid < 0) return failed;
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    ::execvp("snmpbulkwalk", const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failed;
  }
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {us(usage.ru_utime), us(usage.ru_stime)};
}

// The agent's walk of rows rows by request, interleaved with the tool's (v3: version 3).
void AgentTable(benchmark::State& state, int rows, const std::string& request, bool v3) {
  const std::string rowsLine = "\n" + std::to_string(rows) + "\n";
  CpuUs agent, tool;
  for (auto _ : state) {
    const CpuUs before = ProcessCpuUs(Agent().Pid());
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Agent().Ask(request);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const CpuUs after = ProcessCpuUs(Agent().Pid());
    agent.user += after.user - before.user;
    agent.system += after.system - before.system;
    // The passive reply of a test leads with the target's address lines; the row count follows
    // the walk's found value.
    if (reply.find("200\n") == std::string::npos || reply.find(rowsLine) == std::string::npos) {
      state.SkipWithError(reply.substr(0, 200).c_str());
      return;
    }
    state.SetIterationTime(took.count());
    const CpuUs walk = ToolCpuUs(rows, v3);
    if (walk.user < 0) {
      state.SkipWithError("snmpbulkwalk failed");
      return;
    }
    tool.user += walk.user;
    tool.system += walk.system;
  }
  const double n = static_cast<double>(state.iterations()) * rows;
  state.counters["agent_us_row"] = agent.Total() / n;
  state.counters["agent_sys_us_row"] = agent.system / n;
  state.counters["tool_us_row"] = tool.Total() / n;
  state.counters["tool_sys_us_row"] = tool.system / n;
  state.counters["ratio"] = tool.Total() > 0 ? agent.Total() / tool.Total() : 0;
  state.counters["load1"] = LoadAverage();
}

void BM_AgentTable(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  AgentTable(state, rows, "TEST-SNMPTable\n" + TableParams(rows), false);
}

void BM_AgentTableV3(benchmark::State& state) {
  const int rows = 10000;
  AgentTable(state, rows, "TEST-SNMPTable\n" + TableParamsV3(rows, state.range(0) != 0), true);
}

// Fewer rounds for the larger tables: the simulator takes about 0.3 ms a row.
const int kRegistered = [] {
  for (int rows : kSizes) {
    benchmark::RegisterBenchmark("BM_AgentTable", BM_AgentTable)
        ->Arg(rows)
        ->Iterations(rows >= 100000  ? 2
                     : rows >= 10000 ? 4
                                     : 20)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_AgentTableV3", BM_AgentTableV3)
      ->Arg(0)
      ->Arg(1)
      ->Iterations(2)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

void BM_SnmpTableHandler(benchmark::State& state) {
  const std::string params = TableParams(10000);
  for (auto _ : state) {
    std::string reply;
    orvik::TTestHostRec host;
    orvik::HandleSNMPTable(reply, params, host);
    if (reply.rfind("200\n", 0) != 0) state.SkipWithError(reply.c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SnmpTableHandler)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SnmpBulkWalkTool(benchmark::State& state) {
  const std::string cmd = "snmpbulkwalk -m '' -v2c -c " + Community(10000) +
                          " -Cr20 -t 5 -r 1 udp:127.0.0.1:" + std::to_string(Sim().Port()) + " " +
                          kColumn + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("snmpbulkwalk failed");
  }
}
BENCHMARK(BM_SnmpBulkWalkTool)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
