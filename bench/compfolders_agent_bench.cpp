// The folder comparison by contents ("TEST-CompFolders", mode 2) through the passive agent's
// request path: a running agent (bin/orvik as a service) asked over the wire by the test peer's
// passive client, beside `diff -rq` of the same two equal trees, the two run one after the other
// in every iteration. Besides the agent's time it reports the ratio agent / diff (goal: at most
// 1.5). The trees hold ORVIK_BENCH_TREE_FILES files of 1 MiB each (default 160).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "bench_agent.h"
#include "platform/ini_file.h"

namespace {

using namespace orvik;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-compfolders";

int64_t FileCount() {
  const char* value = std::getenv("ORVIK_BENCH_TREE_FILES");
  return value != nullptr && std::atoll(value) > 0 ? std::atoll(value) : 160;
}

// Two equal trees of 1 MiB files and a passive agent whose drive D: is their folder.
struct Setup {
  bench::TTempFolder trees{"orvik-bench-compfolders"};
  const std::string& root = trees.Path();
  bench::TPassiveAgent agent{"orvik-bench-compfolders-agent", kPassword};
  bool started = false;

  Setup() {
    std::string content(1 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    for (const char* side : {"/one", "/two"}) {
      mkdir((root + side).c_str(), 0755);
      for (int64_t f = 0; f < FileCount(); ++f) {
        std::ofstream(root + side + "/f" + std::to_string(f), std::ios::binary) << content;
      }
    }
    // orvik.ini as the configuration program writes it, plus the drive map.
    SetSettingsLayout(ActiveSettingsLayout());
    platform::TIniFile(SettingsFileName()).WriteString("Drives", "D", root);
    started = agent.Spawn();
    // Ready once it answers a request (at most 20 s).
    if (started) agent.WaitAnswering(std::chrono::seconds(20), std::chrono::milliseconds(100));
  }

  std::optional<std::string> Ask(const std::string& text) const { return agent.Ask(text, 600000); }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_AgentCompFoldersVsDiff(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.started) {
    state.SkipWithError("the agent did not start");
    return;
  }
  const std::string request = "TEST-CompFolders\nD:\\one\nD:\\two\n*.*\n0\n2\n1000\n1\n0\n";
  const std::string diff = "diff -rq " + s.root + "/one " + s.root + "/two > /dev/null";
  // One untimed round first, so that both read the trees from the page cache.
  s.Ask(request);
  if (std::system(diff.c_str()) != 0) state.SkipWithError("diff failed");
  double agentTotal = 0, diffTotal = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto reply = s.Ask(request);
    const auto t1 = Clock::now();
    const int rc = std::system(diff.c_str());
    const auto t2 = Clock::now();
    // "200", the milliseconds and an empty list of differences.
    std::string text = reply.value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.rfind("200\n", 0) != 0 || text.find('\n', 4) != std::string::npos) {
      state.SkipWithError(("unexpected reply: " + reply.value_or("(none)")).c_str());
      break;
    }
    if (rc != 0) {
      state.SkipWithError("diff failed");
      break;
    }
    agentTotal += Seconds(t1 - t0);
    diffTotal += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  state.counters["diff_ms"] = diffTotal * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = diffTotal > 0 ? agentTotal / diffTotal : 0;
  state.counters["files"] = static_cast<double>(FileCount());
}
BENCHMARK(BM_AgentCompFoldersVsDiff)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace
