#include "checks/devices/ups.h"

#include <vector>

#include "checks/devices/device_common.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kBatteryStatus = "1.3.6.1.2.1.33.1.2.1.0";
const std::string kSecondsOnBattery = "1.3.6.1.2.1.33.1.2.2.0";
const std::string kAlarmCount = "1.3.6.1.2.1.33.1.6.1.0";
const std::string kAlarmColumn = "1.3.6.1.2.1.33.1.6.2.1.2";
const std::string kAlarmPrefix = "1.3.6.1.2.1.33.1.6.3.";
const std::string kOnBatteryAlarm = "1.3.6.1.2.1.33.1.6.3.2";
const std::string kApcBattery = "1.3.6.1.4.1.318.1.1.1.2.1.1.0";
const std::string kApcTime = "1.3.6.1.4.1.318.1.1.1.2.1.2.0";
const std::string kCyberBattery = "1.3.6.1.4.1.3808.1.1.1.2.1.1.0";
const std::string kCyberTime = "1.3.6.1.4.1.3808.1.1.1.2.1.2.0";
const std::string kCyberReplace = "1.3.6.1.4.1.3808.1.1.1.2.2.5.0";
const std::string kEatonAlarmCount = "1.3.6.1.4.1.534.1.7.1.0";
const std::string kEatonAlarmColumn = "1.3.6.1.4.1.534.1.7.2.1.2";
const std::string kEatonPrefix = "1.3.6.1.4.1.534.1.7.1.";
const std::string kEatonOnBattery = "1.3.6.1.4.1.534.1.7.1.3";
const std::string kEatonHidden = "1.3.6.1.4.1.534.1.7.1.5";
const char* const kNoSuchName = "SNMP error: No such name";
enum { kApc = 1, kCyber = 2, kHp = 3, kEaton = 4 };

// One GetRequest of one integer object; error receives the request's or the object's error,
// or "Invalid number".
bool SingleInt(const TSnmpToolRec& rec, const std::string& oid, int64_t& value,
               std::string& error) {
  TDeviceGet get(rec);
  error.clear();
  if (!get.Send({oid}, error)) return false;
  std::string asked = oid, text;
  int32_t type = 0;
  std::u16string replyError;
  if (!get.Snmp().FReply.GetReplyVar(asked, false, text, type, replyError)) {
    error = WideToAnsi(replyError);
    return false;
  }
  if (!StrToIntStrict(text, value)) {
    error = "Invalid number";
    return false;
  }
  return true;
}

// A variable of a batch reply, read even when the reply carries an error for another one.
bool BatchInt(TDeviceGet& get, const std::string& oid, int32_t& value) {
  std::string text;
  int32_t type = 0;
  std::u16string error;
  if (!get.Snmp().FReply.GetReplyVarByOID(oid, false, text, type, error)) return false;
  return StrToIntStrict(text, value);
}

std::string BatteryText(int32_t status) {
  switch (status) {
    case 1: return "Battery status Unknown";
    case 2: return "";
    case 3: return "Battery low";
    case 4: return "Battery depleted";
    default: return "Unknown battery status (" + std::to_string(status) + ")";
  }
}

// Lists the alarms of a column into text. Returns the walk's error text (empty on success).
std::string AlarmList(const TSnmpToolRec& rec, const std::string& column, int32_t count,
                      int32_t secondsOnBattery, std::string& text) {
  TSnmpWalkResult walk;
  std::string error;
  if (!WalkDeviceColumn(rec, column, 100, 2, "", 10, walk, error)) return error;
  if (walk.RowCount == 0) {
    text = "UPS alarms=" + std::to_string(count) + ", but no description available";
    return error;
  }
  for (const std::string& line : SnmpSplitLines(walk.CountedRows)) {
    const std::string id = SnmpLineValue(line);
    if (id == kEatonHidden) continue;
    if ((id == kOnBatteryAlarm || id == kEatonOnBattery) && secondsOnBattery > 0) continue;
    text += "\r\n" + UpsAlarmText(id);
  }
  return error;
}

// The error text of a reply for an object it does not hold.
std::string MissingObjectError(TDeviceGet& get) {
  std::string value;
  int32_t type = 0;
  std::u16string error;
  get.Snmp().FReply.GetReplyVarByOID("0.0", false, value, type, error);
  return WideToAnsi(error);
}

