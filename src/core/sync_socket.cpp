#include "core/sync_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/name_resolution.h"
#include "platform/openssl_lib.h"
#include "platform/winsock_errors.h"

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;
using platform::WinsockErrorText;

constexpr const char* kResolveText = "Cannot resolve server name to IP address";
constexpr int kLinePeekSize = 20480;

long long ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int ErrnoWsa() { return platform::WinsockErrorFromErrno(errno); }

// Wait allowed to the TLS layer for the rest of a record: the call's own time-out, without
// limit for 0, and only a moment for a caller that asked not to wait at all.
int TlsIoTimeout(int timeout) { return timeout < 0 ? 1 : timeout; }

// poll() on one descriptor for up to timeoutMs (negative: without limit), resuming after
// signals with the time that is left. Returns poll's result; revents gets the events.
int PollOne(int fd, short events, int timeoutMs, short* revents) {
  pollfd p{fd, events, 0};
  auto start = Clock::now();
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      long long left = timeoutMs - ElapsedMs(start);
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (revents) *revents = p.revents;
    return r;
  }
}

std::uint8_t FamilyOf(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET6 ? kFamilyIPv6 : kFamilyIPv4;
}

socklen_t AddrLen(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Resolves host:port for a socket type (SOCK_STREAM/SOCK_DGRAM) and family (0, 2, 23).
// Returns 0 or a Windows error.
int ResolveSockAddr(const std::string& host, std::uint16_t port, int sockType, std::uint8_t family,
                    sockaddr_storage& out, socklen_t& outLen) {
  int r = ResolveAddr(host, port, sockType, 0, out, family);
  if (r != 0) return r;
  outLen = AddrLen(out);
  return 0;
}

// Family from the host's suffix when the caller left it automatic. False when the suffix asks
// for IPv6 and only IPv4 lookups are available.
bool ApplyFamilySuffix(std::string& host, std::uint8_t& family) {
  if (family != kFamilyAny) return true;
  family = static_cast<std::uint8_t>(ParseFamilySuffix(host));
  return !(family == kFamilyIPv6 && IPv4OnlyResolver.load());
}

bool SetNonBlocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0) return false;
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, fl) == 0;
}

// Binds the wildcard address of localPort in the socket's family, with address reuse.
int BindLocalPort(int fd, std::uint8_t family, std::uint16_t localPort) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == kFamilyIPv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(localPort);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(localPort);
    len = sizeof(sockaddr_in);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return ErrnoWsa();
  return 0;
}

int ConnectError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return ErrnoWsa();
  return platform::WinsockErrorFromErrno(err);
}

// Sends all bytes on a socket that may be non-blocking, waiting for room up to timeoutMs
// overall (0 or less: without limit). Returns 0 or a Windows error.
int SendAll(int fd, const char* data, int len, int timeoutMs) {
  auto start = Clock::now();
  int sent = 0;
  while (sent < len) {
    ssize_t n = send(fd, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait = -1;
      if (timeoutMs > 0) {
        long long left = timeoutMs - ElapsedMs(start);
        if (left <= 0) return platform::kWsaTimedOut;
        wait = static_cast<int>(left);
      }
      short rev = 0;
      int r = PollOne(fd, POLLOUT, wait, &rev);
      if (r < 0) return ErrnoWsa();
      if (r == 0) return platform::kWsaTimedOut;
      continue;
    }
    return n < 0 ? ErrnoWsa() : platform::kWsaConnReset;
  }
  return 0;
}

// Closes fd on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Library codes and the exception

std::string IPLibErrorText(int code) {
  switch (code) {
    case IPLIB_TIMEOUT:
      return "Timeout";
    case IPLIB_INIT:
      return "Cannot init WinSock";
    case IPLIB_RESOLVE:
      return "Cannot resolve host name to IP address";
    case IPLIB_CREATE:
      return "Cannot create socket";
    case IPLIB_SEND:
      return "Cannot send data";
    case IPLIB_READ:
      return "Cannot read data";
    case IPLIB_CONNECT:
      return "Connection error";
    case IPLIB_WINSOCK:
      return "Winsock error";
    case IPLIB_BIND:
      return "Bind Error";
    case IPLIB_PROTOCOL:
      return "Protocol is not supported";
    case IPLIB_SSL_INIT:
      return "SSL cannot be initialized";
    case IPLIB_SSL_HANDSHAKE:
      return "SSL handshake failed";
    default:
      return {};
  }
}

