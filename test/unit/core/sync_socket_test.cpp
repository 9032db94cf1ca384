// TSyncSocket and the one-shot routines against small loopback peers written here.
#include "core/sync_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/name_resolution.h"
#include "platform/os_resolver.h"
#include "support/netns.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

int BoundSocket(bool v6, int type, int port = 0) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage ss = test::LoopbackAddress(v6, port, len);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ADD_FAILURE() << "bind: " << strerror(errno);
  }
  return fd;
}

void SendAllFd(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Accepts one connection on a loopback port and runs a script on it in its own thread.
class ScriptedServer {
 public:
  ScriptedServer(bool v6, std::function<void(int)> script) {
    listenFd_ = BoundSocket(v6, SOCK_STREAM);
    listen(listenFd_, 4);
    port_ = test::LocalPort(listenFd_);
    thread_ = std::thread([this, script] {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return;
      int fd = accept(listenFd_, nullptr, nullptr);
      accepted_ = true;
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      script(fd);
      close(fd);
    });
  }
  ~ScriptedServer() {
    // A connection still waiting in the queue is served before the listener goes.
    for (;;) {
      pollfd p{listenFd_, POLLIN, 0};
      if (accepted_ || poll(&p, 1, 0) != 1) break;
      std::this_thread::sleep_for(1ms);
    }
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  int Port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// Reads until the peer closes (or 20 s pass), so that the script's side stays open.
void DrainUntilClosed(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

void EchoOnce(int fd) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return;
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n > 0) SendAllFd(fd, std::string(buf, static_cast<size_t>(n)));
  DrainUntilClosed(fd);
}

// A listener whose accept queue is full: further connects are never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = BoundSocket(false, SOCK_STREAM);
    listen(fd_, 0);
    port_ = test::LocalPort(fd_);
    socklen_t len;
    sockaddr_storage ss = test::LoopbackAddress(false, port_, len);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&ss), len);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(200ms);
  }
  ~SilentListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

template <typename Fn>
EZtSyncSockError CatchSockError(Fn fn) {
  try {
    fn();
  } catch (const EZtSyncSockError& e) {
    return e;
  }
  ADD_FAILURE() << "no EZtSyncSockError raised";
  return EZtSyncSockError(1, 0, "");
}

// ---------------------------------------------------------------------------------------------

TEST(SyncSockErrorTest, MessageIsCodeTextAndSystemTextWhenBothGiven) {
  struct Case {
    int lib, win;
    const char* winText;
    const char* message;
  } cases[] = {
      {0, 0, "", "Timeout"},
      {-1, 0, "", "Cannot init WinSock"},
      {-2, 11001, "No such host is known.",
       "Cannot resolve host name to IP address. No such host is known."},
      {-3, 0, "ignored without a code", "Cannot create socket"},
      {-4, 10054, "", "Cannot send data"},
      {-5, 0, "", "Cannot read data"},
      {-6, 10061, "refused", "Connection error. refused"},
      {-7, 0, "", "Winsock error"},
      {-8, 0, "", "Bind Error"},
      {-9, 0, "", "Protocol is not supported"},
      {-10, 0, "", "SSL cannot be initialized"},
      {-11, 5, "bad record", "SSL handshake failed. bad record"},
  };
  for (const auto& c : cases) {
    EZtSyncSockError e(c.lib, c.win, c.winText);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.IPLibError, c.lib);
    EXPECT_EQ(e.WinErrorCode, c.win);
  }
}

class SyncSocketFamilyTest : public ::testing::TestWithParam<bool> {};

TEST_P(SyncSocketFamilyTest, ConnectSendAndReadBack) {
  const bool v6 = GetParam();
  ScriptedServer server(v6, EchoOnce);
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect(v6 ? "::1" : "127.0.0.1", static_cast<uint16_t>(server.Port()), 0, 5000);
  EXPECT_EQ(s.IPVersion(), v6 ? kFamilyIPv6 : kFamilyIPv4);
  s.SendString("hello\r\n", 5000);
  EXPECT_EQ(s.ReadLine(5000), "hello\r\n");
  EXPECT_EQ(s.LastErrorCode(), 0);
  EXPECT_TRUE(s.Connected(false));
  s.Disconnect();
  EXPECT_EQ(s.Socket(), -1);
  EXPECT_FALSE(s.Connected(false));
}

