#include "peer/peer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "peer/peer_crypto.h"

namespace orvik::peer {

namespace {

std::int32_t ReadLE32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<std::int32_t>(v);
}

void AppendLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly n bytes, giving up after the time-out or when stop turns true.
bool RecvExactly(int fd, std::string& out, std::size_t n, std::chrono::milliseconds timeout,
                 const bool& stop, std::mutex& lock) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (stop) return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = ::recv(fd, buf, want, 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

PeerServer::PeerServer(PeerServerOptions options) : options_(std::move(options)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { AcceptLoop(); });
}

PeerServer::~PeerServer() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

void PeerServer::SetAnswer(LoginAnswer answer) {
  std::lock_guard<std::mutex> g(lock_);
  options_.answer = answer;
}

void PeerServer::AcceptLoop() {
  std::size_t connNo = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stop_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    Serve(fd, ++connNo);
    std::lock_guard<std::mutex> g(lock_);
    connFd_ = -1;
    ::close(fd);
    ++closed_;
    changed_.notify_all();
  }
}

void PeerServer::Serve(int fd, std::size_t connNo) {
  // The login message: a 4-byte length, then that many bytes.
  std::string head;
  PeerLogin login;
  if (!RecvExactly(fd, head, 4, std::chrono::seconds(30), stop_, lock_)) return;
  std::int32_t total = ReadLE32(head, 0);
  if (total <= 0 || static_cast<std::size_t>(total) > options_.maxFrame) {
    login.error = "bad login length " + std::to_string(total);
  } else if (!RecvExactly(fd, head, 4 + static_cast<std::size_t>(total), std::chrono::seconds(30),
                          stop_, lock_)) {
    return;
  } else {
    ParsedLogin parsed = ParseLoginMessage(head, options_.password);
    login.agentName = parsed.agentName;
    login.initText = parsed.auth.message;
    login.sessionKey = parsed.auth.sessionKey;
    login.ok = parsed.ok;
    login.error = parsed.error;
    if (login.ok && !options_.agentName.empty() && login.agentName != options_.agentName) {
      login.ok = false;
      login.error = "unknown agent " + login.agentName;
    }
  }
  LoginAnswer answer;
  {
    std::lock_guard<std::mutex> g(lock_);
    answer = options_.answer;
  }
  if (!login.ok || answer == LoginAnswer::kCloseOnly) {
    if (login.ok) login.error = "refused";
    login.ok = false;
    std::lock_guard<std::mutex> g(lock_);
    logins_.push_back(login);
    changed_.notify_all();
    return;
  }
  LinkCipher cipher(login.sessionKey);
  if (answer == LoginAnswer::kErrorReply) {
    login.ok = false;
    login.error = "refused";
    SendAll(fd, cipher.SealFrame(options_.refuseReply));
    std::lock_guard<std::mutex> g(lock_);
    logins_.push_back(login);
    changed_.notify_all();
    return;
  }
  std::string first = options_.firstReply;
  if (first.empty()) first = options_.manager ? "orvikManIdle\n" : "orvikIdle\n" + NowStamp();
  {
    std::lock_guard<std::mutex> g(lock_);
    connFd_ = fd;
    linkKey_ = login.sessionKey;
    logins_.push_back(login);
    if (!SendAll(fd, cipher.SealFrame(first))) return;
    changed_.notify_all();
  }

  std::string buffer;
  std::size_t readNo = 0;
  char chunk[65536];
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stop_) return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(got));
    ++readNo;
    for (;;) {
      FrameCut cut = CutFrame(buffer, options_.maxFrame);
      if (cut.status == FrameCut::kMalformed) return;
      if (cut.status == FrameCut::kIncomplete) break;
      std::string error;
      auto text = cipher.Open(cut.body, &error);
      buffer.erase(0, cut.consumed);
      PeerMessage msg{text ? *text : "<undecipherable: " + error + ">", connNo, readNo,
                      std::chrono::steady_clock::now()};
      std::function<void(const PeerMessage&)> hook;
      {
        std::lock_guard<std::mutex> g(lock_);
        messages_.push_back(msg);
        hook = onMessage_;
        changed_.notify_all();
      }
      if (hook) hook(msg);
    }
  }
}

