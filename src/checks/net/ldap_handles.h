// Owners of libldap's handles: a connection is unbound and a message freed when its owner goes.
#pragma once

#include <ldap.h>

#include <memory>
#include <string>

#include "platform/ldap_lib.h"

namespace orvik {

struct TLdapFree {
  void operator()(LDAP* ld) const { platform::ldap_lib::ldap_unbind_ext(ld, nullptr, nullptr); }
};
using TLdapPtr = std::unique_ptr<LDAP, TLdapFree>;

struct TMessageFree {
  void operator()(LDAPMessage* m) const { platform::ldap_lib::ldap_msgfree(m); }
};
using TMessagePtr = std::unique_ptr<LDAPMessage, TMessageFree>;

// The raw SHA-256 digest of the server's certificate on a TLS connection; "" without one.
std::string LdapPeerSha256(LDAP* ld);

}  // namespace orvik
