#include "common/name_resolution.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os_resolver.h"
#include "platform/winsock_errors.h"

namespace orvik {

std::atomic<bool> HostSuffixSwitch{false};
std::atomic<bool> IPv4OnlyResolver{false};

namespace {

// The lock of both caches; a lookup runs inside it, so that concurrent callers wait for one
// lookup instead of starting their own.
std::mutex gCacheLock;
bool gNameCached = false;
int64_t gNameStamp = 0;
std::string gLocalName;
bool gAddrCached = false;
int64_t gAddrStamp = 0;
uint32_t gLocalAddr = 0;

// What IsOwnMachineName decides without DNS, read from the system at once and reused for a
// second: the host name with its first label, and the addresses of the interfaces.
struct TOwnNames {
  std::string host;                // the system's host name as it gives it
  std::vector<std::string> names;  // ASCII letters in lower case
};
struct TOwnAddresses {
  std::vector<std::string> v4;  // dotted decimal
  std::vector<in6_addr> v6;
};
std::mutex gOwnLock;
bool gOwnNamesCached = false;
int64_t gOwnNamesStamp = 0;
TOwnNames gOwnNames;
bool gOwnAddrCached = false;
int64_t gOwnAddrStamp = 0;
TOwnAddresses gOwnAddr;
constexpr int64_t kOwnReuseMs = 1000;

// The names DNS gives this machine (the host name's fully qualified name, the name of its first
// address) that lead back to one of its addresses. They are learnt by a thread of their own, so
// that no request waits on the resolver for more than a moment: at start, again when another
// name is asked for more than kLearnAgainMs after the last round ended, and when a learnt name is
// asked for once its confirmation has aged. Each round replaces the names with those it confirmed,
// stamped with the time it began; a name counts only while that stamp is younger than the
// freshness window, since DNS may give it to another machine at any time. The thread is detached
// and holds this state and its resolver itself: a stop never waits for a lookup that hangs, and a
// round that ends late touches nothing that has gone.
struct TLearntNames {
  std::mutex lock;
  std::condition_variable ended;
  std::vector<std::string> names;  // ASCII letters in lower case, with their first labels
  int64_t confirmedAt = 0;         // when the round that confirmed `names` began
  bool running = false;
  bool started = false;
  int64_t roundStart = 0;  // when the running or last round began
  int64_t endStamp = 0;
  uint64_t rounds = 0;      // rounds ended
  uint64_t generation = 0;  // ResetLocalCaches makes a running round's result void
};
constexpr int64_t kLearnAgainMs = 5000;
constexpr int64_t kFreshDefaultMs = 5000;
std::atomic<int64_t> gFreshMs{kFreshDefaultMs};
// How long after a round began a caller asking for a learnt name that is due waits for it: with
// a resolver that answers, a round takes a few milliseconds; with one that does not, the name is
// another machine's after this wait, and callers that come later do not wait at all.
constexpr int64_t kConfirmWaitMs = 1000;

std::shared_ptr<TLearntNames> Learnt() {
  // Never freed: a caller on another thread may still ask while the process ends.
  static const auto* state = new std::shared_ptr<TLearntNames>(std::make_shared<TLearntNames>());
  return *state;
}

int64_t TickMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Age(int64_t stamp, int64_t now) { return now >= stamp ? now - stamp : stamp - now; }

int ToSystemFamily(int family) {
  switch (family) {
    case kAfUnspec:
      return AF_UNSPEC;
    case kAfInet:
      return AF_INET;
    case kAfInet6:
      return AF_INET6;
    default:
      return -1;
  }
}

std::string FirstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

std::string FoldAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ParseIPv6(const std::string& text, in6_addr& out) {
  std::string address = text.substr(0, text.find('%'));
  return !address.empty() && inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

// Adds a name and its first label, unless already there.
void AddName(std::vector<std::string>& names, const std::string& name) {
  for (std::string n : {FoldAscii(name), FoldAscii(FirstLabel(name))}) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) {
      names.push_back(std::move(n));
    }
  }
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Under gOwnLock.
const TOwnNames& OwnNamesLocked(platform::TResolver& resolver) {
  const int64_t now = TickMs();
  if (!gOwnNamesCached || Age(gOwnNamesStamp, now) >= kOwnReuseMs) {
    TOwnNames own;
    own.host = resolver.HostName();
    AddName(own.names, own.host);
    gOwnNames = std::move(own);
    gOwnNamesStamp = now;
    gOwnNamesCached = true;
  }
  return gOwnNames;
}

// Under gOwnLock.
const TOwnAddresses& OwnAddressesLocked(platform::TResolver& resolver) {
  const int64_t now = TickMs();
  if (!gOwnAddrCached || Age(gOwnAddrStamp, now) >= kOwnReuseMs) {
    TOwnAddresses own;
    for (const platform::TResolvedAddr& a : resolver.InterfaceAddresses()) {
      if (a.FAddr.ss_family == AF_INET) {
        own.v4.push_back(SockAddrToStr(a.FAddr));
      } else if (a.FAddr.ss_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, &a.FAddr, sizeof sin6);
        own.v6.push_back(sin6.sin6_addr);
      }
    }
    own.v4.push_back(IPToStr(GetLocalAddress()));
    gOwnAddr = std::move(own);
    gOwnAddrStamp = now;
    gOwnAddrCached = true;
  }
  return gOwnAddr;
}

// An address of this machine: one of its interfaces' or a loopback address (all of 127/8
// reaches this machine, as hosts files that name it 127.0.1.1 rely on).
bool IsOwnAddress(const sockaddr_storage& addr, const TOwnAddresses& own) {
  if (addr.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &addr, sizeof sin);
    if ((ntohl(sin.sin_addr.s_addr) >> 24) == 127) return true;
    return Contains(own.v4, IPToStr(sin.sin_addr.s_addr));
  }
  if (addr.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &addr, sizeof sin6);
    if (IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr)) return true;
    return std::any_of(own.v6.begin(), own.v6.end(), [&sin6](const in6_addr& b) {
      return std::memcmp(&sin6.sin6_addr, &b, sizeof b) == 0;
    });
  }
  return false;
}

