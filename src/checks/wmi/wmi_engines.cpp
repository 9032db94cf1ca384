#include "checks/wmi/wmi_engines.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "checks/wmi/wmi_grid.h"
#include "checks/wmi/wql.h"
#include "common/url_text.h"
#include "common/text.h"

namespace orvik {

namespace {

constexpr const char* kInvalidResults = "invalid WMI results";
constexpr const char* kNoResults = "no results";
constexpr const char* kNoDisk = "no disk";

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A number with two decimals in a field of at least four characters.
std::string TwoDecimals(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4.2f", x);
  return buf;
}

void CutReply(std::string& reply) {
  if (reply.size() > kWmiReplyLimit) reply.resize(kWmiReplyLimit);
}

bool TryFloat(std::string_view text, double& value) {
  std::string t = TrimText(text);
  if (t.empty()) return false;
  const char* b = t.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, t.data() + t.size(), value);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(value);
}

// --- Counter test ---

TDateTime RunTime(const TWmiCounterRun& run) { return run.FNow ? run.FNow() : NowLocal(); }

struct TCompareRun {
  const TWmiCounterRun& FRun;
  int32_t FCodePage;
  double& FPrevious;
  TDateTime& FPreviousTime;
  uint8_t& FStatus;
  std::string& FReply;
  bool FLimitParsed = false;
  double FLimit = 0;

  void ParseLimit() {
    if (FLimitParsed) return;
    if (!TryFloat(FRun.FCompareValue, FLimit)) {
      throw EOrvikError("'" + FRun.FCompareValue + "' is not a valid floating point value");
    }
    FLimitParsed = true;
  }
};

bool IsNumericVariant(const TVariant& v) {
  return std::holds_alternative<int64_t>(v.V) || std::holds_alternative<uint64_t>(v.V) ||
         std::holds_alternative<double>(v.V);
}

std::optional<double> VariantNumber(const TVariant& v) {
  if (auto* i = std::get_if<int64_t>(&v.V)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&v.V)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&v.V)) return *d;
  if (auto* b = std::get_if<bool>(&v.V)) return *b ? 1.0 : 0.0;
  if (auto* s = std::get_if<std::u16string>(&v.V)) {
    double d = 0;
    if (TryFloat(WideToAnsi(*s), d)) return d;
  }
  return std::nullopt;
}

void CompareTestValue(TCompareRun& run, const TVariant& value) {
  if (std::holds_alternative<TVarEmpty>(value.V) || std::holds_alternative<TVarNull>(value.V)) {
    return;
  }
  run.FStatus = 8;
  const int32_t mode = run.FRun.FCompareMode;
  const uint32_t cp = static_cast<uint32_t>(run.FCodePage);
  std::u16string display = VariantToText(value, cp);
  bool numeric = (IsNumericVariant(value) && mode != 4 && mode != 5) ||
                 ((mode < 2 || mode > 5) && IsInt64Text(run.FRun.FCompareValue) &&
                  IsInt64Text(WideToAnsi(display)));
  if (numeric) {
    run.ParseLimit();
    const double L = run.FLimit;
    std::optional<double> n = VariantNumber(value);
    if (!n) throw EOrvikError("Could not convert variant to a number");
    const double x = *n;
    if (std::holds_alternative<double>(value.V)) {
      run.FReply = x >= 40 ? std::to_string(RoundHalfEven(x)) : TwoDecimals(x);
    } else {
      run.FReply = WideToAnsi(display);
    }
    switch (mode) {
      case 0:
        if (x >= L) run.FStatus = 7;
        return;
      case 1:
        if (x <= L) run.FStatus = 7;
        return;
      case 2:
        if (x != static_cast<double>(RoundHalfEven(L))) run.FStatus = 7;
        return;
      case 3:
        if (x == static_cast<double>(RoundHalfEven(L))) run.FStatus = 7;
        return;
      default:
        break;
    }
    if (mode < 6 || mode > 14) return;
    run.FReply.clear();
    const TDateTime now = RunTime(run.FRun);
    if (!(run.FPreviousTime > 1.0 && now > run.FPreviousTime)) {
      run.FStatus = 7;
      return;
    }
    const double p = run.FPrevious;
    int32_t s = DateTimeToSeconds(now - run.FPreviousTime);
    if (s < 1) s = 1;
    if (mode >= 9 && mode <= 11 && p == 0) {
      run.FStatus = 7;
      return;
    }
    double c = 0;
    switch (mode) {
      case 6: c = x - p; break;
      case 7: c = p - x; break;
      case 8: c = std::fabs(x - p); break;
      case 9: c = (x - p) * 100 / p; break;
      case 10: c = (p - x) * 100 / p; break;
      case 11: c = std::fabs(x - p) * 100 / p; break;
      case 12: c = (x - p) / s; break;
      case 13: c = (p - x) / s; break;
      default: c = std::fabs(x - p) / s; break;
    }
    if (L > c) run.FStatus = 7;
    if (mode <= 8 || std::fabs(c) >= 40) {
      run.FReply = std::to_string(RoundHalfEven(c));
    } else {
      run.FReply = TwoDecimals(c);
    }
    if (mode >= 9 && mode <= 11) run.FReply += " %";
    return;
  }

  run.FReply = WideToAnsi(display);
  CutReply(run.FReply);
  const std::u16string limit = AnsiToWide(run.FRun.FCompareValue);
  bool ok = false;
  switch (mode) {
    case 0: ok = display >= limit; break;
    case 1: ok = display <= limit; break;
    case 2: ok = display != limit; break;
    case 3: ok = display == limit; break;
    case 4: ok = display.find(limit) == std::u16string::npos; break;
    case 5: ok = display.find(limit) != std::u16string::npos; break;
    default: break;
  }
  if (ok) run.FStatus = 7;
}

