// Whether a TLS server may be sent credentials.
//
// A server whose certificate verifies (the system's authorities and the host name) is trusted.
// Where a check may also accept an unverified certificate, only the one first seen for the
// host and port is: its SHA-256 digest is pinned in the file "tlspins.txt" of the data folder
// at the first contact, and a different certificate later fails with a text naming the file.
// The rule is applied to the connection that carries the credentials, during its handshake.
#pragma once

#include <cstdint>
#include <string>

#include "core/tls_provider.h"

namespace orvik {

class TSyncSocket;

// Settings to hand to TSyncSocket::EnableSSL so that the handshake checks the chain and the
// name without refusing the server; ServerTrusted then decides.
void PrepareTrustCheck(TCustomSSL& settings);

// After the handshake: true when the server may receive credentials. error says why not.
bool ServerTrusted(TSyncSocket& socket, const std::string& host, uint16_t port, bool allowPinned,
                   std::string& error);

// The pin rule alone, for clients whose library hands over the peer certificate: true when
// the certificate (its raw SHA-256 digest) is the one pinned for host and port, or when none is
// pinned yet and this one now is. False, with a text naming the pin file, for another
// certificate, an unreadable certificate, a pin file that cannot be read or is damaged, and a
// pin that cannot be written; the pin file is then left as it was. Each refusal is also written
// to the failure log ("Credentials for host:port not sent: " and the text), repeats collapsed.
bool CertificatePinned(const std::string& sha256, const std::string& host, uint16_t port,
                       std::string& error);

// The pin file in use (the data folder's "tlspins.txt" unless set for tests).
std::string TlsPinFile();
void SetTlsPinFile(const std::string& path);

// A PEM file of authorities trusted besides the system's by the libcurl requests (for tests);
// empty for none.
void SetTlsExtraAuthorities(const std::string& pemFile);

// Why a libcurl handshake was refused.
enum class TTlsRefusal : uint8_t { None, Authority, Name, Date, Other, Pin };

// The certificate rule of one libcurl request, applied inside every TLS handshake the request
// makes (also through a proxy tunnel), before any byte of the request is sent. Each ignore flag
// accepts only its own error: an unknown or self-signed authority, a name that does not match,
// a certificate outside its validity dates. Any other error refuses the server. With
// PinUnverified a certificate accepted despite an error must also be the one pinned for the
// connection's host and port. A key or signature digest too weak for OpenSSL's security level
// counts as an authority error. One object serves one request on one thread.
struct TCurlTrust {
  bool IgnoreAuthority = false;
  bool IgnoreName = false;
  bool IgnoreDate = false;
  bool PinUnverified = false;
  // The host and port the pin belongs to; empty: those of the URL being fetched (redirects
  // included).
  std::string PinHost;
  uint16_t PinPort = 0;

  // Results.
  TTlsRefusal Refusal = TTlsRefusal::None;
  std::string RefusalText;

  // Internal state of the handshake under way.
  void* Handle = nullptr;
  bool Unverified = false;
  bool Checked = false;
  std::string PinAccepted;  // "host:port" and digest the pin rule accepted in this request
};

// Installs the rule on a libcurl handle (OpenSSL back end); trust must outlive the transfer.
// False with error when it cannot be installed; the request must then not be made.
bool InstallCurlTrust(void* curlHandle, TCurlTrust& trust, std::string& error);

}  // namespace orvik
