#include "checks/devices/cisco.h"

#include <algorithm>

#include "checks/devices/device_common.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kEnv = "1.3.6.1.4.1.9.9.13.1.";
const std::string kUcs = "1.3.6.1.4.1.9.9.719";
const std::string kUcsSeverity = "1.3.6.1.4.1.9.9.719.1.1.1.1.20";
const std::string kUcsDescr = "1.3.6.1.4.1.9.9.719.1.1.1.1.11.";
const std::string kUcsDn = "1.3.6.1.4.1.9.9.719.1.1.1.1.5.";

struct TSensorTable {
  std::string Subtree;
  int32_t Bulk;
  std::string Descr;
  std::vector<std::string> Columns;  // reading, thresholds, state; each ends with "."
  size_t MinLines;
  const char *NoRows, *NoDescr, *Invalid, *NoValid;
};

const TSensorTable kTemperatures = {kEnv + "3", 20, kEnv + "3.1.2",
                                    {kEnv + "3.1.3.", kEnv + "3.1.4.", kEnv + "3.1.6."}, 3,
                                    "No temperature status data", "No temperature status data",
                                    "Invalid temperature status data", "No valid temperature data"};
const TSensorTable kVoltages = {kEnv + "2", 20, kEnv + "2.1.2",
                                {kEnv + "2.1.3.", kEnv + "2.1.4.", kEnv + "2.1.5.", kEnv + "2.1.7."},
                                5, "No voltage data", "No power status data",
                                "Invalid power status data", "No valid voltage data"};

// The sensor rows of a table whose every value could be read and which are present.
bool SensorRows(const TSnmpToolRec& rec, const TSensorTable& t, std::vector<std::string>& names,
                std::vector<std::vector<int64_t>>& values, std::string& errorText) {
  TSnmpWalkResult walk;
  if (!WalkDeviceColumn(rec, t.Subtree, 300, -1, "", t.Bulk, walk, errorText)) return false;
  if (walk.AllRows.empty()) {
    errorText = t.NoRows;
    return false;
  }
  const size_t at = walk.AllRows.find(t.Descr);
  if (at == std::string::npos) {
    errorText = t.NoDescr;
    return false;
  }
  const std::vector<std::string> lines = SnmpSplitLines(walk.AllRows.substr(at));
  if (lines.size() <= t.MinLines ||
      !CiscoPairColumns(lines, t.Descr, t.Columns, names, values)) {
    errorText = t.Invalid;
    return false;
  }
  return true;
}

char EnvLetter(int64_t state) {
  switch (state) {
    case 4: return 'a';
    case 3: return 'b';
    case 6: return 'g';
    case 2: return 'h';
    default: return 'j';
  }
}

char SeverityLetter(int64_t severity) {
  switch (severity) {
    case 6: return 'c';
    case 5: return 'd';
    case 4: return 'e';
    case 3: return 'f';
    case 1: return 'l';
    case 0: return 'm';
    default: return 'j';
  }
}

std::string ReadText(const TSnmpToolRec& rec, const std::string& oid) {
  std::string value;
  std::u16string error;
  return rec.GetValue(oid, value, error) ? value : std::string();
}

// One state column of the environment monitor; false when it gave no rows.
bool EnvTableCheck(const TSnmpToolRec& rec, const std::string& kind, const std::string& stateCol,
                   const std::string& descrCol, std::string& text, std::string& errorText) {
  TSnmpWalkResult walk;
  WalkDeviceColumn(rec, stateCol, 90, -1, "", 10, walk, errorText);
  const std::vector<std::string> rows = SnmpSplitLines(walk.AllRows);
  if (rows.empty()) return false;
  for (const std::string& row : rows) {
    const int64_t state = NumberOr(WalkRowValue(row), -1);
    if (state == -1) {
      throw EDeviceError("Invalid " + kind + " sensor state (" + OidTail(WalkRowOid(row)) + ")");
    }
    if (state <= 1 || state == 5) continue;
    const std::string descrOid = descrCol + "." + WalkRowIndex(row);
    const std::string descr = ReadText(rec, descrOid);
    if (descr.empty()) {
      throw EDeviceError("Cannot get description for " + kind + " sensor (" + OidTail(descrOid) +
                         ")");
    }
    text += std::string(1, EnvLetter(state)) + "-" + descr + ": " + CiscoEnvStateText(state) +
            " " + kind + "\r\n";
  }
  return true;
}

