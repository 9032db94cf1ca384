// TLS provider interface of the synchronous socket.
//
// A provider works on a socket handle that the socket has already connected: it runs the
// handshake, moves application data and answers questions about the peer's certificate. The
// socket creates its provider through the process-wide provider class, which starts as the
// provider that does nothing (TSSLNone) and is switched once to the OpenSSL provider when the
// OpenSSL libraries have been bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvik {

// Protocol choice of a provider.
enum TSSLType : std::uint8_t {
  LT_all = 0,      // best protocol both sides support
  LT_SSLv2 = 1,    // SSL 2 only
  LT_SSLv3 = 2,    // SSL 3 only
  LT_TLSv1 = 3,    // TLS 1.0 only
  LT_TLSv1_1 = 4,  // not supported by the OpenSSL provider
  LT_SSHv2 = 5,    // not supported by the OpenSSL provider
  LT_SSLNone = 6,  // no TLS
};

// Socket handle given to a provider; -1 (all bits set) means no socket.
constexpr int kNoSocketHandle = -1;

class TCustomSSL {
 public:
  explicit TCustomSSL(int socket);
  virtual ~TCustomSSL();
  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  virtual bool MakeSelfSignedCertificate(const std::string& host);
  // Copies the settings of other; socket, state, errors, SSH channel fields and the server
  // name stay as they are.
  virtual void Assign(const TCustomSSL& other);
  virtual std::string LibVersion();
  virtual std::string LibName();
  virtual bool Connect();
  virtual bool Accept();
  virtual bool Shutdown();
  virtual bool BiShutdown();
  virtual int SendBuffer(const void* buffer, int length);
  virtual int RecvBuffer(void* buffer, int length);
  virtual int WaitingData();
  virtual std::string GetSSLVersion();
  virtual std::string GetPeerSubject();
  virtual std::string GetPeerIssuer();
  virtual std::string GetPeerName();
  virtual std::string GetPeerFingerprint();
  // The SHA-256 digest of the peer's certificate: 32 raw bytes; empty without a certificate.
  virtual std::string GetPeerSha256();
  virtual std::string GetCertInfo();
  virtual std::string GetPeerNotAfterUTC();
  virtual std::string GetPeerNotBeforeUTC();
  virtual std::string GetCipherName();
  virtual int GetCipherBits();
  virtual int GetCipherAlgBits();
  virtual int GetVerifyCert();

  // Properties.
  int Socket() const { return FSocket; }
  bool SSLEnabled() const { return FSSLEnabled; }
  int LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }
  TSSLType SSLType() const { return FSSLType; }
  void SetSSLType(TSSLType v) { FSSLType = v; }
  const std::string& KeyPassword() const { return FKeyPassword; }
  void SetKeyPassword(const std::string& v) { FKeyPassword = v; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& v) { FUsername = v; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  const std::string& Ciphers() const { return FCiphers; }
  void SetCiphers(const std::string& v) { FCiphers = v; }
  const std::string& CertificateFile() const { return FCertificateFile; }
  void SetCertificateFile(const std::string& v) { FCertificateFile = v; }
  const std::string& PrivateKeyFile() const { return FPrivateKeyFile; }
  void SetPrivateKeyFile(const std::string& v) { FPrivateKeyFile = v; }
  const std::string& Certificate() const { return FCertificate; }
  void SetCertificate(const std::string& v) { FCertificate = v; }
  const std::string& PrivateKey() const { return FPrivateKey; }
  void SetPrivateKey(const std::string& v) { FPrivateKey = v; }
  const std::string& PFX() const { return FPFX; }
  void SetPFX(const std::string& v) { FPFX = v; }
  const std::string& PFXfile() const { return FPFXfile; }
  void SetPFXfile(const std::string& v) { FPFXfile = v; }
  const std::string& TrustCertificateFile() const { return FTrustCertificateFile; }
  void SetTrustCertificateFile(const std::string& v) { FTrustCertificateFile = v; }
  const std::string& TrustCertificate() const { return FTrustCertificate; }
  void SetTrustCertificate(const std::string& v) { FTrustCertificate = v; }
  const std::string& CertCA() const { return FCertCA; }
  void SetCertCA(const std::string& v) { FCertCA = v; }
  const std::string& CertCAFile() const { return FCertCAFile; }
  void SetCertCAFile(const std::string& v) { FCertCAFile = v; }
  bool VerifyCert() const { return FVerifyCert; }
  void SetVerifyCert(bool v) { FVerifyCert = v; }
  // Checks the chain (system authorities unless CertCAFile is set) and the host name like
  // VerifyCert, but lets the handshake finish whatever the outcome: GetVerifyCert then tells.
  bool CheckPeer() const { return FCheckPeer; }
  void SetCheckPeer(bool v) { FCheckPeer = v; }
  const std::string& SSHChannelType() const { return FSSHChannelType; }
  void SetSSHChannelType(const std::string& v) { FSSHChannelType = v; }
  const std::string& SSHChannelArg1() const { return FSSHChannelArg1; }
  void SetSSHChannelArg1(const std::string& v) { FSSHChannelArg1 = v; }
  const std::string& SSHChannelArg2() const { return FSSHChannelArg2; }
  void SetSSHChannelArg2(const std::string& v) { FSSHChannelArg2 = v; }
  const std::string& TLS_HostName() const { return FTLS_HostName; }
  void SetTLS_HostName(const std::string& v) { FTLS_HostName = v; }

  // Longest wait, in ms, for the peer during one handshake, send or receive; 0 waits without
  // limit. The socket sets it from the time-out of the call it is serving, so that a peer
  // that stops in the middle of a TLS record cannot hold the caller forever.
  int IoTimeout() const { return FIoTimeout; }
  void SetIoTimeout(int ms) { FIoTimeout = ms < 0 ? 0 : ms; }

 protected:
  // Marks an operation this provider does not offer.
  void SetNotAvailable();

  int FSocket;
  bool FSSLEnabled = false;
  int FLastError = 0;
  std::string FLastErrorDesc;
  TSSLType FSSLType = LT_all;
  std::string FKeyPassword;
  std::string FCiphers;
  std::string FCertificateFile;
  std::string FPrivateKeyFile;
  std::string FCertificate;
  std::string FPrivateKey;
  std::string FPFX;
  std::string FPFXfile;
  std::string FCertCA;
  std::string FCertCAFile;
  std::string FTrustCertificate;
  std::string FTrustCertificateFile;
  bool FVerifyCert = false;
  bool FCheckPeer = false;
  std::string FUsername;
  std::string FPassword;
  std::string FSSHChannelType;
  std::string FSSHChannelArg1;
  std::string FSSHChannelArg2;
  std::string FTLS_HostName;
  int FIoTimeout = 0;
};

// The provider that does nothing.
class TSSLNone : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  std::string LibVersion() override;
  std::string LibName() override;
};

// A provider class: a name and a factory for a socket handle.
struct TSSLProviderClass {
  const char* Name;
  std::unique_ptr<TCustomSSL> (*Create)(int socket);
};

// The class of TSSLNone.
const TSSLProviderClass& TSSLNoneClass();

// The class sockets create their providers from; TSSLNone until switched.
const TSSLProviderClass& TlsProviderClass();
// Switches the provider class for the rest of the process. Readers on other threads see the
// old or the new class, both usable.
void SetTlsProviderClass(const TSSLProviderClass& cls);
// True while the provider class is still TSSLNone.
bool TlsProviderIsNone();

}  // namespace orvik
