#include "common/name_resolution.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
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

// What IsOwnMachineName decides without DNS, read from the system at once: the host name with
// its first label, the hosts file, and the addresses of the interfaces.
struct TOwnNames {
  std::string host;                // the system's host name as it gives it
  std::vector<std::string> names;  // the host name and its first label
  std::shared_ptr<const platform::THostsFile> hosts;
  // The host name's fully qualified name from the hosts file: the first name (the canonical
  // name the system reports) of the first line that gives the host name or its first label one
  // of this machine's addresses, where that name is no loopback name; empty when there is none.
  std::string fqdn;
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

// A name DNS gives this machine (the host name's fully qualified name, the name of its first
// address, or the first label of one of them that a lookup of its own leads here too) that leads
// back to one of its addresses, stamped with the moment the lookup that last confirmed it
// answered: it counts only while that stamp is younger than the freshness window, since DNS may
// give it to another machine at any time.
struct TLearntName {
  std::string name;         // ASCII letters in lower case
  int64_t confirmedAt = 0;  // when the lookup that last confirmed it answered
  bool confirming = false;  // a lookup of it alone is running
  int64_t confirmStart = 0;
};

// The learnt names and the lookups that learn and confirm them. They run on threads of their
// own, so that no request waits on the resolver for more than a moment: a round learns the
// names at start and again when another name is asked for more than kLearnAgainMs after the last
// round ended; a learnt name asked for once its confirmation has aged is looked up again alone.
// Every lookup's answer is recorded the moment it comes: a name that leads back here is stamped
// anew, one that DNS now gives another machine, or none, is forgotten. The threads are detached
// and hold this state and their resolver themselves: a stop never waits for a lookup that hangs,
// and a lookup that ends late touches nothing that has gone.
struct TLearntNames {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<TLearntName> names;
  bool running = false;  // a round
  bool started = false;
  int64_t endStamp = 0;     // when the last round ended
  uint64_t generation = 0;  // ResetLocalCaches makes the running lookups' answers void
};
constexpr int64_t kLearnAgainMs = 5000;
constexpr int64_t kFreshDefaultMs = 5000;
std::atomic<int64_t> gFreshMs{kFreshDefaultMs};
// How long after the lookup of a learnt name whose confirmation is older than the window began
// a caller asking for that name waits for its answer: a resolver that answers takes
// milliseconds, a slow one a second or two; with one that does not answer, the name is another
// machine's after this wait, and once the lookup has failed no caller waits for it.
constexpr int64_t kConfirmWaitMs = 3000;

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

template <class T>
bool Contains(const std::vector<T>& list, const T& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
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

// A loopback address: all of 127/8, or ::1.
bool IsLoopbackAddress(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &addr, sizeof sin);
    return (ntohl(sin.sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &addr, sizeof sin6);
    return IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr);
  }
  return false;
}

// An address of this machine: one of its interfaces' or a loopback address (all of 127/8
// reaches this machine, as hosts files that name it 127.0.1.1 rely on).
bool IsOwnAddress(const sockaddr_storage& addr, const TOwnAddresses& own) {
  if (IsLoopbackAddress(addr)) return true;
  if (addr.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &addr, sizeof sin);
    return Contains(own.v4, IPToStr(sin.sin_addr.s_addr));
  }
  if (addr.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &addr, sizeof sin6);
    return std::any_of(own.v6.begin(), own.v6.end(), [&sin6](const in6_addr& b) {
      return std::memcmp(&sin6.sin6_addr, &b, sizeof b) == 0;
    });
  }
  return false;
}

// The names distributions give the loopback address. They keep it when the host name shares
// their line ("127.0.0.1 localhost localhost.localdomain vm"), and are never the host name's
// fully qualified name.
bool IsLoopbackName(std::string_view folded) {
  static constexpr std::string_view kNames[] = {
      "localhost",  "localhost.localdomain",   "localhost4",    "localhost4.localdomain4",
      "localhost6", "localhost6.localdomain6", "ip6-localhost", "ip6-loopback"};
  return std::find(std::begin(kNames), std::end(kNames), folded) != std::end(kNames);
}