std::vector<PeerLogin> PeerServer::Logins() const {
  std::lock_guard<std::mutex> g(lock_);
  return logins_;
}

std::size_t PeerServer::AcceptedLogins() const {
  std::lock_guard<std::mutex> g(lock_);
  std::size_t n = 0;
  for (const auto& l : logins_) n += l.ok ? 1 : 0;
  return n;
}

bool PeerServer::WaitAcceptedLogins(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, timeout, [&] {
    std::size_t ok = 0;
    for (const auto& l : logins_) ok += l.ok ? 1 : 0;
    return ok >= n;
  });
}

bool PeerServer::WaitLogins(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, timeout, [&] { return logins_.size() >= n; });
}

bool PeerServer::Send(std::string_view text) {
  std::lock_guard<std::mutex> g(lock_);
  if (connFd_ < 0) return false;
  return SendAll(connFd_, LinkCipher(linkKey_).SealFrame(text));
}

bool PeerServer::SendUpload(std::string_view file, std::string_view digestOf, bool splitTrailer) {
  std::string key;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (connFd_ < 0) return false;
    key = LinkCipher(linkKey_).Key();
  }
  const std::string trailer =
      AesSeal(Digest(Hash::Md5, digestOf.empty() ? file : digestOf), key, 0);
  if (!splitTrailer) return SendRaw(std::string(file) + trailer);
  if (!SendRaw(file)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return SendRaw(trailer);
}

bool PeerServer::SendRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> g(lock_);
  if (connFd_ < 0) return false;
  return SendAll(connFd_, bytes);
}

void PeerServer::Drop() {
  std::lock_guard<std::mutex> g(lock_);
  if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
}

bool PeerServer::Connected() const {
  std::lock_guard<std::mutex> g(lock_);
  return connFd_ >= 0;
}

std::size_t PeerServer::ClosedConnections() const {
  std::lock_guard<std::mutex> g(lock_);
  return closed_;
}

bool PeerServer::WaitClosed(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, timeout, [&] { return closed_ >= n; });
}

std::vector<PeerMessage> PeerServer::Messages() const {
  std::lock_guard<std::mutex> g(lock_);
  return messages_;
}

std::optional<PeerMessage> PeerServer::WaitMessage(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout,
    std::size_t from) {
  std::unique_lock<std::mutex> g(lock_);
  std::optional<PeerMessage> found;
  changed_.wait_for(g, timeout, [&] {
    for (std::size_t i = from; i < messages_.size(); ++i) {
      if (pred(messages_[i].text)) {
        found = messages_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

void PeerServer::OnMessage(std::function<void(const PeerMessage&)> fn) {
  std::lock_guard<std::mutex> g(lock_);
  onMessage_ = std::move(fn);
}

std::string TestRequest(std::int32_t id, std::uint32_t hostIp, std::string_view name,
                        std::string_view params) {
  std::string out = "TESTWrap1\n";
  AppendLE32(out, static_cast<std::uint32_t>(id));
  out.push_back('\0');
  AppendLE32(out, hostIp);
  out.append(name);
  out.push_back('\n');
  out.append(params);
  return out;
}

std::optional<TestResult> DecodeTestResult(std::string_view message) {
  const std::string_view tag = "orvikcTestResults\n";
  if (message.substr(0, tag.size()) != tag || message.size() < tag.size() + 12) return std::nullopt;
  std::size_t at = tag.size();
  if (ReadLE32(message, at) != 1) return std::nullopt;
  std::int32_t len = ReadLE32(message, at + 4);
  TestResult r;
  r.id = ReadLE32(message, at + 8);
  at += 12;
  if (len < 0 || message.size() < at + static_cast<std::size_t>(len) + 2) return std::nullopt;
  r.reply = std::string(message.substr(at, static_cast<std::size_t>(len)));
  if (message.substr(at + static_cast<std::size_t>(len)) != "\n\r") return std::nullopt;
  return r;
}

std::string NowStamp() {
  time_t t = ::time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%04d%02d%02d%02d", lt.tm_mday, lt.tm_mon + 1,
                lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

std::string Escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7E) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char c = text[++i];
    if (c == 'n') {
      out.push_back('\n');
    } else if (c == 'r') {
      out.push_back('\r');
    } else if (c == 't') {
      out.push_back('\t');
    } else if (c == 'x' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvik::peer