void UcsFaults(const TSnmpToolRec& rec, int64_t minSeverity, std::string& text,
               std::string& errorText) {
  TSnmpWalkResult walk;
  const bool ok = WalkDeviceColumn(rec, kUcsSeverity, 90, -1, "", 10, walk, errorText);
  const std::vector<std::string> rows = SnmpSplitLines(walk.AllRows);
  if (rows.empty()) return;
  if (!ok) errorText = "Cannot get UCS faults data. " + errorText;
  for (const std::string& row : rows) {
    const int64_t severity = NumberOr(WalkRowValue(row), -1);
    if (severity == -1) throw EDeviceError("Invalid severity (" + OidTail(WalkRowOid(row)) + ")");
    if (severity < minSeverity) continue;
    const std::string index = WalkRowIndex(row);
    std::string line = ReadText(rec, kUcsDescr + index);
    if (line.empty()) {
      line = ReadText(rec, kUcsDn + index);
      if (line.empty()) throw EDeviceError("Cannot get fault description or DN (idx:" + index + ")");
      line += ": " + CiscoFaultSeverityText(severity);
    }
    text += std::string(1, SeverityLetter(severity)) + "-" + line + "\r\n";
  }
}

}  // namespace

std::string CiscoEnvStateText(int64_t state) {
  static const char* const kTexts[] = {"normal",   "warning",     "critical",
                                       "shutdown", "not present", "not functioning"};
  return state >= 1 && state <= 6 ? kTexts[state - 1] : "state(" + std::to_string(state) + ")";
}

std::string CiscoFaultSeverityText(int64_t severity) {
  static const char* const kTexts[] = {"cleared", "info",  "severity(2)", "warning",
                                       "minor",   "major", "critical"};
  return severity >= 0 && severity <= 6 ? kTexts[severity]
                                        : "severity(" + std::to_string(severity) + ")";
}

bool CiscoPairColumns(const std::vector<std::string>& lines, const std::string& descrColumn,
                      const std::vector<std::string>& prefixes, std::vector<std::string>& names,
                      std::vector<std::vector<int64_t>>& values) {
  names.clear();
  values.clear();
  if (lines.empty()) return false;
  // The first line of every column: the row of the first description's index, each column
  // found after the one before it.
  const std::string first = WalkRowIndex(lines[0]);
  std::vector<size_t> cursor;
  size_t from = 0;
  for (const std::string& prefix : prefixes) {
    size_t at = from;
    while (at < lines.size() && WalkRowOid(lines[at]) != prefix + first) ++at;
    if (at >= lines.size() || at == 0) return false;
    cursor.push_back(at);
    from = at + 1;
  }
  for (size_t row = 0; row < cursor[0]; ++row) {
    const std::string& line = lines[row];
    if (line.compare(0, descrColumn.size(), descrColumn) != 0) break;
    const std::string index = WalkRowIndex(line);
    std::vector<int64_t> cells;
    for (size_t k = 0; k < prefixes.size(); ++k) {
      if (cursor[k] < lines.size() && WalkRowOid(lines[cursor[k]]) == prefixes[k] + index) {
        cells.push_back(NumberOr(WalkRowValue(lines[cursor[k]]), -1));
        ++cursor[k];
      }
    }
    if (cells.size() != prefixes.size()) continue;
    names.push_back(WalkRowValue(line));
    values.push_back(cells);
  }
  return true;
}

bool CiscoTemperatureStatus(const TSnmpToolRec& rec, TCiscoTempArray& list,
                            std::string& errorText) {
  list.clear();
  std::vector<std::string> names;
  std::vector<std::vector<int64_t>> values;
  if (!SensorRows(rec, kTemperatures, names, values, errorText)) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& v = values[i];  // reading, threshold, state
    if (v[2] == 5 || v[0] < 0 || v[1] < 0 || v[2] < 0) continue;
    list.push_back({names[i], static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), 0,
                    static_cast<uint8_t>(v[2])});
  }
  if (list.empty()) {
    errorText = kTemperatures.NoValid;
    return false;
  }
  errorText.clear();
  return true;
}

bool CiscoVoltageStatus(const TSnmpToolRec& rec, TCiscoTempArray& list, std::string& errorText) {
  list.clear();
  std::vector<std::string> names;
  std::vector<std::vector<int64_t>> values;
  if (!SensorRows(rec, kVoltages, names, values, errorText)) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& v = values[i];  // reading, low, high, state
    if (v[3] == 5 || v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) continue;
    list.push_back({names[i], static_cast<int32_t>(v[0]), static_cast<int32_t>(v[2]),
                    static_cast<int32_t>(v[1]), static_cast<uint8_t>(v[3])});
  }
  if (list.empty()) {
    errorText = kVoltages.NoValid;
    return false;
  }
  errorText.clear();
  return true;
}

