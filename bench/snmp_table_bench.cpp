// "TEST-SNMPTable" over a 10,000-row column of a recorded device (snmpsimd on loopback) beside
// snmpbulkwalk -Cr20 reading the same column from the same simulator. Goal: the handler takes
// at most 1.5 times the tool's time.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_peer.h"
#include "checks/devices/snmp_host_tests.h"

namespace {

const char* const kColumn = "1.3.6.1.4.1.99999.1.1";
constexpr int kRows = 10000;

// A data folder holding one recorded device, "big", with the column.
std::string MakeData() {
  char data[] = "/tmp/orvik-bench-data-XXXXXX";
  if (!::mkdtemp(data)) std::abort();
  std::ofstream out(std::string(data) + "/big.snmprec");
  for (int i = 1; i <= kRows; ++i) out << kColumn << "." << i << "|2|" << (i * 7) % 1000 << "\n";
  out << "1.3.6.1.6.3.10.2.1.3.0|2|1\n";
  return data;
}

// The simulator serving that folder, started once for the program.
class Simulator {
 public:
  Simulator() { if (!sim_.Started()) std::abort(); }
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

void BM_SnmpTableHandler(benchmark::State& state) {
  const std::string params = "127.0.0.1\n" + std::to_string(Sim().Port()) +
                             "\n5000\n1\n1\nbig\n0\n\n0\n\n\n0\n\n" + kColumn + "\n" +
                             std::to_string(kRows) + "\n-1\n\n";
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
  const std::string cmd = "snmpbulkwalk -m '' -v2c -c big -Cr20 -t 5 -r 1 udp:127.0.0.1:" +
                          std::to_string(Sim().Port()) + " " + kColumn + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("snmpbulkwalk failed");
  }
}
BENCHMARK(BM_SnmpBulkWalkTool)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
