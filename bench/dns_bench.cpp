// One UDP DNS query to dnsmasq on loopback: the DNS test's engine beside dig, in the same run.
// The engine's time is the benchmark's own; dig's counters are the median of its own "Query
// time" line and of its whole run (process start included) over the same number of queries.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "checks/net/dnslib.h"

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DnsQueryUdpBesideDig(benchmark::State& state) {
  static orvik::bench::PeerRun server("dnsmasq", SOCK_DGRAM);
  if (!server.Started()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  std::string reply, error;
  for (auto _ : state) {
    int r = orvik::DnsQuery("probe.orvik.test", "127.0.0.1", static_cast<uint16_t>(server.Port()),
                            1, false, true, 2, reply, error);
    if (r <= 0) {
      state.SkipWithError(("query failed: " + error).c_str());
      return;
    }
  }
  // dig over the same path, a bounded number of times.
  std::vector<double> digQuery, digWall;
  const int runs = static_cast<int>(std::min<benchmark::IterationCount>(state.iterations(), 50));
  const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(server.Port()) +
                          " +time=2 +tries=1 probe.orvik.test A";
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) break;
    char line[512];
    while (fgets(line, sizeof line, p)) {
      int ms = 0;
      if (std::sscanf(line, ";; Query time: %d msec", &ms) == 1) digQuery.push_back(ms * 1000.0);
    }
    pclose(p);
    digWall.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["dig_query_time_us"] = Median(digQuery);
  state.counters["dig_run_us"] = Median(digWall);
}
BENCHMARK(BM_DnsQueryUdpBesideDig)->Unit(benchmark::kMicrosecond)->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
