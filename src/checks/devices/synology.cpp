#include "checks/devices/synology.h"

#include "checks/devices/device_common.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kPrefix = "1.3.6.1.4.1.6574.";
const std::string kSystemState = kPrefix + "1.1.0";
const std::string kSystemTemp = kPrefix + "1.2.0";
const std::string kPowerState = kPrefix + "1.3.0";
const std::string kSystemFan = kPrefix + "1.4.1.0";
const std::string kCpuFan = kPrefix + "1.4.2.0";
const std::string kUpgrade = kPrefix + "1.5.4.0";
const std::string kDiskName = kPrefix + "2.1.1.2";
const std::string kDiskState = kPrefix + "2.1.1.5";
const std::string kDiskTemp = kPrefix + "2.1.1.6";
const std::string kRaidName = kPrefix + "3.1.1.2";
const std::string kRaidState = kPrefix + "3.1.1.3";
const std::string kLoadCols[3] = {kPrefix + "101.1.1.9", kPrefix + "101.1.1.10",
                                  kPrefix + "101.1.1.11"};
constexpr int32_t kRowLimit = 512;
constexpr int32_t kBulk = 16;
constexpr int64_t kNone = -255;

std::string RowName(const TSnmpToolRec& rec, const std::string& column, const std::string& index,
                    const std::string& fallback) {
  std::string value;
  std::u16string error;
  return rec.GetValue(column + "." + index, value, error) ? value : fallback;
}

int64_t RowValue(const std::string& line) { return NumberOr(WalkRowValue(line), kNone); }

void ReplaceIfNoSuchObject(bool ok, const char* text, std::string& errorText) {
  if (!ok && errorText.find("No such object") != std::string::npos) errorText = text;
}

}  // namespace

std::string SynologyDiskStateText(int64_t state) {
  static const char* const kTexts[] = {"Ok", "Initialized", "Not initialized",
                                       "System partition failed", "Crashed"};
  return state >= 1 && state <= 5 ? kTexts[state - 1] : "Status " + std::to_string(state);
}

std::string SynologyRaidStateText(int64_t state) {
  static const char* const kTexts[] = {"Ok",        "Repairing",  "Migrating",       "Expanding",
                                       "Deleting",  "Creating",   "Syncing",         "Parity checking",
                                       "Assembling", "Canceling", "Degraded",        "Crashed"};
  return state >= 1 && state <= 12 ? kTexts[state - 1] : "Status " + std::to_string(state);
}

bool SynologyTransitional(int64_t state) {
  const int64_t low = state & 0xFF;
  return low == 2 || low == 3 || low == 10;
}

bool SynologyHealth(const TSnmpToolRec& rec, bool upgrade, bool transitional, std::string& text,
                    std::string& errorText) {
  text.clear();
  errorText.clear();
  bool ok = true;
  try {
    TDeviceGet get(rec);
    if (!get.Send({kSystemState, kPowerState, kSystemFan, kCpuFan, kUpgrade}, errorText)) {
      ok = false;
    } else {
      auto add = [&](const std::string& line) { text += "\r\n" + line; };
      auto value = [&](const std::string& oid) {
        const int64_t v = get.Int(oid);
        if (v < INT32_MIN || v > INT32_MAX) throw EDeviceError("'" + std::to_string(v) + "' is not a valid integer value");
        return v;
      };
      if (value(kPowerState) != 1) add("Power supply failure");
      if (value(kSystemFan) != 1) add("System fan failure");
      if (value(kCpuFan) != 1) add("CPU fan failure");
      if (text.empty() && value(kSystemState) != 1) add("System failure");
      if (upgrade) {
        const int64_t u = value(kUpgrade);
        if (u == 1) add("Upgrade available");
        if (u == 4) add("Device cannot check for upgrades");
      }

      TSnmpWalkResult walk;
      std::string diskFailure;
      if (WalkDeviceColumn(rec, kDiskState, kRowLimit, -1, "", kBulk, walk, errorText)) {
        const int64_t g = RoundEven(walk.MaxValue);
        if (g > 3) {
          for (const std::string& line : SnmpSplitLines(walk.AllRows)) {
            if (RowValue(line) != g) continue;
            const std::string index = WalkRowIndex(line);
            add(RowName(rec, kDiskName, index, "Disk[" + index + "]") + " - " +
                SynologyDiskStateText(g));
          }
        }
      } else if (!text.empty()) {
        add("Cannot check disk status");
      } else {
        ok = false;
        diskFailure = "Cannot check disk status. " + errorText;
      }

      errorText.clear();
      if (WalkDeviceColumn(rec, kRaidState, kRowLimit, -1, "", kBulk, walk, errorText)) {
        const int64_t t = RoundEven(walk.MaxValue);
        if (t > 10 || (transitional && SynologyTransitional(t))) {
          for (const std::string& line : SnmpSplitLines(walk.AllRows)) {
            const int64_t v = RowValue(line);
            if (v != t && !(SynologyTransitional(v) && SynologyTransitional(t))) continue;
            const std::string index = WalkRowIndex(line);
            add(RowName(rec, kRaidName, index, "RAID[" + index + "]") + " - " +
                SynologyRaidStateText(t));
          }
        }
        errorText = diskFailure;
      } else if (!text.empty()) {
        add("Cannot check RAID status");
        errorText = diskFailure;
      } else {
        ok = false;
        errorText = "Cannot check RAID status. " + errorText;
      }
      text = TrimText(text);
    }
  } catch (const std::exception& e) {
    ok = false;
    errorText = e.what();
  }
  if (!ok && errorText.find("No such object") != std::string::npos) {
    errorText = "synology data missed";
  }
  return ok;
}

