#include "checks/net/mail_decode.h"

#include <cstdint>

#include "checks/net/mail_client.h"
#include "common/text.h"
#include "platform/codepage.h"

namespace orvik {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int more;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + more >= s.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

// The Windows code page of a MIME character set name; 0 when the name is not one of them.
uint16_t CharsetCodePage(std::string_view cs) {
  auto numberAfter = [&](std::string_view prefix) -> int {
    if (!StartsNoCase(cs, prefix)) return -1;
    std::string_view digits = cs.substr(prefix.size());
    if (digits.empty() || digits.size() > 5) return -1;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  int n = numberAfter("iso-8859-");
  if (n < 0) n = numberAfter("iso8859-");
  if ((n >= 1 && n <= 9) || n == 13 || n == 15) return static_cast<uint16_t>(28590 + n);
  if (EqualsNoCase(cs, "latin1")) return 28591;
  for (const char* prefix : {"windows-", "cp", "x-cp", "ibm"}) {
    n = numberAfter(prefix);
    if ((n >= 1250 && n <= 1258) || n == 866 || n == 437 || n == 850 || n == 852) {
      return static_cast<uint16_t>(n);
    }
  }
  return 0;
}

// Appends the bytes of a code page as UTF-16.
void AppendAsWide(std::string_view bytes, std::string_view charset, std::u16string& out) {
  std::u16string wide;
  if (bytes.empty()) return;
  if (EqualsNoCase(charset, "utf-8") || EqualsNoCase(charset, "utf8")) {
    out += platform::Utf8Decode(bytes);
  } else if (EqualsNoCase(charset, "utf-7")) {
    if (platform::CodePageToWide(bytes, platform::kCodePageUtf7, wide)) out += wide;
  } else if (const uint16_t cp = CharsetCodePage(charset);
             cp != 0 && platform::CodePageToWide(bytes, cp, wide)) {
    out += wide;
  } else if (IsValidUtf8(bytes)) {
    out += platform::Utf8Decode(bytes);
  } else {
    // Unknown 8-bit text is kept byte for byte: read it as the ANSI code page it becomes.
    platform::CodePageToWide(bytes, platform::kCodePageAnsi, wide);
    out += wide;
  }
}

std::string WideToAnsi16(std::u16string_view wide) {
  std::string out;
  platform::WideToCodePage(wide, platform::kCodePageAnsi, out);
  return out;
}

// The value of a parameter of a structured header ("text/plain; charset="utf-8""), quotes
// removed; empty when missing.
std::string HeaderParameter(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && IsBlank(value[i])) ++i;
    std::size_t eq = i;
    while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
    if (eq >= value.size() || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string_view key = value.substr(i, eq - i);
    while (!key.empty() && IsBlank(key.back())) key.remove_suffix(1);
    std::size_t v = eq + 1;
    while (v < value.size() && IsBlank(value[v])) ++v;
    std::string text;
    std::size_t end;
    if (v < value.size() && value[v] == '"') {
      end = v + 1;
      while (end < value.size() && value[end] != '"') {
        if (value[end] == '\\' && end + 1 < value.size()) ++end;
        text += value[end++];
      }
      end = value.find(';', end);
    } else {
      end = value.find(';', v);
      text = TrimText(value.substr(v, end == std::string_view::npos ? end : end - v));
    }
    if (EqualsNoCase(key, name)) return text;
    i = end;
  }
  return {};
}

}  // namespace

bool IsMailTextPart(const TMailPartType& t) {
  if (t.Type.empty() || t.Type == "text") return true;
  return t.Subtype == "xml" || (t.Subtype.size() > 4 && t.Subtype.ends_with("+xml"));
}

