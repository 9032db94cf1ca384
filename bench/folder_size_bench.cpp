// GetFolderSize over a tree of 100,000 files (1,000 folders of 100) beside `du -sb` of the same
// tree; the goal is at most 1.5 times du's time. The tree is built once in a private folder
// and mapped to drive D:.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "checks/host/host_config.h"
#include "checks/host/disk_space.h"
#include "core/agent_log.h"
#include "platform/host_paths.h"

namespace {

using namespace orvik;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

struct Tree {
  std::string root;
  Tree() {
    char pattern[] = "/tmp/orvik-bench-tree-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    for (int d = 0; d < kFolders; ++d) {
      std::string folder = root + "/d" + std::to_string(d);
      mkdir(folder.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::string name = folder + "/f" + std::to_string(f) + ".dat";
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) std::abort();
        std::string bytes(static_cast<size_t>(f % 7), 'x');
        if (write(fd, bytes.data(), bytes.size()) < 0) std::abort();
        close(fd);
      }
    }
    auto config = std::make_shared<platform::THostPathConfig>();
    config->FDrives = {{'D', root + "/"}};
    platform::SetHostPathSource([config] { return config; });
  }
  ~Tree() { [[maybe_unused]] int rc = std::system(("rm -rf " + root).c_str()); }
};

Tree& SharedTree() {
  static Tree tree;
  return tree;
}

void BM_GetFolderSize(benchmark::State& state) {
  SharedTree();
  for (auto _ : state) {
    int64_t size = GetFolderSize("D:\\", true);
    if (size <= 0) state.SkipWithError("no size");
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_GetFolderSize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuSb(benchmark::State& state) {
  const std::string command = "du -sb " + SharedTree().root + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
  }
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
