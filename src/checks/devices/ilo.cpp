#include "checks/devices/ilo.h"

#include <cmath>
#include <exception>
#include <limits>

#include "checks/net/net_util.h"
#include "common/url_text.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/settings.h"

namespace orvik {
namespace {

constexpr char kCrLf[] = "\r\n";

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A whole decimal integer; the marker when the text is not one.
int32_t IntOr(const std::string& text, int32_t marker) {
  int32_t v = 0;
  return StrToIntStrict(text, v) ? v : marker;
}

// The first token of the second "="-separated field of at most 255 characters from the
// attribute's name: the text of  NAME = "value"  or  NAME='value'.
std::string AttributeToken(std::string_view text, std::string_view attribute) {
  size_t at = text.find(attribute);
  if (at == std::string_view::npos) return {};
  return FirstToken(TrimText(ExtractField(text.substr(at, 255), 2, '=')));
}

const char* const kModeCommands[] = {
    "<SERVER_INFO MODE=\"read\"> <GET_EMBEDDED_HEALTH> <GET_ALL_HEALTH_STATUS/> "
    "</GET_EMBEDDED_HEALTH></SERVER_INFO>  </LOGIN></RIBCL>",
    "<SERVER_INFO MODE=\"read\"> <GET_EMBEDDED_HEALTH> <GET_ALL_TEMPERATURES/> "
    "<GET_ALL_HEALTH_STATUS/> </GET_EMBEDDED_HEALTH></SERVER_INFO> </LOGIN></RIBCL>",
    "<SERVER_INFO MODE=\"read\"> <GET_EMBEDDED_HEALTH> <GET_ALL_FANS/> "
    "<GET_ALL_HEALTH_STATUS/> </GET_EMBEDDED_HEALTH></SERVER_INFO> </LOGIN></RIBCL>",
    "<SERVER_INFO MODE=\"read\"> <GET_EMBEDDED_HEALTH> <GET_ALL_POWER_SUPPLIES/> "
    "<GET_ALL_HEALTH_STATUS/> </GET_EMBEDDED_HEALTH></SERVER_INFO> </LOGIN></RIBCL>",
    "<SERVER_INFO MODE=\"read\"> <GET_EMBEDDED_HEALTH> <GET_ALL_STORAGE/> "
    "<GET_ALL_HEALTH_STATUS/> </GET_EMBEDDED_HEALTH></SERVER_INFO> </LOGIN></RIBCL>",
};

// What a check reports when the reply holds neither its section nor a controller message.
const char* const kNoDataTexts[] = {
    "Cannot get server status data", "Cannot get temperature sensors data",
    "Cannot get fan sensors data",   "Cannot get power supply data",
    "Cannot get storage data",
};

// The error of a reply without the expected section: the controller's messages, else the
// mode's "no data" text.
std::string MissingSectionError(std::string_view body, int mode) {
  std::string messages;
  if (IloResponseError(body, messages)) return messages;
  return kNoDataTexts[mode];
}

// Posts the mode's request. False with error set when the transport failed; a reply above
// the size limit comes back empty, so that the check finds no data in it.
bool IloFetch(const TIloTarget& target, int mode, std::string& body, std::string& error) {
  // The login goes into the URL's authority only as a plain host and port.
  if (!ValidHostText(target.Host)) {
    error = kInvalidHostText;
    return false;
  }
  TUrlFlagsRec flags;
  IloUrlFlags(IloRequestBody(mode, target.User, target.Password), target.Timeout, flags);
  std::string headers, refusal;
  flags.TrustRefusal = &refusal;
  uint32_t code = 0;
  uint8_t status = UrlFetch("https://" + target.Host + "/ribcl", flags, headers, body, code);
  if (status != 1) {
    error = !refusal.empty()  ? refusal
            : headers.empty() ? WinInetErrorText(code)
                              : headers.substr(0, headers.find('\r'));
    return false;
  }
  if (body.size() > kIloReplyLimit) {
    body.clear();
    body.shrink_to_fit();
  }
  return true;
}

// Runs a check: fetch, then scan; any exception becomes the error.
template <typename Scan>
bool RunCheck(const TIloTarget& target, int mode, std::string& error, Scan&& scan) {
  try {
    std::string body;
    if (!IloFetch(target, mode, body, error)) return false;
    return scan(std::string_view(body));
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// A non-negative decimal number with "." as the separator: its integer value when it has no
// fraction. False for anything else.
bool ReadCapacityNumber(std::string_view word, bool& whole, uint64_t& integer, double& value) {
  if (word.empty()) return false;
  size_t dot = word.find('.');
  if (dot != word.rfind('.')) return false;
  bool digits = false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (i == dot) continue;
    if (word[i] < '0' || word[i] > '9') return false;
    digits = true;
  }
  if (!digits) return false;
  whole = dot == std::string_view::npos;
  integer = 0;
  value = 0;
  double scale = 1;
  for (size_t i = 0; i < word.size(); ++i) {
    if (i == dot) continue;
    unsigned d = static_cast<unsigned>(word[i] - '0');
    if (whole) {
      if (integer > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
      integer = integer * 10 + d;
    } else if (i < dot) {
      value = value * 10 + d;
    } else {
      scale /= 10;
      value += d * scale;
    }
  }
  return true;
}

}  // namespace

int IloStatusSeverity(std::string_view status) {
  const std::string s = LocaleLower(status);
  static const char* const kHealthy[] = {
      "ok",  "fully redundant", "redundant",  "not applicable", "not encrypted",
      "n/a", "not installed",   "not present"};
  for (const char* w : kHealthy) {
    if (s == w) return 0;
  }
  const std::string first = ExtractWord(s, 1, ' ');
  if (first == "good," || first == "good") return 0;
  if (s == "degraded (rebuilding)" || s == "degraded (recovering)") return 2;
  if (s == "link down") return 3;
  if (s == "degraded" || s == "mismatched" || s == "smart error") return 4;
  if (s == "failed") return 5;
  return 1;
}

std::string IloRequestBody(int mode, std::string_view user, std::string_view password) {
  return "<RIBCL VERSION=\"2.21\"><LOGIN USER_LOGIN=\"" + XmlEscape(user) + "\" PASSWORD=\"" +
         XmlEscape(password) + "\">" + kModeCommands[mode];
}

void IloUrlFlags(const std::string& body, int32_t timeoutMs, TUrlFlagsRec& flags) {
  TUrlFlagsRec defaults;
  InitUrlFlags(defaults);
  flags = TUrlFlagsRec{};
  flags.Timeout = timeoutMs;
  // Controllers ship self-signed certificates for their own address: any certificate is
  // accepted, but the login in the body goes only to the one pinned at the first contact.
  flags.IGNORE_CA_INVALID = flags.IGNORE_CERT_CN_INVALID = flags.IGNORE_CERT_DATE_INVALID = true;
  flags.CredentialsInBody = true;
  flags.URL_FLAG_SECURE = true;
  flags.AgentName = defaults.AgentName;
  flags.PostMethod = true;
  flags.PostData = body;
  flags.ssl_Protocols = static_cast<uint32_t>(AgentSettings()->sslProto_HPiLO);
}

int64_t ParseCapacityText(std::string_view text) {
  const std::string number = ExtractWord(text, 1, ' ');
  const std::string unit = ExtractWord(text, 2, ' ');
  int shift = -1;
  if (unit == "MiB" || unit == "MB") shift = 0;
  if (unit == "GiB" || unit == "GB") shift = 10;
  if (unit == "TiB" || unit == "TB") shift = 20;
  if (unit == "PiB" || unit == "PB") shift = 30;
  if (unit == "EiB" || unit == "EB") shift = 40;
  bool whole = false;
  uint64_t integer = 0;
  double value = 0;
  if (shift < 0 || !ReadCapacityNumber(number, whole, integer, value)) return 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (whole) return integer > (kMax >> shift) ? 0 : static_cast<int64_t>(integer << shift);
  double mib = std::nearbyint(std::ldexp(value, shift));
  return mib >= 9.2e18 ? 0 : static_cast<int64_t>(mib);
}

// ---- Tag scanner

namespace {

// The next "<name>" ... "</name>" block from pos: its inner text, pos past its closing tag.
// False, with pos at the end, when no complete block remains.
bool FindBlock(std::string_view text, size_t& pos, std::string_view name, std::string_view& inner) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  size_t a = pos <= text.size() ? text.find(open, pos) : std::string_view::npos;
  size_t b = a == std::string_view::npos ? a : text.find(close, a + open.size());
  if (b == std::string_view::npos) {
    pos = text.size();
    inner = {};
    return false;
  }
  pos = b + close.size();
  inner = text.substr(a + open.size(), b - a - open.size());
  return true;
}

}  // namespace

bool IloSection(std::string_view text, std::string_view name, std::string_view& inner) {
  size_t pos = 0;
  return FindBlock(text, pos, name, inner);
}

std::string_view IloNextBlock(std::string_view text, size_t& pos, std::string_view name) {
  std::string_view inner;
  FindBlock(text, pos, name, inner);
  return inner;
}

namespace {

// The named section of a reply; false with the error text of the mode when it is missing.
bool NeedSection(std::string_view body, std::string_view name, int mode, std::string_view& section,
                 std::string& error) {
  if (IloSection(body, name, section)) return true;
  error = MissingSectionError(body, mode);
  return false;
}

std::string_view NextElement(std::string_view text, size_t& pos, bool anyClose) {
  size_t a = pos <= text.size() ? text.find('<', pos) : std::string_view::npos;
  size_t end = a == std::string_view::npos ? a : text.find(anyClose ? ">" : "/>", a + 1);
  if (end == std::string_view::npos) {
    pos = text.size();
    return {};
  }
  size_t stop = end;  // where the element's text ends: before "/>" or ">"
  if (anyClose && end > a + 1 && text[end - 1] == '/') --stop;
  pos = end + (anyClose ? 1 : 2);
  return text.substr(a + 1, stop - a - 1);
}

}  // namespace

std::string_view IloNextElement(std::string_view text, size_t& pos) {
  return NextElement(text, pos, false);
}

std::string_view IloNextTag(std::string_view text, size_t& pos) {
  return NextElement(text, pos, true);
}

TIloElement IloParseElement(std::string_view element) {
  TIloElement e;
  if (!element.empty() && element.front() == '<') element.remove_prefix(1);
  e.Name = std::string(element.substr(0, element.find(' ')));
  e.Value = AttributeToken(element, "VALUE");
  e.Tail = AfterLastChar(element, ' ');
  if (!e.Tail.empty() && e.Tail.back() == '>') e.Tail.pop_back();
  if (!e.Tail.empty() && e.Tail.back() == '/') e.Tail.pop_back();
  return e;
}

bool IloResponseError(std::string_view body, std::string& message) {
  message.clear();
  size_t pos = 0;
  while (pos < body.size()) {
    std::string_view tag = IloNextTag(body, pos);
    if (tag.substr(0, 8) != "RESPONSE") continue;
    std::string text = AttributeToken(tag, "MESSAGE");
    if (!text.empty() && text != "No error") message += text + kCrLf;
  }
  message = TrimText(message);
  return !message.empty();
}

std::string FormatIloTemp(const std::string& status, int32_t reading, const std::string& unit,
                          int32_t limit, const std::string& label, const std::string& location) {
  std::string line = status + ": " + std::to_string(reading) + unit;
  if (limit != kIloNoTemp) line += " (limit:" + std::to_string(limit) + ")";
  return line + " on " + label + " (" + location + ")";
}

std::string FormatIloFan(const std::string& status, const std::string& label,
                         const std::string& zone, int32_t speed, const std::string& unit) {
  std::string line = label + " (" + zone + "), speed " + std::to_string(speed) + unit;
  return status == "OK" ? line : status + ": " + line;
}

// ---- Scans

bool IloHealthScan(std::string_view body, bool ignoreLinkDown, std::string& all, std::string& worst,
                   std::string& error) {
  all.clear();
  worst.clear();
  std::string_view section;
  if (!NeedSection(body, "HEALTH_AT_A_GLANCE", 0, section, error)) return false;
  int worstSeverity = 0;
  size_t pos = 0;
  while (pos < section.size()) {
    std::string_view element = IloNextElement(section, pos);
    if (element.empty()) continue;
    std::string value = LastToken(element, ' ');
    std::string name = ExtractWord(element, 1, ' ');
    if (value.empty() || value == name) continue;
    std::string item = name + ": " + value;
    all += item + kCrLf;
    int severity = IloStatusSeverity(value);
    if (severity == 0 || (severity == 3 && ignoreLinkDown)) continue;
    if (severity > worstSeverity) {
      worstSeverity = severity;
      worst = item;
    } else if (severity == worstSeverity) {
      worst += ", " + item;
    }
  }
  if (all.empty()) {
    error = "Unknown data format";
    return false;
  }
  all = TrimText(all);
  for (char& c : all) {
    if (c == '_') c = ' ';
  }
  return true;
}

namespace {

// The output texts trimmed; a non-empty error makes the check fail.
bool Finish(std::string& a, std::string& b, const std::string& error) {
  a = TrimText(a);
  b = TrimText(b);
  return error.empty();
}

// Calls visit with each parsed element of a block.
template <typename TVisit>
void ForEachElement(std::string_view block, TVisit&& visit) {
  size_t at = 0;
  while (at < block.size()) {
    std::string_view element = IloNextElement(block, at);
    if (element.empty()) continue;
    visit(IloParseElement(element));
  }
}

// A sensor with a bad status: the lines of the sensors at the worst severity seen are kept,
// with the highest reading among them.
void NoteProblem(int severity, const std::string& line, int32_t reading, int& worstSeverity,
                 std::string& problems, int32_t& worstReading) {
  if (severity > worstSeverity) {
    worstSeverity = severity;
    problems = line;
    worstReading = reading;
  } else if (severity == worstSeverity) {
    problems += kCrLf + line;
    worstReading = std::max(worstReading, reading);
  }
}

}  // namespace

bool IloTemperaturesScan(std::string_view body, const std::string& filterText, int32_t& reading,
                         std::string& selected, std::string& problems, std::string& error) {
  selected.clear();
  problems.clear();
  error.clear();
  reading = kIloNoTemp;
  std::string_view section;
  if (!NeedSection(body, "TEMPERATURE", 1, section, error)) return false;
  const std::string filter = LocaleLower(filterText);
  int worstSeverity = 0;
  int32_t worstReading = kIloNoTemp, bestReading = kIloNoTemp;
  double bestRatio = 0;
  bool ratioMode = false;
  int count = 0;
  size_t pos = 0;
  while (pos < section.size()) {
    std::string_view block;
    if (!FindBlock(section, pos, "TEMP", block)) break;
    std::string label, location, status, unit;
    int32_t current = kIloNoTemp, limit = kIloNoTemp;
    ForEachElement(block, [&](const TIloElement& e) {
      if (e.Name == "LABEL") {
        label = e.Value;
      } else if (e.Name == "LOCATION") {
        location = e.Value;
      } else if (e.Name == "STATUS") {
        status = e.Value;
      } else if (e.Name == "CRITICAL") {
        limit = IntOr(e.Value, kIloNoTemp);
      } else if (e.Name == "CURRENTREADING") {
        current = IntOr(e.Value, kIloNoTemp);
        if (e.Tail == "UNIT=\"Celsius\"") unit = "C";
        if (e.Tail == "UNIT=\"Fahrenheit\"") unit = "F";
      }
    });
    const int severity = IloStatusSeverity(status);
    if (current == kIloNoTemp) {
      if (severity == 0) continue;
      error = "Invalid temperarure value. Sensor \"" + label + "\" Status: " + status;
      break;
    }
    const std::string line = FormatIloTemp(status, current, unit, limit, label, location);
    if (severity > 0) {
      selected.clear();
      NoteProblem(severity, line, current, worstSeverity, problems, worstReading);
    }
    if (worstSeverity == 0) {
      if (!filter.empty()) {
        bool match =
            Contains(LocaleLower(label), filter) || Contains(LocaleLower(location), filter);
        if (match && current > bestReading) {
          bestReading = current;
          selected = line;
        }
      } else if (limit != kIloNoTemp) {
        ratioMode = true;
        double ratio =
            limit > 0 ? double(current) / limit : double(current + 275) / double(limit + 275);
        if (ratio > bestRatio) {
          bestRatio = ratio;
          bestReading = current;
          selected = line;
        }
      } else if (!ratioMode && current > bestReading) {
        bestReading = current;
        selected = line;
      }
    }
    ++count;
  }
  if (error.empty()) {
    if (count == 0) {
      error = "No temperature sensors data";
    } else {
      reading = worstSeverity > 0 ? worstReading : bestReading;
      if (reading == kIloNoTemp)
        error = filter.empty() ? "No valid data" : filter + " sensor not found";
    }
  }
  return Finish(selected, problems, error);
}

bool IloFansScan(std::string_view body, const std::string& filterText, int32_t& speed,
                 std::string& selected, std::string& problems, std::string& error) {
  selected.clear();
  problems.clear();
  error.clear();
  speed = kIloNoReading;
  std::string_view section;
  if (!NeedSection(body, "FANS", 2, section, error)) return false;
  const std::string filter = LocaleLower(filterText);
  int worstSeverity = 0, count = 0;
  size_t pos = 0;
  while (pos < section.size()) {
    std::string_view block;
    if (!FindBlock(section, pos, "FAN", block)) break;
    std::string label, zone, status, unit;
    int32_t current = kIloNoReading;
    ForEachElement(block, [&](const TIloElement& e) {
      if (e.Name == "LABEL") {
        label = e.Value;
      } else if (e.Name == "ZONE") {
        zone = e.Value;
      } else if (e.Name == "STATUS") {
        status = e.Value;
      } else if (e.Name == "SPEED") {
        current = IntOr(e.Value, kIloNoReading);
        unit = e.Tail == "UNIT=\"Percentage\"" ? "%" : "";
      }
    });
    const int severity = IloStatusSeverity(status);
    if (current == kIloNoReading && severity > 0) current = 0;
    if (current == kIloNoReading) continue;
    const std::string line = FormatIloFan(status, label, zone, current, unit);
    if (severity > 0) {
      selected.clear();
      NoteProblem(severity, line, current, worstSeverity, problems, speed);
    }
    if (worstSeverity == 0) {
      bool skip = !filter.empty() && !Contains(LocaleLower(label), filter) &&
                  !Contains(LocaleLower(zone), filter);
      if (!skip && current > speed) {
        speed = current;
        selected = line;
      }
    }
    ++count;
  }
  if (count == 0) {
    speed = 0;
    error = "No fan sensors data";
  } else if (speed == kIloNoReading) {
    error = filter.empty() ? "No valid data" : filter + " sensor not found";
  }
  return Finish(selected, problems, error);
}

bool IloPowerScan(std::string_view body, const std::string& metricName, bool& redundant,
                  int32_t& reading, std::string& summary, std::string& problems,
                  std::string& error) {
  redundant = false;
  reading = kIloNoReading;
  summary.clear();
  problems.clear();
  error.clear();
  std::string_view section;
  if (!NeedSection(body, "POWER_SUPPLIES", 3, section, error)) return false;
  const std::string metric = metricName.empty() ? "PRESENT_POWER_READING" : metricName;
  size_t pos = 0;
  std::string_view head;
  if (!FindBlock(section, pos, "POWER_SUPPLY_SUMMARY", head)) {
    error = "No power supply info";
    return false;
  }
  int32_t present = kIloNoReading, average = kIloNoReading, maximum = kIloNoReading;
  std::string unit, redundancy, efficiency;
  ForEachElement(head, [&](const TIloElement& e) {
    const int32_t n = IntOr(ExtractWord(e.Value, 1, ' '), kIloNoReading);
    if (e.Name == metric) {
      reading = n;
      unit = ExtractWord(e.Value, 2, ' ');
    }
    if (e.Name == "PRESENT_POWER_READING") present = n;
    if (e.Name == "AVERAGE_POWER_READING") average = n;
    if (e.Name == "MAXIMUM_POWER_READING") maximum = n;
    if (e.Name == "POWER_SYSTEM_REDUNDANCY") {
      redundancy = e.Value;
      redundant = e.Value == "Redundant";
    }
    if (e.Name == "HIGH_EFFICIENCY_MODE") efficiency = e.Value;
  });
  summary = std::to_string(present) + " " + unit + ", ";
  if (average != kIloNoReading) summary += std::to_string(average) + " average, ";
  if (maximum != kIloNoReading) summary += std::to_string(maximum) + " max, ";
  if (!redundancy.empty()) summary += redundancy + ", ";
  summary += efficiency;
  if (summary.size() >= 2 && summary.compare(summary.size() - 2, 2, ", ") == 0) {
    summary.resize(summary.size() - 2);
  }
  int count = 0;
  while (pos < section.size()) {
    std::string_view block;
    if (!FindBlock(section, pos, "SUPPLY", block)) break;
    std::string label, status;
    ForEachElement(block, [&](const TIloElement& e) {
      if (e.Name == "LABEL") label = e.Value;
      if (e.Name == "STATUS") status = e.Value;
    });
    if (IloStatusSeverity(status) > 0) problems += kCrLf + label + " " + status;
    ++count;
  }
  if (count == 0) error = "No power supply data";
  return Finish(summary, problems, error);
}

bool IloStorageScan(std::string_view body, int64_t& logicalMiB, int64_t& physicalMiB,
                    std::string& problems, std::string& error) {
  logicalMiB = physicalMiB = 0;
  problems.clear();
  error.clear();
  std::string_view section;
  if (!IloSection(body, "STORAGE", section) && !NeedSection(body, "DRIVES", 4, section, error))
    return false;
  enum { kNone, kLogical, kPhysical } kind = kNone;
  std::string label, previous;
  int count = 0;
  size_t pos = 0;
  while (pos < section.size()) {
    std::string_view tag = IloNextTag(section, pos);
    if (tag.empty()) continue;
    TIloElement e = IloParseElement(tag);
    if (e.Name == "LOGICAL_DRIVE") kind = kLogical;
    if (e.Name == "PHYSICAL_DRIVE") kind = kPhysical;
    if (e.Name == "CAPACITY") {
      if (kind == kLogical) logicalMiB += ParseCapacityText(e.Value);
      if (kind == kPhysical) physicalMiB += ParseCapacityText(e.Value);
    }
    if (e.Name == "LABEL") label = previous + " \"" + e.Value + "\" ";
    if (e.Name == "STATUS" && e.Value != "Discovery Complete") {
      ++count;
      if (IloStatusSeverity(e.Value) > 0) problems += kCrLf + label + e.Value;
    }
    previous = e.Name;
  }
  if (count == 0) error = "No storage status data";
  std::string unused;
  return Finish(problems, unused, error);
}

// ---- Checks against a controller

bool IloHealth(const TIloTarget& target, bool ignoreLinkDown, std::string& all, std::string& worst,
               std::string& error) {
  return RunCheck(target, 0, error, [&](std::string_view body) {
    return IloHealthScan(body, ignoreLinkDown, all, worst, error);
  });
}

bool IloTemperatures(const TIloTarget& target, const std::string& filter, int32_t& reading,
                     std::string& selected, std::string& problems, std::string& error) {
  return RunCheck(target, 1, error, [&](std::string_view body) {
    return IloTemperaturesScan(body, filter, reading, selected, problems, error);
  });
}

bool IloFans(const TIloTarget& target, const std::string& filter, int32_t& speed,
             std::string& selected, std::string& problems, std::string& error) {
  return RunCheck(target, 2, error, [&](std::string_view body) {
    return IloFansScan(body, filter, speed, selected, problems, error);
  });
}

bool IloPower(const TIloTarget& target, const std::string& metric, bool& redundant,
              int32_t& reading, std::string& summary, std::string& problems, std::string& error) {
  return RunCheck(target, 3, error, [&](std::string_view body) {
    return IloPowerScan(body, metric, redundant, reading, summary, problems, error);
  });
}

bool IloStorage(const TIloTarget& target, int64_t& logicalMiB, int64_t& physicalMiB,
                std::string& problems, std::string& error) {
  return RunCheck(target, 4, error, [&](std::string_view body) {
    return IloStorageScan(body, logicalMiB, physicalMiB, problems, error);
  });
}

// ---- Handler

void HandleILO(std::string& reply, const std::string& params, TTestHostRec& /*host*/) {
  int32_t mode = 0;
  if (!StrToIntStrict(GetLineN(params, 1, true), mode)) {
    reply = "501\nWrong test mode";
    return;
  }
  TIloTarget target;
  std::string option;
  try {
    target.Host = GetLineN(params, 2, true);
    target.User = GetLineN(params, 3, true);
    target.Password = GetLineN(params, 4, true);
    target.Timeout = IntOr(GetLineN(params, 5, true), 5000);
    option = GetLineN(params, 6, true);
  } catch (const std::exception&) {
    reply = "501\nWrong parameter";
    return;
  }
  static const char* const kKeys[] = {"iLOHealth", "iLOTemp", "iLOFans", "iLOPower", "iLODisks"};
  if (mode < 0 || mode > 4) {
    reply = "501\nUnknown test mode";
    return;
  }
  if (!TestFlagOn(kKeys[mode])) {
    reply = "600\ntest is not allowed";
    return;
  }
  try {
    std::string a, b, error;
    std::string numbers;
    bool ok = false;
    if (mode == 0) {
      TElapsed elapsed;
      ok = IloHealth(target, option == "1", b, a, error);
      numbers = std::to_string(elapsed.Ms()) + "\n";
    } else if (mode == 1) {
      int32_t reading = 0;
      ok = IloTemperatures(target, option, reading, b, a, error);
      numbers = std::to_string(reading) + "\n";
    } else if (mode == 2) {
      int32_t speed = 0;
      ok = IloFans(target, LocaleLower(option) == "any" ? std::string() : option, speed, b, a,
                   error);
      numbers = std::to_string(speed) + "\n";
    } else if (mode == 3) {
      int32_t reading = 0;
      bool redundant = false;
      ok = IloPower(target, option, redundant, reading, b, a, error);
      numbers = std::to_string(reading) + "\n" + (redundant ? "1" : "0") + "\n";
    } else {
      int64_t logical = 0, physical = 0;
      ok = IloStorage(target, logical, physical, a, error);
      numbers = std::to_string(logical) + "\n" + std::to_string(physical) + "\n";
    }
    reply = ok ? "200\n" + EscapeCRLF(a) + "\n" + EscapeCRLF(b) + "\n" + numbers : "301\n" + error;
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

}  // namespace orvik
