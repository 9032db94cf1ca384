#include "platform/icmp_socket.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace orvik::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxData = 65500;

class TSocket {
 public:
  ~TSocket() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  bool datagram = false;
  int datagramError = 0;  // why the datagram socket was refused
};

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint16_t Checksum(const unsigned char* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The status of an ICMP error (type, code) of the family; -1 for a type that is no error.
int ErrorStatus(int family, int type, int code) {
  if (family == AF_INET) {
    switch (type) {
      case 3:
        switch (code) {
          case 0: case 6: case 9: case 11: return kIpDestNetUnreachable;
          case 2: return kIpDestProtUnreachable;
          case 3: return kIpDestPortUnreachable;
          case 4: return kIpPacketTooBig;
          case 5: return kIpBadRoute;
          default: return kIpDestHostUnreachable;
        }
      case 4: return kIpSourceQuench;
      case 11: return code == 1 ? kIpTtlExpiredReassem : kIpTtlExpiredTransit;
      case 12: return kIpParamProblem;
      default: return -1;
    }
  }
  switch (type) {
    case 1:
      switch (code) {
        case 0: return kIpDestNetUnreachable;
        case 4: return kIpDestPortUnreachable;
        default: return kIpDestHostUnreachable;
      }
    case 2: return kIpPacketTooBig;
    case 3: return code == 1 ? kIpTtlExpiredReassem : kIpTtlExpiredTransit;
    case 4: return kIpParamProblem;
    default: return -1;
  }
}

bool OpenSocket(int family, TSocket& s) {
  const int proto = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  s.fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  s.datagram = s.fd >= 0;
  if (s.fd < 0) {
    s.datagramError = errno;
    s.fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
  }
  return s.fd >= 0;
}

bool SetOptions(const TSocket& s, int family, const TIcmpEcho& echo) {
  const int one = 1;
  const int ttl = echo.Ttl;
  const bool df = (echo.Flags & kIpFlagDontFragment) != 0;
  if (family == AF_INET) {
    int pmtu = df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    if (setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return false;
    setsockopt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    if (s.datagram) setsockopt(s.fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  } else {
    int pmtu = df ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
    if (setsockopt(s.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) != 0) return false;
    setsockopt(s.fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
    if (s.datagram) setsockopt(s.fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
  }
  return true;
}

// An ICMP error queued on a datagram socket for one of our requests: its status, or -1.
int ReadErrorQueue(int fd, int family, uint16_t seq, sockaddr_storage& from) {
  unsigned char payload[128];
  unsigned char control[512];
  sockaddr_storage name{};
  iovec iov{payload, sizeof payload};
  msghdr msg{};
  msg.msg_name = &name;
  msg.msg_namelen = sizeof name;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 8) return -1;
  // The queued payload is our own echo request.
  if (Be16(payload + 6) != seq) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
    const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) {
      return ee.ee_errno == EMSGSIZE ? static_cast<int>(kIpPacketTooBig) : -1;
    }
    const sockaddr* offender = SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c)));
    from = sockaddr_storage{};
    std::memcpy(&from, offender,
                offender->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    return ErrorStatus(family, ee.ee_type, ee.ee_code);
  }
  return -1;
}

}  // namespace

bool SameHostAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
}

int MatchIcmpAnswer(const unsigned char* data, int length, bool ipHeader, int family,
                    const sockaddr_storage& target, const sockaddr_storage& from, uint16_t id,
                    uint16_t seq, bool checkId) {
  int off = 0;
  if (ipHeader) {
    if (length < 20) return -1;
    off = (data[0] & 0x0F) * 4;
    if (off < 20) return -1;
  }
  if (length < off + 8) return -1;
  const unsigned char* icmp = data + off;
  const int type = icmp[0], code = icmp[1];
  const bool v4 = family == AF_INET;
  auto ours = [&](const unsigned char* echo, int echoType) {
    return echo[0] == echoType && (!checkId || Be16(echo + 4) == id) && Be16(echo + 6) == seq;
  };
  if (type == (v4 ? 0 : 129)) {
    return ours(icmp, type) && SameHostAddress(from, target) ? static_cast<int>(kIpSuccess) : -1;
  }
  const int status = ErrorStatus(family, type, code);
  if (status < 0) return -1;
  // The error quotes the IP header of our request and the first 8 bytes of its ICMP part.
  const unsigned char* quoted = icmp + 8;
  const int left = length - off - 8;
  if (v4) {
    if (left < 20) return -1;
    const int qihl = (quoted[0] & 0x0F) * 4;
    if (qihl < 20 || left < qihl + 8 || quoted[9] != IPPROTO_ICMP) return -1;
    if (std::memcmp(quoted + 16, &reinterpret_cast<const sockaddr_in&>(target).sin_addr, 4) != 0) {
      return -1;
    }
    return ours(quoted + qihl, 8) ? status : -1;
  }
  if (left < 48 || quoted[6] != IPPROTO_ICMPV6) return -1;
  if (std::memcmp(quoted + 24, &reinterpret_cast<const sockaddr_in6&>(target).sin6_addr, 16) !=
      0) {
    return -1;
  }
  return ours(quoted + 40, 128) ? status : -1;
}

