// Twofish-CFB-8 of any bytes under a key text taken from the input: same length out, and the
// decryption of the encryption gives the text back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/link_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size ? data[0] % (size + 1) : 0;
  const std::string_view keyText = input.substr(0, split), text = input.substr(split);
  const std::string plain = orvik::TwofishCfbDecrypt(text, keyText);
  if (plain.size() != text.size()) __builtin_trap();
  std::string inPlace(text);
  orvik::TwofishCfbDecryptInPlace(inPlace, keyText);
  if (inPlace != plain) __builtin_trap();
  if (orvik::TwofishCfbDecrypt(orvik::TwofishCfbEncrypt(text, keyText, 0), keyText) != text)
    __builtin_trap();
  return 0;
}