bool HealthBatch(const TSnmpToolRec& rec, int vendor, int32_t& seconds, int32_t& battery,
                 std::string& text, std::string& error) {
  int32_t alarms = -1;
  std::vector<std::string> oids = {kBatteryStatus, kSecondsOnBattery, kAlarmCount};
  if (vendor == kApc) oids.insert(oids.end(), {kApcBattery, kApcTime});
  if (vendor == kCyber) oids.insert(oids.end(), {kCyberBattery, kCyberTime, kCyberReplace});
  if (vendor == kEaton) oids.push_back(kEatonAlarmCount);
  TDeviceGet get(rec);
  if (!get.Send(oids, error)) return false;
  BatchInt(get, kBatteryStatus, battery);
  BatchInt(get, kSecondsOnBattery, seconds);
  BatchInt(get, kAlarmCount, alarms);
  std::string column = alarms > 0 ? kAlarmColumn : "";
  if (vendor == kApc || vendor == kCyber) {
    if (battery == 1) BatchInt(get, vendor == kApc ? kApcBattery : kCyberBattery, battery);
    int32_t t = 0;
    if (seconds == -1 && BatchInt(get, vendor == kApc ? kApcTime : kCyberTime, t)) {
      seconds = t / 100;
    }
    int32_t replace = 0;
    if (vendor == kCyber && BatchInt(get, kCyberReplace, replace) && replace == 2) {
      text += "\r\nBattery needs replacing";
    }
  }
  if (vendor == kEaton) {
    if (alarms <= 0) BatchInt(get, kEatonAlarmCount, alarms);
    if (alarms > 0) column = kEatonAlarmColumn;
  }
  if (alarms > 0) AlarmList(rec, column, alarms, seconds, text);
  if (battery == 1 && seconds == -1 && alarms < 0) {
    error = MissingObjectError(get);
    return false;
  }
  return true;
}

bool HealthSingle(const TSnmpToolRec& rec, int vendor, int32_t& seconds, int32_t& battery,
                  std::string& text, std::string& error) {
  int32_t alarms = -1;
  std::string batteryError, timeError;
  bool lastOk = true;
  auto single = [&](const std::string& oid, int64_t& v) {
    lastOk = SingleInt(rec, oid, v, error);
    return lastOk;
  };
  std::string batteryObj, timeObj;
  if (vendor == kApc) {
    batteryObj = kApcBattery;
    timeObj = kApcTime;
  }
  if (vendor == kCyber) {
    batteryObj = kCyberBattery;
    timeObj = kCyberTime;
    int64_t replace = 0;
    if (single(kCyberReplace, replace) && replace == 2) text += "\r\nBattery needs replacing";
  }
  if (vendor == kEaton) {
    int64_t v = 0;
    if (single(kEatonAlarmCount, v)) alarms = static_cast<int32_t>(v);
    if (alarms > 0) error = AlarmList(rec, kEatonAlarmColumn, alarms, seconds, text);
  }
  int64_t v = 0;
  if (!batteryObj.empty()) {
    if (single(batteryObj, v) && v >= 0) battery = static_cast<int32_t>(v);
    else batteryError = error;
  }
  if (!timeObj.empty()) {
    if (single(timeObj, v) && v >= 0) seconds = static_cast<int32_t>(v / 100);
    else timeError = error;
  }
  if (battery == 1) {
    if (single(kBatteryStatus, v) && v >= 0) battery = static_cast<int32_t>(v);
    else batteryError = error;
    if (error.find("Timeout") != std::string::npos || error.find("hostname") != std::string::npos) {
      return false;
    }
  }
  if (seconds == -1) {
    if (single(kSecondsOnBattery, v) && v >= 0) seconds = static_cast<int32_t>(v);
    else timeError = error;
  }
  if (alarms == -1 && single(kAlarmCount, v)) {
    alarms = static_cast<int32_t>(v);
    if (alarms > 0) error = AlarmList(rec, kAlarmColumn, alarms, seconds, text);
  }
  if (!batteryError.empty() && !timeError.empty() && !error.empty()) {
    error = batteryError;
    return false;
  }
  const bool failed = battery == 1 && seconds == -1 && !lastOk;
  if (!failed) error.clear();
  return !failed;
}