// One round of learning: the fully qualified name the host name's lookup reports and the name
// of this machine's first address (IPv4 before IPv6), each only when a lookup of it gives one
// of this machine's addresses: an alias that DNS points at another machine is no name of this
// one. Runs on the learning thread and uses nothing but its arguments.
std::vector<std::string> LearnNames(platform::TResolver& resolver, const TOwnNames& names,
                                    const TOwnAddresses& addresses) {
  std::vector<std::string> learnt;
  auto confirm = [&](const std::string& name) {
    if (name.empty() || IsIPv4Literal(name) || IsIPv6Literal(name) ||
        Contains(names.names, FoldAscii(name))) {
      return;
    }
    std::vector<platform::TResolvedAddr> found;
    if (resolver.GetAddrInfo(name, "", AF_UNSPEC, SOCK_STREAM, 0, found) != 0) return;
    if (std::any_of(found.begin(), found.end(), [&addresses](const platform::TResolvedAddr& a) {
          return IsOwnAddress(a.FAddr, addresses);
        })) {
      AddName(learnt, name);
    }
  };
  if (!names.host.empty()) confirm(resolver.CanonicalName(names.host));
  std::vector<platform::TResolvedAddr> first;
  if (resolver.GetAddrInfo("", "", AF_INET, SOCK_STREAM, 0, first) == 0 ||
      resolver.GetAddrInfo("", "", AF_INET6, SOCK_STREAM, 0, first) == 0) {
    const sockaddr_storage& addr = first.front().FAddr;
    const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::string name;
    if (resolver.GetNameInfo(reinterpret_cast<const sockaddr*>(&addr), len, NI_NAMEREQD, name) ==
        0) {
      confirm(name);
    }
  }
  return learnt;
}

