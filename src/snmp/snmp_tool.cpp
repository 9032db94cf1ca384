#include "snmp/snmp_tool.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

bool IsControlByte(unsigned char c) { return c < 32 && c != 10 && c != 13; }

std::string HexEscapeAll(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Columns whose octet strings are hardware addresses and always shown in hex.
constexpr std::array<std::string_view, 7> kHexOidPrefixes = {
    "1.3.6.1.2.1.2.2.1.6.",   "1.3.6.1.2.1.3.1.1.2.",  "1.3.6.1.2.1.4.22.1.2.",
    "1.3.6.1.2.1.12.3.1.2.",  "1.3.6.1.3.1.1.23.1.2.", "1.3.6.1.3.1.1.24.1.3.",
    "1.3.6.1.2.1.31.1.4.1.1."};

std::string OctetStringText(const std::string& oid, std::string value) {
  if (value.size() > 1 && value.back() == '\0') {
    bool control = false;
    for (size_t i = 0; i + 1 < value.size(); ++i) control |= IsControlByte(value[i]);
    if (!control) value.pop_back();
  }
  bool control = false;
  for (unsigned char c : value) control |= IsControlByte(c);
  if (control) return HexEscapeAll(value);
  for (std::string_view prefix : kHexOidPrefixes) {
    if (oid.compare(0, prefix.size(), prefix) == 0) return HexEscapeAll(value);
  }
  return EscapeCRLF(value);
}

std::u16string ReportText(const std::string& oid) {
  static const std::pair<std::string_view, std::u16string_view> kReports[] = {
      {"1.3.6.1.6.3.15.1.1.1.0", u"SNMP error: Unsupported security level"},
      {"1.3.6.1.6.3.15.1.1.2.0", u"SNMP error: Not in time packet"},
      {"1.3.6.1.6.3.15.1.1.3.0", u"SNMP error: Unknown user name"},
      {"1.3.6.1.6.3.15.1.1.4.0", u"SNMP error: Unknown engine ID"},
      {"1.3.6.1.6.3.15.1.1.5.0", u"SNMP error: Wrong digest"},
      {"1.3.6.1.6.3.15.1.1.6.0", u"SNMP error: Descryption error"},
  };
  for (const auto& [reportOid, text] : kReports) {
    if (oid == reportOid) return std::u16string(text);
  }
  return u"SNMP error: no value returned";
}

}  // namespace

std::u16string SnmpErrorStatusText(int32_t status) {
  static const char16_t* const kTexts[] = {u"Too big",
                                           u"No such name",
                                           u"Bad value",
                                           u"Read only",
                                           u"General error",
                                           u"No access",
                                           u"Wrong type",
                                           u"Wrong length",
                                           u"Wrong encoding",
                                           u"Wrong value",
                                           u"No creation",
                                           u"Inconsistent value",
                                           u"Resource unavailable",
                                           u"Commit failed",
                                           u"Undo failed",
                                           u"Authorization error",
                                           u"Not writable",
                                           u"Inconsistent name"};
  if (status >= 1 && status <= 18) return std::u16string(u"SNMP error: ") + kTexts[status - 1];
  return u"SNMP error: #" + AnsiToWide(std::to_string(status));
}