// One metric of one vendor: objects (with divisors) or a column.
struct TUpsMetricDef {
  const char* First;
  int Div1;
  const char* Second;
  int Div2;
  char Column;  // 0 objects, 'a' average, 'r' lowest and highest, 'h' highest
};

std::string UpsOid(const char* shortOid) {
  const std::string s = shortOid;
  return (s.rfind("33.", 0) == 0 ? "1.3.6.1.2.1." : "1.3.6.1.4.1.") + s;
}

const TUpsMetricDef kMetrics[6][5] = {
    {{"33.1.4.4.1.5", 1, "", 1, 'a'},
     {"318.1.1.1.4.2.3.0", 1, "", 1, 0},
     {"3808.1.1.1.4.2.3.0", 1, "", 1, 0},
     {"232.165.3.4.1.0", 1, "", 1, 0},
     {"534.1.4.1.0", 1, "", 1, 0}},
    {{"33.1.2.4.0", 1, "", 1, 0},
     {"318.1.1.1.2.2.1.0", 1, "", 1, 0},
     {"3808.1.1.1.2.2.1.0", 1, "", 1, 0},
     {"232.165.3.2.4.0", 1, "", 1, 0},
     {"534.1.2.4.0", 1, "", 1, 0}},
    {{"33.1.3.3.1.3", 1, "", 1, 'r'},
     {"318.1.1.1.3.2.3.0", 1, "318.1.1.1.3.2.2.0", 1, 0},
     {"3808.1.1.1.3.2.3.0", 10, "3808.1.1.1.3.2.2.0", 10, 0},
     {"232.165.3.3.4.1.2", 1, "", 1, 'r'},
     {"534.1.3.4.1.2", 1, "", 1, 'r'}},
    {{"33.1.4.4.1.2", 1, "", 1, 'h'},
     {"318.1.1.1.4.2.1.0", 1, "", 1, 0},
     {"3808.1.1.1.4.2.1.0", 10, "", 1, 0},
     {"232.165.3.4.4.1.2", 1, "", 1, 'h'},
     {"534.1.4.4.1.2", 1, "", 1, 'h'}},
    {{"33.1.2.7.0", 1, "", 1, 0},
     {"318.1.1.1.2.2.2.0", 1, "318.1.1.1.4.1.4.0", 1, 0},
     {"3808.1.1.1.2.2.3.0", 1, "", 1, 0},
     {"232.165.3.6.1.0", 1, "232.165.3.6.5.0", 1, 0},
     {"534.1.6.1.0", 1, "534.1.6.5.0", 1, 0}},
    {{"33.1.2.3.0", 1, "33.1.2.2.0", 1, 0},
     {"318.1.1.1.2.2.3.0", 6000, "318.1.1.1.2.1.2.0", 100, 0},
     {"3808.1.1.1.2.2.4.0", 6000, "3808.1.1.1.2.1.2.0", 100, 0},
     {"232.165.3.2.1.0", 60, "33.1.2.2.0", 1, 0},
     {"534.1.2.1.0", 60, "", 1, 0}},
};

}  // namespace

std::string UpsAlarmText(const std::string& id) {
  static const char* const kUpsMib[24] = {
      "Battery bad",       "On battery",         "Low battery",       "Depleted battery",
      "Temp bad",          "Input bad",          "Output bad",        "Output overload",
      "On bypass",         "Bypass bad",         "Output off as requested",
      "UPS off as request", "Charger failed",    "Ups Output Off",    "Ups System Off",
      "Fan failure",       "Fuse failure",       "General fault",     "Diag test failed",
      "Communication lost", "Awaiting power",    "Shutdown pending",  "Shutdown imminent",
      "Test in progress"};
  static const char* const kEaton[15] = {
      "On battery",       "Low battery",        "Utility power restored", "Return from low battery",
      "Output overload",  "Internal failure",   "Battery discharged",     "Inverter failure",
      "On bypass",        "Bypass not available", "Output Off",           "Input failure",
      "Building alarm",   "Shutdown imminent",  "On inverter"};
  int32_t n = 0;
  if (id.rfind(kAlarmPrefix, 0) == 0 && StrToIntStrict(id.substr(kAlarmPrefix.size(), 2), n) &&
      n >= 1 && n <= 24) {
    return kUpsMib[n - 1];
  }
  if (id.rfind(kEatonPrefix, 0) == 0 && StrToIntStrict(id.substr(kEatonPrefix.size(), 2), n) &&
      n >= 3 && n <= 17) {
    return kEaton[n - 3];
  }
  return "Error ID: " + id;
}

