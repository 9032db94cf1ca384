#include "platform/net_state.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace orvik::platform {

namespace {

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

bool IsOnlineFor(const std::string& host) {
  if (IsLoopbackHost(host)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // cannot tell: let the request find out
  bool online = false;
  for (ifaddrs* i = list; i && !online; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    int family = i->ifa_addr->sa_family;
    online = family == AF_INET || family == AF_INET6;
  }
  freeifaddrs(list);
  return online;
}

}  // namespace orvik::platform
