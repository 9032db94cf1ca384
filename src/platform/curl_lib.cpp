#include "platform/curl_lib.h"

namespace orvik::platform {

TBoundLibrary& CurlLibrary() {
  static auto* library = new TBoundLibrary({"libcurl.so.4", "libcurl-gnutls.so.4"},
                                           ORVIK_BOUND_ENTRY_NAMES(ORVIK_CURL_ENTRIES));
  return *library;
}

}  // namespace orvik::platform
