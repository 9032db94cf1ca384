// The test helpers' closed loopback port, against the system's own sockets: connections to it are
// refused while no other socket can bind it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "support/netns.h"
#include "support/proc.h"

namespace orvik {
namespace {

struct Kind {
  int type;
  bool ipv6;
  const char* name;
};
constexpr Kind kKinds[] = {{SOCK_STREAM, false, "TCP"},
                           {SOCK_STREAM, true, "TCP over IPv6"},
                           {SOCK_DGRAM, false, "UDP"},
                           {SOCK_DGRAM, true, "UDP over IPv6"}};

// The errno of binding a new socket of the kind, with the socket options given, to the port on
// the loopback address or (wildcard) on every address; 0 when it binds.
int BindError(const Kind& k, int port, bool wildcard, bool reuseAddr, bool reusePort) {
  const int fd = socket(k.ipv6 ? AF_INET6 : AF_INET, k.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  if (reuseAddr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  socklen_t len;
  sockaddr_storage ss = test::LoopbackAddress(k.ipv6, port, len);
  if (wildcard && k.ipv6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr = in6addr_any;
  if (wildcard && !k.ipv6) reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = INADDR_ANY;
  const int error = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// What a socket of the kind connected to the loopback port learns: the errno of the TCP connect,
// or of the receive after one UDP datagram (once the system's answer is in, at most 10 s);
// 0 when a connection is made or a datagram comes back.
int ConnectError(const Kind& k, int port) {
  const int fd = socket(k.ipv6 ? AF_INET6 : AF_INET, k.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len;
  const sockaddr_storage ss = test::LoopbackAddress(k.ipv6, port, len);
  int error = connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : errno;
  if (error == 0 && k.type == SOCK_DGRAM) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (send(fd, "x", 1, 0) != 1) {
      error = errno;
    } else if (poll(&p, 1, 10000) != 1) {
      error = ETIMEDOUT;
    } else {
      error = recv(fd, &byte, 1, MSG_DONTWAIT) >= 0 ? 0 : errno;
    }
  }
  close(fd);
  return error;
}

TEST(ClosedLoopbackPort, RefusesConnectionsAndKeepsOtherSocketsOff) {
  int ephemeralLow = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  for (const Kind& k : kKinds) {
    int port = 0;
    {
      test::ClosedLoopbackPort closed(k.type, k.ipv6);
      port = closed.Port();
      ASSERT_GT(port, 0) << k.name;
      // Below the range of outgoing connections, as FreeLoopbackPort picks.
      if (ephemeralLow - 20000 > 1000) {
        EXPECT_LT(port, ephemeralLow) << k.name;
      }

      EXPECT_EQ(ConnectError(k, port), ECONNREFUSED) << k.name;
      for (bool wildcard : {false, true}) {
        for (bool reuseAddr : {false, true}) {
          for (bool reusePort : {false, true}) {
            EXPECT_EQ(BindError(k, port, wildcard, reuseAddr, reusePort), EADDRINUSE)
                << k.name << (wildcard ? ", any address" : ", loopback")
                << (reuseAddr ? ", SO_REUSEADDR" : "") << (reusePort ? ", SO_REUSEPORT" : "");
          }
        }
      }
      // Still refused after the tries.
      EXPECT_EQ(ConnectError(k, port), ECONNREFUSED) << k.name;
    }
    // Given back on destruction.
    EXPECT_EQ(BindError(k, port, false, false, false), 0) << k.name;
  }
}

// The system does not pick a held port for an outgoing TCP connection or for the UDP socket
// that sends without a port of its own, even when the port is the only one in its range for
// them. Runs on a thread of its own in a fresh network namespace, where that range can be set;
// skips without the rights to make one.
TEST(ClosedLoopbackPort, OutgoingSocketsAreNotGivenTheHeldPort) {
  std::string why;
  const bool ran = test::RunWhereOnlyTheLoopbackIsUp(why, [&] {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    sockaddr_storage ss = test::LoopbackAddress(false, 0, len);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 8), 0);
    const int listening = test::LocalPort(listener);

    // The local port each kind of socket gets (or the errno) from a range of that one port.
    const auto outgoing = [&](int type, int port) {
      std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << port << " " << port << std::flush;
      const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      int got;
      if (type == SOCK_STREAM) {
        const sockaddr_storage to = test::LoopbackAddress(false, listening, len);
        got = connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0 ? test::LocalPort(fd)
                                                                            : -errno;
      } else {
        const sockaddr_storage to = test::LoopbackAddress(false, listening, len);
        got = sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), len) == 1
                  ? test::LocalPort(fd)
                  : -errno;
      }
      close(fd);
      return got;
    };
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const char* name = type == SOCK_STREAM ? "TCP" : "UDP";
      int port = 0;
      {
        test::ClosedLoopbackPort closed(type);
        port = closed.Port();
        EXPECT_EQ(outgoing(type, port), type == SOCK_STREAM ? -EADDRNOTAVAIL : -EAGAIN) << name;
      }
      EXPECT_EQ(outgoing(type, port), port) << name << " (once the port is given back)";
    }
    close(listener);
  });
  if (!ran) GTEST_SKIP() << "no private network namespace: " << why;
}

}  // namespace
}  // namespace orvik