bool IcmpSocketAvailable(int family) {
  TSocket s;
  return OpenSocket(family, s);
}

TIcmpAnswer SendIcmpEcho(const TIcmpEcho& echo) {
  TIcmpAnswer answer;
  const int family = echo.Target.ss_family;
  if (family != AF_INET && family != AF_INET6) {
    answer.Status = kIpBadRequest;
    return answer;
  }
  if (echo.DataSize < 0 || echo.DataSize > kMaxData) {
    answer.Status = kIpBadRequest;
    return answer;
  }
  TSocket s;
  if (!OpenSocket(family, s)) {
    answer.SystemError = errno;
    answer.NoSocket = true;
    answer.DatagramError = s.datagramError;
    return answer;
  }
  if (!SetOptions(s, family, echo)) {
    answer.SystemError = errno;
    return answer;
  }
  uint16_t idSeq[2] = {0, 0};
  if (getrandom(idSeq, sizeof idSeq, 0) != sizeof idSeq) {
    answer.SystemError = errno;
    return answer;
  }
  const uint16_t id = idSeq[0], seq = idSeq[1];
  std::vector<unsigned char> packet(8 + static_cast<size_t>(echo.DataSize), echo.DataByte);
  packet[0] = family == AF_INET ? 8 : 128;
  packet[1] = 0;
  packet[2] = packet[3] = 0;
  packet[4] = static_cast<unsigned char>(id >> 8);
  packet[5] = static_cast<unsigned char>(id);
  packet[6] = static_cast<unsigned char>(seq >> 8);
  packet[7] = static_cast<unsigned char>(seq);
  if (family == AF_INET) {
    // The system fills in the checksum of ICMPv6 and of datagram sockets itself.
    const uint16_t sum = Checksum(packet.data(), packet.size());
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum);
  }
  const socklen_t targetLen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const auto start = Clock::now();
  ssize_t sent;
  do {
    sent = sendto(s.fd, packet.data(), packet.size(), 0,
                  reinterpret_cast<const sockaddr*>(&echo.Target), targetLen);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    answer.SystemError = errno;
    switch (errno) {
      case EMSGSIZE: answer.Status = kIpPacketTooBig; break;
      case ENETUNREACH: answer.Status = kIpDestNetUnreachable; break;
      case EHOSTUNREACH: answer.Status = kIpDestHostUnreachable; break;
      default: answer.Status = kIpGeneralFailure; break;
    }
    return answer;
  }
  const auto deadline = start + std::chrono::milliseconds(echo.TimeoutMs > 0 ? echo.TimeoutMs : 0);
  std::vector<unsigned char> buffer(packet.size() + 256 < 2048 ? 2048 : packet.size() + 256);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (p.revents & POLLERR) {
      sockaddr_storage from{};
      int status = ReadErrorQueue(s.fd, family, seq, from);
      if (status >= 0) {
        answer.Status = static_cast<uint32_t>(status);
        answer.From = from;
        answer.RoundTripMs =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return answer;
      }
      if (!(p.revents & POLLIN)) continue;
    }
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    const double rtt = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Raw IPv4 sockets hand over the IP header; datagram sockets match the identifier
    // themselves (they choose it).
    int status = MatchIcmpAnswer(buffer.data(), static_cast<int>(n),
                                 family == AF_INET && !s.datagram, family, echo.Target, from, id,
                                 seq, !s.datagram);
    if (status < 0) continue;
    answer.Status = static_cast<uint32_t>(status);
    answer.From = from;
    answer.RoundTripMs = rtt;
    return answer;
  }
  answer.Status = kIpRequestTimedOut;
  return answer;
}

}  // namespace orvik::platform
