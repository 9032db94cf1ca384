#include "snmp/snmp_vendor.h"

#include <exception>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kDhcpInUse = "1.3.6.1.4.1.311.1.3.2.1.1.2";
const std::string kDhcpFree = "1.3.6.1.4.1.311.1.3.2.1.1.3";

bool NonNegative(const std::string& text, int32_t& value) {
  int32_t v = 0;
  if (!StrToIntStrict(text, v) || v < 0) return false;
  value = v;
  return true;
}

}  // namespace

bool CiscoMemoryPool(TSNMPSend& snmp, int64_t& processorTotal, int64_t& processorFree,
                     int64_t& ioTotal, int64_t& ioFree, std::u16string& errorText) {
  errorText.clear();
  try {
    static const std::string kOids[4] = {
        "1.3.6.1.4.1.9.9.48.1.1.1.5.1", "1.3.6.1.4.1.9.9.48.1.1.1.6.1",
        "1.3.6.1.4.1.9.9.48.1.1.1.5.2", "1.3.6.1.4.1.9.9.48.1.1.1.6.2"};
    snmp.FReply.Clear();
    snmp.ClearVars();
    snmp.FQuery.FPDUType = PDUGetRequest;
    for (const std::string& oid : kOids) snmp.FQuery.MIBAdd(oid, "", ASN1_NULL);
    if (!snmp.SendRequest()) {
      errorText = snmp.FErrMsg;
      return false;
    }
    int64_t values[4] = {0, 0, 0, 0};
    bool read[4] = {false, false, false, false};
    for (int k = 0; k < 4; ++k) {
      std::string oid = kOids[k], value;
      int32_t type = 0;
      std::u16string error;
      read[k] = snmp.FReply.GetReplyVar(oid, false, value, type, error);
      if (read[k]) {
        values[k] = SnmpIntValue(value);
      } else {
        errorText = error;
      }
    }
    if (read[0]) processorTotal = values[0];
    if (read[1]) {
      processorFree = values[1];
      processorTotal = (read[0] ? values[0] : 0) + values[1];
    }
    if (read[2]) ioTotal = values[2];
    if (read[3]) {
      ioFree = values[3];
      ioTotal = (read[2] ? values[2] : 0) + values[3];
    }
    if (read[1] && !read[3]) {
      ioTotal = -1;
      ioFree = -1;
    }
    return read[1];
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool CiscoMemory(const TSnmpToolRec& rec, uint8_t mode, int64_t& total, int64_t& free,
                 std::u16string& errorText) {
  total = 0;
  free = 0;
  errorText.clear();
  try {
    auto snmp = CreateSnmpSend(rec);
    int64_t procTotal = 0, procFree = 0, ioTotal = 0, ioFree = 0;
    if (!CiscoMemoryPool(*snmp, procTotal, procFree, ioTotal, ioFree, errorText)) return false;
    switch (mode) {
      case 0:
        total = procTotal;
        free = procFree;
        return true;
      case 1:
        if (ioTotal == -1) {
          errorText = u"Memory counters not found";
          return false;
        }
        total = ioTotal;
        free = ioFree;
        return true;
      default:
        errorText = u"not implemented";
        return false;
    }
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool SonicWallMemory(const TSnmpToolRec& rec, int64_t& total, int64_t& free,
                     std::u16string& errorText) {
  int32_t used = 0;
  if (!rec.GetInteger("1.3.6.1.4.1.8741.1.3.1.4.0", used, errorText)) return false;
  total = 100;
  free = 100 - static_cast<int64_t>(used);
  return true;
}

bool DhcpPoolStats(const TSnmpToolRec& rec, const std::string& scope, std::string& scopeFound,
                   int32_t& inUse, int32_t& free, std::u16string& errorText, int32_t bulkSize) {
  scopeFound.clear();
  inUse = 0;
  free = 0;
  errorText.clear();
  try {
    if (!scope.empty()) {
      if (!rec.GetInteger(kDhcpInUse + "." + scope, inUse, errorText)) return false;
      if (!rec.GetInteger(kDhcpFree + "." + scope, free, errorText)) return false;
      scopeFound = scope;
      return true;
    }
    TSnmpWalkResult used, freeWalk;
    if (!SnmpWalkColumn(rec, kDhcpInUse, 1000, -1, "", bulkSize, used)) {
      errorText = used.ErrorText;
      return false;
    }
    if (!SnmpWalkColumn(rec, kDhcpFree, 1000, -1, "", bulkSize, freeWalk)) {
      errorText = freeWalk.ErrorText;
      return false;
    }
    double best = 101;
    bool compared = false;
    if (freeWalk.RowCount >= 1) {
      std::string_view freeRows = freeWalk.AllRows;
      for (const std::string& raw : SnmpSplitLines(used.AllRows)) {
        const std::string line = TrimText(raw);
        int32_t scopeInUse = 0;
        if (!NonNegative(SnmpLineValue(line), scopeInUse)) {
          errorText = u"invalid result (" + AnsiToWide(line) + u")";
          return false;
        }
        const std::string address =
            TrimText(ExtractField(line.size() > 28 ? line.substr(28) : std::string(), 1, '='));
        // The free row of the same scope: its identifier followed by the line's " =".
        const size_t at = freeRows.find(kDhcpFree + "." + address + " =");
        if (address.empty() || at == std::string_view::npos) continue;
        freeRows = freeRows.substr(at);
        const std::string freeLine(TrimText(freeRows.substr(0, freeRows.find("\r\n"))));
        int32_t scopeFree = 0;
        if (!NonNegative(SnmpLineValue(freeLine), scopeFree)) {
          errorText = u"invalid result (" + AnsiToWide(freeLine) + u")";
          return false;
        }
        const int64_t size = static_cast<int64_t>(scopeFree) + scopeInUse;
        if (size == 0) continue;  // a scope without addresses has no free share
        compared = true;
        const double share = static_cast<double>(scopeFree) * 100 / static_cast<double>(size);
        if (share < best) {
          best = share;
          scopeFound = address;
          inUse = scopeInUse;
          free = scopeFree;
        }
      }
    }
    if (!compared) {
      errorText = u"no data";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

}  // namespace orvik
