#include "passive/passive_listener.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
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

// How often the watch looks at the accept queue while every thread is busy.
constexpr auto kWatchTick = std::chrono::milliseconds(5);
// Looks that needed no new thread before the watch rests until no thread waits in accept.
constexpr int kCalmLooksBeforeRest = 20;
// Descriptors kept back from the connection limit for log files, the settings file, the
// configuration program's socket and the handlers' own sockets.
constexpr int kReservedDescriptors = 64;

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

// The threads that stay waiting in accept: about one per processor, so that under load each
// processor serves one connection after another and no thread sleeps while callers queue.
int BaseThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 64u));
}

// Callers waiting in the accept queue of a listening socket.
int QueuedCallers(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_LISTEN) {
    return static_cast<int>(std::min<std::uint32_t>(info.tcpi_unacked, INT_MAX));
  }
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 ? 1 : 0;
}

}  // namespace

// State shared by the listener, its connection threads and its watch, which may outlive a Close
// while a handler runs. The listening descriptor is closed once no thread can use it.
struct TPassiveListener::TShared {
  std::shared_ptr<TPassiveHost> Host;
  int ListenFd = -1;
  int Base = 4;
  std::atomic<bool> Closing{false};
  std::atomic<int> Live{0};             // connection threads
  std::atomic<int> Idle{0};             // threads waiting in accept (or about to)
  std::atomic<std::uint64_t> Taken{0};  // callers accepted so far
  std::atomic<int> Connections{0};      // connections being served
  std::atomic<bool> WatchResting{false};

