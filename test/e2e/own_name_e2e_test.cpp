// The active agent's own name, run in a network namespace and a host name of its own: the name
// it sends (its login's "HostName = " line, the HELO of "TEST-SMTP") and "TEST-DiskSpace2" of
// this machine by its names and addresses, on a host with loopback only and on one whose
// address has a name other than the host's; with a resolver that answers nothing (the own name
// is decided without it, checks of other hosts do not queue behind one another, a stop does not
// wait for it) and with one that makes the host name an alias of another machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/netns.h"
#include "support/tcp_script.h"
#include "support/test_requests.h"

using namespace orvik;
using namespace orvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kAgent = "e2e-own-name";
const char* const kPassword = "e2e-Own!1";
// The namespace most tests run in: loopback names only in its hosts file, and one address of
// its own, 192.0.2.10, on a veth pair that lies wholly inside it.
const char* const kLoopbackHosts = "127.0.0.1 localhost\n::1 localhost\n";
const std::vector<std::string> kOneAddress = {"ip link add v0 type veth peer name v1",
                                              "ip addr add 192.0.2.10/24 dev v0",
                                              "ip link set v0 up", "ip link set v1 up"};

// A network namespace with loopback up and the commands of `setup` run in it, and the hosts and
// resolver files that `ip netns exec` lays over the system's; the resolver is asked on
// 127.0.0.1 port 53 (where nothing answers unless the test serves it), once for each name, with
// the time-out in seconds given. Put lays further files of /etc over the system's for the
// programs started after it. All of it is removed on destruction.
class OwnNamespace {
 public:
  OwnNamespace(const std::string& hosts, const std::vector<std::string>& setup,
               int resolverTimeoutS = 1)
      : name_("own" + std::to_string(getpid() % 10000000)), etc_("/etc/netns/" + name_) {
    ok_ = Run("ip netns add " + name_) && Run(In("ip link set lo up"));
    for (const auto& command : setup) ok_ = ok_ && Run(In(command));
    std::error_code ec;
    std::filesystem::create_directories(etc_, ec);
    std::ofstream(etc_ + "/hosts") << hosts;
    std::ofstream(etc_ + "/resolv.conf")
        << "nameserver 127.0.0.1\noptions timeout:" << resolverTimeoutS << " attempts:1\n";
  }
  ~OwnNamespace() {
    Run("ip netns del " + name_);
    std::error_code ec;
    std::filesystem::remove_all(etc_, ec);
  }
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  // The file /etc/`file` of the programs started in the namespace from now on.
  void Put(const std::string& file, const std::string& text) const {
    std::ofstream(etc_ + "/" + file, std::ios::trunc) << text;
  }
  // Makes their /etc/hosts a FIFO that nobody writes.
  bool HostsFifo() const {
    const std::string hosts = etc_ + "/hosts";
    return unlink(hosts.c_str()) == 0 && mkfifo(hosts.c_str(), 0644) == 0;
  }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string In(const std::string& command) const {
    return "ip netns exec " + name_ + " " + command;
  }
  std::string name_, etc_;
  bool ok_ = false;
};

// An SMTP server on 127.0.0.1 that greets one client, keeps the line it answers the greeting
// with, accepts it and then waits for the client to leave.
class SmtpStandIn {
 public:
  SmtpStandIn() : thread_([this] { Serve(); }) {}
  ~SmtpStandIn() { thread_.join(); }
  uint16_t Port() const { return listener_.Port(); }
  std::string Helo() {
    std::lock_guard lock(mutex_);
    return helo_;
  }

 private:
  void Serve() {
    const int c = listener_.Accept(20000);
    if (c < 0) return;
    const std::string greeting = "220 stand-in ready\r\n";
    send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    std::string line;
    char buf[512];
    while (line.find("\r\n") == std::string::npos && ReadableWithin(c, 10000)) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      helo_ = line.substr(0, line.find("\r\n"));
    }
    const std::string ok = "250 ok\r\n";
    send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    while (ReadableWithin(c, 10000) && recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
  }

  LoopbackListener listener_;
  std::mutex mutex_;
  std::string helo_;
  std::thread thread_;
};

// "200" for a measured drive, otherwise the whole reply on one line; a leading "201" line and
// its address are passed over.
std::string Outcome(std::string reply) {
  if (reply.rfind("201\n", 0) == 0) {
    const size_t lf = reply.find('\n', 4);
    reply.erase(0, lf == std::string::npos ? reply.size() : lf + 1);
  }
  if (reply.rfind("200\n", 0) == 0) return "200";
  std::string line = reply;
  for (char& ch : line) {
    if (ch == '\n') ch = ' ';
  }
  return line;
}

// The active agent started in the namespace under the host name given ("vm" unless said) with
// the drive D, logged in to its fake server; the orvik.ini gets `extraIni` too. Made inside
// RunInNetns.
class NamespaceAgent {
 public:
  NamespaceAgent(const std::string& ns, const std::string& extraIni = "",
                 const std::string& hostName = "vm")
      : peers_(kAgent, kPassword) {
    data_.Write("file.txt", "x");
    agent_.WriteIni(ActiveIniText(kAgent, peers_.server->Port(), 0, kPassword) +
                    "[Drives]\r\nD=" + data_.Path() + "\r\n" + extraIni);
    ChildOptions options;
    options.WorkDir = agent_.Folder().Path();
    if (!agent_.Child().Start({"ip", "netns", "exec", ns, "unshare", "-u", "sh", "-c",
                               "hostname " + hostName + " && exec \"$0\" \"$@\"",
                               ActiveAgentBinary(), "--program-folder", agent_.Folder().Path()},
                              options)) {
      error_ = "agent did not start: " + agent_.Child().Error();
    } else if (!peers_.server->WaitAcceptedLogins(1, 30s)) {
      error_ = "agent did not log in\n" + agent_.Child().Output();
    }
  }
  // Empty when the agent logged in.
  const std::string& Error() const { return error_; }
  peer::PeerServer& Server() { return *peers_.server; }
  ChildProcess& Child() { return agent_.Child(); }

