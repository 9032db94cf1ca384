// A check of this machine by its host name ("TEST-DiskSpace2" of drive D:) through the passive
// agent's request path, with a two-line hosts file and with an ad-blocking one of several
// megabytes (ORVIK_BENCH_HOSTS_MB, default 4; its names on 127.0.0.1, so that every one is kept):
// a check costs the same with either once the file is read. The agent's resident memory after
// the checks is reported too. Beside it, `getent hosts` of the same name, which reads the same
// file. The benchmark runs in a mount namespace of its own, with its file bound over /etc/hosts
// (root only); the agent it starts inherits it.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_agent.h"
#include "platform/ini_file.h"

namespace {

using namespace orvik;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-own-name";

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

int64_t BigFileBytes() {
  const char* value = std::getenv("ORVIK_BENCH_HOSTS_MB");
  return (value != nullptr && std::atoll(value) > 0 ? std::atoll(value) : 4) << 20;
}

// The two hosts files: Debian's two lines, and the same with an ad-blocking list after them.
std::string HostsText(bool big) {
  std::string text = "127.0.0.1 localhost\n127.0.1.1 " + HostName() + "\n";
  for (int i = 0; big && static_cast<int64_t>(text.size()) < BigFileBytes(); ++i) {
    text += "127.0.0.1 ads-" + std::to_string(i) + ".tracker.test\n";
  }
  return text;
}

// The hosts file bound over /etc/hosts in this process's own mount namespace, and a passive
// agent whose drive D: is a folder of its own.
struct Setup {
  bench::TTempFolder folder{"orvik-bench-own-name"};
  std::string hosts = folder.Path() + "/hosts";
  bench::TPassiveAgent agent{"orvik-bench-own-name-agent", kPassword};
  std::string error;

  Setup() {
    std::ofstream(hosts) << HostsText(false);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      error = "a mount namespace of its own needs root";
      return;
    }
    SetSettingsLayout(PassiveSettingsLayout());
    platform::TIniFile(SettingsFileName()).WriteString("Drives", "D", folder.Path());
    if (!agent.Spawn() ||
        !agent.WaitAnswering(std::chrono::seconds(20), std::chrono::milliseconds(100))) {
      error = "the agent did not start";
    }
  }
  // Writes the file in place, so that the mount sees it.
  void UseHosts(bool big) { std::ofstream(hosts, std::ios::trunc) << HostsText(big); }
  std::optional<std::string> Check() const {
    return agent.Ask("TEST-DiskSpace2\n" + HostName() + "\nadmin\npw\n1\n0\n0\n0\n1\nD:\n", 60000);
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// range(0): 1 for the big hosts file. Run with 1 and 8 callers at once.
void BM_OwnNameCheckBesideGetent(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const bool big = state.range(0) == 1;
  if (state.thread_index() == 0) {
    s.UseHosts(big);
    s.Check();  // the agent reads the changed file once, untimed
  }
  for (auto _ : state) {
    const auto reply = s.Check();
    if (!reply || reply->find("200\n") == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + reply.value_or("(none)")).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  // getent over the same file, a bounded number of runs.
  std::vector<double> getent;
  const std::string command = "getent hosts " + HostName() + " > /dev/null";
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) break;
    getent.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["getent_ms"] = Median(getent);
  state.counters["hosts_bytes"] = static_cast<double>(HostsText(big).size());
  state.counters["agent_rss_mib"] = bench::ProcessMemory(s.agent.Pid()).RssMiB();
}
BENCHMARK(BM_OwnNameCheckBesideGetent)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
