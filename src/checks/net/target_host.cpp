#include "checks/net/target_host.h"

#include <arpa/inet.h>

#include <algorithm>

#include "checks/net/net_util.h"
#include "common/name_resolution.h"
#include "core/request_text.h"

namespace orvik {

namespace {

// Dotted IPv4 in the forms the classic converter takes (one to four parts, octal and hex
// parts); the all-ones address is not accepted, as that converter cannot tell it from failure.
bool ParseClassicDotted(const std::string& text, uint32_t& hostOrder) {
  if (text.empty()) return false;
  in_addr a;
  if (inet_aton(text.c_str(), &a) == 0) return false;
  uint32_t value = ntohl(a.s_addr);
  if (value == 0xFFFFFFFFu) return false;
  hostOrder = value;
  return true;
}

}  // namespace

uint32_t ResolveTargetHost(std::string& host) {
  try {
    if (host.size() >= 2 && host[0] == '\\' && host[1] == '\\') host.erase(0, 2);
    if (host.empty() || WithoutRootDot(host) == "localhost") {
      host = GetLocalHostName();
      return ntohl(GetLocalIP());
    }
    if (auto pos = host.find("::ipv"); pos != std::string::npos) host.erase(pos);
    if (std::count(host.begin(), host.end(), ':') > 1) return 0;
    if (auto pos = host.find(':'); pos != std::string::npos) host.erase(pos);
    uint32_t address = 0;
    if (ParseClassicDotted(WithoutLiteralRootDot(host), address)) {
      host.clear();
      return address;
    }
    // "." (this machine to the WMI-based checks) names no host that has an address.
    if (host.empty() || host == ".") return 0;
    uint32_t found = ResolveIPv4(host);
    return found == 0xFFFFFFFFu ? 0 : ntohl(found);
  } catch (...) {
    return 0;
  }
}

}  // namespace orvik
