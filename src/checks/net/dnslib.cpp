#include "checks/net/dnslib.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "checks/net/net_util.h"
#include "common/name_resolution.h"
#include "core/request_text.h"
#include "platform/winsock_errors.h"

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDnsResolveText = "Cannot resolve DNS server name to IP address";

void PutBE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

int LastWsa() { return platform::WinsockErrorFromErrno(errno); }

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the events until the deadline: 1 ready, 0 time-out, -1 error (errno set).
int WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = MsLeft(deadline);
    if (left == 0) return 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
  }
}

// Reads exactly len bytes before the deadline: 1 done, 0 time-out, -1 error or closed peer
// (errorText set).
int ReadExact(int fd, unsigned char* data, int len, Clock::time_point deadline,
              std::string& errorText) {
  int got = 0;
  while (got < len) {
    int w = WaitReady(fd, POLLIN, deadline);
    if (w == 0) return 0;
    if (w < 0) {
      errorText = platform::WinsockErrorText(LastWsa());
      return -1;
    }
    ssize_t n = recv(fd, data + got, static_cast<size_t>(len - got), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      errorText = platform::WinsockErrorText(n == 0 ? platform::kWsaConnReset : LastWsa());
      return -1;
    }
    got += static_cast<int>(n);
  }
  return 1;
}

int TcpDnsExchange(const sockaddr_storage& server, const std::string& query, uint16_t id,
                   Clock::time_point deadline, std::string& reply, std::string& errorText) {
  TSocketFd sock;
  sock.fd = socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) {
    errorText = platform::WinsockErrorText(LastWsa());
    return -3;
  }
  const socklen_t len = server.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&server), len) != 0) {
    if (errno != EINPROGRESS) {
      errorText = platform::WinsockErrorText(LastWsa());
      return -4;
    }
    int w = WaitReady(sock.fd, POLLOUT, deadline);
    int err = 0;
    socklen_t errLen = sizeof err;
    if (w == 0) {
      err = ETIMEDOUT;
    } else if (w < 0) {
      err = errno;
    } else if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
      err = errno;
    }
    if (err != 0) {
      errorText = platform::WinsockErrorText(platform::WinsockErrorFromErrno(err));
      return -4;
    }
  }
  size_t sent = 0;
  while (sent < query.size()) {
    ssize_t n = send(sock.fd, query.data() + sent, query.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitReady(sock.fd, POLLOUT, deadline) <= 0) {
        errorText = platform::WinsockErrorText(platform::kWsaTimedOut);
        return -4;
      }
      continue;
    }
    if (n < 0) {
      errorText = platform::WinsockErrorText(LastWsa());
      return -4;
    }
    sent += static_cast<size_t>(n);
  }
  // Messages until one carries our ID; each is read whole, as its length prefix says.
  unsigned char buffer[kDnsReplyBuffer];
  for (;;) {
    unsigned char prefix[2];
    int r = ReadExact(sock.fd, prefix, 2, deadline, errorText);
    if (r <= 0) break;
    int length = prefix[0] << 8 | prefix[1];
    if (length + 2 > kDnsReplyBuffer) {
      errorText = platform::WinsockErrorText(platform::kWsaMsgSize);
      return -5;
    }
    r = ReadExact(sock.fd, buffer, length, deadline, errorText);
    if (r <= 0) {
      if (r < 0) return -5;
      break;
    }
    if (DnsAnswerMatches(buffer, length, id)) {
      reply.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
      return length;
    }
  }
  if (!errorText.empty()) return -5;
  errorText = "Timeout";
  return 0;
}

}  // namespace

bool EncodeDnsName(const std::string& name, std::string& out) {
  std::string encoded;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string::npos ? name.size() : dot;
    size_t len = end - start;
    if (len > 255) return false;
    encoded.push_back(static_cast<char>(len));
    encoded.append(name, start, len);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  encoded.push_back('\0');
  out = std::move(encoded);
  return true;
}

bool BuildDnsQuery(const std::string& name, uint16_t id, uint16_t qtype, bool recursion, bool tcp,
                   std::string& out) {
  std::string qname;
  if (!EncodeDnsName(name, qname)) return false;
  const size_t message = 12 + qname.size() + 4;
  if (message + (tcp ? 2 : 0) > static_cast<size_t>(kDnsQueryBuffer)) return false;
  std::string q;
  if (tcp) PutBE16(q, static_cast<uint16_t>(message));
  PutBE16(q, id);
  PutBE16(q, recursion ? 0x0100 : 0);
  PutBE16(q, 1);
  PutBE16(q, 0);
  PutBE16(q, 0);
  PutBE16(q, 0);
  q += qname;
  PutBE16(q, qtype);
  PutBE16(q, 1);
  out = std::move(q);
  return true;
}

bool DnsAnswerMatches(const unsigned char* data, int length, uint16_t id) {
  return length >= 2 && (data[0] << 8 | data[1]) == id;
}

int DnsQuery(const std::string& name, const std::string& server, uint16_t port, uint16_t qtype,
             bool tcp, bool recursion, int timeoutSec, std::string& reply,
             std::string& errorText) {
  reply.clear();
  errorText.clear();
  uint16_t id = 0;
  NetRandomBytes(&id, sizeof id);
  std::string query;
  if (!BuildDnsQuery(name, id, qtype, recursion, tcp, query)) {
    errorText = "Query name too long";
    return -4;
  }
  const int timeoutMs = std::max(timeoutSec, 0) * 1000;
  if (!tcp) {
    std::string buffer(kDnsReplyBuffer, '\0');
    TUdpExchange x;
    x.Host = server;
    x.Port = port;
    x.TimeoutMs = timeoutMs;
    x.Send = query.data();
    x.SendLen = static_cast<int>(query.size());
    x.Recv = buffer.data();
    x.RecvCapacity = kDnsReplyBuffer;
    x.Accept = [id](const unsigned char* d, int n) { return DnsAnswerMatches(d, n, id); };
    x.ResolveText = kDnsResolveText;
    int r = UdpExchange(x, errorText);
    if (r > 0) reply.assign(buffer.data(), static_cast<size_t>(r));
    return r;
  }
  sockaddr_storage addr{};
  if (!ResolvePeer(server, port, SOCK_STREAM, addr)) {
    errorText = kDnsResolveText;
    return -2;
  }
  return TcpDnsExchange(addr, query, id, Clock::now() + std::chrono::milliseconds(timeoutMs),
                        reply, errorText);
}

void HandleDNS(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("DNS")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  const std::string server = field(2);
  int32_t port = 0, timeout = 0, qtype = 0;
  if (!IntField(field(3), port) || !IntField(field(5), timeout) || !IntField(field(7), qtype) ||
      port < 1 || timeout < 1000 || server.empty()) {
    reply = kWrongParamReply;
    return;
  }
  const bool tcp = field(4) == "1";
  const bool recursion = field(6) == "1";
  const std::string name = field(8);
  std::string probe;
  if (!BuildDnsQuery(name, 0, 0, false, tcp, probe)) {
    reply = kWrongParamReply;
    return;
  }
  std::string answer, errorText;
  TElapsed elapsed;
  int result = DnsQuery(name, server, static_cast<uint16_t>(port), static_cast<uint16_t>(qtype),
                        tcp, recursion, timeout / 1000, answer, errorText);
  reply = "200\n" + std::to_string(result) + "\n" + EscapeCRLF(errorText) + "\n" +
          std::to_string(elapsed.Ms()) + "\n";
  if (result > 0) reply += HexEscape(answer);
  SetTestHost(host, server, result > 0);
}

}  // namespace orvik
