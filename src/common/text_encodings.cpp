// Encodings of the text library: hex and radix digits, URL and line-break escapes, base64,
// code-page conversions (on the platform code-page layer), tag values and the stored-string
// scrambler.
#include <array>
#include <limits>
#include <type_traits>

#include "common/text.h"
#include "platform/codepage.h"

namespace orvik {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBaseDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

template <typename C>
int HexDigitValueT(C ch) {
  unsigned u = static_cast<std::make_unsigned_t<C>>(ch);
  if (u >= '0' && u <= '9') return static_cast<int>(u - '0');
  if (u >= 'A' && u <= 'Z') return static_cast<int>(u - 'A' + 10);
  if (u >= 'a' && u <= 'z') return static_cast<int>(u - 'a' + 10);
  return 0;
}

template <typename C>
void ByteToHexCharsT(uint8_t b, C* out) {
  out[0] = static_cast<C>(kHexDigits[b >> 4]);
  out[1] = static_cast<C>(kHexDigits[b & 15]);
}

// Value of a hex digit of either case, -1 for anything else.
int StrictHex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

bool NeedsUrlEncoding(char ch) {
  unsigned char b = static_cast<unsigned char>(ch);
  return b <= 0x2F || b >= 0x80;
}

// The stored-string scrambler's table. Every program that shares the settings file uses these
// same eleven bytes.
constexpr std::array<uint8_t, 11> kScrambleTable = {0x5A, 0xC3, 0x17, 0x8E, 0x3B, 0xF1,
                                                    0x64, 0x29, 0xB6, 0x0D, 0x9F};

// KOI8-R bytes 80-FF to Windows-1251.
constexpr uint8_t kKoi8To1251[128] = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0xDA, 0x9B, 0xB0, 0x9D, 0xB7, 0x9F,
    0xA0, 0xA1, 0xA2, 0xB8, 0xBA, 0xA5, 0xA6, 0xBF, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0x9C, 0xB1, 0xB2, 0xA8, 0xAA, 0xB5, 0xB6, 0xAF, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xB9,
    0xFE, 0xE0, 0xE1, 0xF6, 0xE4, 0xE5, 0xF4, 0xE3, 0xF5, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE,
    0xEF, 0xFF, 0xF0, 0xF1, 0xF2, 0xF3, 0xE6, 0xE2, 0xFC, 0xFB, 0xE7, 0xF8, 0xFD, 0xF9, 0xF7, 0xFA,
    0xDE, 0xC0, 0xC1, 0xD6, 0xC4, 0xC5, 0xD4, 0xC3, 0xD5, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE,
    0xCF, 0xDF, 0xD0, 0xD1, 0xD2, 0xD3, 0xC6, 0xC2, 0xDC, 0xDB, 0xC7, 0xD8, 0xDD, 0xD9, 0xD7, 0xDA,
};

}  // namespace

// ---- hex and numbers

int HexDigitValue(char ch) { return HexDigitValueT(ch); }
int HexDigitValue(char16_t ch) { return HexDigitValueT(ch); }

void ByteToHexChars(uint8_t b, char* out) { ByteToHexCharsT(b, out); }
void ByteToHexChars(uint8_t b, char16_t* out) { ByteToHexCharsT(b, out); }

std::string ByteToHex(uint8_t b) {
  std::string out(2, '0');
  ByteToHexChars(b, out.data());
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    ByteToHexChars(static_cast<uint8_t>(bytes[i]), &out[2 * i]);
  }
  return out;
}

std::string IntToBase(int64_t value, int radix) {
  if (radix < 2 || radix > 36) return {};
  // The magnitude as unsigned, so that the most negative value has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buf[65];
  size_t pos = sizeof buf;
  do {
    buf[--pos] = kBaseDigits[magnitude % static_cast<unsigned>(radix)];
    magnitude /= static_cast<unsigned>(radix);
  } while (magnitude != 0);
  std::string out = value < 0 ? "-" : "";
  out.append(buf + pos, sizeof buf - pos);
  return out;
}

bool ParseBinaryLiteral(std::u16string_view text, int64_t& value) {
  if (text.size() < 2 || text.back() != u'B') return false;
  uint64_t v = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'0' && text[i] != u'1') return false;
    if (v >> 63) return false;  // more than 64 significant digits: the value would be lost
    v = (v << 1) | static_cast<uint64_t>(text[i] - u'0');
  }
  value = static_cast<int64_t>(v);
  return true;
}

