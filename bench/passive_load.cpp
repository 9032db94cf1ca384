// Load driver for the passive agent: N clients, each in a loop of connect, one request, read
// the reply until the server closes. The same client code drives, in one run,
//   bare    a trivial accept-reply server with one thread per client (a child process),
//   orvik   the passive agent (build/bin/orvik "/service") answering "orvikIdle" in mode 5,
//   zabbix  zabbix_agentd -f with its own configuration, answering "agent.ping",
// at 8 and 32 clients, three times each, and prints the medians: requests/s, p50, p99 and max
// latency, the server's CPU time per request and the kernel's ListenOverflows count, with
// orvik's ratios to zabbix. Then mode 6 once, for reference (its key derivation bounds it).
//
// Run as root it moves itself into a network namespace of its own first, so that other
// programs' traffic on the machine does not move the ListenOverflows counter.
//
//   passive_load [--seconds S] [--runs R] [--orvik PATH] [--zabbix PATH] [--no-zabbix]
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kPassword = "bench-pass";

struct Options {
  double seconds = 5;
  int runs = 3;
  std::string orvik;
  std::string zabbix = "/usr/sbin/zabbix_agentd";
  bool withZabbix = true;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "passive_load: %s\n", what.c_str());
  std::exit(2);
}

// --- system helpers -------------------------------------------------------------------------

bool EnterOwnNetworkNamespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) Fail("cannot bring up the loopback interface of the new network namespace");
  return true;
}

// A free loopback port below the ephemeral range (zabbix_agentd takes 1024 to 32767 only).
int FreePort() {
  const int port = orvik::bench::FreeLowLoopbackPort();
  if (port == 0) Fail("no free port");
  return port;
}

long long ListenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::atoll(value.c_str());
    }
  }
  return -1;
}

// utime + stime of one process (all its threads), in clock ticks, and its parent.
bool ProcessTicks(pid_t pid, long long& ticks, pid_t& parent) {
  const std::vector<std::string> f = orvik::bench::ProcessStatFields(pid);
  if (f.size() < 13) return false;
  parent = static_cast<pid_t>(std::atoi(f[1].c_str()));
  ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  return true;
}

// CPU time of a process and every process below it, in seconds.
double TreeCpuSeconds(pid_t root) {
  std::map<pid_t, std::pair<pid_t, long long>> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      long long ticks = 0;
      pid_t parent = 0;
      if (pid > 0 && ProcessTicks(pid, ticks, parent)) all[pid] = {parent, ticks};
    }
    ::closedir(d);
  }
  long long total = 0;
  for (const auto& [pid, info] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        total += info.second;
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.first;
    }
  }
  return static_cast<double>(total) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void WaitForPort(int port, const std::string& what) {
  if (!orvik::bench::WaitListening(port, 10s)) {
    Fail(what + " does not listen on port " + std::to_string(port));
  }
}

// --- servers ----------------------------------------------------------------------------------

// The bare server: a child process whose threads each accept, read one message, answer a few
// bytes and close.
pid_t StartBare(int port, int threads) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = orvik::bench::LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    Fail("bare server cannot listen");
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    for (int i = 0; i < threads; ++i) {
      std::thread([fd] {
        for (;;) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          int on = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          char buf[4096];
          if (::recv(c, buf, sizeof buf, 0) > 0) {
            [[maybe_unused]] ssize_t n = ::send(c, "200\n\n\r", 6, MSG_NOSIGNAL);
          }
          ::close(c);
        }
      }).detach();
    }
    for (;;) ::pause();
  }
  ::close(fd);
  return pid;
}

struct Server {
  std::string name;
  pid_t pid = -1;
  int port = 0;
  std::string request;
  std::unique_ptr<orvik::bench::TPassiveAgent> orvik;  // the passive agent in its folder
  std::unique_ptr<orvik::bench::TTempFolder> folder;   // zabbix_agentd's folder
  std::unique_ptr<orvik::bench::TChildProcess> child;  // zabbix_agentd
};

Server StartOrvik(const Options& o, int mode) {
  Server s;
  s.name = "orvik";
  s.port = FreePort();
  s.orvik = std::make_unique<orvik::bench::TPassiveAgent>("passive-load-orvik", kPassword, nullptr,
                                                          s.port);
  if (!s.orvik->Spawn(o.orvik)) Fail("cannot start " + o.orvik);
  s.pid = s.orvik->Pid();
  WaitForPort(s.port, "orvik");
  s.request = orvik::peer::BuildPassiveRequest(s.orvik->Request("orvikIdle", mode));
  std::string error;
  auto reply = s.orvik->Ask("orvikIdle", 10000, &error, mode);
  if (reply != std::string("200\n\n\r")) Fail("orvik does not answer orvikIdle: " + error);
  return s;
}

