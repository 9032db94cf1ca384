#include "common/url_text.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cmath>

#include "common/text.h"

namespace orvik {

namespace {

template <class C>
using Str = std::basic_string<C>;
template <class C>
using SV = std::basic_string_view<C>;

template <class C>
C AsciiLower(C ch) {
  return (ch >= C('A') && ch <= C('Z')) ? C(ch + ('a' - 'A')) : ch;
}

// Case-insensitive (a-z only) test that text begins with an ASCII prefix.
template <class C>
bool StartsWithAsciiNoCase(SV<C> text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != C(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// A port number after "host:": decimal digits only, 0 to 65535. Anything else is not a port.
template <class C>
bool ParsePort(SV<C> text, int32_t& port) {
  if (text.empty() || text.size() > 5) return false;
  int32_t v = 0;
  for (C ch : text) {
    if (ch < C('0') || ch > C('9')) return false;
    v = v * 10 + static_cast<int32_t>(ch - C('0'));
  }
  if (v > 65535) return false;
  port = v;
  return true;
}

template <class C>
void SplitUrlT(SV<C> url, Str<C>& host, Str<C>& user, Str<C>& password, Str<C>& path,
               int32_t& port) {
  host.clear();
  user.clear();
  password.clear();
  path.clear();
  port = 80;

  struct Scheme {
    std::string_view prefix;
    int32_t port;
  };
  static constexpr Scheme kSchemes[] = {{"ftp://", 21},    {"gopher://", 70}, {"http://", 80},
                                        {"https://", 443}, {"sftp://", 22},   {"ftps://", 990}};
  SV<C> rest = url;
  for (const Scheme& s : kSchemes) {
    if (StartsWithAsciiNoCase(rest, s.prefix)) {
      rest.remove_prefix(s.prefix.size());
      port = s.port;
      break;
    }
  }

  // User information ends at the first "@" anywhere in the rest, path included.
  size_t at = rest.find(C('@'));
  if (at != SV<C>::npos) {
    SV<C> userPart = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t colon = userPart.find(C(':'));
    if (colon != SV<C>::npos) {
      password = Str<C>(userPart.substr(colon + 1, 200));
      user = Str<C>(userPart.substr(0, colon));
    } else {
      user = Str<C>(userPart);
    }
  }

  size_t sep = rest.find(C('/'));
  if (sep == SV<C>::npos) sep = rest.find(C('\\'));
  SV<C> hostPart = rest;
  if (sep != SV<C>::npos) {
    hostPart = rest.substr(0, sep);
    path = Str<C>(rest.substr(sep + 1));
  }

  // An IPv6 address stands in brackets, its colons part of it: the port follows the "]".
  size_t colon = hostPart.find(C(':'));
  const size_t close = hostPart.find(C(']'));
  if (!hostPart.empty() && hostPart[0] == C('[') && close != SV<C>::npos) {
    colon = hostPart.find(C(':'), close);
    if (colon != SV<C>::npos) ParsePort(hostPart.substr(colon + 1, 200), port);
    hostPart = hostPart.substr(1, close - 1);
  } else if (colon != SV<C>::npos) {
    ParsePort(hostPart.substr(colon + 1, 200), port);
    hostPart = hostPart.substr(0, colon);
  }
  host = Str<C>(hostPart);
}

bool IsAsciiDigit(char16_t ch) { return ch >= u'0' && ch <= u'9'; }

// A decimal number with "." as the separator: optional sign, digits with an optional
// fraction, an optional exponent, then nothing but blanks.
bool ParseDotFloat(std::u16string_view text, double& value) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == u' ') --end;
  text = text.substr(0, end);
  if (text.empty() || text.size() > 400) return false;

  std::string ascii;
  ascii.reserve(text.size());
  size_t i = 0;
  bool negative = false;
  if (text[i] == u'+' || text[i] == u'-') {
    negative = text[i] == u'-';
    ++i;
  }
  size_t digits = 0;
  for (; i < text.size() && IsAsciiDigit(text[i]); ++i, ++digits) ascii += char(text[i]);
  if (i < text.size() && text[i] == u'.') {
    ascii += '.';
    ++i;
    for (; i < text.size() && IsAsciiDigit(text[i]); ++i, ++digits) ascii += char(text[i]);
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    ascii += 'e';
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii += char(text[i++]);
    size_t expDigits = 0;
    for (; i < text.size() && IsAsciiDigit(text[i]); ++i, ++expDigits) ascii += char(text[i]);
    if (expDigits == 0) return false;
  }
  if (i != text.size()) return false;
  if (ascii[0] == '.') ascii.insert(ascii.begin(), '0');

  double v = 0;
  auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
  if (ec != std::errc() || ptr != ascii.data() + ascii.size() || !std::isfinite(v)) return false;
  value = negative ? -v : v;
  return true;
}

// One part of a dotted address as the system's address converter reads it: "0x" hex, a
// leading 0 octal, else decimal.
bool ParseIpv4Part(std::u16string_view part, uint32_t& v) {
  if (part.empty()) return false;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == u'0' && (part[1] == u'x' || part[1] == u'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == u'0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint32_t acc = 0;
  for (char16_t ch : part) {
    unsigned d;
    if (ch >= u'0' && ch <= u'9') {
      d = ch - u'0';
    } else if (ch >= u'a' && ch <= u'f') {
      d = ch - u'a' + 10;
    } else if (ch >= u'A' && ch <= u'F') {
      d = ch - u'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    acc = acc * base + d;
    if (acc > 255) return false;
  }
  v = acc;
  return true;
}

bool ParseDottedIpv4(std::u16string_view text, double& value) {
  uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find(u'.');
    std::u16string_view part = i < 3 ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::u16string_view::npos) return false;
    uint32_t v = 0;
    if (!ParseIpv4Part(part, v)) return false;
    addr = (addr << 8) | v;
    if (i < 3) text.remove_prefix(dot + 1);
  }
  // The converter's failure value: the broadcast address cannot be told apart from an error.
  if (addr == 0xFFFFFFFFu) return false;
  value = static_cast<double>(addr);
  return true;
}

}  // namespace

bool IsUrl(std::string_view text) {
  std::string head(text.substr(0, 7));
  for (char& ch : head) ch = AsciiLower(ch);
  std::string_view h = head;
  if (h.substr(0, 6) == "ftp://") return true;
  return h == "ftps://" || h == "sftp://" || h == "http://" || h == "https:/";
}

void SplitUrl(std::string_view url, std::string& host, std::string& user, std::string& password,
              std::string& path, int32_t& port) {
  SplitUrlT<char>(url, host, user, password, path, port);
}

void SplitUrl(std::u16string_view url, std::u16string& host, std::u16string& user,
              std::u16string& password, std::u16string& path, int32_t& port) {
  SplitUrlT<char16_t>(url, host, user, password, path, port);
}

bool ValidHostText(std::string_view text) {
  std::string_view host = text;
  size_t colon = text.rfind(':');
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    colon = close + 1 < text.size() ? close + 1 : std::string_view::npos;
    if (colon != std::string_view::npos && text[colon] != ':') return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return false;
    host = text.substr(0, colon);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &address) == 1;
  }
  if (host.empty() || host.size() > 253) return false;
  // Labels of letters, digits, "-" and "_", separated by single dots; a final dot is allowed.
  size_t label = 0;
  for (char c : host) {
    const auto ch = static_cast<unsigned char>(c);
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(ch) || ch == '-' || ch == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return host.front() != '-';
}