namespace {
std::string SockErrorMessage(int libErr, int winErr, const std::string& winErrText) {
  std::string msg = IPLibErrorText(libErr);
  if (winErr != 0 && !winErrText.empty()) msg += ". " + winErrText;
  return msg;
}
}  // namespace

EZtSyncSockError::EZtSyncSockError(int libErr, int winErr, const std::string& winErrText)
    : EOrvikError(SockErrorMessage(libErr, winErr, winErrText)),
      IPLibError(libErr),
      WinErrorCode(winErr),
      WinErrorText(winErrText) {}

// ---------------------------------------------------------------------------------------------
// TSyncSocket

TSyncSocket::TSyncSocket(int sockType, bool initWinsock) : FSockType(sockType) {
  // The socket interface needs no start-up here; the flag is kept so that the object's life
  // reads the same on every platform.
  WinsockInitialized = initWinsock;
}

TSyncSocket::~TSyncSocket() {
  Disconnect();
  FSSL.reset();
  WinsockInitialized = false;
}

void TSyncSocket::RaiseError(int libErr, int winErr) {
  FLibError = libErr;
  FLastError = winErr;
  throw EZtSyncSockError(libErr, winErr, LastErrorText());
}

std::string TSyncSocket::LastErrorText() const {
  if (FLastError == 0) return {};
  if (FLastError == platform::kWsaSysNotReady && FSSL && FSSL->LastError() != 0) {
    return FSSL->LastErrorDesc();
  }
  return WinsockErrorText(FLastError);
}

TSSLType TSyncSocket::SSLType() const { return FSSL ? FSSL->SSLType() : LT_SSLNone; }

bool TSyncSocket::SSLEnabled() const { return FSSL && FSSL->SSLEnabled(); }

void TSyncSocket::Connect(const std::string& hostaddress, std::uint16_t port, std::uint8_t ipVer,
                          int timeout) {
  readBuffer.clear();
  FIPVersion = ipVer;
  std::string host = hostaddress;
  if (!ApplyFamilySuffix(host, FIPVersion)) RaiseError(IPLIB_RESOLVE, 0);

  const int sockType = FSockType == kSockDgram ? SOCK_DGRAM : SOCK_STREAM;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  int r = ResolveSockAddr(host, port, sockType, FIPVersion, addr, addrLen);
  if (r != 0) RaiseError(IPLIB_RESOLVE, r);
  FIPVersion = FamilyOf(addr);

  if (FSocket >= 0) Disconnect();
  FSocket = socket(addr.ss_family, sockType | SOCK_CLOEXEC, 0);
  if (FSocket < 0) {
    FSocket = -1;
    RaiseError(IPLIB_CREATE, ErrnoWsa());
  }
  FConnectTimeout = timeout > 0 ? timeout : 0;

  if (FLocalPort != 0) {
    int b = BindLocalPort(FSocket, FIPVersion, FLocalPort);
    if (b != 0) RaiseError(IPLIB_BIND, b);
  }

  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (sockType == SOCK_STREAM && timeout != 0) {
    if (!SetNonBlocking(FSocket, true)) RaiseError(IPLIB_WINSOCK, ErrnoWsa());
    NonBlockingMode = true;
    if (connect(FSocket, sa, addrLen) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) RaiseError(IPLIB_CONNECT, ErrnoWsa());
      short rev = 0;
      int p = PollOne(FSocket, POLLOUT, timeout, &rev);
      if (p == 0) RaiseError(IPLIB_CONNECT, 0);
      if (p < 0) RaiseError(IPLIB_CONNECT, ErrnoWsa());
      int err = ConnectError(FSocket);
      if (err != 0) RaiseError(IPLIB_CONNECT, err);
    }
  } else {
    int c;
    do {
      c = connect(FSocket, sa, addrLen);
    } while (c != 0 && errno == EINTR);
    if (c != 0) RaiseError(IPLIB_CONNECT, ErrnoWsa());
  }

  FConnected = true;
  if (NonBlockingMode) {
    if (!SetNonBlocking(FSocket, false)) RaiseError(IPLIB_WINSOCK, ErrnoWsa());
    NonBlockingMode = false;
  }
  FLastError = 0;
}

