#include "snmp/asn1util.h"

#include <charconv>

namespace orvik {

namespace {

// Byte at a 1-based position; the caller has checked the range.
inline uint8_t At(const std::string& s, int64_t pos) {
  return static_cast<uint8_t>(s[static_cast<size_t>(pos - 1)]);
}

// Minimal big-endian octets of an unsigned value, with a leading 00 when the top bit of the
// first octet is set (so that the value does not read as negative).
std::string UnsignedOctets(uint64_t value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  if (static_cast<uint8_t>(out[0]) >= 0x80) out.insert(out.begin(), '\0');
  return out;
}

// A decimal arc of a dotted identifier; anything that is not a 64-bit decimal number gives 0.
uint32_t ArcValue(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (text.empty() || ec != std::errc() || ptr != last) return 0;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string EncodeOidSubId(uint32_t value) {
  std::string out(1, static_cast<char>(value & 0x7F));
  value >>= 7;
  while (value != 0) {
    out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  return out;
}

uint32_t DecodeOidSubId(int32_t& pos, const std::string& buffer) {
  uint32_t v = 0;
  int64_t p = pos;
  const int64_t len = static_cast<int64_t>(buffer.size());
  if (p < 1) p = 1;
  while (p <= len) {
    const uint8_t b = At(buffer, p++);
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  pos = static_cast<int32_t>(p);
  return v;
}

std::string EncodeBerLength(int32_t length) {
  if (length < 128) return std::string(1, static_cast<char>(length < 0 ? 0 : length));
  std::string octets;
  for (uint32_t v = static_cast<uint32_t>(length); v != 0; v >>= 8) {
    octets.insert(octets.begin(), static_cast<char>(v & 0xFF));
  }
  return static_cast<char>(0x80 + octets.size()) + octets;
}

int32_t DecodeBerLength(int32_t& pos, const std::string& buffer) {
  const int64_t len = static_cast<int64_t>(buffer.size());
  int64_t p = pos;
  if (p < 1 || p > len) {
    // Nothing to read: the same failure as length octets running past the data.
    throw EBerError("Invalid packet received. ASN len1: " + std::to_string(p + 1) + "/" +
                    std::to_string(p) + "/" + std::to_string(len));
  }
  const uint8_t first = At(buffer, p++);
  if (first < 0x80) {
    pos = static_cast<int32_t>(p);
    return first;
  }
  const int64_t n = first & 0x7F;
  if (p + n - 1 > len) {
    throw EBerError("Invalid packet received. ASN len1: " + std::to_string(p) + "/" +
                    std::to_string(p + n - 1) + "/" + std::to_string(len));
  }
  uint32_t acc = 0;
  uint8_t lastOctet = 0;
  for (int64_t i = 0; i < n; ++i) {
    lastOctet = At(buffer, p++);
    acc = (acc << 8) + lastOctet;
  }
  const int32_t result = static_cast<int32_t>(acc);
  if (result < 0 || result > kMaxBerLength) {
    throw EBerError("Invalid packet received. ASN len2: " + std::to_string(p) + "/" +
                    std::to_string(p + lastOctet - 1) + "/" + std::to_string(result));
  }
  pos = static_cast<int32_t>(p);
  return result;
}

std::string EncodeBerInteger(int32_t value) {
  if (value >= 0) return UnsignedOctets(static_cast<uint64_t>(value));
  const uint32_t u = static_cast<uint32_t>(value);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xFF);
  return out;
}

std::string EncodeBerUnsigned(uint32_t value) { return UnsignedOctets(value); }

std::string EncodeBerUnsigned64(uint64_t value) { return UnsignedOctets(value); }

std::string BerObject(const std::string& content, int32_t type) {
  std::string out(1, static_cast<char>(type & 0xFF));
  out += EncodeBerLength(static_cast<int32_t>(content.size()));
  out += content;
  return out;
}

namespace {

// Reads the type and length of the element at pos and leaves pos at its content. False when
// fewer than two bytes are left (type 5, pos kept) or the content runs past the data.
bool ReadBerHeader(int32_t& pos, const std::string& buffer, int32_t& valueType, int32_t& itemLen) {
  valueType = ASN1_NULL;
  const int64_t len = static_cast<int64_t>(buffer.size());
  if (pos < 1 || len < static_cast<int64_t>(pos) + 1) return false;
  valueType = At(buffer, pos);
  ++pos;
  itemLen = DecodeBerLength(pos, buffer);
  return static_cast<int64_t>(pos) + itemLen - 1 <= len;
}

}  // namespace

std::string DecodeBerItem(int32_t& pos, const std::string& buffer, int32_t& valueType) {
  int32_t itemLen = 0;
  if (!ReadBerHeader(pos, buffer, valueType, itemLen)) return {};
  std::string content = buffer.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(itemLen));
  if (valueType & 0x20) return content;
  pos += itemLen;
  return BerValueToText(valueType, content);
}

void StepBerItem(int32_t& pos, const std::string& buffer, int32_t& valueType) {
  int32_t itemLen = 0;
  if (ReadBerHeader(pos, buffer, valueType, itemLen) && !(valueType & 0x20)) pos += itemLen;
}

std::string BerValueToText(int32_t valueType, const std::string& content) {
  switch (valueType) {
    case ASN1_BOOL:
    case ASN1_INT:
    case ASN1_ENUM:
    case ASN1_COUNTER64: {
      uint64_t acc = (!content.empty() && (static_cast<uint8_t>(content[0]) & 0x80)) ? ~0ULL : 0;
      for (unsigned char c : content) acc = (acc << 8) | c;
      return std::to_string(static_cast<int64_t>(acc));
    }
    case ASN1_OCTSTR:
    case ASN1_OPAQUE:
      return content;
    case ASN1_OBJID:
      return BerToOid(content);
    case ASN1_IPADDR: {
      std::string out;
      for (size_t i = 0; i < content.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(static_cast<uint8_t>(content[i]));
      }
      return out;
    }
    case ASN1_COUNTER:
    case ASN1_GAUGE:
    case ASN1_TIMETICKS: {
      uint64_t acc = 0;
      for (unsigned char c : content) acc = (acc << 8) | c;
      return std::to_string(acc);
    }
    default:
      return {};
  }
}

std::string OidToBer(const std::string& oid) {
  std::string_view rest = oid;
  auto nextArc = [&rest]() {
    const size_t dot = rest.find('.');
    std::string_view arc = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return ArcValue(arc);
  };
  const uint32_t first = nextArc();
  const uint32_t second = nextArc();
  std::string out = EncodeOidSubId(40 * first + second);
  while (!rest.empty()) out += EncodeOidSubId(nextArc());
  return out;
}

std::string BerToOid(const std::string& content) {
  std::string out;
  int32_t pos = 1;
  const int64_t len = static_cast<int64_t>(content.size());
  bool first = true;
  while (pos <= len) {
    uint32_t v = DecodeOidSubId(pos, content);
    if (first) {
      out = std::to_string(v / 40);
      v %= 40;
      first = false;
    }
    out += '.';
    out += std::to_string(v);
  }
  return out;
}

}  // namespace orvik
