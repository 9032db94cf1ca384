#include "snmp/snmp_traffic.h"

#include <cmath>
#include <exception>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_interfaces.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kSysUpTime = "1.3.6.1.2.1.1.3.0";
const std::string kIfNumber = "1.3.6.1.2.1.2.1.0";
const std::string kHCIn = "1.3.6.1.2.1.31.1.1.1.6";
const std::string kHCOut = "1.3.6.1.2.1.31.1.1.1.10";

int64_t GetInt(TSNMPSend& snmp, const std::string& oid) {
  std::string asked = oid;
  return SnmpReadInt64(snmp, PDUGetRequest, asked);
}

// One 64-bit column of count rows (count < 0: every row, up to the interface cap).
TInt64Array OctetColumn(TSNMPSend& snmp, const std::string& oid, int32_t count, bool useFloat) {
  std::vector<std::string> values;
  const int wanted = count >= 0 ? count : static_cast<int>(kMaxSnmpInterfaces);
  snmp.BulkWalk(oid, wanted, values, useFloat);
  if (count >= 0 && static_cast<int32_t>(values.size()) != count) {
    throw ESnmpError("unexpected number of input rows received (" + std::to_string(count) + "<>" +
                     std::to_string(values.size()) + ")");
  }
  TInt64Array out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    int64_t n = -1;
    if (!StrToIntStrict(v, n)) n = -1;
    out.push_back(n);
  }
  return out;
}

}  // namespace

bool InterfaceCounters(const TSnmpToolRec& rec, uint8_t kind, int32_t index, int64_t& total,
                       int64_t& uptime, std::u16string& errorText) {
  errorText.clear();
  total = 0;
  try {
    auto snmp = CreateSnmpSend(rec);
    static const char* const kFirst[8] = {"1.3.6.1.2.1.2.2.1.10", "1.3.6.1.2.1.2.2.1.10",
                                          "1.3.6.1.2.1.2.2.1.16", "1.3.6.1.2.1.2.2.1.13",
                                          "1.3.6.1.2.1.2.2.1.14", "1.3.6.1.2.1.2.2.1.19",
                                          "1.3.6.1.2.1.2.2.1.20", "1.3.6.1.2.1.2.2.1.21"};
    if (kind > 7) {
      errorText = u"Unknown check";
      return false;
    }
    std::vector<std::string> columns = {kFirst[kind]};
    if (kind == 0) columns.push_back("1.3.6.1.2.1.2.2.1.16");
    if (kind == 3) columns.push_back("1.3.6.1.2.1.2.2.1.15");

    if (rec.SnmpVer != 0 && kind <= 2) {
      try {
        std::string oid = kHCIn, value;
        if (SnmpReadNext(*snmp, kHCIn, oid, value, false, false) == TSnmpNext::Row) {
          if (kind == 0) columns = {kHCIn, kHCOut};
          if (kind == 1) columns = {kHCIn};
          if (kind == 2) columns = {kHCOut};
        }
      } catch (const std::exception&) {
        // No 64-bit columns: the 32-bit ones stay.
      }
    }

    if (index != -1) {
      for (const std::string& column : columns) {
        total += GetInt(*snmp, column + "." + std::to_string(index));
      }
    } else {
      const int64_t n = GetInt(*snmp, kIfNumber);
      if (rec.SnmpVer != 0 && n >= 3) {
        for (const std::string& column : columns) {
          TSnmpWalkResult walk;
          const int32_t bulk = static_cast<int32_t>(std::min<int64_t>(n, kMaxSnmpInterfaces));
          if (!SnmpWalkColumn(rec, column, 4096, -1, "", bulk, walk)) {
            errorText = walk.ErrorText;
            return false;
          }
          total += std::llround(walk.SumValue);
        }
      } else {
        const int64_t limit = std::min(n, kMaxSnmpInterfaces);
        for (const std::string& column : columns) {
          std::string oid = column, value;
          for (int64_t i = 0; i < limit; ++i) {
            if (SnmpReadNext(*snmp, column, oid, value, false, i > 0) != TSnmpNext::Row) break;
            int64_t v = 0;
            if (StrToIntStrict(value, v)) total += v;
          }
        }
      }
    }
    uptime = GetInt(*snmp, kSysUpTime);
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool snmpGetTrafficData(const TSnmpToolRec& rec, int32_t count, int64_t& uptime,
                        TInt64Array& inOctets, TInt64Array& outOctets, std::u16string& errorText,
                        int32_t /*unused*/) {
  errorText.clear();
  try {
    auto snmp = CreateSnmpSend(rec);
    uptime = GetInt(*snmp, kSysUpTime);
    if (count == 0) {
      inOctets.clear();
      outOctets.clear();
      return false;
    }
    if (rec.SnmpVer == 0) {
      errorText = u"SNMPv2 or SNMPv3c is required for correct traffic data";
      return false;
    }
    inOctets = OctetColumn(*snmp, kHCIn, count, rec.UseFloat);
    outOctets = OctetColumn(*snmp, kHCOut, count, rec.UseFloat);
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

}  // namespace orvik