// Starts a round of learning on a thread of its own unless one is running or, with whenDue,
// the last one ended less than kLearnAgainMs ago. Never waits for a lookup.
void LearnNamesInBackground(bool whenDue) {
  const std::shared_ptr<TLearntNames> state = Learnt();
  uint64_t generation;
  int64_t start;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    if (state->running) return;
    if (whenDue && state->started && Age(state->endStamp, TickMs()) < kLearnAgainMs) return;
    state->running = true;
    state->started = true;
    state->roundStart = TickMs();
    start = state->roundStart;
    generation = state->generation;
  }
  std::shared_ptr<platform::TResolver> resolver = platform::GetResolver();
  TOwnNames names;
  TOwnAddresses addresses;
  {
    std::lock_guard<std::mutex> lock(gOwnLock);
    names = OwnNamesLocked(*resolver);
    addresses = OwnAddressesLocked(*resolver);
  }
  try {
    std::thread([state, resolver, names = std::move(names), addresses = std::move(addresses),
                 generation, start] {
      std::vector<std::string> learnt;
      try {
        learnt = LearnNames(*resolver, names, addresses);
      } catch (...) {
        learnt.clear();
      }
      std::lock_guard<std::mutex> lock(state->lock);
      if (state->generation != generation) return;
      state->names = std::move(learnt);
      state->confirmedAt = start;
      state->running = false;
      state->endStamp = TickMs();
      ++state->rounds;
      state->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(state->lock);
    if (state->generation == generation) state->running = false;
  }
}

// A learnt name (ASCII letters in lower case) whose confirmation is fresh. Past half the window
// a round starts beside, so that a name asked for often never ages; once the window has passed,
// a round is started, or the running one joined, and waited for until kConfirmWaitMs after it
// began: the name counts only when that round confirmed it again.
bool IsConfirmedLearntName(const std::string& folded) {
  const std::shared_ptr<TLearntNames> state = Learnt();
  const int64_t fresh = gFreshMs.load();
  int64_t age;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    if (!Contains(state->names, folded)) return false;
    age = Age(state->confirmedAt, TickMs());
  }
  if (age < fresh / 2) return true;
  LearnNamesInBackground(false);
  if (age < fresh) return true;
  std::unique_lock<std::mutex> lock(state->lock);
  auto confirmed = [&] {
    return Contains(state->names, folded) && Age(state->confirmedAt, TickMs()) < fresh;
  };
  const uint64_t rounds = state->rounds;
  const uint64_t generation = state->generation;
  const int64_t waitMs = state->roundStart + kConfirmWaitMs - TickMs();
  if (!confirmed() && state->running && waitMs > 0) {
    state->ended.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
      return state->rounds != rounds || state->generation != generation;
    });
  }
  return confirmed();
}

// A name of this machine that needs no lookup of its own: the host name, its first label, or a
// learnt name whose confirmation is fresh (see IsConfirmedLearntName); a trailing root dot
// changes nothing.
bool IsKnownOwnName(const std::string& text) {
  const std::string host(WithoutRootDot(text));
  if (host.empty() || IsIPv4Literal(host) || IsIPv6Literal(host)) return false;
  const std::string folded = FoldAscii(host);
  {
    std::lock_guard<std::mutex> lock(gOwnLock);
    if (Contains(OwnNamesLocked(*platform::GetResolver()).names, folded)) return true;
  }
  return IsConfirmedLearntName(folded);
}

constexpr uint32_t kLoopbackNetworkOrder = 0x0100007Fu;  // 127.0.0.1 in memory order

// The IPv4-only resolver: literals and IPv4 host lookups only; the empty host is this
// machine's name.
class TIPv4OnlyResolver : public platform::TResolver {
 public:
  int GetAddrInfo(const std::string& host, const std::string& service, int family, int sockType,
                  int flags, std::vector<platform::TResolvedAddr>& out) override {
    out.clear();
    if (family != AF_UNSPEC && family != AF_INET) return EAI_FAMILY;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    uint16_t port = 0;
    if (!service.empty() && service.size() <= 5 &&
        service.find_first_not_of("0123456789") == std::string::npos) {
      unsigned long value = std::stoul(service);
      if (value <= 65535) port = static_cast<uint16_t>(value);
    }
    sin.sin_port = htons(port);
    if (!IsIPv4Literal(host) || inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) {
      std::string name = host.empty() ? FSystem.HostName() : host;
      std::vector<platform::TResolvedAddr> found;
      int rc = FSystem.GetAddrInfo(name, "", AF_INET, sockType, flags, found);
      if (rc != 0) return rc;
      sockaddr_in first;
      std::memcpy(&first, &found.front().FAddr, sizeof first);
      sin.sin_addr = first.sin_addr;
    }
    platform::TResolvedAddr addr;
    std::memcpy(&addr.FAddr, &sin, sizeof sin);
    addr.FLen = sizeof sin;
    out.push_back(addr);
    return 0;
  }

  int GetNameInfo(const sockaddr* addr, socklen_t len, int flags, std::string& host) override {
    if (addr == nullptr || addr->sa_family != AF_INET) return EAI_FAMILY;
    if (FSystem.GetNameInfo(addr, len, flags | NI_NAMEREQD, host) == 0) return 0;
    return FSystem.GetNameInfo(addr, len, NI_NUMERICHOST, host);
  }

  std::string HostName() override { return FSystem.HostName(); }

  // The interfaces' addresses, not a lookup of this machine's name.
  std::vector<platform::TResolvedAddr> InterfaceAddresses() override {
    return FSystem.InterfaceAddresses();
  }

 private:
  platform::TSystemResolver FSystem;
};

}  // namespace

bool StartWinSock() { return true; }

void StopWinSock() {
  std::lock_guard<std::mutex> lock(gCacheLock);
  gLocalName.clear();
  gNameCached = false;
}