std::string ZabbixRequest(const std::string& key) {
  std::string r = "ZBXD\x01";
  std::uint64_t n = key.size();
  for (int i = 0; i < 8; ++i) r.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return r + key;
}

Server StartZabbix(const Options& o) {
  Server s;
  s.name = "zabbix";
  s.port = FreePort();
  s.folder = std::make_unique<orvik::bench::TTempFolder>("passive-load-zabbix");
  const std::string& folder = s.folder->Path();
  std::ofstream conf(folder + "/zabbix_agentd.conf");
  conf << "ListenIP=127.0.0.1\nListenPort=" << s.port << "\nServer=127.0.0.1\n"
       << "StartAgents=8\nAllowRoot=1\nLogFile=" << folder << "/zabbix_agentd.log\n"
       << "PidFile=" << folder << "/zabbix_agentd.pid\nHostname=bench\n";
  conf.close();
  s.child = std::make_unique<orvik::bench::TChildProcess>();
  if (!s.child->Start({o.zabbix, "-f", "-c", folder + "/zabbix_agentd.conf"},
                      folder + "/output.txt")) {
    Fail("cannot start " + o.zabbix);
  }
  s.pid = s.child->Pid();
  WaitForPort(s.port, "zabbix_agentd");
  s.request = ZabbixRequest("agent.ping");
  return s;
}

void StopServer(Server& s) {
  s.orvik.reset();
  s.child.reset();
  s.folder.reset();
  s.pid = -1;
}

// --- the clients ------------------------------------------------------------------------------

// One exchange on a new connection: the reply's size, or -1.
long Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = orvik::bench::LoopbackAddress(port);
  long got = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    got = 0;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) {
        got = -1;
        break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got += n;
        continue;
      }
      if (n < 0) got = -1;
      break;
    }
  }
  // The server closed first; a reset instead of a normal close leaves no connection waiting
  // out TIME_WAIT on either side, so a long run does not run out of port pairs.
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
  return got;
}

struct Result {
  double rps = 0, p50 = 0, p99 = 0, max = 0, cpuUs = 0;
  long long requests = 0, errors = 0, overflows = 0;
};

Result Drive(const Server& s, int clients, double seconds) {
  std::atomic<int> phase{0};  // 0 warming up, 1 measuring, 2 stop
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(clients));
  std::vector<long long> errors(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<std::size_t>(i)];
      mine.reserve(1 << 18);
      while (phase.load() < 2) {
        auto t0 = Clock::now();
        long got = Exchange(s.port, s.request);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (phase.load() != 1) continue;
        if (got <= 0) {
          ++errors[static_cast<std::size_t>(i)];
        } else {
          mine.push_back(static_cast<std::uint32_t>(us));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long long overflows0 = ListenOverflows();
  const double cpu0 = TreeCpuSeconds(s.pid);
  const auto t0 = Clock::now();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = 2;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu1 = TreeCpuSeconds(s.pid);
  for (auto& t : threads) t.join();
  const long long overflows1 = ListenOverflows();

  std::vector<std::uint32_t> all;
  Result r;
  for (int i = 0; i < clients; ++i) {
    all.insert(all.end(), latencies[static_cast<std::size_t>(i)].begin(),
               latencies[static_cast<std::size_t>(i)].end());
    r.errors += errors[static_cast<std::size_t>(i)];
  }
  std::sort(all.begin(), all.end());
  r.requests = static_cast<long long>(all.size());
  r.rps = static_cast<double>(all.size()) / elapsed;
  auto at = [&](double q) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1,
                        static_cast<std::size_t>(q * static_cast<double>(all.size())))] /
           1000.0;
  };
  r.p50 = at(0.50);
  r.p99 = at(0.99);
  r.max = all.empty() ? 0 : all.back() / 1000.0;
  r.cpuUs = all.empty() ? 0 : (cpu1 - cpu0) * 1e6 / static_cast<double>(all.size());
  r.overflows = overflows1 - overflows0;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Result MedianOf(const std::vector<Result>& runs) {
  Result m;
  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const Result& r : runs) v.push_back(static_cast<double>(r.*field));
    return Median(v);
  };
  m.rps = pick(&Result::rps);
  m.p50 = pick(&Result::p50);
  m.p99 = pick(&Result::p99);
  m.max = pick(&Result::max);
  m.cpuUs = pick(&Result::cpuUs);
  m.requests = static_cast<long long>(pick(&Result::requests));
  for (const Result& r : runs) {
    m.errors += r.errors;
    m.overflows += r.overflows;
  }
  return m;
}

