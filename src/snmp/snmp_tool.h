// The settings of one SNMP query, how they configure a request object, and the reading of
// one value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "snmp/snmpsend.h"

namespace orvik {

// Type code of a value decoded from an Opaque-wrapped float (not a tag of the wire).
inline constexpr int32_t kSnmpOpaqueFloatType = 120;

struct TSnmpToolRec {
  std::string Host;
  uint16_t Port = 0;
  int32_t Timeout = 0;  // per attempt, milliseconds
  int32_t Retries = 0;
  uint8_t SnmpVer = 0;    // 0 SNMPv1, 1 SNMPv2c, 3 SNMPv3 (2 or more selects the v3 fields)
  std::string Community;  // community, or the version-3 user name
  uint8_t AuthType = 0;   // 0 none, 1 MD5, 2 SHA-1
  std::string AuthPswd;
  uint8_t PrivType = 0;  // 0 none, 1 DES, 2 triple DES, 3 AES-128
  std::string PrivPswd;
  std::string context;
  std::string OID;
  bool UseFloat = false;
  std::string AuthHash;  // cached Ku of AuthPswd, empty when not cached
  std::string PrivHash;  // cached Ku of PrivPswd, empty when not cached

  bool GetValue(const std::string& oid, std::string& value, std::u16string& errorText) const;
  bool GetInteger(const std::string& oid, int32_t& value, std::u16string& errorText) const;
  bool GetInt64(const std::string& oid, int64_t& value, std::u16string& errorText) const;
};

std::unique_ptr<TSNMPSend> CreateSnmpSend(const TSnmpToolRec& rec);

// An Opaque value holding a float (9F 78 04 + 4 octets) or a double (9F 79 08 + 8 octets).
bool DecodeOpaqueFloat(const std::string& value, double& number);

// The text of an SNMP error status ("SNMP error: No such name", ...).
std::u16string SnmpErrorStatusText(int32_t status);

}  // namespace orvik
