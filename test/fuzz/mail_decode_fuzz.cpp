// Message texts of arbitrary bytes through the subject, quoted-printable and MIME body
// decoders: none may crash, loop without end or grow its output beyond a small multiple of
// its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checks/net/mail_decode.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Decoding never adds bytes except the line break that ends each text part and the "?" of
  // a character the ANSI code page lacks.
  if (DecodeSubject(text).size() > size) std::abort();
  if (DecodeQuotedPrintable(text).size() > size) std::abort();
  if (DecodeMailMessage(text).size() > 2 * size + 2) std::abort();
  return 0;
}
