#include "checks/devices/netscaler.h"

#include <algorithm>
#include <vector>

#include "checks/devices/device_common.h"
#include "checks/devices/device_readers.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kPrefix = "1.3.6.1.4.1.5951.4.1.1.";
const std::string kNameCol = kPrefix + "41.7.1.1";
const std::string kValueCol = kPrefix + "41.7.1.2";
const std::string kCpuUse = kPrefix + "41.1.0";
const std::string kChipUse = kPrefix + "47.365.0";
const std::string kMemSize = kPrefix + "41.4.0";
const std::string kMemUse = kPrefix + "41.2.0";
const std::string kSysUpTime = "1.3.6.1.2.1.1.3.0";
constexpr int32_t kRowLimit = 256;

// Objects A and B of metrics 0-17 (empty B: 0).
const char* const kMetrics[18][2] = {
    {"46.2", "46.1"},    {"46.2", ""},      {"46.1", ""},       {"47.296", ""},
    {"46.19", "46.17"},  {"46.19", ""},     {"46.17", ""},      {"47.204", ""},
    {"47.204", "46.19"}, {"47.210", "47.211"}, {"47.327", ""},  {"43.30", "43.29"},
    {"48.67", ""},       {"48.61", "48.67"}, {"50.6", ""},      {"49.47", "49.47"},
    {"49.2", ""},        {"53.1.1", ""},
};

struct TTempEntry {
  std::string Oid;
  int Kind;
};

}  // namespace

int NetscalerTempKinds(const std::string& name) {
  int kinds = 0;
  if (name.find("InternalTemperature") != std::string::npos) kinds |= 1;
  if (name.find("CPU") != std::string::npos && name.find("Temperature") != std::string::npos) {
    kinds |= 2;
  }
  if (name.find("AuxiliaryTemperature") != std::string::npos) kinds |= 4;
  return kinds;
}

bool NetscalerTemperature(const TSnmpToolRec& rec, bool internal, bool cpu, bool aux,
                          int32_t& internalTemp, int32_t& cpuTemp, int32_t& auxTemp,
                          std::string& errorText) {
  internalTemp = cpuTemp = auxTemp = 0;
  errorText.clear();
  if (!internal && !cpu && !aux) internal = true;
  const bool flags[3] = {internal, cpu, aux};
  int32_t* temps[3] = {&internalTemp, &cpuTemp, &auxTemp};
  bool ok = false;
  try {
    TSnmpWalkResult walk;
    if (!WalkDeviceColumn(rec, kNameCol, kRowLimit, 5, "Temperature", 8, walk, errorText)) {
      // the walk's error stands
    } else if (walk.RowCount == 0) {
      errorText = "no temperature data";
    } else {
      std::vector<TTempEntry> entries;
      for (const std::string& line : SnmpSplitLines(walk.CountedRows)) {
        std::string suffix = WalkRowOid(line);
        if (suffix.compare(0, kNameCol.size(), kNameCol) == 0) suffix.erase(0, kNameCol.size());
        const int kinds = NetscalerTempKinds(WalkRowValue(line));
        for (int k = 0; k < 3; ++k) {
          if (flags[k] && (kinds & (1 << k))) entries.push_back({kValueCol + suffix, k});
        }
      }
      if (entries.empty()) {
        errorText = "no temperature data";
      } else {
        ok = true;
        TDeviceGet get(rec);
        for (size_t from = 0; ok && from < entries.size();
             from += kNetscalerBindingsPerRequest) {
          const size_t to = std::min(entries.size(), from + kNetscalerBindingsPerRequest);
          std::vector<std::string> oids;
          for (size_t i = from; i < to; ++i) oids.push_back(entries[i].Oid);
          if (!get.Send(oids, errorText)) {
            ok = false;
            break;
          }
          for (size_t i = from; i < to; ++i) {
            std::string value;
            if (!get.Find(entries[i].Oid, value)) continue;
            int32_t t = 0;
            if (!StrToIntStrict(value, t)) {
              throw EDeviceError("'" + value + "' is not a valid integer value");
            }
            int32_t& best = *temps[entries[i].Kind];
            if (t > best) best = t;
          }
        }
        static const char* const kMissing[3] = {"no internal temperature sensors",
                                                "no CPU temperature sensors",
                                                "no aux temperature sensors"};
        for (int k = 0; ok && k < 3; ++k) {
          if (flags[k] && errorText.empty() && *temps[k] == 0) errorText = kMissing[k];
        }
        ok = ok && errorText.empty();
      }
    }
  } catch (const std::exception& e) {
    errorText = e.what();
    ok = false;
  }
  if (!ok && errorText.find("No such object") != std::string::npos) {
    errorText = "no temperature data";
  }
  return ok;
}

