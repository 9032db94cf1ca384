// Scripted TCP peers on 127.0.0.1 and the listening socket they share.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

// True when fd has something to read (or an end) within ms.
inline bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// A listening TCP socket on 127.0.0.1 at a port the system picks, closed on destruction.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, backlog);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t Port() const { return port_; }
  // The next connection when one arrives within ms, else -1.
  int Accept(int ms) const {
    return ReadableWithin(fd_, ms) ? accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Accepts connections one after another, reads what arrives first and sends the script's answer
// in the given pieces, then keeps the connection open until the client closes it (or closes at
// once when asked).
class TcpScript {
 public:
  struct Answer {
    std::vector<std::string> pieces;
    bool closeAfter = false;
  };
  using Script = std::function<Answer(const std::string& request)>;

  explicit TcpScript(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~TcpScript() {
    stop_ = true;
    thread_.join();
  }
  TcpScript(const TcpScript&) = delete;
  TcpScript& operator=(const TcpScript&) = delete;

  uint16_t Port() const { return listener_.Port(); }

 private:
  static bool Ready(int fd) { return ReadableWithin(fd, 50); }
  void Loop() {
    while (!stop_) {
      int c = listener_.Accept(50);
      if (c < 0) continue;
      std::string request;
      char buf[8192];
      for (int i = 0; i < 40 && !stop_ && request.empty(); ++i) {
        if (!Ready(c)) continue;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.assign(buf, static_cast<size_t>(n));
      }
      Answer a = script_(request);
      for (const auto& piece : a.pieces) {
        send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      while (!a.closeAfter && !stop_) {
        if (!Ready(c)) continue;
        if (recv(c, buf, sizeof buf, 0) <= 0) break;
      }
      close(c);
    }
  }

  LoopbackListener listener_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvik::test
