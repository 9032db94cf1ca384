// The event log test in the count-all mode over 200,000 new records, against a plain sequential
// read of the same file. The goal: the check takes at most ten times the read's time.
// Measure in a release build (-DCMAKE_BUILD_TYPE=Release -DORVIK_TESTS=OFF, target
// event_log_bench) on a quiet machine: the walk is bound by memory bandwidth.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks/host/event_log_check.h"
#include "core/settings.h"
#include "platform/event_store.h"

namespace {

constexpr uint32_t kRecords = 200000;
constexpr uint32_t kStart = 1700000000;

// One store folder with one log of kRecords records, made once per run.
const std::string& StoreFolder() {
  // Never freed: the exit handler below still needs it.
  static const std::string* folder = new std::string([] {
    char name[] = "/tmp/orvik-evbench-XXXXXX";
    std::string dir = mkdtemp(name);
    std::vector<orvik::platform::TEventRecord> records;
    records.reserve(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) {
      orvik::platform::TEventRecord r;
      r.FTimeGenerated = kStart + 10 + i / 100;
      r.FTimeWritten = r.FTimeGenerated;
      r.FEventID = i % 50;
      r.FEventType = orvik::platform::EVENTLOG_WARNING_TYPE;
      r.FSource = u"Bench";
      r.FComputer = u"bench-host";
      r.FStrings = {u"value " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10))};
      records.push_back(std::move(r));
    }
    orvik::platform::AppendEvents(dir + "/Bench.evt", records);
    std::atexit([] {
      std::remove((StoreFolder() + "/Bench.evt").c_str());
      std::remove((StoreFolder() + "/Bench.evt.lock").c_str());
      rmdir(StoreFolder().c_str());
    });
    return dir;
  }());
  return *folder;
}

void BM_SequentialRead(benchmark::State& state) {
  const std::string path = StoreFolder() + "/Bench.evt";
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<size_t>(n);
    close(fd);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond);

// Identifier 7 from every record after the position of a check made before the first one,
// through the classic interface or the newer one (the last line).
void CountAllCheck(benchmark::State& state, bool newer) {
  orvik::TAgentSettings settings;
  settings.EventStoreFolder = StoreFolder();
  orvik::PublishAgentSettings(settings);
  const std::string params =
      "\nBench\n\n\n\n2\n01011990000000\n0\n0\n\n1\n%0D%0A7%0D%0A\n0\n\n0\n111111\n\n\n\n\n0\n0\n"
      "0\n0\n" +
      std::string(newer ? "1\n" : "0\n");
  for (auto _ : state) {
    std::string reply;
    orvik::TTestHostRec host;
    orvik::HandleNTLog2(reply, params, host);
    if (reply.rfind("200\n1\n", 0) != 0) state.SkipWithError(reply.c_str());
    benchmark::DoNotOptimize(reply);
  }
}
void BM_CountAllCheck(benchmark::State& state) { CountAllCheck(state, false); }
BENCHMARK(BM_CountAllCheck)->Unit(benchmark::kMillisecond);

// The same check through the newer interface (for comparison; the goal is the classic one's).
void BM_CountAllCheckNewer(benchmark::State& state) { CountAllCheck(state, true); }
BENCHMARK(BM_CountAllCheckNewer)->Unit(benchmark::kMillisecond);

}  // namespace