// Under gOwnLock. The host name is read again after a second, the hosts file (which the resolver
// reads again only when it has changed) at every call, as the system's own lookups read it: a
// change to it counts at once.
const TOwnNames& OwnNamesLocked(platform::TResolver& resolver) {
  const int64_t now = TickMs();
  std::shared_ptr<const platform::THostsFile> hosts = resolver.HostsFile();
  if (!gOwnNamesCached || Age(gOwnNamesStamp, now) >= kOwnReuseMs || hosts != gOwnNames.hosts) {
    TOwnNames own;
    own.host = resolver.HostName();
    AddName(own.names, own.host);
    std::vector<uint32_t> lines;
    for (const std::string& name : own.names) {
      for (uint32_t line : hosts->LinesOf(name)) {
        if (IsOwnAddress(hosts->Address(line), OwnAddressesLocked(resolver))) {
          lines.push_back(line);
        }
      }
    }
    std::sort(lines.begin(), lines.end());
    for (uint32_t line : lines) {
      if (!IsLoopbackName(hosts->FirstName(line))) {
        own.fqdn = hosts->FirstName(line);
        break;
      }
    }
    own.hosts = std::move(hosts);
    gOwnNames = std::move(own);
    gOwnNamesStamp = now;
    gOwnNamesCached = true;
  }
  return gOwnNames;
}

// What a name of this machine stands for, decided without a lookup of it.
struct TOwnName {
  bool own = false;
  // The addresses it stands for, in order; none for the addresses of the interfaces.
  std::vector<sockaddr_storage> addresses;
};

sockaddr_storage LoopbackAddress(int family) {
  sockaddr_storage addr{};
  if (family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&addr, &sin, sizeof sin);
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    std::memcpy(&addr, &sin6, sizeof sin6);
  }
  return addr;
}

// A name of this machine that needs no lookup (ASCII letters in lower case, no root dot): ".",
// the host name with its first label and its fully qualified name from the hosts file stand for
// the machine and its interfaces' addresses; the other names the hosts file gives this machine's
// addresses, exactly as written there (the loopback's names on the host name's line among them),
// stand for the addresses it gives them, and "localhost", when the hosts file does not name it,
// for the loopback address. A host name, or first label of it, that is a loopback name (an
// unnamed machine's "localhost.localdomain") is the loopback's like "localhost": it stays a name
// of this machine, but a check of a service on 127.0.0.1 by that name must reach 127.0.0.1.
// `addresses` gives this machine's addresses, asked for only when the hosts file names it.
template <class Addresses>
TOwnName FixedOwnName(const TOwnNames& own, const Addresses& addresses, const std::string& folded) {
  const bool hostName = Contains(own.names, folded);
  const bool loopbackName = IsLoopbackName(folded);
  if (folded == "." || (hostName && !loopbackName) || (!own.fqdn.empty() && folded == own.fqdn)) {
    return {true, {}};
  }
  TOwnName name;
  for (uint32_t line : own.hosts->LinesOf(folded)) {
    const sockaddr_storage addr = own.hosts->Address(line);
    if (IsOwnAddress(addr, addresses())) name.addresses.push_back(addr);
  }
  if (name.addresses.empty() && (folded == "localhost" || (hostName && loopbackName))) {
    name.addresses = {LoopbackAddress(AF_INET), LoopbackAddress(AF_INET6)};
  }
  name.own = !name.addresses.empty();
  return name;
}

// Records the answer of a lookup of a name: a name that leads back to this machine is stamped now,
// any other is forgotten. A round's lookups (learn) add the names they find; the lookup that
// confirms a learnt name alone ends its confirmation.
void RecordLookup(TLearntNames& state, uint64_t generation, const std::string& name, bool own,
                  bool learn) {
  std::lock_guard<std::mutex> lock(state.lock);
  if (state.generation != generation) return;
  auto it = std::find_if(state.names.begin(), state.names.end(),
                         [&name](const TLearntName& n) { return n.name == name; });
  if (it == state.names.end()) {
    if (own && learn) state.names.push_back({name, TickMs()});
  } else if (own) {
    it->confirmedAt = TickMs();
    if (!learn) it->confirming = false;
  } else {
    state.names.erase(it);
  }
  state.changed.notify_all();
}