  static std::string DiskSpaceParams(const std::string& host) {
    return host + "\nadmin\npw\n1\n0\n0\n0\n1\nD:\n";
  }
  // The reply of "TEST-DiskSpace2" for the drive D of host, "201" line and all.
  std::string DiskSpace(int id, const std::string& host) {
    const std::size_t from = Server().Messages().size();
    if (!Server().Send(peer::TestRequest(id, 0, "TEST-DiskSpace2", DiskSpaceParams(host)))) {
      return "(not sent)";
    }
    auto m = Server().WaitMessage(
        [id](const std::string& text) {
          auto r = peer::DecodeTestResult(text);
          return r && r->id == id;
        },
        60s, from);
    return m ? peer::DecodeTestResult(m->text)->reply : "(no result)";
  }
  // The reply of an action, without the result's head.
  std::string Action(int id, const std::string& name, const std::string& params) {
    const std::string head = "orvikcActionRes\n0\n" + std::to_string(id) + "\n7\n8\nact\n";
    const std::size_t from = Server().Messages().size();
    if (!Server().Send("ACTWrap1\n" + std::to_string(id) + "\n7\n8\nact\n0\n" + name + "\n" +
                       params)) {
      return "(not sent)";
    }
    auto m = Server().WaitMessage([&](const std::string& text) { return text.rfind(head, 0) == 0; },
                                  60s, from);
    return m ? m->text.substr(head.size()) : "(no result)";
  }
  // Asks "TEST-DiskSpace2" of host until it is measured here (the agent learns the names DNS
  // gives it in the background), at most 20 s; the last outcome.
  std::string WaitUntilOwn(int& id, const std::string& host) {
    const auto end = Clock::now() + 20s;
    std::string outcome;
    while ((outcome = Outcome(DiskSpace(++id, host))) != "200" && Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
    }
    return outcome;
  }
  // The "201" line and address of the drive-space test of host, then its outcome.
  std::string AddressAndOutcome(int id, const std::string& host) {
    const std::string raw = DiskSpace(id, host);
    return raw.substr(0, raw.find('\n', raw.find('\n') + 1)) + " " + Outcome(raw);
  }
  // The status of "ACT-RExec" of command on host.
  std::string RExec(int id, const std::string& host, const std::string& command) {
    return Action(id, "ACT-RExec", host + "\n" + command + "\n\n\n\n").substr(0, 3);
  }
  // Stops the agent with SIGTERM; empty when it ended with exit code 0.
  std::string Stop() {
    const int status = StopAgent(agent_.Child());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return "agent ended with status " + std::to_string(status) + "\n" + agent_.Child().Output();
  }

 private:
  TempDir data_{"orvik-e2e-own-name"};
  ActivePeers peers_;
  AgentProcess agent_;
  std::string error_;
};

// Runs the active agent in the namespace under the host name "vm" and reports, one line each,
// the name it logs in with, its HELO and the drive-space test of every host text given. The
// names in `learnt` are asked first until they count as this machine (the agent learns the
// names DNS gives it in the background).
std::string AskAgentInNamespace(const std::string& ns, const std::vector<std::string>& hosts,
                                const std::vector<std::string>& learnt = {}) {
  return RunInNetns(ns, [&]() -> std::string {
    NamespaceAgent agent(ns);
    if (!agent.Error().empty()) return agent.Error();
    std::string out;
    const std::string init = agent.Server().Logins().at(0).initText;
    const size_t at = init.find("\nHostName = ");
    out += "login: " +
           (at == std::string::npos ? std::string("(none)")
                                    : init.substr(at + 1, init.find('\n', at + 1) - at - 1)) +
           "\n";
    {
      SmtpStandIn smtp;
      RunTestRequest(agent.Server(), 1, "TEST-SMTP",
                     "127.0.0.1\n" + std::to_string(smtp.Port()) + "\n5000\n\n");
      out += "smtp: " + smtp.Helo() + "\n";
    }
    int id = 10;
    for (const auto& host : learnt) agent.WaitUntilOwn(id, host);
    for (const auto& host : hosts) {
      out += host + ": " + Outcome(agent.DiskSpace(++id, host)) + "\n";
    }
    return out + agent.Stop();
  });
}

// A name server on 127.0.0.1 port 53 of the namespace it is made in. It keeps the name each
// query asks for and when it came, and when each answer went back; given the port of a server on
// 127.0.0.1, it passes each query there `delay` after it came and the answer back at once,
// otherwise (or once silenced) it answers none.
class NamespaceResolver {
 public:
  explicit NamespaceResolver(uint16_t upstream = 0, std::chrono::milliseconds delay = 0ms)
      : delay_(delay), silent_(upstream == 0) {
    fd_ = Bound(53);
    up_ = Bound(0);
    upstream_.sin_family = AF_INET;
    upstream_.sin_port = htons(upstream);
    upstream_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && up_ >= 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~NamespaceResolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (up_ >= 0) close(up_);
  }
  bool Ok() const { return ok_; }
  // From now on no query is answered, also none that came before and waits for its delay.
  void Silence() { silent_ = true; }
  // When the first query for name (letter case aside; "" is the root) came, of those that came
  // after `after`; waits for it at most timeout.
  std::optional<Clock::time_point> WaitQuery(const std::string& name,
                                             std::chrono::milliseconds timeout,
                                             Clock::time_point after = {}) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    came_.wait_for(lock, timeout, [&] {
      for (const auto& [asked, when] : queries_) {
        if (when > after && strcasecmp(asked.c_str(), name.c_str()) == 0) {
          at = when;
          return true;
        }
      }
      return false;
    });
    return at;
  }
  // When the count-th answer for name (letter case aside) went back; waits for it at most
  // timeout.
  std::optional<Clock::time_point> WaitAnswers(const std::string& name, std::size_t count,
                                               std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    came_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& [answered, when] : answers_) {
        if (strcasecmp(answered.c_str(), name.c_str()) == 0 && ++seen == count) {
          at = when;
          return true;
        }
      }
      return false;
    });
    return at;
  }

 private:
  struct Pending {
    Clock::time_point due;
    std::vector<unsigned char> query;
  };

  static int Bound(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  // The question's name: labels after the 12-byte header.
  static std::string QuestionName(const unsigned char* buf, size_t n) {
    std::string name;
    for (size_t i = 12; i < n && buf[i] != 0 && buf[i] < 64;) {
      const size_t len = buf[i];
      if (i + 1 + len > n) break;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(buf + i + 1), len);
      i += 1 + len;
    }
    return name;
  }

  static uint16_t Id(const unsigned char* buf) {
    return static_cast<uint16_t>(buf[0] << 8 | buf[1]);
  }

  void Serve() {
    unsigned char buf[1500];
    std::deque<Pending> pending;
    std::map<uint16_t, sockaddr_in> clients;
    while (!stop_) {
      int wait = 100;
      if (!pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            pending.front().due - Clock::now());
        wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100));
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {up_, POLLIN, 0}};
      poll(p, 2, wait);
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n > 12) {
          {
            std::lock_guard lock(mutex_);
            queries_.emplace_back(QuestionName(buf, static_cast<size_t>(n)), Clock::now());
            came_.notify_all();
          }
          if (!silent_) {
            clients[Id(buf)] = from;
            pending.push_back({Clock::now() + delay_, {buf, buf + n}});
          }
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = recv(up_, buf, sizeof buf, 0);
        auto client = n > 12 ? clients.find(Id(buf)) : clients.end();
        if (client != clients.end() && !silent_) {
          sendto(fd_, buf, static_cast<size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&client->second), sizeof client->second);
          std::lock_guard lock(mutex_);
          answers_.emplace_back(QuestionName(buf, static_cast<size_t>(n)), Clock::now());
          came_.notify_all();
        }
      }
      while (!pending.empty() && pending.front().due <= Clock::now()) {
        if (!silent_) {
          sendto(up_, pending.front().query.data(), pending.front().query.size(), 0,
                 reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_);
        }
        pending.pop_front();
      }
    }
  }

  int fd_ = -1, up_ = -1;
  sockaddr_in upstream_{};
  const std::chrono::milliseconds delay_;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, silent_;
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<std::pair<std::string, Clock::time_point>> queries_, answers_;
  std::thread thread_;
};