std::string UrlHost(std::string_view url) {
  std::string host, user, password, path;
  int32_t port = 0;
  SplitUrl(url, host, user, password, path, port);
  size_t p = host.find("://");
  if (p != std::string::npos) host.erase(0, p + 3);
  return host;
}

std::string HostFromPath(std::string_view path) {
  if (IsUrl(path)) return UrlHost(path);
  if (path.substr(0, 2) != "\\\\") return "localhost";
  size_t p = path.find('\\', 2);
  return std::string(path.substr(0, p));
}

bool IsSameHost(std::string_view a, std::string_view b) {
  auto prepare = [](std::string_view text) {
    std::string s = LocaleLower(text);
    if (s.compare(0, 2, "\\\\") != 0) s.insert(0, "\\\\");
    return HostFromPath(s);
  };
  return prepare(a) == prepare(b);
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string HtmlUnescape(std::string_view text) {
  std::string s(text);
  if (s.find('&') == std::string::npos) return s;
  static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kRefs) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(s, pos, hit - pos);
      out.append(to);
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  return s;
}

double UnitMultiplier(std::u16string_view unit) {
  if (unit.empty()) return 0;
  struct Row {
    std::u16string_view word;
    double factor;
  };
  static constexpr double k2_10 = 1024.0, k2_20 = 1048576.0, k2_30 = 1073741824.0,
                          k2_40 = 1099511627776.0;
  static constexpr Row kRows[] = {
      {u"%", 1},
      {u"ms", 1},
      {u"v", 1},
      {u"c", 1},
      {u"f", 1},
      {u"kb", k2_10},
      {u"kb/s", k2_10},
      {u"kb/sec", k2_10},
      {u"mb", k2_20},
      {u"mb/s", k2_20},
      {u"mb/sec", k2_20},
      {u"gb", k2_30},
      {u"gb/s", k2_30},
      {u"gb/sec", k2_30},
      {u"tb", k2_40},
      {u"tb/s", k2_40},
      {u"tb/sec", k2_40},
      {u"kbit", k2_10 / 8},
      {u"kbit/s", k2_10 / 8},
      {u"kbit/sec", k2_10 / 8},
      {u"mbit", k2_20 / 8},
      {u"mbit/s", k2_20 / 8},
      {u"mbit/sec", k2_20 / 8},
      {u"gbit", k2_30 / 8},
      {u"gbit/s", k2_30 / 8},
      {u"gbit/sec", k2_30 / 8},
      {u"tbit", k2_40 / 8},
      {u"tbit/s", k2_40 / 8},
      {u"tbit/sec", k2_40 / 8},
      {u"kv", 1000},
  };
  for (const Row& r : kRows) {
    if (r.word == unit) return r.factor;
  }
  // Per-minute rates in bytes per second: "?bit/min" and "?b/min", scaled by the prefix.
  if (unit.find(u"/min") != std::u16string_view::npos) {
    std::u16string_view tail = unit.substr(1);
    double base;
    if (tail == u"bit/min") {
      base = 2.1333333333333333;
    } else if (tail == u"b/min") {
      base = 17.066666666666666;
    } else {
      return -1;
    }
    switch (unit[0]) {
      case u'm':
        return base * k2_10;
      case u'g':
        return base * k2_20;
      case u't':
        return base * k2_30;
      default:
        return base;
    }
  }
  return -1;
}

bool ParseValueWithUnit(std::u16string_view text, double& value, bool allowIpv4) {
  std::u16string t = StripQuotes(text);
  if (t.empty()) return false;
  if (!IsAsciiDigit(t[0]) && t[0] != u'+' && t[0] != u'-') return false;

  double v = 0;
  switch (CountWords(t, u' ')) {
    case 1: {
      int64_t bin = 0;
      if (ParseBinaryLiteral(t, bin)) {
        v = static_cast<double>(bin);
      } else if (allowIpv4 && t.size() > 6 && CountChar(t, u'.') == 3) {
        if (!ParseDottedIpv4(t, v)) return false;
      } else if (!ParseDotFloat(t, v)) {
        return false;
      }
      break;
    }
    case 2: {
      std::u16string unit = ExtractField(t, 2, u' ');
      for (char16_t& ch : unit) ch = AsciiLower(ch);
      double factor = UnitMultiplier(unit);
      if (!(factor >= 0.5)) return false;
      if (!ParseDotFloat(ExtractField(t, 1, u' '), v)) return false;
      v *= factor;
      break;
    }
    default:
      return false;
  }
  if (!(std::fabs(v) <= 1e36)) return false;
  value = v;
  return true;
}

}  // namespace orvik