void TSyncSocket::EnableSSL(TSSLType sslType, const std::string& tlsHostName) {
  StartTls(sslType, tlsHostName, nullptr);
}

void TSyncSocket::EnableSSL(TSSLType sslType, const std::string& tlsHostName,
                            const TCustomSSL& settings) {
  StartTls(sslType, tlsHostName, &settings);
}

void TSyncSocket::StartTls(TSSLType sslType, const std::string& tlsHostName,
                           const TCustomSSL* settings) {
  readBuffer.clear();
  if (TlsProviderIsNone()) return;
  FSSL = TlsProviderClass().Create(FSocket);
  if (settings) FSSL->Assign(*settings);
  FSSL->SetSSLType(sslType);
  if (!tlsHostName.empty()) FSSL->SetTLS_HostName(tlsHostName);
  FSSL->SetIoTimeout(FConnectTimeout);
  if (FSSL->Connect()) return;
  if (!FSSL->LastErrorDesc().empty()) {
    FLibError = IPLIB_SSL_HANDSHAKE;
    FLastError = FSSL->LastError();
    throw EZtSyncSockError(IPLIB_SSL_HANDSHAKE, FSSL->LastError(), FSSL->LastErrorDesc());
  }
  if (platform::SslLibrariesLoaded()) RaiseError(IPLIB_SSL_HANDSHAKE, 0);
  // The message carries the system's text of the code, not the provider's (empty) one.
  FLibError = IPLIB_SSL_INIT;
  FLastError = platform::kWsaSysNotReady;
  throw EZtSyncSockError(IPLIB_SSL_INIT, platform::kWsaSysNotReady,
                         WinsockErrorText(platform::kWsaSysNotReady));
}

void TSyncSocket::Disconnect() {
  readBuffer.clear();
  if (FSSL && FSSL->SSLEnabled()) FSSL->Shutdown();
  if (FSocket >= 0) {
    FLastError = close(FSocket) == 0 ? 0 : ErrnoWsa();
  }
  FSocket = -1;
  FConnected = false;
}

