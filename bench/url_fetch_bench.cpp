// A 64 MiB body from nginx on loopback: the URL layer keeping the body (mode 1) and hashing it
// with SHA-256 while it streams in (mode 4), beside curl's command line fetching the same file
// in the same run. Throughput is in the bytes_per_second counters; the goal is at least 0.8 of
// curl's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_peer.h"
#include "checks/net/url_requests.h"
#include "core/settings.h"
#include "core/upgrade.h"

namespace {

constexpr int64_t kBodyBytes = 64 << 20;

using orvik::bench::SourceDir;

int FreeTcpPort() { return orvik::bench::FreeLoopbackPort(SOCK_STREAM); }

class Nginx {
 public:
  Nginx() {
    char tmpl[] = "/tmp/orvik-urlbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    port = FreeTcpPort();
    int https = FreeTcpPort();
    ok = std::system((Script() + " start " + dir + " " + std::to_string(port) + " " +
                      std::to_string(https) + " >/dev/null")
                         .c_str()) == 0;
    std::ofstream big(dir + "/www/big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (int i = 0; i < kBodyBytes / (1 << 20); ++i) big << block;
    orvik::ChangeAgentSettings([](orvik::TAgentSettings& s) {
      s.AccessMethod = 1;
      s.CheckInternetConnection = false;
    });
  }
  ~Nginx() {
    if (std::system((Script() + " stop " + dir).c_str()) != 0) {
    }
    if (std::system(("rm -rf " + dir).c_str()) != 0) {
    }
  }
  // The peer script as a shell word.
  std::string Script() const { return orvik::ShellQuote(SourceDir() + "/scripts/peers/nginx"); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/big.bin"; }
  std::string dir;
  int port = 0;
  bool ok = false;
};

Nginx& Server() {
  static Nginx server;
  return server;
}

void Fetch(benchmark::State& state, uint8_t mode) {
  if (!Server().ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  orvik::TUrlFlagsRec flags;
  orvik::InitUrlFlags(flags);
  flags.Timeout = 60000;
  for (auto _ : state) {
    std::string headers, body;
    uint32_t error = 0;
    uint8_t status = orvik::UrlRequest(Server().Url(), mode, flags, headers, body, error);
    if (status != 1) {
      state.SkipWithError("the request failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
}

void BM_UrlRequestKeepsBody(benchmark::State& state) { Fetch(state, orvik::umBody); }
void BM_UrlRequestSha256(benchmark::State& state) { Fetch(state, orvik::umSha256); }

void BM_CurlCommandLine(benchmark::State& state) {
  if (!Server().ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  std::string command = "curl -s -o /dev/null --noproxy '*' " + Server().Url();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
}

BENCHMARK(BM_UrlRequestKeepsBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UrlRequestSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