bool SynologySystemTemp(const TSnmpToolRec& rec, int32_t& temperature, std::string& errorText) {
  temperature = 0;
  bool ok = false;
  try {
    TDeviceGet get(rec);
    if (get.Send({kSystemTemp}, errorText)) {
      const int64_t v = get.Int(kSystemTemp);
      temperature = static_cast<int32_t>(v);
      ok = true;
    }
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  ReplaceIfNoSuchObject(ok, "no temperature data", errorText);
  return ok;
}

bool SynologyDiskValues(bool temperature, const TSnmpToolRec& rec, int32_t bulkSize,
                        int32_t& highest, std::string& diskName, std::string& errorText) {
  highest = static_cast<int32_t>(kNone);
  diskName.clear();
  errorText.clear();
  bool ok = false;
  try {
    TSnmpWalkResult walk;
    if (WalkDeviceColumn(rec, rec.OID, kRowLimit, -1, "", bulkSize, walk, errorText)) {
      std::string index;
      for (const std::string& line : SnmpSplitLines(walk.AllRows)) {
        const int64_t v = RowValue(line);
        if (v > highest && v <= INT32_MAX) {
          highest = static_cast<int32_t>(v);
          index = WalkRowIndex(line);
        }
      }
      if (walk.AllRows.empty()) {
        errorText = temperature ? "no temperature data" : "no disk load data";
      } else if (!index.empty() && highest != kNone && highest != -1) {
        diskName = RowName(rec, kDiskName, index, "");
        ok = true;
      } else {
        errorText = temperature ? "no valid temperature data" : "no valid load data";
      }
    }
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  ReplaceIfNoSuchObject(ok, temperature ? "no temperature data" : "no disk load data", errorText);
  return ok;
}

bool SynologyDiskTemps(const TSnmpToolRec& rec, int32_t bulkSize, int32_t& highest,
                       std::string& diskName, std::string& errorText) {
  TSnmpToolRec copy = rec;
  copy.OID = kDiskTemp;
  return SynologyDiskValues(true, copy, bulkSize, highest, diskName, errorText);
}

bool SynologyDiskLoad(const TSnmpToolRec& rec, int32_t bulkSize, int metric, int32_t& highest,
                      std::string& diskName, std::string& errorText) {
  if (metric < 0 || metric > 2) {
    highest = static_cast<int32_t>(kNone);
    diskName.clear();
    errorText = "unsupported metric";
    return false;
  }
  TSnmpToolRec copy = rec;
  copy.OID = kLoadCols[metric];
  return SynologyDiskValues(false, copy, bulkSize, highest, diskName, errorText);
}

void HandleSYN(std::string& reply, const std::string& params, TTestHostRec& host) {
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  int mode = 0;
  int64_t option = 0;
  if (!LineByte(params, last + 1, mode) || !LineInt(params, last + 2, option)) {
    reply = kWrongParameter;
    return;
  }
  if (!ModeSwitchOn(mode, {"SynHealth", "SynTemp", "SynLoad"}, reply)) return;
  const bool transitional = FlagToBool(GetLineN(params, last + 3, true));
  const bool upgrade = FlagToBool(GetLineN(params, last + 4, true));
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    std::string text, error;
    bool ok = false;
    if (mode == 0) {
      const TCheckClock clock;
      ok = SynologyHealth(rec, upgrade, transitional, text, error);
      if (ok) out = "200\n" + std::to_string(clock.Ms()) + "\n" + EscapeCRLF(text);
    } else {
      int32_t value = 0;
      if (mode == 1) {
        ok = option == 0 ? SynologySystemTemp(rec, value, error)
                         : SynologyDiskTemps(rec, 16, value, text, error);
      } else {
        ok = SynologyDiskLoad(rec, 16, static_cast<int>(option), value, text, error);
      }
      if (ok) out = "200\n" + std::to_string(value) + "\n" + EscapeCRLF(text);
    }
    if (!ok) out = FailReply(error);
    return ok;
  });
}

}  // namespace orvik
