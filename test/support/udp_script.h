// A scripted UDP peer on 127.0.0.1: each datagram it receives is handed to a script that
// returns the datagrams to send back, each from the peer's own port or from a second socket
// (a stranger on another port). It counts what it received.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

struct ScriptedDatagram {
  std::string bytes;
  bool fromStranger = false;
};

class UdpScript {
 public:
  using Script = std::function<std::vector<ScriptedDatagram>(const std::string& request)>;

  // port 0: any free port.
  explicit UdpScript(Script script, uint16_t port = 0) : script_(std::move(script)) {
    port_ = port;
    fd_ = Bind(&port_);
    uint16_t any = 0;
    stranger_ = Bind(&any);
    thread_ = std::thread([this] { Loop(); });
  }
  ~UdpScript() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(stranger_);
  }
  UdpScript(const UdpScript&) = delete;
  UdpScript& operator=(const UdpScript&) = delete;

  uint16_t Port() const { return port_; }
  int Received() const { return received_; }
  std::string LastRequest() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  // Binds 127.0.0.1 and the port (0: any) and writes back the port it got.
  static int Bind(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  }
  void Loop() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string request(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> g(mu_);
        last_ = request;
      }
      ++received_;
      for (const auto& d : script_(request)) {
        sendto(d.fromStranger ? stranger_ : fd_, d.bytes.data(), d.bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Script script_;
  int fd_ = -1, stranger_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

}  // namespace orvik::test
