#include "peer/peer_passive_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "peer/peer_codepage.h"
#include "peer/peer_password.h"
#include "peer/peer_server.h"

namespace orvik::peer {

std::string BuildPassiveRequest(const PassiveRequest& request, std::string* sessionKey) {
  if (request.mode == 2) {
    std::string packet = BuildMode2Request(request.password, request.text);
    packet[5] = static_cast<char>(request.cipher);
    if (sessionKey) sessionKey->clear();
    return packet;
  }
  AuthBlockSpec auth;
  auth.mode = request.mode;
  auth.cipher = request.cipher;
  auth.password = request.password;
  auth.message = request.text;
  BuiltAuthBlock built = BuildAuthRequest(auth);
  if (sessionKey) *sessionKey = built.sessionKey;
  return built.bytes;
}

PassiveClient::~PassiveClient() { Close(); }

bool PassiveClient::Connect(int port, const std::string& host, const std::string& bindAddress,
                            std::string* error) {
  Close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  if (!bindAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      if (error) *error = "bind " + bindAddress + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = "connect: " + std::string(std::strerror(errno));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  buffer_.clear();
  eof_ = false;
  return true;
}

std::string PassiveClient::Prepare(const PassiveRequest& request) {
  cipher_ = request.mode == 2 ? kAes : request.cipher;
  password_ = request.password;
  return BuildPassiveRequest(request, &sessionKey_);
}

bool PassiveClient::Send(const PassiveRequest& request) { return SendRaw(Prepare(request)); }

std::string PassiveClient::SealBare(std::string_view text) const {
  if (cipher_ == kTwofish) return TwofishSeal(text, sessionKey_, 0);
  return AesSeal(text, KeyFromText(password_), 0);
}

bool PassiveClient::SendRaw(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PassiveClient::SendFrame(std::string_view text) {
  return SendRaw(ReplyCipher(cipher_, password_, sessionKey_).SealFrame(text));
}

bool PassiveClient::Fill(int timeoutMs, std::string* error) {
  if (fd_ < 0 || eof_) {
    if (error) *error = "connection closed";
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeoutMs);
  if (n <= 0) {
    if (error) *error = "time-out";
    return false;
  }
  char chunk[65536];
  ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
  if (r <= 0) {
    eof_ = true;
    if (error) *error = "connection closed";
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(r));
  return true;
}

std::optional<std::string> PassiveClient::ReadReply(int timeoutMs, std::string* error) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    FrameCut cut = CutFrame(buffer_);
    if (cut.status == FrameCut::kMalformed) {
      if (error) *error = "malformed frame";
      return std::nullopt;
    }
    if (cut.status == FrameCut::kComplete) {
      buffer_.erase(0, cut.consumed);
      return ReplyCipher(cipher_, password_, sessionKey_).Open(cut.body, error);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      if (error) *error = "time-out";
      return std::nullopt;
    }
    if (!Fill(static_cast<int>(left), error)) return std::nullopt;
  }
}

bool PassiveClient::WaitClosed(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    std::string error;
    if (!Fill(static_cast<int>(left), &error) && !eof_) return false;
  }
  return true;
}

void PassiveClient::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void PassiveClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> PassiveExchange(int port, const PassiveRequest& request,
                                           const std::string& bindAddress, std::string* error,
                                           int timeoutMs) {
  PassiveClient client;
  // Sealed before the connection opens: the agent's idle limit runs from the accept, and the
  // key derivation of the login block can take seconds on a loaded machine.
  const std::string bytes = client.Prepare(request);
  if (!client.Connect(port, "127.0.0.1", bindAddress, error)) return std::nullopt;
  if (!client.SendRaw(bytes)) {
    if (error) *error = "send failed";
    return std::nullopt;
  }
  return client.ReadReply(timeoutMs, error);
}