// dnsmasq on 127.0.0.1 of the namespace it is started in, port 53 unless given, answering only
// from the options given (no upstream servers, no hosts file).
class NamespaceDns {
 public:
  explicit NamespaceDns(const std::vector<std::string>& records, uint16_t port = 53) {
    std::vector<std::string> argv = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--log-facility=-",
                                     "--pid-file=" + dir_.File("pid")};
    argv.insert(argv.end(), records.begin(), records.end());
    ok_ = child_.Start(argv) && child_.WaitForOutput("started", 20000ms);
  }
  bool Ok() const { return ok_; }
  std::string Output() const { return child_.Output(); }

 private:
  TempDir dir_{"orvik-e2e-own-dns"};
  ChildProcess child_;
  bool ok_ = false;
};

const char* const kRemote = "301 Error: Remote WMI is not available on this platform";

TEST(OwnNameE2E, LoopbackOnlyHostCallsItselfByItsHostName) {
  OwnNamespace ns(kLoopbackHosts, {});
  ASSERT_TRUE(ns.Ok());
  EXPECT_EQ(AskAgentInNamespace(ns.Name(), {"VM", "vm", "::1", "127.0.0.1", "vm2"}),
            std::string("login: HostName = vm\n"
                        "smtp: HELO vm\n"
                        "VM: 200\n"
                        "vm: 200\n"
                        "::1: 200\n"
                        "127.0.0.1: 200\n"
                        "vm2: ") +
                kRemote + "\n");
}

// The first address's name is a provider's, the host name's fully qualified name another; a
// second address on the same interface and an IPv6 address on another one. The first label of
// the provider's name is no name of this machine: no lookup of it leads here.
TEST(OwnNameE2E, AddressNamedOtherwiseKeepsTheHostNameAndEveryOwnNameCounts) {
  OwnNamespace ns(
      "127.0.0.1 localhost\n127.0.1.1 vm.example.test vm\n"
      "192.0.2.10 ip-192-0-2-10.cloud.test\n",
      {"ip link add v0 type veth peer name v1", "ip addr add 192.0.2.10/24 dev v0",
       "ip addr add 198.51.100.7/24 dev v0", "ip -6 addr add 2001:db8::7/64 dev v1 nodad",
       "ip link set v0 up", "ip link set v1 up"});
  ASSERT_TRUE(ns.Ok());
  EXPECT_EQ(AskAgentInNamespace(
                ns.Name(),
                {"Vm", "VM.Example.Test", "192.0.2.10", "198.51.100.7", "2001:DB8::7",
                 "ip-192-0-2-10.cloud.test", "ip-192-0-2-10", "vm.other.test", "198.51.100.8"},
                {"VM.Example.Test", "ip-192-0-2-10.cloud.test"}),
            std::string("login: HostName = vm\n"
                        "smtp: HELO vm\n"
                        "Vm: 200\n"
                        "VM.Example.Test: 200\n"
                        "192.0.2.10: 200\n"
                        "198.51.100.7: 200\n"
                        "2001:DB8::7: 200\n"
                        "ip-192-0-2-10.cloud.test: 200\n"
                        "ip-192-0-2-10: ") +
                kRemote + "\nvm.other.test: " + kRemote + "\n198.51.100.8: " + kRemote + "\n");
}

