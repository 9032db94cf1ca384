#include "platform/os_resolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host_paths.h"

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

std::shared_ptr<const THostsFile> TResolver::HostsFile() {
  std::string text = HostsFileText();
  std::lock_guard<std::mutex> guard(FHostsLock);
  if (!FHosts || text != FHostsText) {
    FHosts = std::make_shared<THostsFile>(text);
    FHostsText = std::move(text);
  }
  return FHosts;
}

THostsFile::THostsFile(std::string_view all) {
  constexpr std::string_view kBlank = " \t\r\f\v";
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(at, end - at);
    at = end + 1;
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    for (std::size_t w = line.find_first_not_of(kBlank); w != std::string_view::npos;) {
      const std::size_t stop = std::min(line.find_first_of(kBlank, w), line.size());
      words.push_back(line.substr(w, stop - w));
      w = line.find_first_not_of(kBlank, stop);
    }
    if (words.size() < 2) continue;
    // The address: dotted IPv4 or IPv6, a zone ("%eth0") aside.
    const std::string address(words[0].substr(0, words[0].find('%')));
    TLine parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed.bytes) == 1) {
      parsed.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), &parsed.bytes) == 1) {
      parsed.family = AF_INET6;
    } else {
      continue;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&parsed.bytes)) continue;
    const auto index = static_cast<uint32_t>(lines_.size());
    parsed.first = static_cast<uint32_t>(text_.size());
    parsed.firstSize = static_cast<uint32_t>(words[1].size());
    lines_.push_back(parsed);
    for (std::size_t i = 1; i < words.size(); ++i) {
      names_.push_back(
          {static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(words[i].size()), index});
      for (char c : words[i]) text_ += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::sort(names_.begin(), names_.end(), [this](const TName& a, const TName& b) {
    return std::pair(NameOf(a), a.line) < std::pair(NameOf(b), b.line);
  });
  text_.shrink_to_fit();
  lines_.shrink_to_fit();
  names_.shrink_to_fit();
}

std::vector<uint32_t> THostsFile::LinesOf(std::string_view name) const {
  std::vector<uint32_t> lines;
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [this](const TName& a, std::string_view b) { return NameOf(a) < b; });
  for (; it != names_.end() && NameOf(*it) == name; ++it) lines.push_back(it->line);
  return lines;
}

sockaddr_storage THostsFile::Address(uint32_t line) const {
  sockaddr_storage addr{};
  const TLine& l = lines_.at(line);
  if (l.family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, &l.bytes, sizeof sin.sin_addr);
    std::memcpy(&addr, &sin, sizeof sin);
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = l.bytes;
    std::memcpy(&addr, &sin6, sizeof sin6);
  }
  return addr;
}

namespace {

std::mutex gReportLock;
std::function<void(const std::string&)> gHostsReport;

void ReportHostsFile(const std::string& line) {
  std::function<void(const std::string&)> report;
  {
    std::lock_guard<std::mutex> guard(gReportLock);
    report = gHostsReport;
  }
  if (report) report(line);
}

}  // namespace

void SetHostsFileReport(std::function<void(const std::string& line)> report) {
  std::lock_guard<std::mutex> guard(gReportLock);
  gHostsReport = std::move(report);
}

std::shared_ptr<const THostsFile> THostsFileReader::Read() {
  std::lock_guard<std::mutex> guard(FLock);
  struct stat now {};
  if (::stat(FPath.c_str(), &now) != 0) now = {};
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (now.st_dev == FSeen.st_dev && now.st_ino == FSeen.st_ino && now.st_size == FSeen.st_size &&
      now.st_mode == FSeen.st_mode && same(now.st_mtim, FSeen.st_mtim) &&
      same(now.st_ctim, FSeen.st_ctim)) {
    return FFile;
  }
  FSeen = now;
  std::string text;
  int error = 0;
  const int fd = S_ISREG(now.st_mode) ? OpenRegularFile(FPath, error) : -1;
  bool cut = false;
  if (fd >= 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > FBound) {
        cut = true;
        break;
      }
    }
    ::close(fd);
  }
  if (cut) {
    // Only whole lines within the bound: a name is never taken cut short.
    const std::size_t lastEnd = text.rfind('\n', FBound - 1);
    text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    ReportHostsFile("The hosts file " + FPath + " is larger than " + std::to_string(FBound) +
                    " bytes; only its first " + std::to_string(text.size()) +
                    " bytes (whole lines) are read for this machine's names");
  }
  FFile = std::make_shared<THostsFile>(text);
  return FFile;
}

std::shared_ptr<const THostsFile> TSystemResolver::HostsFile() { return FHosts.Read(); }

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