bool NetscalerStatMetric(const TSnmpToolRec& rec, int metric, TStatSample& sample,
                         std::string& errorText) {
  sample = TStatSample{};
  if (metric < 0 || metric > 17) {
    errorText = "unsupported metric";
    return false;
  }
  try {
    const std::string a = kPrefix + kMetrics[metric][0] + ".0";
    const std::string b =
        kMetrics[metric][1][0] != '\0' ? kPrefix + kMetrics[metric][1] + ".0" : std::string();
    std::vector<std::string> oids = {kSysUpTime, a};
    if (!b.empty()) oids.push_back(b);
    TDeviceGet get(rec);
    if (!get.Send(oids, errorText)) return false;
    sample.TimeBase = static_cast<uint32_t>(get.Int(kSysUpTime));
    sample.A = get.Int(a);
    sample.B = b.empty() ? 0 : get.Int(b);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool NetscalerCpuLoad(const TSnmpToolRec& rec, bool chip, int32_t& load,
                      std::u16string& errorText) {
  load = 0;
  errorText.clear();
  if (!chip) return rec.GetInteger(kCpuUse, load, errorText);
  int64_t v = 0;
  if (!rec.GetInt64(kChipUse, v, errorText)) return false;
  if (v == 4294967295LL) {
    errorText = u"N3 chip not installed";
    return false;
  }
  load = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

bool NetscalerMemory(const TSnmpToolRec& rec, int64_t& total, int64_t& free,
                     std::u16string& errorText) {
  total = free = 0;
  errorText.clear();
  try {
    TDeviceGet get(rec);
    std::string error;
    if (!get.Send({kMemSize, kMemUse}, error)) {
      errorText = AnsiToWide(error);
      return false;
    }
    total = get.Int(kMemSize) * 1048576;
    const int64_t used = get.Int(kMemUse);
    const __int128 scaled = static_cast<__int128>(total) * (100 - used);
    __int128 q = scaled / 100;
    const __int128 r = scaled % 100;
    // Nearest whole number, halves to even (remainder has the sign of the dividend).
    if (r > 50 || (r == 50 && (q & 1))) ++q;
    if (r < -50 || (r == -50 && (q & 1))) --q;
    free = static_cast<int64_t>(q);
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

void HandleNScaler(std::string& reply, const std::string& params, TTestHostRec& host) {
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  int mode = 0, metric = 0;
  int64_t previous = 0;
  if (!LineByte(params, last + 1, mode) ||
      (mode == 1 && (!LineByte(params, last + 2, metric) || !LineInt(params, last + 3, previous)))) {
    reply = kWrongParameter;
    return;
  }
  if (!ModeSwitchOn(mode, {"NScalTemp", "NScalStats"}, reply)) return;
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    if (mode == 1) {
      out = StatisticsReply(previous, [&](TStatSample& s, std::string& e) {
        return NetscalerStatMetric(rec, metric, s, e);
      });
      return out.rfind("200\n", 0) == 0;
    }
    int32_t t[3] = {};
    std::string error;
    const bool ok = NetscalerTemperature(
        rec, FlagToBool(GetLineN(params, last + 2, true)),
        FlagToBool(GetLineN(params, last + 3, true)), FlagToBool(GetLineN(params, last + 4, true)),
        t[0], t[1], t[2], error);
    out = ok ? "200\n" + std::to_string(t[0]) + "\n" + std::to_string(t[1]) + "\n" +
                   std::to_string(t[2])
             : FailReply(error);
    return ok;
  });
}

}  // namespace orvik
