#include "passive/passive_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "core/agent_log.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/passive_settings.h"

namespace orvik {

namespace {

constexpr int kThreadCacheSize = 32;
constexpr int kBacklog = 5;

}  // namespace

// State shared between the listener and its connection threads, which may outlive a Close.
struct TPassiveListener::TShared {
  std::shared_ptr<TPassiveHost> Host;
  std::mutex Lock;
  std::condition_variable Wake;     // idle threads wait here for a connection
  std::condition_variable Changed;  // Close waits here for the threads to end
  std::deque<std::shared_ptr<TClientSocket>> Pending;
  std::set<std::shared_ptr<TAgentThread>> Busy;
  int Idle = 0;  // waiting threads not yet handed a connection
  int Live = 0;
  bool Closing = false;

  // Serves the first connection, then further ones handed to it while it waits idle.
  static void ThreadBody(std::shared_ptr<TShared> self, std::shared_ptr<TClientSocket> first) {
    auto worker = std::make_shared<TAgentThread>(self->Host);
    std::shared_ptr<TClientSocket> client = std::move(first);
    std::unique_lock<std::mutex> lock(self->Lock);
    while (client) {
      if (self->Closing) {
        client->Close();
        break;
      }
      worker->Attach(std::move(client));
      self->Busy.insert(worker);
      lock.unlock();
      worker->RunConnection(nullptr);
      lock.lock();
      self->Busy.erase(worker);
      client.reset();
      if (self->Closing || self->Idle >= kThreadCacheSize) break;
      ++self->Idle;
      self->Wake.wait(lock, [&] { return self->Closing || !self->Pending.empty(); });
      if (self->Pending.empty()) {
        --self->Idle;
        break;
      }
      client = std::move(self->Pending.front());
      self->Pending.pop_front();
    }
    --self->Live;
    self->Changed.notify_all();
  }
};

TPassiveListener::TPassiveListener(std::shared_ptr<TPassiveHost> host) : FHost(std::move(host)) {}

TPassiveListener::~TPassiveListener() { Close(); }

void TPassiveListener::SetPort(int port) {
  if (!Active()) FPort = port;
}

bool TPassiveListener::Open() {
  if (Active()) return true;
  FLastError.clear();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    FLastError = std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(FPort));
  if (FPort <= 0 || FPort > 65535 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    FLastError = FPort <= 0 || FPort > 65535 ? "invalid port" : std::strerror(errno);
    ::close(fd);
    return false;
  }
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FListenFd = fd;
  FShared = std::make_shared<TShared>();
  FShared->Host = FHost;
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void TPassiveListener::Close() {
  if (!Active()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(FWakeFd, &one, sizeof one);
  if (FAcceptThread.joinable()) FAcceptThread.join();
  ::close(FListenFd);
  ::close(FWakeFd);
  FListenFd = FWakeFd = -1;

  std::shared_ptr<TShared> shared = std::move(FShared);
  std::unique_lock<std::mutex> lock(shared->Lock);
  shared->Closing = true;
  for (auto& client : shared->Pending) client->Close();
  shared->Pending.clear();
  for (const auto& worker : shared->Busy) worker->Terminate();
  shared->Wake.notify_all();
  // Handlers may run long; the threads keep what they use alive, so the wait is bounded.
  shared->Changed.wait_for(lock, std::chrono::seconds(3), [&] { return shared->Live == 0; });
}

bool TPassiveListener::AcceptCaller(TPassiveHost& host, const std::string& peerAddress) {
  TAgentSettingsPtr s = AgentSettings();
  if (!s->FilterActive || AddressAllowed(s->AllowedAddrText, peerAddress)) {
    host.AddLogLine("Connection from " + peerAddress + " .. Accepted");
    return true;
  }
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    ++AgentStatusRec().Failed;
  }
  host.CountersChanged();
  host.AddLogLine("Connection from " + peerAddress + " .. Rejected");
  WriteAgentLog(peerAddress, "Connection rejected", 0);
  return false;
}

void TPassiveListener::AcceptLoop() {
  std::shared_ptr<TShared> shared = FShared;
  for (;;) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: give running connections a moment to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    auto client = std::make_shared<TClientSocket>(fd, text);
    if (!AcceptCaller(*FHost, client->PeerAddress())) {
      client->Close();
      continue;
    }
    std::lock_guard<std::mutex> g(shared->Lock);
    if (shared->Idle > 0) {
      --shared->Idle;
      shared->Pending.push_back(std::move(client));
      shared->Wake.notify_one();
    } else {
      ++shared->Live;
      try {
        std::thread(TShared::ThreadBody, shared, std::move(client)).detach();
      } catch (const std::system_error&) {
        --shared->Live;  // no thread: the caller is dropped
      }
    }
  }
}

}  // namespace orvik
