// Reading the sensor repository of ipmi_sim (60 sensors) over RMCP+ (RAKP-HMAC-SHA1,
// HMAC-SHA1-96, AES-CBC-128): the agent's client reading every record with its live
// thresholds and every sensor, the same with the records from the cache file, and
// "ipmitool -I lanplus sdr" on the same simulator. Goal: the fresh reading takes at most 1.5
// times the tool's time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "checks/devices/ipmi.h"
#include "common/vr_basic.h"

namespace {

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

// The simulator with 3 + 57 sensors and a data folder for the cache file, once per program.
class Simulator {
 public:
  Simulator() {
    script_ = std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/ipmi_sim";
    char run[] = "/tmp/orvik-bench-ipmi-XXXXXX";
    char data[] = "/tmp/orvik-bench-ipmidata-XXXXXX";
    if (!::mkdtemp(run) || !::mkdtemp(data)) std::abort();
    run_ = run;
    data_ = data;
    orvik::InitDataFolders(data_ + "/");
    port_ = FreeUdpPort();
    const std::string cmd = script_ + " start " + run_ + " " + std::to_string(port_) + " 57";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Simulator() {
    const std::string cmd = script_ + " stop " + run_;
    if (std::system(cmd.c_str()) != 0) {
      // Nothing left to stop.
    }
    std::filesystem::remove_all(run_);
    std::filesystem::remove_all(data_);
  }
  int Port() const { return port_; }

 private:
  std::string script_, run_, data_;
  int port_ = 0;
};

Simulator& Sim() {
  static Simulator sim;
  return sim;
}

// One test's worth of work: session, records (file or controller), every sensor read.
void ReadAll(benchmark::State& state, bool fresh) {
  const uint16_t port = static_cast<uint16_t>(Sim().Port());  // started before the timing
  const std::string file = orvik::SdrCacheFileName("127.0.0.1");
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      ::unlink(file.c_str());
      state.ResumeTiming();
    }
    orvik::TIPMIClass ipmi("127.0.0.1", "ciadmin", "ciPass1", port, 4, 1, 1, 1);
    ipmi.Timeout = 3000;
    ipmi.Retries = 2;
    try {
      ipmi.PrepareSdr("127.0.0.1");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    int read = 0;
    for (int i = 0; i < ipmi.SdrCount(); ++i) {
      double value = 0;
      std::string name, type, unit;
      if (ipmi.GetSensorRec(i, value, name, type, unit)) ++read;
    }
    if (ipmi.SdrCount() != 60 || read != 60) state.SkipWithError("not every sensor was read");
  }
}

void BM_IpmiRepositoryFresh(benchmark::State& state) { ReadAll(state, true); }
BENCHMARK(BM_IpmiRepositoryFresh)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IpmiRepositoryCached(benchmark::State& state) { ReadAll(state, false); }
BENCHMARK(BM_IpmiRepositoryCached)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IpmitoolSdr(benchmark::State& state) {
  const std::string cmd = "ipmitool -I lanplus -H 127.0.0.1 -p " + std::to_string(Sim().Port()) +
                          " -U ciadmin -P ciPass1 -C 3 sdr > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ipmitool failed");
  }
}
BENCHMARK(BM_IpmitoolSdr)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
