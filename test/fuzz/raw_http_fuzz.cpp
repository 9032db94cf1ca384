// Outside texts of the URL requests: raw HTTP requests of the HTTP send action and response
// bodies announced as gzip.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/net/url_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string url, unpacked;
  orvik::TUrlFlagsRec flags;
  orvik::ParseRawHttpRequest("https://host.test:8443", input, url, flags);
  orvik::GunzipBody(input, unpacked, 1 << 20);
  return 0;
}