// --- Process lists ---

struct TProcessList {
  bool FActive = false;      // a list was given
  bool FOnlyListed = false;  // "all but ..."
  std::string FText;         // CR LF framed, lower case
};

TProcessList PrepareList(const std::string& list) {
  TProcessList out;
  out.FActive = !list.empty();
  out.FText = list;
  if (list.rfind("\r\nall but ", 0) == 0) {
    out.FOnlyListed = true;
    out.FText = "\r\n" + TrimText(list.substr(10)) + "\r\n";
  }
  return out;
}

// Steps by name: whether the list leaves the process out whatever its value.
bool ExcludedByName(const TProcessList& list, const std::string& caption) {
  if (!list.FActive) return false;
  bool found = list.FText.find("\r\n" + LocaleLower(caption) + "\r\n") != std::string::npos;
  return list.FOnlyListed ? !found : found;
}

// Ignore mode: a line "name[limit]" leaves the process out while its value is below the limit.
bool ExcludedByLimit(const TProcessList& list, const std::string& caption, double value) {
  if (!list.FActive || list.FOnlyListed) return false;
  std::string key = "\r\n" + LocaleLower(caption) + "[";
  size_t at = list.FText.find(key);
  if (at == std::string::npos) return false;
  std::string tail = list.FText.substr(at + key.size(), 12);
  tail = TrimText(tail.substr(0, tail.find('\r')));
  if (tail.empty() || tail.back() != ']') return false;
  double limit = 0;
  if (!ParseValueWithUnit(AnsiToWide(tail.substr(0, tail.size() - 1)), limit, false)) {
    return false;
  }
  return limit > value;
}

const char* NoWinnerText(const TProcessList& list) {
  return list.FOnlyListed ? "process not started" : kInvalidResults;
}

using TGrid = TWmiGrid;

bool RunGrid(TWMI& wmi, const std::string& query, TGrid& g, bool keepLineBreaks = false) {
  return RunWmiGrid(wmi, query, g, keepLineBreaks);
}

TWMI MakeWmi(const std::string& host, const std::string& user, const std::string& password,
             const std::string& ns = "root\\cimv2") {
  return MakeWmiClient(host, user, password, ns);
}

// --- Drives ---

