#include "checks/host/encoded_text.h"

#include <algorithm>
#include <cstring>

#include "common/exceptions.h"
#include "platform/codepage.h"

namespace orvik {

namespace {

void AppendCodePoint(uint32_t cp, std::u16string& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

uint32_t Byte(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the UTF-8 sequence starting at s[i]: its byte count when complete and valid, 0 when
// the data ends inside a sequence that is valid so far, -1 when it is not valid.
int Utf8Sequence(std::string_view s, size_t i, uint32_t& cp) {
  const uint32_t b0 = Byte(s, i);
  int length;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      // Reject prefixes that can never complete: overlong or out-of-range second bytes.
      if (k == 1) return 0;
      uint32_t partial = cp << (6 * (length - k));
      if (length == 3 && (partial < 0x800 || (partial >= 0xD800 && partial <= 0xDFFF))) return -1;
      if (length == 4 && (partial < 0x10000 || partial > 0x10FFFF)) return -1;
      return 0;
    }
    const uint32_t b = Byte(s, i + k);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return length;
}

uint32_t UnitOf(std::string_view s, size_t i, size_t unit, bool bigEndian) {
  uint32_t v = 0;
  for (size_t k = 0; k < unit; ++k) {
    const uint32_t b = Byte(s, i + k);
    v |= bigEndian ? b << (8 * (unit - 1 - k)) : b << (8 * k);
  }
  return v;
}

bool BigEndian(int encoding) { return encoding == teUtf16BE || encoding == teUtf32BE; }

}  // namespace

int EncodingUnitSize(int encoding) {
  switch (encoding) {
    case teUtf16:
    case teUtf16BE:
      return 2;
    case teUtf32:
    case teUtf32BE:
      return 4;
    default:
      return 1;
  }
}

void CheckTextEncoding(int encoding) {
  if (encoding < teUtf8 || encoding > teUtf32BE) throw EOrvikError("Invalid text encoding mode");
}

TEncodedTextDecoder::TEncodedTextDecoder(int encoding) : FEncoding(encoding) {
  CheckTextEncoding(encoding);
}

void TEncodedTextDecoder::Feed(std::string_view bytes, std::u16string& out) {
  std::string data = FHeld;
  data.append(bytes);
  FHeld.clear();
  std::string_view s(data);
  size_t i = 0;
  if (FEncoding == teUtf8) {
    while (i < s.size()) {
      uint32_t cp = 0;
      const int n = Utf8Sequence(s, i, cp);
      if (n < 0) throw EOrvikError("Invalid UTF-8 encoding");
      if (n == 0) break;  // cut by the end of this read
      AppendCodePoint(cp, out);
      i += static_cast<size_t>(n);
    }
  } else {
    const size_t unit = static_cast<size_t>(EncodingUnitSize(FEncoding));
    const bool big = BigEndian(FEncoding);
    for (; i + unit <= s.size(); i += unit) {
      const uint32_t v = UnitOf(s, i, unit, big);
      if (unit == 2) {
        out.push_back(static_cast<char16_t>(v));
      } else {
        AppendCodePoint(v, out);
      }
    }
  }
  FHeld.assign(s.substr(i));
}

std::u16string DecodeLineUnits(std::string_view bytes, int encoding) {
  if (encoding == teUtf8 || EncodingUnitSize(encoding) == 1) return platform::Utf8Decode(bytes);
  std::u16string out;
  const size_t unit = static_cast<size_t>(EncodingUnitSize(encoding));
  const bool big = BigEndian(encoding);
  out.reserve(bytes.size() / unit);
  for (size_t i = 0; i + unit <= bytes.size(); i += unit) {
    const uint32_t v = UnitOf(bytes, i, unit, big);
    if (unit == 2) {
      out.push_back(static_cast<char16_t>(v));
    } else {
      AppendCodePoint(v, out);
    }
  }
  return out;
}

TLogLineReader::TLogLineReader(TSource source, int encoding, size_t maxLine)
    : FSource(std::move(source)),
      FUnit(static_cast<size_t>(EncodingUnitSize(encoding))),
      FBigEndian(BigEndian(encoding)),
      FMaxLine(maxLine - maxLine % static_cast<size_t>(EncodingUnitSize(encoding))) {}

bool TLogLineReader::Fill() {
  if (FEnd) return false;
  // Keep a partial unit at the end of the buffer for the next read.
  FBuffer.erase(0, FPos);
  FPos = 0;
  const size_t old = FBuffer.size();
  FBuffer.resize(old + kBufferSize);
  const size_t n = FSource(FBuffer.data() + old, kBufferSize);
  FBuffer.resize(old + n);
  if (n == 0) FEnd = true;
  return n > 0;
}

uint32_t TLogLineReader::UnitAt(size_t pos) const {
  return FUnit == 1 ? Byte(FBuffer, pos) : UnitOf(FBuffer, pos, FUnit, FBigEndian);
}

bool TLogLineReader::Next(std::string& line, int64_t& consumed) {
  line.clear();
  consumed = 0;
  bool inLine = false;
  for (;;) {
    if (FPos + FUnit > FBuffer.size()) {
      if (!Fill()) {
        return false;  // a line without its terminator waits for the next run
      }
      continue;
    }
    if (FUnit == 1) {
      // Fast path: find the next terminator in the buffered bytes.
      const char* begin = FBuffer.data() + FPos;
      const char* end = FBuffer.data() + FBuffer.size();
      const char* stop = std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; });
      const size_t run = static_cast<size_t>(stop - begin);
      if (run > 0) {
        inLine = true;
        if (line.size() < FMaxLine) line.append(begin, std::min(run, FMaxLine - line.size()));
        consumed += static_cast<int64_t>(run);
        FPos += run;
      }
      if (stop == end) continue;
    }
    const uint32_t u = UnitAt(FPos);
    FPos += FUnit;
    consumed += static_cast<int64_t>(FUnit);
    if (u == '\r' || u == '\n') {
      if (inLine) return true;
      continue;  // an empty line
    }
    inLine = true;
    if (line.size() < FMaxLine) line.append(FBuffer, FPos - FUnit, FUnit);
  }
}

}  // namespace orvik