bool TSyncSocket::Connected(bool threadSafeMode) {
  if (!FConnected || FSocket < 0) return false;
  short rev = 0;
  if (threadSafeMode) {
    int r = PollOne(FSocket, POLLIN, 0, &rev);
    if (r < 0) return false;
    if (r == 0) return true;
    if (rev & POLLNVAL) return false;
    int waiting = 0;
    if (ioctl(FSocket, FIONREAD, &waiting) != 0) return false;
    return waiting > 0;
  }
  int r = PollOne(FSocket, POLLIN, 5, &rev);
  if (r < 0) return false;
  if (r == 0) return true;
  if (rev & POLLNVAL) return false;
  // A closed connection reads as readable with nothing to read. Always peek: a probe that
  // read would take bytes out of the stream.
  char probe[2];
  ssize_t n;
  do {
    n = recv(FSocket, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool TSyncSocket::WaitFor(short events, int timeout) {
  FLastError = 0;
  if (FSocket < 0) {
    FLastError = platform::kWsaNotSocket;
    return false;
  }
  int wait = timeout == 0 ? -1 : (timeout < 0 ? 0 : timeout);
  short rev = 0;
  int r = PollOne(FSocket, events, wait, &rev);
  if (r < 0) {
    FLastError = ErrnoWsa();
    return false;
  }
  if (r == 0) return false;
  if (rev & POLLNVAL) {
    FLastError = platform::kWsaNotSocket;
    return false;
  }
  return true;
}

bool TSyncSocket::CanRead(int timeout) {
  if (SSLEnabled() && (!readBuffer.empty() || FSSL->WaitingData() > 0)) {
    FLastError = 0;
    return true;
  }
  return WaitFor(POLLIN, timeout);
}

bool TSyncSocket::CanWrite(int timeout) { return WaitFor(POLLOUT, timeout); }

void TSyncSocket::SendBuf(const void* data, int len, int timeout) {
  if (FSocket < 0) RaiseError(IPLIB_WINSOCK, 0);
  if (len <= 0 || data == nullptr) return;
  if (!CanWrite(timeout)) RaiseError(IPLIB_SEND, FLastError);
  if (SSLEnabled()) {
    FSSL->SetIoTimeout(TlsIoTimeout(timeout));
    int n = FSSL->SendBuffer(data, len);
    if (FSSL->LastError() != 0 || n <= 0) RaiseError(IPLIB_SEND, platform::kWsaSysNotReady);
    return;
  }
  int err = SendAll(FSocket, static_cast<const char*>(data), len, timeout);
  if (err != 0) RaiseError(IPLIB_SEND, err);
}

void TSyncSocket::SendString(const std::string& data, int timeout) {
  if (data.empty()) {
    if (FSocket < 0) RaiseError(IPLIB_WINSOCK, 0);
    return;
  }
  SendBuf(data.data(), static_cast<int>(data.size()), timeout);
}

int TSyncSocket::RecvOnce(char* buf, int len, int timeout) {
  if (SSLEnabled()) {
    FSSL->SetIoTimeout(TlsIoTimeout(timeout));
    int n = FSSL->RecvBuffer(buf, len);
    if (FSSL->LastError() != 0) RaiseError(IPLIB_READ, platform::kWsaSysNotReady);
    return n < 0 ? 0 : n;
  }
  // A datagram longer than the buffer is the message-size error, not a cut datagram.
  const int flags = FSockType == kSockDgram ? MSG_DONTWAIT | MSG_TRUNC : MSG_DONTWAIT;
  ssize_t n;
  do {
    n = recv(FSocket, buf, static_cast<size_t>(len), flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) RaiseError(IPLIB_READ, ErrnoWsa());
  if (n > len) RaiseError(IPLIB_READ, platform::kWsaMsgSize);
  return static_cast<int>(n);
}

std::string TSyncSocket::ReadString(int timeout, int bufSize) {
  if (bufSize < 1 || bufSize > kMaxReadSize) bufSize = kDefaultReadSize;
  if (FSocket < 0) RaiseError(IPLIB_WINSOCK, 0);
  if (!CanRead(timeout)) RaiseError(IPLIB_READ, FLastError);
  if (SSLEnabled() && !readBuffer.empty()) {
    std::string out;
    out.swap(readBuffer);
    return out;
  }
  std::string out(static_cast<size_t>(bufSize), '\0');
  int n = RecvOnce(out.data(), bufSize, timeout);
  if (n == 0) RaiseError(IPLIB_READ, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

int TSyncSocket::ReadBuff(void* data, int len, int timeout) {
  if (FSocket < 0) RaiseError(IPLIB_WINSOCK, 0);
  if (len <= 0 || data == nullptr) return 0;
  if (!CanRead(timeout)) RaiseError(IPLIB_READ, FLastError);
  auto* out = static_cast<char*>(data);
  if (SSLEnabled() && !readBuffer.empty()) {
    int n = std::min<int>(len, static_cast<int>(readBuffer.size()));
    std::memcpy(out, readBuffer.data(), static_cast<size_t>(n));
    readBuffer.erase(0, static_cast<size_t>(n));
    return n;
  }
  return RecvOnce(out, len, timeout);
}

void TSyncSocket::ReadBuffFixedSize(void* data, int len, int timeout) {
  if (FSocket < 0) RaiseError(IPLIB_WINSOCK, 0);
  auto* out = static_cast<char*>(data);
  int got = 0;
  while (got < len) {
    int n = ReadBuff(out + got, len - got, timeout);
    if (n <= 0) RaiseError(IPLIB_READ, 0);
    got += n;
  }
}

std::string TSyncSocket::ReadLine(int timeout) {
  if (FSocket < 0) RaiseError(IPLIB_WINSOCK, 0);
  const auto start = Clock::now();
  // What is left of the caller's time-out for one wait; the first wait gets all of it.
  auto waitLeft = [&]() {
    if (timeout <= 0) return timeout;
    long long left = timeout - ElapsedMs(start);
    return left > 0 ? static_cast<int>(left) : -1;
  };

  if (SSLEnabled()) {
    std::string collected;
    collected.swap(readBuffer);
    for (;;) {
      auto pos = collected.find("\r\n");
      if (pos != std::string::npos) {
        readBuffer = collected.substr(pos + 2);
        collected.resize(pos + 2);
        return collected;
      }
      if (!collected.empty() && ElapsedMs(start) > timeout) {
        // Keep what came so far for the next read; nothing is lost.
        readBuffer.swap(collected);
        return {};
      }
      if (!CanRead(collected.empty() ? timeout : waitLeft())) {
        readBuffer.swap(collected);
        RaiseError(IPLIB_READ, FLastError);
      }
      char buf[kLinePeekSize];
      int n;
      try {
        n = RecvOnce(buf, sizeof buf, waitLeft());
      } catch (...) {
        readBuffer.swap(collected);
        throw;
      }
      if (n == 0) {
        readBuffer.swap(collected);
        return {};
      }
      collected.append(buf, static_cast<size_t>(n));
    }
  }

  std::string peeked(kLinePeekSize, '\0');
  size_t lastSeen = 0;
  bool first = true;
  for (;;) {
    if (!CanRead(first ? timeout : waitLeft())) RaiseError(IPLIB_READ, FLastError);
    first = false;
    ssize_t n;
    do {
      n = recv(FSocket, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) RaiseError(IPLIB_READ, ErrnoWsa());
    if (n == 0) return {};
    std::string_view view(peeked.data(), static_cast<size_t>(n));
    auto pos = view.find("\r\n");
    if (pos != std::string_view::npos) {
      const size_t want = pos + 2;
      std::string line(want, '\0');
      size_t got = 0;
      while (got < want) {
        ssize_t r = recv(FSocket, line.data() + got, want - got, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) RaiseError(IPLIB_READ, r < 0 ? ErrnoWsa() : 0);
        got += static_cast<size_t>(r);
      }
      return line;
    }
    if (ElapsedMs(start) > timeout) return {};
    // The peer has shut its side: the line can never be completed.
    short rev = 0;
    if (PollOne(FSocket, POLLRDHUP, 0, &rev) > 0 && (rev & (POLLRDHUP | POLLHUP))) return {};
    // The socket stays readable while the partial line waits in it; pause briefly instead of
    // spinning until more bytes arrive.
    if (static_cast<size_t>(n) == lastSeen) {
      long long left = timeout - ElapsedMs(start);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1LL, std::min(5LL, left))));
    }
    lastSeen = static_cast<size_t>(n);
  }
}

// ---------------------------------------------------------------------------------------------
// One-shot routines

void CloseSocketHandle(int socket) {
  if (socket >= 0) close(socket);
}

namespace {

// Resolves host (after its family suffix) and opens a socket of sockType for the address. 0, or
// the library code with errorText set.
int OpenSocketFor(const std::string& host, std::uint16_t port, int sockType, std::uint8_t family,
                  sockaddr_storage& addr, socklen_t& addrLen, FdGuard& fd, std::string& errorText) {
  std::string name = host;
  if (!ApplyFamilySuffix(name, family) ||
      ResolveSockAddr(name, port, sockType, family, addr, addrLen) != 0) {
    errorText = kResolveText;
    return IPLIB_RESOLVE;
  }
  fd.reset(socket(addr.ss_family, sockType | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    errorText = WinsockErrorText(ErrnoWsa());
    return IPLIB_CREATE;
  }
  return 0;
}

}  // namespace

int UdpRequest(const std::string& host, std::uint16_t port, int timeoutSec, const void* sendBuf,
               void* recvBuf, int sendLen, int recvCapacity, std::string& errorText,
               std::uint8_t family) {
  return UdpRequestFromPort(host, port, 0, timeoutSec, sendBuf, recvBuf, sendLen, recvCapacity,
                            errorText, family);
}

int UdpRequestFromPort(const std::string& host, std::uint16_t port, std::uint16_t localPort,
                       int timeoutSec, const void* sendBuf, void* recvBuf, int sendLen,
                       int recvCapacity, std::string& errorText, std::uint8_t family) {
  errorText.clear();
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  FdGuard fd;
  if (int r = OpenSocketFor(host, port, SOCK_DGRAM, family, addr, addrLen, fd, errorText)) return r;
  if (localPort != 0) {
    int b = BindLocalPort(fd.get(), FamilyOf(addr), localPort);
    if (b != 0) {
      errorText = WinsockErrorText(b);
      return IPLIB_BIND;
    }
  }
  int sent = 0;
  if (sendLen > 0) {
    if (sendBuf == nullptr) {
      errorText = IPLibErrorText(IPLIB_SEND);
      return IPLIB_SEND;
    }
    ssize_t n;
    do {
      n = sendto(fd.get(), sendBuf, static_cast<size_t>(sendLen), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), addrLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      errorText = WinsockErrorText(ErrnoWsa());
      return IPLIB_SEND;
    }
    sent = static_cast<int>(n);
  }
  if (recvCapacity < 1 || recvBuf == nullptr) return sent;

  short rev = 0;
  int p = PollOne(fd.get(), POLLIN, timeoutSec > 0 ? timeoutSec * 1000 : 0, &rev);
  if (p == 0) {
    errorText = "Timeout";
    return IPLIB_TIMEOUT;
  }
  if (p < 0) {
    errorText = WinsockErrorText(ErrnoWsa());
    return IPLIB_READ;
  }
  // Any sender is accepted. A datagram longer than the buffer fails as the message-size error
  // rather than being handed back cut short.
  ssize_t n;
  do {
    n = recvfrom(fd.get(), recvBuf, static_cast<size_t>(recvCapacity), MSG_TRUNC | MSG_DONTWAIT,
                 nullptr, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int wsa = ErrnoWsa();
    if (wsa == platform::kWsaTimedOut || wsa == platform::kWsaWouldBlock) {
      errorText = "Timeout";
      return IPLIB_TIMEOUT;
    }
    errorText = WinsockErrorText(wsa);
    return IPLIB_READ;
  }
  if (n > recvCapacity) {
    errorText = WinsockErrorText(platform::kWsaMsgSize);
    return IPLIB_READ;
  }
  return static_cast<int>(n);
}

int TcpConnect(int& sock, const std::string& host, std::uint16_t port, int timeoutMs,
               std::string& errorText, std::uint8_t family) {
  sock = -1;
  errorText.clear();
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  FdGuard fd;
  if (int r = OpenSocketFor(host, port, SOCK_STREAM, family, addr, addrLen, fd, errorText)) {
    return r;
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (timeoutMs != 0) {
    if (!SetNonBlocking(fd.get(), true)) {
      errorText = WinsockErrorText(ErrnoWsa());
      return IPLIB_CREATE;
    }
    if (connect(fd.get(), sa, addrLen) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        errorText = "Connection error";
        return IPLIB_CONNECT;
      }
      short rev = 0;
      int p = PollOne(fd.get(), POLLOUT, timeoutMs, &rev);
      if (p == 0) {
        errorText = "Timeout";
        return IPLIB_TIMEOUT;
      }
      if (p < 0) {
        errorText = WinsockErrorText(ErrnoWsa());
        return IPLIB_CONNECT;
      }
      if (ConnectError(fd.get()) != 0) {
        errorText = "Connection error";
        return IPLIB_CONNECT;
      }
    }
    // The socket is handed over still non-blocking.
    sock = fd.release();
    return 1;
  }
  int c;
  do {
    c = connect(fd.get(), sa, addrLen);
  } while (c != 0 && errno == EINTR);
  if (c != 0) {
    errorText = WinsockErrorText(ErrnoWsa());
    return IPLIB_CONNECT;
  }
  sock = fd.release();
  return 1;
}

int TcpPortCheck(const std::string& host, std::uint16_t port, int timeoutMs, std::string& errorText,
                 std::uint8_t family) {
  int sock = -1;
  int r = TcpConnect(sock, host, port, timeoutMs, errorText, family);
  CloseSocketHandle(sock);
  return r;
}

int TcpRequest(const std::string& host, std::uint16_t port, int timeoutMs, const void* sendBuf,
               void* recvBuf, int sendLen, int recvCapacity, std::string& errorText,
               std::uint8_t family) {
  return TcpRequestEx(host, port, timeoutMs, sendBuf, recvBuf, sendLen, recvCapacity, errorText,
                      LT_SSLNone, family);
}

int TcpRequestEx(const std::string& host, std::uint16_t port, int timeoutMs, const void* sendBuf,
                 void* recvBuf, int sendLen, int recvCapacity, std::string& errorText,
                 TSSLType sslType, std::uint8_t family) {
  int raw = -1;
  int r = TcpConnect(raw, host, port, timeoutMs, errorText, family);
  if (r != 1) return r;
  FdGuard fd(raw);
  std::unique_ptr<TCustomSSL> ssl;
  struct TlsCloser {
    std::unique_ptr<TCustomSSL>& ssl;
    ~TlsCloser() {
      if (ssl && ssl->SSLEnabled()) ssl->Shutdown();
    }
  } closer{ssl};

  if (sslType != LT_SSLNone && !TlsProviderIsNone()) {
    ssl = TlsProviderClass().Create(fd.get());
    ssl->SetSSLType(sslType);
    ssl->SetIoTimeout(timeoutMs);
    if (!ssl->Connect()) {
      errorText = ssl->LastErrorDesc();
      return IPLIB_SEND;
    }
  }
  if (sendLen > 0) {
    if (sendBuf == nullptr) {
      errorText = IPLibErrorText(IPLIB_SEND);
      return IPLIB_SEND;
    }
    if (ssl && ssl->SSLEnabled()) {
      int n = ssl->SendBuffer(sendBuf, sendLen);
      if (ssl->LastError() != 0 || n <= 0) {
        errorText =
            ssl->LastErrorDesc().empty() ? IPLibErrorText(IPLIB_SEND) : ssl->LastErrorDesc();
        return IPLIB_SEND;
      }
    } else {
      int err = SendAll(fd.get(), static_cast<const char*>(sendBuf), sendLen, timeoutMs);
      if (err != 0) {
        errorText = WinsockErrorText(err);
        return IPLIB_SEND;
      }
    }
  }
  if (recvCapacity < 1 || recvBuf == nullptr) return 1;

  bool pending = ssl && ssl->SSLEnabled() && ssl->WaitingData() > 0;
  if (!pending) {
    short rev = 0;
    int p = PollOne(fd.get(), POLLIN, timeoutMs > 0 ? timeoutMs : 0, &rev);
    if (p == 0) {
      errorText = "Timeout";
      return IPLIB_TIMEOUT;
    }
    if (p < 0) {
      errorText = WinsockErrorText(ErrnoWsa());
      return IPLIB_READ;
    }
  }
  if (ssl && ssl->SSLEnabled()) {
    int n = ssl->RecvBuffer(recvBuf, recvCapacity);
    if (ssl->LastError() != 0) {
      errorText = ssl->LastErrorDesc().empty() ? IPLibErrorText(IPLIB_READ) : ssl->LastErrorDesc();
      return IPLIB_READ;
    }
    return n < 0 ? 0 : n;
  }
  ssize_t n;
  do {
    n = recv(fd.get(), recvBuf, static_cast<size_t>(recvCapacity), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int wsa = ErrnoWsa();
    if (wsa == platform::kWsaTimedOut) {
      errorText = "Timeout";
      return IPLIB_TIMEOUT;
    }
    errorText = WinsockErrorText(wsa);
    return IPLIB_READ;
  }
  return static_cast<int>(n);
}

}  // namespace orvik