bool IsNumberText(std::string_view text) {
  if (text.empty()) return false;
  // Numbers are written in the C locale, whose decimal separator is already in the set.
  for (char ch : text) {
    bool ok = (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.' || ch == ',' ||
              ch == 'E' || ch == 'e';
    if (!ok) return false;
  }
  return true;
}

namespace {

template <typename T>
bool StrToIntStrictT(std::string_view text, T& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  using U = std::make_unsigned_t<T>;
  U magnitude = 0;
  for (char ch : text) {
    int d = StrictHex(ch);
    if (d < 0 || d >= base) return false;
    if (magnitude > (std::numeric_limits<U>::max() - static_cast<U>(d)) / static_cast<U>(base)) {
      return false;
    }
    magnitude = magnitude * static_cast<U>(base) + static_cast<U>(d);
  }
  constexpr U kMax = static_cast<U>(std::numeric_limits<T>::max());
  if (base == 16 && !negative) {
    value = static_cast<T>(magnitude);  // hex may fill every bit
    return true;
  }
  if (negative) {
    if (magnitude > kMax + 1) return false;
    value = static_cast<T>(U(0) - magnitude);
    return true;
  }
  if (magnitude > kMax) return false;
  value = static_cast<T>(magnitude);
  return true;
}

}  // namespace

bool StrToIntStrict(std::string_view text, int32_t& value) { return StrToIntStrictT(text, value); }
bool StrToIntStrict(std::string_view text, int64_t& value) { return StrToIntStrictT(text, value); }

// ---- escapes

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = StrictHex(text[i + 1]), lo = StrictHex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string UrlEncode(std::string_view text, bool all) {
  size_t count = text.size();
  if (!all) {
    count = 0;
    for (char ch : text) count += NeedsUrlEncoding(ch) ? 1 : 0;
    if (count == 0) return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 2 * count);
  for (char ch : text) {
    if (all || NeedsUrlEncoding(ch)) {
      char hex[2];
      ByteToHexChars(static_cast<uint8_t>(ch), hex);
      out.push_back('%');
      out.append(hex, 2);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

size_t EscapedCRLFSize(std::string_view text) {
  size_t breaks = 0;
  for (char ch : text) breaks += (ch == '\r' || ch == '\n') ? 1 : 0;
  return text.size() + 2 * breaks;
}

void AppendEscapedCRLF(std::string& out, std::string_view text) {
  // Runs between line breaks are appended whole.
  while (!text.empty()) {
    size_t at = 0;
    while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
    out.append(text.data(), at);
    if (at == text.size()) return;
    out.append(text[at] == '\r' ? "%0D" : "%0A", 3);
    text.remove_prefix(at + 1);
  }
}

std::string EscapeCRLF(std::string_view text) {
  std::string out;
  out.reserve(EscapedCRLFSize(text));
  AppendEscapedCRLF(out, text);
  return out;
}

std::string UnescapeCRLF(std::string_view text) {
  if (text.find("%0") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '0' &&
        (text[i + 2] == 'D' || text[i + 2] == 'A')) {
      out.push_back(text[i + 2] == 'D' ? '\r' : '\n');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Base64DecodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int group[4];
  int filled = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+') {
      v = 62;
    } else if (ch == '/') {
      v = 63;
    } else if (ch == '=') {
      v = 64;
    } else {
      continue;  // line breaks, blanks and other characters take no place
    }
    group[filled++] = v;
    if (filled < 4) continue;
    filled = 0;
    int a = group[0], b = group[1], c = group[2], d = group[3];
    int count = 3;
    if (a == 64) count = 0;
    if (c == 64) {
      c = 0;
      d = 0;
      count = 1;
    }
    if (d == 64) {
      d = 0;
      count = 2;
    }
    const char bytes[3] = {static_cast<char>((a * 4) | ((b / 16) & 3)),
                           static_cast<char>((b * 16) | ((c / 4) & 15)),
                           static_cast<char>((c * 64) | (d & 63))};
    out.append(bytes, static_cast<size_t>(count));
  }
  return out;
}

// ---- code pages

std::string WideToCodePage(std::u16string_view text, uint16_t codePage) {
  std::string out;
  if (text.empty() || !platform::WideToCodePage(text, codePage, out)) return {};
  return out;
}

std::u16string Utf8ToWide(std::string_view text) { return platform::Utf8Decode(text); }

std::string Utf8ToCodePage(std::string_view text, uint16_t codePage) {
  return WideToCodePage(Utf8ToWide(text), codePage);
}

std::u16string Utf7ToWide(std::string_view text) {
  std::u16string out;
  if (text.empty() || !platform::CodePageToWide(text, platform::kCodePageUtf7, out)) return {};
  return out;
}

std::string Utf7ToCodePage(std::string_view text, uint16_t codePage) {
  return WideToCodePage(Utf7ToWide(text), codePage);
}

std::string OemToAnsi(std::string_view text) {
  // Each OEM byte maps to exactly one ANSI byte, so one table serves every call.
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    for (int b = 0; b < 256; ++b) {
      std::u16string wide;
      std::string ansi;
      char byte = static_cast<char>(b);
      bool ok =
          platform::CodePageToWide(std::string_view(&byte, 1), platform::kCodePageOem, wide) &&
          platform::WideToCodePage(wide, platform::kCodePageAnsi, ansi);
      t[b] = ok && ansi.size() == 1 ? ansi[0] : '?';
    }
    return t;
  }();
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = table[static_cast<unsigned char>(text[i])];
  return out;
}

std::string Koi8ToWin1251(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 0x80) ch = static_cast<char>(kKoi8To1251[b - 0x80]);
  }
  return out;
}

