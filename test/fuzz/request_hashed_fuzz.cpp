// Passive requests in modes 3, 5 and 6 from an untrusted caller. The password is the one the
// seed packets were made with, so mutations reach the fields past the hash check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/link_crypto.h"
#include "core/login_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  std::string key = "stale", request = "stale";
  try {
    if (!orvik::DecodeRequestHashed("Pa55word", packet, key, request) &&
        (!key.empty() || !request.empty()))
      __builtin_trap();
  } catch (const orvik::ELinkCryptoError&) {
  }
  return 0;
}
