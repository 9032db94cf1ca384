// The active agent's own name, run in a network namespace and a host name of its own: the name
// it sends (its login's "HostName = " line, the HELO of "TEST-SMTP") and "TEST-DiskSpace2" of
// this machine by its names and addresses, on a host with loopback only and on one whose
// address has a name other than the host's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/netns.h"
#include "support/tcp_script.h"
#include "support/test_requests.h"

using namespace orvik;
using namespace orvik::test;
using namespace std::chrono_literals;

namespace {

const char* const kAgent = "e2e-own-name";
const char* const kPassword = "e2e-Own!1";

// A network namespace with loopback up and the commands of `setup` run in it, and the hosts and
// resolver files that `ip netns exec` lays over the system's; the resolver asks a loopback port
// where nothing answers. All of it is removed on destruction.
class OwnNamespace {
 public:
  OwnNamespace(const std::string& hosts, const std::vector<std::string>& setup)
      : name_("own" + std::to_string(getpid() % 10000000)), etc_("/etc/netns/" + name_) {
    ok_ = Run("ip netns add " + name_) && Run(In("ip link set lo up"));
    for (const auto& command : setup) ok_ = ok_ && Run(In(command));
    std::error_code ec;
    std::filesystem::create_directories(etc_, ec);
    std::ofstream(etc_ + "/hosts") << hosts;
    std::ofstream(etc_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  }
  ~OwnNamespace() {
    Run("ip netns del " + name_);
    std::error_code ec;
    std::filesystem::remove_all(etc_, ec);
  }
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }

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

// "200" for a measured drive, otherwise the whole reply on one line.
std::string Outcome(const std::string& reply) {
  if (reply.rfind("200\n", 0) == 0) return "200";
  std::string line = reply;
  for (char& ch : line) {
    if (ch == '\n') ch = ' ';
  }
  return line;
}

// Runs the active agent in the namespace under the host name "vm" and reports, one line each,
// the name it logs in with, its HELO and the drive-space test of every host text given.
std::string AskAgentInNamespace(const std::string& ns, const std::vector<std::string>& hosts) {
  return RunInNetns(ns, [&]() -> std::string {
    TempDir data("orvik-e2e-own-name");
    data.Write("file.txt", "x");
    ActivePeers peers(kAgent, kPassword);
    AgentProcess agent;
    agent.WriteIni(ActiveIniText(kAgent, peers.server->Port(), 0, kPassword) +
                   "[Drives]\r\nD=" + data.Path() + "\r\n");
    ChildOptions options;
    options.WorkDir = agent.Folder().Path();
    if (!agent.Child().Start({"ip", "netns", "exec", ns, "unshare", "-u", "sh", "-c",
                              "hostname vm && exec \"$0\" \"$@\"", ActiveAgentBinary(),
                              "--program-folder", agent.Folder().Path()},
                             options)) {
      return "agent did not start: " + agent.Child().Error();
    }
    if (!peers.server->WaitAcceptedLogins(1, 30s)) {
      return "agent did not log in\n" + agent.Child().Output();
    }
    std::string out;
    const std::string init = peers.server->Logins().at(0).initText;
    const size_t at = init.find("\nHostName = ");
    out += "login: " +
           (at == std::string::npos ? std::string("(none)")
                                    : init.substr(at + 1, init.find('\n', at + 1) - at - 1)) +
           "\n";
    {
      SmtpStandIn smtp;
      RunTestRequest(*peers.server, 1, "TEST-SMTP",
                     "127.0.0.1\n" + std::to_string(smtp.Port()) + "\n5000\n\n");
      out += "smtp: " + smtp.Helo() + "\n";
    }
    int id = 10;
    for (const auto& host : hosts) {
      out += host + ": " +
             Outcome(RunTestRequest(*peers.server, ++id, "TEST-DiskSpace2",
                                    host + "\nadmin\npw\n1\n0\n0\n0\n1\nD:\n")) +
             "\n";
    }
    const int status = StopAgent(agent.Child());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      out += "agent ended with status " + std::to_string(status) + "\n" + agent.Child().Output();
    }
    return out;
  });
}

const char* const kRemote = "301 Error: Remote WMI is not available on this platform";

TEST(OwnNameE2E, LoopbackOnlyHostCallsItselfByItsHostName) {
  OwnNamespace ns("127.0.0.1 localhost\n::1 localhost\n", {});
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
// second address on the same interface and an IPv6 address on another one.
TEST(OwnNameE2E, AddressNamedOtherwiseKeepsTheHostNameAndEveryOwnNameCounts) {
  OwnNamespace ns(
      "127.0.0.1 localhost\n127.0.1.1 vm.example.test vm\n"
      "192.0.2.10 ip-192-0-2-10.cloud.test\n",
      {"ip link add v0 type veth peer name v1", "ip addr add 192.0.2.10/24 dev v0",
       "ip addr add 198.51.100.7/24 dev v0", "ip -6 addr add 2001:db8::7/64 dev v1 nodad",
       "ip link set v0 up", "ip link set v1 up"});
  ASSERT_TRUE(ns.Ok());
  EXPECT_EQ(AskAgentInNamespace(ns.Name(), {"Vm", "VM.Example.Test", "192.0.2.10", "198.51.100.7",
                                            "2001:DB8::7", "ip-192-0-2-10.cloud.test",
                                            "ip-192-0-2-10", "vm.other.test", "198.51.100.8"}),
            std::string("login: HostName = vm\n"
                        "smtp: HELO vm\n"
                        "Vm: 200\n"
                        "VM.Example.Test: 200\n"
                        "192.0.2.10: 200\n"
                        "198.51.100.7: 200\n"
                        "2001:DB8::7: 200\n"
                        "ip-192-0-2-10.cloud.test: 200\n"
                        "ip-192-0-2-10: 200\n"
                        "vm.other.test: ") +
                kRemote + "\n198.51.100.8: " + kRemote + "\n");
}

}  // namespace
