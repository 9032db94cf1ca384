// Small header-only helpers shared by tests: hex texts of byte strings and back, ASCII views of
// UTF-16 texts. Header-only and
// free of agent code, so that the test peer's own tests can use them too.
#pragma once

#include <string>
#include <string_view>

namespace orvik::test {

// The bytes of a text of hex digit pairs; blanks between the pairs are skipped and a last lone
// digit is dropped. Throws std::invalid_argument on a pair that is not hex (bad test data).
inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// ASCII of a UTF-16 text for messages and comparisons: every unit above 127 becomes "?".
inline std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t ch : s) out += ch < 128 ? static_cast<char>(ch) : '?';
  return out;
}

// A UTF-16 file's bytes: the byte-order mark (FF FE, or FE FF for big-endian), then the text.
inline std::string Utf16File(std::u16string_view text, bool bigEndian = false) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    const char high = static_cast<char>(u >> 8);
    const char low = static_cast<char>(u & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

// Two lower-case hex digits per byte, without separators (the form of the vector files).
inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Upper-case hex pairs with sep between the bytes, as tools print them ("0A 1B", "0A:1B").
inline std::string HexPairs(std::string_view bytes, char sep) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(sep);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace orvik::test