TEST_P(SyncSocketFamilyTest, RefusedConnectRaisesConnectionErrorWithTheRefusal) {
  const bool v6 = GetParam();
  const test::ClosedLoopbackPort closed(SOCK_STREAM, v6);
  TSyncSocket s(TSyncSocket::kSockStream, true);
  auto start = Clock::now();
  auto e = CatchSockError([&] { s.Connect(v6 ? "::1" : "127.0.0.1", closed.Port(), 0, 5000); });
  EXPECT_LT(MsSince(start), 4000) << "a refusal must not wait for the time-out";
  EXPECT_EQ(e.IPLibError, -6);
  EXPECT_EQ(e.WinErrorCode, 10061);
  EXPECT_EQ(e.Message(),
            "Connection error. No connection could be made because the target machine actively "
            "refused it.");
  EXPECT_EQ(s.LibError(), -6);
  EXPECT_EQ(s.LastErrorCode(), 10061);
}

TEST_P(SyncSocketFamilyTest, UdpRequestGetsTheReplyFromAnySender) {
  const bool v6 = GetParam();
  int serverFd = BoundSocket(v6, SOCK_DGRAM);
  int otherFd = BoundSocket(v6, SOCK_DGRAM);  // replies come from here, not the target
  std::thread t([&] {
    char buf[512];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    pollfd p{serverFd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;
    ssize_t n = recvfrom(serverFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    std::string reply = "re:" + std::string(buf, static_cast<size_t>(n));
    sendto(otherFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });
  char recv[64] = {};
  std::string err = "stale";
  int n = UdpRequest(v6 ? "::1" : "127.0.0.1", static_cast<uint16_t>(test::LocalPort(serverFd)), 10,
                     "ping", recv, 4, sizeof recv, err);
  t.join();
  EXPECT_EQ(n, 7);
  EXPECT_EQ(std::string(recv, 7), "re:ping");
  EXPECT_EQ(err, "");
  close(serverFd);
  close(otherFd);
}

INSTANTIATE_TEST_SUITE_P(Families, SyncSocketFamilyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(SyncSocketTest, ReadLineFindsALineThatArrivesInPieces) {
  ScriptedServer server(false, [](int fd) {
    SendAllFd(fd, "AB");
    std::this_thread::sleep_for(100ms);
    SendAllFd(fd, "C\r\nnext");
    DrainUntilClosed(fd);
  });
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("127.0.0.1", server.Port(), 0, 5000);
  EXPECT_EQ(s.ReadLine(1000), "ABC\r\n");
  // What follows the line stays in the socket.
  EXPECT_EQ(s.ReadString(5000), "next");
}

TEST(SyncSocketTest, ReadLineWithoutLineEndRemovesNothing) {
  ScriptedServer server(false, [](int fd) {
    SendAllFd(fd, "garbage\x01\xff no line end");
    DrainUntilClosed(fd);
  });
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("127.0.0.1", server.Port(), 0, 5000);
  auto start = Clock::now();
  EXPECT_EQ(s.ReadLine(300), "");
  EXPECT_GE(MsSince(start), 300);
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_EQ(s.ReadString(5000), "garbage\x01\xff no line end");
}

TEST(SyncSocketTest, PeerClosingInTheMiddleOfALine) {
  ScriptedServer server(false, [](int fd) { SendAllFd(fd, "AB"); });
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("127.0.0.1", server.Port(), 0, 5000);
  auto start = Clock::now();
  EXPECT_EQ(s.ReadLine(10000), "");
  EXPECT_LT(MsSince(start), 5000) << "a closed peer cannot complete the line";
  // The partial line is still readable; after it the closed peer reads as an error.
  EXPECT_EQ(s.ReadString(5000), "AB");
  auto e = CatchSockError([&] { s.ReadString(5000); });
  EXPECT_EQ(e.IPLibError, -5);
  EXPECT_EQ(e.WinErrorCode, 0);
  EXPECT_EQ(e.Message(), "Cannot read data");
  EXPECT_FALSE(s.Connected(false));
}

TEST(SyncSocketTest, SilentPeerEndsReadsWithinTheirTimeOuts) {
  ScriptedServer server(false, DrainUntilClosed);
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("127.0.0.1", server.Port(), 0, 5000);
  EXPECT_FALSE(s.CanRead(-1));
  EXPECT_TRUE(s.Connected(true));
  char buf[8];
  const std::function<void()> reads[] = {
      [&] { s.ReadString(300); },
      [&] { s.ReadLine(300); },
      [&] { s.ReadBuff(buf, sizeof buf, 300); },
      [&] { s.ReadBuffFixedSize(buf, sizeof buf, 300); },
  };
  for (const auto& read : reads) {
    auto start = Clock::now();
    auto e = CatchSockError(read);
    EXPECT_EQ(e.IPLibError, -5);
    EXPECT_EQ(e.Message(), "Cannot read data");
    EXPECT_GE(MsSince(start), 250);
    EXPECT_LT(MsSince(start), 3000);
  }
}

TEST(SyncSocketTest, ReadStringChunkSize) {
  const std::string big(150000, 'x');
  ScriptedServer server(false, [&](int fd) {
    char go;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1 || recv(fd, &go, 1, 0) != 1) return;
    SendAllFd(fd, big);
    DrainUntilClosed(fd);
  });
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("127.0.0.1", server.Port(), 0, 5000);
  int rcvbuf = 4 * 1024 * 1024;
  setsockopt(s.Socket(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  s.SendString("g", 1000);
  auto waiting = [&] {
    int n = 0;
    ioctl(s.Socket(), FIONREAD, &n);
    return n;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return waiting() >= 150000; }, 10s));
  // Sizes outside 1..131072 read the default 20480.
  EXPECT_EQ(s.ReadString(5000, 0).size(), 20480u);
  EXPECT_EQ(s.ReadString(5000, 200000).size(), 20480u);
  EXPECT_EQ(s.ReadString(5000, 131072).size(), 150000u - 2 * 20480u);
}

TEST(SyncSocketTest, ReadBuffFixedSizeJoinsChunksAndFailsOnEarlyClose) {
  ScriptedServer whole(false, [](int fd) {
    SendAllFd(fd, "12");
    std::this_thread::sleep_for(50ms);
    SendAllFd(fd, "345");
    std::this_thread::sleep_for(50ms);
    SendAllFd(fd, "678");
    DrainUntilClosed(fd);
  });
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("127.0.0.1", whole.Port(), 0, 5000);
  char buf[8];
  s.ReadBuffFixedSize(buf, 8, 5000);
  EXPECT_EQ(std::string(buf, 8), "12345678");

  ScriptedServer shortPeer(false, [](int fd) { SendAllFd(fd, "123"); });
  TSyncSocket t(TSyncSocket::kSockStream, true);
  t.Connect("127.0.0.1", shortPeer.Port(), 0, 5000);
  auto e = CatchSockError([&] { t.ReadBuffFixedSize(buf, 8, 5000); });
  EXPECT_EQ(e.IPLibError, -5);
}

TEST(SyncSocketTest, ConnectToAnUnansweredPortTimesOutWithoutSystemText) {
  SilentListener silent;
  TSyncSocket s(TSyncSocket::kSockStream, true);
  auto start = Clock::now();
  auto e = CatchSockError([&] { s.Connect("127.0.0.1", silent.Port(), 0, 500); });
  EXPECT_GE(MsSince(start), 450);
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(e.IPLibError, -6);
  EXPECT_EQ(e.WinErrorCode, 0);
  EXPECT_EQ(e.Message(), "Connection error");
}

// Runs fn on a thread of its own in a fresh network namespace where 198.51.100.0/24 is routed
// as unreachable. Skips without the rights to make one.
void InUnreachableNamespace(const std::function<void()>& fn) {
  std::string why;
  if (!test::RunWhereOnlyTheLoopbackIsUp(why, fn,
                                         {{"route", "add", "unreachable", "198.51.100.0/24"}})) {
    GTEST_SKIP() << "no private network namespace: " << why;
  }
}

TEST(SyncSocketTest, UnreachableHostGivesItsSystemText) {
  InUnreachableNamespace([] {
    TSyncSocket s(TSyncSocket::kSockStream, true);
    auto e = CatchSockError([&] { s.Connect("198.51.100.7", 80, 0, 5000); });
    EXPECT_EQ(e.IPLibError, -6);
    EXPECT_EQ(e.WinErrorCode, 10065);
    EXPECT_EQ(e.Message(),
              "Connection error. A socket operation was attempted to an unreachable host.");
    std::string err;
    EXPECT_EQ(TcpPortCheck("198.51.100.7", 80, 5000, err), -6);
    EXPECT_EQ(err, "Connection error");
  });
}

TEST(SyncSocketTest, LocalPortInUseRaisesBindError) {
  ScriptedServer server(false, DrainUntilClosed);
  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.SetLocalPort(static_cast<uint16_t>(server.Port()));
  auto e = CatchSockError([&] { s.Connect("127.0.0.1", server.Port(), 0, 5000); });
  EXPECT_EQ(e.IPLibError, -8);
  EXPECT_EQ(e.WinErrorCode, 10048);
}

// A resolver that knows one name, only as IPv6, and no other.
class FakeResolver : public platform::TResolver {
 public:
  int GetAddrInfo(const std::string& host, const std::string& service, int family, int, int,
                  std::vector<platform::TResolvedAddr>& out) override {
    ++calls;
    if (host != "only6.test" || family == AF_INET) return EAI_NONAME;
    platform::TResolvedAddr a;
    sockaddr_storage ss = test::LoopbackAddress(true, std::stoi(service), a.FLen);
    a.FAddr = ss;
    out.push_back(a);
    return 0;
  }
  int GetNameInfo(const sockaddr*, socklen_t, int, std::string&) override { return EAI_NONAME; }
  std::string HostName() override { return "fake"; }
  int calls = 0;
};

class ResolverScope {
 public:
  explicit ResolverScope(std::shared_ptr<platform::TResolver> r) { platform::SetResolver(r); }
  ~ResolverScope() {
    platform::SetResolver(nullptr);
    HostSuffixSwitch = false;
    IPv4OnlyResolver = false;
  }
};

TEST(SyncSocketTest, NamesResolveThroughTheSharedResolverWithFamilySuffixes) {
  auto fake = std::make_shared<FakeResolver>();
  ResolverScope scope(fake);
  HostSuffixSwitch = true;
  ScriptedServer server(true, EchoOnce);

  TSyncSocket s(TSyncSocket::kSockStream, true);
  s.Connect("only6.test", server.Port(), 0, 5000);  // IPv4 first, then IPv6
  EXPECT_EQ(s.IPVersion(), kFamilyIPv6);
  s.Disconnect();

  auto e = CatchSockError([&] { s.Connect("unknown.test", 80, 0, 5000); });
  EXPECT_EQ(e.IPLibError, -2);
  EXPECT_EQ(e.WinErrorCode, 11001);
  EXPECT_EQ(e.Message(), "Cannot resolve host name to IP address. No such host is known.");

  IPv4OnlyResolver = true;
  fake->calls = 0;
  e = CatchSockError([&] { s.Connect("only6.test::ipv6", 80, 0, 5000); });
  EXPECT_EQ(e.IPLibError, -2);
  EXPECT_EQ(e.Message(), "Cannot resolve host name to IP address");
  EXPECT_EQ(fake->calls, 0) << "a forced IPv6 fails before any lookup";

  std::string err;
  char buf[4];
  EXPECT_EQ(UdpRequest("unknown.test", 161, 1, "x", buf, 1, 4, err), -2);
  EXPECT_EQ(err, "Cannot resolve server name to IP address");
  EXPECT_EQ(TcpPortCheck("only6.test::ipv6", 80, 1000, err), -2);
  EXPECT_EQ(err, "Cannot resolve server name to IP address");
}

TEST(SyncSocketTest, SendingOnAClosedSocketIsAWinsockError) {
  TSyncSocket s(TSyncSocket::kSockStream, true);
  auto e = CatchSockError([&] { s.SendBuf("x", 1, 1000); });
  EXPECT_EQ(e.IPLibError, -7);
  e = CatchSockError([&] { s.ReadString(1000); });
  EXPECT_EQ(e.IPLibError, -7);
  e = CatchSockError([&] { s.ReadLine(1000); });
  EXPECT_EQ(e.IPLibError, -7);

  ScriptedServer server(false, DrainUntilClosed);
  s.Connect("127.0.0.1", server.Port(), 0, 5000);
  s.SendBuf("x", 0, 1000);  // nothing to send, nothing raised
  s.SendString("", 1000);
  s.Disconnect();
}

TEST(SyncSocketTest, LargeSendArrivesWhole) {
  std::string received;
  const std::string big(3 * 1024 * 1024, 'q');
  {
    ScriptedServer server(false, [&](int fd) {
      char buf[65536];
      while (received.size() < big.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        received.append(buf, static_cast<size_t>(n));
      }
    });
    TSyncSocket s(TSyncSocket::kSockStream, true);
    s.Connect("127.0.0.1", server.Port(), 0, 5000);
    s.SendString(big, 20000);
  }
  EXPECT_EQ(received.size(), big.size());
}

TEST(SyncSocketTest, EnableSSLWithoutABoundProviderLeavesThePlainConnection) {
  ASSERT_TRUE(TlsProviderIsNone());
  ScriptedServer server(false, EchoOnce);
  TSyncSocket s(TSyncSocket::kSockStream, true);
  EXPECT_EQ(s.SSLType(), LT_SSLNone);
  s.Connect("127.0.0.1", server.Port(), 0, 5000);
  s.EnableSSL(LT_all, "host1");
  EXPECT_FALSE(s.SSLEnabled());
  EXPECT_EQ(s.SSLType(), LT_SSLNone);
  EXPECT_EQ(s.SSL(), nullptr);
  s.SendString("plain\r\n", 5000);
  EXPECT_EQ(s.ReadLine(5000), "plain\r\n");
}

TEST(SyncSocketTest, UdpSocketObjectTalksToOnePeer) {
  int serverFd = BoundSocket(false, SOCK_DGRAM);
  std::thread t([&] {
    char buf[512];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    pollfd p{serverFd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;
    ssize_t n = recvfrom(serverFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    sendto(serverFd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    std::string big(100, 'b');
    sendto(serverFd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });
  TSyncSocket s(TSyncSocket::kSockDgram, true);
  s.Connect("127.0.0.1", test::LocalPort(serverFd), 0, 0);
  s.SendString("datagram", 1000);
  EXPECT_EQ(s.ReadString(5000), "datagram");
  // A datagram that does not fit the buffer is an error, not a cut datagram.
  char small[16];
  auto e = CatchSockError([&] { s.ReadBuff(small, sizeof small, 5000); });
  EXPECT_EQ(e.IPLibError, -5);
  EXPECT_EQ(e.WinErrorCode, 10040);
  t.join();
  close(serverFd);
}

// ---------------------------------------------------------------------------------------------
// One-shot routines

TEST(OneShotTest, UdpRequestEdges) {
  std::string err;
  char buf[16];
  // Nothing to read: the number of bytes sent.
  int sink = BoundSocket(false, SOCK_DGRAM);
  EXPECT_EQ(UdpRequest("127.0.0.1", test::LocalPort(sink), 1, "12345", buf, 5, 0, err), 5);
  EXPECT_EQ(err, "");
  // No reply within the time-out.
  auto start = Clock::now();
  EXPECT_EQ(UdpRequest("127.0.0.1", test::LocalPort(sink), 1, "x", buf, 1, sizeof buf, err), 0);
  EXPECT_EQ(err, "Timeout");
  EXPECT_GE(MsSince(start), 900);
  EXPECT_LT(MsSince(start), 5000);

  // A reply longer than the buffer is an error, not a cut datagram.
  std::thread t([&] {
    char in[64];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    pollfd p{sink, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
      ssize_t n = recvfrom(sink, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n == 4 && std::string(in, 4) == "long") {
        std::string reply(100, 'r');
        sendto(sink, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        return;
      }
    }
  });
  EXPECT_EQ(UdpRequest("127.0.0.1", test::LocalPort(sink), 5, "long", buf, 4, sizeof buf, err), -5);
  EXPECT_NE(err.find("datagram"), std::string::npos) << err;
  t.join();
  close(sink);

  // Sending from a fixed local port.
  int target = BoundSocket(false, SOCK_DGRAM);
  int local = test::FreeLoopbackPort(SOCK_DGRAM);
  EXPECT_EQ(UdpRequestFromPort("127.0.0.1", test::LocalPort(target), local, 1, "a", buf, 1, 0, err),
            1);
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  ASSERT_EQ(
      recvfrom(target, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen),
      1);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port), local);
  close(target);
}

TEST(OneShotTest, TcpPortCheckOpenRefusedAndSilent) {
  std::string err;
  {
    ScriptedServer server(false, DrainUntilClosed);
    EXPECT_EQ(TcpPortCheck("127.0.0.1", server.Port(), 5000, err), 1);
    EXPECT_EQ(err, "");
  }
  const test::ClosedLoopbackPort closed6(SOCK_STREAM, true);
  EXPECT_EQ(TcpPortCheck("::1", closed6.Port(), 5000, err), -6);
  EXPECT_EQ(err, "Connection error");
  SilentListener silent;
  EXPECT_EQ(TcpPortCheck("127.0.0.1", silent.Port(), 300, err), 0);
  EXPECT_EQ(err, "Timeout");

  int sock = 123;
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  EXPECT_EQ(TcpConnect(sock, "127.0.0.1", closed.Port(), 1000, err), -6);
  EXPECT_EQ(sock, -1) << "a failed connect leaves no socket behind";
}

TEST(OneShotTest, TcpRequestReplyTimeOutAndClose) {
  std::string err;
  char buf[64];
  {
    ScriptedServer server(false, EchoOnce);
    EXPECT_EQ(TcpRequest("127.0.0.1", server.Port(), 5000, "question", buf, 8, sizeof buf, err), 8);
    EXPECT_EQ(std::string(buf, 8), "question");
  }
  {
    ScriptedServer server(false, DrainUntilClosed);
    EXPECT_EQ(TcpRequest("127.0.0.1", server.Port(), 5000, "fire", buf, 4, 0, err), 1);
  }
  {
    ScriptedServer server(false, DrainUntilClosed);
    auto start = Clock::now();
    EXPECT_EQ(TcpRequest("127.0.0.1", server.Port(), 300, "x", buf, 1, sizeof buf, err), 0);
    EXPECT_EQ(err, "Timeout");
    EXPECT_LT(MsSince(start), 3000);
  }
  {
    // Reads the request, then closes without a reply.
    ScriptedServer server(false, [](int fd) {
      char b[8];
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) == 1) recv(fd, b, sizeof b, 0);
    });
    EXPECT_EQ(TcpRequest("127.0.0.1", server.Port(), 5000, "x", buf, 1, sizeof buf, err), 0);
    EXPECT_EQ(err, "");
  }
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  EXPECT_EQ(TcpRequest("127.0.0.1", closed.Port(), 5000, "x", buf, 1, sizeof buf, err), -6);
}

}  // namespace
}  // namespace orvik
