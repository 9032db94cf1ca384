// libldap (with liblber, which it pulls in) bound at run time (see lib_binding.h): a source file
// that says "using namespace platform::ldap_lib;" inside namespace orvik calls these as it
// would call the library. The header's types and constants are used as they are.
#pragma once

#include <ldap.h>

#include "platform/lib_binding.h"

#define ORVIK_LDAP_ENTRIES(X)        \
  X(ldap_initialize)                 \
  X(ldap_connect)                    \
  X(ldap_set_option)                 \
  X(ldap_get_option)                 \
  X(ldap_start_tls)                  \
  X(ldap_start_tls_s)                \
  X(ldap_install_tls)                \
  X(ldap_sasl_bind)                  \
  X(ldap_sasl_bind_s)                \
  X(ldap_unbind_ext)                 \
  X(ldap_search_ext)                 \
  X(ldap_search_ext_s)               \
  X(ldap_result)                     \
  X(ldap_abandon_ext)                \
  X(ldap_msgtype)                    \
  X(ldap_msgfree)                    \
  X(ldap_parse_result)               \
  X(ldap_first_entry)                \
  X(ldap_next_entry)                 \
  X(ldap_get_values_len)             \
  X(ldap_value_free_len)             \
  X(ldap_err2string)                 \
  X(ldap_memfree)                    \
  X(ldap_create_page_control)        \
  X(ldap_parse_pageresponse_control) \
  X(ldap_control_find)               \
  X(ldap_control_free)               \
  X(ldap_controls_free)              \
  X(ber_memfree)                     \
  X(ldap_free_urldesc)               \
  X(ldap_url_parse)                  \
  X(ber_sockbuf_ctrl)                \
  X(ber_sockbuf_add_io)              \
  X(ber_bvdup)                       \
  X(ber_bvfree)

namespace orvik::platform {

// libldap of the 2.5 series, then the 2.6 series' name.
TBoundLibrary& LdapLibrary();

namespace ldap_lib {
ORVIK_BOUND_ENTRIES(ORVIK_LDAP_ENTRIES, LdapLibrary)
}  // namespace ldap_lib

}  // namespace orvik::platform