bool DriveQuery(TWMI& wmi, bool fixed, bool removable, bool network, bool useList,
                const std::string& driveList, TGrid& g, std::vector<int32_t>& rowsKept,
                int32_t cols[5], std::string& errorText) {
  std::string query =
      "select DeviceID, DriveType, FreeSpace, Size, VolumeName from Win32_LogicalDisk";
  int n = CountChar(driveList, ':');
  if (!useList || (n > 0 && n < 5)) {
    query += " WHERE";
    if (useList) {
      for (int i = 1; i <= n; ++i) {
        std::string letter = TrimText(ExtractField(driveList, i, ':'));
        // A letter is pasted into the query between quotes: refuse what would end them.
        if (!IsSafeWqlText(letter)) {
          errorText = "Invalid drive list";
          return false;
        }
        query += " (DeviceID=\"" + letter + ":\") or";
      }
    }
    if (fixed) query += " (drivetype=3) or";
    if (removable) query += " (drivetype=2) or";
    if (network) query += " (drivetype=4)";
    if (query.size() >= 2 && query.compare(query.size() - 2, 2, "or") == 0) query.resize(query.size() - 2);
  }
  bool filter = useList && !(n > 0 && n < 5);
  if (!RunGrid(wmi, query, g)) {
    errorText = wmi.LastErrMsg;
    return false;
  }
  if (g.FCols < 5 || g.FRows < 1) {
    errorText = g.FCols == 0 && g.FRows == 0 ? kNoDisk : kInvalidResults;
    return false;
  }
  static const char* const kCols[5] = {"deviceid", "drivetype", "freespace", "size",
                                       "volumename"};
  for (int i = 0; i < 5; ++i) {
    cols[i] = g.Col(kCols[i]);
    if (cols[i] < 0) {
      errorText = kInvalidResults;
      return false;
    }
  }
  for (int32_t r = 0; r < g.FRows; ++r) {
    if (filter) {
      int64_t type = WmiInt64OrMinusOne(g.Cell(r, cols[1]));
      bool keep = (useList && driveList.find(UpperAscii(g.Cell(r, cols[0]))) != std::string::npos &&
                   !g.Cell(r, cols[0]).empty()) ||
                  (type == 3 && fixed) || (type == 4 && network) || (type == 2 && removable);
      if (!keep) continue;
    }
    rowsKept.push_back(r);
  }
  return true;
}

}  // namespace

bool RunWmiGrid(TWMI& wmi, const std::string& query, TWmiGrid& grid, bool keepLineBreaks) {
  return wmi.txtProcessWMIQuery(query, grid.FNames, grid.FValues, grid.FCols, grid.FRows,
                                keepLineBreaks);
}

TWMI MakeWmiClient(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& nameSpace) {
  TWMI wmi;
  wmi.SetHost(host);
  wmi.SetNameSpace(nameSpace);
  wmi.UserName = user;
  wmi.Password = password;
  return wmi;
}

std::string WmiHostName(const std::string& host) {
  return host.rfind("\\\\", 0) == 0 ? host.substr(2) : host;
}

bool TryWmiInt64(std::string_view text, int64_t& value) {
  std::string t = TrimText(text);
  if (t.empty()) return false;
  const char* b = t.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, t.data() + t.size(), value);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

int64_t WmiInt64OrMinusOne(std::string_view text) {
  int64_t v = 0;
  return TryWmiInt64(text, v) ? v : -1;
}

int64_t WmiStrToInt64(std::string_view text) {
  int64_t v = 0;
  if (!TryWmiInt64(text, v)) {
    throw EOrvikError("'" + std::string(text) + "' is not a valid integer value");
  }
  return v;
}

