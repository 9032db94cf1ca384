// The text log test over a generated log with one match near its end, beside `grep -F -c` of
// the same file (goal: at most 3 times grep's time), and the folder comparison by contents of
// two equal trees, beside `diff -rq` of them (goal: at most 1.5 times). Sizes default to 1 GB
// and 2 GB; ORVIK_BENCH_LOG_MB and ORVIK_BENCH_TREE_MB choose others.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "checks/host/folder_compare.h"
#include "checks/host/text_log_check.h"
#include "platform/host_paths.h"

namespace {

using namespace orvik;

int64_t Megabytes(const char* name, int64_t def) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoll(value) > 0 ? std::atoll(value) : def;
}

struct Data {
  std::string root;
  Data() {
    char pattern[] = "/tmp/orvik-bench-files-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    // The log: lines of 100 bytes, one "needle" line near the end.
    const int64_t logBytes = Megabytes("ORVIK_BENCH_LOG_MB", 1024) << 20;
    {
      std::ofstream log(root + "/app.log", std::ios::binary);
      const std::string line = std::string(99, 'l') + "\n";
      std::string chunk;
      for (int i = 0; i < 10000; ++i) chunk += line;
      for (int64_t written = 0; written < logBytes; written += static_cast<int64_t>(chunk.size())) {
        log << chunk;
      }
      log << "a needle in the log\n" << chunk;
    }
    // Two equal trees of 1 MB files in folders of 64.
    const int64_t files = Megabytes("ORVIK_BENCH_TREE_MB", 2048) / 2;
    const std::string content(1 << 20, 'c');
    for (const char* side : {"/one", "/two"}) {
      mkdir((root + side).c_str(), 0755);
      for (int64_t f = 0; f < files; ++f) {
        const std::string folder = root + side + "/d" + std::to_string(f / 64);
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/f" + std::to_string(f), std::ios::binary) << content;
      }
    }
    auto config = std::make_shared<platform::THostPathConfig>();
    config->FDrives = {{'D', root + "/"}};
    platform::SetHostPathSource([config] { return config; });
  }
  ~Data() { [[maybe_unused]] int rc = std::system(("rm -rf " + root).c_str()); }
};

Data& Shared() {
  static Data data;
  return data;
}

void BM_TextLog(benchmark::State& state) {
  Shared();
  TTextLogFilter filter;
  filter.LookFor = "needle";
  for (auto _ : state) {
    TTextLogState run;
    run.Position = 0;
    run.Size = 1;  // not a first run: read the whole file
    bool byFirst = false;
    std::u16string matched;
    std::string error;
    int64_t size = 0;
    if (SearchTextLog("D:\\app.log", 0, run, filter, filter, false, true, byFirst, matched, error,
                      size) <= 0) {
      state.SkipWithError("no match");
    }
  }
}
BENCHMARK(BM_TextLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_GrepCount(benchmark::State& state) {
  const std::string command = "grep -F -c needle " + Shared().root + "/app.log > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("grep failed");
  }
}
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_CompFoldersContents(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    std::string diffs, error;
    CompareFolders("D:\\one", "D:\\two", "*.*", true, false, true, false, 1000, diffs, error);
    if (!error.empty() || !diffs.empty()) state.SkipWithError("trees differ");
  }
}
BENCHMARK(BM_CompFoldersContents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DiffRq(benchmark::State& state) {
  const std::string command =
      "diff -rq " + Shared().root + "/one " + Shared().root + "/two > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("diff failed");
  }
}
BENCHMARK(BM_DiffRq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