// The resolver reads every query and answers none, each lookup waiting its 5 s in vain (20 s for
// the agent that is stopped); this machine has an address whose name only DNS could give.
TEST(OwnNameE2E, DeadResolverDelaysNeitherTheOwnNameNorChecksOfOtherHostsNorTheStop) {
  OwnNamespace ns(kLoopbackHosts, kOneAddress, 5);
  ASSERT_TRUE(ns.Ok());
  EXPECT_EQ(
      RunInNetns(
          ns.Name(),
          [&]() -> std::string {
            NamespaceResolver dns;
            if (!dns.Ok()) return "no resolver socket";
            NamespaceAgent agent(ns.Name());
            if (!agent.Error().empty()) return agent.Error();
            std::ostringstream out;

            // This machine by its address, then by its host name: its own address, no lookup to
            // wait for. The first check comes within 4 s (the lookups wait 5 s): no check waits for
            // the lookups the agent began at its start. The check by the name is timed against a
            // second one by the address just before it, which passes no name: a busy machine slows
            // both alike, a wait for the resolver (5 s) or for the confirmation of a learnt name
            // (3 s at most) the name's alone. With a margin of 2 s, the shorter wait shows as long
            // as the check by the address is no more than 1 s slower than the name's own work.
            auto ms = [](Clock::duration d) {
              return std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
            };
            auto timed = [&](int id, const std::string& host) {
              const auto asked = Clock::now();
              const std::string reply = agent.DiskSpace(id, host);
              return std::make_pair(Outcome(reply), Clock::now() - asked);
            };
            const auto first = timed(11, "192.0.2.10");
            out << "192.0.2.10: " << first.first
                << (first.second < 4000ms ? "" : " (waited " + ms(first.second) + " ms)") << "\n";
            const auto byAddress = timed(12, "192.0.2.10");
            const auto byName = timed(13, "vm");
            out << "192.0.2.10: " << byAddress.first << "\nvm: " << byName.first
                << (byName.second < byAddress.second + 2000ms
                        ? ""
                        : " (took " + ms(byName.second) + " ms, by the address " +
                              ms(byAddress.second) + " ms)")
                << "\n";

            // Three checks of other hosts at once: each one's lookup goes out before any of them is
            // answered.
            const std::vector<std::string> others = {"other-a", "other-b", "other-c"};
            const std::size_t from = agent.Server().Messages().size();
            for (size_t i = 0; i < others.size(); ++i) {
              agent.Server().Send(peer::TestRequest(static_cast<int>(21 + i), 0, "TEST-DiskSpace2",
                                                    NamespaceAgent::DiskSpaceParams(others[i])));
            }
            std::optional<Clock::time_point> firstAnswer;
            for (size_t i = 0; i < others.size(); ++i) {
              const int id = static_cast<int>(21 + i);
              auto m = agent.Server().WaitMessage(
                  [id](const std::string& text) {
                    auto r = peer::DecodeTestResult(text);
                    return r && r->id == id;
                  },
                  60s, from);
              if (!m) {
                out << others[i] << ": (no result)\n";
                continue;
              }
              out << others[i] << ": " << Outcome(peer::DecodeTestResult(m->text)->reply) << "\n";
              if (!firstAnswer || m->at < *firstAnswer) firstAnswer = m->at;
            }
            for (const auto& other : others) {
              const auto query = dns.WaitQuery(other, 0ms);
              if (!query) {
                out << other << " was never asked for\n";
              } else if (firstAnswer && *query > *firstAnswer) {
                out << other << " was asked for only after another check was answered\n";
              }
            }

            out << agent.Stop();

            // A stop while the resolver keeps a lookup of this machine's name waiting 20 s: a check
            // of an address that is not this machine's is answered at once all the same, and the
            // stop does not wait for the lookup. Each is given 10 s, half the lookup's wait, which
            // began just before them: one that waited for the lookup would take nearly 20 s.
            ns.Put("resolv.conf", "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n");
            const auto started = Clock::now();
            NamespaceAgent second(ns.Name());
            if (!second.Error().empty()) return out.str() + second.Error();
            const std::size_t before = second.Server().Messages().size();
            second.Server().Send(peer::TestRequest(
                41, 0, "TEST-DiskSpace2", NamespaceAgent::DiskSpaceParams("198.51.100.8")));
            if (!dns.WaitQuery("vm", 20s, started)) out << "vm was never asked for\n";
            auto m = second.Server().WaitMessage(
                [](const std::string& text) {
                  auto r = peer::DecodeTestResult(text);
                  return r && r->id == 41;
                },
                10s, before);
            out << "198.51.100.8: "
                << (m ? Outcome(peer::DecodeTestResult(m->text)->reply)
                      : std::string("(no result)"))
                << "\n";
            const auto stopped = Clock::now();
            out << second.Stop();
            const auto stopTook = Clock::now() - stopped;
            if (stopTook > 10s) {
              out << "the stop took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()
                  << " ms\n";
            }
            return out.str();
          },
          180000),
      std::string("192.0.2.10: 200\n192.0.2.10: 200\nvm: 200\n") + "other-a: " + kRemote +
          "\nother-b: " + kRemote + "\nother-c: " + kRemote + "\n198.51.100.8: " + kRemote + "\n");
}

