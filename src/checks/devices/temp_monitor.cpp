#include "checks/devices/temp_monitor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "checks/net/target_host.h"
#include "checks/net/url_requests.h"
#include "common/text.h"
#include "core/answer_watch.h"
#include "core/request_text.h"

namespace orvik {
namespace {

constexpr uint8_t kOk = 7, kBad = 8, kBadContents = 10;

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// A number written with "." whatever the locale.
bool ReadDotNumber(std::string_view text, double& value) {
  try {
    value = DotStrToFloat(text);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

// One decimal with "." whatever the locale.
std::string OneDecimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

// Scale letter C or K to Fahrenheit, F unchanged; false for any other letter.
bool ToFahrenheit(char scale, double& v) {
  if (scale == 'C') {
    v = v * 9 / 5 + 32;
  } else if (scale == 'K') {
    v = (v - 273.15) * 9 / 5 + 32;
  } else if (scale != 'F') {
    return false;
  }
  return true;
}

// Reads "|"-separated fields in rising order with one forward scan, so that a page of many
// fields is never split up front.
class TFieldCursor {
 public:
  explicit TFieldCursor(std::string_view text) : FText(text) {}
  // Field n (from 1); empty when the text has fewer fields. n must not fall below an earlier n.
  std::string_view Get(size_t n) {
    while (FIndex < n && FPos != std::string_view::npos) {
      size_t bar = FText.find('|', FPos);
      FPos = bar == std::string_view::npos ? bar : bar + 1;
      ++FIndex;
    }
    if (FPos == std::string_view::npos || FIndex != n) return {};
    size_t bar = FText.find('|', FPos);
    return FText.substr(FPos, bar == std::string_view::npos ? bar : bar - FPos);
  }
  // The text after field n's "|" (n as for Get); empty when there is none.
  std::string_view RestAfter(size_t n) {
    Get(n + 1);
    return FPos == std::string_view::npos || FIndex != n + 1 ? std::string_view()
                                                            : FText.substr(FPos);
  }

 private:
  std::string_view FText;
  size_t FPos = 0, FIndex = 1;
};

// The pairs of a "/temp" page: name | value | name | value ...; a last value without a final
// "|" runs to the end.
struct TTempPair {
  std::string_view Name, Value;
};
template <typename F>
void WalkTempPairs(std::string_view page, F&& each) {
  size_t p = 0;
  for (;;) {
    size_t bar = page.find('|', p);
    if (bar == std::string_view::npos) return;
    std::string_view name = TrimView(page.substr(p, bar - p));
    size_t v = bar + 1;
    size_t next = page.find('|', v);
    std::string_view value =
        TrimView(next == std::string_view::npos ? page.substr(v) : page.substr(v, next - v));
    if (!each(TTempPair{name, value})) return;
    if (next == std::string_view::npos) return;
    p = next + 1;
  }
}

// Case-insensitive search of an ASCII needle.
size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(),
                        needle.end(), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                        });
  return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

// Fetches one page of the unit; true when it was read and says nothing of "not found",
// otherwise status holds the fetch's status (8 for "not found", 10 for an oversized page).
bool FetchPage(const TSensorUnit& unit, const char* path, std::string& body, uint8_t& status) {
  std::string url = "http://" + unit.Host + ":" + std::to_string(unit.Port) + path;
  body.clear();
  // No further page is asked for a request whose caller has gone.
  if (AnswerGone()) {
    status = kBad;
    return false;
  }
  uint8_t st = unit.Fetch(url, unit.Timeout, body);
  if (st != 1 && st != 7) {
    status = st;
    return false;
  }
  if (body.size() > kSensorPageLimit) {
    body.clear();
    status = kBadContents;
    return false;
  }
  if (FindNoCase(body, "not found", 0) != std::string::npos) {
    status = kBad;
    return false;
  }
  status = st;
  return true;
}

// The value of element tag (any letter case) at or after from; npos when there is none.
size_t TagValue(std::string_view page, std::string_view tag, size_t from, std::string_view& value) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = FindNoCase(page, open, from);
  if (a == std::string_view::npos) return a;
  size_t b = FindNoCase(page, close, a + open.size());
  if (b == std::string_view::npos) return b;
  value = page.substr(a + open.size(), b - a - open.size());
  return b + close.size();
}

// The text between the first two double quotes from pos.
std::string QuotedAt(std::string_view page, size_t pos) {
  size_t a = page.find('"', pos);
  if (a == std::string_view::npos) return {};
  size_t b = page.find('"', a + 1);
  if (b == std::string_view::npos) return {};
  return std::string(page.substr(a + 1, b - a - 1));
}

const char kTempAttr[] = "type=\"Temperature\"";

// The position of probe P of group G in an XML page; npos when either tag is missing.
size_t FindXmlProbe(std::string_view page, const std::string& group, const std::string& probe,
                    size_t from = 0) {
  size_t g = page.find("<Group id=\"" + group + "\"", from);
  if (g == std::string_view::npos) return g;
  return page.find("<Probe id=\"" + probe + "\"", g);
}

}  // namespace

