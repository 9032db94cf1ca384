#include "platform/ldap_lib.h"

namespace orvik::platform {

TBoundLibrary& LdapLibrary() {
  static auto* library = new TBoundLibrary({"libldap-2.5.so.0", "libldap.so.2"},
                                           ORVIK_BOUND_ENTRY_NAMES(ORVIK_LDAP_ENTRIES));
  return *library;
}

}  // namespace orvik::platform
