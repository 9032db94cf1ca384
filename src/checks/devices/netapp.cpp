#include "checks/devices/netapp.h"

#include <algorithm>
#include <vector>

#include "checks/devices/device_common.h"
#include "checks/devices/device_readers.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/snmp_storage.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kPrefix = "1.3.6.1.4.1.789.1.";
const std::string kStatus = kPrefix + "2.4.1.0";
const std::string kFailedFans = kPrefix + "2.4.2.0";
const std::string kFanMessage = kPrefix + "2.4.3.0";
const std::string kFailedPower = kPrefix + "2.4.4.0";
const std::string kPowerMessage = kPrefix + "2.4.5.0";
const std::string kBattery = kPrefix + "2.5.1.0";
const std::string kFs1 = kPrefix + "5.7.1.0";
const std::string kFsText = kPrefix + "5.7.2.0";
const std::string kFs3 = kPrefix + "5.7.3.0";
const std::string kFs4 = kPrefix + "5.7.4.0";
const std::string kDiskText = kPrefix + "6.4.10.0";
const std::string kCpuBusy = kPrefix + "2.1.3.0";
const std::string kEnclosures = kPrefix + "21.1.1.0";
const std::string kEnclTemps = kPrefix + "21.1.2.1.25";
const std::string kEnclLimits = kPrefix + "21.1.2.1.26";
const std::string kVolName = kPrefix + "5.4.1.2";
const std::string kVolTotal = kPrefix + "5.4.1.29";
const std::string kVolAvail = kPrefix + "5.4.1.31";
constexpr int32_t kNoTemp = -255;
constexpr int32_t kEnclosureRows = 512;

const char* Plural(int64_t n) { return n > 1 ? "s" : ""; }

// The ten disk counters: 6.4.2.0 to 6.4.9.0, 6.4.11.0 and 6.12.0.
std::vector<std::string> DiskCounterOids() {
  std::vector<std::string> oids;
  for (int i = 2; i <= 9; ++i) oids.push_back(kPrefix + "6.4." + std::to_string(i) + ".0");
  oids.push_back(kPrefix + "6.4.11.0");
  oids.push_back(kPrefix + "6.12.0");
  return oids;
}

std::vector<std::string> SplitItems(std::string text) {
  std::vector<std::string> items;
  while (!text.empty()) items.push_back(FetchToken(text, ','));
  return items;
}

}  // namespace

std::string NetAppBatteryStateText(int64_t state) {
  switch (state) {
    case 1: return "Ok";
    case 2: return "Partially fischarged";
    case 3: return "Fully discharged";
    case 4: return "Not present";
    case 5: return "Near end of life";
    case 6: return "At end of life";
    case 8: return "Over charged";
    case 9: return "Fully charged";
    default: return "Unknown";
  }
}

int32_t NetAppTempItem(const std::string& item, bool& ambient) {
  ambient = item.find("ambient") != std::string::npos;
  std::string word = FirstWord(TrimText(item));
  if (word == "<N/A>") return kNoTemp;
  if (!word.empty() && (word.back() == 'C' || word.back() == 'F')) word.pop_back();
  int32_t v = 0;
  if (!StrToIntStrict(word, v)) throw EDeviceError("invalid temp (" + word + ")");
  return v;
}

