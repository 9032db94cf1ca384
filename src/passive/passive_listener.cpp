#include "passive/passive_listener.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "core/agent_log.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/passive_settings.h"

namespace orvik {

namespace {

constexpr int kThreadCacheSize = 32;
// Threads kept waiting in accept while callers arrive: a thread that takes a caller when fewer
// wait starts one more. Several threads start new ones at once, so a burst of callers (a flood
// of idle ones included) is taken from the accept queue quickly, and a valid caller behind them
// does not wait for hundreds of thread starts one after the other.
constexpr int kSpareThreads = 8;
// Descriptors kept back from the connection limit for log files, the settings file, the
// configuration program's socket and the handlers' own sockets.
constexpr int kReservedDescriptors = 64;
constexpr auto kRefusalNoteInterval = std::chrono::seconds(10);

// Done once per process, when the first listener opens.
void PrepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every connection holds a descriptor: allow as many as the system lets this process have.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A fixed threshold: request buffers of large frames are mapped and given back to the
    // system when their connection ends, instead of raising the threshold so that later large
    // buffers stay in the heap after they are freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  });
  // Learn the limit now that it is raised.
  TPassiveListener::ConnectionLimit(0);
}

}  // namespace

// State shared by the listener and its connection threads, which may outlive a Close while a
// handler runs. The listening descriptor is closed once no thread can be waiting in accept on it.
struct TPassiveListener::TShared {
  std::shared_ptr<TPassiveHost> Host;
  int ListenFd = -1;
  std::atomic<bool> Closing{false};
  std::atomic<int> Idle{0};         // threads waiting in accept (or about to)
  std::atomic<int> Connections{0};  // connections being served
  std::atomic<int> Refused{0};      // callers closed for the limit since the last note
  std::atomic<std::int64_t> LastRefusalNote{0};

  std::mutex Lock;  // guards Workers and Live
  std::condition_variable Changed;
  std::set<std::shared_ptr<TAgentThread>> Workers;
  int Live = 0;

  ~TShared() {
    if (ListenFd >= 0) ::close(ListenFd);
  }

  // Starts one more thread waiting in accept; false when no thread could be made.
  static bool Spawn(const std::shared_ptr<TShared>& self) {
    auto worker = std::make_shared<TAgentThread>(self->Host);
    {
      std::lock_guard<std::mutex> g(self->Lock);
      if (self->Closing.load()) return false;
      self->Workers.insert(worker);
      ++self->Live;
    }
    self->Idle.fetch_add(1);
    try {
      std::thread(ThreadBody, self, worker).detach();
      return true;
    } catch (const std::system_error&) {
      self->Idle.fetch_sub(1);
      self->Leave(worker);
      return false;
    }
  }

  void Leave(const std::shared_ptr<TAgentThread>& worker) {
    {
      std::lock_guard<std::mutex> g(Lock);
      Workers.erase(worker);
      --Live;
    }
    Changed.notify_all();
  }

  // Back to waiting when fewer than the cache size already wait; false when the thread should
  // end instead.
  bool ReturnToIdle() {
    int idle = Idle.load();
    while (idle < kThreadCacheSize) {
      if (Idle.compare_exchange_weak(idle, idle + 1)) return true;
    }
    return false;
  }

  // Counts and notes the refusal before closing, so whoever sees the close also sees it counted.
  void RefuseForLimit(int fd, const std::string& peerAddress, int limit) {
    {
      std::lock_guard<std::mutex> g(AgentStatusLock());
      ++AgentStatusRec().Failed;
    }
    Host->CountersChanged();
    NoteRefusal(peerAddress, limit);
    ::close(fd);
  }

  // Under a flood one line now and then says how many were refused, instead of one each.
  void NoteRefusal(const std::string& peerAddress, int limit) {
    const int refused = Refused.fetch_add(1) + 1;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = LastRefusalNote.load();
    if (last != 0 && now - last < kRefusalNoteInterval.count()) return;
    if (!LastRefusalNote.compare_exchange_strong(last, now)) return;
    Refused.fetch_sub(refused);
    WriteAgentLog(peerAddress,
                  "Connection refused: " + std::to_string(limit) + " connections are open (" +
                      std::to_string(refused) + " refused)",
                  0);
  }

