#include "snmp/snmp_interfaces.h"

#include <exception>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kSysDescr = "1.3.6.1.2.1.1.1.0";
const std::string kIfNumber = "1.3.6.1.2.1.2.1.0";
const std::string kIfIndex = "1.3.6.1.2.1.2.2.1.1";
const std::string kIfDescr = "1.3.6.1.2.1.2.2.1.2";
const std::string kIfSpeed = "1.3.6.1.2.1.2.2.1.5";
const std::string kIfAdmin = "1.3.6.1.2.1.2.2.1.7";
const std::string kIfOper = "1.3.6.1.2.1.2.2.1.8";
const std::string kIfHCInOctets = "1.3.6.1.2.1.31.1.1.1.6";
const std::string kIfHighSpeed = "1.3.6.1.2.1.31.1.1.1.15";

std::string Get(TSNMPSend& snmp, const std::string& oid) {
  std::string asked = oid;
  return SnmpReadOne(snmp, PDUGetRequest, asked);
}

// ifNumber.0, capped at the most interfaces read.
int64_t GetIfNumber(TSNMPSend& snmp) {
  int64_t n = 0;
  if (!StrToIntStrict(Get(snmp, kIfNumber), n)) throw ESnmpError("Interfaces: invalid number");
  return std::min(n, kMaxSnmpInterfaces);
}

void CheckIndex(const std::string& index) {
  int64_t v = 0;
  if (!StrToIntStrict(index, v)) throw ESnmpError("Interface index: invalid number");
}