void PrintRow(const std::string& name, int clients, const Result& r) {
  std::printf("%-10s %7d %10.0f %9.3f %9.3f %9.2f %10.1f %8lld %9lld\n", name.c_str(), clients,
              r.rps, r.p50, r.p99, r.max, r.cpuUs, r.errors, r.overflows);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.orvik = orvik::bench::PassiveAgentBinary();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::atof(next().c_str());
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--orvik") {
      o.orvik = next();
    } else if (a == "--zabbix") {
      o.zabbix = next();
    } else if (a == "--no-zabbix") {
      o.withZabbix = false;
    } else {
      Fail("unknown option " + a);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct stat st {};
  if (::stat(o.orvik.c_str(), &st) != 0) Fail("no agent at " + o.orvik + " (use --orvik)");
  if (o.withZabbix && ::stat(o.zabbix.c_str(), &st) != 0) {
    Fail("no zabbix_agentd at " + o.zabbix + " (install zabbix-agent or use --no-zabbix)");
  }
  const bool ownNamespace = EnterOwnNetworkNamespace();
  std::printf("passive_load: %.1f s per run, %d runs, medians; %s; %u processors\n", o.seconds,
              o.runs, ownNamespace ? "own network namespace" : "machine's network namespace",
              std::thread::hardware_concurrency());

  Server orvik = StartOrvik(o, 5);
  Server zabbix;
  if (o.withZabbix) zabbix = StartZabbix(o);

  const int clientCounts[] = {8, 32};
  std::map<std::pair<std::string, int>, std::vector<Result>> results;
  for (int run = 0; run < o.runs; ++run) {
    for (int clients : clientCounts) {
      Server bare;
      bare.name = "bare";
      bare.port = FreePort();
      bare.pid = StartBare(bare.port, clients);
      WaitForPort(bare.port, "bare server");
      bare.request = "ping";
      std::vector<const Server*> order = {&bare, &orvik};
      if (o.withZabbix) order.push_back(&zabbix);
      for (const Server* s : order) {
        results[{s->name, clients}].push_back(Drive(*s, clients, o.seconds));
      }
      orvik::bench::StopChild(bare.pid);
    }
  }

  std::printf("\n%-10s %7s %10s %9s %9s %9s %10s %8s %9s\n", "server", "clients", "req/s", "p50 ms",
              "p99 ms", "max ms", "cpu us/req", "errors", "overflows");
  std::map<std::pair<std::string, int>, Result> medians;
  for (int clients : clientCounts) {
    for (const char* name : {"bare", "orvik", "zabbix"}) {
      auto it = results.find({name, clients});
      if (it == results.end()) continue;
      medians[{name, clients}] = MedianOf(it->second);
      PrintRow(name, clients, medians[{name, clients}]);
    }
  }
  if (o.withZabbix) {
    std::printf("\n%-22s %7s %14s %14s\n", "ratio", "clients", "req/s", "cpu us/req");
    for (int clients : clientCounts) {
      const Result& a = medians[{"orvik", clients}];
      const Result& z = medians[{"zabbix", clients}];
      const Result& b = medians[{"bare", clients}];
      std::printf("%-22s %7d %14.2f %14.2f\n", "orvik / zabbix", clients,
                  z.rps > 0 ? a.rps / z.rps : 0, z.cpuUs > 0 ? a.cpuUs / z.cpuUs : 0);
      std::printf("%-22s %7d %14.2f %14.2f\n", "orvik / bare", clients,
                  b.rps > 0 ? a.rps / b.rps : 0, b.cpuUs > 0 ? a.cpuUs / b.cpuUs : 0);
    }
  }
  StopServer(orvik);
  if (o.withZabbix) StopServer(zabbix);

  // Mode 6 derives its key with 5000 rounds for every request: for reference, no goal.
  Server mode6 = StartOrvik(o, 6);
  Result r6 = Drive(mode6, 8, o.seconds);
  std::printf("\nmode 6 (reference)\n");
  PrintRow("orvik m6", 8, r6);
  StopServer(mode6);
  return 0;
}
