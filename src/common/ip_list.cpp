#include "common/ip_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

#include "common/text.h"
#include "platform/codepage.h"

namespace orvik {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The classic IPv4 text conversion (short, octal and hex forms too), to host byte order.
bool ConvertAddress(std::string_view text, std::uint32_t& hostOrder) {
  std::string s(text);
  in_addr a{};
  if (s.empty() || ::inet_aton(s.c_str(), &a) == 0) return false;
  hostOrder = ntohl(a.s_addr);
  return true;
}

std::u16string Wide(std::string_view ansi) {
  std::u16string out;
  platform::CodePageToWide(ansi, platform::kCodePageAnsi, out);
  return out;
}

std::u16string InvalidAddressText(std::string_view text) {
  return u"Invalid IP address (" + Wide(text) + u") specified";
}

}  // namespace

bool ParseDottedQuad(std::string_view text, std::uint16_t& a, std::uint16_t& b, std::uint16_t& c,
                     std::uint16_t& d) {
  const std::string trimmed = TrimText(text);
  std::string_view t = std::string_view(trimmed).substr(0, 20);
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = t.find('.');
    if (dot == std::string_view::npos) return false;
    parts[i] = t.substr(0, dot);
    t.remove_prefix(dot + 1);
  }
  parts[3] = t;
  std::uint16_t* outs[4] = {&a, &b, &c, &d};
  std::uint16_t values[4];
  for (int i = 0; i < 4; ++i) {
    std::int32_t v;
    if (!StrToIntStrict(parts[i], v) || v < 0 || v > 255) return false;
    values[i] = static_cast<std::uint16_t>(v);
  }
  for (int i = 0; i < 4; ++i) *outs[i] = values[i];
  return true;
}

bool IsDottedQuad(std::string_view text) {
  std::uint16_t a, b, c, d;
  return ParseDottedQuad(text, a, b, c, d);
}

bool IPInList(std::string_view address, std::string_view list, std::u16string& error) {
  std::uint32_t host;
  if (!ConvertAddress(address, host)) return false;
  return IPNumInList(htonl(host), list, error);
}

void NextAddrEntry(std::string& list, std::uint32_t& first, std::uint32_t& second,
                   std::u16string& error) {
  first = second = 0;
  std::size_t start = 0;
  while (start < list.size() && !IsDigit(list[start])) ++start;
  if (start >= list.size()) {
    list.clear();
    return;
  }
  std::size_t end = list.find_first_of(",-", start);
  if (end == std::string::npos) end = list.size();
  std::string_view firstText = std::string_view(list).substr(start, end - start);
  if (!ConvertAddress(firstText, first)) {
    first = 0;
    error = InvalidAddressText(firstText);
    return;
  }
  std::size_t next = end;
  if (end < list.size() && list[end] == '-' && end + 1 < list.size()) {
    std::size_t secondStart = end + 1;
    std::size_t secondEnd = list.find_first_of(",-", secondStart);
    if (secondEnd == std::string::npos) secondEnd = list.size();
    std::string_view secondText =
        std::string_view(list).substr(secondStart, secondEnd - secondStart);
    if (!ConvertAddress(secondText, second)) {
      second = 0;
      error = InvalidAddressText(secondText);
    }
    next = secondEnd;
  }
  // The parsed part and the separator after it.
  if (next < list.size()) ++next;
  list.erase(0, next);
}

bool IPNumInList(std::uint32_t addressNet, std::string_view list, std::u16string& error) {
  error.clear();
  const std::uint32_t address = ntohl(addressNet);

  std::string cleaned;
  cleaned.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (IsDigit(c) || c == '.' || c == ',' || c == '-') {
      cleaned.push_back(c);
    } else if ((c == '\r' || c == '\n') && i > 0 && (IsDigit(list[i - 1]) || list[i - 1] == '.')) {
      cleaned.push_back(',');
    }
  }
  while (!cleaned.empty() && cleaned.back() == ',') cleaned.pop_back();

  bool found = false;
  while (!found) {
    std::uint32_t first, second;
    NextAddrEntry(cleaned, first, second, error);
    if (first == 0) break;
    if (second != 0) {
      std::uint32_t lo = first < second ? first : second;
      std::uint32_t hi = first < second ? second : first;
      found = address >= lo && address <= hi;
    } else {
      found = address == first;
    }
  }

  if (error.empty()) {
    for (char c : list) {
      if (!(IsDigit(c) || c == '.' || c == ',' || c == '-' || c == ' ')) {
        error = u"Illegal character (" + Wide(std::string_view(&c, 1)) + u") specified";
        break;
      }
    }
  }
  return found;
}

}  // namespace orvik
