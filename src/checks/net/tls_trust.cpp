#include "checks/net/tls_trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/server_vocabulary.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/ssl_openssl.h"
#include "core/sync_socket.h"
#include "platform/curl_lib.h"
#include "platform/openssl_lib.h"
#include "platform/os_files.h"

namespace orvik {

namespace ossl = platform::ossl;
using namespace platform::curl_lib;

namespace {

// A pin file larger than this is taken for damaged (about 100,000 pins).
constexpr off_t kPinFileLimit = 16 << 20;

std::mutex& PinLock() {
  static std::mutex lock;
  return lock;
}

std::string& PinFileOverride() {
  static std::string path;
  return path;
}

std::string& ExtraAuthorities() {
  static std::string path;
  return path;
}

// The whole pin file, "" when there is none yet. False with error (naming the file and the
// reason) when it cannot be read.
bool ReadPinFile(const std::string& file, std::string& text, std::string& error) {
  text.clear();
  const std::string tooLarge = "larger than " + std::to_string(kPinFileLimit >> 20) + " MiB";
  std::string why;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0) {
    if (errno == ENOENT) return true;
    why = std::strerror(errno);
  } else if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_size > kPinFileLimit) {
    why = tooLarge;
  } else {
    // One byte more than the file's size shows a file that grew past the limit meanwhile.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0) {
        why = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (why.empty() && got > static_cast<size_t>(kPinFileLimit)) why = tooLarge;
  }
  if (fd >= 0) close(fd);
  if (why.empty()) return true;
  error = "Cannot read the pin file " + file + ": " + why;
  text.clear();
  return false;
}

bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The pin of key in the file's text ("" when none). Lines are "host:port sha256hex"; a line of
// any other form makes the whole file damaged.
bool FindPin(const std::string& file, const std::string& text, const std::string& key,
             std::string& pin, std::string& error) {
  pin.clear();
  size_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos || blank == 0 || line.find(':') > blank ||
        !IsHexDigest(line.substr(blank + 1))) {
      error = "The pin file " + file + " is damaged (line " + std::to_string(number) + ")";
      return false;
    }
    if (pin.empty() && line.substr(0, blank) == key) pin = line.substr(blank + 1);
  }
  return true;
}

