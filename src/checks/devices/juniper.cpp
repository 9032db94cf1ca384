#include "checks/devices/juniper.h"

#include <cmath>

#include "checks/devices/device_common.h"
#include "checks/devices/device_readers.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kStateCol = "1.3.6.1.4.1.2636.3.1.13.1.16";
const std::string kDescrCol = "1.3.6.1.4.1.2636.3.1.13.1.5";
const std::string kTempCol = "1.3.6.1.4.1.2636.3.1.13.1.7";
const std::string kFlowCur = "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.6";
const std::string kFlowMax = "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.7";
const std::string kCpCur = "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.8";
const std::string kCpMax = "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.9";
const std::string kCpuCol = "1.3.6.1.4.1.2636.3.1.13.1.8";
const std::string kSpuCpuCol = "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.4";
const std::string kMemCols[3] = {"1.3.6.1.4.1.2636.3.1.13.1.11", "1.3.6.1.4.1.2636.3.1.13.1.12",
                                 "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.5"};
constexpr int32_t kRowLimit = 300;

int64_t RowNumber(const std::string& line) { return NumberOr(WalkRowValue(line), -1); }

// Adds a line for every processing unit whose sessions pass 85 % of their maximum; a device
// without such units adds nothing.
void AddSessionLines(const TSnmpToolRec& rec, const std::string& curOid, const std::string& maxOid,
                     const char* label, std::string& text) {
  std::vector<std::string> cur, max;
  std::string error;
  if (!JuniperJoinTables(rec, curOid, maxOid, "SPUMonitoring data", cur, max, error)) return;
  for (size_t i = 0; i < cur.size(); ++i) {
    const int64_t c = RowNumber(cur[i]);
    const int64_t m = RowNumber(max[i]);
    if (m > 0 && static_cast<double>(c) / static_cast<double>(m) > 0.85) {
      text += label + std::to_string(c) + "\r\n";
    }
  }
}

// Highest value of one column; false with noRows when the column is empty.
bool ColumnMaximum(const TSnmpToolRec& rec, const std::string& oid, const char* noRows,
                   int64_t& highest, std::string& errorText) {
  TSnmpWalkResult walk;
  if (!WalkDeviceColumn(rec, oid, kRowLimit, -1, "", 10, walk, errorText)) return false;
  if (walk.RowCount == 0) {
    errorText = noRows;
    return false;
  }
  highest = RoundEven(walk.MaxValue);
  return true;
}

}  // namespace

std::string JuniperStateText(int64_t state) {
  static const char* const kTexts[] = {"running", "standby", "ready",  "at full speed",
                                       "reset",   "down",    "unknown"};
  if (state >= 1 && state <= 7) return kTexts[state - 1];
  return "state(" + std::to_string(state) + ")";
}

bool JuniperJoinTables(const TSnmpToolRec& rec, const std::string& firstOid,
                       const std::string& secondOid, const std::string& dataName,
                       std::vector<std::string>& first, std::vector<std::string>& second,
                       std::string& errorText) {
  first.clear();
  second.clear();
  TSnmpWalkResult walk;
  if (!WalkDeviceColumn(rec, firstOid, kRowLimit, -1, "", 10, walk, errorText)) return false;
  first = SnmpSplitLines(walk.AllRows);
  if (first.empty()) {
    errorText = "No " + dataName;
    return false;
  }
  if (!WalkDeviceColumn(rec, secondOid, kRowLimit, -1, "",
                        static_cast<int32_t>(first.size()), walk, errorText)) {
    return false;
  }
  second = SnmpSplitLines(walk.AllRows);
  if (second.size() != first.size()) {
    errorText = "Inconsistent data";
    return false;
  }
  return true;
}

bool JuniperHealth(const TSnmpToolRec& rec, std::string& text, std::string& errorText) {
  text.clear();
  std::vector<std::string> states, descr;
  if (!JuniperJoinTables(rec, kStateCol, kDescrCol, "status data", states, descr, errorText)) {
    return false;
  }
  for (size_t i = 0; i < states.size(); ++i) {
    const int64_t state = RowNumber(states[i]);
    if (state == -1 || state > 4) {
      text += WalkRowValue(descr[i]) + ": " + JuniperStateText(state) + "\r\n";
    }
  }
  errorText.clear();
  AddSessionLines(rec, kFlowCur, kFlowMax, "High # of flow sessions: ", text);
  AddSessionLines(rec, kCpCur, kCpMax, "High # of CP sessions: ", text);
  text = TrimText(text);
  return true;
}