namespace {

std::string DecodeTransfer(std::string_view body, std::string_view encoding) {
  if (encoding == "base64") return Base64DecodeText(body);
  if (encoding == "quoted-printable") return DecodeQuotedPrintable(body);
  return std::string(body);
}

void AppendPart(std::string& out, const std::string& text) {
  if (text.empty()) return;
  out += text;
  if (out.back() != '\n') out += "\r\n";
}

// Walks a body: text parts are appended to out, multipart bodies and enclosed messages are
// entered up to kMailMaxPartDepth levels; parts counts every part seen.
void DecodeInto(const TMailPartType& type, std::string_view body, int depth, int& parts,
                std::string& out) {
  if (++parts > kMailMaxParts) return;
  if (type.Type == "multipart") {
    if (depth >= kMailMaxPartDepth || type.Boundary.empty()) return;
    const std::string delimiter = "--" + type.Boundary;
    // Each delimiter stands at the start of a line; the line break before it belongs to it.
    std::size_t pos = 0;
    std::size_t partStart = std::string_view::npos;
    while (pos <= body.size()) {
      const std::size_t lineEnd = body.find('\n', pos);
      std::string_view line =
          body.substr(pos, lineEnd == std::string_view::npos ? std::string_view::npos
                                                             : lineEnd - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with(delimiter)) {
        std::string_view rest = line.substr(delimiter.size());
        const bool closing = rest.starts_with("--");
        if (closing) rest.remove_prefix(2);
        bool onlyBlanks = true;
        for (char c : rest) onlyBlanks = onlyBlanks && IsBlank(c);
        if (onlyBlanks) {
          if (partStart != std::string_view::npos) {
            std::size_t end = pos;
            if (end > partStart && body[end - 1] == '\n') --end;
            if (end > partStart && body[end - 1] == '\r') --end;
            std::string_view headers, partBody;
            SplitMailMessage(body.substr(partStart, end - partStart), headers, partBody);
            DecodeInto(MailPartType(headers), partBody, depth + 1, parts, out);
            if (parts > kMailMaxParts) return;
          }
          if (closing) return;
          partStart = lineEnd == std::string_view::npos ? body.size() : lineEnd + 1;
        }
      }
      if (lineEnd == std::string_view::npos) break;
      pos = lineEnd + 1;
    }
    // No closing delimiter: a message fetched only in part still gives what arrived.
    if (partStart != std::string_view::npos && partStart < body.size()) {
      std::string_view headers, partBody;
      SplitMailMessage(body.substr(partStart), headers, partBody);
      DecodeInto(MailPartType(headers), partBody, depth + 1, parts, out);
    }
    return;
  }
  if (type.Type == "message" && type.Subtype == "rfc822") {
    if (depth >= kMailMaxPartDepth) return;
    const std::string decoded = DecodeTransfer(body, type.Encoding);
    std::string_view headers, inner;
    SplitMailMessage(decoded, headers, inner);
    DecodeInto(MailPartType(headers), inner, depth + 1, parts, out);
    return;
  }
  if (!IsMailTextPart(type)) return;
  AppendPart(out, DecodeMailPart(type, body));
}

}  // namespace

void SplitMailMessage(std::string_view message, std::string_view& headers,
                      std::string_view& body) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t lineEnd = message.find('\n', pos);
    std::string_view line = message.substr(
        pos, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      headers = message.substr(0, pos);
      body = lineEnd == std::string_view::npos ? std::string_view() : message.substr(lineEnd + 1);
      return;
    }
    if (pos == 0 && line.find(':') == std::string_view::npos && !IsBlank(line[0])) {
      headers = {};
      body = message;
      return;
    }
    if (lineEnd == std::string_view::npos) break;
    pos = lineEnd + 1;
  }
  headers = message;
  body = {};
}

TMailPartType MailPartType(std::string_view headers) {
  TMailPartType t;
  const std::string contentType = MailHeaderField(std::string(headers), "Content-Type");
  std::string_view media(contentType);
  media = media.substr(0, media.find(';'));
  const std::size_t slash = media.find('/');
  if (slash != std::string_view::npos) {
    t.Type = AsciiLower(TrimText(media.substr(0, slash)));
    t.Subtype = AsciiLower(TrimText(media.substr(slash + 1)));
  }
  t.Charset = AsciiLower(HeaderParameter(contentType, "charset"));
  t.Boundary = HeaderParameter(contentType, "boundary");
  t.Encoding = AsciiLower(MailHeaderField(std::string(headers), "Content-Transfer-Encoding"));
  return t;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=') {
      out += c;
      continue;
    }
    if (i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A soft line break: "=", optional blanks, then the line end (or the end of the text).
    std::size_t j = i + 1;
    while (j < text.size() && IsBlank(text[j])) ++j;
    if (j == text.size()) {
      i = j - 1;
      continue;
    }
    if (text[j] == '\n' || (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n')) {
      i = text[j] == '\n' ? j : j + 1;
      continue;
    }
    out += c;
  }
  return out;
}

