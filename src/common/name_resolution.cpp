#include "common/name_resolution.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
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

// The names and addresses that IsOwnMachineName accepts, under a lock of their own (their
// lookup asks for the local address).
struct TOwnNames {
  std::vector<std::string> names;  // ASCII letters in lower case
  std::vector<std::string> v4;     // dotted decimal
  std::vector<in6_addr> v6;
};
std::mutex gOwnLock;
bool gOwnCached = false;
int64_t gOwnStamp = 0;
TOwnNames gOwn;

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

TOwnNames LookUpOwnNames() {
  auto resolver = platform::GetResolver();
  TOwnNames own;
  auto addName = [&own](const std::string& name) {
    for (std::string n : {FoldAscii(name), FoldAscii(FirstLabel(name))}) {
      if (!n.empty() && std::find(own.names.begin(), own.names.end(), n) == own.names.end()) {
        own.names.push_back(std::move(n));
      }
    }
  };
  const std::string host = resolver->HostName();
  addName(host);
  addName(resolver->CanonicalName(host));
  addName(ReverseLookupLocal(kAfUnspec));
  for (const platform::TResolvedAddr& a : resolver->InterfaceAddresses()) {
    if (a.FAddr.ss_family == AF_INET) {
      own.v4.push_back(SockAddrToStr(a.FAddr));
    } else if (a.FAddr.ss_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, &a.FAddr, sizeof sin6);
      own.v6.push_back(sin6.sin6_addr);
    }
  }
  own.v4.push_back(IPToStr(GetLocalAddress()));
  return own;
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
  std::lock_guard<std::mutex> lock(gOwnLock);
  gOwnCached = false;
  gOwn = {};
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
  std::lock_guard<std::mutex> lock(gOwnLock);
  int64_t now = TickMs();
  if (!gOwnCached || Age(gOwnStamp, now) >= (gOwn.names.empty() ? 1000 : 5000)) {
    gOwnStamp = now;
    gOwnCached = true;
    gOwn = LookUpOwnNames();
  }
  if (IsIPv4Literal(text)) {
    return std::find(gOwn.v4.begin(), gOwn.v4.end(), text) != gOwn.v4.end();
  }
  in6_addr a;
  if (ParseIPv6(text, a)) {
    return std::any_of(gOwn.v6.begin(), gOwn.v6.end(),
                       [&a](const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; });
  }
  const std::string folded = FoldAscii(text);
  return std::find(gOwn.names.begin(), gOwn.names.end(), folded) != gOwn.names.end();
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
    if (platform::GetResolver()->GetAddrInfo(host, "", AF_INET, SOCK_STREAM, 0, found) != 0) {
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
  int rc = resolver->GetAddrInfo(host, service, systemFamily, sockType, flags, found);
  if (rc != 0 && automatic) {
    std::vector<platform::TResolvedAddr> second;
    if (resolver->GetAddrInfo(host, service, AF_INET6, sockType, flags, second) == 0) {
      found = std::move(second);
      rc = 0;
    }
  }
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