// Whether name leads to one of this machine's addresses: at once for a name of this machine that
// needs no lookup (a name the hosts file gives it), otherwise by a forward lookup; nullopt when
// that fails.
std::optional<bool> LeadsHere(platform::TResolver& resolver, const std::string& name,
                              const TOwnNames& names, const TOwnAddresses& addresses) {
  if (FixedOwnName(
          names, [&addresses]() -> const TOwnAddresses& { return addresses; }, FoldAscii(name))
          .own) {
    return true;
  }
  std::vector<platform::TResolvedAddr> found;
  if (resolver.GetAddrInfo(name, "", AF_UNSPEC, SOCK_STREAM, 0, found) != 0) return std::nullopt;
  return std::any_of(found.begin(), found.end(), [&addresses](const platform::TResolvedAddr& a) {
    return IsOwnAddress(a.FAddr, addresses);
  });
}

// One round of learning: the fully qualified name the host name's lookup reports and the name
// of this machine's first address (IPv4 before IPv6), each learnt when the hosts file gives it
// this machine or a lookup of it gives one of this machine's addresses, and forgotten when it
// gives another machine's: an alias that DNS points at another machine is no name of this one.
// The first label of a learnt name is learnt only when a lookup of the label itself leads here
// too (the host name's own label needs none): through the search list it may name another
// machine ("other" is other.corp.test, while other.example.test is this one). The labels are
// looked up once both names have been, so that a slow resolver delays neither name by a label's
// lookup. A loopback name is no fully qualified name of the host, and the name of a loopback
// first address (whatever the hosts file lists first for 127.0.0.1) names no machine in
// particular: neither is learnt. Runs on the learning thread and uses nothing but its arguments.
void LearnNames(platform::TResolver& resolver, const TOwnNames& names,
                const TOwnAddresses& addresses, TLearntNames& state, uint64_t generation) {
  auto learn = [&](const std::string& folded) {
    const std::optional<bool> here = LeadsHere(resolver, folded, names, addresses);
    if (here) RecordLookup(state, generation, folded, *here, true);
    return here.value_or(false);
  };
  std::vector<std::string> labels;  // of the names learnt, to be looked up last
  auto confirm = [&](const std::string& name) {
    if (name.empty() || IsIPv4Literal(name) || IsIPv6Literal(name)) return;
    const std::string folded = FoldAscii(name);
    if (IsLoopbackName(folded) || !learn(folded)) return;
    const std::string label = FirstLabel(folded);
    if (label != folded && !Contains(names.names, label)) labels.push_back(label);
  };
  if (!names.host.empty()) confirm(resolver.CanonicalName(names.host));
  std::vector<platform::TResolvedAddr> first;
  if ((resolver.GetAddrInfo("", "", AF_INET, SOCK_STREAM, 0, first) == 0 ||
       resolver.GetAddrInfo("", "", AF_INET6, SOCK_STREAM, 0, first) == 0) &&
      !IsLoopbackAddress(first.front().FAddr)) {
    const sockaddr_storage& addr = first.front().FAddr;
    const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::string name;
    if (resolver.GetNameInfo(reinterpret_cast<const sockaddr*>(&addr), len, NI_NAMEREQD, name) ==
        0) {
      confirm(name);
    }
  }
  for (const std::string& label : labels) learn(label);
}

// The resolver and this machine's names and addresses, for a lookup on a thread of its own.
struct TLookupContext {
  std::shared_ptr<platform::TResolver> resolver;
  TOwnNames names;
  TOwnAddresses addresses;
};

TLookupContext LookupContext() {
  TLookupContext context{platform::GetResolver(), {}, {}};
  std::lock_guard<std::mutex> lock(gOwnLock);
  context.names = OwnNamesLocked(*context.resolver);
  context.addresses = OwnAddressesLocked(*context.resolver);
  return context;
}

