// Request text codecs of the agent link.
#include "core/request_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace orvik {

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
// 1899-12-30, day 0 of a date-time, counted from 1970-01-01.
constexpr int64_t kDateTimeEpochDays = -25569;

// Year, month and day of a day count from 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  for (int pad = width - static_cast<int>(r.ptr - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, r.ptr);
}

bool IsBlankByte(char ch) { return static_cast<unsigned char>(ch) <= 32; }

}  // namespace

// ---- lines

std::string GetLineN(std::string_view text, int n, bool trim) {
  std::string line = ExtractField(text, n, '\n');
  if (trim && !line.empty() && (IsBlankByte(line.front()) || IsBlankByte(line.back()))) {
    size_t b = 0, e = line.size();
    while (b < e && IsBlankByte(line[b])) ++b;
    while (e > b && IsBlankByte(line[e - 1])) --e;
    line = line.substr(b, e - b);
  }
  return line;
}

int CountLines(std::string_view text) { return CountChar(text, '\n'); }

void DeleteFirstLine(std::string& text) { DeleteFirstLines(text, 1); }

void DeleteFirstLines(std::string& text, int n) {
  if (n <= 0) return;
  size_t pos = 0;
  for (int k = 0; k < n; ++k) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) {
      text.clear();
      return;
    }
    pos = lf + 1;
  }
  text.erase(0, pos);
}

void CutFirstLines(std::string& text, int n) {
  if (n <= 0) return;
  int p = FieldPos(text, n + 1, '\n');
  if (p == 0) {
    text.clear();
  } else {
    text.erase(0, static_cast<size_t>(p) - 1);
  }
}

std::string TextAfterLines(std::string_view text, int n) {
  if (n <= 0) return std::string(text);
  int p = FieldPos(text, n + 1, '\n');
  return p == 0 ? std::string() : std::string(text.substr(static_cast<size_t>(p) - 1));
}

// ---- values

char BoolToFlag(bool value) { return value ? '1' : '0'; }

bool FlagToBool(std::string_view text) { return text == "1"; }

std::string DateTimeToStamp(double dateTime) {
  // Days 1 Jan 0001 .. 31 Dec 9999 as date-time values.
  if (!std::isfinite(dateTime) || dateTime < -693594.0 || dateTime >= 2958466.0) return {};
  // Rounded to the millisecond; the date counts toward zero and the time of day is the
  // magnitude of the fraction, so -1.25 is 29 Dec 1899 06:00.
  const int64_t ms = std::llround(dateTime * static_cast<double>(kMSecsPerDay));
  const int64_t days = ms / kMSecsPerDay;
  const int64_t time = (ms < 0 ? -ms : ms) % kMSecsPerDay;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days + kDateTimeEpochDays, year, month, day);
  if (year < 1 || year > 9999) return {};
  const int64_t secs = time / 1000;
  std::string out;
  out.reserve(14);
  AppendDigits(out, day, 2);
  AppendDigits(out, month, 2);
  AppendDigits(out, year, 4);
  AppendDigits(out, secs / 3600, 2);
  AppendDigits(out, secs / 60 % 60, 2);
  AppendDigits(out, secs % 60, 2);
  return out;
}

std::string FloatToDotStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  // Fifteen significant digits and the decimal exponent, formatted in the C locale.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t ePos = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string digits;
  for (char ch : sci.substr(0, ePos)) {
    if (ch != '.') digits.push_back(ch);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exponent >= 15 || exponent < -4) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('E');
    out.append(std::to_string(exponent));
  } else if (exponent >= 0) {
    const size_t intDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out.append(digits);
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out.push_back('.');
      out.append(digits, intDigits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  }
  return out;
}

double DotStrToFloat(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // Only digits, one optional exponent and "." make a number here (no "inf", "nan" or hex).
  bool ok = !body.empty() && body.front() != '+' && body.front() != '-';
  for (char ch : body) {
    if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' ||
          ch == '-')) {
      ok = false;
    }
  }
  double value = 0;
  if (ok) {
    auto r = std::from_chars(body.data(), body.data() + body.size(), value);
    ok = r.ec == std::errc() && r.ptr == body.data() + body.size() && std::isfinite(value);
  }
  if (!ok) throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  return !t.empty() && t.front() == '-' ? -value : value;
}

