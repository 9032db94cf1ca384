// Requests per second of the passive agent's listener for "orvikIdle" (a new connection, one
// request and its reply each), in mode 5 and mode 6, beside the bare loopback rate of
// connect-request-reply against a trivial listener on the same machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/agent_log.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/passive_listener.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"

namespace {

using namespace orvik;

const std::string kPassword = "bench-pass";

int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A trivial listener: reads one message per connection, answers it with a few bytes and closes.
struct BareListener {
  int fd = -1;
  int port = 0;
  BareListener() {
    fd = ListenLoopback(port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        if (::recv(c, buf, sizeof buf, 0) > 0) {
          [[maybe_unused]] ssize_t n = ::send(c, "200\n\n\r", 6, MSG_NOSIGNAL);
        }
        ::close(c);
      }
    }).detach();
  }
};

BareListener& Bare() {
  static auto* listener = new BareListener();
  return *listener;
}

// The passive listener in this process, with a password and no success logging.
struct AgentListener {
  std::unique_ptr<TPassiveListener> listener;
  int port = 0;
  AgentListener() {
    char dir[] = "/tmp/passive-bench-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    SetProgramFolder(dir);
    SetSettingsLayout(PassiveSettingsLayout());
    InitAgentStatus(false);
    TAgentSettings s = *AgentSettings();
    s.Password = kPassword;
    s.LogSuccess = false;
    PublishAgentSettings(s);
    int probe = ListenLoopback(port);
    ::close(probe);
    listener = std::make_unique<TPassiveListener>(std::make_shared<TPassiveHost>());
    listener->SetPort(port);
    if (!listener->Open()) std::abort();
  }
};

AgentListener& Agent() {
  static auto* agent = new AgentListener();
  return *agent;
}

void BM_BareLoopback(benchmark::State& state) {
  const int port = Bare().port;
  for (auto _ : state) {
    peer::PassiveClient c;
    if (!c.Connect(port) || !c.SendRaw("ping")) state.SkipWithError("connect");
    if (!c.WaitClosed(5000)) state.SkipWithError("no close");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PassiveIdle(benchmark::State& state) {
  const int port = Agent().port;
  peer::PassiveRequest request;
  request.mode = static_cast<int>(state.range(0));
  request.cipher = peer::kAes;
  request.password = kPassword;
  request.text = "orvikIdle";
  // One packet per client thread, built outside the timed loop: the agent's work is measured.
  // The agent does not refuse a repeated packet, and its answer is checked once here.
  peer::PassiveClient check;
  const std::string packet = check.Prepare(request);
  if (!check.Connect(port) || !check.SendRaw(packet) || check.ReadReply() != "200\n\n\r") {
    state.SkipWithError("no answer to orvikIdle");
    return;
  }
  for (auto _ : state) {
    peer::PassiveClient c;
    if (!c.Connect(port) || !c.SendRaw(packet)) state.SkipWithError("connect");
    if (!c.WaitClosed(5000)) state.SkipWithError("no close");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareLoopback)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PassiveIdle)->ArgName("mode")->Arg(5)->Arg(6)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
