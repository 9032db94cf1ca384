// Small SNMP text helpers: DateAndTime values, operating-system names from sysDescr, and the
// splitting and checking of dotted object identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/exceptions.h"

namespace orvik {

// Raised by ParseOid for an arc that is not an integer.
class EOidError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

inline constexpr int kMaxOidArcs = 128;
using TOidArray = std::array<int32_t, kMaxOidArcs>;

// Separators of the date and time texts.
inline constexpr char16_t kSnmpDateSeparator = u'-';
inline constexpr char16_t kSnmpTimeSeparator = u':';

// An SNMPv2-TC DateAndTime value (8 or 11 octets, one per character) as
// "YYYY-MM-DD HH:NN"; empty when it cannot be read.
std::u16string DateAndTimeToText(const std::u16string& value);

// A short operating-system name ("Windows 6.3", "Linux 5.10.0-8-amd64", ...) from a sysDescr.
std::u16string OsNameFromSysDescr(const std::u16string& sysDescr);

// The arcs of a dotted identifier in 128 entries, the rest 0. Raises EOidError ("incorrect
// OID value `...`") for an arc that is not an integer or more than 128 arcs.
TOidArray ParseOid(const std::u16string& oid);

// At least two characters, digits and dots only, no two adjacent dots, no trailing dot.
bool IsValidOid(const std::u16string& oid);

}  // namespace orvik
