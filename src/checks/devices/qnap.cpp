#include "checks/devices/qnap.h"

#include "checks/devices/device_common.h"
#include "checks/devices/device_readers.h"
#include "common/url_text.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kCpuUse = "1.3.6.1.4.1.24681.1.2.1.0";
const std::string kMemTotal = "1.3.6.1.4.1.24681.1.2.2.0";
const std::string kMemFree = "1.3.6.1.4.1.24681.1.2.3.0";
const std::string kCpuTemp = "1.3.6.1.4.1.24681.1.2.5.0";
const std::string kSysTemp = "1.3.6.1.4.1.24681.1.2.6.0";
const std::string kDiskName = "1.3.6.1.4.1.24681.1.2.11.1.2";
const std::string kDiskTemp = "1.3.6.1.4.1.24681.1.2.11.1.3";
const std::string kDiskSmart = "1.3.6.1.4.1.24681.1.2.11.1.7";
const std::string kFanName = "1.3.6.1.4.1.24681.1.2.15.1.2";
const std::string kFanSpeed = "1.3.6.1.4.1.24681.1.2.15.1.3";
const std::string kVolName = "1.3.6.1.4.1.24681.1.2.17.1.2";
const std::string kVolState = "1.3.6.1.4.1.24681.1.2.17.1.6";
const std::string kPowerState = "1.3.6.1.4.1.24681.1.4.1.1.1.1.3.2.1.4";
const std::string kPoolState = "1.3.6.1.4.1.24681.1.4.1.1.1.2.2.2.1.5";
constexpr int32_t kRowLimit = 512;
constexpr int64_t kNone = -255;

// The name of a row from its name column, or the index when it cannot be read.
std::string RowName(const TSnmpToolRec& rec, const std::string& column, const std::string& index,
                    bool indexWhenMissing) {
  std::string value;
  std::u16string error;
  if (rec.GetValue(column + "." + index, value, error)) return value;
  return indexWhenMissing ? index : std::string();
}

bool Temperature(const TSnmpToolRec& rec, const std::string& oid, bool lineFeedIsEmpty,
                 int32_t& temperature, std::string& errorText) {
  temperature = 0;
  std::string value;
  std::u16string error;
  if (!rec.GetValue(oid, value, error)) {
    errorText = WideToAnsi(error);
    return false;
  }
  const std::string word = FirstWord(value);
  if (lineFeedIsEmpty && word == "%0A") {
    errorText = "no data";
    return false;
  }
  double t = 0;
  if (!SnmpTextToFloat(word, t)) {
    errorText = "\"" + word + "\" not a number";
    return false;
  }
  temperature = static_cast<int32_t>(RoundEven(t));
  return true;
}

// A failed check whose error names a missing object reports that the device has no such data.
bool NoSuchObjectAs(bool ok, const char* text, std::string& errorText) {
  if (!ok && errorText.find("No such object") != std::string::npos) errorText = text;
  return ok;
}

}  // namespace

std::string QnapStateText(const std::string& value) {
  if (value == "-1") return "Warning";
  if (value == "-2") return "Not ready";
  if (value == "-3") return "Error";
  return "Unknown";
}

std::string QnapLoadWord(const std::string& value) {
  std::string word = FirstWord(value);
  word = word.substr(0, word.find('.'));
  return word.substr(0, word.find(','));
}

int64_t QnapUnitNumber(const std::string& value, int64_t fallback) {
  return NumberOr(FirstWord(value), fallback);
}

