// Basic Encoding Rules of ASN.1 as SNMP uses them: element framing, definite lengths, integers,
// object identifiers and the rendering of a primitive element's content as text.
//
// Encoded data are byte strings (std::string, any byte value). Reading positions are counted
// from 1 and owned by the caller; the decoders advance them.
#pragma once

#include <cstdint>
#include <string>

#include "common/exceptions.h"

namespace orvik {

// Raised by DecodeBerLength on lengths that run past the data or exceed the accepted maximum.
class EBerError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// ASN.1 and SNMP type codes (the tag byte of an element).
enum : int32_t {
  ASN1_BOOL = 0x01,
  ASN1_INT = 0x02,
  ASN1_OCTSTR = 0x04,
  ASN1_NULL = 0x05,
  ASN1_OBJID = 0x06,
  ASN1_ENUM = 0x0A,
  ASN1_SEQ = 0x30,
  ASN1_IPADDR = 0x40,
  ASN1_COUNTER = 0x41,
  ASN1_GAUGE = 0x42,
  ASN1_TIMETICKS = 0x43,
  ASN1_OPAQUE = 0x44,
  ASN1_COUNTER64 = 0x46,
  ASN1_UINT32 = 0x47,
  ASN1_NOSUCHOBJECT = 0x80,
  ASN1_NOSUCHINSTANCE = 0x81,
  ASN1_ENDOFMIBVIEW = 0x82,
};

// The largest element length a decoder accepts.
inline constexpr int32_t kMaxBerLength = 1048576;

std::string EncodeOidSubId(uint32_t value);
uint32_t DecodeOidSubId(int32_t& pos, const std::string& buffer);

std::string EncodeBerLength(int32_t length);
int32_t DecodeBerLength(int32_t& pos, const std::string& buffer);

std::string EncodeBerInteger(int32_t value);
std::string EncodeBerUnsigned(uint32_t value);
std::string EncodeBerUnsigned64(uint64_t value);

// One element: the type byte, the length octets of the content, the content.
std::string BerObject(const std::string& content, int32_t type);

// Reads the element at pos. A constructed element gives its raw content and leaves pos at the
// start of that content; a primitive one gives BerValueToText of its content and moves past it.
// With fewer than two bytes left it gives empty text and type 5 without moving.
std::string DecodeBerItem(int32_t& pos, const std::string& buffer, int32_t& valueType);
// Moves pos as DecodeBerItem does (into a constructed element, past a primitive one) without
// copying the content: for a decoder that enters a sequence or skips an element.
void StepBerItem(int32_t& pos, const std::string& buffer, int32_t& valueType);

std::string BerValueToText(int32_t valueType, const std::string& content);

std::string OidToBer(const std::string& oid);
std::string BerToOid(const std::string& content);

}  // namespace orvik
