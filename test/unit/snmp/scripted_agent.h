// A scripted SNMP agent for the tests: a UDP socket on 127.0.0.1 and a thread that hands every
// datagram it receives to a handler, which answers through Reply (from the agent's address)
// or ReplyFromOther (from 127.0.0.2, a stray sender).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

class ScriptedAgent {
 public:
  using Handler = std::function<void(const std::string& request, ScriptedAgent& agent)>;

  explicit ScriptedAgent(Handler handler) : handler_(std::move(handler)) {
    fd_ = Bind("127.0.0.1");
    other_ = Bind("127.0.0.2");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~ScriptedAgent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }

  uint16_t Port() const { return port_; }
  int Received() const { return received_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The source port of each request, in order.
  std::vector<uint16_t> SourcePorts() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }

  void Reply(const std::string& datagram) { SendFrom(fd_, datagram); }
  void ReplyFromOther(const std::string& datagram) { SendFrom(other_, datagram); }

 private:
  static int Bind(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(std::string("cannot bind scripted agent on ") + address);
    }
    return fd;
  }

  void SendFrom(int fd, const std::string& datagram) {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
             sizeof peer_);
  }

  void Run() {
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      socklen_t len = sizeof peer_;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
      if (n < 0) continue;
      const std::string request = buf.substr(0, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
        ports_.push_back(ntohs(peer_.sin_port));
      }
      ++received_;
      handler_(request, *this);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int other_ = -1;
  uint16_t port_ = 0;
  sockaddr_in peer_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<uint16_t> ports_;
  std::thread thread_;
};

}  // namespace orvik::test
