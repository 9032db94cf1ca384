// A scripted HTTPS server on 127.0.0.1 (OpenSSL, throwaway self-signed certificate unless another
// is given): serves one connection after another, records each request (and which certificate
// the connection was shown) and answers what the script returns for it. The certificate can be
// changed between connections, also by the script while it answers. Like an old appliance, the
// server takes keys and signatures of any strength (security level 0). Needs OpenSSL::SSL at
// link time (the test peer library brings it).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.h"
#include "support/tcp_script.h"
#include "support/tls_fixture.h"

namespace orvik::test {

class HttpsScript {
 public:
  struct Answer {
    std::string body;
    int status = 200;
    bool silent = false;       // read the request, answer nothing, wait for the client to leave
    std::string headers = {};  // further header lines, each ended by CR LF ("Location: ...\r\n")
    // The whole answer as it goes on the wire, in place of the one made of the fields above;
    // the connection then stays open until the client leaves (a minute at most).
    std::string raw = {};
  };
  using Script = std::function<Answer(const std::string& requestBody)>;

  // A request as received: the certificate generation shown (0 for the first, one more after
  // each UseCertificate) and the whole text, head and body.
  struct Request {
    int generation;
    std::string text;
  };

  explicit HttpsScript(Script script, const std::string& certFile = "",
                       const std::string& keyFile = "")
      : script_(std::move(script)) {
    std::string cert = certFile, key = keyFile;
    if (cert.empty() && !MakeSelfSignedCert(dir_, "/CN=controller.test", 30, cert, key, &error_))
      return;
    if (!UseCertificate(cert, key)) return;
    generation_ = 0;
    if (listener_.Port() == 0) {
      error_ = "cannot listen";
      return;
    }
    port_ = listener_.Port();
    thread_ = std::thread([this] { Loop(); });
  }
  ~HttpsScript() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (SSL_CTX* ctx : contexts_) SSL_CTX_free(ctx);
  }

  // The certificate shown to the connections that follow; false with Error() when it does not
  // load.
  bool UseCertificate(const std::string& cert, const std::string& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx) SSL_CTX_set_security_level(ctx, 0);
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      error_ = "cannot load the certificate";
      return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    contexts_.push_back(ctx);
    ++generation_;
    return true;
  }
  HttpsScript(const HttpsScript&) = delete;
  HttpsScript& operator=(const HttpsScript&) = delete;

  bool Ok() const { return port_ > 0; }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }
  // The bodies received so far, oldest first.
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> bodies;
    for (const Request& r : requests_) bodies.push_back(r.text.substr(r.text.find("\r\n\r\n") + 4));
    return bodies;
  }
  // The requests received so far, oldest first.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  // Reads the request head and its Content-Length body; false when the client left first.
  bool ReadRequest(SSL* ssl, std::string& request) {
    std::string data;
    char buf[16384];
    size_t need = std::string::npos;
    for (int idle = 0; idle < 200 && !stop_;) {  // bounded: 200 polls of 50 ms without data
      size_t head = data.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        need = head + 4;
        std::string lower = data.substr(0, head);
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) {
          // The client's length is checked before it is used: digits, and at most 64 MiB.
          const size_t from = std::min(lower.find_first_not_of(" \t", cl + 15), lower.size());
          size_t length = 0;
          const auto parsed =
              std::from_chars(lower.data() + from, lower.data() + lower.size(), length);
          if (parsed.ec != std::errc() || length > (size_t{64} << 20)) return false;
          need += length;
        }
      }
      if (need != std::string::npos && data.size() >= need) {
        request = data;
        return true;
      }
      if (SSL_pending(ssl) == 0 && !ReadableWithin(SSL_get_fd(ssl), 50)) {
        ++idle;
        continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  static void Write(SSL* ssl, const std::string& out) {
    size_t sent = 0;
    while (sent < out.size()) {
      int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  void Serve(int c) {
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int generation = 0;
    SSL* ssl = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      ssl = SSL_new(contexts_.back());
      generation = generation_;
    }
    SSL_set_fd(ssl, c);
    std::string request;
    if (SSL_accept(ssl) == 1 && ReadRequest(ssl, request)) {
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back({generation, request});
      }
      Answer a = script_(request.substr(request.find("\r\n\r\n") + 4));
      if (!a.raw.empty()) Write(ssl, a.raw);
      if (a.silent || !a.raw.empty()) {
        char buf[256];
        for (int i = 0; i < 1200 && !stop_; ++i) {  // at most a minute
          if (ReadableWithin(c, 50) && SSL_read(ssl, buf, sizeof buf) <= 0) break;
        }
      } else {
        std::string out =
            "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Error") +
            "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(a.body.size()) +
            "\r\nConnection: close\r\n" + a.headers + "\r\n" + a.body;
        Write(ssl, out);
        SSL_shutdown(ssl);
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(c);
  }
  void Loop() {
    while (!stop_) {
      const int c = listener_.Accept(50);
      if (c >= 0) Serve(c);
    }
  }

  Script script_;
  TempDir dir_{"orvik-https"};
  std::vector<SSL_CTX*> contexts_;  // the last one serves; all freed at the end
  int generation_ = 0;
  LoopbackListener listener_;
  uint16_t port_ = 0;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace orvik::test
