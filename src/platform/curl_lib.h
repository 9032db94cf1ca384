// libcurl bound at run time (see lib_binding.h): a source file that says
// "using namespace platform::curl_lib;" inside namespace orvik calls these as it would call
// libcurl. The header's types and constants are used as they are.
#pragma once

#include <curl/curl.h>

#include "platform/lib_binding.h"

#define ORVIK_CURL_ENTRIES(X) \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_setopt)         \
  X(curl_easy_perform)        \
  X(curl_easy_getinfo)        \
  X(curl_easy_cleanup)        \
  X(curl_easy_strerror)       \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_free)                \
  X(curl_url)                 \
  X(curl_url_set)             \
  X(curl_url_get)             \
  X(curl_url_cleanup)         \
  X(curl_version_info)

namespace orvik::platform {

// libcurl.so.4 (the OpenSSL build), then the GnuTLS build of the same interface.
TBoundLibrary& CurlLibrary();

namespace curl_lib {
ORVIK_BOUND_ENTRIES(ORVIK_CURL_ENTRIES, CurlLibrary)
}  // namespace curl_lib

}  // namespace orvik::platform