std::string DoubleToHex(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    ByteToHexChars(static_cast<uint8_t>(bits >> (8 * i)), &out[2 * static_cast<size_t>(i)]);
  }
  return out;
}

double HexToDouble(std::string_view text) {
  if (text.size() != 16) return 0.0;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    const unsigned b =
        (16u * static_cast<unsigned>(HexDigitValue(text[2 * static_cast<size_t>(i)])) +
         static_cast<unsigned>(HexDigitValue(text[2 * static_cast<size_t>(i) + 1]))) &
        0xFF;
    bits |= static_cast<uint64_t>(b) << (8 * i);
  }
  return std::bit_cast<double>(bits);
}

std::string HexEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b <= '9') {
      char hex[2];
      ByteToHexChars(b, hex);
      out.append(hex, 2);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string HexUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch >= '0' && ch <= '9' && i + 1 < text.size()) {
      out.push_back(static_cast<char>(16 * (ch - '0') + HexNibbleValue(text[i + 1])));
      ++i;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int HexNibbleValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 0;
}

std::string WideToHex(std::u16string_view text) {
  std::string out(text.size() * 4, '0');
  for (size_t i = 0; i < text.size(); ++i) {
    ByteToHexChars(static_cast<uint8_t>(text[i] >> 8), &out[4 * i]);
    ByteToHexChars(static_cast<uint8_t>(text[i] & 0xFF), &out[4 * i + 2]);
  }
  return out;
}

std::u16string HexToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size() / 4);
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(HexDigitValue(text[i + k]));
    out.push_back(static_cast<char16_t>(v & 0xFFFF));
  }
  return out;
}

// ---- little-endian integers

std::string Int32ToLE(int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(u >> (8 * i));
  return out;
}

int32_t LEToInt32(const void* p) { return static_cast<int32_t>(DecodeLength(p, 4)); }

int32_t LEToInt32(std::string_view bytes) { return bytes.size() < 4 ? 0 : LEToInt32(bytes.data()); }

std::string EncodeLength(std::string_view text, int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return {};
  const uint64_t len = text.size();
  std::string out(static_cast<size_t>(width), '\0');
  for (int i = 0; i < width; ++i) out[static_cast<size_t>(i)] = static_cast<char>(len >> (8 * i));
  return out;
}

int64_t DecodeLength(const void* p, int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[i];
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);  // widths 1 and 2 are unsigned, 8 is two's complement
}

int64_t DecodeLength(std::string_view bytes, int width) {
  if (width < 0 || bytes.size() < static_cast<size_t>(width)) return 0;
  return DecodeLength(bytes.data(), width);
}

// ---- reply codes

int GetReplyCode(std::string_view reply) {
  std::string_view head = reply.substr(0, 3);
  bool negative = false;
  if (!head.empty() && (head.front() == '+' || head.front() == '-')) {
    negative = head.front() == '-';
    head.remove_prefix(1);
  }
  if (head.empty()) return 0;
  int value = 0;
  for (char ch : head) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + (ch - '0');
  }
  return negative ? -value : value;
}

std::string ReplyCodeTextOf(int code) {
  if (code >= 200 && code <= 299) return "Ok";
  switch (code) {
    case 301:
      return "Test Error";
    case 302:
      return "Operation already in progress";
    case 303:
      return "Session closed (user inactivity timeout)";
    case 400:
      return "Warning";
    case 500:
      return "Wrong Command";
    case 501:
      return "Wrong Parameter";
    case 502:
      return "Wrong Request";
    case 600:
      return "No Rights";
    case 601:
      return "Command is not allowed";
    case 602:
      return "Wrong Password";
    default:
      return "Error";
  }
}

std::string ReplyCodeText(std::string_view reply) { return ReplyCodeTextOf(GetReplyCode(reply)); }

}  // namespace orvik
