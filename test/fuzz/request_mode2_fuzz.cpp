// Passive requests in mode 2 from an untrusted caller.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/login_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  std::string request = "stale";
  if (!orvik::DecodeRequestMode2("Pa55word", packet, request) && !request.empty()) __builtin_trap();
  return 0;
}
