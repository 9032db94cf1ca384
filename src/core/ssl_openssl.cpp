#include "core/ssl_openssl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/text.h"
#include "platform/openssl_lib.h"

namespace orvik {

namespace ossl = platform::ossl;

namespace {

using Clock = std::chrono::steady_clock;

// Keeps SIGPIPE from ending the process while the library writes to a socket whose peer has
// gone: the signal is blocked for the calling thread and a SIGPIPE raised meanwhile is taken
// off before the mask is restored. The write itself then fails with EPIPE.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_) == 0;
  }
  ~SigPipeGuard() {
    if (!blocked_) return;
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

// The peer's certificate with its reference, freed on scope exit.
class PeerCert {
 public:
  explicit PeerCert(SSL* ssl) : cert_(ssl ? ossl::SSL_get_peer_certificate(ssl) : nullptr) {}
  ~PeerCert() {
    if (cert_) ossl::X509_free(cert_);
  }
  PeerCert(const PeerCert&) = delete;
  PeerCert& operator=(const PeerCert&) = delete;
  X509* get() const { return cert_; }

 private:
  X509* cert_;
};

std::string ReadMemBio(BIO* bio) {
  std::string out;
  size_t pending = ossl::BIO_ctrl_pending(bio);
  if (pending == 0 || pending > (64u << 20)) return out;
  out.resize(pending);
  int n = ossl::BIO_read(bio, out.data(), static_cast<int>(pending));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::unique_ptr<TCustomSSL> CreateOpenSsl(int socket) {
  return std::make_unique<TSSLOpenSSL>(socket);
}

const TSSLProviderClass kOpenSslClass{"TSSLOpenSSL", &CreateOpenSsl};

}  // namespace

TSSLOpenSSL::TSSLOpenSSL(int socket) : TCustomSSL(socket) { FCiphers = "DEFAULT"; }

TSSLOpenSSL::~TSSLOpenSSL() { ReleaseContext(); }

const TSSLProviderClass& TSSLOpenSSL::Class() { return kOpenSslClass; }

std::string TSSLOpenSSL::LibVersion() { return ossl::SSLeay_version(0); }

std::string TSSLOpenSSL::LibName() { return "ssl_openssl"; }

bool TSSLOpenSSL::CheckLibraryError() {
  FLastErrorDesc.clear();
  unsigned long code = ossl::ERR_get_error();
  FLastError = static_cast<int>(code);
  ossl::ERR_clear_error();
  if (code == 0) return true;
  FLastErrorDesc = ossl::ERR_error_string_n(code, 256);
  return false;
}

int TSSLOpenSSL::KeyPasswordCallback(char* buf, int size, int, void* userdata) {
  auto* self = static_cast<TSSLOpenSSL*>(userdata);
  if (!self || !buf || size <= 0) return 0;
  const std::string& pw = self->FKeyPassword;
  int n = std::min(static_cast<int>(pw.size()), size - 1);
  std::memcpy(buf, pw.data(), static_cast<size_t>(n));
  buf[n] = '\0';
  return n;
}

bool TSSLOpenSSL::CreateContext(bool /*server*/) {
  FLastError = 0;
  FLastErrorDesc.clear();
  Fctx = nullptr;
  switch (FSSLType) {
    case LT_all:
      Fctx = ossl::SSL_CTX_new(ossl::TLS_method());
      if (!Fctx) Fctx = ossl::SSL_CTX_new(ossl::SSLv23_method());
      break;
    case LT_SSLv2:
      Fctx = ossl::SSL_CTX_new(ossl::SSLv2_method());
      break;
    case LT_SSLv3:
      Fctx = ossl::SSL_CTX_new(ossl::SSLv3_method());
      break;
    case LT_TLSv1:
      Fctx = ossl::SSL_CTX_new(ossl::TLSv1_method());
      break;
    default:
      return false;
  }
  if (!Fctx) {
    CheckLibraryError();
    return false;
  }
  // The library's default security level refuses the signatures that TLS 1.0 and SSL 3 use;
  // a caller that names one of those protocols gets it with the default cipher list.
  std::string ciphers = FCiphers;
  if ((FSSLType == LT_TLSv1 || FSSLType == LT_SSLv3) && ciphers == "DEFAULT") {
    ciphers = "DEFAULT@SECLEVEL=0";
  }
  ossl::SSL_CTX_set_cipher_list(Fctx, ciphers.c_str());
  ossl::SSL_CTX_set_verify(Fctx, FVerifyCert ? ossl::kSslVerifyPeer : ossl::kSslVerifyNone,
                           nullptr);
  ossl::SSL_CTX_set_default_passwd_cb(Fctx, &TSSLOpenSSL::KeyPasswordCallback);
  ossl::SSL_CTX_set_default_passwd_cb_userdata(Fctx, this);
  // A verifying client without its own authorities trusts the system's.
  if ((FVerifyCert || FCheckPeer) && FCertCAFile.empty()) {
    ossl::SSL_CTX_set_default_verify_paths(Fctx);
  }
  if (!LoadKeyMaterial()) return false;
  FSsl = ossl::SSL_new(Fctx);
  if (!FSsl) {
    CheckLibraryError();
    return false;
  }
  return true;
}

bool TSSLOpenSSL::ReleaseContext() {
  if (FSsl) {
    ossl::SSL_free(FSsl);
    FSsl = nullptr;
  }
  if (Fctx) {
    ossl::SSL_CTX_free(Fctx);
    Fctx = nullptr;
    platform::SslClearThreadErrors(0);
  }
  FSSLEnabled = false;
  return true;
}

bool TSSLOpenSSL::ResetContext(bool server) {
  ReleaseContext();
  bool ok = CreateContext(server);
  if (!ok) ReleaseContext();
  return ok;
}

bool TSSLOpenSSL::LoadKeyMaterial() {
  if (!Fctx) return false;
  if (!FCertificateFile.empty()) {
    const char* f = FCertificateFile.c_str();
    if (ossl::SSL_CTX_use_certificate_chain_file(Fctx, f) != 1 &&
        ossl::SSL_CTX_use_certificate_file(Fctx, f, ossl::kSslFiletypePem) != 1 &&
        ossl::SSL_CTX_use_certificate_file(Fctx, f, ossl::kSslFiletypeAsn1) != 1) {
      CheckLibraryError();
      return false;
    }
  }
  if (!FCertificate.empty()) {
    if (ossl::SSL_CTX_use_certificate_ASN1(
            Fctx, static_cast<int>(FCertificate.size()),
            reinterpret_cast<const unsigned char*>(FCertificate.data())) != 1) {
      CheckLibraryError();
      return false;
    }
  }
  CheckLibraryError();
  if (!FPrivateKeyFile.empty()) {
    const char* f = FPrivateKeyFile.c_str();
    if (ossl::SSL_CTX_use_RSAPrivateKey_file(Fctx, f, ossl::kSslFiletypePem) != 1 &&
        ossl::SSL_CTX_use_RSAPrivateKey_file(Fctx, f, ossl::kSslFiletypeAsn1) != 1) {
      CheckLibraryError();
      return false;
    }
  }
  if (!FPrivateKey.empty()) {
    if (ossl::SSL_CTX_use_PrivateKey_ASN1(
            ossl::kEvpPkeyRsa, Fctx, reinterpret_cast<const unsigned char*>(FPrivateKey.data()),
            static_cast<long>(FPrivateKey.size())) != 1) {
      CheckLibraryError();
      return false;
    }
  }
  CheckLibraryError();
  if (!FCertCAFile.empty()) {
    if (ossl::SSL_CTX_load_verify_locations(Fctx, FCertCAFile.c_str(), nullptr) != 1) {
      CheckLibraryError();
      return false;
    }
  }
  if (!FPFXfile.empty()) {
    std::ifstream in(FPFXfile, std::ios::binary);
    if (!in) {
      FLastError = -1;
      FLastErrorDesc = "Cannot open " + FPFXfile;
      return false;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!LoadPkcs12(bytes)) return false;
  }
  if (!FPFX.empty() && !LoadPkcs12(FPFX)) return false;
  CheckLibraryError();
  return true;
}

bool TSSLOpenSSL::LoadPkcs12(const std::string& bytes) {
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (!bio) {
    CheckLibraryError();
    return false;
  }
  bool ok = false;
  ossl::BIO_write(bio, bytes.data(), static_cast<int>(bytes.size()));
  ossl::PKCS12* p12 = ossl::d2i_PKCS12_bio(bio, nullptr);
  if (p12) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (ossl::PKCS12_parse(p12, FKeyPassword.c_str(), &key, &cert, nullptr) > 0) {
      ok = ossl::SSL_CTX_use_certificate(Fctx, cert) > 0 &&
           ossl::SSL_CTX_use_PrivateKey(Fctx, key) > 0;
    }
    // The context holds its own references to what it took.
    if (cert) ossl::X509_free(cert);
    if (key) ossl::EVP_PKEY_free(key);
    ossl::PKCS12_free(p12);
  }
  ossl::BIO_free_all(bio);
  if (!ok) CheckLibraryError();
  return ok;
}

void TSSLOpenSSL::ApplySocketTimeout(int ms) {
  if (FSocket < 0 || ms == FAppliedTimeout) return;
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  FAppliedTimeout = ms;
}

template <typename Op>
int TSSLOpenSSL::RunWithRetry(Op op, int* sslError) {
  const auto start = Clock::now();
  auto left = [&]() -> int {
    if (FIoTimeout <= 0) return 0;
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return used >= FIoTimeout ? -1 : static_cast<int>(FIoTimeout - used);
  };
  SigPipeGuard guard;
  for (;;) {
    int wait = left();
    if (wait < 0) {
      // Out of time while the library still waits for the peer.
      if (*sslError == ossl::kSslErrorNone) *sslError = ossl::kSslErrorWantRead;
      return -1;
    }
    // A blocking socket returns from a receive or send that waits too long, so a peer that
    // stops in the middle of a record cannot hold the call.
    ApplySocketTimeout(wait);
    ossl::ERR_clear_error();
    int n = op();
    int e = ossl::SSL_get_error(FSsl, n);
    *sslError = n > 0 ? 0 : e;
    if (n > 0 || (e != ossl::kSslErrorWantRead && e != ossl::kSslErrorWantWrite)) return n;
    wait = left();
    if (wait < 0) return n;
    pollfd p{FSocket, static_cast<short>(e == ossl::kSslErrorWantRead ? POLLIN : POLLOUT), 0};
    int r;
    do {
      r = poll(&p, 1, wait == 0 ? -1 : wait);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return n;
  }
}

bool TSSLOpenSSL::Connect() {
  if (FSocket == kNoSocketHandle) return false;
  if (!ResetContext(false)) return false;
  if (ossl::SSL_set_fd(FSsl, FSocket) <= 0) {
    CheckLibraryError();
    return false;
  }
  if (!FTLS_HostName.empty()) {
    ossl::SSL_ctrl(FSsl, ossl::kSslCtrlSetTlsextHostname, ossl::kTlsextNametypeHostName,
                   const_cast<char*>(FTLS_HostName.c_str()));
    // A verifying client also holds the certificate to the name it asked for.
    if (FVerifyCert || FCheckPeer) ossl::SSL_set1_host(FSsl, FTLS_HostName.c_str());
  }
  int e = 0;
  int r = RunWithRetry([this] { return ossl::SSL_connect(FSsl); }, &e);
  if (r <= 0) {
    CheckLibraryError();
    return false;
  }
  if (FVerifyCert && GetVerifyCert() != 0) return false;
  FSSLEnabled = true;
  return true;
}

bool TSSLOpenSSL::Accept() {
  if (FSocket == kNoSocketHandle) return false;
  if (!ResetContext(true)) return false;
  int e = 0;
  if (ossl::SSL_set_fd(FSsl, FSocket) > 0 &&
      RunWithRetry([this] { return ossl::SSL_accept(FSsl); }, &e) > 0) {
    FSSLEnabled = true;
    return true;
  }
  CheckLibraryError();
  return false;
}

bool TSSLOpenSSL::Shutdown() {
  if (FSsl) {
    SigPipeGuard guard;
    ApplySocketTimeout(FIoTimeout);
    ossl::SSL_shutdown(FSsl);
  }
  ReleaseContext();
  return true;
}

bool TSSLOpenSSL::BiShutdown() {
  if (FSsl) {
    SigPipeGuard guard;
    ApplySocketTimeout(FIoTimeout);
    if (ossl::SSL_shutdown(FSsl) == 0) {
      ::shutdown(FSocket, SHUT_WR);
      ossl::SSL_shutdown(FSsl);
    }
  }
  ReleaseContext();
  return true;
}

template <typename Op>
int TSSLOpenSSL::Transfer(Op op) {
  FLastError = 0;
  FLastErrorDesc.clear();
  if (!FSsl) {
    FLastError = ossl::kSslErrorSsl;
    return -1;
  }
  int e = 0;
  int n = RunWithRetry(op, &e);
  if (e == ossl::kSslErrorNone) return n;
  if (e == ossl::kSslErrorZeroReturn) return 0;
  FLastError = e;
  return n;
}

int TSSLOpenSSL::SendBuffer(const void* buffer, int length) {
  return Transfer([&] { return ossl::SSL_write(FSsl, buffer, length); });
}

int TSSLOpenSSL::RecvBuffer(void* buffer, int length) {
  return Transfer([&] { return ossl::SSL_read(FSsl, buffer, length); });
}

int TSSLOpenSSL::WaitingData() { return FSsl ? ossl::SSL_pending(FSsl) : 0; }

std::string TSSLOpenSSL::GetSSLVersion() {
  return FSsl ? ossl::SSL_get_version(FSsl) : std::string();
}

std::string TSSLOpenSSL::GetPeerSubject() {
  PeerCert cert(FSsl);
  if (!cert.get()) return {};
  return ossl::X509_NAME_oneline(ossl::X509_get_subject_name(cert.get()));
}

std::string TSSLOpenSSL::GetPeerIssuer() {
  PeerCert cert(FSsl);
  if (!cert.get()) return {};
  return ossl::X509_NAME_oneline(ossl::X509_get_issuer_name(cert.get()));
}

std::string TSSLOpenSSL::GetPeerName() {
  std::string s = GetPeerSubject();
  auto cn = s.find("/CN=");
  if (cn != std::string::npos) s = s.substr(cn + 4);
  auto slash = s.find('/');
  if (slash != std::string::npos) s.resize(slash);
  return TrimBlanks(s);
}

namespace {

std::string PeerDigest(SSL* ssl, const char* digestName) {
  PeerCert cert(ssl);
  if (!cert.get()) return {};
  unsigned char md[64];
  unsigned int len = 0;
  const EVP_MD* type = ossl::EVP_get_digestbyname(digestName);
  if (!type || ossl::X509_digest(cert.get(), type, md, &len) != 1 || len > sizeof md) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

std::string TSSLOpenSSL::GetPeerFingerprint() { return PeerDigest(FSsl, "MD5"); }

std::string TSSLOpenSSL::GetPeerSha256() { return PeerDigest(FSsl, "SHA256"); }

std::string TSSLOpenSSL::GetCertInfo() {
  PeerCert cert(FSsl);
  if (!cert.get()) return {};
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (!bio) return {};
  ossl::X509_print(bio, cert.get());
  std::string text = ReadMemBio(bio);
  ossl::BIO_free_all(bio);
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string TSSLOpenSSL::GetPeerNotAfterUTC() {
  PeerCert cert(FSsl);
  return CertNotAfterText(cert.get());
}

std::string TSSLOpenSSL::GetPeerNotBeforeUTC() {
  PeerCert cert(FSsl);
  return CertNotBeforeText(cert.get());
}

std::string TSSLOpenSSL::GetCipherName() {
  if (!FSsl) return {};
  return ossl::SSL_CIPHER_get_name(ossl::SSL_get_current_cipher(FSsl));
}

int TSSLOpenSSL::GetCipherBits() {
  if (!FSsl) return 0;
  int alg = 0;
  return ossl::SSL_CIPHER_get_bits(ossl::SSL_get_current_cipher(FSsl), &alg);
}

int TSSLOpenSSL::GetCipherAlgBits() {
  if (!FSsl) return 0;
  int alg = 0;
  ossl::SSL_CIPHER_get_bits(ossl::SSL_get_current_cipher(FSsl), &alg);
  return alg;
}

int TSSLOpenSSL::GetVerifyCert() {
  if (!FSsl) return 1;
  return static_cast<int>(ossl::SSL_get_verify_result(FSsl));
}

bool TSSLOpenSSL::MakeSelfSignedCertificate(const std::string& host) {
  EVP_PKEY* key = ossl::EVP_PKEY_new();
  X509* cert = ossl::X509_new();
  bool ok = false;
  RSA* rsa = key && cert ? ossl::RSA_generate_key(1024, 65537, nullptr, nullptr) : nullptr;
  if (rsa && ossl::EVP_PKEY_assign(key, ossl::kEvpPkeyRsa, rsa) == 1) {
    ossl::X509_set_version(cert, 2);
    ossl::ASN1_INTEGER_set(ossl::X509_get_serialNumber(cert), 0);
    ASN1_UTCTIME* t = ossl::ASN1_UTCTIME_new();
    if (t) {
      ossl::X509_gmtime_adj(t, -86400);
      ossl::X509_set_notBefore(cert, t);
      ossl::X509_gmtime_adj(t, 5184000);
      ossl::X509_set_notAfter(cert, t);
      ossl::ASN1_UTCTIME_free(t);
    }
    ossl::X509_set_pubkey(cert, key);
    X509_NAME* name = ossl::X509_get_subject_name(cert);
    ossl::X509_NAME_add_entry_by_txt(name, "C", ossl::kMbstringAsc,
                                     reinterpret_cast<const unsigned char*>("CZ"), -1, -1, 0);
    ossl::X509_NAME_add_entry_by_txt(name, "CN", ossl::kMbstringAsc,
                                     reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                     0);
    ossl::X509_set_issuer_name(cert, name);
    if (ossl::X509_sign(cert, key, ossl::EVP_get_digestbyname("SHA1")) > 0) {
      BIO* b = ossl::BIO_new(ossl::BIO_s_mem());
      if (b) {
        ossl::i2d_X509_bio(b, cert);
        FCertificate = ReadMemBio(b);
        ossl::BIO_free_all(b);
      }
      b = ossl::BIO_new(ossl::BIO_s_mem());
      if (b) {
        ossl::i2d_PrivateKey_bio(b, key);
        FPrivateKey = ReadMemBio(b);
        ossl::BIO_free_all(b);
      }
      ok = !FCertificate.empty() && !FPrivateKey.empty();
    }
  } else if (rsa == nullptr) {
    CheckLibraryError();
  }
  if (cert) ossl::X509_free(cert);
  if (key) ossl::EVP_PKEY_free(key);  // frees the RSA key it was given
  return ok;
}

bool UseOpenSslTlsProvider(std::string& errorText) {
  if (!platform::LoadOpenSslLibraries(errorText)) return false;
  SetTlsProviderClass(TSSLOpenSSL::Class());
  return true;
}

std::string CertNotAfterText(X509* cert) {
  return cert ? ossl::CertNotAfterData(cert) : std::string();
}

std::string CertNotBeforeText(X509* cert) {
  return cert ? ossl::CertNotBeforeData(cert) : std::string();
}

namespace {

int Asn1Number(const std::string& text, size_t pos, size_t len) {
  std::string part = pos < text.size() ? text.substr(pos, len) : std::string();
  bool digits = part.size() == len;
  for (char c : part) digits = digits && c >= '0' && c <= '9';
  if (!digits) throw EConvertError("'" + part + "' is not a valid integer value");
  return std::stoi(part);
}

bool AllDigits(const std::string& text, size_t count) {
  if (text.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

TDateTime ParseAsn1Time(const std::string& text) {
  if (text.size() < 11) return 0;
  std::string t = text;
  int year;
  if (AllDigits(t, 14)) {
    // GeneralizedTime: four digits of year, then the same fields as UTCTime.
    year = Asn1Number(t, 0, 4);
    t.erase(0, 2);
  } else {
    // UTCTime: two digits of year, 50..99 standing for 1950..1999.
    int yy = Asn1Number(t, 0, 2);
    year = yy < 50 ? 2000 + yy : 1900 + yy;
  }
  int month = Asn1Number(t, 2, 2);
  int day = Asn1Number(t, 4, 2);
  int hour = Asn1Number(t, 6, 2);
  int minute = Asn1Number(t, 8, 2);
  int second = 0;
  char c = t[10];
  if (c != 'Z' && c != '+' && c != '-') {
    try {
      second = Asn1Number(t, 10, 2);
    } catch (const EConvertError&) {
      second = 0;
    }
  }
  TDateTime result;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, 0, result)) {
    throw EConvertError("'" + text + "' is not a valid date and time");
  }
  auto plus = t.find('+');
  auto minus = t.find('-');
  if (plus != std::string::npos) {
    result -= (Asn1Number(t, plus + 1, 2) * 60 + Asn1Number(t, plus + 3, 2)) / 1440.0;
  } else if (minus != std::string::npos) {
    result += (Asn1Number(t, minus + 1, 2) * 60 + Asn1Number(t, minus + 3, 2)) / 1440.0;
  }
  return result;
}

}  // namespace orvik
