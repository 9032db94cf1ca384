// The bytes of an SNMP accounts stream as the server sends it: one version-2c account.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/stream_ex.h"

namespace orvik::test {

inline std::string SnmpV2cAccountStream(const std::string& name, const std::string& community) {
  TStreamEx s(std::make_unique<TMemoryStream>());
  s.WriteString("ZtVrSnmpAcc", 65535);
  s.WriteWord(0x0101);
  s.WriteValue<std::int32_t>(1);
  s.WriteValue<std::int32_t>(1);
  s.WriteValue<double>(46000.5);
  s.WriteString(name, 65535);
  s.WriteValue<std::int32_t>(1);
  s.WriteValue<std::uint8_t>(1);  // SNMPv2c
  s.WriteValue<std::uint8_t>(0);
  s.WriteValue<std::uint8_t>(0);
  s.WriteValue<std::uint8_t>(0);
  s.WriteString(community, 65535);
  s.WriteString("", 65535);
  s.WriteString("", 65535);
  s.WriteString("", 65535);
  s.WriteValue<std::uint8_t>(0);
  for (int i = 0; i < 16; ++i) s.WriteValue<std::uint8_t>(0);
  std::string bytes(static_cast<std::size_t>(s.Size()), '\0');
  s.Seek(0, 0);
  s.Read(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  return bytes;
}

}  // namespace orvik::test