// DNS makes the host name an alias of another machine (10.9.9.9, no address of this one), while
// the name of this machine's address leads back to it: only the latter counts as this machine,
// and the host name itself, also written with the root's dot, stands for this machine's own
// address.
TEST(OwnNameE2E, AliasOfAnotherMachineIsNotThisMachine) {
  OwnNamespace ns(kLoopbackHosts, kOneAddress);
  ASSERT_TRUE(ns.Ok());
  TempDir marks("orvik-e2e-own-rexec");
  const std::string mark = marks.File("ran-here");
  EXPECT_EQ(
      RunInNetns(ns.Name(),
                 [&]() -> std::string {
                   // The address's name, vm-rev.corp.test, is answered by its first label too
                   // (as dnsmasq serves short names): so that label counts as well.
                   NamespaceDns dns({"--host-record=fileserver.corp.test,10.9.9.9",
                                     "--cname=vm,fileserver.corp.test",
                                     "--host-record=vm-rev.corp.test,vm-rev,192.0.2.10"});
                   if (!dns.Ok()) return "dnsmasq did not start\n" + dns.Output();
                   NamespaceAgent agent(ns.Name(), "[Active_EnabledActions]\r\nRExec=1\r\n");
                   if (!agent.Error().empty()) return agent.Error();
                   std::ostringstream out;
                   int id = 10;
                   // The name of this machine's address counts once the agent has learnt it.
                   out << "vm-rev.corp.test: " << agent.WaitUntilOwn(id, "vm-rev.corp.test")
                       << "\n";
                   out << "VM-REV: " << agent.WaitUntilOwn(id, "VM-REV") << "\n";
                   for (const char* host : {"fileserver.corp.test", "fileserver"}) {
                     out << host << ": " << Outcome(agent.DiskSpace(++id, host)) << "\n";
                   }
                   // The address line of a check by the host name, with or without the root's
                   // dot, and of "localhost." is this machine's own address, 192.0.2.10.
                   for (const char* host : {"vm", "vm.", "localhost."}) {
                     out << host << ": " << agent.AddressAndOutcome(++id, host) << "\n";
                   }
                   out << "ACT-RExec fileserver.corp.test: "
                       << agent.RExec(++id, "fileserver.corp.test", "touch " + mark) << "\n";
                   out << agent.Stop();
                   return out.str();
                 }),
      std::string("vm-rev.corp.test: 200\nVM-REV: 200\nfileserver.corp.test: ") + kRemote +
          "\nfileserver: " + kRemote +
          "\nvm: 201\n3221225994 200\nvm.: 201\n3221225994 200\nlocalhost.: 201\n3221225994 200\n"
          "ACT-RExec fileserver.corp.test: 301\n");
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// The name of this machine's address is learnt; then DNS gives that name to another machine
// (10.9.9.9) while the reverse name of the address stays. Once the confirmation the agent had
// before the change is five seconds old, the name is another machine's for the very next
// request: no request in between has refreshed it.
TEST(OwnNameE2E, ANameDnsHasMovedAwayStopsCountingOnceItsConfirmationIsDue) {
  OwnNamespace ns(kLoopbackHosts, kOneAddress);
  ASSERT_TRUE(ns.Ok());
  TempDir marks("orvik-e2e-own-moved");
  const std::string after = marks.File("ran-after");
  EXPECT_EQ(
      RunInNetns(
          ns.Name(),
          [&]() -> std::string {
            std::optional<NamespaceDns> dns(
                std::in_place,
                std::vector<std::string>{"--host-record=vm-rev.corp.test,192.0.2.10"});
            if (!dns->Ok()) return "dnsmasq did not start\n" + dns->Output();
            NamespaceAgent agent(ns.Name(), "[Active_EnabledActions]\r\nRExec=1\r\n");
            if (!agent.Error().empty()) return agent.Error();
            std::ostringstream out;
            int id = 10;
            out << "learnt: " << agent.WaitUntilOwn(id, "vm-rev.corp.test") << "\n";
            out << "ACT-RExec before: " << agent.RExec(++id, "vm-rev.corp.test", "true") << "\n";

            // DNS moves the name: the old server stops answering before the new one starts, so
            // every confirmation the agent holds is older than this moment.
            dns.reset();
            const auto moved = Clock::now();
            dns.emplace(
                std::vector<std::string>{"--host-record=vm-rev.corp.test,10.9.9.9",
                                         "--ptr-record=10.2.0.192.in-addr.arpa,vm-rev.corp.test"});
            if (!dns->Ok()) return out.str() + "dnsmasq did not start again\n" + dns->Output();
            // No request until the agent's confirmation is due (five seconds after it was made).
            std::this_thread::sleep_until(moved + 5200ms);
            out << "ACT-RExec after: " << agent.RExec(++id, "vm-rev.corp.test", "touch " + after)
                << "\n";
            // The check's address line is the one DNS gives now.
            out << "vm-rev.corp.test: " << agent.AddressAndOutcome(++id, "vm-rev.corp.test")
                << "\n";
            out << agent.Stop();
            return out.str();
          },
          120000),
      std::string("learnt: 200\nACT-RExec before: 200\nACT-RExec after: 301\n"
                  "vm-rev.corp.test: 201\n168364297 ") +
          kRemote + "\n");
  EXPECT_FALSE(std::filesystem::exists(after));
}

// The resolvers a test runs the agent with: one that answers nothing, one that answers after
// 1.5 s and one that answers at once; the last two pass the queries to dnsmasq on port 5353,
// which knows the name of 192.0.2.10.
struct ResolverKind {
  const char* name;
  bool answers;
  std::chrono::milliseconds delay;
};
const std::vector<ResolverKind> kResolverKinds = {
    {"dead", false, 0ms}, {"slow", true, 1500ms}, {"answering", true, 0ms}};
constexpr uint16_t kUpstreamPort = 5353;

// Runs body with the resolver of that kind serving the namespace this process is in; dnsmasq
// behind it knows the one record given (a --host-record value). Body's text, or why the resolver
// did not start.
std::string WithResolver(const ResolverKind& kind, const std::string& record,
                         const std::function<std::string(NamespaceResolver&)>& body) {
  std::optional<NamespaceDns> upstream;
  if (kind.answers) {
    upstream.emplace(std::vector<std::string>{"--host-record=" + record}, kUpstreamPort);
    if (!upstream->Ok()) return "dnsmasq did not start\n" + upstream->Output();
  }
  NamespaceResolver dns(kind.answers ? kUpstreamPort : 0, kind.delay);
  if (!dns.Ok()) return "no resolver socket";
  return body(dns);
}

// The system's name service switch with DNS asked before the hosts file: any lookup of a name by
// the system reaches the resolver then, also of a name that the hosts file gives.
std::string DnsFirstNsswitch() {
  std::ifstream in("/etc/nsswitch.conf");
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind("hosts:", 0) != 0) out += line + "\n";
  }
  return out + "hosts: dns files\n";
}

// Debian's hosts layout: the names it gives this machine, "localhost", "." and an address with
// the root's dot are this machine's, checked and resolved without asking DNS, whether the
// resolver answers, answers slowly or not at all, and also where loopback is the only address.
// The system asks DNS before the hosts file, so a name the agent passed to the system's lookup
// would show among the resolver's queries.
TEST(OwnNameE2E, HostsFileNamesAndFixedFormsAreThisMachineWhateverTheResolverDoes) {
  const char* const kDebianHosts =
      "127.0.0.1\tlocalhost\n127.0.1.1\tvm.example.test\tvm\n\n"
      "::1     localhost ip6-localhost ip6-loopback\n";
  const std::vector<std::string> hosts = {
      "vm.example.test", "VM.Example.Test.", "localhost.", ".", "127.0.0.1.", "vm"};
  // The names a query would carry for them ("" is the root's). The host name itself is left out:
  // the round that learns the names DNS gives this machine asks for its canonical name.
  const std::vector<std::string> neverAsked = {"vm.example.test", "localhost", "", "127.0.0.1"};
  for (const auto& [layout, setup] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"loopback only", {}}, {"one address", kOneAddress}}) {
    for (const ResolverKind& kind : kResolverKinds) {
      OwnNamespace ns(kDebianHosts, setup, 5);
      ASSERT_TRUE(ns.Ok());
      ns.Put("nsswitch.conf", DnsFirstNsswitch());
      std::string expected;
      for (const auto& host : hosts) expected += host + ": 200\n";
      expected += "TCP localhost: 200\n";
      EXPECT_EQ(RunInNetns(
                    ns.Name(),
                    [&] {
                      return WithResolver(
                          kind, "vm-rev.corp.test,192.0.2.10",
                          [&](NamespaceResolver& dns) -> std::string {
                            test::TcpScript service([](const std::string& request) {
                              return test::TcpScript::Answer{{"+OK " + request}, false};
                            });
                            NamespaceAgent agent(ns.Name(), "[Active_EnabledTests]\r\nTCP=1\r\n");
                            if (!agent.Error().empty()) return agent.Error();
                            std::string out;
                            int id = 10;
                            for (const auto& host : hosts) {
                              out += host + ": " + Outcome(agent.DiskSpace(++id, host)) + "\n";
                            }
                            const std::string tcp =
                                RunTestRequest(agent.Server(), ++id, "TEST-TCP",
                                               "localhost\n" + std::to_string(service.Port()) +
                                                   "\n5000\nHELLO%0D%0A\n100\n");
                            out += "TCP localhost: " + Outcome(tcp) + "\n";
                            for (const auto& name : neverAsked) {
                              if (dns.WaitQuery(name, 0ms))
                                out += "DNS was asked for \"" + name + "\"\n";
                            }
                            return out + agent.Stop();
                          });
                    },
                    120000),
                expected)
          << layout << ", " << kind.name << " resolver";
    }
  }
}