// Writes text to a fresh file beside file (never through a link) and renames it into place.
bool ReplacePinFile(const std::string& file, const std::string& text, std::string& error) {
  std::string why;
  if (platform::WriteFileReplacing(file, text, why)) return true;
  error = "Cannot pin the certificate in " + file + ": " + why;
  return false;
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

void SetTlsExtraAuthorities(const std::string& pemFile) {
  std::lock_guard<std::mutex> guard(PinLock());
  ExtraAuthorities() = pemFile;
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

namespace {

bool PinnedUnlogged(const std::string& sha256, const std::string& host, uint16_t port,
                    std::string& error) {
  std::string digest = LocaleLower(BytesToHex(sha256));
  if (digest.size() != 64) {
    error = "Certificate of " + host + " cannot be read";
    return false;
  }
  std::string file = TlsPinFile();
  std::string key = host + ":" + std::to_string(port);
  std::lock_guard<std::mutex> guard(PinLock());
  std::string text, pinned;
  if (!ReadPinFile(file, text, error) || !FindPin(file, text, key, pinned, error)) return false;
  if (pinned.empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return ReplacePinFile(file, text + key + ' ' + digest + '\n', error);
  }
  if (pinned == digest) return true;
  error = "Certificate of " + key + " differs from the one pinned in " + file;
  return false;
}

}  // namespace

bool CertificatePinned(const std::string& sha256, const std::string& host, uint16_t port,
                       std::string& error) {
  if (PinnedUnlogged(sha256, host, port, error)) return true;
  // Some checks have no text line in their reply (the URL test): the log tells why the
  // credentials stayed here. Collapsed, so that a check that runs every minute adds one line.
  WriteAgentLogCollapsed(
      "Certificates",
      "Credentials for " + host + ":" + std::to_string(port) + " not sent: " + error, 0);
  return false;
}

// ---------------------------------------------------------------------------------------------
// The rule inside libcurl's handshakes.

namespace {

TTlsRefusal KindOf(int verifyError) {
  switch (verifyError) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    // Keys and signature digests too weak for the security level (a 1024-bit RSA key, a SHA-1
    // signature), as older controllers and cards have them: the authority vouches for too
    // little, so the authority's flag accepts them (and the pin still guards credentials).
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return TTlsRefusal::Authority;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TTlsRefusal::Date;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TTlsRefusal::Name;
    default:
      return TTlsRefusal::Other;
  }
}

bool Ignored(const TCurlTrust& t, TTlsRefusal kind) {
  return (kind == TTlsRefusal::Authority && t.IgnoreAuthority) ||
         (kind == TTlsRefusal::Name && t.IgnoreName) || (kind == TTlsRefusal::Date && t.IgnoreDate);
}

// The SSL_CTX slot that leads from a handshake back to its rule.
int TrustSlot() {
  static const int slot = ossl::CRYPTO_get_ex_new_index(ossl::kCryptoExIndexSslCtx, 0, nullptr);
  return slot;
}

// The host (without brackets) and port the connection under way is for.
bool ConnectionTarget(const TCurlTrust& t, std::string& host, uint16_t& port) {
  if (!t.PinHost.empty()) {
    host = t.PinHost;
    port = t.PinPort;
    return true;
  }
  char* url = nullptr;
  if (curl_easy_getinfo(static_cast<CURL*>(t.Handle), CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
      url == nullptr) {
    return false;
  }
  struct TUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, TUrlFree> u(curl_url());
  char* h = nullptr;
  char* p = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &h, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(h);
    return false;
  }
  host = h;
  const long number = std::strtol(p, nullptr, 10);
  curl_free(h);
  curl_free(p);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (number <= 0 || number > 65535) return false;
  port = static_cast<uint16_t>(number);
  return true;
}

bool NameMatches(X509* leaf, const std::string& host) {
  in6_addr any{};
  const bool address =
      inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
  if (address) return ossl::X509_check_ip_asc(leaf, host.c_str(), 0) == 1;
  return ossl::X509_check_host(leaf, host.c_str(), host.size(), 0, nullptr) == 1;
}

int Refuse(TCurlTrust& t, TTlsRefusal kind, std::string text) {
  if (t.Refusal == TTlsRefusal::None) {
    t.Refusal = kind;
    t.RefusalText = std::move(text);
  }
  return 0;
}

// OpenSSL's verify callback: called for each error found in the chain (ok 0) and once per
// certificate that has been checked (ok 1), the server's own certificate last.
int VerifyStep(int ok, X509_STORE_CTX* store) {
  const int index = ossl::SSL_get_ex_data_X509_STORE_CTX_idx();
  auto* ssl =
      index < 0 ? nullptr : static_cast<SSL*>(ossl::X509_STORE_CTX_get_ex_data(store, index));
  SSL_CTX* ctx = ssl ? ossl::SSL_get_SSL_CTX(ssl) : nullptr;
  auto* t = ctx && TrustSlot() >= 0
                ? static_cast<TCurlTrust*>(ossl::SSL_CTX_get_ex_data(ctx, TrustSlot()))
                : nullptr;
  if (!t) return 0;  // no rule to judge by: refuse
  if (t->Refusal != TTlsRefusal::None) return 0;
  // A certificate of the chain above the server's that passed needs nothing more: the target
  // (parsed from the URL) is only worked out for an error and for the server's own certificate.
  if (ok && ossl::X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  std::string host;
  uint16_t port = 0;
  if (!ConnectionTarget(*t, host, port)) {
    return Refuse(*t, TTlsRefusal::Other, "The server of the request cannot be determined");
  }
  const std::string key = host + ":" + std::to_string(port);
  if (!ok) {
    const int error = ossl::X509_STORE_CTX_get_error(store);
    const TTlsRefusal kind = KindOf(error);
    if (!Ignored(*t, kind)) {
      return Refuse(*t, kind,
                    "Certificate of " + key +
                        " is not trusted: " + ossl::X509_verify_cert_error_string(error));
    }
    t->Unverified = true;
    ossl::X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509* leaf = ossl::X509_STORE_CTX_get_current_cert(store);
  if (!leaf) return Refuse(*t, TTlsRefusal::Other, "Certificate of " + host + " cannot be read");
  if (!NameMatches(leaf, host)) {
    if (!t->IgnoreName) {
      return Refuse(*t, TTlsRefusal::Name,
                    "Certificate of " + key + " is not trusted: it is not issued to " + host);
    }
    t->Unverified = true;
  }
  if (t->Unverified && t->PinUnverified) {
    std::string digest(32, '\0');
    unsigned length = 0;
    const EVP_MD* sha256 = ossl::EVP_get_digestbyname("SHA256");
    if (!sha256 ||
        ossl::X509_digest(leaf, sha256, reinterpret_cast<unsigned char*>(digest.data()), &length) !=
            1 ||
        length != digest.size()) {
      digest.clear();
    }
    // Further handshakes of the request with the same server and certificate (FTP data
    // connections, redirects) take the verdict already given instead of reading the file again.
    std::string accepted = key + ' ' + digest;
    if (digest.empty() || accepted != t->PinAccepted) {
      std::string error;
      if (!CertificatePinned(digest, host, port, error)) {
        return Refuse(*t, TTlsRefusal::Pin, error);
      }
      t->PinAccepted = std::move(accepted);
    }
  }
  t->Checked = true;
  return 1;
}

CURLcode OnSslContext(CURL*, void* sslContext, void* user) {
  auto* t = static_cast<TCurlTrust*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  t->Unverified = false;  // a new connection
  if (TrustSlot() < 0 || ossl::SSL_CTX_set_ex_data(ctx, TrustSlot(), t) != 1) {
    Refuse(*t, TTlsRefusal::Other, "The certificate rule cannot be installed");
    return CURLE_SSL_CERTPROBLEM;
  }
  ossl::SSL_CTX_set_verify(ctx, ossl::kSslVerifyPeer, &VerifyStep);
  std::string extra;
  {
    std::lock_guard<std::mutex> guard(PinLock());
    extra = ExtraAuthorities();
  }
  if (!extra.empty()) ossl::SSL_CTX_load_verify_locations(ctx, extra.c_str(), nullptr);
  return CURLE_OK;
}

// Before each request: a TLS connection must have passed the rule (a resumed session passed it
// on the handshake that made the session).
int BeforeRequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<TCurlTrust*>(user);
  if (t->Refusal != TTlsRefusal::None) return CURL_PREREQFUNC_ABORT;
  char* url = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(t->Handle), CURLINFO_EFFECTIVE_URL, &url);
  const std::string scheme = LocaleLower(std::string_view(url ? url : "").substr(0, 6));
  if ((scheme == "https:" || scheme == "ftps:/") && !t->Checked) {
    Refuse(*t, TTlsRefusal::Other, "The server's certificate was not checked");
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

bool InstallCurlTrust(void* curlHandle, TCurlTrust& trust, std::string& error) {
  if (!UseOpenSslTlsProvider(error)) return false;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !info->ssl_version || std::strncmp(info->ssl_version, "OpenSSL", 7) != 0) {
    error = "libcurl does not use OpenSSL: certificates cannot be checked";
    return false;
  }
  if (TrustSlot() < 0) {
    error = "The certificate rule cannot be installed";
    return false;
  }
  auto* c = static_cast<CURL*>(curlHandle);
  trust.Handle = c;
  const bool ok = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &trust) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  // The name is checked by the rule, so that its own flag can accept a mismatch.
                  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &BeforeRequest) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_PREREQDATA, &trust) == CURLE_OK;
  if (!ok) error = "The certificate rule cannot be installed";
  return ok;
}

}  // namespace orvik
