// 100 ICMP echoes to 127.0.0.1 without pause: the agent's echo (mean round trip and wall time
// per echo) beside fping's own figures for the same count in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/icmp_socket.h"

namespace {

constexpr int kEchoes = 100;

void BM_HundredEchoesBesideFping(benchmark::State& state) {
  sockaddr_storage target{};
  auto& sin = reinterpret_cast<sockaddr_in&>(target);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!orvik::platform::IcmpSocketAvailable(AF_INET)) {
    state.SkipWithError("no ICMP socket (needs root or ping_group_range)");
    return;
  }
  double rttSum = 0;
  int answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEchoes; ++i) {
      orvik::platform::TIcmpEcho e;
      e.Target = target;
      e.DataSize = 56;
      auto a = orvik::platform::SendIcmpEcho(e);
      if (a.Status == 0) {
        rttSum += a.RoundTripMs;
        ++answered;
      }
    }
  }
  state.counters["mean_rtt_us"] = answered ? rttSum * 1000.0 / answered : 0;
  state.counters["wall_per_echo_us"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kEchoes),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

  // fping: the same count, the smallest period it takes; its summary gives min/avg/max.
  const auto start = std::chrono::steady_clock::now();
  FILE* p = popen("fping -q -c 100 -p 1 -b 56 127.0.0.1 2>&1", "r");
  double avg = 0;
  if (p) {
    char line[512];
    while (fgets(line, sizeof line, p)) {
      double mn = 0, mx = 0;
      const char* at = std::strstr(line, "min/avg/max = ");
      if (at && std::sscanf(at, "min/avg/max = %lf/%lf/%lf", &mn, &avg, &mx) == 3) break;
    }
    pclose(p);
  }
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["fping_mean_rtt_us"] = avg * 1000.0;
  state.counters["fping_wall_per_echo_us"] = wall / kEchoes;
}
BENCHMARK(BM_HundredEchoesBesideFping)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
