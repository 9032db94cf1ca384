// TLS over OpenSSL: the provider the synchronous socket creates once OpenSSL has been bound,
// and the readers of a certificate's validity times.
//
// As a client with its defaults the provider verifies nothing about the peer (verification
// mode none, cipher list "DEFAULT"): its users read whatever certificate the server presents.
// A user that sends secrets over the connection sets VerifyCert, which checks the chain
// against CertCAFile (or the system's trusted authorities when none is given) and the
// server's name against TLS_HostName.
#pragma once

#include <openssl/types.h>

#include <string>

#include "common/dates.h"
#include "core/tls_provider.h"

namespace orvik {

class TSSLOpenSSL : public TCustomSSL {
 public:
  explicit TSSLOpenSSL(int socket);
  ~TSSLOpenSSL() override;

  // The class to hand to SetTlsProviderClass.
  static const TSSLProviderClass& Class();

  bool MakeSelfSignedCertificate(const std::string& host) override;
  std::string LibVersion() override;
  std::string LibName() override;
  bool Connect() override;
  bool Accept() override;
  bool Shutdown() override;
  bool BiShutdown() override;
  int SendBuffer(const void* buffer, int length) override;
  int RecvBuffer(void* buffer, int length) override;
  int WaitingData() override;
  std::string GetSSLVersion() override;
  std::string GetPeerSubject() override;
  std::string GetPeerIssuer() override;
  std::string GetPeerName() override;
  // The MD5 digest of the peer's certificate: 16 raw bytes, not hex.
  std::string GetPeerFingerprint() override;
  std::string GetPeerSha256() override;
  // The printable dump of the peer's certificate, lines ending with CR LF.
  std::string GetCertInfo() override;
  std::string GetPeerNotAfterUTC() override;
  std::string GetPeerNotBeforeUTC() override;
  std::string GetCipherName() override;
  int GetCipherBits() override;
  int GetCipherAlgBits() override;
  int GetVerifyCert() override;

 private:
  bool CheckLibraryError();
  bool CreateContext(bool server);
  bool ReleaseContext();
  bool ResetContext(bool server);
  bool LoadKeyMaterial();
  bool LoadPkcs12(const std::string& bytes);
  static int KeyPasswordCallback(char* buf, int size, int rwflag, void* userdata);
  // Runs one library call until it completes, waiting on the socket while the library asks to
  // read or write, at most IoTimeout overall. Returns the call's last result; *sslError gets
  // SSL_get_error of it (0 on success).
  template <typename Op>
  int RunWithRetry(Op op, int* sslError);
  // One read or write for RecvBuffer/SendBuffer: clears the last error, runs it with retries,
  // and maps a clean close to 0 and any other failure to FLastError.
  template <typename Op>
  int Transfer(Op op);
  void ApplySocketTimeout(int ms);

  SSL* FSsl = nullptr;
  SSL_CTX* Fctx = nullptr;
  int FAppliedTimeout = -1;  // receive/send time-out last set on the socket, -1 none yet
};

// Loads OpenSSL (if not yet) and makes TSSLOpenSSL the provider class of the process. False,
// with the loader's text, when OpenSSL cannot be loaded.
bool UseOpenSslTlsProvider(std::string& errorText);

// The stored notAfter / notBefore time strings of a certificate; empty without one.
std::string CertNotAfterText(X509* cert);
std::string CertNotBeforeText(X509* cert);

// An ASN.1 UTCTime (YYMMDDHHMM[SS](Z|+hhmm|-hhmm)) or GeneralizedTime (YYYYMMDDHHMMSSZ) as a
// UTC date-time; 0 for texts shorter than 11 characters. A digit group that is not a number
// raises EConvertError.
TDateTime ParseAsn1Time(const std::string& text);

}  // namespace orvik
