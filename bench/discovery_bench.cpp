// Discovery of a /24 (10.77.0.0/24, 20 live addresses) from a namespace of its own: the agent's
// scheduler with ping presence and a 500 ms time-out beside "nmap -sn" over the same range in
// the same run (scripts/peers/discovery_lan; needs root). Goal: the agent takes at most five
// times nmap's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/upgrade.h"
#include "discovery/discovery_thread.h"

namespace {

using namespace std::chrono_literals;

// The peer script as a shell word.
std::string Script() {
  return orvik::ShellQuote(std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/discovery_lan");
}

// The namespaces for one run; this process joins the scanner's network and resolver.
struct Lan {
  std::string tag = "odlb" + std::to_string(getpid());
  std::string dir;
  bool ok = false;
  Lan() {
    char templ[] = "/tmp/orvik-bench-lan-XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    if (std::system((Script() + " start " + tag + " " + dir).c_str()) != 0) return;
    const int fd = open(("/run/netns/" + tag + "s").c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0 && unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    if (fd >= 0) close(fd);
  }
  ~Lan() {
    if (!dir.empty()) std::system((Script() + " stop " + tag + " " + dir + "; rm -rf " + dir).c_str());
  }
};

void BM_DiscoverSlash24BesideNmap(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces)");
    return;
  }
  Lan lan;
  if (!lan.ok) {
    state.SkipWithError("the namespaces could not be set up");
    return;
  }
  int found = 0;
  double agentSeconds = 0;
  for (auto _ : state) {
    auto data = std::make_shared<orvik::TNetworkDiscovery>();
    orvik::TScanLan l;
    l.Params.Active = true;
    l.Params.ID = 1;
    l.Params.lowIP = 0x0A4D0001;
    l.Params.highIP = 0x0A4D00FE;
    l.Params.ifPing = true;
    l.Params.ifTimeout = 500;
    data->AddLan(l, true, true);
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    data->HostResEvent = [&](const orvik::TScanHostRes& r) {
      std::lock_guard<std::mutex> g(lock);
      if (r.hostOk) ++found;
    };
    data->ScanLanEvent = [&](std::int32_t, const orvik::TScanInfo&) {
      std::lock_guard<std::mutex> g(lock);
      done = true;
      cv.notify_all();
    };
    auto directory = std::make_shared<orvik::TDirectoryTables>(
        [](std::vector<std::string>&, std::string&) { return false; },
        [](std::vector<std::string>&, std::string&) { return false; }, [] { return 45000.0; });
    orvik::TDiscoveryThread thread(data, std::make_shared<orvik::THostProbes>(), directory,
                                   orvik::TDiscoveryTimers{1ms, 1ms, 1ms, 1ms, 1ms});
    thread.SetLogErrEvent([](const std::string&) {});
    const auto start = std::chrono::steady_clock::now();
    thread.ScanLAN(1);
    thread.StartDiscovery();
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, 600s, [&] { return done; });
    agentSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g.unlock();
    thread.Terminate();
  }
  // nmap's host discovery over the same range, with its reverse names.
  const auto start = std::chrono::steady_clock::now();
  int nmapUp = 0;
  if (FILE* p = popen("nmap -sn 10.77.0.1-254 2>&1", "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) {
      if (std::strstr(line, "Host is up")) ++nmapUp;
    }
    pclose(p);
  }
  const double nmapSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["agent_s"] = agentSeconds;
  state.counters["agent_hosts"] = found;
  state.counters["nmap_s"] = nmapSeconds;
  state.counters["nmap_hosts"] = nmapUp;
  state.counters["ratio"] = nmapSeconds > 0 ? agentSeconds / nmapSeconds : 0;
}
BENCHMARK(BM_DiscoverSlash24BesideNmap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