uint8_t HttpSensorFetch(const std::string& url, int32_t timeoutMs, std::string& body) {
  TUrlFlagsRec flags;
  InitUrlFlags(flags);
  flags.Timeout = timeoutMs;
  std::string headers;
  uint32_t error = 0;
  return UrlFetch(url, flags, headers, body, error);
}

std::string SensorLowMarker(int kind) {
  if (kind == 0) return "-99.9";
  return kind >= 1 && kind <= 4 ? "-999.9" : "";
}

std::string SensorHighMarker(int kind) {
  if (kind == 0) return "255.0";
  return kind >= 1 && kind <= 4 ? "9999.9" : "";
}

uint8_t ListSensorProbes(const TSensorUnit& unit, std::vector<std::string>& list, int& kind) {
  uint8_t status = kBad;
  std::string page;
  if (kind == 5 || kind == 1) {
    if (FetchPage(unit, "/config", page, status)) {
      TFieldCursor head(page);
      std::string_view model = head.Get(3);
      status = kBad;
      if (model == "Model EM1") {
        kind = 1;
        status = kOk;
        list.clear();
        std::string_view groups = head.RestAfter(5);
        if (!groups.empty()) {
          TFieldCursor f(groups);
          std::string group;
          for (size_t b = 1;; b += 2) {
            if (b % 8 == 1) {
              group = std::string(f.Get(b + 1));
              if (!group.empty()) group += ": ";
              b += 2;
            }
            std::string_view type = f.Get(b);
            if (type.empty()) break;
            if (type == "T") {
              std::string_view name = TrimView(f.Get(b + 1));
              if (!name.empty()) list.push_back(group + std::string(name));
            }
          }
        }
      } else if (model == "Model E4" || model == "Model E16" || model == "Model E8") {
        kind = 0;
      } else if (model == "Model CM16") {
        kind = 2;
      } else if (model == "Model U16") {
        kind = 3;
      } else {
        status = kBadContents;
      }
    }
  }
  if (kind == 5 && status != kBad) return status;
  if (kind == 5 || kind == 0 || kind == 2 || kind == 3) {
    if (FetchPage(unit, "/temp", page, status)) {
      if (kind == 5) kind = 0;
      status = kOk;
      list.clear();
      WalkTempPairs(page, [&](const TTempPair& p) {
        list.emplace_back(p.Name);
        return true;
      });
    }
  }
  if (kind == 5 && status != kBad) return status;
  if (kind == 5 || kind == 4) {
    if (FetchPage(unit, "/xmlconfig", page, status)) {
      if (page.find("<Model>Senturion</Model>") == std::string::npos) return kBadContents;
      kind = 4;
      status = kOk;
      list.clear();
      std::string_view v = page;
      std::string groupId, probeId;
      size_t from = 0;
      for (;;) {
        size_t attr = v.find(kTempAttr, from);
        if (attr == std::string_view::npos) break;
        // Only the text after the previous probe counts: a group or probe tag met before it
        // belongs to that probe.
        std::string_view before = v.substr(from, attr - from);
        size_t g = before.rfind("<Group id");
        if (g != std::string_view::npos) groupId = QuotedAt(before, g);
        size_t p = before.rfind("<Probe id");
        from = attr + 1;
        if (p == std::string_view::npos) continue;
        probeId = QuotedAt(before, p);
        std::string_view name;
        size_t end = TagValue(v, "name", from, name);
        if (end == std::string_view::npos) break;
        from = end;
        std::string n(TrimView(name));
        if (!groupId.empty() && !probeId.empty() && !n.empty())
          list.push_back(groupId + ":" + probeId + ":" + n);
      }
    }
  }
  return status;
}

