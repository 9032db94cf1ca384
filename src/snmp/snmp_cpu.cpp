#include "snmp/snmp_cpu.h"

#include <exception>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kHrProcessorFrwID = "1.3.6.1.2.1.25.3.3.1.1";
const std::string kHrProcessorLoad = "1.3.6.1.2.1.25.3.3.1.2";
const std::string kLaLoadInt = "1.3.6.1.4.1.2021.10.1.5";
const std::string kJuniperCpu = "1.3.6.1.4.1.2636.3.1.13.1.8";

// A single load object as a non-negative percent.
bool SingleLoad(const TSnmpToolRec& rec, const std::string& oid, int32_t& average, int32_t& maximum,
                std::u16string& errorText) {
  std::string text;
  if (!rec.GetValue(oid, text, errorText)) return false;
  int32_t v = 0;
  if (!StrToIntStrict(text, v) || v < 0) {
    errorText = u"invalid number";
    return false;
  }
  maximum = v;
  average = v;
  return true;
}

// Reads the variables of the last reply by name into the outputs; an output whose variable
// cannot be read is left alone. Returns whether each one was read.
void ReadLoads(const TSNMPRec& reply, const std::string* oids, int32_t* const* outs, bool* read,
               std::u16string& lastError) {
  for (int k = 0; k < 3; ++k) {
    std::string oid = oids[k], value;
    int32_t type = 0;
    read[k] = reply.GetReplyVar(oid, false, value, type, lastError);
    if (read[k]) {
      int32_t v = 0;
      if (!StrToIntStrict(value, v))
        throw ESnmpError("\"" + value + "\" is not a valid integer value");
      *outs[k] = v;
    }
  }
}

}  // namespace

bool SnmpCpuLoad(const TSnmpToolRec& rec, int32_t deviceKind, int32_t& count, int32_t& average,
                 int32_t& maximum, std::u16string& errorText) {
  errorText.clear();
  try {
    switch (deviceKind) {
      case 4:
      case 5:
      case 10:
      case 7: {
        const bool juniper = deviceKind == 7;
        TSnmpWalkResult walk;
        const bool ok = juniper ? SnmpWalkColumn(rec, kJuniperCpu, 1024, 2, "0", 20, walk)
                                : SnmpWalkColumn(rec, kHrProcessorLoad, 1024, -1, "", 16, walk);
        errorText = walk.ErrorText;
        if (!ok || (!juniper && walk.RowCount < 1)) return false;
        if (walk.MaxValue > 101 || walk.MaxValue < 0) {
          errorText = u"invalid number";
          return false;
        }
        count = walk.RowCount;
        average = static_cast<int32_t>(walk.AvgValue);
        maximum = static_cast<int32_t>(walk.MaxValue);
        return true;
      }
      case 6:
        return SingleLoad(rec, "1.3.6.1.4.1.9.2.1.57.0", average, maximum, errorText);
      case 13:
        return SingleLoad(rec, "1.3.6.1.4.1.8741.1.3.1.3.0", average, maximum, errorText);
      default:
        return false;
    }
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool UcdLoadAverage(const TSnmpToolRec& rec, int32_t& count, int32_t& load1, int32_t& load5,
                    int32_t& load15, std::u16string& errorText) {
  errorText.clear();
  try {
    TSnmpWalkResult walk;
    if (!SnmpWalkColumn(rec, kLaLoadInt, 3, -1, "", 3, walk) || walk.RowCount < 3) {
      errorText = walk.ErrorText;
      return false;
    }
    const std::vector<std::string> lines = SnmpSplitLines(walk.AllRows);
    int32_t* const outs[3] = {&load1, &load5, &load15};
    bool valid = true;
    for (int k = 0; k < 3; ++k) {
      int32_t v = -1;
      if (!StrToIntStrict(SnmpLineValue(lines[k]), v)) v = -1;
      *outs[k] = v;
      valid = valid && v >= 0;
    }
    if (!valid) {
      errorText = u"invalid number";
      return false;
    }
    TSnmpWalkResult cpus;
    count = SnmpWalkColumn(rec, kHrProcessorFrwID, 1024, -1, "", 16, cpus) ? cpus.RowCount : 0;
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool CiscoCpuLoad(TSNMPSend& snmp, int32_t& load5s, int32_t& load1m, int32_t& load5m,
                  std::u16string& errorText) {
  errorText.clear();
  try {
    static const std::string kRevised[3] = {"1.3.6.1.4.1.9.9.109.1.1.1.1.6.1",
                                            "1.3.6.1.4.1.9.9.109.1.1.1.1.7.1",
                                            "1.3.6.1.4.1.9.9.109.1.1.1.1.8.1"};
    static const std::string kTable[3] = {"1.3.6.1.4.1.9.9.109.1.1.1.1.3.1",
                                          "1.3.6.1.4.1.9.9.109.1.1.1.1.4.1",
                                          "1.3.6.1.4.1.9.9.109.1.1.1.1.5.1"};
    static const std::string kOld[3] = {"1.3.6.1.4.1.9.2.1.56.0", "1.3.6.1.4.1.9.2.1.57.0",
                                        "1.3.6.1.4.1.9.2.1.58.0"};
    int32_t* const outs[3] = {&load5s, &load1m, &load5m};
    auto ask = [&snmp](std::initializer_list<const std::string*> groups) {
      snmp.FReply.Clear();
      snmp.ClearVars();
      snmp.FQuery.FPDUType = PDUGetRequest;
      for (const std::string* group : groups) {
        for (int k = 0; k < 3; ++k) snmp.FQuery.MIBAdd(group[k], "", ASN1_NULL);
      }
      return snmp.SendRequest();
    };
    bool read[3] = {false, false, false};
    std::u16string lastError;
    if (ask({kRevised})) {
      ReadLoads(snmp.FReply, kRevised, outs, read, lastError);
      if (!read[2]) errorText = lastError;
      return read[2];
    }
    if (!ask({kTable, kOld})) {
      errorText = snmp.FErrMsg;
      return false;
    }
    for (const std::string* group : {kTable, kOld}) {
      int32_t values[3] = {0, 0, 0};
      int32_t* const into[3] = {&values[0], &values[1], &values[2]};
      ReadLoads(snmp.FReply, group, into, read, lastError);
      if (read[2]) {
        for (int k = 0; k < 3; ++k) *outs[k] = values[k];
        return true;
      }
    }
    errorText = lastError;
    return false;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

}  // namespace orvik
