// Reading the sensor repository of ipmi_sim (60 sensors) over RMCP+ (RAKP-HMAC-SHA1,
// HMAC-SHA1-96, AES-CBC-128): the agent's client reading every record with its live
// thresholds and every sensor, the same with the records from the cache file, and
// "ipmitool -I lanplus sdr" on the same simulator. Goal: the fresh reading takes at most 1.5
// times the tool's time.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_peer.h"
#include "checks/devices/ipmi.h"
#include "common/server_vocabulary.h"

namespace {

// The simulator with 3 + 57 sensors and a data folder for the cache file, once per program.
class Simulator {
 public:
  Simulator() {
    char data[] = "/tmp/orvik-bench-ipmidata-XXXXXX";
    if (!sim_.Started() || !::mkdtemp(data)) std::abort();
    data_ = data;
    orvik::InitDataFolders(data_ + "/");
  }
  ~Simulator() { std::filesystem::remove_all(data_); }
  int Port() const { return sim_.Port(); }

 private:
  orvik::bench::PeerRun sim_{"ipmi_sim", SOCK_DGRAM, "57"};
  std::string data_;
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
