#include "snmp/snmp_trap.h"

#include <string_view>

#include "common/text.h"
#include "core/sync_socket.h"
#include "snmp/asn1util.h"

namespace orvik {

namespace {

constexpr const char* kOidSysUpTime = "1.3.6.1.2.1.1.3.0";
constexpr const char* kOidTrapEnterprise = "1.3.6.1.6.3.1.1.4.3.0";
constexpr const char* kOidTrapOid = "1.3.6.1.6.3.1.1.4.1.0";
constexpr std::string_view kGenericTrapPrefix = "1.3.6.1.6.3.1.1.5.";

int32_t Int32OrZero(const std::string& text) {
  int32_t v = 0;
  return StrToIntStrict(text, v) ? v : 0;
}

int64_t Int64OrZero(const std::string& text) {
  int64_t v = 0;
  return StrToIntStrict(text, v) ? v : 0;
}

std::string EncodeValue(const TMibRec& mib) {
  switch (mib.ValueType) {
    case ASN1_INT:
      return EncodeBerInteger(Int32OrZero(mib.Value));
    case ASN1_OCTSTR:
    case ASN1_OPAQUE:
      return mib.Value;
    case ASN1_NULL:
      return {};
    case ASN1_OBJID:
      return OidToBer(mib.Value);
    case ASN1_IPADDR:
      return IpToBytes(mib.Value);
    case ASN1_COUNTER:
    case ASN1_GAUGE:
    case ASN1_TIMETICKS:
    case ASN1_UINT32:
      return EncodeBerUnsigned(static_cast<uint32_t>(Int32OrZero(mib.Value)));
    case ASN1_COUNTER64:
      return EncodeBerUnsigned64(static_cast<uint64_t>(Int64OrZero(mib.Value)));
    default:
      return mib.Value;
  }
}

// The generic number of a standard trap OID of SNMPv2-MIB ("...5.1" to "...5.6", also with a
// trailing ".0"); -1 for any other value.
int GenericFromTrapOid(std::string_view value) {
  if (value.substr(0, kGenericTrapPrefix.size()) != kGenericTrapPrefix) return -1;
  std::string_view rest = value.substr(kGenericTrapPrefix.size());
  if (rest.size() == 3 && rest.substr(1) == ".0") rest = rest.substr(0, 1);
  if (rest.size() != 1 || rest[0] < '1' || rest[0] > '6') return -1;
  return rest[0] - '1';
}

// A binding's OID and value at pos. False when the binding could not be read at all (the
// position did not move), which ends the binding list.
bool ReadBinding(int32_t& pos, const std::string& buffer, TMibRec& mib) {
  const int32_t start = pos;
  int32_t type = 0;
  DecodeBerItem(pos, buffer, type);  // the binding's SEQUENCE: enters it
  mib.OID = DecodeBerItem(pos, buffer, type);
  mib.Value = DecodeBerItem(pos, buffer, mib.ValueType);
  return pos > start;
}

}  // namespace

void TTrapPDU::Clear() {
  FSNMPMibList.clear();
  FVersion = 0;
  FPDUType = kTrapPduV1;
  FCommunity = "public";
  FTargetPort = 162;
  FTrapHost.clear();
  FEnterprise.clear();
  FGenTrap = 0;
  FSpecTrap = 0;
  FTimeTicks = 0;
}

void TTrapPDU::MIBAdd(const std::string& oid, const std::string& value, int32_t valueType) {
  FSNMPMibList.push_back(TMibRec{oid, value, valueType});
}

void TTrapPDU::MIBDelete(int index) {
  if (index < 0 || index >= static_cast<int>(FSNMPMibList.size())) return;
  FSNMPMibList.erase(FSNMPMibList.begin() + index);
}

int TTrapPDU::EncodeTrap() {
  std::string bindings;
  for (const TMibRec& mib : FSNMPMibList) {
    const std::string name = BerObject(OidToBer(mib.OID), ASN1_OBJID);
    bindings += BerObject(name + BerObject(EncodeValue(mib), mib.ValueType), ASN1_SEQ);
  }
  std::string body = BerObject(OidToBer(FEnterprise), ASN1_OBJID);
  body += BerObject(IpToBytes(FTrapHost), ASN1_IPADDR);
  body += BerObject(EncodeBerInteger(FGenTrap), ASN1_INT);
  body += BerObject(EncodeBerInteger(FSpecTrap), ASN1_INT);
  body += BerObject(EncodeBerUnsigned(static_cast<uint32_t>(FTimeTicks)), ASN1_TIMETICKS);
  body += BerObject(bindings, ASN1_SEQ);
  FBuffer = BerObject(BerObject(EncodeBerInteger(FVersion), ASN1_INT) +
                          BerObject(FCommunity, ASN1_OCTSTR) + BerObject(body, FPDUType),
                      ASN1_SEQ);
  return 1;
}

int TTrapPDU::Send() {
  EncodeTrap();
  if (FBuffer.empty()) return kTrapNothingToSend;
  std::string errorText;
  return UdpRequest(FTargetHost, static_cast<uint16_t>(FTargetPort & 0xFFFF), 1, FBuffer.data(),
                    nullptr, static_cast<int>(FBuffer.size()), 0, errorText);
}

bool TTrapPDU::DecodeTrap() {
  Clear();
  const std::string& buf = FBuffer;
  if (buf.size() < 2 || !(static_cast<uint8_t>(buf[0]) & 0x20)) return false;
  int32_t pos = 2;
  // Bindings are read while the position is below the outer length's value.
  const int32_t outerLen = DecodeBerLength(pos, buf);
  int32_t type = 0;
  FVersion = Int32OrZero(DecodeBerItem(pos, buf, type));
  FCommunity = DecodeBerItem(pos, buf, type);
  if (pos < 1 || pos > static_cast<int32_t>(buf.size())) return false;
  FPDUType = static_cast<uint8_t>(buf[static_cast<size_t>(pos - 1)]);
  ++pos;
  DecodeBerLength(pos, buf);

  if (FPDUType == kTrapPduV1) {
    FEnterprise = DecodeBerItem(pos, buf, type);
    FTrapHost = DecodeBerItem(pos, buf, type);
    FGenTrap = Int32OrZero(DecodeBerItem(pos, buf, type));
    FSpecTrap = Int32OrZero(DecodeBerItem(pos, buf, type));
    FTimeTicks = Int32OrZero(DecodeBerItem(pos, buf, type));
    DecodeBerItem(pos, buf, type);  // enters the binding list
    TMibRec mib;
    while (pos < outerLen && ReadBinding(pos, buf, mib)) FSNMPMibList.push_back(mib);
    return true;
  }
  if (FPDUType != kTrapPduV2) return false;

  DecodeBerItem(pos, buf, type);  // request-id
  DecodeBerItem(pos, buf, type);  // error-status
  DecodeBerItem(pos, buf, type);  // error-index
  DecodeBerItem(pos, buf, type);  // enters the binding list
  TMibRec mib;
  while (pos < outerLen && ReadBinding(pos, buf, mib)) {
    if (mib.OID == kOidSysUpTime) {
      FTimeTicks = Int32OrZero(mib.Value);
    } else if (mib.OID == kOidTrapEnterprise) {
      FEnterprise = mib.Value;
    } else if (mib.OID == kOidTrapOid) {
      const int generic = GenericFromTrapOid(mib.Value);
      if (generic >= 0) {
        FGenTrap = generic;
        continue;
      }
      FGenTrap = 6;
      const size_t dot = mib.Value.rfind('.');
      if (dot == std::string::npos) {
        FEnterprise = mib.Value;
        continue;
      }
      FSpecTrap = Int32OrZero(mib.Value.substr(dot + 1));
      std::string enterprise = mib.Value.substr(0, dot);
      if (enterprise.size() >= 2 && enterprise.compare(enterprise.size() - 2, 2, ".0") == 0) {
        enterprise.resize(enterprise.size() - 2);
      }
      FEnterprise = enterprise;
    } else {
      FSNMPMibList.push_back(mib);
    }
  }
  return true;
}

bool TTrapPDU::DecodeTrap(const void* buffer, int length, const std::string& defaultHost) {
  FBuffer.assign(static_cast<const char*>(buffer), length > 0 ? static_cast<size_t>(length) : 0);
  bool result = false;
  try {
    result = DecodeTrap();
  } catch (...) {
    if (FTrapHost.empty()) FTrapHost = defaultHost;
    throw;
  }
  if (FTrapHost.empty()) FTrapHost = defaultHost;
  return result;
}

std::string IpToBytes(const std::string& text) {
  const std::string t = TrimText(text).substr(0, 20);
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  for (;;) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (parts.size() != 4) return {};
  std::string out;
  for (std::string_view part : parts) {
    int32_t v = 0;
    if (!StrToIntStrict(part, v)) {
      throw EConvertError("'" + std::string(part) + "' is not a valid integer value");
    }
    if (v < 0 || v > 255) return {};
    out += static_cast<char>(v);
  }
  return out;
}

int SendTrap(const std::string& targetHost, const std::string& agentAddress,
             const std::string& enterprise, const std::string& community, int port, int generic,
             int specific, int timeTicks, const std::string& oid, const std::string& value,
             int valueType) {
  TTrapPDU trap;
  trap.FTargetHost = targetHost;
  trap.FTargetPort = port > 0 ? port : 162;
  trap.FTrapHost = agentAddress;
  trap.FEnterprise = enterprise;
  trap.FCommunity = community;
  trap.FGenTrap = generic;
  trap.FSpecTrap = specific;
  trap.FTimeTicks = timeTicks;
  trap.MIBAdd(oid, value, valueType);
  return trap.Send();
}

}  // namespace orvik
