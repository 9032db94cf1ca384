// The passive agent's memory over many ODBC tests: "TEST-ODBC" sent over the wire to a running
// agent (build/bin/orvik "/service") against a SQLite data source in a private configuration,
// one connection, query and disconnection per test, as the server sends them.
//
// BM_OdbcTestMemory: 100 tests to warm up, then the resident memory (Rss) of the agent before
// and after 5,000 more (and after each thousand, on stderr), and what it grew by per test. Goal:
// flat, under a quarter KiB per test, although the driver manager loads and unloads the driver
// with each test.
//
// ORVIK_BENCH_BIN_DIR names another folder of agent programs to measure (another build).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent_memory.h"
#include "bench_agent.h"

namespace {

using namespace orvik::bench;
using namespace std::chrono_literals;

const std::string kPassword = "bench-odbc-pass";
constexpr int kWarmUp = 100;
constexpr int kTests = 5000;

// The SQLite driver of the machine, or empty.
std::string SqliteDriver() {
  for (const char* arch : {"x86_64-linux-gnu", "aarch64-linux-gnu"}) {
    const std::string path = std::string("/usr/lib/") + arch + "/odbc/libsqlite3odbc.so";
    if (std::ifstream(path).good()) return path;
  }
  return {};
}

void BM_OdbcTestMemory(benchmark::State& state) {
  const std::string driver = SqliteDriver();
  if (driver.empty()) {
    state.SkipWithError("the SQLite ODBC driver is not installed");
    return;
  }
  // The data source "orviklite": a database file beside the settings, and an empty driver list.
  TTempFolder odbc("orvik-odbc-bench");
  std::ofstream(odbc.Path() + "/odbcinst.ini");
  std::ofstream(odbc.Path() + "/odbc.ini")
      << "[orviklite]\nDriver=" << driver << "\nDatabase=" << odbc.Path() << "/lite.db\n";
  // The agent inherits this process's environment.
  ::setenv("ODBCINI", (odbc.Path() + "/odbc.ini").c_str(), 1);
  ::setenv("ODBCSYSINI", odbc.Path().c_str(), 1);
  TPassiveAgent agent("orvik-odbc-bench", kPassword,
                      [](orvik::TAgentSettings& s) { s.Tests.ODBC = true; });
  if (!agent.Spawn() || !agent.WaitAnswering(30s, 20ms)) {
    state.SkipWithError("the agent did not answer");
    return;
  }
  const std::string request = "TEST-ODBC\norviklite\n\n\n10\nselect 7, 'seven'\n1\n2\n1\n1\n";
  std::string failure;
  // One test; false, with the reply in failure, unless it read both cells.
  auto test = [&] {
    std::string error;
    const auto reply = agent.Ask(request, 60000, &error);
    if (reply && reply->rfind("200\n", 0) == 0 &&
        reply->find("\nseven\n12\n7\n4") != std::string::npos) {
      return true;
    }
    failure = reply ? *reply : "no reply: " + error;
    return false;
  };
  TMemoryUse before, after;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp; ++i) {
      if (!test()) break;
    }
    before = ProcessMemory(agent.Pid());
    for (int i = 0; i < kTests && failure.empty(); ++i) {
      test();
      if ((i + 1) % 1000 == 0) {
        std::fprintf(stderr, "%d tests: Rss %.1f MiB\n", i + 1,
                     ProcessMemory(agent.Pid()).RssMiB());
      }
    }
    after = ProcessMemory(agent.Pid());
  }
  ::unsetenv("ODBCINI");
  ::unsetenv("ODBCSYSINI");
  if (!failure.empty()) {
    state.SkipWithError(("a test failed: " + failure).c_str());
    return;
  }
  state.counters["rss_before_MiB"] = before.RssMiB();
  state.counters["rss_after_MiB"] = after.RssMiB();
  state.counters["growth_KiB_per_test"] =
      static_cast<double>(after.RssKiB - before.RssKiB) / kTests;
  state.counters["goal_growth_KiB_per_test"] = 0.25;
}
BENCHMARK(BM_OdbcTestMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