uint8_t ReadSensorProbe(const TSensorUnit& unit, int probe, std::string& value,
                        std::string& name, int kind) {
  uint8_t status = kBad;
  std::string page;
  if (kind == 0 || kind == 2 || kind == 3) {
    if (!FetchPage(unit, "/temp", page, status)) return status;
    if (probe < 1) return kBadContents;
    status = kOk;
    int n = 0;
    bool found = false;
    WalkTempPairs(page, [&](const TTempPair& p) {
      if (++n < probe) return true;
      name = std::string(p.Name);
      value = std::string(p.Value);
      found = true;
      return false;
    });
    if (!found) status = kBadContents;
  } else if (kind == 1) {
    if (!FetchPage(unit, "/data", page, status) || page.empty()) return status;
    status = kOk;
    if (probe < 1) return kBadContents;
    value = std::string(TFieldCursor(page).Get(static_cast<size_t>(probe) * 3 - 1));
    if (page[0] == 'F' || value == SensorLowMarker(kind) || value == SensorHighMarker(kind))
      return status;
    double v = 0;
    if (!ReadDotNumber(value, v)) return kBadContents;
    if (!ToFahrenheit(page[0], v)) status = kBadContents;
    value = OneDecimal(v);
  } else if (kind == 4) {
    std::string group = ExtractField(name, 1, ':'), id = ExtractField(name, 2, ':');
    if (!FetchPage(unit, "/xmlconfig", page, status)) return status;
    status = kBadContents;
    size_t at = FindXmlProbe(page, group, id);
    if (at == std::string::npos) return status;
    std::string_view units;
    if (TagValue(page, "Units", at, units) == std::string_view::npos || units.size() != 2)
      return status;
    char scale = units[1];
    if (!FetchPage(unit, "/xmldata", page, status)) return status;
    status = kBadContents;
    at = FindXmlProbe(page, group, id);
    if (at == std::string::npos) return status;
    std::string_view text;
    if (TagValue(page, "Value", at, text) == std::string_view::npos) return status;
    double v = 0;
    if (!ReadDotNumber(text, v)) return status;
    status = kOk;
    if (!ToFahrenheit(scale, v)) status = kBadContents;
    value = OneDecimal(v);
  }
  return status;
}

uint8_t ReadSensorRange(const TSensorUnit& unit, double& lowest, double& highest, bool& lowFlag,
                        bool& highFlag, int kind) {
  uint8_t status = kBad;
  lowFlag = highFlag = false;
  const std::string low = SensorLowMarker(kind), high = SensorHighMarker(kind);
  auto take = [&](double v) {
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  };
  std::string page;
  if (kind == 0 || kind == 2 || kind == 3) {
    if (!FetchPage(unit, "/temp", page, status)) return status;
    lowest = 400;
    highest = -400;
    status = kOk;
    WalkTempPairs(page, [&](const TTempPair& p) {
      double v = 0;
      if (p.Value == low) {
        lowFlag = true;
      } else if (p.Value == high) {
        highFlag = true;
      } else if (ReadDotNumber(p.Value, v)) {
        take(v);
      } else {
        status = kBadContents;
      }
      return true;
    });
    if (status == kOk && lowest > highest) status = kBadContents;
  } else if (kind == 1) {
    uint8_t fetched = 0;
    if (!FetchPage(unit, "/data", page, status)) return status;
    fetched = status;
    if (fetched != 1 && page.empty()) return kOk;
    status = kOk;
    lowest = 10000;
    highest = -400;
    TFieldCursor f(page);
    for (size_t n = 1; n <= 100; ++n) {
      std::string_view value = f.Get(3 * n - 1);
      if (value.empty()) break;
      double v = 0;
      if (value == low) {
        lowFlag = true;
      } else if (value == high) {
        highFlag = true;
      } else if (ReadDotNumber(value, v)) {
        take(v);
      } else {
        status = kBadContents;
      }
    }
    if (status == kOk && lowest > highest) status = kBadContents;
    if (status == kOk && !page.empty() && page[0] != 'F') {
      if (!ToFahrenheit(page[0], lowest) || !ToFahrenheit(page[0], highest)) status = kBadContents;
    }
  } else if (kind == 4) {
    std::string config;
    if (!FetchPage(unit, "/xmlconfig", config, status)) return status;
    if (!FetchPage(unit, "/xmldata", page, status)) return status;
    lowest = 400;
    highest = -400;
    status = kBadContents;
    std::string_view data = page, conf = config;
    size_t from = 0;
    bool complete = false;
    for (int i = 0; i < 1000; ++i) {
      size_t at = data.find("<Value>", from);
      if (at == std::string_view::npos) {
        complete = true;
        break;
      }
      std::string_view before = data.substr(0, at);
      size_t g = before.rfind("<Group id"), p = before.rfind("<Probe id");
      if (g == std::string_view::npos || p == std::string_view::npos) break;
      std::string group = QuotedAt(before, g), probe = QuotedAt(before, p);
      std::string_view text;
      size_t end = TagValue(data, "Value", at, text);
      if (end == std::string_view::npos) {
        complete = true;
        break;
      }
      from = end;
      size_t tag = FindXmlProbe(conf, group, probe);
      if (tag == std::string_view::npos) continue;
      std::string_view head = conf.substr(tag, 100);
      if (ExtractWord(head, 3, ' ') != kTempAttr) continue;
      std::string_view units;
      if (TagValue(head, "Units", 0, units) == std::string_view::npos || units.size() != 2) break;
      std::string_view value = TrimView(text);
      double v = 0;
      if (value == low) {
        lowFlag = true;
      } else if (value == high) {
        highFlag = true;
      } else {
        if (!ReadDotNumber(value, v) || !ToFahrenheit(units[1], v)) break;
        take(v);
      }
    }
    if (complete && lowest <= highest) status = kOk;
  }
  return status;
}