// Runs body with the agent in a namespace of one address, 192.0.2.10, whose resolver passes
// each query, `delay` after it came, to dnsmasq, which gives the address the name
// "vm-rev.corp.test"; body's text, or why the peers did not start.
std::string WithLateResolver(
    std::chrono::milliseconds delay, int resolverTimeoutS,
    const std::function<std::string(NamespaceResolver&, NamespaceAgent&)>& body) {
  OwnNamespace ns(kLoopbackHosts, kOneAddress, resolverTimeoutS);
  if (!ns.Ok()) return "no namespace";
  return RunInNetns(
      ns.Name(),
      [&]() -> std::string {
        NamespaceDns upstream({"--host-record=vm-rev.corp.test,192.0.2.10"}, kUpstreamPort);
        if (!upstream.Ok()) return "dnsmasq did not start\n" + upstream.Output();
        NamespaceResolver dns(kUpstreamPort, delay);
        if (!dns.Ok()) return "no resolver socket";
        NamespaceAgent agent(ns.Name());
        if (!agent.Error().empty()) return agent.Error();
        return body(dns, agent);
      },
      180000);
}

// A name only DNS gives keeps counting while DNS confirms it, also when each answer takes
// 1.5 s: its confirmation is dated when DNS answered. Once DNS stops answering, the name is
// another machine's.
TEST(OwnNameE2E, ALearntNameCountsWhileASlowResolverConfirmsItAndNotOnceItIsDead) {
  EXPECT_EQ(WithLateResolver(
                1500ms, 5,
                [](NamespaceResolver& dns, NamespaceAgent& agent) {
                  std::ostringstream out;
                  int id = 10;
                  out << "learnt: " << agent.WaitUntilOwn(id, "vm-rev.corp.test") << "\n";
                  // Each ask comes once every confirmation the agent holds is over
                  // five seconds old: a lookup the ask before started beside has its
                  // 1.5 s to be answered too.
                  for (int ask = 0; ask < 2; ++ask) {
                    std::this_thread::sleep_for(6800ms);
                    out << "later: " << agent.AddressAndOutcome(++id, "vm-rev.corp.test") << "\n";
                  }
                  dns.Silence();
                  std::this_thread::sleep_for(6800ms);
                  out << "dead: " << Outcome(agent.DiskSpace(++id, "vm-rev.corp.test")) << "\n";
                  out << agent.Stop();
                  return out.str();
                }),
            std::string("learnt: 200\nlater: 201\n3221225994 200\nlater: 201\n3221225994 200\n"
                        "dead: ") +
                kRemote + "\n");
}

// A TCP server on one address (IPv4 or IPv6) of the namespace it is made in, on the port given or
// a free one: it answers each client "+OK" and counts them.
class AddressService {
 public:
  explicit AddressService(const char* address, uint16_t port = 0) {
    sockaddr_storage a{};
    socklen_t len = 0;
    sockaddr_in6 a6{};
    if (inet_pton(AF_INET6, address, &a6.sin6_addr) == 1) {
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(port);
      std::memcpy(&a, &a6, sizeof a6);
      len = sizeof a6;
    } else {
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_port = htons(port);
      inet_pton(AF_INET, address, &a4.sin_addr);
      std::memcpy(&a, &a4, sizeof a4);
      len = sizeof a4;
    }
    fd_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if (fd_ >= 0 && bind(fd_, sa, len) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, sa, &len) == 0) {
      port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(sa)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(sa)->sin_port);
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~AddressService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Clients() const { return clients_; }

