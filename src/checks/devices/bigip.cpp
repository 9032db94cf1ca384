#include "checks/devices/bigip.h"

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "checks/devices/device_common.h"
#include "checks/devices/device_readers.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kPowerCol = "1.3.6.1.4.1.3375.2.1.3.2.2.2.1.2";
const std::string kFanCol = "1.3.6.1.4.1.3375.2.1.3.2.1.2.1.2";
const std::string kDiskCol = "1.3.6.1.4.1.3375.2.1.7.7.2.1.5";
const std::string kDiskName = "1.3.6.1.4.1.3375.2.1.7.7.2.1.2";
const std::string kFailoverColour = "1.3.6.1.4.1.3375.2.1.14.3.3.0";
const std::string kSyncColour = "1.3.6.1.4.1.3375.2.1.14.1.3.0";
const std::string kSyncSummary = "1.3.6.1.4.1.3375.2.1.14.1.4.0";
const std::string kTempCols[3] = {"1.3.6.1.4.1.3375.2.1.3.2.3.2.1.2",
                                  "1.3.6.1.4.1.3375.2.1.3.6.2.1.2",
                                  "1.3.6.1.4.1.3375.2.1.3.2.4.2.1.2"};
const char* const kTempParts[3] = {"chassis", "CPU", "blade"};
const std::string kStatPrefix = "1.3.6.1.4.1.3375.2.1.1.2.";
const std::string kSysUpTime = "1.3.6.1.2.1.1.3.0";
const std::string kEngineTime = "1.3.6.1.6.3.10.2.1.3.0";
constexpr int32_t kRowLimit = 256;
constexpr int32_t kBulk = 4;

std::string StatOid(const std::string& shortName) { return kStatPrefix + shortName + ".0"; }

// Objects requested, then the terms of A and of B ("-" subtracts), by metric 1-32.
struct TStatMetric {
  const char* Objects;
  const char* A;
  const char* B;
};
const TStatMetric kMetrics[32] = {
    {"1.8 1.15", "1.8 1.15", "1.15"},
    {"1.8", "1.8", ""},
    {"1.15", "1.15", ""},
    {"9.2", "9.2", ""},
    {"10.2", "10.2", ""},
    {"1.21", "1.21", ""},
    {"1.28", "1.28", ""},
    {"1.7 1.14", "1.7 1.14", "1.14"},
    {"1.7", "1.7", ""},
    {"1.14", "1.14", ""},
    {"9.6 9.9 10.6 10.9", "9.6 9.9 10.6 10.9", ""},
    {"9.6 9.9 10.6 10.9 1.7 1.14", "9.6 9.9 10.6 10.9", "1.7 1.14"},
    {"9.6 9.9 10.6 10.9 9.27", "9.27", "9.9 9.27 10.6 10.9"},
    {"9.6 9.9 10.6 10.9 9.29", "9.29", "9.9 9.29 10.6 10.9"},
    {"1.21 1.28", "1.21 1.28", ""},
    {"1.21 1.28 1.8 1.15", "1.21 1.28", "1.8 1.15"},
    {"1.3 1.5 1.10 1.12", "1.3 1.5 1.10 1.12", ""},
    {"1.3 1.5", "1.3 1.5", "1.5"},
    {"1.10 1.12", "1.10 1.12", "1.12"},
    {"1.46", "1.46", ""},
    {"1.46 1.2 1.4 1.9 1.11", "1.46", "1.2 1.4 1.9 1.11"},
    {"4.7", "4.7", ""},
    {"4.4 4.7", "4.4", "4.7"},
    {"4.5 4.7", "4.5", "4.7"},
    {"4.6 4.7", "4.6", "4.7"},
    {"4.3 4.7", "4.3", "4.3 -4.7"},
    {"22.2 22.3", "22.2", "22.3"},
    {"23.2 23.4", "23.2", "23.4"},
    {"23.2 23.3", "23.2", "23.3"},
    {"24.2", "24.2", ""},
    {"26.2", "26.2", ""},
    {"26.3", "26.3", ""},
};

std::vector<std::string> Words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The sum of the terms; values wrap as unsigned 64-bit counters do.
int64_t SumTerms(const TDeviceGet& get, const char* terms) {
  uint64_t sum = 0;
  for (const std::string& term : Words(terms)) {
    const bool minus = term[0] == '-';
    const uint64_t v = static_cast<uint64_t>(get.Int(StatOid(minus ? term.substr(1) : term)));
    sum = minus ? sum - v : sum + v;
  }
  return static_cast<int64_t>(sum);
}

// A walk of one health column with a value filter; the caller reads its counted rows.
bool HealthWalk(const TSnmpToolRec& rec, const std::string& oid, int32_t mode,
                const std::string& filter, TSnmpWalkResult& walk, std::string& errorText) {
  return WalkDeviceColumn(rec, oid, kRowLimit, mode, filter, kBulk, walk, errorText);
}