bool CiscoFanStatus(const TSnmpToolRec& rec, std::string& text, std::string& errorText) {
  text.clear();
  const std::string descrCol = kEnv + "4.1.2";
  const std::string statePrefix = kEnv + "4.1.3.";
  TSnmpWalkResult walk;
  if (!WalkDeviceColumn(rec, kEnv + "4", 300, -1, "", 10, walk, errorText)) return false;
  const size_t at = walk.AllRows.find(descrCol);
  if (walk.AllRows.empty() || at == std::string::npos) {
    errorText = "No fan status data";
    return false;
  }
  const std::vector<std::string> lines = SnmpSplitLines(walk.AllRows.substr(at));
  size_t state = lines.size() / 2;
  int counted = 0;
  for (const std::string& line : lines) {
    if (line.compare(0, descrCol.size(), descrCol) != 0) break;
    const std::string index = WalkRowIndex(line);
    if (state >= lines.size() || WalkRowOid(lines[state]) != statePrefix + index) {
      if (counted == 0) {
        errorText = "missed status counters";
        return false;
      }
      break;
    }
    const int64_t s = NumberOr(WalkRowValue(lines[state++]), -1);
    ++counted;
    if (s == 1 || s == 5) continue;
    const std::string descr = WalkRowValue(line);
    if (s == 2 || s == 3 || s == 4 || s == 6) {
      text += descr + ": " + CiscoEnvStateText(s) + ", ";
    } else {
      text += descr + ": Unknown state, ";
    }
  }
  if (counted == 0) {
    errorText = "No fan status data";
    return false;
  }
  text = TrimText(text);
  if (!text.empty()) text.pop_back();
  errorText.clear();
  return true;
}

bool CiscoHealth(const TSnmpToolRec& rec, bool environment, bool ucs, int64_t minSeverity,
                 std::string& text, std::string& errorText) {
  text.clear();
  errorText.clear();
  try {
    if (environment) {
      static const struct {
        const char *Kind, *State, *Descr;
      } kTables[] = {{"voltage ", "2.1.7", "2.1.2"},
                     {"temperature ", "3.1.6", "3.1.2"},
                     {"fan ", "4.1.3", "4.1.2"},
                     {"p.supply ", "5.1.3", "5.1.2"}};
      int succeeded = 0;
      for (const auto& t : kTables) {
        if (EnvTableCheck(rec, t.Kind, kEnv + t.State, kEnv + t.Descr, text, errorText)) {
          ++succeeded;
        }
      }
      if (succeeded == 0 && errorText.empty()) errorText = "no environmental data";
      if (succeeded > 0) errorText.clear();
    }
    if (ucs && errorText.empty()) {
      auto snmp = CreateSnmpSend(rec);
      std::string oid = kUcs;
      try {
        SnmpReadOne(*snmp, PDUGetNextRequest, oid);
      } catch (const ESnmpError& e) {
        errorText = e.what();
      }
      if (errorText.empty() && OidInSubtree(oid, kUcs) && oid != kUcs) {
        UcsFaults(rec, minSeverity, text, errorText);
      } else if (errorText.empty()) {
        errorText = "no UCS data";
      }
    }
    text = TrimText(text);
    if (!text.empty()) {
      std::vector<std::string> lines;
      for (const std::string& line : SnmpSplitLines(text)) lines.push_back(line);
      std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return LocaleLower(a) < LocaleLower(b);
      });
      text.clear();
      for (const std::string& line : lines) text += line.substr(std::min<size_t>(2, line.size())) + "\r\n";
    }
    return errorText.empty();
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

std::string FormatCiscoSensors(const TCiscoTempArray& list) {
  std::string out = std::to_string(list.size()) + "\n";
  for (const TCiscoTempEntry& e : list) {
    out += EscapeCRLF(e.name) + "\n" + std::to_string(e.temp) + "\n" + std::to_string(e.limit_hi) +
           "\n" + std::to_string(e.limit_lo) + "\n" + std::to_string(e.status) + "\n";
  }
  return out;
}

void HandleCisco(std::string& reply, const std::string& params, TTestHostRec& host) {
  int64_t mode = 0;
  if (!LineInt(params, 1, mode)) {
    reply = "501\nWrong test mode";
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 2, rec, last, reply)) return;
  if (!ModeSwitchOn(mode, {"CiscoHealth", "CiscoTemp", "CiscoFans", "CiscoPower"}, reply)) return;
  std::string flags = GetLineN(params, last + 1, true);
  if (flags.size() < 2) flags = "11";
  const std::string severityLine = GetLineN(params, last + 2, true);
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    const TCheckClock clock;
    std::string text, error;
    TCiscoTempArray list;
    bool ok = false;
    if (mode == 0) {
      int64_t severity = 0;
      if (!StrToIntStrict(severityLine, severity)) {
        throw EDeviceError("'" + severityLine + "' is not a valid integer value");
      }
      ok = CiscoHealth(rec, flags[0] == '1', flags[1] == '1', severity, text, error);
      if (ok) out = "200\n" + std::to_string(clock.Ms()) + "\n" + EscapeCRLF(text);
    } else if (mode == 2) {
      ok = CiscoFanStatus(rec, text, error);
      if (ok) out = "200\n" + std::to_string(clock.Ms()) + "\n" + EscapeCRLF(text);
    } else {
      ok = mode == 1 ? CiscoTemperatureStatus(rec, list, error)
                     : CiscoVoltageStatus(rec, list, error);
      if (ok) out = "200\n" + FormatCiscoSensors(list);
    }
    if (!ok) out = FailReply(error);
    return ok;
  });
}

}  // namespace orvik
