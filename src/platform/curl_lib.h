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

// libcurl.so.4, bound only when it is the OpenSSL build (Debian's libcurl4): the builds over
// GnuTLS or NSS cannot carry the certificate rule and are never bound. Without the OpenSSL
// build a call raises "Dynamic library libcurl.so.4 not found" (a file of another build:
// "<file> does not use OpenSSL"; a file that does not load, the loader's text after "<file>: "),
// and the next call tries again.
TBoundLibrary& CurlLibrary();
// The file names tried until libcurl is bound (tests).
void SetCurlLibraryNames(std::vector<std::string> fileNames);

namespace curl_lib {
ORVIK_BOUND_ENTRIES(ORVIK_CURL_ENTRIES, CurlLibrary)
}  // namespace curl_lib

}  // namespace orvik::platform
