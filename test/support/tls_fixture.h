// A TLS server on loopback for tests: a throwaway self-signed certificate made with
// `openssl req` and `openssl s_server` serving it, stopped by process id.
#pragma once

#include <string>
#include <vector>

#include "proc.h"

namespace orvik::test {

// Makes a self-signed certificate and its unencrypted RSA key in dir. False with *error set
// when openssl fails.
bool MakeSelfSignedCert(const TempDir& dir, const std::string& subject, int days,
                        std::string& certPath, std::string& keyPath, std::string* error);

struct TlsServerOptions {
  std::string Subject = "/C=US/O=Example/CN=host1";
  int Days = 30;
  bool IPv6 = false;                   // listen on ::1 instead of 127.0.0.1
  std::vector<std::string> ExtraArgs;  // further s_server options
};

// `openssl s_server` on a free loopback port. What a client sends appears in Process()'s
// output; what is written to Process()'s input goes to the client.
class TlsServer {
 public:
  TlsServer() = default;
  // Makes the certificate, starts the server and waits until it accepts; false with Error().
  bool Start(const TlsServerOptions& options = {});
  void Stop() { proc_.Stop(); }

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  const std::string& CertPath() const { return cert_; }
  const std::string& KeyPath() const { return key_; }
  const std::string& Error() const { return error_; }
  ChildProcess& Process() { return proc_; }
  // The certificate's text as `openssl x509 -noout` prints the given option (-subject,
  // -issuer, -enddate, -fingerprint -md5, ...).
  std::string CertField(const std::vector<std::string>& options) const;

 private:
  TempDir dir_{"orvik-tls"};
  ChildProcess proc_;
  int port_ = -1;
  std::string host_;
  std::string cert_;
  std::string key_;
  std::string error_;
};

}  // namespace orvik::test