bool JuniperTemperatures(const TSnmpToolRec& rec, const std::string& filter, int32_t& highest,
                         std::string& description, std::string& errorText) {
  highest = 0;
  description.clear();
  const std::string lowFilter = LocaleLower(filter);
  std::vector<std::string> temps, descr;
  if (!JuniperJoinTables(rec, kTempCol, kDescrCol, "temperature data", temps, descr,
                         errorText)) {
    return false;
  }
  for (size_t i = 0; i < temps.size(); ++i) {
    if (!lowFilter.empty() && LocaleLower(descr[i]).find(lowFilter) == std::string::npos) continue;
    const int64_t t = RowNumber(temps[i]);
    if (t > highest) {
      highest = static_cast<int32_t>(t);
      description = WalkRowValue(descr[i]);
    }
  }
  if (highest < 1) {
    errorText = lowFilter.empty() ? "No temperature sensors" : "no match";
    return false;
  }
  return true;
}

bool JuniperFans(const TSnmpToolRec& rec, int32_t& fans, int32_t& fullSpeed, int32_t& otherState,
                 std::string& text, std::string& errorText) {
  fans = fullSpeed = otherState = 0;
  text.clear();
  std::vector<std::string> states, descr;
  if (!JuniperJoinTables(rec, kStateCol, kDescrCol, "fan status data", states, descr,
                         errorText)) {
    return false;
  }
  for (size_t i = 0; i < states.size(); ++i) {
    if (PosWord(descr[i], "fan", false, true) == 0) continue;
    ++fans;
    const int64_t state = RowNumber(states[i]);
    if (state == 4) ++fullSpeed;
    if (state < 1 || state > 4) ++otherState;
    if (state == -1 || state >= 4) {
      text += WalkRowValue(descr[i]) + ": " + JuniperStateText(state) + "\r\n";
    }
  }
  if (fans == 0) {
    errorText = "No fans";
    return false;
  }
  text = TrimText(text);
  return true;
}

bool JuniperCpuLoad(const TSnmpToolRec& rec, bool processingUnits, int32_t& load,
                    std::u16string& errorText) {
  load = 0;
  errorText.clear();
  std::string error;
  int64_t highest = 0;
  if (!ColumnMaximum(rec, processingUnits ? kSpuCpuCol : kCpuCol, "No CPU usage data", highest,
                     error)) {
    errorText = AnsiToWide(error);
    return false;
  }
  load = static_cast<int32_t>(highest == 101 ? 100 : highest);
  return true;
}

bool JuniperMemory(const TSnmpToolRec& rec, int mode, int64_t& total, int64_t& free,
                   std::u16string& errorText) {
  total = free = 0;
  errorText.clear();
  if (mode < 0 || mode > 2) {
    errorText = u"not implemented mode";
    return false;
  }
  std::string error;
  int64_t highest = 0;
  if (!ColumnMaximum(rec, kMemCols[mode], "No mem usage data", highest, error)) {
    errorText = AnsiToWide(error);
    return false;
  }
  total = 100;
  free = 100 - highest;
  return true;
}

void HandleJuniper(std::string& reply, const std::string& params, TTestHostRec& host) {
  int64_t mode = 0;
  if (!LineInt(params, 1, mode)) {
    reply = "501\nWrong test mode";
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 2, rec, last, reply)) return;
  const std::string filter = GetLineN(params, last + 1, true);
  if (!ModeSwitchOn(mode, {"JuniperHealth", "JuniperTemp", "JuniperFans"}, reply)) return;
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    const TCheckClock clock;
    std::string text, error;
    bool ok = false;
    if (mode == 0) {
      ok = JuniperHealth(rec, text, error);
      if (ok) out = "200\n" + EscapeCRLF(text) + "\n" + std::to_string(clock.Ms());
    } else if (mode == 1) {
      int32_t highest = 0;
      ok = JuniperTemperatures(rec, filter, highest, text, error);
      if (ok) out = "200\n" + EscapeCRLF(text) + "\n" + std::to_string(highest);
    } else {
      int32_t fans = 0, full = 0, other = 0;
      ok = JuniperFans(rec, fans, full, other, text, error);
      if (ok) {
        out = "200\n" + EscapeCRLF(text) + "\n" + std::to_string(fans) + "\n" +
              std::to_string(full) + "\n" + std::to_string(other);
      }
    }
    if (!ok) out = FailReply(error);
    return ok;
  });
}

}  // namespace orvik
