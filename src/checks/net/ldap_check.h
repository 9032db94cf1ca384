// The LDAP test ("TEST-LDAP"): a simple bind with a distinguished name and a password, then an
// optional subtree search whose entries are counted against a minimum. Bind and search share
// one time budget. Over TLS (ldaps:// or StartTLS) the server must pass the trust rule of
// tls_trust.h before the bind, and so the password, is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

// The largest LDAP message the test reads; a server announcing a longer one ends the test as a
// lost connection, before anything of that size is allocated.
inline constexpr size_t kLdapMaxMessage = 1 << 20;

struct TLdapRequest {
  std::string Host;
  std::string BindDn;
  std::string Password;
  int32_t Port = 389;
  int32_t TimeoutSeconds = 0;
  int32_t SslMode = 0;    // 1 ldaps://, 2 StartTLS, anything else plain
  uint32_t SslFlags = 0;  // taken, not used: the trust rule decides
  int32_t Version = 3;    // LDAP protocol version
  bool Search = false;
  std::string BaseDn;
  std::string Filter;
  int32_t MinCount = 0;
};

// Runs the test. Status (THostStatus): 1 bound (and the search found at least the minimum),
// 10 the search found fewer, 8 the server refused the bind or the search, or the search did
// not end in time, 2 no bind result in time or no connection, 3 other failures with their
// text, 4 the host does not resolve. text is the server's description, the count, or the
// elapsed milliseconds with " ms".
uint8_t LdapTest(const TLdapRequest& request, std::string& text);

void HandleLDAP(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