std::u16string AnsiToWide(std::string_view text) {
  std::u16string out;
  if (text.empty() || !platform::CodePageToWide(text, platform::kCodePageAnsi, out)) return {};
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  return WideToCodePage(text, platform::kCodePageAnsi);
}

std::string WideToUtf8(std::u16string_view text) { return platform::Utf8Encode(text); }

std::string AnsiToUtf8(std::string_view ansi) { return WideToUtf8(AnsiToWide(ansi)); }

std::string Utf8ToAnsi(std::string_view utf8) { return WideToAnsi(Utf8ToWide(utf8)); }

// ---- tag values

std::u16string GetTagValue(std::u16string_view text, std::u16string_view name) {
  std::u16string low = LocaleLower(text);
  std::u16string lowName = LocaleLower(name);
  std::u16string open = u"<" + lowName + u">";
  std::u16string close = u"</" + lowName + u">";
  size_t p1 = low.find(open);
  size_t p2 = low.find(close);
  if (p1 == std::u16string::npos || p2 == std::u16string::npos) return {};
  size_t valueStart = p1 + open.size();
  if (p2 < valueStart) return {};
  return std::u16string(text.substr(valueStart, p2 - valueStart));
}

std::string CutTagValue(std::string& text, std::string_view name) {
  std::string lowName = LocaleLower(name);
  std::string open = "<" + lowName + ">";
  std::string close = "</" + lowName + ">";
  for (;;) {
    std::string low = LocaleLower(text);
    size_t p1 = low.find(open);
    size_t p2 = low.find(close);
    if (p1 == std::string::npos || p2 == std::string::npos) return {};
    if (p2 < p1) {
      text.erase(p2, close.size());  // a stray closing tag before the element
      continue;
    }
    size_t valueStart = p1 + open.size();
    std::string value = text.substr(valueStart, p2 - valueStart);
    text.erase(p1, p2 + close.size() - p1);
    return value;
  }
}

// ---- stored-string scrambling

std::string ScrambleText(std::string_view text) {
  const size_t n = text.size();
  std::string out(2 * n, '0');
  for (size_t i = 1; i <= n; ++i) {
    uint8_t b = static_cast<uint8_t>(text[i - 1]) ^ kScrambleTable[i % 11];
    // Byte n is written first and byte 1 last.
    ByteToHexChars(b, &out[2 * (n - i)]);
  }
  return out;
}

std::string UnscrambleText(std::string_view text) {
  const size_t n = text.size() / 2;  // a single character left over is ignored
  std::string out(n, '\0');
  for (size_t k = 0; k < n; ++k) {
    int hi = StrictHex(text[2 * k]), lo = StrictHex(text[2 * k + 1]);
    if (hi < 0 || lo < 0) {
      // The text is a stored secret: the message does not quote it.
      throw EConvertError("Scrambled text holds a pair that is not hexadecimal");
    }
    // Pair k (from the start) is byte n - k of the scrambled text.
    out[n - 1 - k] = static_cast<char>(hi * 16 + lo);
  }
  for (size_t i = 1; i <= n; ++i) {
    out[i - 1] = static_cast<char>(static_cast<uint8_t>(out[i - 1]) ^ kScrambleTable[i % 11]);
  }
  return out;
}

}  // namespace orvik
