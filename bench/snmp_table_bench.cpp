// "TEST-SNMPTable" over a 10,000-row column of a recorded device (snmpsimd on loopback) beside
// snmpbulkwalk -Cr20 reading the same column from the same simulator. Goal: the handler takes
// at most 1.5 times the tool's time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "checks/devices/snmp_host_tests.h"

namespace {

const char* const kColumn = "1.3.6.1.4.1.99999.1.1";
constexpr int kRows = 10000;

int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The simulator with one data file "big" holding the column, started once for the program.
class Simulator {
 public:
  Simulator() {
    const std::filesystem::path source =
        std::filesystem::path(__FILE__).parent_path().parent_path();
    script_ = (source / "scripts/peers/snmpsim").string();
    char data[] = "/tmp/orvik-bench-data-XXXXXX";
    char run[] = "/tmp/orvik-bench-sim-XXXXXX";
    if (!::mkdtemp(data) || !::mkdtemp(run)) std::abort();
    data_ = data;
    run_ = run;
    std::ofstream out(data_ + "/big.snmprec");
    for (int i = 1; i <= kRows; ++i) out << kColumn << "." << i << "|2|" << (i * 7) % 1000 << "\n";
    out << "1.3.6.1.6.3.10.2.1.3.0|2|1\n";
    out.close();
    port_ = FreeUdpPort();
    const std::string cmd = "ORVIK_SNMPSIM_DATA=" + data_ + " " + script_ + " start " + run_ +
                            " " + std::to_string(port_);
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Simulator() {
    const std::string cmd = script_ + " stop " + run_;
    if (std::system(cmd.c_str()) != 0) {
      // Nothing left to stop.
    }
    std::filesystem::remove_all(data_);
    std::filesystem::remove_all(run_);
  }
  int Port() const { return port_; }

 private:
  std::string script_, data_, run_;
  int port_ = 0;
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