  static void ThreadBody(std::shared_ptr<TShared> self, std::shared_ptr<TAgentThread> worker) {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = self->Closing.load()
                   ? -1
                   : ::accept4(self->ListenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_CLOEXEC);
      if (fd < 0) {
        if (self->Closing.load()) break;
        if (errno != EINTR && errno != ECONNABORTED) {
          // Out of descriptors or memory: give running connections a moment to end.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        continue;
      }
      if (self->Idle.fetch_sub(1) <= kSpareThreads) Spawn(self);

      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      TAgentSettingsPtr settings = AgentSettings();
      const int limit = ConnectionLimit(settings->MaxConnections);
      if (self->Connections.fetch_add(1) >= limit) {
        self->Connections.fetch_sub(1);
        self->RefuseForLimit(fd, text, limit);
      } else {
        Serve(*self, *worker, fd, text);
        self->Connections.fetch_sub(1);
      }
      if (self->Closing.load() || !self->ReturnToIdle()) break;
    }
    self->Leave(worker);
  }

  static void Serve(TShared& self, TAgentThread& worker, int fd, const std::string& peerAddress) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto client = std::make_shared<TClientSocket>(fd, peerAddress);
    if (!AcceptCaller(*self.Host, peerAddress)) {
      client->Close();
      return;
    }
    worker.Attach(std::move(client));
    // A Close that came between accept and Attach found no connection to end.
    if (self.Closing.load()) {
      worker.Terminate();
    }
    worker.RunConnection(nullptr);
  }
};

TPassiveListener::TPassiveListener(std::shared_ptr<TPassiveHost> host) : FHost(std::move(host)) {}

TPassiveListener::~TPassiveListener() { Close(); }

void TPassiveListener::SetPort(int port) {
  if (!Active()) FPort = port;
}

int TPassiveListener::ConnectionLimit(int setting) {
  // The descriptor limit only changes when the first listener opens.
  static std::atomic<int> fromDescriptors{-1};
  int known = fromDescriptors.load(std::memory_order_relaxed);
  if (known < 0) {
    rlimit limit{};
    known = std::numeric_limits<int>::max();
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      const rlim_t usable = std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max());
      known = static_cast<int>(usable > kReservedDescriptors ? usable - kReservedDescriptors : 1);
    }
    fromDescriptors.store(known, std::memory_order_relaxed);
  }
  return std::max(1, std::min(setting, known));
}

bool TPassiveListener::Open() {
  if (Active()) return true;
  PrepareProcess();
  FLastError.clear();
  if (FPort <= 0 || FPort > 65535) {
    FLastError = "invalid port";
    return false;
  }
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
  // The longest accept queue the system allows: a burst of callers waits there instead of
  // being dropped.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    FLastError = std::strerror(errno);
    ::close(fd);
    return false;
  }
  FShared = std::make_shared<TShared>();
  FShared->Host = FHost;
  FShared->ListenFd = fd;
  for (int i = 0; i < kSpareThreads; ++i) {
    if (!TShared::Spawn(FShared) && i == 0) {
      FLastError = "cannot start a connection thread";
      FShared.reset();
      return false;
    }
  }
  return true;
}

void TPassiveListener::Close() {
  if (!Active()) return;
  std::shared_ptr<TShared> shared = std::move(FShared);
  shared->Closing = true;
  // Wakes every thread waiting in accept; they see Closing and end.
  ::shutdown(shared->ListenFd, SHUT_RDWR);
  std::unique_lock<std::mutex> lock(shared->Lock);
  for (const auto& worker : shared->Workers) worker->Terminate();
  // Handlers may run long; the threads keep what they use alive, so the wait is bounded.
  shared->Changed.wait_for(lock, std::chrono::seconds(3), [&] { return shared->Live == 0; });
  if (shared->Live == 0) {
    ::close(shared->ListenFd);
    shared->ListenFd = -1;
  }
}

bool TPassiveListener::AcceptCaller(TPassiveHost& host, const std::string& peerAddress) {
  TAgentSettingsPtr s = AgentSettings();
  // A service has no window: the memo line of an accepted caller would be made for nobody.
  if (!s->FilterActive || AddressAllowed(s->AllowedAddrText, peerAddress)) {
    if (!ServiceMode.load(std::memory_order_relaxed)) {
      host.AddLogLine("Connection from " + peerAddress + " .. Accepted");
    }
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

}  // namespace orvik
