#include "core/tls_provider.h"

#include <atomic>

namespace orvik {

namespace {

std::unique_ptr<TCustomSSL> CreateNone(int socket) { return std::make_unique<TSSLNone>(socket); }

const TSSLProviderClass kNoneClass{"TSSLNone", &CreateNone};

std::atomic<const TSSLProviderClass*> gProviderClass{&kNoneClass};

}  // namespace

TCustomSSL::TCustomSSL(int socket) : FSocket(socket) {}

TCustomSSL::~TCustomSSL() = default;

void TCustomSSL::SetNotAvailable() {
  FLastError = -1;
  FLastErrorDesc = "SSL/TLS support is not compiled!";
}

bool TCustomSSL::MakeSelfSignedCertificate(const std::string&) { return false; }

void TCustomSSL::Assign(const TCustomSSL& other) {
  FUsername = other.FUsername;
  FPassword = other.FPassword;
  FVerifyCert = other.FVerifyCert;
  FCheckPeer = other.FCheckPeer;
  FSSLType = other.FSSLType;
  FKeyPassword = other.FKeyPassword;
  FCiphers = other.FCiphers;
  FCertificateFile = other.FCertificateFile;
  FPrivateKeyFile = other.FPrivateKeyFile;
  FCertCAFile = other.FCertCAFile;
  FCertCA = other.FCertCA;
  FTrustCertificate = other.FTrustCertificate;
  FTrustCertificateFile = other.FTrustCertificateFile;
  FCertificate = other.FCertificate;
  FPrivateKey = other.FPrivateKey;
  FPFX = other.FPFX;
  FPFXfile = other.FPFXfile;
}

std::string TCustomSSL::LibVersion() { return {}; }
std::string TCustomSSL::LibName() { return {}; }

bool TCustomSSL::Connect() {
  SetNotAvailable();
  return false;
}

bool TCustomSSL::Accept() {
  SetNotAvailable();
  return false;
}

bool TCustomSSL::Shutdown() {
  SetNotAvailable();
  return false;
}

bool TCustomSSL::BiShutdown() {
  SetNotAvailable();
  return false;
}

int TCustomSSL::SendBuffer(const void*, int) {
  SetNotAvailable();
  return -1;
}

int TCustomSSL::RecvBuffer(void*, int) {
  SetNotAvailable();
  return -1;
}

int TCustomSSL::WaitingData() {
  SetNotAvailable();
  return 0;
}

std::string TCustomSSL::GetSSLVersion() { return {}; }
std::string TCustomSSL::GetPeerSubject() { return {}; }
std::string TCustomSSL::GetPeerIssuer() { return {}; }
std::string TCustomSSL::GetPeerName() { return {}; }
std::string TCustomSSL::GetPeerFingerprint() { return {}; }
std::string TCustomSSL::GetPeerSha256() { return {}; }
std::string TCustomSSL::GetCertInfo() { return {}; }
std::string TCustomSSL::GetPeerNotAfterUTC() { return {}; }
std::string TCustomSSL::GetPeerNotBeforeUTC() { return {}; }
std::string TCustomSSL::GetCipherName() { return {}; }
int TCustomSSL::GetCipherBits() { return 0; }
int TCustomSSL::GetCipherAlgBits() { return 0; }
int TCustomSSL::GetVerifyCert() { return 1; }

std::string TSSLNone::LibVersion() { return "Without SSL support"; }
std::string TSSLNone::LibName() { return "ssl_none"; }

const TSSLProviderClass& TSSLNoneClass() { return kNoneClass; }

const TSSLProviderClass& TlsProviderClass() { return *gProviderClass.load(); }

void SetTlsProviderClass(const TSSLProviderClass& cls) { gProviderClass.store(&cls); }

bool TlsProviderIsNone() { return gProviderClass.load() == &kNoneClass; }

}  // namespace orvik