void ResetLocalCaches() {
  {
    std::lock_guard<std::mutex> lock(gCacheLock);
    gNameCached = false;
    gAddrCached = false;
    gLocalName.clear();
  }
  {
    std::lock_guard<std::mutex> lock(gOwnLock);
    gOwnNamesCached = false;
    gOwnAddrCached = false;
    gOwnNames = {};
    gOwnAddr = {};
  }
  const std::shared_ptr<TLearntNames> state = Learnt();
  std::lock_guard<std::mutex> lock(state->lock);
  ++state->generation;
  state->names.clear();
  state->running = false;
  state->started = false;
  state->ended.notify_all();
}

void StartOwnNameLearning() { LearnNamesInBackground(false); }

void SetOwnNameFreshness(std::chrono::milliseconds window) {
  gFreshMs.store(window.count() > 0 ? window.count() : kFreshDefaultMs);
}

std::string_view WithoutRootDot(std::string_view host) {
  if (host.size() > 1 && host.back() == '.' && host[host.size() - 2] != '.') {
    host.remove_suffix(1);
  }
  return host;
}

bool WaitOwnNameLearning(std::chrono::milliseconds timeout) {
  const std::shared_ptr<TLearntNames> state = Learnt();
  std::unique_lock<std::mutex> lock(state->lock);
  return state->ended.wait_for(lock, timeout, [&state] { return !state->running; });
}

std::string GetLocalHostName() {
  std::lock_guard<std::mutex> lock(gCacheLock);
  int64_t now = TickMs();
  if (gNameCached) {
    int64_t age = Age(gNameStamp, now);
    if (age < 1000 || (age < 5000 && !gLocalName.empty())) return gLocalName;
  }
  // The stamp is taken before the lookup, so a slow lookup is not repeated at once.
  gNameStamp = now;
  gNameCached = true;
  // The system's host name, not the name DNS gives an address: a machine without a network, or
  // whose address is registered under another name, still knows what it is called.
  gLocalName = FirstLabel(platform::GetResolver()->HostName());
  if (gLocalName.empty()) gLocalName = FirstLabel(ReverseLookupLocal(kAfUnspec));
  return gLocalName;
}

bool IsOwnMachineName(std::string_view host) {
  if (host.empty()) return false;
  const std::string text(host);
  in6_addr a;
  const bool v4 = IsIPv4Literal(text);
  if (v4 || ParseIPv6(text, a)) {
    std::lock_guard<std::mutex> lock(gOwnLock);
    const TOwnAddresses& own = OwnAddressesLocked(*platform::GetResolver());
    if (v4) return Contains(own.v4, text);
    return std::any_of(own.v6.begin(), own.v6.end(),
                       [&a](const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; });
  }
  if (IsKnownOwnName(text)) return true;
  // Any other name is judged by what has been learnt so far; a due round, which may learn it,
  // starts beside.
  LearnNamesInBackground(true);
  return false;
}

uint32_t GetLocalIP() {
  std::lock_guard<std::mutex> lock(gCacheLock);
  if (gAddrCached && Age(gAddrStamp, TickMs()) < 500) return gLocalAddr;
  gLocalAddr = GetLocalAddress();
  gAddrStamp = TickMs();
  gAddrCached = true;
  return gLocalAddr;
}