namespace {

// Why the agent would refuse a request of this mode and cipher byte (empty when it takes it):
// modes 3, 5 and 6 take Twofish (18) or AES (19), mode 2 AES alone.
std::string RefusedModeAndCipher(int mode, int cipher) {
  if (mode != 2 && mode != 3 && mode != 5 && mode != 6) {
    return "the agent takes the modes 2, 3, 5 and 6, not " + std::to_string(mode);
  }
  if (cipher != kTwofish && cipher != kAes) {
    return "the agent takes the ciphers 18 (Twofish) and 19 (AES), not " + std::to_string(cipher);
  }
  if (mode == 2 && cipher != kAes) {
    return "the agent takes a mode-2 request with cipher 19 (AES) only, not " +
           std::to_string(cipher);
  }
  return {};
}

int Usage() {
  std::cerr << "usage: orvik_peer passive --port P [--host H] [--bind A] [--mode M] [--cipher C]\n"
               "       [--timeout MS] [--password PW] [--hold] REQUEST\n"
               "(the password may also come from ORVIK_PEER_PASSWORD)\n";
  return 2;
}

}  // namespace

int PassiveClientMain(int argc, char** argv) {
  PassiveRequest request;
  int port = 0, timeoutMs = 5000;
  std::string host = "127.0.0.1", bind;
  bool hold = false;
  if (const char* pw = std::getenv("ORVIK_PEER_PASSWORD")) request.password = pw;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "passive") ++i;
  std::string text;
  bool haveText = false;
  try {
    for (; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--hold") {
        hold = true;
        continue;
      }
      if (a.rfind("--", 0) == 0) {
        if (i + 1 >= argc) return Usage();
        std::string v = argv[++i];
        if (a == "--port") {
          port = std::stoi(v);
        } else if (a == "--host") {
          host = v;
        } else if (a == "--bind") {
          bind = v;
        } else if (a == "--mode") {
          request.mode = std::stoi(v);
        } else if (a == "--cipher") {
          request.cipher = std::stoi(v);
        } else if (a == "--timeout") {
          timeoutMs = std::stoi(v);
        } else if (a == "--password") {
          request.password = v;
        } else {
          return Usage();
        }
      } else {
        text = a;
        haveText = true;
      }
    }
  } catch (const std::exception&) {
    return Usage();
  }
  if (port <= 0 || !haveText) return Usage();
  if (const std::string why = RefusedModeAndCipher(request.mode, request.cipher); !why.empty()) {
    std::cerr << "orvik_peer: " << why << "\n";
    return 2;
  }
  // The request is typed as UTF-8 and read by the agent as Windows-1252; an escape \xHH is the
  // byte HH as it is sent.
  if (!ConvertUtf8ToWindows1252(text, "request", CombiningMarks::kCompose)) return 2;
  request.text = Unescape(text);
  if (!ConvertPasswordToStoredText(request.password)) return 2;

  PassiveClient client;
  std::string error;
  if (!client.Connect(port, host, bind, &error) || !client.Send(request)) {
    std::cout << "no reply: " << (error.empty() ? "send failed" : error) << std::endl;
    return 1;
  }
  auto reply = client.ReadReply(timeoutMs, &error);
  if (!reply) {
    std::cout << "no reply: " << error << std::endl;
    return 1;
  }
  std::cout << "reply " << EscapeWindows1252(*reply) << std::endl;
  if (!hold) return 0;

  std::thread reader([&client] {
    for (;;) {
      std::string err;
      auto frame = client.ReadReply(1000, &err);
      if (frame) {
        std::cout << "recv " << EscapeWindows1252(*frame) << std::endl;
      } else if (err != "time-out") {
        std::cout << "closed" << std::endl;
        return;
      }
    }
  });
  int rc = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!ConvertUtf8ToWindows1252(line, "line", CombiningMarks::kCompose)) {
      rc = 2;
      break;
    }
    if (!client.SendFrame(Unescape(line))) break;
  }
  client.Shutdown();
  reader.join();
  client.Close();
  return rc;
}

}  // namespace orvik::peer
