#include "checks/net/tls_trust.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/vr_basic.h"
#include "common/zt_str.h"
#include "core/agent_log.h"
#include "core/iplib.h"
#include "core/ssl_openssl.h"

namespace orvik {

namespace {

std::mutex& PinLock() {
  static std::mutex lock;
  return lock;
}

std::string& PinFileOverride() {
  static std::string path;
  return path;
}

// Reads the pin of key from the file; "" when none. Lines are "host:port sha256hex".
std::string ReadPin(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto blank = line.rfind(' ');
    if (blank != std::string::npos && line.compare(0, blank, key) == 0 && blank == key.size()) {
      return line.substr(blank + 1);
    }
  }
  return {};
}

// Appends a pin, writing the whole file anew beside the old one and renaming it into place.
bool AddPin(const std::string& file, const std::string& key, const std::string& digest) {
  std::string old;
  {
    std::ifstream in(file);
    std::ostringstream all;
    all << in.rdbuf();
    old = all.str();
  }
  if (!old.empty() && old.back() != '\n') old += '\n';
  std::string temp = file + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << old << key << ' ' << digest << '\n';
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

}  // namespace

void PrepareTrustCheck(TCustomSSL& settings) {
  settings.SetVerifyCert(false);
  settings.SetCheckPeer(true);
  // A bare settings object has no cipher list; without one only TLS 1.3 could be agreed.
  if (settings.Ciphers().empty()) settings.SetCiphers("DEFAULT");
}

std::string TlsPinFile() {
  std::lock_guard<std::mutex> guard(PinLock());
  if (!PinFileOverride().empty()) return PinFileOverride();
  const std::string& folder = DataFolder().empty() ? ProgramFolder() : DataFolder();
  return folder + "tlspins.txt";
}

void SetTlsPinFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(PinLock());
  PinFileOverride() = path;
}

bool ServerTrusted(TSyncSocket& socket, const std::string& host, uint16_t port, bool allowPinned,
                   std::string& error) {
  TCustomSSL* ssl = socket.SSL();
  if (!ssl || !socket.SSLEnabled()) {
    error = "No TLS connection to " + host;
    return false;
  }
  if (ssl->GetVerifyCert() == 0) return true;
  if (!allowPinned) {
    error = "Certificate of " + host + " is not trusted (verify result " +
            std::to_string(ssl->GetVerifyCert()) + ")";
    return false;
  }
  return CertificatePinned(ssl->GetPeerSha256(), host, port, error);
}

bool CertificatePinned(const std::string& sha256, const std::string& host, uint16_t port,
                       std::string& error) {
  std::string digest = LocaleLower(BytesToHex(sha256));
  if (digest.empty()) {
    error = "Certificate of " + host + " cannot be read";
    return false;
  }
  std::string file = TlsPinFile();
  std::string key = host + ":" + std::to_string(port);
  std::lock_guard<std::mutex> guard(PinLock());
  std::string pinned = ReadPin(file, key);
  if (pinned.empty()) {
    if (AddPin(file, key, digest)) return true;
    error = "Cannot pin the certificate of " + key + " in " + file;
    return false;
  }
  if (pinned == digest) return true;
  error = "Certificate of " + key + " differs from the one pinned in " + file;
  return false;
}

TTlsProbe ProbeTlsServer(const std::string& host, uint16_t port, int timeoutMs,
                         std::string& error) {
  if (!UseOpenSslTlsProvider(error)) return TTlsProbe::Untrusted;
  try {
    TSyncSocket socket(TSyncSocket::kSockStream, false);
    socket.Connect(host, port, kFamilyAny, timeoutMs);
    TCustomSSL settings(kNoSocketHandle);
    PrepareTrustCheck(settings);
    socket.EnableSSL(LT_all, host, settings);
    const bool verified = socket.SSL() && socket.SSL()->GetVerifyCert() == 0;
    const bool trusted = ServerTrusted(socket, host, port, true, error);
    socket.Disconnect();
    if (!trusted) return TTlsProbe::Untrusted;
    return verified ? TTlsProbe::Verified : TTlsProbe::Pinned;
  } catch (const std::exception& e) {
    error = e.what();
    return TTlsProbe::Untrusted;
  }
}

}  // namespace orvik