bool UpsHealth(const TSnmpToolRec& rec, int vendor, int32_t& secondsOnBattery,
               int32_t& batteryStatus, std::string& text, std::string& errorText) {
  secondsOnBattery = -1;
  batteryStatus = 1;
  text.clear();
  errorText.clear();
  if (vendor < 0 || vendor > 4) {
    errorText = "not implemented";
    return false;
  }
  bool ok = false;
  try {
    ok = rec.SnmpVer != 0
             ? HealthBatch(rec, vendor, secondsOnBattery, batteryStatus, text, errorText)
             : HealthSingle(rec, vendor, secondsOnBattery, batteryStatus, text, errorText);
    if (ok) {
      errorText.clear();
      const std::string status = BatteryText(batteryStatus);
      if (text.find("Low battery") == std::string::npos &&
          text.find("Depleted battery") == std::string::npos && !status.empty()) {
        text += "\r\n" + status;
      }
      text = TrimText(text);
    }
  } catch (const std::exception& e) {
    ok = false;
    errorText = e.what();
  }
  if (!ok && errorText == kNoSuchName) errorText = "No data";
  return ok;
}

bool UpsMetric(const TSnmpToolRec& rec, int vendor, int metric, int32_t& first, int32_t& second,
               std::string& errorText) {
  first = second = 0;
  errorText.clear();
  if (vendor < 0 || vendor > 4 || metric < 1 || metric > 6) {
    errorText = "not implemented";
    return false;
  }
  const TUpsMetricDef& m = kMetrics[metric - 1][vendor];
  try {
    if (m.Column != 0) {
      TSnmpWalkResult walk;
      if (!WalkDeviceColumn(rec, UpsOid(m.First), 100, -1, "", 10, walk, errorText)) return false;
      if (walk.RowCount == 0) {
        errorText = "No data";
        return false;
      }
      if (m.Column == 'a') first = static_cast<int32_t>(RoundEven(walk.AvgValue));
      if (m.Column == 'h') first = static_cast<int32_t>(RoundEven(walk.MaxValue));
      if (m.Column == 'r') {
        first = static_cast<int32_t>(RoundEven(walk.MinValue));
        second = static_cast<int32_t>(RoundEven(walk.MaxValue));
      }
      return true;
    }
    const bool needsSecond = metric == 3 || metric == 6;
    int64_t v = 0;
    bool lastOk = SingleInt(rec, UpsOid(m.First), v, errorText);
    bool ok = false;
    if (lastOk) {
      first = static_cast<int32_t>(v / m.Div1);
      ok = m.Second[0] == '\0' || !needsSecond;
    }
    if (m.Second[0] != '\0') {
      std::string secondError;
      lastOk = SingleInt(rec, UpsOid(m.Second), v, secondError);
      if (lastOk) {
        second = static_cast<int32_t>(v / m.Div2);
        ok = true;
      } else if (needsSecond) {
        // The failed request's own text, not the first request's empty one.
        errorText = secondError;
        ok = false;
      }
    }
    if ((vendor == kApc || vendor == kEaton) && metric == 5 && first == 0 && second > 0) {
      first = second;
    }
    if (!lastOk && errorText == kNoSuchName) errorText = "No data";
    if (ok) errorText.clear();
    return ok;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

void HandleUPS(std::string& reply, const std::string& params, TTestHostRec& host) {
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  int metric = 0, vendor = 0;
  if (!LineByte(params, last + 1, metric) || !LineByte(params, last + 2, vendor)) {
    reply = kWrongParameter;
    return;
  }
  if (!ModeSwitchOn(metric, {"UPSHealth", "UPSLoad", "UPSCharged", "UPSVoltsIN", "UPSVoltsOut", "UPSTemp", "UPSTime"}, reply)) return;
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    std::string text, error;
    int32_t a = 0, b = 0;
    const bool ok = metric == 0 ? UpsHealth(rec, vendor, a, b, text, error)
                                : UpsMetric(rec, vendor, metric, a, b, error);
    out = ok ? "200\n" + EscapeCRLF(text) + "\n" + std::to_string(a) + "\n" + std::to_string(b)
             : FailReply(error);
    return ok;
  });
}

}  // namespace orvik