bool NetAppHealth(const TSnmpToolRec& rec, TNetAppHealthRec& values, std::string& text,
                  std::string& errorText) {
  values.fill(0);
  text.clear();
  try {
    TDeviceGet get(rec);
    if (!get.Send({kStatus, kFailedFans, kFanMessage, kFailedPower, kPowerMessage, kBattery, kFs1,
                   kFsText, kFs3, kFs4},
                  errorText)) {
      return false;
    }
    auto number = [&](const std::string& oid) { return static_cast<int32_t>(get.Int(oid)); };
    values[0] = number(kStatus);
    values[1] = number(kFailedFans);
    values[2] = number(kFailedPower);
    values[3] = number(kBattery);
    if (values[1] > 0) {
      std::string message = get.Text(kFanMessage);
      if (message.empty()) {
        message = std::to_string(values[1]) + " fan" + Plural(values[1]) + " failed";
      }
      text += "\r\n" + message;
    }
    if (values[2] > 0) {
      std::string message = get.Text(kPowerMessage);
      if (message.empty()) {
        message = std::to_string(values[2]) + " power unit" + Plural(values[2]) + " failed";
      }
      text += "\r\n" + message;
    }
    if (values[3] != 1 && values[3] != 9) text += "\r\n" + NetAppBatteryStateText(values[3]);
    values[4] = number(kFs1);
    values[5] = number(kFs3);
    values[6] = number(kFs4);
    text += "\r\n" + get.Text(kFsText);
    text = TrimText(text);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool NetAppRaidStatus(const TSnmpToolRec& rec, TNetAppDiskCounters& counters,
                      std::string& diskText, std::string& errorText) {
  counters.fill(0);
  diskText.clear();
  try {
    TDeviceGet get(rec);
    std::vector<std::string> oids = DiskCounterOids();
    std::vector<std::string> asked = oids;
    asked.insert(asked.begin() + 8, kDiskText);  // in identifier order: 6.4.10.0 after 6.4.9.0
    if (!get.Send(asked, errorText)) return false;
    for (size_t i = 0; i < oids.size(); ++i) counters[i] = static_cast<int32_t>(get.Int(oids[i]));
    diskText = get.Text(kDiskText);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool NetAppEnclosureTemps(const TSnmpToolRec& rec, int32_t& ambient, int32_t& ambientLimit,
                          int32_t& nearest, int32_t& nearestLimit, std::string& errorText) {
  ambient = ambientLimit = nearest = nearestLimit = kNoTemp;
  int64_t bestDistance = -1000000;
  try {
    int32_t count = 0;
    std::u16string error;
    if (!rec.GetInteger(kEnclosures, count, error)) {
      errorText = WideToAnsi(error);
      return false;
    }
    if (count <= 0) {
      errorText = "0 storage enclosures";
      return false;
    }
    const int32_t bulk = std::min(count, kEnclosureRows);
    TSnmpWalkResult temps, limits;
    std::string tempError;
    const bool tempsOk =
        WalkDeviceColumn(rec, kEnclTemps, kEnclosureRows, -1, "", bulk, temps, tempError);
    std::vector<std::string> tempRows = SnmpSplitLines(temps.AllRows);
    if (tempsOk && tempRows.empty()) {
      errorText = "no temperature sensors in the storage subsystem";
      return false;
    }
    if (!tempsOk) tempRows.clear();
    if (!WalkDeviceColumn(rec, kEnclLimits, kEnclosureRows, -1, "", bulk, limits, errorText)) {
      return false;
    }
    const std::vector<std::string> limitRows = SnmpSplitLines(limits.AllRows);
    if (limitRows.empty()) {
      errorText = "temperature limits not specified";
      return false;
    }
    if (limitRows.size() != tempRows.size()) {
      errorText = "inconsistent temperature data";
      return false;
    }
    for (size_t row = 0; row < tempRows.size(); ++row) {
      const std::vector<std::string> readings = SplitItems(WalkRowValue(tempRows[row]));
      const std::vector<std::string> limitItems = SplitItems(WalkRowValue(limitRows[row]));
      // A sensor without a reading ("<N/A>") normally keeps its place in the limit list too;
      // only when the lists differ in length is the limit list left where it stands.
      const bool sameLength = readings.size() == limitItems.size();
      size_t l = 0;
      // Readings and limits pair up in order: a reading past the end of the limit list meets
      // an empty limit item, which is no temperature.
      for (size_t r = 0; r < readings.size(); ++r) {
        bool isAmbient = false;
        const int32_t t = NetAppTempItem(readings[r], isAmbient);
        if (t == kNoTemp) {
          if (sameLength) ++l;
          continue;
        }
        bool unused = false;
        const int32_t limit =
            NetAppTempItem(l < limitItems.size() ? limitItems[l] : std::string(), unused);
        ++l;
        if (isAmbient) {
          if (t > ambient) {
            ambient = t;
            ambientLimit = limit;
          }
        } else if (static_cast<int64_t>(t) - limit > bestDistance) {
          bestDistance = static_cast<int64_t>(t) - limit;
          nearest = t;
          nearestLimit = limit;
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool NetAppCpuLoad(const TSnmpToolRec& rec, int32_t& load, std::u16string& errorText) {
  load = 0;
  return rec.GetInteger(kCpuBusy, load, errorText);
}

bool NetAppVolumeSpace(const TSnmpToolRec& rec, bool allVolumes, bool allSnapshots,
                       bool namedVolumes, const std::string& names, bool percent,
                       std::string& volume, int64_t& value, int64_t& freePercent,
                       int64_t& available, std::u16string& errorText, int32_t bulkSize) {
  volume.clear();
  value = -1;
  freePercent = 0;
  available = 0;
  errorText.clear();
  std::string error;
  try {
    TSnmpWalkResult walk;
    if (!WalkDeviceColumn(rec, kVolName, kEnclosureRows, -1, "", bulkSize, walk, error)) {
      errorText = AnsiToWide(error);
      return false;
    }
    const std::vector<std::string> nameRows = SnmpSplitLines(walk.AllRows);
    if (nameRows.empty()) {
      errorText = u"no disk";
      return false;
    }
    auto column = [&](const std::string& oid, std::vector<std::string>& rows) {
      if (!WalkDeviceColumn(rec, oid, kEnclosureRows, -1, "",
                            static_cast<int32_t>(nameRows.size()), walk, error)) {
        return false;
      }
      rows = SnmpSplitLines(walk.AllRows);
      if (rows.empty()) error = "invalid data";
      else if (rows.size() != nameRows.size()) error = "inconsistent data";
      return error.empty();
    };
    std::vector<std::string> totals, avails;
    if (!column(kVolTotal, totals) || !column(kVolAvail, avails)) {
      errorText = AnsiToWide(error);
      return false;
    }
    const std::string namesLower = LocaleLower(names) + " ";
    const bool byName = namedVolumes && !names.empty();
    double best = -1;
    for (size_t i = 0; i < nameRows.size(); ++i) {
      const std::string name = WalkRowValue(nameRows[i]);
      const bool snapshot = name.size() >= 9 && name.compare(name.size() - 9, 9, ".snapshot") == 0;
      bool named = false;
      bool taken = (allVolumes && !snapshot) || (allSnapshots && snapshot);
      if (!taken && byName && DiskNameMatches(name, namesLower)) taken = named = true;
      if (!taken) continue;
      const int64_t total = NumberOr(WalkRowValue(totals[i]), -1);
      const int64_t avail = NumberOr(WalkRowValue(avails[i]), -1);
      if (total < 0 || avail < 0) throw EDeviceError("Device " + name + ": invalid counters");
      if (total == 0) {
        if (!named && byName) named = DiskNameMatches(name, namesLower);
        if (named && name.find(".snapshot") != std::string::npos &&
            namesLower.find(".snapshot") == std::string::npos) {
          continue;
        }
        volume = name;
        value = freePercent = available = 0;
        continue;
      }
      const double share = static_cast<double>(avail) / static_cast<double>(total) * 100;
      const double measure = percent ? share : static_cast<double>(avail);
      if (measure >= 0 && (best < 0 || measure < best)) {
        best = measure;
        volume = name;
        available = avail;
        freePercent = RoundEven(share);
        value = percent ? RoundEven(best * 1000) : RoundEven(best);
      }
    }
    if (volume.empty()) {
      errorText = u"no disk";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

void HandleNetApp(std::string& reply, const std::string& params, TTestHostRec& host) {
  int64_t mode = 0;
  if (!LineInt(params, 1, mode)) {
    reply = "501\nWrong test mode";
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 2, rec, last, reply)) return;
  if (!ModeSwitchOn(mode, {"NetappHealth", "NetappTemp", "NetappDisks"}, reply)) return;
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    const TCheckClock clock;
    std::string text, error;
    bool ok = false;
    if (mode == 0) {
      TNetAppHealthRec values{};
      ok = NetAppHealth(rec, values, text, error);
      if (ok) {
        out = "200\n" + std::to_string(clock.Ms()) + "\n" + EscapeCRLF(text) + "\n";
        for (int32_t v : values) out += std::to_string(v) + "\n";
      }
    } else if (mode == 1) {
      int32_t t[4] = {};
      ok = NetAppEnclosureTemps(rec, t[0], t[1], t[2], t[3], error);
      if (ok) {
        out = "200\n";
        for (int32_t v : t) out += std::to_string(v) + "\n";
      }
    } else {
      TNetAppDiskCounters counters{};
      ok = NetAppRaidStatus(rec, counters, text, error);
      if (ok) {
        out = "200\n" + EscapeCRLF(text) + "\n";
        for (int32_t v : counters) out += std::to_string(v) + "\n";
      }
    }
    if (!ok) out = FailReply(error);
    return ok;
  });
}

}  // namespace orvik
