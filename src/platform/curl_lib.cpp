#include "platform/curl_lib.h"

#include <dlfcn.h>

#include <cstring>

namespace orvik::platform {

namespace {

// Only the OpenSSL build can carry the certificate rule of the requests (it hands over its TLS
// context); a build over another TLS library is refused, so that the requests fail with a text
// that names the library instead of failing as if the server did not answer.
bool BuiltWithOpenSsl(void* handle, std::string& why) {
  using TVersionInfo = decltype(&::curl_version_info);
  auto versionInfo = reinterpret_cast<TVersionInfo>(::dlsym(handle, "curl_version_info"));
  const curl_version_info_data* info = versionInfo ? versionInfo(CURLVERSION_NOW) : nullptr;
  if (info != nullptr && info->ssl_version != nullptr &&
      std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0) {
    return true;
  }
  why = "does not use OpenSSL";
  return false;
}

}  // namespace

TBoundLibrary& CurlLibrary() {
  static auto* library = new TBoundLibrary(
      {"libcurl.so.4"}, ORVIK_BOUND_ENTRY_NAMES(ORVIK_CURL_ENTRIES), &BuiltWithOpenSsl);
  return *library;
}

void SetCurlLibraryNames(std::vector<std::string> fileNames) {
  CurlLibrary().SetFileNames(std::move(fileNames));
}

}  // namespace orvik::platform
