#include "platform/os_resolver.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace orvik::platform {

namespace {

std::mutex gResolverLock;

std::shared_ptr<TResolver>& ResolverSlot() {
  static std::shared_ptr<TResolver> resolver = std::make_shared<TSystemResolver>();
  return resolver;
}

// Port of a decimal service text; anything else gives 0.
uint16_t ServicePort(const std::string& service) {
  if (service.empty() || service.size() > 5) return 0;
  unsigned long value = 0;
  for (char c : service) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value > 65535 ? 0 : static_cast<uint16_t>(value);
}

// This machine's addresses of one family from the interface list; with upOnly, only those of
// interfaces that are up.
void LocalAddresses(int family, uint16_t port, std::vector<TResolvedAddr>& others,
                    std::vector<TResolvedAddr>& loopback, bool upOnly = true) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    if (upOnly && (it->ifa_flags & IFF_UP) == 0) continue;
    TResolvedAddr addr;
    if (family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      sin.sin_port = htons(port);
      std::memcpy(&addr.FAddr, &sin, sizeof sin);
      addr.FLen = sizeof sin;
    } else {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      sin6.sin6_port = htons(port);
      std::memcpy(&addr.FAddr, &sin6, sizeof sin6);
      addr.FLen = sizeof sin6;
    }
    ((it->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : others).push_back(addr);
  }
  freeifaddrs(list);
}

}  // namespace

int TSystemResolver::GetAddrInfo(const std::string& host, const std::string& service, int family,
                                 int sockType, int flags, std::vector<TResolvedAddr>& out) {
  out.clear();
  if (host.empty()) {
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return EAI_FAMILY;
    uint16_t port = ServicePort(service);
    std::vector<TResolvedAddr> others, loopback;
    if (family != AF_INET6) LocalAddresses(AF_INET, port, others, loopback);
    if (family != AF_INET) LocalAddresses(AF_INET6, port, others, loopback);
    out = others.empty() ? loopback : others;
    return out.empty() ? EAI_NONAME : 0;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = sockType;
  hints.ai_flags = flags;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &result);
  if (rc != 0) {
    if (result != nullptr) freeaddrinfo(result);
    return rc;
  }
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (it->ai_addr == nullptr || it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TResolvedAddr addr;
    std::memcpy(&addr.FAddr, it->ai_addr, it->ai_addrlen);
    addr.FLen = it->ai_addrlen;
    out.push_back(addr);
  }
  freeaddrinfo(result);
  return out.empty() ? EAI_NONAME : 0;
}

int TSystemResolver::GetNameInfo(const sockaddr* addr, socklen_t len, int flags,
                                 std::string& host) {
  char buffer[NI_MAXHOST] = {};
  int rc = getnameinfo(addr, len, buffer, sizeof buffer, nullptr, 0, flags);
  if (rc == 0) host.assign(buffer, strnlen(buffer, sizeof buffer));
  return rc;
}

std::string TSystemResolver::HostName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::string TResolver::CanonicalName(const std::string&) { return {}; }

std::vector<TResolvedAddr> TResolver::InterfaceAddresses() {
  std::vector<TResolvedAddr> out;
  if (GetAddrInfo("", "", AF_UNSPEC, SOCK_STREAM, 0, out) != 0) out.clear();
  return out;
}

std::string TSystemResolver::CanonicalName(const std::string& host) {
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) {
    if (result != nullptr) freeaddrinfo(result);
    return {};
  }
  std::string name;
  if (result != nullptr && result->ai_canonname != nullptr) name = result->ai_canonname;
  freeaddrinfo(result);
  return name;
}

std::vector<TResolvedAddr> TSystemResolver::InterfaceAddresses() {
  std::vector<TResolvedAddr> out, loopback;
  LocalAddresses(AF_INET, 0, out, loopback, false);
  LocalAddresses(AF_INET6, 0, out, loopback, false);
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}

std::string TResolver::HostsFileText() { return {}; }

std::string TSystemResolver::HostsFileText() {
  // The file is read again only when it has changed: one stat a call, as the C library's own
  // lookups check it, since every lookup of a name asks for it.
  static std::mutex lock;
  static struct stat seen {};
  static std::string text;
  constexpr off_t kMaxHostsFile = 1 << 20;
  std::lock_guard<std::mutex> guard(lock);
  struct stat now {};
  if (::stat("/etc/hosts", &now) != 0) {
    seen = {};
    text.clear();
    return text;
  }
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || now.st_size != seen.st_size ||
      !same(now.st_mtim, seen.st_mtim) || !same(now.st_ctim, seen.st_ctim)) {
    std::ifstream in("/etc/hosts", std::ios::binary);
    text.assign(static_cast<std::size_t>(std::clamp<off_t>(now.st_size, 0, kMaxHostsFile)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    seen = now;
  }
  return text;
}

std::shared_ptr<TResolver> GetResolver() {
  std::lock_guard<std::mutex> lock(gResolverLock);
  return ResolverSlot();
}

void SetResolver(std::shared_ptr<TResolver> resolver) {
  if (!resolver) resolver = std::make_shared<TSystemResolver>();
  std::lock_guard<std::mutex> lock(gResolverLock);
  ResolverSlot() = std::move(resolver);
}

}  // namespace orvik::platform