// Starts a round of learning on a thread of its own unless one is running or, with whenDue,
// the last one ended less than kLearnAgainMs ago. Never waits for a lookup.
void LearnNamesInBackground(bool whenDue) {
  const std::shared_ptr<TLearntNames> state = Learnt();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    if (state->running) return;
    if (whenDue && state->started && Age(state->endStamp, TickMs()) < kLearnAgainMs) return;
    state->running = true;
    state->started = true;
    generation = state->generation;
  }
  try {
    std::thread([state, context = LookupContext(), generation] {
      try {
        LearnNames(*context.resolver, context.names, context.addresses, *state, generation);
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(state->lock);
      if (state->generation != generation) return;
      state->running = false;
      state->endStamp = TickMs();
      state->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(state->lock);
    if (state->generation == generation) state->running = false;
  }
}

// Looks the learnt names up again, each on a thread of its own; their entries are already
// marked as being confirmed.
void ConfirmInBackground(const std::vector<std::string>& names, uint64_t generation) {
  const std::shared_ptr<TLearntNames> state = Learnt();
  const TLookupContext context = LookupContext();
  for (const std::string& name : names) {
    try {
      std::thread([state, context, name, generation] {
        std::optional<bool> here;
        try {
          here = LeadsHere(*context.resolver, name, context.names, context.addresses);
        } catch (...) {
        }
        RecordLookup(*state, generation, name, here.value_or(false), false);
      }).detach();
    } catch (const std::system_error&) {
      RecordLookup(*state, generation, name, false, false);
    }
  }
}

// A learnt name (ASCII letters in lower case) whose confirmation is fresh. Past half the window
// it is looked up again beside, so that a name asked for often never ages; once the window has
// passed, the caller waits for that lookup, at most kConfirmWaitMs after it began: the name
// counts only when it confirmed the name again.
bool IsConfirmedLearntName(const std::string& folded) {
  const std::shared_ptr<TLearntNames> state = Learnt();
  const int64_t fresh = gFreshMs.load();
  auto matches = [&folded](const TLearntName& n) { return n.name == folded; };
  auto isFresh = [&] {
    const int64_t now = TickMs();
    return std::any_of(state->names.begin(), state->names.end(), [&](const TLearntName& n) {
      return matches(n) && Age(n.confirmedAt, now) < fresh;
    });
  };
  std::vector<std::string> due;
  uint64_t generation;
  int64_t age = -1;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    const int64_t now = TickMs();
    for (const TLearntName& n : state->names) {
      if (matches(n) && (age < 0 || Age(n.confirmedAt, now) < age)) age = Age(n.confirmedAt, now);
    }
    if (age < 0) return false;
    if (age < fresh / 2) return true;
    for (TLearntName& n : state->names) {
      if (matches(n) && !n.confirming) {
        n.confirming = true;
        n.confirmStart = now;
        due.push_back(n.name);
      }
    }
    generation = state->generation;
  }
  if (!due.empty()) ConfirmInBackground(due, generation);
  if (age < fresh) return true;
  std::unique_lock<std::mutex> lock(state->lock);
  while (!isFresh() && state->generation == generation) {
    int64_t until = 0;
    for (const TLearntName& n : state->names) {
      if (matches(n) && n.confirming) until = std::max(until, n.confirmStart + kConfirmWaitMs);
    }
    const int64_t left = until - TickMs();
    if (left <= 0) break;
    state->changed.wait_for(lock, std::chrono::milliseconds(left));
  }
  return isFresh();
}

// A name of this machine that needs no lookup of its own, a trailing root dot aside: see
// FixedOwnName, or a learnt name whose confirmation is fresh (see IsConfirmedLearntName).
TOwnName KnownOwnName(const std::string& text) {
  const std::string host(WithoutRootDot(text));
  if (host.empty() || IsIPv4Literal(host) || IsIPv6Literal(host)) return {};
  const std::string folded = FoldAscii(host);
  {
    std::lock_guard<std::mutex> lock(gOwnLock);
    const std::shared_ptr<platform::TResolver> resolver = platform::GetResolver();
    const TOwnName fixed = FixedOwnName(
        OwnNamesLocked(*resolver),
        [&resolver]() -> const TOwnAddresses& { return OwnAddressesLocked(*resolver); }, folded);
    if (fixed.own) return fixed;
  }
  return {IsConfirmedLearntName(folded), {}};
}

bool IsKnownOwnName(const std::string& text) { return KnownOwnName(text).own; }

// An IPv4 or IPv6 address with a port, as a lookup gives it.
platform::TResolvedAddr WithPort(const sockaddr_storage& address, uint16_t port) {
  platform::TResolvedAddr addr;
  if (address.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &address, sizeof sin);
    sin.sin_port = htons(port);
    std::memcpy(&addr.FAddr, &sin, sizeof sin);
    addr.FLen = sizeof sin;
  } else {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &address, sizeof sin6);
    sin6.sin6_port = htons(port);
    std::memcpy(&addr.FAddr, &sin6, sizeof sin6);
    addr.FLen = sizeof sin6;
  }
  return addr;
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

  std::shared_ptr<const platform::THostsFile> HostsFile() override { return FSystem.HostsFile(); }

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
  state->changed.notify_all();
}