namespace {

bool LineInt(const std::string& params, int n, int32_t& value) {
  return StrToIntStrict(GetLineN(params, n, true), value);
}

}  // namespace

void HandleTempMonWith(std::string& reply, const std::string& params, TTestHostRec& host,
                       const TSensorFetch& fetch) {
  if (!TestFlagOn("TempMon")) {
    reply = "600\noperation is not allowed";
    return;
  }
  TSensorUnit unit;
  unit.Host = GetLineN(params, 1, true);
  unit.Fetch = fetch;
  int32_t probe = 0, kind = 0;
  if (!LineInt(params, 2, unit.Port) || !LineInt(params, 3, unit.Timeout) ||
      !LineInt(params, 4, probe) || !LineInt(params, 5, kind)) {
    reply = "501\nWrong parameter";
    return;
  }
  kind &= 0xFF;
  std::string name = UnescapeCRLF(GetLineN(params, 6, true));
  double low = 0, high = 0;
  bool lowFlag = false, highFlag = false;
  uint8_t status = 0;
  if (probe == 0) {
    status = ReadSensorRange(unit, low, high, lowFlag, highFlag, kind);
  } else {
    std::string value;
    status = ReadSensorProbe(unit, probe, value, name, kind);
    if (status == kOk) {
      lowFlag = value == SensorLowMarker(kind);
      highFlag = value == SensorHighMarker(kind);
      if (!ReadDotNumber(value, low)) {
        status = kBadContents;
        low = 0;
      }
      high = low;
    }
  }
  reply = "200\n" + std::to_string(status) + "\n" + FloatToDotStr(low) + "\n" +
          FloatToDotStr(high) + "\n" + name + "\n" + BoolToFlag(lowFlag) + "\n" +
          BoolToFlag(highFlag);
  host.Fhost = unit.Host;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = status == 1 || status == 7 || status == 8 || status == 10;
}

void HandleGetTempProbesWith(std::string& reply, const std::string& params,
                             const TSensorFetch& fetch) {
  if (!TestFlagOn("TempMon")) {
    reply = "600\noperation is not allowed";
    return;
  }
  TSensorUnit unit;
  unit.Host = GetLineN(params, 1, true);
  unit.Fetch = fetch;
  int32_t kind = 0;
  if (!LineInt(params, 2, unit.Port) || !LineInt(params, 3, unit.Timeout) ||
      !LineInt(params, 4, kind)) {
    reply = "501\nWrong parameter";
    return;
  }
  // The model kind is one byte, as in the test request.
  kind &= 0xFF;
  std::vector<std::string> list;
  int k = kind;
  uint8_t status = ListSensorProbes(unit, list, k);
  std::string text;
  for (const auto& item : list) text += item + "\r\n";
  reply = "200\n" + std::to_string(status) + "\n" + EscapeCRLF(text) + "\n" + std::to_string(k);
}

void HandleTempMon(std::string& reply, const std::string& params, TTestHostRec& host) {
  HandleTempMonWith(reply, params, host, HttpSensorFetch);
}

void HandleGetTempProbes(std::string& reply, const std::string& params) {
  HandleGetTempProbesWith(reply, params, HttpSensorFetch);
}

}  // namespace orvik