std::string IPToStr(uint32_t networkOrder) {
  unsigned char b[4];
  std::memcpy(b, &networkOrder, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string HostIPToStr(uint32_t hostOrder) {
  return std::to_string(hostOrder >> 24) + "." + std::to_string((hostOrder >> 16) & 0xFF) + "." +
         std::to_string((hostOrder >> 8) & 0xFF) + "." + std::to_string(hostOrder & 0xFF);
}

bool IsIPv4Literal(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool IsIPv6Literal(const std::string& text) {
  std::string address = text.substr(0, text.find('%'));
  in6_addr a;
  return !address.empty() && inet_pton(AF_INET6, address.c_str(), &a) == 1;
}

uint32_t ResolveIPv4(const std::string& host) {
  if (host.empty()) return 0xFFFFFFFFu;
  in_addr a;
  if (IsIPv4Literal(host) && inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
  std::vector<platform::TResolvedAddr> found;
  try {
    auto resolver = platform::GetResolver();
    // This machine's own names are its own addresses, as in ResolveAddr.
    if ((!IsKnownOwnName(host) ||
         resolver->GetAddrInfo("", "", AF_INET, SOCK_STREAM, 0, found) != 0) &&
        resolver->GetAddrInfo(host, "", AF_INET, SOCK_STREAM, 0, found) != 0) {
      return 0xFFFFFFFFu;
    }
  } catch (...) {
    return 0xFFFFFFFFu;
  }
  sockaddr_in sin;
  std::memcpy(&sin, &found.front().FAddr, sizeof sin);
  return sin.sin_addr.s_addr;
}

int ResolveAddr(const std::string& host, uint16_t port, int sockType, int flags,
                sockaddr_storage& out, int family) {
  if (family == kAfUnspec) {
    if (IsIPv4Literal(host)) {
      family = kAfInet;
    } else if (IsIPv6Literal(host)) {
      family = kAfInet6;
    }
  }
  bool automatic = family == kAfUnspec;
  int systemFamily = automatic ? AF_INET : ToSystemFamily(family);
  if (systemFamily < 0) return platform::kWsaAfNoSupport;
  auto resolver = platform::GetResolver();
  std::string service = std::to_string(port);
  std::vector<platform::TResolvedAddr> found;
  auto lookUp = [&](const std::string& name) {
    int rc = resolver->GetAddrInfo(name, service, systemFamily, sockType, flags, found);
    if (rc != 0 && automatic) {
      std::vector<platform::TResolvedAddr> second;
      if (resolver->GetAddrInfo(name, service, AF_INET6, sockType, flags, second) == 0) {
        found = std::move(second);
        rc = 0;
      }
    }
    return rc;
  };
  // This machine's own names are its own addresses, with no resolver to wait for; the
  // resolver is asked only when this machine has no address of the family.
  int rc = -1;
  if ((flags & AI_NUMERICHOST) == 0 && IsKnownOwnName(host)) rc = lookUp("");
  if (rc != 0) rc = lookUp(host);
  if (rc != 0) return platform::WinsockErrorFromGai(rc);
  const platform::TResolvedAddr& first = found.front();
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, &first.FAddr, std::min<size_t>(first.FLen, sizeof out));
  return 0;
}

int ResolveHost(const std::string& host, sockaddr_storage& out, int family) {
  std::string name = host;
  int forced = ParseFamilySuffix(name);
  if (forced == kAfInet6 && IPv4OnlyResolver.load()) return 1;
  if (forced != kAfUnspec) family = forced;
  return ResolveAddr(name, 0, SOCK_STREAM, 0, out, family);
}

std::string ResolveHostText(const std::string& host, int family) {
  if (IsIPv4Literal(host) || IsIPv6Literal(host)) return host;
  sockaddr_storage addr{};
  if (ResolveHost(host, addr, family) != 0) return {};
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return {};
  return SockAddrToStr(addr);
}

std::string ReverseLookup(const std::string& host, int family) {
  sockaddr_storage addr{};
  if (ResolveAddr(host, 0, SOCK_STREAM, 0, addr, family) != 0) return host;
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::string name;
  if (platform::GetResolver()->GetNameInfo(reinterpret_cast<const sockaddr*>(&addr), len, 0,
                                           name) != 0) {
    return host;
  }
  return name;
}

std::string ReverseLookupLocal(int family) {
  auto resolver = platform::GetResolver();
  sockaddr_storage addr{};
  if (ResolveAddr("", 0, SOCK_STREAM, 0, addr, family) == 0) {
    socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::string name;
    // Only a registered name counts: the numeric text of an unnamed address is no host name.
    if (resolver->GetNameInfo(reinterpret_cast<const sockaddr*>(&addr), len, NI_NAMEREQD, name) ==
            0 &&
        !name.empty()) {
      return name;
    }
  }
  return resolver->HostName();
}

uint32_t GetLocalAddress() {
  sockaddr_storage addr{};
  if (ResolveAddr("", 0, SOCK_STREAM, 0, addr, kAfInet) != 0 || addr.ss_family != AF_INET) {
    return kLoopbackNetworkOrder;
  }
  sockaddr_in sin;
  std::memcpy(&sin, &addr, sizeof sin);
  return sin.sin_addr.s_addr;
}

std::string SockAddrToStr(const sockaddr_storage& addr) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &addr, sizeof sin);
    return IPToStr(sin.sin_addr.s_addr);
  }
  if (addr.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &addr, sizeof sin6);
    if (inet_ntop(AF_INET6, &sin6.sin6_addr, buffer, sizeof buffer) == nullptr) return "UNSPEC";
    return buffer;
  }
  return "UNSPEC";
}

void UseIPv4OnlyResolver() {
  platform::SetResolver(std::make_shared<TIPv4OnlyResolver>());
  IPv4OnlyResolver.store(true);
}

}  // namespace orvik
