// Whether a TLS server may be sent credentials.
//
// A server whose certificate verifies (the system's authorities and the host name) is trusted.
// Where a check may also accept an unverified certificate, only the one first seen for the
// host and port is: its SHA-256 digest is pinned in the file "tlspins.txt" of the data folder
// at the first contact, and a different certificate later fails with a text naming the file.
#pragma once

#include <cstdint>
#include <string>

#include "core/zt_ssl.h"

namespace orvik {

class TSyncSocket;

// Settings to hand to TSyncSocket::EnableSSL so that the handshake checks the chain and the
// name without refusing the server; ServerTrusted then decides.
void PrepareTrustCheck(TCustomSSL& settings);

// After the handshake: true when the server may receive credentials. error says why not.
bool ServerTrusted(TSyncSocket& socket, const std::string& host, uint16_t port, bool allowPinned,
                   std::string& error);

enum class TTlsProbe { Untrusted, Verified, Pinned };

// Connects to host:port, speaks TLS from the start and applies the rule to the server's
// certificate (pinning it at the first contact), for clients that cannot apply it themselves
// before they send credentials. error says why a server is untrusted or unreachable.
TTlsProbe ProbeTlsServer(const std::string& host, uint16_t port, int timeoutMs,
                         std::string& error);

// The pin rule alone, for clients whose library hands over the peer certificate: true when
// the certificate (its raw SHA-256 digest) is the one pinned for host and port, or when none is
// pinned yet and this one now is.
bool CertificatePinned(const std::string& sha256, const std::string& host, uint16_t port,
                       std::string& error);

// The pin file in use (the data folder's "tlspins.txt" unless set for tests).
std::string TlsPinFile();
void SetTlsPinFile(const std::string& path);

}  // namespace orvik
