// Scripted TCP peers on 127.0.0.1 and the listening socket they share.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.h"

namespace orvik::test {

// True when fd has something to read (or an end) within ms.
inline bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// A listening TCP socket on 127.0.0.1 (or ::1) at the port given or, by default, one the system
// picks (Port() 0 when it cannot listen), closed on destruction.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8, bool ipv6 = false, uint16_t port = 0) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len;
    const sockaddr_storage a = LoopbackAddress(ipv6, port, len);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), len) == 0 && listen(fd_, backlog) == 0) {
      port_ = static_cast<uint16_t>(LocalPort(fd_));
    }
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
// in the given pieces, then keeps the connection open until the client closes it (or closes, or
// resets it, at once when asked). A slow server waits before its first piece and between its
// pieces.
class TcpScript {
 public:
  struct Answer {
    std::vector<std::string> pieces;
    bool closeAfter = false;
    int delayMs = 0;          // before the first piece
    int pauseMs = 20;         // between pieces
    bool resetAfter = false;  // ends the connection with a reset (RST) after the pieces
  };
  using Script = std::function<Answer(const std::string& request)>;

  // ipv6: listens on ::1 instead of 127.0.0.1; port: on that port rather than a free one.
  explicit TcpScript(Script script, bool ipv6 = false, uint16_t port = 0)
      : listener_(8, ipv6, port), script_(std::move(script)) {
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
      std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
      for (const auto& piece : a.pieces) {
        send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(a.pauseMs));
      }
      if (a.resetAfter) {
        const linger abort{1, 0};  // a close with no lingering data sends RST
        setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      while (!a.closeAfter && !a.resetAfter && !stop_) {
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

// A hostile server: sends the head once and then the same chunk to every client again and
// again, with a pause between chunks (0: as fast as the client takes them), until the client
// closes or the bounds (bytes of the chunks and seconds per connection) are reached. A server
// that waits for the client first reads what the client sends (5 s at most) before it speaks.
// Each connection has its own thread.
class TcpFlood {
 public:
  TcpFlood(std::string chunk, int pauseMs, std::size_t maxBytes = 256u << 20, int maxSeconds = 60,
           std::string head = "", bool waitsForClient = false)
      : chunk_(std::move(chunk)),
        head_(std::move(head)),
        pauseMs_(pauseMs),
        maxBytes_(maxBytes),
        maxSeconds_(maxSeconds),
        waitsForClient_(waitsForClient) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~TcpFlood() {
    stop_ = true;
    thread_.join();
    for (auto& t : clients_) t.join();
  }
  TcpFlood(const TcpFlood&) = delete;
  TcpFlood& operator=(const TcpFlood&) = delete;

  uint16_t Port() const { return listener_.Port(); }
  int Connections() const { return connections_; }

 private:
  void Loop() {
    while (!stop_) {
      const int c = listener_.Accept(50);
      if (c < 0) continue;
      ++connections_;
      clients_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds_);
    char buf[4096];
    if (waitsForClient_ && ReadableWithin(c, 5000)) recv(c, buf, sizeof buf, 0);
    const std::string* piece = head_.empty() ? &chunk_ : &head_;
    std::size_t at = 0;    // how much of the piece went out
    std::size_t sent = 0;  // bytes of the chunks that went out
    while (!stop_ && sent < maxBytes_ && std::chrono::steady_clock::now() < end) {
      // Whatever the client says is read and dropped; its end ends the flood.
      if (ReadableWithin(c, 0) && recv(c, buf, sizeof buf, MSG_DONTWAIT) == 0) break;
      pollfd p{c, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) break;
      const ssize_t n =
          send(c, piece->data() + at, piece->size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n <= 0) continue;
      at += static_cast<std::size_t>(n);
      if (piece == &chunk_) sent += static_cast<std::size_t>(n);
      if (at < piece->size()) continue;
      // A whole piece went out; chunks follow, each after the pause.
      const bool wasChunk = piece == &chunk_;
      piece = &chunk_;
      at = 0;
      if (wasChunk && pauseMs_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
    }
    close(c);
  }

  LoopbackListener listener_{64};
  std::string chunk_, head_;
  int pauseMs_;
  std::size_t maxBytes_;
  int maxSeconds_;
  bool waitsForClient_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> clients_;  // touched by the accepting thread and the destructor only
  std::thread thread_;
};

// Stands between clients and a server on 127.0.0.1: each client first gets the prefix, then
// everything the server sends, each piece of it held back by the delay (a slow server), and the
// server gets everything the client sends. One connection at a time.
class TcpRelay {
 public:
  TcpRelay(uint16_t serverPort, std::string prefix, int delayMs = 0)
      : serverPort_(serverPort), prefix_(std::move(prefix)), delayMs_(delayMs) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~TcpRelay() {
    stop_ = true;
    thread_.join();
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t Port() const { return listener_.Port(); }

 private:
  void Loop() {
    while (!stop_) {
      const int client = listener_.Accept(50);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t len;
      const sockaddr_storage a = LoopbackAddress(false, serverPort_, len);
      if (connect(server, reinterpret_cast<const sockaddr*>(&a), len) == 0 &&
          send(client, prefix_.data(), prefix_.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(prefix_.size()))
        Relay(client, server);
      close(server);
      close(client);
    }
  }
  // Both ways until one side ends (at most a minute of silence).
  void Relay(int client, int server) {
    char buf[16384];
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (int idle = 0; idle < 1200 && !stop_;) {
      if (poll(p, 2, 50) <= 0) {
        ++idle;
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        if (send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  LoopbackListener listener_;
  uint16_t serverPort_;
  std::string prefix_;
  int delayMs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A scripted line server (SMTP, POP3, IMAP): sends the greeting in pieces, then answers each
// CR LF line by the script, and keeps every line it received. An answer of kHangUp closes the
// connection instead.
class LineScript {
 public:
  static inline const std::string kHangUp = "\x01hang up";
  using Script = std::function<std::string(const std::string& line)>;
  LineScript(std::vector<std::string> greeting, Script script)
      : listener_(4), greeting_(std::move(greeting)), script_(std::move(script)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~LineScript() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }
  // The lines of the finished session (waits until the client has closed, 10 s at most).
  std::vector<std::string> Session() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; });
    return lines_;
  }

 private:
  void Loop() {
    while (!stop_) {
      const int c = listener_.Accept(50);
      if (c < 0) continue;
      for (const auto& piece : greeting_) {
        send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::string buffer;
      char chunk[4096];
      bool hangUp = false;
      while (!stop_) {
        if (!ReadableWithin(c, 50)) continue;
        const ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t lf;
        while ((lf = buffer.find("\r\n")) != std::string::npos) {
          const std::string line = buffer.substr(0, lf);
          buffer.erase(0, lf + 2);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
          }
          const std::string answer = script_(line);
          if (answer == kHangUp) {
            hangUp = true;
            break;
          }
          if (!answer.empty()) send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        if (hangUp) break;
      }
      close(c);
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      done_.notify_all();
    }
  }

  LoopbackListener listener_;
  std::vector<std::string> greeting_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> lines_;
  bool finished_ = false;
};

}  // namespace orvik::test