bool QnapHealth(const TSnmpToolRec& rec, int volumeOption, int64_t& ms, std::string& text,
                std::string& errorText) {
  ms = -1;
  text.clear();
  errorText.clear();
  try {
    TSnmpWalkResult walk;
    std::string error;
    auto add = [&](const std::string& line) { text += "\r\n" + line; };
    if (WalkDeviceColumn(rec, kPowerState, kRowLimit, 2, "0", 1, walk, error) &&
        walk.RowCount > 0) {
      add("Power supply failure");
    }
    const bool disksOk = WalkDeviceColumn(rec, kDiskSmart, kRowLimit, 2, "GOOD", 8, walk, error);
    if (disksOk && walk.RowCount > 0) {
      for (const std::string& line : SnmpSplitLines(walk.CountedRows)) {
        const std::string value = WalkRowValue(line);
        if (value.empty() || value[0] == '-' || SameTextAscii(value, "normal")) continue;
        add("Disk " + RowName(rec, kDiskName, WalkRowIndex(line), true) + " status " + value);
      }
    }
    const TCheckClock clock;
    const bool volumesOk = WalkDeviceColumn(rec, kVolState, kRowLimit, 2, "Ready", 4, walk, error);
    if (volumesOk) ms = clock.Ms();
    if (volumesOk && walk.RowCount > 0) {
      for (const std::string& line : SnmpSplitLines(walk.CountedRows)) {
        const std::string value = WalkRowValue(line);
        if (value.empty() || value[0] == '-') continue;
        if (volumeOption != 1 && SameTextAscii(value, "uninitialized")) continue;
        add("Volume " + RowName(rec, kVolName, WalkRowIndex(line), true) + " status " + value);
      }
    }
    if (WalkDeviceColumn(rec, kPoolState, kRowLimit, 2, "0", 4, walk, error) &&
        walk.RowCount > 0) {
      for (const std::string& line : SnmpSplitLines(walk.CountedRows)) {
        const std::string value = WalkRowValue(line);
        if (value.empty()) continue;
        add("Pool #" + WalkRowIndex(line) + " status " + QnapStateText(value));
      }
    }
    if (WalkDeviceColumn(rec, kQnapFanStatusColumn, kRowLimit, 2, "0", 4, walk, error) &&
        walk.RowCount > 0) {
      add(std::to_string(walk.RowCount) + " failed fan" + (walk.RowCount > 1 ? "s" : ""));
    }
    text = TrimText(text);
    if (!disksOk && !volumesOk) {
      errorText = "Cannot retrieve disk and volume status";
    } else if (!disksOk) {
      errorText = "Cannot get disk status";
    } else if (!volumesOk) {
      errorText = "Cannot get volume status";
    }
    const bool ok = !text.empty() || (disksOk && volumesOk);
    if (!text.empty() && !errorText.empty()) text += "\r\n" + errorText;
    return ok;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool QnapCpuTemp(const TSnmpToolRec& rec, int32_t& temperature, std::string& errorText) {
  return Temperature(rec, kCpuTemp, true, temperature, errorText);
}

bool QnapSystemTemp(const TSnmpToolRec& rec, int32_t& temperature, std::string& errorText) {
  return Temperature(rec, kSysTemp, false, temperature, errorText);
}

bool QnapDiskTemps(const TSnmpToolRec& rec, int32_t bulkSize, int32_t& highest,
                   std::string& diskName, std::string& errorText) {
  highest = static_cast<int32_t>(kNone);
  diskName.clear();
  bool ok = false;
  try {
    TSnmpWalkResult walk;
    if (WalkDeviceColumn(rec, kDiskTemp, kRowLimit, -1, "", bulkSize, walk, errorText)) {
      std::string index;
      for (const std::string& line : SnmpSplitLines(walk.AllRows)) {
        const int64_t t = QnapUnitNumber(WalkRowValue(line), kNone);
        if (t > highest) {
          highest = static_cast<int32_t>(t);
          index = WalkRowIndex(line);
        }
      }
      if (walk.AllRows.empty()) {
        errorText = "no temperature data";
      } else if (!index.empty() && highest != kNone && highest != -1) {
        diskName = RowName(rec, kDiskName, index, false);
        ok = true;
      } else {
        errorText = "no valid temperature data";
      }
    }
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  return NoSuchObjectAs(ok, "no temperature data", errorText);
}

bool QnapFans(const TSnmpToolRec& rec, int32_t& lowest, int32_t& highest, std::string& slowName,
              std::string& fastName, std::string& spare, std::string& errorText) {
  lowest = highest = static_cast<int32_t>(kNone);
  slowName.clear();
  fastName.clear();
  spare.clear();
  bool ok = false;
  try {
    TSnmpWalkResult walk;
    if (WalkDeviceColumn(rec, kFanSpeed, kRowLimit, -1, "", 4, walk, errorText)) {
      std::string fast, slow;
      bool any = false;
      for (const std::string& line : SnmpSplitLines(walk.AllRows)) {
        const int64_t v = QnapUnitNumber(WalkRowValue(line), kNone);
        if (v < 0) continue;
        if (v > highest) {
          highest = static_cast<int32_t>(v);
          fast = WalkRowIndex(line);
        }
        if (!any || v < lowest) {
          lowest = static_cast<int32_t>(v);
          slow = WalkRowIndex(line);
        }
        any = true;
      }
      if (walk.AllRows.empty()) {
        errorText = "no data";
      } else if (!fast.empty() && highest != kNone) {
        fastName = RowName(rec, kFanName, fast, false);
        slowName = slow == fast ? fastName : RowName(rec, kFanName, slow, false);
        ok = true;
      } else {
        errorText = "no valid fan speed data";
      }
    }
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  return NoSuchObjectAs(ok, "no fans data", errorText);
}

bool QnapCpuLoad(const TSnmpToolRec& rec, int32_t& load, std::u16string& errorText) {
  load = 0;
  std::string value;
  if (!rec.GetValue(kCpuUse, value, errorText)) return false;
  const std::string word = QnapLoadWord(value);
  if (!StrToIntStrict(word, load)) {
    errorText = u"\"" + AnsiToWide(word) + u"\" not a number";
    return false;
  }
  return true;
}

bool QnapMemory(const TSnmpToolRec& rec, int64_t& total, int64_t& free,
                std::u16string& errorText) {
  total = free = 0;
  try {
    for (auto [oid, out] : {std::pair{&kMemTotal, &total}, std::pair{&kMemFree, &free}}) {
      std::string value;
      if (!rec.GetValue(*oid, value, errorText)) return false;
      double bytes = 0;
      if (!ParseValueWithUnit(AnsiToWide(value), bytes, false)) {
        errorText = u"\"" + AnsiToWide(value) + u"\" not a number";
        return false;
      }
      *out = RoundEven(bytes);
    }
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

void HandleQNAP(std::string& reply, const std::string& params, TTestHostRec& host) {
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  int mode = 0;
  int64_t option = 0;
  if (!LineByte(params, last + 1, mode) || !LineInt(params, last + 2, option)) {
    reply = kWrongParameter;
    return;
  }
  if (!ModeSwitchOn(mode, {"QnapHealth", "QnapTemp", "QnapFans"}, reply)) return;
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    std::string text, error;
    bool ok = false;
    if (mode == 0) {
      int64_t ms = -1;
      ok = QnapHealth(rec, static_cast<int>(option), ms, text, error);
      if (ok) out = "200\n" + std::to_string(ms) + "\n" + EscapeCRLF(text);
    } else if (mode == 1) {
      int32_t t = 0;
      if (option == 0) {
        ok = QnapCpuTemp(rec, t, error);
      } else if (option == 1) {
        ok = QnapSystemTemp(rec, t, error);
      } else if (option == 2) {
        ok = QnapDiskTemps(rec, 8, t, text, error);
      } else {
        error = "unknown test mode";
      }
      if (ok) out = "200\n" + std::to_string(t) + "\n" + EscapeCRLF(text);
    } else {
      int32_t low = 0, high = 0;
      std::string slow, fast, spare;
      ok = QnapFans(rec, low, high, slow, fast, spare, error);
      if (ok) {
        out = "200\n" + std::to_string(high) + "\n" + EscapeCRLF(fast) + "\n" +
              std::to_string(low) + "\n" + EscapeCRLF(slow);
      }
    }
    if (!ok) out = FailReply(error);
    return ok;
  });
}

}  // namespace orvik
