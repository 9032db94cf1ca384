// Network namespaces for tests that need more than loopback: the four-namespace chain of
// scripts/peers/netchain under a name unique to this process, and a way to run a piece of the
// test inside one of its namespaces.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvik::test {

// TAGa 192.0.2.1 - TAGr1 192.0.2.2 / 198.51.100.1 - TAGr2 198.51.100.2 / 203.0.113.1 -
// TAGb 203.0.113.2. Deleted (with the DHCP server, when one was started) on destruction.
class NetChain {
 public:
  NetChain();
  ~NetChain();
  NetChain(const NetChain&) = delete;
  NetChain& operator=(const NetChain&) = delete;

  bool Started() const { return started_; }
  // The namespace of a member: "a", "r1", "r2" or "b".
  std::string Ns(const std::string& member) const { return tag_ + member; }
  // Makes a router ("r1", "r2") drop the time-exceeded messages it sends, or (on false) send
  // them again.
  bool Silence(const std::string& member, bool on = true);
  // dnsmasq as DHCP server in r1 on the link to a; its lease file is DhcpDir() + "/leases".
  bool StartDhcp();
  const std::string& DhcpDir() const { return dir_; }

 private:
  std::string Script() const;
  std::string tag_, dir_;
  bool started_ = false;
};

// Runs fn on a thread of its own in a fresh network namespace whose only interface, the
// loopback, is up; programs it starts run there too. Each of ipCommands (the words after "ip",
// such as {"route", "add", ...}) runs there first. False, with the reason in why, when fn did not
// run: this process has no right to make such a namespace, or, a failure of the running test,
// the namespace could not be made or set up.
bool RunWhereOnlyTheLoopbackIsUp(std::string& why, const std::function<void()>& fn,
                                 const std::vector<std::vector<std::string>>& ipCommands = {});

// Runs fn in a child process that has joined the network namespace ns and hands back what it
// returned; "child failed: ..." when the child could not join or did not end within timeout.
std::string RunInNetns(const std::string& ns, const std::function<std::string()>& fn,
                       int timeoutMs = 60000);

}  // namespace orvik::test