  std::mutex Lock;  // guards Workers and Watching
  std::condition_variable Changed;
  std::condition_variable WatchWake;
  std::set<std::shared_ptr<TAgentThread>> Workers;
  bool Watching = false;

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
    }
    self->Live.fetch_add(1);
    self->Idle.fetch_add(1);
    try {
      std::thread(ThreadBody, self, worker).detach();
      return true;
    } catch (const std::system_error&) {
      self->Idle.fetch_sub(1);
      self->Live.fetch_sub(1);
      self->Leave(worker);
      return false;
    }
  }

  static bool StartWatch(const std::shared_ptr<TShared>& self) {
    {
      std::lock_guard<std::mutex> g(self->Lock);
      self->Watching = true;
    }
    try {
      std::thread(WatchBody, self).detach();
      return true;
    } catch (const std::system_error&) {
      self->WatchEnded();
      return false;
    }
  }

  void Leave(const std::shared_ptr<TAgentThread>& worker) {
    {
      std::lock_guard<std::mutex> g(Lock);
      Workers.erase(worker);
    }
    Changed.notify_all();
  }

  void WatchEnded() {
    {
      std::lock_guard<std::mutex> g(Lock);
      Watching = false;
    }
    Changed.notify_all();
  }

  // Ends the threads waiting in accept and the watch; the threads serving a connection end
  // when it does.
  void Stop() {
    Closing = true;
    // Wakes every thread waiting in accept; they see Closing and end.
    ::shutdown(ListenFd, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(Lock);
    }
    WatchWake.notify_all();
  }

  // A thread took a caller from the queue. The last one to leave accept wakes a resting watch.
  void TookCaller() {
    Taken.fetch_add(1, std::memory_order_relaxed);
    if (Idle.fetch_sub(1) == 1 && WatchResting.load() && WatchResting.exchange(false)) {
      {
        std::lock_guard<std::mutex> g(Lock);
      }
      WatchWake.notify_all();
    }
  }

  // After a connection: true, counted as waiting again, to take the next caller; false when the
  // thread should end, being beyond the base pool with nobody in the queue.
  bool StayForMore() {
    int live = Live.load();
    while (live > Base && QueuedCallers(ListenFd) == 0) {
      if (Live.compare_exchange_weak(live, live - 1)) return false;
    }
    Idle.fetch_add(1);
    return true;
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

  // The limit is the agent's own state, whoever meets it: under a flood the log counts the
  // refused callers of every address together instead of a line each.
  static void NoteRefusal(const std::string& peerAddress, int limit) {
    WriteAgentLogCollapsed(peerAddress,
                           "Connection refused: " + std::to_string(limit) + " connections are open",
                           0, {}, TRepeatScope::Agent);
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
      self->TookCaller();

      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      const int limit = ConnectionLimit(AgentSettings()->MaxConnections);
      if (self->Connections.fetch_add(1) >= limit) {
        self->Connections.fetch_sub(1);
        self->RefuseForLimit(fd, text, limit);
      } else {
        Serve(*self, *worker, fd, text);
        self->Connections.fetch_sub(1);
      }
      if (self->Closing.load()) break;
      if (!self->StayForMore()) {
        self->Leave(worker);
        return;
      }
    }
    self->Live.fetch_sub(1);
    self->Leave(worker);
  }

  static void Serve(TShared& self, TAgentThread& worker, int fd, const std::string& peerAddress) {
    // The connection is TCP_NODELAY like the listening socket it came from.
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

  static void WatchBody(std::shared_ptr<TShared> self) {
    self->Watch(self);
    self->WatchEnded();
  }

  // Looks at the accept queue while no thread waits in accept, and starts threads for callers
  // that would otherwise wait for a busy thread to finish.
  void Watch(const std::shared_ptr<TShared>& self) {
    std::uint64_t lastTaken = Taken.load();
    int calmLooks = 0;
    std::unique_lock<std::mutex> lock(Lock);
    while (!Closing.load()) {
      if (calmLooks >= kCalmLooksBeforeRest) {
        // Callers are taken as they come: rest until no thread waits in accept.
        WatchResting = true;
        WatchWake.wait(lock, [&] {
          return Closing.load() || !WatchResting.load() || Idle.load() == 0;
        });
        WatchResting = false;
        calmLooks = 0;
        lastTaken = Taken.load();
        continue;
      }
      WatchWake.wait_for(lock, kWatchTick, [&] { return Closing.load(); });
      if (Closing.load()) break;
      lock.unlock();
      const std::uint64_t taken = Taken.load();
      const auto takenNow = static_cast<int>(std::min<std::uint64_t>(taken - lastTaken, INT_MAX));
      lastTaken = taken;
      int started = 0;
      if (Idle.load() == 0) {
        // Callers that the threads did not keep pace with since the last look.
        const int behind = QueuedCallers(ListenFd) - takenNow;
        if (behind > 0) started = Grow(self, behind);
      }
      calmLooks = started > 0 ? 0 : calmLooks + 1;
      lock.lock();
    }
  }

  // Starts up to `wanted` threads: at most as many as run already, and no more than the
  // connection limit needs (threads beyond it only take callers to refuse them).
  int Grow(const std::shared_ptr<TShared>& self, int wanted) {
    const int live = Live.load();
    const int limit = ConnectionLimit(AgentSettings()->MaxConnections);
    const int most = std::min(limit, INT_MAX - Base) + Base;
    const int count = std::min({wanted, std::max(live, 1), most - live});
    int started = 0;
    while (started < count && Spawn(self)) ++started;
    return started;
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
  // Accepted connections inherit it: a reply is sent whole, at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
  FShared->Base = BaseThreads();
  if (!TShared::StartWatch(FShared) || !TShared::Spawn(FShared)) {
    FLastError = "cannot start a connection thread";
    FShared->Stop();
    FShared.reset();
    return false;
  }
  for (int i = 1; i < FShared->Base; ++i) TShared::Spawn(FShared);
  return true;
}

void TPassiveListener::Close() {
  if (!Active()) return;
  std::shared_ptr<TShared> shared = std::move(FShared);
  shared->Stop();
  std::unique_lock<std::mutex> lock(shared->Lock);
  for (const auto& worker : shared->Workers) worker->Terminate();
  // Handlers may run long; the threads keep what they use alive, so the wait is bounded.
  const auto ended = [&] { return shared->Workers.empty() && !shared->Watching; };
  shared->Changed.wait_for(lock, std::chrono::seconds(3), ended);
  if (ended()) {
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
  // Any caller can repeat this at will: one line per address and interval, with a count.
  WriteAgentLogCollapsed(peerAddress, "Connection rejected", 0);
  return false;
}

}  // namespace orvik