std::string WithThousands(uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Reads one column of n rows with GetBulk into 8-bit values.
std::vector<std::string> Column(TSNMPSend& snmp, const std::string& oid, int64_t n, bool useFloat) {
  std::vector<std::string> values;
  snmp.BulkWalk(oid, static_cast<int>(n), values, useFloat);
  return values;
}

// Whether the device has ifXTable: a GetNext from ifHCInOctets stays in that column.
bool HasIfXTable(TSNMPSend& snmp) {
  try {
    std::string oid = kIfHCInOctets, value;
    return SnmpReadNext(snmp, kIfHCInOctets, oid, value, false, false) == TSnmpNext::Row;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string IfStatusText(const std::string& value) {
  static const char* const kTexts[] = {"UP",      "DOWN",        "Testing",         "Unknown",
                                       "Dormant", "Not present", "Lower layer down"};
  if (value.size() == 1 && value[0] >= '1' && value[0] <= '7') return kTexts[value[0] - '1'];
  return value;
}

std::u16string IfSpeedText(const std::u16string& value, bool highSpeed) {
  int64_t v = -1;
  if (!StrToIntStrict(WideToAnsi(value), v)) v = -1;
  if (v < 0) throw ESnmpError("Interface speed: invalid number " + WideToAnsi(value));
  if (v == 0) return u"0";
  auto text = [](int64_t n, const char* unit) { return AnsiToWide(std::to_string(n) + unit); };
  if (highSpeed) {
    if (v >= 1000000 && v % 1000000 == 0) return text(v / 1000000, " Tbit");
    if (v >= 1000 && v % 1000 == 0) return text(v / 1000, " Gbit");
    if (v >= 1048576 && v % 1048576 == 0) return text(v / 1048576, " Tbit");
    if (v >= 1024 && v % 1024 == 0) return text(v / 1024, " Gbit");
    return text(v, " Mbit");
  }
  if (v >= 1000000000 && v % 1000000000 == 0) return text(v / 1000000000, " Gbit");
  if (v >= 1073741824 && v % 1073741824 == 0) return text(v / 1073741824, " Gbit");
  return AnsiToWide(WithThousands(static_cast<uint64_t>(v)));
}

int SysDescrTextMode(const std::string& sysDescr) {
  if (sysDescr.find("Windows Version 6") != std::string::npos) return 1;
  if (sysDescr.find("Windows 2000") != std::string::npos) return 0;
  return 2;
}

std::string RecodeSnmpText(const std::string& text, int mode) {
  if (mode == 0) return text;
  if (mode == 1) {
    int odd = 0;
    for (unsigned char c : text) odd += (c >= 0x80 || c < 0x20) ? 1 : 0;
    return odd > 3 ? OemToAnsi(text) : text;
  }
  return Utf8ToCodePage(text, kCpAcp);
}

bool SnmpInterfaceList(const TSnmpToolRec& rec, std::vector<std::u16string>& list,
                       std::u16string& errorText, int32_t /*unused*/) {
  errorText.clear();
  list.clear();
  try {
    auto snmp = CreateSnmpSend(rec);
    const std::string sysDescr = Get(*snmp, kSysDescr);
    list.push_back(AnsiToWide(sysDescr));
    const bool highSpeed = HasIfXTable(*snmp);
    list.push_back(highSpeed ? u"1" : u"0");
    const std::string speedColumn = highSpeed ? kIfHighSpeed : kIfSpeed;
    const std::string ifNumberText = Get(*snmp, kIfNumber);
    int64_t n = 0;
    if (!StrToIntStrict(ifNumberText, n)) throw ESnmpError("Interfaces: invalid number");
    list.push_back(AnsiToWide(ifNumberText));
    n = std::min(n, kMaxSnmpInterfaces);
    const std::u16string warning = u"Warning: wrong IfNumber " + AnsiToWide(ifNumberText) +
                                   u" (system " + AnsiToWide(sysDescr) + u")";

    if (rec.SnmpVer != 0 && n > 2) {
      const std::vector<std::string> indexes = Column(*snmp, kIfIndex, n, rec.UseFloat);
      if (static_cast<int64_t>(indexes.size()) < n) {
        errorText = u"wrong IfNumber";
        list[0] = warning;
      }
      n = static_cast<int64_t>(indexes.size());
      list[2] = AnsiToWide(std::to_string(n));
      for (const std::string& index : indexes) {
        CheckIndex(index);
        list.push_back(AnsiToWide(index));
      }
      auto block = [&](const std::string& oid, const char* mismatch, auto convert) {
        const std::vector<std::string> values = Column(*snmp, oid, n, rec.UseFloat);
        if (static_cast<int64_t>(values.size()) != n) throw ESnmpError(mismatch);
        for (const std::string& v : values) list.push_back(convert(v));
      };
      block(kIfDescr, "Descriptions list mismatch",
            [](const std::string& v) { return AnsiToWide(v); });
      block(speedColumn, "Speed list mismatch",
            [&](const std::string& v) { return IfSpeedText(AnsiToWide(v), highSpeed); });
      auto status = [](const std::string& v) { return AnsiToWide(IfStatusText(v)); };
      block(kIfOper, "Oper status list mismatch", status);
      block(kIfAdmin, "Admin status list mismatch", status);
      return true;
    }

    std::vector<std::string> indexes;
    std::string oid = kIfIndex, value;
    for (int64_t i = 0; i < n; ++i) {
      if (SnmpReadNext(*snmp, kIfIndex, oid, value, false, i > 0) != TSnmpNext::Row) {
        errorText = u"wrong IfNumber";
        list[0] = warning;
        list[2] = AnsiToWide(std::to_string(indexes.size()));
        break;
      }
      CheckIndex(value);
      indexes.push_back(value);
      list.push_back(AnsiToWide(value));
    }
    const size_t k = indexes.size();
    if (k == 0) return false;
    const size_t base = 3 + k;
    list.resize(base + 4 * k);
    for (size_t j = 0; j < k; ++j) {
      const std::string& i = indexes[j];
      const std::string oids[4] = {kIfDescr + "." + i, speedColumn + "." + i, kIfOper + "." + i,
                                   kIfAdmin + "." + i};
      static const char* const kMissed[4] = {"Description missed ", "Speed counter missed ",
                                             "Oper status missed ", "Admin status missed "};
      snmp->ClearVars();
      for (const std::string& o : oids) snmp->FQuery.MIBAdd(o, "", ASN1_NULL);
      snmp->FQuery.FPDUType = PDUGetRequest;
      if (!snmp->SendRequest()) throw ESnmpError(WideToAnsi(snmp->FErrMsg));
      for (int f = 0; f < 4; ++f) {
        std::string asked = oids[f], value;
        int32_t type = 0;
        std::u16string error;
        if (!snmp->FReply.GetReplyVar(asked, rec.UseFloat, value, type, error)) {
          throw ESnmpError(kMissed[f] + i + " (" + WideToAnsi(error) + ")");
        }
        std::u16string text = AnsiToWide(value);
        if (f == 1) text = IfSpeedText(text, highSpeed);
        if (f >= 2) text = AnsiToWide(IfStatusText(value));
        list[base + f * k + j] = text;
      }
    }
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool SnmpInterfaceStatus(const TSnmpToolRec& rec, const std::string& indexes,
                         std::string& adminStates, std::string& operStates,
                         std::u16string& errorText) {
  adminStates.clear();
  operStates.clear();
  errorText.clear();
  try {
    const int k = CountChar(indexes, '\n') + 1;
    auto snmp = CreateSnmpSend(rec);
    for (int first = 1; first <= k; first += 3) {
      std::vector<std::string> group;
      for (int f = first; f < first + 3 && f <= k; ++f) {
        std::string index = ExtractField(indexes, f, '\n');
        if (!index.empty()) group.push_back(index);
      }
      if (group.empty()) continue;
      snmp->ClearVars();
      snmp->FQuery.FPDUType = PDUGetRequest;
      for (const std::string& i : group) {
        snmp->FQuery.MIBAdd(kIfAdmin + "." + i, "", ASN1_NULL);
        snmp->FQuery.MIBAdd(kIfOper + "." + i, "", ASN1_NULL);
      }
      if (!snmp->SendRequest()) {
        errorText = snmp->FErrMsg;
        break;
      }
      for (const std::string& i : group) {
        for (int column = 0; column < 2; ++column) {
          std::string oid = (column == 0 ? kIfAdmin : kIfOper) + "." + i, value;
          int32_t type = 0;
          std::u16string error;
          if (!snmp->FReply.GetReplyVar(oid, rec.UseFloat, value, type, error)) {
            throw ESnmpError("Interface missed " + group[0] + ".." +
                             (group.size() >= 3 ? group[2] : std::string()) + " (" +
                             WideToAnsi(error) + ")");
          }
          if (value.size() != 1) value = "4";
          (column == 0 ? adminStates : operStates) += value;
        }
      }
    }
    adminStates = TrimText(adminStates);
    operStates = TrimText(operStates);
    return errorText.empty();
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool SnmpInterfaceByName(const TSnmpToolRec& rec, const std::string& excluded, std::string& indexes,
                         std::string& descriptions, std::string& adminStates,
                         std::string& operStates, std::u16string& errorText) {
  indexes.clear();
  descriptions.clear();
  adminStates.clear();
  operStates.clear();
  errorText.clear();
  try {
    const std::string skip = excluded.empty() ? std::string() : "," + excluded + ",";
    auto isExcluded = [&skip](const std::string& i) {
      return !skip.empty() && skip.find("," + i + ",") != std::string::npos;
    };
    auto snmp = CreateSnmpSend(rec);
    const int64_t n = GetIfNumber(*snmp);
    if (rec.SnmpVer != 0 && n > 2) {
      const int mode = SysDescrTextMode(Get(*snmp, kSysDescr));
      const std::vector<std::string> idx = Column(*snmp, kIfIndex, n, rec.UseFloat);
      const std::vector<std::string> descr = Column(*snmp, kIfDescr, n, rec.UseFloat);
      if (idx.size() != descr.size()) {
        throw ESnmpError("Interface index: descriptions mismatch");
      }
      for (size_t r = 0; r < idx.size(); ++r) {
        if (isExcluded(idx[r])) continue;
        CheckIndex(idx[r]);
        indexes += idx[r] + "\n";
        descriptions += descr[r] + "\n";
      }
      indexes = TrimText(indexes);
      descriptions = RecodeSnmpText(TrimText(descriptions), mode);
    } else {
      std::string oid = kIfIndex, value;
      for (int64_t i = 0; i < n; ++i) {
        if (SnmpReadNext(*snmp, kIfIndex, oid, value, false, i > 0) != TSnmpNext::Row) break;
        if (isExcluded(value)) continue;
        CheckIndex(value);
        indexes += value + "\n";
      }
      indexes = TrimText(indexes);
      const int mode = SysDescrTextMode(Get(*snmp, kSysDescr));
      const int k = CountChar(indexes, '\n') + 1;
      for (int f = 1; f <= k && !indexes.empty(); ++f) {
        descriptions +=
            RecodeSnmpText(Get(*snmp, kIfDescr + "." + ExtractField(indexes, f, '\n')), mode) +
            "\n";
      }
      descriptions = TrimText(descriptions);
    }
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
  return SnmpInterfaceStatus(rec, indexes, adminStates, operStates, errorText);
}

}  // namespace orvik