bool DecodeOpaqueFloat(const std::string& value, double& number) {
  auto bigEndian = [&value](size_t from, size_t count) {
    uint64_t v = 0;
    for (size_t i = 0; i < count; ++i) v = (v << 8) | static_cast<uint8_t>(value[from + i]);
    return v;
  };
  if (value.size() == 7 && value.compare(0, 3, "\x9F\x78\x04") == 0) {
    number = std::bit_cast<float>(static_cast<uint32_t>(bigEndian(3, 4)));
    return true;
  }
  if (value.size() == 11 && value.compare(0, 3, "\x9F\x79\x08") == 0) {
    number = std::bit_cast<double>(bigEndian(3, 8));
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reply values

bool TSNMPRec::ReadReplyVar(int index, std::string& oid, bool useFloat, std::string& value,
                            int32_t& valueType, std::u16string& errorText,
                            bool ignoreStatus) const {
  value.clear();
  errorText.clear();
  if (FErrorStatus != 0 && (!ignoreStatus || index < 0)) {
    errorText = SnmpErrorStatusText(FErrorStatus);
    return false;
  }
  const TSNMPMib* mib = MIBByIndex(index);
  if (!mib) {
    valueType = ASN1_NULL;
    errorText = u"SNMP error: no value returned";
    if (FVersion > 1 && MIBCount() == 1) errorText = ReportText(FSNMPMibList[0].FOID);
    return false;
  }
  oid = mib->FOID;
  value = mib->FValue;
  valueType = mib->FValueType;
  if (valueType == ASN1_OCTSTR) value = OctetStringText(oid, value);
  double number = 0;
  if (useFloat && valueType == ASN1_OPAQUE && DecodeOpaqueFloat(value, number)) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%4.2f", number);
    value = buf;
    valueType = kSnmpOpaqueFloatType;
  }
  switch (valueType) {
    case ASN1_NOSUCHOBJECT:
      value.clear();
      errorText = u"SNMP error: No such object";
      return false;
    case ASN1_NOSUCHINSTANCE:
      value.clear();
      errorText = u"SNMP error: No such instance";
      return false;
    case ASN1_ENDOFMIBVIEW:
      value.clear();
      return true;
    default:
      return true;
  }
}

bool TSNMPRec::GetReplyVar(std::string& oid, bool useFloat, std::string& value, int32_t& valueType,
                           std::u16string& errorText) const {
  int index = -1;
  if (FErrorStatus != 0) {
    index = -1;
  } else if (!oid.empty()) {
    index = IndexByOID(oid);
  } else if (MIBCount() > 0) {
    oid = FSNMPMibList[0].FOID;
    index = 0;
  }
  return ReadReplyVar(index, oid, useFloat, value, valueType, errorText, false);
}

bool TSNMPRec::GetReplyVarByOID(const std::string& oid, bool useFloat, std::string& value,
                                int32_t& valueType, std::u16string& errorText) const {
  std::string found = oid;
  return ReadReplyVar(IndexByOID(oid), found, useFloat, value, valueType, errorText, true);
}

// ---------------------------------------------------------------------------------------------
// Request objects

void TSNMPSend::ApplyToolRec(const TSnmpToolRec& rec) {
  FQuery.Clear();
  FReply.Clear();
  FTargetHost = rec.Host;
  FRetries = rec.Retries;
  FTargetPort = rec.Port;
  FTimeout = rec.Timeout;
  FQuery.FFlagReportable = true;
  FQuery.FVersion = rec.SnmpVer;
  if (rec.SnmpVer < 2) {
    FQuery.FCommunity = rec.Community;
    return;
  }
  FQuery.FUserName = rec.Community;
  FQuery.FFlags = TV3Flags::NoAuthNoPriv;
  if (rec.AuthType != 0) {
    FQuery.FPassword = rec.AuthPswd;
    FQuery.FFlags = TV3Flags::AuthNoPriv;
  }
  if (rec.AuthType == 1) FQuery.FAuthMode = TV3Auth::AuthMD5;
  if (rec.AuthType == 2) FQuery.FAuthMode = TV3Auth::AuthSHA1;
  if (rec.AuthType != 0 && rec.PrivType != 0) {
    FQuery.FFlags = TV3Flags::AuthPriv;
    switch (rec.PrivType - 1) {
      case 1:
        FQuery.FPrivMode = TV3Priv::Priv3DES;
        break;
      case 2:
        FQuery.FPrivMode = TV3Priv::PrivAES;
        break;
      default:
        FQuery.FPrivMode = TV3Priv::PrivDES;
    }
  }
  FQuery.FPrivPassword = rec.PrivPswd;
  FQuery.FContextName = rec.context;
  FQuery.FAuthHash = rec.AuthHash;
  FQuery.FPrivHash = rec.PrivHash;
}

void TSNMPSend::ClearVars() {
  FReply.FSNMPMibList.clear();
  FQuery.FSNMPMibList.clear();
}

int TSNMPSend::BulkWalk(const std::string& rootOid, int wanted, std::vector<std::string>& list,
                        bool useFloat) {
  int taken = 0;
  std::string next = rootOid;
  for (;;) {
    ClearVars();
    FQuery.MIBAdd(next, "", ASN1_NULL);
    FQuery.FPDUType = PDUGetBulkRequest;
    FQuery.FErrorStatus = 0;
    FQuery.FErrorIndex = wanted - taken;
    if (!SendRequest()) throw ESnmpError(WideToAnsi(FErrMsg));
    if (FReply.MIBCount() == 0) {
      if (taken > 0) return taken;
      throw ESnmpError(WideToAnsi(FReply.FErrorStatus != 0
                                      ? SnmpErrorStatusText(FReply.FErrorStatus)
                                      : u"SNMP error: no value returned"));
    }
    for (int j = 0; j < FReply.MIBCount(); ++j) {
      std::string value;
      int32_t valueType = 0;
      std::u16string error;
      const std::string previous = next;
      if (!FReply.ReadReplyVar(j, next, useFloat, value, valueType, error, false)) {
        if (taken > 0) return taken;
        throw ESnmpError(WideToAnsi(error));
      }
      // The end of the agent's view ends the walk: the names that come with endOfMibView
      // repeat the last one asked for and are no rows of the subtree.
      if (valueType == ASN1_ENDOFMIBVIEW) return taken;
      if (!OidInSubtree(next, rootOid)) return taken;
      if (CompareOids(next, previous) <= 0) throw ESnmpError(OidNotIncreasingText(next));
      ++taken;
      list.push_back(value);
      if (taken == wanted) return taken;
    }
  }
}

std::unique_ptr<TSNMPSend> CreateSnmpSend(const TSnmpToolRec& rec) {
  auto snmp = std::make_unique<TSNMPSend>();
  snmp->ApplyToolRec(rec);
  return snmp;
}

// ---------------------------------------------------------------------------------------------
// One value

bool TSnmpToolRec::GetValue(const std::string& oid, std::string& value,
                            std::u16string& errorText) const {
  value.clear();
  errorText.clear();
  try {
    auto snmp = CreateSnmpSend(*this);
    snmp->FQuery.FPDUType = PDUGetRequest;
    snmp->FQuery.MIBAdd(oid, "", ASN1_NULL);
    if (!snmp->SendRequest()) {
      errorText = snmp->FErrMsg;
      return false;
    }
    std::string asked = oid;
    std::string text;
    int32_t valueType = 0;
    const bool ok = snmp->FReply.GetReplyVar(asked, false, text, valueType, errorText);
    if (ok) value = text;
    return ok;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

namespace {

// A value read as text and then as a strict integer of T's width.
template <typename T>
bool GetNumber(const TSnmpToolRec& rec, const std::string& oid, T& value,
               std::u16string& errorText) {
  std::string text;
  if (!rec.GetValue(oid, text, errorText)) return false;
  if (!StrToIntStrict(text, value)) {
    errorText = u"\"" + AnsiToWide(text) + u"\" not a number";
    return false;
  }
  return true;
}

}  // namespace

bool TSnmpToolRec::GetInteger(const std::string& oid, int32_t& value,
                              std::u16string& errorText) const {
  return GetNumber(*this, oid, value, errorText);
}

bool TSnmpToolRec::GetInt64(const std::string& oid, int64_t& value,
                            std::u16string& errorText) const {
  return GetNumber(*this, oid, value, errorText);
}

}  // namespace orvik
