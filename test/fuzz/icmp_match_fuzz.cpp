// The ICMP answer matcher over arbitrary packets, as a raw IPv4 socket and an ICMPv6 socket
// hand them over. The first byte picks the family and whether an IP header comes first.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/icmp_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  sockaddr_storage target{}, from{};
  const int family = (mode & 1) ? AF_INET6 : AF_INET;
  target.ss_family = from.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(target).sin_addr.s_addr = htonl(0xC0000209);
    reinterpret_cast<sockaddr_in&>(from).sin_addr.s_addr = htonl((mode & 2) ? 0xC0000209 : 1);
  } else {
    reinterpret_cast<sockaddr_in6&>(target).sin6_addr.s6_addr[15] = 9;
    reinterpret_cast<sockaddr_in6&>(from).sin6_addr.s6_addr[15] = (mode & 2) ? 9 : 1;
  }
  (void)orvik::platform::MatchIcmpAnswer(data, static_cast<int>(size), (mode & 4) != 0, family,
                                         target, from, 0x1234, 0x0042, (mode & 8) != 0);
  return 0;
}
