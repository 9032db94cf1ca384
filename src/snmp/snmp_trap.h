// SNMP trap messages: encoding of SNMPv1 traps for sending, decoding of received SNMPv1 and
// SNMPv2c traps (the latter mapped onto the version-1 fields so that the trap filters see one
// form), and the one-call sender used by the SNMP trap action.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

// One variable binding: dotted OID, value as BerValueToText renders it, BER type code.
struct TMibRec {
  std::string OID;
  std::string Value;
  int32_t ValueType = 0;
};

inline constexpr int32_t kTrapPduV1 = 0xA4;  // 164
inline constexpr int32_t kTrapPduV2 = 0xA7;  // 167
inline constexpr int kTrapNothingToSend = -15;

// One trap message. Belongs to one thread at a time.
class TTrapPDU {
 public:
  TTrapPDU() = default;
  virtual ~TTrapPDU() = default;

  // Removes every binding and resets version, PDU type, community, target port, agent address,
  // enterprise, generic and specific numbers and the time stamp. The buffer and the target
  // host stay.
  void Clear();
  void MIBAdd(const std::string& oid, const std::string& value, int32_t valueType);
  // Ignored when index is out of range.
  void MIBDelete(int index);

  // Encodes the fields and bindings into FBuffer as an SNMPv1 trap; returns 1. Raises
  // EConvertError when the agent address or an IpAddress value has a part that is not a number.
  int EncodeTrap();
  // EncodeTrap, then one datagram to FTargetHost:FTargetPort without waiting for a reply.
  // Returns the bytes sent, a negative code of UdpRequest, or kTrapNothingToSend.
  int Send();
  // Decodes FBuffer; true for an SNMPv1 or SNMPv2 trap. Raises EBerError for lengths that run
  // past the data.
  bool DecodeTrap();
  // Copies the received bytes into FBuffer and decodes them; an empty agent address becomes
  // defaultHost (the sender), also when decoding failed or raised.
  bool DecodeTrap(const void* buffer, int length, const std::string& defaultHost);

  std::string FBuffer;
  int32_t FVersion = 0;
  int32_t FPDUType = kTrapPduV1;
  std::string FCommunity = "public";
  std::string FEnterprise;
  std::string FTrapHost;
  int32_t FGenTrap = 0;
  int32_t FSpecTrap = 0;
  int32_t FTimeTicks = 0;
  std::vector<TMibRec> FSNMPMibList;
  std::string FTargetHost;
  int32_t FTargetPort = 162;
};

// Four octets of a dotted IPv4 text (trimmed, first 20 characters); empty with fewer or more
// than four parts or a part outside 0-255. Raises EConvertError for a part that is not a number.
std::string IpToBytes(const std::string& text);

// Sends one SNMPv1 trap with one binding; port 0 or below means 162. Returns TTrapPDU::Send's
// result.
int SendTrap(const std::string& targetHost, const std::string& agentAddress,
             const std::string& enterprise, const std::string& community, int port, int generic,
             int specific, int timeTicks, const std::string& oid, const std::string& value,
             int valueType);

}  // namespace orvik
