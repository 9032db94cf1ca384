// Encoded text of arbitrary bytes fed in arbitrary cuts: UTF-8 either decodes or fails with its
// error, and the text decoded never depends on where the reads were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checks/host/encoded_text.h"
#include "common/exceptions.h"

using namespace orvik;

namespace {

// Decodes `bytes` in reads of `cut` bytes; false when the decoder refused them.
bool Decode(std::string_view bytes, int encoding, size_t cut, std::u16string& out) {
  TEncodedTextDecoder decoder(encoding);
  try {
    for (size_t i = 0; i < bytes.size(); i += cut) decoder.Feed(bytes.substr(i, cut), out);
  } catch (const EOrvikError&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const int encoding = 1 + data[0] % 5;
  const size_t cut = 1 + data[1] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::u16string whole, pieces;
  const bool a = Decode(bytes, encoding, bytes.size() + 1, whole);
  const bool b = Decode(bytes, encoding, cut, pieces);
  if (a != b) std::abort();
  if (a && whole != pieces) std::abort();
  if (a) (void)DecodeLineUnits(bytes, encoding);
  return 0;
}