 private:
  void Serve() {
    while (!stop_) {
      if (!ReadableWithin(fd_, 50)) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++clients_;
      const std::string ok = "+OK\r\n";
      send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::thread thread_;
};

// The addresses of the services (all on the port of the first) that a "TEST-TCP" of name
// reached, each after a blank, or " nothing (" and the check's outcome ")".
std::string TcpReaches(NamespaceAgent& agent, int id, const std::string& name,
                       const std::vector<std::pair<const char*, const AddressService*>>& services) {
  std::vector<int> before;
  for (const auto& service : services) before.push_back(service.second->Clients());
  const std::string reply = RunTestRequest(
      agent.Server(), id, "TEST-TCP",
      name + "\n" + std::to_string(services.at(0).second->Port()) + "\n3000\n\n100\n");
  std::string reached;
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (services[i].second->Clients() > before[i]) reached += std::string(" ") + services[i].first;
  }
  return reached.empty() ? " nothing (" + Outcome(reply) + ")" : reached;
}

// For each kind of resolver: the agent, with "TEST-TCP" and "ACT-RExec" switched on, in a namespace
// of one address with the hosts file given and the search list corp.test, whose DNS knows the one
// record given. Body's text, followed by the agent's stop, must be `expected`, and the mark file
// given to body (one that a program run here would make) must not exist.
void ExpectWithSearchListForEachResolver(
    const std::string& hosts, const std::string& record, const std::string& expected,
    const std::function<std::string(NamespaceAgent&, NamespaceResolver&, const ResolverKind&,
                                    const std::string& mark)>& body) {
  TempDir marks("orvik-e2e-own-search");
  for (const ResolverKind& kind : kResolverKinds) {
    OwnNamespace ns(hosts, kOneAddress);
    ASSERT_TRUE(ns.Ok());
    ns.Put("resolv.conf", "nameserver 127.0.0.1\nsearch corp.test\noptions timeout:2 attempts:1\n");
    const std::string mark = marks.File(std::string("ran-here-") + kind.name);
    EXPECT_EQ(RunInNetns(
                  ns.Name(),
                  [&] {
                    return WithResolver(kind, record, [&](NamespaceResolver& dns) -> std::string {
                      NamespaceAgent agent(ns.Name(),
                                           "[Active_EnabledTests]\r\nTCP=1\r\n"
                                           "[Active_EnabledActions]\r\nRExec=1\r\n");
                      if (!agent.Error().empty()) return agent.Error();
                      const std::string out = body(agent, dns, kind, mark);
                      return out + agent.Stop();
                    });
                  },
                  120000),
              expected)
        << kind.name << " resolver";
    EXPECT_FALSE(std::filesystem::exists(mark)) << kind.name << " resolver";
  }
}

// A hosts file that gives a loopback address to another name with the same first label as a
// machine of the search domain ("mail.adtracker.test", as ad-blocking and developers' entries do,
// while DNS gives "mail.corp.test" another machine): "mail" is that other machine, never this one,
// whatever the resolver does. The fully qualified name on the host name's own line stands for
// this machine's interface address, as the host name does, not for 127.0.1.1.
TEST(OwnNameE2E, OnlyTheNamesTheHostsFileListsAreThisMachineAndTheHostNamesLineIsItsOwn) {
  ExpectWithSearchListForEachResolver(
      "127.0.0.1 localhost\n127.0.0.1 mail.adtracker.test\n127.0.1.1 vm.example.test vm\n",
      "mail.corp.test,198.51.100.77",
      std::string("ACT-RExec mail: 301\nmail: ") + kRemote +
          "\nmail.adtracker.test: 200\nTCP mail: refused, clients here 0\n"
          "TCP vm.example.test: 200, clients of the interface 1\n"
          "vm.example.test: 201\n3221225994 200\n",
      [](NamespaceAgent& agent, NamespaceResolver&, const ResolverKind&, const std::string& mark) {
        AddressService loopback("127.0.0.1"), iface("192.0.2.10");
        std::ostringstream out;
        int id = 10;
        out << "ACT-RExec mail: " << agent.RExec(++id, "mail", "touch " + mark) << "\n";
        out << "mail: " << Outcome(agent.DiskSpace(++id, "mail")) << "\n";
        out << "mail.adtracker.test: " << Outcome(agent.DiskSpace(++id, "mail.adtracker.test"))
            << "\n";
        const std::string tcpMail =
            RunTestRequest(agent.Server(), ++id, "TEST-TCP",
                           "mail\n" + std::to_string(loopback.Port()) + "\n3000\n\n100\n");
        out << "TCP mail: " << (Outcome(tcpMail) == "200" ? "connected" : "refused")
            << ", clients here " << loopback.Clients() << "\n";
        const std::string tcpFqdn =
            RunTestRequest(agent.Server(), ++id, "TEST-TCP",
                           "vm.example.test\n" + std::to_string(iface.Port()) + "\n3000\n\n100\n");
        out << "TCP vm.example.test: " << Outcome(tcpFqdn) << ", clients of the interface "
            << iface.Clients() << "\n";
        out << "vm.example.test: " << agent.AddressAndOutcome(++id, "vm.example.test") << "\n";
        return out.str();
      });
}

// The names distributions write for loopback keep the loopback address when the host name is
// appended to their line, as Red Hat-family and Arch machines have it, and when the host name is
// itself one of them (an unnamed Red Hat-family machine's "localhost.localdomain", or
// "localhost"): only the host name, its first label and its fully qualified name (the first name
// of its line that is no loopback name) stand for the interface address. A service listens on the
// same port of 127.0.0.1, of ::1 and of the interface each, so the one a "TEST-TCP" reaches says
// which address its name stood for.
TEST(OwnNameE2E, LoopbackNamesKeepTheLoopbackAddressWhenTheHostNameSharesTheirLine) {
  struct Layout {
    const char* hostName;
    const char* hosts;
    std::vector<std::pair<const char*, const char*>> reaches;  // name, address reached
  };
  const char* const kIface = "192.0.2.10";
  const std::vector<Layout> layouts = {
      {"vm",
       "127.0.0.1 localhost localhost.localdomain localhost4 localhost4.localdomain4 vm\n",
       {{"localhost.localdomain", "127.0.0.1"},
        {"localhost4", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
        {"vm", kIface}}},
      {"vm",
       "127.0.0.1 localhost\n127.0.1.1 vm.example.test vm\n"
       "::1 localhost ip6-localhost ip6-loopback vm\n",
       {{"ip6-localhost", "::1"}, {"ip6-loopback", "::1"}, {"vm.example.test", kIface}}},
      {"vm",
       "127.0.0.1 localhost.localdomain localhost vm\n",
       {{"localhost.localdomain", "127.0.0.1"}}},
      {"vm",
       "127.0.0.1 vm.example.test vm localhost.localdomain localhost\n",
       {{"vm.example.test", kIface}, {"localhost.localdomain", "127.0.0.1"}}},
      {"vm", "127.0.1.1 vm.example.test vm\n", {{"vm.example.test", kIface}, {"vm", kIface}}},
      {"vm", "127.0.1.1 other.example.test vm\n", {{"other.example.test", kIface}}},
      {"localhost.localdomain",
       "127.0.0.1 localhost localhost.localdomain localhost4 localhost4.localdomain4\n"
       "::1 localhost localhost.localdomain localhost6 localhost6.localdomain6\n",
       {{"localhost", "127.0.0.1"},
        {"localhost.localdomain", "127.0.0.1"},
        {"localhost4", "127.0.0.1"},
        {".", kIface}}},
      {"localhost", "127.0.0.1 localhost\n::1 localhost\n", {{"localhost", "127.0.0.1"}}},
      {"localhost", "", {{"localhost", "127.0.0.1"}}},
  };
  for (const Layout& layout : layouts) {
    for (const ResolverKind& kind : kResolverKinds) {
      OwnNamespace ns(layout.hosts, kOneAddress);
      ASSERT_TRUE(ns.Ok());
      std::string expected;
      for (const auto& [name, address] : layout.reaches) {
        expected += std::string(name) + ": " + address + "\n";
      }
      const std::string reached = RunInNetns(
          ns.Name(),
          [&] {
            return WithResolver(
                kind, "vm-rev.corp.test,192.0.2.10", [&](NamespaceResolver&) -> std::string {
                  AddressService v4("127.0.0.1");
                  AddressService v6("::1", v4.Port()), iface(kIface, v4.Port());
                  if (v4.Port() == 0 || v6.Port() == 0 || iface.Port() == 0) {
                    return std::string("no listeners");
                  }
                  NamespaceAgent agent(ns.Name(), "[Active_EnabledTests]\r\nTCP=1\r\n",
                                       layout.hostName);
                  if (!agent.Error().empty()) return agent.Error();
                  std::string out;
                  int id = 10;
                  for (const auto& [name, address] : layout.reaches) {
                    out += std::string(name) + ":" +
                           TcpReaches(agent, ++id, name,
                                      {{"127.0.0.1", &v4}, {"::1", &v6}, {kIface, &iface}}) +
                           "\n";
                  }
                  return out + agent.Stop();
                });
          },
          120000);
      EXPECT_EQ(reached, expected) << "host name " << layout.hostName << "\n"
                                   << layout.hosts << kind.name << " resolver";
    }
  }
}

// DNS gives the first label of the host name's fully qualified name to another machine through
// the search list ("other" is other.corp.test, while other.example.test, the first name of the
// host name's line, is this one): that label is not this machine, whatever the resolver does.
// "ACT-RExec" runs nothing here, the drive-space test is another machine's, and the host name and
// its fully qualified name stay at the interface. The learning round looks the label up last,
// after the name of the interface's address: its lookup has been answered (or, with the resolver
// that answers nothing, sent) before "other" is asked for.
TEST(OwnNameE2E, AFirstLabelDnsGivesAnotherMachineIsNotThisMachine) {
  const char* const kIface = "192.0.2.10";
  ExpectWithSearchListForEachResolver(
      "127.0.0.1 localhost\n127.0.1.1 other.example.test vm\n", "other.corp.test,198.51.100.77",
      std::string("ACT-RExec other: 301\nACT-RExec other: 301\nACT-RExec other: 301\nother: ") +
          kRemote + "\nother.example.test: 192.0.2.10\nvm: 192.0.2.10\n",
      [&](NamespaceAgent& agent, NamespaceResolver& dns, const ResolverKind& kind,
          const std::string& mark) {
        AddressService loopback("127.0.0.1"), iface(kIface, loopback.Port());
        if (loopback.Port() == 0 || iface.Port() == 0) return std::string("no listeners");
        // The label's lookup, through the search list: its IPv4 and IPv6 answers.
        if (kind.answers ? !dns.WaitAnswers("other.corp.test", 2, 60s)
                         : !dns.WaitQuery("other.corp.test", 60s)) {
          return std::string("the learning round did not reach the label");
        }
        std::ostringstream out;
        int id = 10;
        for (int ask = 0; ask < 3; ++ask) {
          out << "ACT-RExec other: " << agent.RExec(++id, "other", "touch " + mark) << "\n";
        }
        out << "other: " << Outcome(agent.DiskSpace(++id, "other")) << "\n";
        for (const char* name : {"other.example.test", "vm"}) {
          out << name << ":"
              << TcpReaches(agent, ++id, name, {{"127.0.0.1", &loopback}, {kIface, &iface}})
              << "\n";
        }
        return out.str();
      });
}

// On a machine whose only address is loopback, the name the hosts file gives 127.0.0.1 first
// ("mail.adtracker.test", ahead of "localhost") is the name of its first address. It is never
// learnt as this machine's name: "mail" stays another machine, and "ACT-RExec" runs nothing.
TEST(OwnNameE2E, TheNameOfALoopbackFirstAddressIsNotLearnt) {
  OwnNamespace ns("127.0.0.1 mail.adtracker.test\n127.0.0.1 localhost\n", {});
  ASSERT_TRUE(ns.Ok());
  TempDir marks("orvik-e2e-own-loop");
  const std::string mark = marks.File("ran-here");
  EXPECT_EQ(RunInNetns(
                ns.Name(),
                [&] {
                  return WithResolver(
                      kResolverKinds[2], "vm-rev.corp.test,192.0.2.10",
                      [&](NamespaceResolver& dns) -> std::string {
                        NamespaceAgent agent(ns.Name(), "[Active_EnabledActions]\r\nRExec=1\r\n");
                        if (!agent.Error().empty()) return agent.Error();
                        // The learning round asks DNS for the host name's canonical name (its
                        // IPv4 and IPv6 answers), then takes the first address's name from the
                        // hosts file at once.
                        if (!dns.WaitAnswers("vm", 2, 30s)) return std::string("vm not answered");
                        std::ostringstream out;
                        int id = 10;
                        for (int ask = 0; ask < 3; ++ask) {
                          out << "ACT-RExec mail: " << agent.RExec(++id, "mail", "touch " + mark)
                              << "\n";
                        }
                        out << "mail.adtracker.test: "
                            << Outcome(agent.DiskSpace(++id, "mail.adtracker.test")) << "\n";
                        return out.str() + agent.Stop();
                      });
                },
                120000),
            "ACT-RExec mail: 301\nACT-RExec mail: 301\nACT-RExec mail: 301\n"
            "mail.adtracker.test: 200\n");
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// A hosts file that is a FIFO nobody writes holds no check: the host name and the fixed forms
// are this machine's at once, and the agent stops. The system's own lookups of names wait on it
// meanwhile (the learning round's among them).
TEST(OwnNameE2E, AHostsFileThatIsAFifoHoldsNoCheck) {
  OwnNamespace ns(kLoopbackHosts, kOneAddress);
  ASSERT_TRUE(ns.Ok());
  ASSERT_TRUE(ns.HostsFifo());
  EXPECT_EQ(RunInNetns(
                ns.Name(),
                [&]() -> std::string {
                  NamespaceAgent agent(ns.Name());
                  if (!agent.Error().empty()) return agent.Error();
                  std::string out;
                  int id = 10;
                  for (const char* host : {"vm", "VM.", "localhost", ".", "192.0.2.10"}) {
                    out += std::string(host) + ": " + Outcome(agent.DiskSpace(++id, host)) + "\n";
                  }
                  return out + agent.Stop();
                },
                180000),
            "vm: 200\nVM.: 200\nlocalhost: 200\n.: 200\n192.0.2.10: 200\n");
}

// A learnt name is dated when the resolver's answer came, not when the round that asked began: a
// resolver that takes four seconds a query (more than half the five-second window) makes a round
// last over eight seconds, yet the name counts from a second after the answer on, without another
// lookup of it: dated when it was asked, it would be over five seconds old by then, and would
// count only once a confirmation had been answered. The agent is asked until the name counts,
// since on a loaded machine it may take it a while to record the answer.
TEST(OwnNameE2E, ALearntNameIsDatedWhenALateResolverAnsweredNotWhenItWasAsked) {
  EXPECT_EQ(WithLateResolver(4000ms, 10,
                             [](NamespaceResolver& dns, NamespaceAgent& agent) -> std::string {
                               // The round's lookup of the name: its IPv4 and IPv6 answers.
                               const auto answered = dns.WaitAnswers("vm-rev.corp.test", 2, 60s);
                               if (!answered) return "the round's lookup was never answered";
                               std::this_thread::sleep_until(*answered + 1s);
                               int id = 10;
                               std::string out = "vm-rev.corp.test: " +
                                                 agent.WaitUntilOwn(id, "vm-rev.corp.test") + "\n";
                               if (dns.WaitQuery("vm-rev.corp.test", 0ms, *answered)) {
                                 out += "looked up again\n";
                               }
                               return out + agent.Stop();
                             }),
            "vm-rev.corp.test: 200\n");
}

}  // namespace
