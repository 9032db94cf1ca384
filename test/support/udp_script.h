// A scripted UDP peer on 127.0.0.1: each datagram it receives is handed to a script that
// returns the datagrams to send back, each from the peer's own port or from a second socket
// (a stranger on another port). It counts what it received. UdpRelay stands in front of a
// UDP service and passes its answers back duplicated or late.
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
#include <utility>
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

// How a UdpRelay mistreats the answers it passes back.
enum class RelayFault {
  DuplicateEvery,     // every answer arrives twice
  HoldFirstUntilNext  // the first answer is held back and sent just before the next one, as a
                      // late answer arrives after the client has sent its retry
};

// A relay on 127.0.0.1 in front of a UDP service on a loopback port (a real daemon or a
// scripted agent): each request goes on to the service from a socket of its own, and the
// service's answer comes back from the relay's port, treated as the fault says.
class UdpRelay {
 public:
  UdpRelay(uint16_t servicePort, RelayFault fault)
      : servicePort_(servicePort),
        fault_(fault),
        script_([this](const std::string& request) { return Pass(request); }) {}

  uint16_t Port() const { return script_.Port(); }
  int Received() const { return script_.Received(); }

 private:
  // The service's answer to one request, or nothing within 5 seconds.
  std::vector<std::string> AskService(const std::string& request) const {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(servicePort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::string> answers;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) {
      std::string buf(65536, '\0');
      const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
      if (got > 0) answers.push_back(buf.substr(0, static_cast<size_t>(got)));
    }
    close(fd);
    return answers;
  }

  std::vector<ScriptedDatagram> Pass(const std::string& request) {
    std::vector<ScriptedDatagram> out;
    for (const std::string& answer : AskService(request)) {
      if (fault_ == RelayFault::DuplicateEvery) {
        out.push_back({answer});
        out.push_back({answer});
      } else if (!heldOnce_) {
        heldOnce_ = true;
        held_ = answer;
      } else {
        if (!held_.empty()) out.push_back({std::exchange(held_, std::string())});
        out.push_back({answer});
      }
    }
    return out;
  }

  uint16_t servicePort_;
  RelayFault fault_;
  bool heldOnce_ = false;  // used by the script's thread only
  std::string held_;
  UdpScript script_;
};

}  // namespace orvik::test
