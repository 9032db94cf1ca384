// Receive buffers of the link: the frame test, then the envelope of a complete frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/link_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  const bool complete = orvik::IsCompleteFrame(buffer);
  const bool malformed = orvik::IsMalformedFrame(buffer);
  if (complete && malformed) __builtin_trap();
  if (!complete) return 0;
  const std::int32_t l = static_cast<std::int32_t>(data[0] | (data[1] << 8) | (data[2] << 16) |
                                                   (static_cast<std::uint32_t>(data[3]) << 24));
  static const orvik::TAesKey key = orvik::DeriveAesKey("fuzz-session-key");
  try {
    orvik::AesCfbDecryptRawKey(buffer.substr(4, static_cast<std::size_t>(l)), key);
  } catch (const orvik::ELinkCryptoError&) {
  }
  return 0;
}