int64_t RoundHalfEven(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

bool IsInt64Text(const std::string& text) {
  int64_t v = 0;
  if (text.empty()) return false;
  const char* b = text.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool CheckWmiAvailable(std::string& errorText) {
  // The management layer is built in; nothing has to be registered first.
  errorText.clear();
  return true;
}

int32_t RunWmiCounterTest(const TWmiCounterRun& run, int32_t& codePage, double& previousValue,
                          TDateTime& previousTime, uint8_t& status, std::string& reply) {
  int32_t result = -1;
  status = 3;
  reply.clear();
  TCompareRun cmp{run, codePage, previousValue, previousTime, status, reply};
  std::string err;
  if (!CheckWmiAvailable(err)) {
    reply = err;
    return result;
  }
  if (run.FSumMode >= 1 && run.FSumMode <= 3) {
    if (!TryFloat(run.FCompareValue, cmp.FLimit)) {
      reply = "Invalid compare value";
      return result;
    }
    cmp.FLimitParsed = true;
  }
  try {
    TWmiConnectParams params;
    params.FHost = run.FHost;
    params.FUser = run.FUser;
    params.FPassword = run.FPassword;
    params.FAuthLevel = run.FAuthLevel;
    params.FFlags = WmiConnectFlags();
    ApplyNamespaceSuffix(run.FNameSpace, params);
    auto conn = WmiConnect(params);
    if (codePage == 0 && SameTextAscii(params.FNameSpace, "root\\cimv2")) {
      try {
        TWmiObjects os = conn->ExecQuery("select CodeSet from Win32_OperatingSystem");
        const TVariant* v = os.empty() ? nullptr : os.front().Find("CodeSet");
        int64_t cs = 0;
        if (v && TryWmiInt64(WideToAnsi(VariantToText(*v, 0)), cs)) codePage = static_cast<int32_t>(cs);
      } catch (const EWmiError&) {
        // No code set to read: texts stay in the code page given.
      }
    }
    cmp.FCodePage = codePage;
    TWmiObjects objects = conn->ExecQuery(run.FQuery);
    result = 0;
    double sum = 0;
    int32_t rowCount = 0, numberCount = 0;
    for (const TWmiObject& obj : objects) {
      result = 1;
      ++rowCount;
      const TVariant* v = obj.Find(run.FProperty);
      if (v == nullptr) throw EWmiError("Not found");
      if (run.FSumMode == 0) {
        CompareTestValue(cmp, *v);
        if (status == 8) break;
      } else if (run.FSumMode == 1 || run.FSumMode == 2) {
        if (std::optional<double> n = VariantNumber(*v)) {
          sum += *n;
          ++numberCount;
        }
      } else if (run.FSumMode != 3) {
        reply = "Invalid sum mode";
        break;
      }
    }
    if (result == 1) {
      if (run.FSumMode == 1 || run.FSumMode == 2) {
        if (numberCount == 0) {
          reply = "result set does not contain numbers";
        } else {
          if (run.FSumMode == 1) sum /= numberCount;
          CompareTestValue(cmp, TVariant(sum));
          previousValue = sum;
          previousTime = RunTime(run);
        }
      } else if (run.FSumMode == 3) {
        CompareTestValue(cmp, TVariant(rowCount));
        previousValue = rowCount;
        previousTime = RunTime(run);
      }
    }
  } catch (const std::exception& e) {
    status = 3;
    reply = e.what();
  }
  CutReply(reply);
  return result;
}

// --- Process finders ---

bool FindTopProcessByCounter(TWMI& wmi, const std::string& list, const std::string& counterName,
                             std::string& name, int32_t& pid, int64_t& value,
                             std::string& errorText) {
  TProcessList pl = PrepareList(list);
  TGrid g;
  if (!RunGrid(wmi, "select Caption, ProcessID, " + counterName + " from Win32_Process", g)) {
    errorText = wmi.LastErrMsg;
    return false;
  }
  if (g.FCols < 3 || g.FRows < 1) {
    errorText = kNoResults;
    return false;
  }
  int32_t cCap = g.Col("caption"), cPid = g.Col("processid"), cVal = g.Col(LocaleLower(counterName));
  if (cCap < 0 || cPid < 0 || cVal < 0) {
    errorText = kInvalidResults;
    return false;
  }
  int64_t best = -1;
  int32_t winner = -1;
  for (int32_t r = 0; r < g.FRows; ++r) {
    const std::string& caption = g.Cell(r, cCap);
    int64_t v = WmiInt64OrMinusOne(g.Cell(r, cVal));
    if (ExcludedByName(pl, caption) || ExcludedByLimit(pl, caption, static_cast<double>(v))) {
      continue;
    }
    if (v > best) {
      best = v;
      winner = r;
    }
  }
  if (winner < 0) {
    errorText = NoWinnerText(pl);
    return false;
  }
  name = g.Cell(winner, cCap);
  pid = static_cast<int32_t>(WmiInt64OrMinusOne(g.Cell(winner, cPid)));
  value = best;
  return true;
}

bool FindTopProcessByCpu(TWMI& wmi, const std::string& list, std::string& name, int32_t& pid,
                         double& value, std::string& errorText) {
  TProcessList pl = PrepareList(list);
  const std::string query =
      "select Caption, ProcessID, KernelModeTime, UserModeTime from Win32_Process";
  TGrid g1, g2;
  if (!RunGrid(wmi, query, g1)) {
    errorText = wmi.LastErrMsg;
    return false;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (g1.FCols < 3 || g1.FRows < 1) {
    errorText = kNoResults;
    return false;
  }
  int32_t cCap = g1.Col("caption"), cPid = g1.Col("processid"), cUser = g1.Col("usermodetime"),
          cKernel = g1.Col("kernelmodetime");
  if (cCap < 0 || cPid < 0 || cUser < 0 || cKernel < 0) {
    errorText = kInvalidResults;
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (!RunGrid(wmi, query, g2)) {
    errorText = kNoResults;
    return false;
  }
  double d = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count());
  if (d < 1) d = 1;
  std::map<std::string, int32_t> second;
  for (int32_t r = 0; r < g2.FRows; ++r) {
    second.emplace(g2.Cell(r, cCap) + ":" + g2.Cell(r, cPid), r);
  }
  int64_t best = -1;
  int32_t winner = -1;
  for (int32_t r = 0; r < g1.FRows; ++r) {
    const std::string& caption = g1.Cell(r, cCap);
    if (g1.Cell(r, cPid) == "0") continue;
    if (ExcludedByName(pl, caption)) continue;
    auto it = second.find(caption + ":" + g1.Cell(r, cPid));
    if (it == second.end()) continue;  // ended between the samples
    int64_t u1, k1, u2, k2;
    if (!TryWmiInt64(g1.Cell(r, cUser), u1) || !TryWmiInt64(g1.Cell(r, cKernel), k1) ||
        !TryWmiInt64(g2.Cell(it->second, cUser), u2) || !TryWmiInt64(g2.Cell(it->second, cKernel), k2)) {
      break;
    }
    int64_t delta = (u2 + k2 - u1 - k1) / 100;
    if (ExcludedByLimit(pl, caption, static_cast<double>(delta) / d)) continue;
    if (delta > best) {
      best = delta;
      winner = r;
    }
  }
  if (winner < 0) {
    errorText = NoWinnerText(pl);
    return false;
  }
  value = static_cast<double>(best) / d;
  if (value > 100 && value < 102) value = 100;
  name = g1.Cell(winner, cCap);
  pid = static_cast<int32_t>(WmiInt64OrMinusOne(g1.Cell(winner, cPid)));
  return true;
}

bool FindTopProcesses(const std::string& host, const std::string& user,
                      const std::string& password, TTopProcessTable& top,
                      std::string& errorText) {
  TWMI wmi = MakeWmi(host, user, password);
  top = TTopProcessTable{};
  if (!FindTopProcessByCpu(wmi, "", top[0].procname, top[0].procID, top[0].value, errorText)) {
    return false;
  }
  TGrid g;
  if (!RunGrid(wmi,
               "select Caption, ProcessID,  HandleCount, ThreadCount, WorkingSetSize, "
               "PrivatePageCount, VirtualSize from Win32_Process",
               g)) {
    errorText = wmi.LastErrMsg;
    return false;
  }
  if (g.FCols < 3 || g.FRows < 1) {
    errorText = kNoResults;
    return false;
  }
  static const char* const kCounters[5] = {"handlecount", "threadcount", "workingsetsize",
                                           "privatepagecount", "virtualsize"};
  int32_t cCap = g.Col("caption"), cPid = g.Col("processid");
  int32_t cols[5];
  bool missing = cCap < 0 || cPid < 0;
  for (int i = 0; i < 5; ++i) {
    cols[i] = g.Col(kCounters[i]);
    missing = missing || cols[i] < 0;
  }
  if (missing) {
    errorText = kInvalidResults;
    return false;
  }
  int64_t best[5] = {-1, -1, -1, -1, -1};
  int32_t winner[5] = {-1, -1, -1, -1, -1};
  for (int32_t r = 0; r < g.FRows; ++r) {
    for (int i = 0; i < 5; ++i) {
      int64_t v = WmiInt64OrMinusOne(g.Cell(r, cols[i]));
      if (v > best[i]) {
        best[i] = v;
        winner[i] = r;
      }
    }
  }
  // A counter that no row could read has no winner; all five need one.
  for (int i = 0; i < 5; ++i) {
    if (winner[i] < 0) {
      errorText = kInvalidResults;
      return false;
    }
  }
  for (int i = 0; i < 5; ++i) {
    top[i + 1].procname = g.Cell(winner[i], cCap);
    top[i + 1].procID = static_cast<int32_t>(WmiInt64OrMinusOne(g.Cell(winner[i], cPid)));
    top[i + 1].value = static_cast<double>(best[i]);
  }
  return true;
}

bool GetProcessOwner(TWMI& wmi, int32_t pid, std::string& domain, std::string& user,
                     std::string& errorText) {
  domain.clear();
  user.clear();
  try {
    auto conn = wmi.Connect();
    TWmiObjects objects =
        conn->ExecQuery("SELECT ProcessID FROM Win32_Process WHERE ProcessID=" + std::to_string(pid));
    for (const TWmiObject& obj : objects) {
      TWmiObject out = conn->ExecMethod(obj, "GetOwner", TWmiObject{});
      const TVariant* rv = out.Find("ReturnValue");
      std::optional<double> code = rv ? VariantNumber(*rv) : std::nullopt;
      if (code && *code == 0) {
        const TVariant* d = out.Find("Domain");
        const TVariant* u = out.Find("User");
        domain = d ? WideToAnsi(VariantToText(*d, 0)) : "";
        user = u ? WideToAnsi(VariantToText(*u, 0)) : "";
        return true;
      }
    }
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  return false;
}

bool TopProcessTest(const std::string& host, const std::string& list, const std::string& user,
                    const std::string& password, uint8_t kind, std::string& name,
                    std::string& ownerDomain, std::string& ownerUser, int32_t& pid, double& value,
                    std::string& errorText) {
  static const char* const kCounterNames[6] = {"", "HandleCount", "ThreadCount",
                                               "WorkingSetSize", "PrivatePageCount",
                                               "VirtualSize"};
  bool ok = false;
  try {
    std::string framed = TrimText(list);
    if (!framed.empty()) framed = "\r\n" + LocaleLower(framed) + "\r\n";
    TWMI wmi = MakeWmi(host, user, password);
    if (kind == 0) {
      ok = FindTopProcessByCpu(wmi, framed, name, pid, value, errorText);
    } else if (kind <= 5) {
      int64_t v = 0;
      ok = FindTopProcessByCounter(wmi, framed, kCounterNames[kind], name, pid, v, errorText);
      value = static_cast<double>(v);
    } else {
      errorText = "option is not implemented";
      return false;
    }
    if (ok) GetProcessOwner(wmi, pid, ownerDomain, ownerUser, errorText);
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  return ok;
}

// --- Disk, memory, processor, event message ---

bool WmiDiskFreeTest(const std::string& host, const std::string& user,
                     const std::string& password, bool fixed, bool removable, bool network,
                     bool useList, const std::string& driveList, bool percent, std::string& drive,
                     std::string& label, int64_t& value, int64_t& freePercent, int64_t& freeKB,
                     std::string& errorText) {
  try {
    TWMI wmi = MakeWmi(host, user, password);
    TGrid g;
    std::vector<int32_t> rows;
    int32_t c[5];
    if (!DriveQuery(wmi, fixed, removable, network, useList, driveList, g, rows, c, errorText)) {
      return false;
    }
    int32_t winner = -1;
    double best = 0;
    int64_t winnerFree = 0;
    for (int32_t r : rows) {
      int64_t free = WmiInt64OrMinusOne(g.Cell(r, c[2]));
      int64_t size = WmiInt64OrMinusOne(g.Cell(r, c[3]));
      if (size < 1) continue;
      double metric = percent ? static_cast<double>(free) / static_cast<double>(size) * 100
                              : static_cast<double>(free);
      if (metric < 0) continue;
      if (winner < 0 || metric < best) {
        winner = r;
        best = metric;
        winnerFree = free;
        freePercent = RoundHalfEven(static_cast<double>(free) / static_cast<double>(size) * 100);
        freeKB = free / 1024;
      }
    }
    if (winner < 0) {
      errorText = kNoDisk;
      return false;
    }
    drive = g.Cell(winner, c[0]);
    label = g.Cell(winner, c[4]);
    value = percent ? RoundHalfEven(best * 1000) : winnerFree / 1024;
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool WmiDriveList(const std::string& host, const std::string& user, const std::string& password,
                  bool fixed, bool removable, bool network, int32_t& count,
                  TDriveSpaceTable& drives, std::string& errorText) {
  drives = TDriveSpaceTable{};
  count = 0;
  try {
    TWMI wmi = MakeWmi(host, user, password);
    TGrid g;
    std::vector<int32_t> rows;
    int32_t c[5];
    if (!DriveQuery(wmi, fixed, removable, network, false, "", g, rows, c, errorText)) {
      return false;
    }
    for (int32_t r : rows) {
      if (count >= 5) break;
      int64_t free = WmiInt64OrMinusOne(g.Cell(r, c[2]));
      int64_t size = WmiInt64OrMinusOne(g.Cell(r, c[3]));
      if (size < 1) continue;
      TDriveSpaceRec& d = drives[static_cast<size_t>(count++)];
      d.DriveID = g.Cell(r, c[0]);
      d.DriveName = g.Cell(r, c[4]);
      d.Size = size / 1024;
      d.FreeSpace = free / 1024;
    }
    if (count > 0) return true;
    errorText = kNoDisk;
    return false;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

namespace {

constexpr const char* kMemoryQuery =
    "select AvailableBytes, CacheBytes, CommitLimit, CommittedBytes from "
    "Win32_PerfRawData_PerfOS_Memory";

// Total of the "capacity" column of the memory modules.
bool PhysicalCapacity(TWMI& wmi, int64_t& total, std::string& errorText) {
  TGrid g;
  if (!RunGrid(wmi, "select Capacity from Win32_PhysicalMemory", g)) {
    errorText = wmi.LastErrMsg;
    return false;
  }
  int32_t c = g.Col("capacity");
  if (c < 0 || g.FRows < 1) {
    errorText = kInvalidResults;
    return false;
  }
  total = 0;
  for (int32_t r = 0; r < g.FRows; ++r) total += WmiStrToInt64(g.Cell(r, c));
  return true;
}

}  // namespace

bool WmiMemoryUsage(const std::string& host, const std::string& user,
                    const std::string& password, uint8_t kind, int64_t& total, int64_t& free,
                    std::string& errorText) {
  try {
    TWMI wmi = MakeWmi(host, user, password);
    TGrid g;
    if (kind == 1) {
      if (!RunGrid(wmi, "select AllocatedBaseSize, CurrentUsage from Win32_PagefileUsage", g)) {
        errorText = wmi.LastErrMsg;
        return false;
      }
      int32_t cA = g.Col("allocatedbasesize"), cU = g.Col("currentusage");
      if (g.FCols < 2 || g.FRows < 1 || cA < 0 || cU < 0) {
        errorText = kInvalidResults;
        return false;
      }
      int64_t allocated = 0, usage = 0;
      for (int32_t r = 0; r < g.FRows; ++r) {
        allocated += WmiStrToInt64(g.Cell(r, cA));
        usage += WmiStrToInt64(g.Cell(r, cU));
      }
      total = allocated * 1048576;
      free = (allocated - usage) * 1048576;
      return true;
    }
    if (!RunGrid(wmi, kMemoryQuery, g)) {
      errorText = wmi.LastErrMsg;
      return false;
    }
    int32_t cAvail = g.Col("availablebytes"), cLimit = g.Col("commitlimit"),
            cCommitted = g.Col("committedbytes");
    if (g.FCols < 4 || g.FRows < 1 || cAvail < 0 || cLimit < 0 || cCommitted < 0) {
      errorText = kInvalidResults;
      return false;
    }
    if (kind == 2) {
      total = WmiStrToInt64(g.Cell(0, cLimit));
      free = total - WmiStrToInt64(g.Cell(0, cCommitted));
      return true;
    }
    if (kind == 0) {
      free = WmiStrToInt64(g.Cell(0, cAvail));
      return PhysicalCapacity(wmi, total, errorText);
    }
    errorText.clear();
    return false;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

int32_t ReadAvailableMbytes(const std::string& host, const std::string&, const std::string&,
                            double& value, std::string& errorText) {
  if (!IsLocalWmiHost(host)) {
    errorText = "Performance counters of other machines are not available on this platform";
    return 1;
  }
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (in >> key) {
    if (key == "MemAvailable:" && in >> kb) {
      value = static_cast<double>(kb) / 1024.0;
      return 0;
    }
  }
  errorText = "Memory counters not found";
  return 2;
}

bool WmiPhysicalMemory(const std::string& host, const std::string& user,
                       const std::string& password, int64_t& total, int64_t& available,
                       std::string& errorText) {
  try {
    TWMI wmi = MakeWmi(host, user, password, "root\\cimv2[:x64]");
    TGrid g;
    if (RunGrid(wmi, kMemoryQuery, g) && g.FCols > 3 && g.FRows > 0) {
      int32_t c = g.Col("availablebytes");
      if (c < 0) {
        errorText = kInvalidResults;
        return false;
      }
      available = WmiStrToInt64(g.Cell(0, c));
    } else {
      double mb = 0;
      if (ReadAvailableMbytes(host, user, password, mb, errorText) != 0) return false;
      available = RoundHalfEven(mb * 1048576);
    }
    return PhysicalCapacity(wmi, total, errorText);
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool WmiCpuLoad(const std::string& host, const std::string& user, const std::string& password,
                double& load, std::string& errorText) {
  try {
    TWMI wmi = MakeWmi(host, user, password);
    TGrid g;
    if (!RunGrid(wmi, "select LoadPercentage from Win32_Processor", g)) {
      errorText = wmi.LastErrMsg;
      return false;
    }
    if (g.FCols < 1 || g.FRows < 1) {
      errorText = kNoResults;
      return false;
    }
    int32_t c = g.Col("loadpercentage");
    if (c < 0) {
      errorText = kInvalidResults;
      return false;
    }
    int64_t sum = 0;
    for (int32_t r = 0; r < g.FRows; ++r) {
      std::string cell = TrimText(g.Cell(r, c));
      if (cell.empty()) continue;
      int64_t v = 0;
      if (!TryWmiInt64(cell, v)) {
        errorText = "Invalid WMI counter";
        return false;
      }
      sum += v;
    }
    load = static_cast<double>(RoundHalfEven(static_cast<double>(sum) / g.FRows));
    if (load > 100 && load < 103) load = 100;
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool WmiEventMessage(uint32_t recordNumber, const std::string& host, const std::string& logFile,
                     const std::string& user, const std::string& password, int32_t& codePage,
                     std::string& message, std::string& errorText) {
  bool ok = false;
  try {
    std::string target = WmiHostName(host).substr(0, 200);
    bool local = IsLocalWmiHost(host);
    TWMI wmi = MakeWmi(target, local ? "" : user, local ? "" : password);
    TGrid g;
    if (!IsSafeWqlText(logFile)) {
      // The name is pasted into the query between quotes.
      errorText = "Invalid log file name";
    } else {
      if (codePage == 0) {
        if (RunGrid(wmi, "select CodeSet from Win32_OperatingSystem", g) && g.FCols > 0 &&
            g.FRows > 0) {
          int64_t cs = 0;
          codePage = TryWmiInt64(g.Cell(0, 0), cs) ? static_cast<int32_t>(cs) : 1250;
        }
      }
      wmi.FCodePage = codePage;
      std::string rec = std::to_string(recordNumber);
      std::string query =
          "select message, recordnumber from Win32_NTLogEvent where (recordnumber=" + rec + ")";
      if (!logFile.empty()) query += " and (Logfile=\"" + logFile + "\")";
      if (!RunGrid(wmi, query, g, true)) {
        errorText = wmi.LastErrMsg;
      } else if (g.FCols < 2 || g.FRows < 1) {
        errorText = kNoResults;
      } else {
        int32_t cMsg = g.Col("message"), cRec = g.Col("recordnumber");
        if (cMsg < 0 || cRec < 0) {
          errorText = kInvalidResults;
        } else {
          errorText = kNoResults;
          for (int32_t r = 0; r < g.FRows; ++r) {
            if (g.Cell(r, cRec) != rec) continue;
            std::string text = g.Cell(r, cMsg);
            if (!TrimText(text).empty()) message = text;
            errorText.clear();
            ok = true;
            break;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    errorText = e.what();
    ok = false;
  }
  if (message.size() > kWmiReplyLimit) message.resize(kWmiReplyLimit);
  return ok;
}

}  // namespace orvik