void StartOwnNameLearning(std::function<void(const std::string& line)> report) {
  if (report) platform::SetHostsFileReport(std::move(report));
  LearnNamesInBackground(false);
}

void SetOwnNameFreshness(std::chrono::milliseconds window) {
  gFreshMs.store(window.count() > 0 ? window.count() : kFreshDefaultMs);
}

std::string_view WithoutRootDot(std::string_view host) {
  if (host.size() > 1 && host.back() == '.' && host[host.size() - 2] != '.') {
    host.remove_suffix(1);
  }
  return host;
}

std::string WithoutLiteralRootDot(const std::string& host) {
  const std::string bare(WithoutRootDot(host));
  return IsIPv4Literal(bare) || IsIPv6Literal(bare) ? bare : host;
}

bool WaitOwnNameLearning(std::chrono::milliseconds timeout) {
  const std::shared_ptr<TLearntNames> state = Learnt();
  std::unique_lock<std::mutex> lock(state->lock);
  return state->changed.wait_for(lock, timeout, [&state] {
    return !state->running && std::none_of(state->names.begin(), state->names.end(),
                                           [](const TLearntName& n) { return n.confirming; });
  });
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
  const std::string text = WithoutLiteralRootDot(std::string(host));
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
  if (const std::string bare = WithoutLiteralRootDot(host);
      IsIPv4Literal(bare) && inet_pton(AF_INET, bare.c_str(), &a) == 1) {
    return a.s_addr;
  }
  sockaddr_storage addr{};
  try {
    if (ResolveAddr(host, 0, SOCK_STREAM, 0, addr, kAfInet) != 0 || addr.ss_family != AF_INET) {
      return 0xFFFFFFFFu;
    }
  } catch (...) {
    return 0xFFFFFFFFu;
  }
  sockaddr_in sin;
  std::memcpy(&sin, &addr, sizeof sin);
  return sin.sin_addr.s_addr;
}

int ResolveAddr(const std::string& host, uint16_t port, int sockType, int flags,
                sockaddr_storage& out, int family) {
  const std::string name = WithoutLiteralRootDot(host);
  if (family == kAfUnspec) {
    if (IsIPv4Literal(name)) {
      family = kAfInet;
    } else if (IsIPv6Literal(name)) {
      family = kAfInet6;
    }
  }
  bool automatic = family == kAfUnspec;
  int systemFamily = automatic ? AF_INET : ToSystemFamily(family);
  if (systemFamily < 0) return platform::kWsaAfNoSupport;
  auto resolver = platform::GetResolver();
  std::string service = std::to_string(port);
  std::vector<platform::TResolvedAddr> found;
  auto lookUp = [&](const std::string& what) {
    int rc = resolver->GetAddrInfo(what, service, systemFamily, sockType, flags, found);
    if (rc != 0 && automatic) {
      std::vector<platform::TResolvedAddr> second;
      if (resolver->GetAddrInfo(what, service, AF_INET6, sockType, flags, second) == 0) {
        found = std::move(second);
        rc = 0;
      }
    }
    return rc;
  };
  // This machine's own names are its own addresses, with no resolver to wait for: the names
  // of the hosts file the addresses it gives them, the others those of its interfaces; the
  // resolver is asked only when the name stands for no address of the family.
  int rc = -1;
  if ((flags & AI_NUMERICHOST) == 0) {
    const TOwnName own = KnownOwnName(name);
    // The first address of a family that the hosts file gives the name.
    auto fromHostsFile = [&](int f) {
      for (const sockaddr_storage& a : own.addresses) {
        if (a.ss_family == f) {
          found = {WithPort(a, port)};
          return true;
        }
      }
      return false;
    };
    if (own.own && own.addresses.empty()) {
      rc = lookUp("");
    } else if (fromHostsFile(systemFamily) || (automatic && fromHostsFile(AF_INET6))) {
      rc = 0;
    }
  }
  if (rc != 0) rc = lookUp(name);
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