std::string CharsetToAnsi(std::string_view bytes, std::string_view charset) {
  if (StartsNoCase(charset, "koi8")) return Koi8ToWin1251(bytes);
  std::u16string wide;
  AppendAsWide(bytes, charset, wide);
  return WideToAnsi16(wide);
}

std::string DecodeSubject(std::string_view subject) {
  std::u16string out;
  std::string pendingBytes;    // decoded bytes of adjacent encoded words in one charset
  std::string pendingCharset;  // their charset
  std::string gap;             // blanks after an encoded word, dropped before the next one
  auto flush = [&] {
    if (pendingBytes.empty()) return;
    if (StartsNoCase(pendingCharset, "koi8")) {
      // KOI8 text becomes Windows-1251 bytes, which travel on unchanged.
      const std::string bytes = Koi8ToWin1251(pendingBytes);
      std::u16string wide;
      platform::CodePageToWide(bytes, platform::kCodePageAnsi, wide);
      out += wide;
    } else {
      AppendAsWide(pendingBytes, pendingCharset, out);
    }
    pendingBytes.clear();
  };
  std::string plain;  // text outside encoded words, converted once it ends
  auto flushPlain = [&] {
    if (plain.empty()) return;
    AppendAsWide(plain, "", out);
    plain.clear();
  };
  bool afterWord = false;
  std::size_t i = 0;
  while (i < subject.size()) {
    const char c = subject[i];
    if (c == '\r' || c == '\n') {  // folding
      ++i;
      continue;
    }
    if (c == '=' && i + 1 < subject.size() && subject[i + 1] == '?') {
      // =?charset?X?text?=
      const std::size_t q1 = subject.find('?', i + 2);
      const std::size_t q2 = q1 == std::string_view::npos ? q1 : subject.find('?', q1 + 1);
      const std::size_t end = q2 == std::string_view::npos ? q2 : subject.find("?=", q2 + 1);
      if (end != std::string_view::npos && q2 == q1 + 2) {
        std::string charset(subject.substr(i + 2, q1 - i - 2));
        charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
        const char kind = AsciiLower(subject[q1 + 1]);
        const std::string_view text = subject.substr(q2 + 1, end - q2 - 1);
        if ((kind == 'b' || kind == 'q') && !charset.empty() &&
            text.find(' ') == std::string_view::npos) {
          std::string bytes;
          if (kind == 'b') {
            bytes = Base64DecodeText(text);
          } else {
            for (std::size_t k = 0; k < text.size(); ++k) {
              if (text[k] == '_') {
                bytes += ' ';
              } else if (text[k] == '=' && k + 2 < text.size() && HexValue(text[k + 1]) >= 0 &&
                         HexValue(text[k + 2]) >= 0) {
                bytes += static_cast<char>(HexValue(text[k + 1]) * 16 + HexValue(text[k + 2]));
                k += 2;
              } else {
                bytes += text[k];
              }
            }
          }
          if (!afterWord) {
            flushPlain();
          } else {
            gap.clear();  // blanks between two encoded words are dropped
          }
          if (!EqualsNoCase(charset, pendingCharset)) flush();
          pendingCharset = charset;
          pendingBytes += bytes;
          afterWord = true;
          i = end + 2;
          continue;
        }
      }
    }
    if (afterWord && IsBlank(c)) {
      gap += c;
      ++i;
      continue;
    }
    if (afterWord) {
      flush();
      plain = gap;
      gap.clear();
      afterWord = false;
    }
    plain += c;
    ++i;
  }
  flush();
  plain += gap;
  flushPlain();
  return WideToAnsi16(out);
}

std::string DecodeMailPart(const TMailPartType& type, std::string_view body) {
  return CharsetToAnsi(DecodeTransfer(body, type.Encoding), type.Charset);
}

std::string DecodeMailBody(std::string_view headers, std::string_view body) {
  std::string out;
  int parts = 0;
  const TMailPartType type = MailPartType(headers);
  if (type.Type == "multipart" || (type.Type == "message" && type.Subtype == "rfc822")) {
    DecodeInto(type, body, 0, parts, out);
    return out;
  }
  if (!IsMailTextPart(type)) return {};
  return DecodeMailPart(type, body);
}

std::string DecodeMailMessage(std::string_view message) {
  std::string_view headers, body;
  SplitMailMessage(message, headers, body);
  return DecodeMailBody(headers, body);
}

}  // namespace orvik