std::string StateLine(const std::string& label, int64_t colour, const TSnmpToolRec& rec,
                      const std::string& summaryOid, std::string& errorText) {
  std::string summary;
  std::u16string error;
  std::string line = label + BigIpColourText(colour);
  if (rec.GetValue(summaryOid, summary, error)) {
    errorText.clear();
    return line + " (" + summary + ")";
  }
  errorText = WideToAnsi(error);
  return line + " (cannot retrieve summary)";
}

}  // namespace

std::string BigIpColourText(int64_t code) {
  static const char* const kColours[] = {"green", "yellow", "RED", "blue", "gray", "black"};
  return code >= 0 && code <= 5 ? kColours[code] : std::to_string(code);
}

bool BigIpHealth(const TSnmpToolRec& rec, bool yellow, bool blue, bool gray, int64_t& ms,
                 std::string& text, std::string& errorText) {
  ms = -1;
  text.clear();
  errorText.clear();
  try {
    const TCheckClock clock;
    auto add = [&](const std::string& line) { text += "\r\n" + line; };
    TSnmpWalkResult walk;
    if (!HealthWalk(rec, kPowerCol, 3, "0", walk, errorText)) return false;
    ms = clock.Ms();
    if (walk.AllRows.empty()) {
      errorText = "Cannot retrieve power supply status";
      return false;
    }
    if (walk.RowCount > 0) add("Power supply failure " + RowIndexList(walk.CountedRows));

    std::string fanError;
    const bool fansOk = HealthWalk(rec, kFanCol, 3, "0", walk, fanError);
    if (fansOk && walk.RowCount > 0) add("Fan failure " + RowIndexList(walk.CountedRows));

    if (HealthWalk(rec, kDiskCol, 0, "3", walk, errorText) && walk.RowCount > 0) {
      add("Disk failure " + RowIndexList(walk.CountedRows));
      for (const std::string& line : SnmpSplitLines(walk.CountedRows)) {
        const std::string index = WalkRowIndex(line);
        const std::string value = WalkRowValue(line);
        std::string name;
        std::u16string error;
        if (!rec.GetValue(kDiskName + "." + index, name, error)) name = index;
        const std::string word =
            value == "3" ? "missed" : value == "4" ? "failed" : " status#" + value;
        add("Disk in slot " + name + " " + word);
      }
    }

    auto colour = [&](const std::string& oid, int32_t& code) {
      std::u16string error;
      const bool ok = rec.GetInteger(oid, code, error);
      errorText = WideToAnsi(error);
      return ok;
    };
    int32_t code = 0;
    if (colour(kFailoverColour, code) &&
        (code == 2 || (code == 1 && yellow) || (code == 3 && blue) || (code == 4 && gray))) {
      add(StateLine("Failover status: ", code, rec, kBigIpFailoverSummary, errorText));
    }
    if (colour(kSyncColour, code) &&
        (code == 1 || code == 2 || (code == 3 && blue) || (code == 4 && gray))) {
      add(StateLine("Sync status: ", code, rec, kSyncSummary, errorText));
    }

    text = TrimText(text);
    // A failed fan walk is not lost behind the reads that followed it.
    if (!fansOk && errorText.empty()) errorText = fanError;
    const bool ok = !text.empty() || fansOk;
    if (!text.empty() && !errorText.empty()) text += "\r\n" + errorText;
    return ok;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool BigIpTemperatures(const TSnmpToolRec& rec, bool chassis, bool cpu, bool blade,
                       int32_t& chassisTemp, int32_t& cpuTemp, int32_t& bladeTemp,
                       std::string& errorText) {
  if (!cpu && !blade) chassis = true;
  const bool flags[3] = {chassis, cpu, blade};
  int32_t* temps[3] = {&chassisTemp, &cpuTemp, &bladeTemp};
  for (int32_t* t : temps) *t = -1;
  errorText.clear();
  bool ok = false;
  try {
    for (int part = 0; part < 3; ++part) {
      if (!flags[part] || !errorText.empty()) continue;
      TSnmpWalkResult walk;
      ok = WalkDeviceColumn(rec, kTempCols[part], kRowLimit, -1, "", kBulk, walk, errorText);
      if (ok && walk.AllRows.empty()) {
        errorText = std::string("no ") + kTempParts[part] + " temperature data";
        ok = false;
      }
      if (ok) *temps[part] = static_cast<int32_t>(RoundEven(walk.MaxValue));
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

bool BigIpStatMetric(const TSnmpToolRec& rec, int metric, TStatSample& sample,
                     std::string& errorText) {
  sample = TStatSample{};
  if (metric < 1 || metric > 32) {
    errorText = "unsupported metric";
    return false;
  }
  const TStatMetric& m = kMetrics[metric - 1];
  try {
    TDeviceGet get(rec);
    std::vector<std::string> oids = {kSysUpTime, kEngineTime};
    for (const std::string& w : Words(m.Objects)) oids.push_back(StatOid(w));
    if (!get.Send(oids, errorText)) return false;
    const int64_t upTime = get.Int(kSysUpTime);
    const uint32_t engineTime = static_cast<uint32_t>(get.Int(kEngineTime));
    for (size_t i = 2; i < oids.size(); ++i) get.Int(oids[i]);  // every object must be present
    sample.TimeBase = static_cast<int64_t>(engineTime) * 100 + upTime % 100;
    sample.A = SumTerms(get, m.A);
    sample.B = SumTerms(get, m.B);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool BigIpFailoverState(const TSnmpToolRec& rec, std::string& text, std::string& errorText) {
  std::u16string error;
  const bool ok = rec.GetValue(kFailoverColour, text, error);
  errorText = WideToAnsi(error);
  return ok;
}

bool BigIpCpuLoad(const TSnmpToolRec& rec, int index, int32_t& load, std::u16string& errorText) {
  static const char* const kCpu[4] = {"20.13", "20.21", "20.29", "20.37"};
  load = 0;
  errorText.clear();
  if (index < 0 || index > 3) {
    errorText = u"invalid parameter";
    return false;
  }
  return rec.GetInteger(StatOid(kCpu[index]), load, errorText);
}

bool BigIpMemory(const TSnmpToolRec& rec, int metric, int64_t& total, int64_t& free,
                 std::u16string& errorText) {
  static const char* const kPairs[4][2] = {
      {"20.42", "20.43"}, {"1.143", "1.144"}, {"20.48", "20.49"}, {"20.50", "20.51"}};
  total = free = 0;
  errorText.clear();
  if (metric < 0 || metric > 3) {
    errorText = u"unsupported metric";
    return false;
  }
  try {
    TDeviceGet get(rec);
    std::string error;
    const std::string first = StatOid(kPairs[metric][0]), second = StatOid(kPairs[metric][1]);
    if (!get.Send({first, second}, error)) {
      errorText = AnsiToWide(error);
      return false;
    }
    total = get.Int(first) * 1024;
    free = total - get.Int(second) * 1024;
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

std::string StatisticsReply(int64_t previous,
                            const std::function<bool(TStatSample&, std::string&)>& sample) {
  TStatSample s;
  std::string error;
  if (!sample(s, error)) return FailReply(error);
  auto values = [](const TStatSample& x) {
    return std::to_string(x.TimeBase) + "\n" + std::to_string(x.A) + "\n" + std::to_string(x.B);
  };
  const bool wrapped = s.TimeBase < previous;
  std::string reply = std::string("200\n") + (wrapped ? "2" : "1") + "\n" + values(s);
  if (wrapped) {
    // The device restarted: a second sample gives the server a fresh pair to compute from.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    if (!sample(s, error)) return FailReply(error);
    reply += "\n" + values(s);
  }
  return reply;
}

void HandleBigIP(std::string& reply, const std::string& params, TTestHostRec& host) {
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  int mode = 0, metric = 0;
  int64_t previous = 0;
  if (!LineByte(params, last + 1, mode) ||
      (mode == 2 && (!LineByte(params, last + 2, metric) || !LineInt(params, last + 3, previous)))) {
    reply = kWrongParameter;
    return;
  }
  if (!ModeSwitchOn(mode, {"BigIPHealth", "BigIPTemp", "BigIPStats"}, reply)) return;
  const bool f1 = FlagToBool(GetLineN(params, last + 2, true));
  const bool f2 = FlagToBool(GetLineN(params, last + 3, true));
  const bool f3 = FlagToBool(GetLineN(params, last + 4, true));
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    std::string text, error;
    bool ok = false;
    if (mode == 0) {
      int64_t ms = -1;
      ok = BigIpHealth(rec, f1, f2, f3, ms, text, error);
      if (ok) out = "200\n" + std::to_string(ms) + "\n" + EscapeCRLF(text);
    } else if (mode == 1) {
      int32_t t[3] = {};
      ok = BigIpTemperatures(rec, f1, f2, f3, t[0], t[1], t[2], error);
      if (ok) {
        out = "200\n" + std::to_string(t[0]) + "\n" + std::to_string(t[1]) + "\n" +
              std::to_string(t[2]);
      }
    } else if (metric == 0) {
      ok = BigIpFailoverState(rec, text, error);
      if (ok) out = "200\n" + EscapeCRLF(text);
    } else {
      out = StatisticsReply(previous, [&](TStatSample& s, std::string& e) {
        return BigIpStatMetric(rec, metric, s, e);
      });
      return out.rfind("200\n", 0) == 0;
    }
    if (!ok) out = FailReply(error);
    return ok;
  });
}

}  // namespace orvik
