#include "tls_fixture.h"

#include <sys/socket.h>

namespace orvik::test {

bool MakeSelfSignedCert(const TempDir& dir, const std::string& subject, int days,
                        std::string& certPath, std::string& keyPath, std::string* error) {
  certPath = dir.File("cert.pem");
  keyPath = dir.File("key.pem");
  std::string out;
  int st = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       keyPath, "-out", certPath, "-days", std::to_string(days), "-subj", subject},
                      milliseconds(60000), &out);
  if (st != 0) {
    if (error) *error = "openssl req failed: " + out;
    return false;
  }
  return true;
}

bool TlsServer::Start(const TlsServerOptions& options) {
  if (!MakeSelfSignedCert(dir_, options.Subject, options.Days, cert_, key_, &error_)) {
    return false;
  }
  // A port taken by someone else between the pick and the bind makes s_server exit: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort(SOCK_STREAM, options.IPv6);
    host_ = options.IPv6 ? "::1" : "127.0.0.1";
    std::string accept =
        options.IPv6 ? "[::1]:" + std::to_string(port_) : "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", accept,
                                     "-cert",   cert_,      "-key",    key_};
    argv.insert(argv.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
    if (!proc_.Start(argv)) {
      error_ = proc_.Error();
      return false;
    }
    if (proc_.WaitForOutput("ACCEPT", milliseconds(10000))) return true;
    error_ = "s_server did not start: " + proc_.Output();
    proc_.Stop();
  }
  return false;
}

std::string TlsServer::CertField(const std::vector<std::string>& options) const {
  std::vector<std::string> argv = {"openssl", "x509", "-noout", "-in", cert_};
  argv.insert(argv.end(), options.begin(), options.end());
  std::string out;
  RunProgram(argv, milliseconds(20000), &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace orvik::test
