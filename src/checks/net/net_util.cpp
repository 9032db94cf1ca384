#include "checks/net/net_util.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "checks/net/target_host.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/link_crypto.h"
#include "platform/winsock_errors.h"

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

int LastWsa() { return platform::WinsockErrorFromErrno(errno); }

}  // namespace

TSocketFd::~TSocketFd() {
  if (fd >= 0) close(fd);
}

bool ResolvePeer(const std::string& host, uint16_t port, int sockType, sockaddr_storage& out) {
  std::string name = host;
  const int family = ParseFamilySuffix(name);
  if (family == kAfInet6 && IPv4OnlyResolver.load()) return false;
  return ResolveAddr(name, port, sockType, 0, out, family) == 0;
}

bool NetTestEnabled(const char* key) { return HandlerFlagOn(false, key); }

bool IntField(const std::string& text, int32_t& value) { return StrToIntStrict(text, value); }

int64_t TElapsed::Ms() const {
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - FStart).count();
  return static_cast<int64_t>(std::nearbyint(ms));
}

void SetTestHost(TTestHostRec& host, const std::string& target, bool ok) {
  host.Fhost = target;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = ok;
}

void NetRandomBytes(void* buffer, std::size_t length) { CryptoRandomBytes(buffer, length); }

double UtcNowDateTime() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // 1970-01-01 is day 25569 of the date-time scale.
  return static_cast<double>(us) / 86400e6 + 25569.0;
}

int UdpExchange(const TUdpExchange& request, std::string& errorText) {
  errorText.clear();
  sockaddr_storage peer{};
  if (!ResolvePeer(request.Host, request.Port, SOCK_DGRAM, peer)) {
    errorText = request.ResolveText;
    return -2;
  }
  const socklen_t peerLen =
      peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  TSocketFd sock;
  sock.fd = socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) {
    errorText = platform::WinsockErrorText(LastWsa());
    return -3;
  }
  int sent = 0;
  if (request.SendLen > 0) {
    ssize_t n;
    do {
      n = sendto(sock.fd, request.Send, static_cast<size_t>(request.SendLen), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), peerLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      errorText = platform::WinsockErrorText(LastWsa());
      return -4;
    }
    sent = static_cast<int>(n);
  }
  if (request.RecvCapacity < 1 || request.Recv == nullptr) return sent;

  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(request.TimeoutMs, 0));
  auto* buffer = static_cast<unsigned char*>(request.Recv);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock.fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      errorText = platform::WinsockErrorText(LastWsa());
      return -5;
    }
    if (r == 0) break;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(sock.fd, buffer, static_cast<size_t>(request.RecvCapacity),
                         MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // An unconnected socket may still report an earlier ICMP error; it names no answer.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) {
        continue;
      }
      errorText = platform::WinsockErrorText(LastWsa());
      return -5;
    }
    if (!SameAddress(from, peer)) continue;
    const int kept = static_cast<int>(std::min<ssize_t>(n, request.RecvCapacity));
    if (request.Accept && !request.Accept(buffer, kept)) continue;
    if (n > request.RecvCapacity) {
      errorText = platform::WinsockErrorText(platform::kWsaMsgSize);
      return -5;
    }
    return static_cast<int>(n);
  }
  errorText = "Timeout";
  return 0;
}

}  // namespace orvik
