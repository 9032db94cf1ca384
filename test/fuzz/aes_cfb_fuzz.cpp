// AES envelopes from outside: the raising and the quiet decryption must agree, and any text
// must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/link_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const orvik::TAesKey key = orvik::DeriveAesKey("Pa55word");
  std::string raised;
  bool threw = false;
  try {
    raised = orvik::AesCfbDecryptRawKey(input, key);
  } catch (const orvik::ELinkCryptoError&) {
    threw = true;
  }
  const std::string quiet = orvik::AesCfbDecryptBuffer(input.data(), input.size(), "Pa55word");
  if (threw ? !quiet.empty() : quiet != raised) __builtin_trap();
  if (!threw && raised.size() > input.size()) __builtin_trap();

  const std::string sealed = orvik::AesCfbEncryptRawKey(input, key, 4);
  if (!input.empty() &&
      orvik::AesCfbDecryptRawKey(std::string_view(sealed).substr(4), key) != input)
    __builtin_trap();
  return 0;
}
