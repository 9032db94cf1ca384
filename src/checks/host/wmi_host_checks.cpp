#include "checks/host/wmi_host_checks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

#include "checks/devices/device_readers.h"
#include "checks/host/host_config.h"
#include "checks/host/net_actions.h"
#include "checks/host/service_engine.h"
#include "checks/host/shares.h"
#include "checks/net/target_host.h"
#include "checks/wmi/sysinfo.h"
#include "common/server_vocabulary.h"
#include "common/dates.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/snmp_params.h"
#include "snmp/snmp_storage.h"
#include "snmp/snmp_tool.h"
#include "snmp/snmp_vendor.h"

namespace orvik {

namespace {

const char kNotAllowed[] = "600\noperation is not allowed";
const char kWrongParameter[] = "501\nWrong parameter";

// A request line that must be a number; the handlers turn this into their own "501" reply.
struct EBadLine : std::runtime_error {
  EBadLine() : std::runtime_error("Wrong parameter") {}
};

int32_t IntLine(const std::string& params, int n) {
  int32_t value = 0;
  if (!StrToIntStrict(GetLineN(params, n, true), value)) throw EBadLine();
  return value;
}

int32_t IntLineOr0(const std::string& params, int n) {
  int32_t value = 0;
  return StrToIntStrict(GetLineN(params, n, true), value) ? value : 0;
}

// The host record as every handler leaves it.
void FillHost(TTestHostRec& host, const std::string& target, const std::string& user,
              const std::string& password, bool ok) {
  host.FUser = user;
  host.FPswd = password;
  host.Fhost = target;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = ok;
}

// A local connection refuses credentials: every management-layer test drops them for this
// machine's names.
void DropLocalCredentials(const std::string& target, std::string& user, std::string& password) {
  if (IsLocalMachineName(target)) {
    user.clear();
    password.clear();
  }
}

void DefaultSleep(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TWmiTestEngines& WmiTestEngines() {
  static TWmiTestEngines engines = [] {
    TWmiTestEngines e;
    e.Sleep = DefaultSleep;
    return e;
  }();
  return engines;
}

void ResetWmiTestEngines() {
  WmiTestEngines() = TWmiTestEngines();
  WmiTestEngines().Sleep = DefaultSleep;
}

std::string VmSystemList(const std::string& line) {
  std::string out = "\n";
  bool quoted = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
    } else if (ch == ',' && !quoted) {
      out += '\n';
    } else {
      out += ch;
    }
  }
  out += '\n';
  return out;
}

std::string FormatIisCounters(const TIISMainRec& r) {
  const int64_t values[] = {
      r.CurConnections, r.CurRequests, r.CurCGI,    r.CurISAPI,  r.CurAnonymous, r.CurNonAnonymous,
      r.CurBlockedAsyncIO, r.Bytes,    r.BytesRec,  r.BytesSent, r.Files,        r.FilesRec,
      r.FilesSent,      r.Requests,    r.CGI,       r.ISAPI,     r.Anonymous,    r.NonAnonymous,
      r.GET,            r.HEAD,        r.POST,      r.PUT,       r.OPTIONS,      r.DELETE,
      r.COPY,           r.LOCK,        r.MKOL,      r.MOVE,      r.TRACE,        r.SEARCH,
      r.e404cnt,        r.e423cnt,     r.UpTime};
  std::string out;
  for (int64_t v : values) out += std::to_string(v) + "\n";
  return out;
}

std::string FormatIisCacheCounters(const TIISCacheRec& r) {
  // Alphabetical order of the class's property names.
  const int32_t values[] = {r.FileHits,      r.FileMisses,      r.KernelUriHits, r.KernelUriMisses,
                            r.MetadataHits,  r.MetadataMisses,  r.OutputHits,    r.OutputMisses,
                            r.UriHits,       r.UriMisses};
  std::string out;
  for (int32_t v : values) out += std::to_string(v) + "\n";
  return out;
}

void HandleWMI(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("WMI")) {
    reply = kNotAllowed;
    return;
  }
  try {
    TWmiCounterRun run;
    run.FHost = GetLineN(params, 1, true);
    run.FNameSpace = GetLineN(params, 2, true);
    run.FUser = GetLineN(params, 3, true);
    run.FPassword = GetLineN(params, 4, true);
    run.FQuery = GetLineN(params, 5, true);
    run.FProperty = GetLineN(params, 6, true);
    double previousValue = 0;
    TDateTime previousTime = 0;
    try {
      run.FSumMode = static_cast<uint8_t>(IntLine(params, 7));
      run.FCompareMode = IntLine(params, 8);
      previousValue = DotStrToFloat(GetLineN(params, 10, true));
      previousTime = StampToDateTime(GetLineN(params, 11, true));
    } catch (const std::exception&) {
      reply = kWrongParameter;
      return;
    }
    run.FCompareValue = GetLineN(params, 9, true);
    int32_t codePage = IntLineOr0(params, 12);
    run.FAuthLevel = IntLineOr0(params, 13);
    DropLocalCredentials(run.FHost, run.FUser, run.FPassword);

    uint8_t status = 3;
    std::string text;
    const int32_t result =
        WmiTestEngines().CounterTest(run, codePage, previousValue, previousTime, status, text);
    reply = "200\n" + std::to_string(status) + "\n" + text + "\n" + FloatToDotStr(previousValue) +
            "\n" + DateTimeToStamp(previousTime) + "\n" + std::to_string(result) + "\n" +
            std::to_string(codePage);
    FillHost(host, run.FHost, run.FUser, run.FPassword, result >= 0);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

void HandleTopProc(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("TopProcess")) {
    reply = kNotAllowed;
    return;
  }
  try {
    const std::string target = GetLineN(params, 1, true);
    int32_t counter = 0;
    try {
      counter = IntLine(params, 2);
    } catch (const EBadLine&) {
      reply = kWrongParameter;
      return;
    }
    std::string user = GetLineN(params, 3, true), password = GetLineN(params, 4, true);
    const std::string list = UnescapeCRLF(GetLineN(params, 5, true));
    DropLocalCredentials(target, user, password);

    std::string name, owner1, owner2, error;
    int32_t pid = 0;
    double value = 0;
    const bool ok = WmiTestEngines().TopProcess(target, list, user, password,
                                                static_cast<uint8_t>(counter), name, owner1,
                                                owner2, pid, value, error);
    reply = ok ? "200\n" + name + "\n" + std::to_string(pid) + "\n" + FloatToDotStr(value) + "\n" +
                     owner1 + "\n" + owner2
               : "301\n" + error;
    FillHost(host, target, user, password, ok);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

void HandleAvStatus(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("AvStatus")) {
    reply = kNotAllowed;
    return;
  }
  try {
    const std::string target = GetLineN(params, 1, true);
    const std::string selector = GetLineN(params, 2, true);
    std::string user = GetLineN(params, 3, true), password = GetLineN(params, 4, true);
    DropLocalCredentials(target, user, password);
    std::string error;
    bool ok = true;
    if (selector == "999") {
      int32_t brand = 0;
      try {
        brand = IntLine(params, 5);
      } catch (const EBadLine&) {
        reply = kWrongParameter;
        return;
      }
      if (brand == 1 || brand == 2) {
        std::string text, text2;
        int32_t n1 = 0, n2 = 0;
        ok = brand == 1 ? WmiTestEngines().Kaspersky(target, user, password, text, n1, n2, error)
                        : WmiTestEngines().Eset(target, user, password, text, text2, n1, n2, error);
        reply = ok ? "200\n" + EscapeCRLF(text) + "\n" + EscapeCRLF(text2) + "\n" +
                         std::to_string(n1) + "\n" + std::to_string(n2)
                   : "301\n" + error;
        FillHost(host, target, user, password, ok);
        return;
      }
      if (brand != 0) {
        reply = "501\nWrong parameter: unknown brand";
        return;
      }
    }
    const bool productCheck = selector.size() >= 3 && selector[0] == '1';
    const bool defenderCheck = selector.size() >= 3 && (selector[1] == '1' || selector[2] == '1');
    if (selector != "999" && !productCheck && !defenderCheck) {
      reply = "501\nWrong parameter: all checks disabled";
      return;
    }
    bool noProduct = false, outOfDate = false;
    std::string product, defender;
    int32_t defenderNumber = -1;
    if (productCheck) {
      ok = WmiTestEngines().SecurityCenter(target, user, password, noProduct, outOfDate, product,
                                           error);
    }
    if (defenderCheck && ok) {
      ok = WmiTestEngines().Defender(target, user, password, defender, defenderNumber, error);
    }
    reply = ok ? std::string("200\n") + BoolToFlag(noProduct) + "\n" + BoolToFlag(outOfDate) +
                     "\n" + EscapeCRLF(product) + "\n" + EscapeCRLF(defender) + "\n" +
                     std::to_string(defenderNumber)
               : "301\n" + error;
    FillHost(host, target, user, password, ok);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

void HandleWUpdates(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("Updates")) {
    reply = kNotAllowed;
    return;
  }
  try {
    const std::string target = GetLineN(params, 1, true);
    int32_t filter = 0;
    try {
      filter = IntLine(params, 2);
    } catch (const EBadLine&) {
      reply = kWrongParameter;
      return;
    }
    std::string user = GetLineN(params, 3, true), password = GetLineN(params, 4, true);
    DropLocalCredentials(target, user, password);
    std::string text, error;
    TDateTime installedOn = 0;
    const bool ok = WmiTestEngines().Updates(target, user, password, static_cast<uint8_t>(filter),
                                             text, installedOn, error);
    if (ok) {
      // Age of the newest matching update in whole days.
      const double age = std::trunc(NowLocal() - installedOn);
      reply = "200\n" + std::to_string(static_cast<int64_t>(age)) + "\n" + EscapeCRLF(text);
    } else {
      reply = "301\n" + error;
    }
    FillHost(host, target, user, password, ok);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

namespace {

// The memory of an SNMP device by its kind; false with "not supported OS" for other kinds.
bool SnmpDeviceMemory(const TSnmpToolRec& rec, int32_t device, int32_t kind, int64_t& total,
                      int64_t& free, std::u16string& error) {
  switch (device) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 10:
      return SnmpMemoryCounters(rec, static_cast<uint8_t>(kind), total, free, error);
    case 6:
      return CiscoMemory(rec, static_cast<uint8_t>(kind), total, free, error);
    case 7:
      return JuniperMemory(rec, kind, total, free, error);
    case 9:
      return QnapMemory(rec, total, free, error);
    case 11:
      return BigIpMemory(rec, kind, total, free, error);
    case 12:
      return NetscalerMemory(rec, total, free, error);
    case 13:
      return SonicWallMemory(rec, total, free, error);
    default:
      error = u"not supported OS";
      return false;
  }
}

}  // namespace

void HandleMemory(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("Memory")) {
    reply = kNotAllowed;
    return;
  }
  try {
    const int32_t source = IntLine(params, 1);
    const int32_t kind = IntLine(params, 2);
    int64_t first = 0, second = 0;
    bool ok = false;
    std::string error;
    if (source == 1) {
      const std::string target = GetLineN(params, 3, true);
      std::string user = GetLineN(params, 4, true), password = GetLineN(params, 5, true);
      DropLocalCredentials(target, user, password);
      ok = WmiTestEngines().MemoryUsage(target, user, password, static_cast<uint8_t>(kind), first,
                                        second, error);
      host.role = kRoleWmiMemory;
      FillHost(host, target, user, password, ok);
    } else {
      TSnmpToolRec rec;
      int lastLine = 0;
      std::u16string wideError;
      if (!ParseSnmpParams(rec, params, 3, lastLine, wideError)) {
        reply = WideToAnsi(wideError);
        return;
      }
      ok = SnmpDeviceMemory(rec, source, kind, first, second, wideError);
      error = WideToAnsi(wideError);
      std::string user, password;
      SnmpAuthStrings(rec, user, password);
      host.role = kRoleSnmpMemory;
      FillHost(host, rec.Host, user, password, ok);
    }
    reply = ok ? "200\n" + std::to_string(first) + "\n" + std::to_string(second)
               : "301\n" + error;
  } catch (const std::exception&) {
    reply = kWrongParameter;
  }
}

void HandleVM(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("VMhosts")) {
    reply = kNotAllowed;
    return;
  }
  try {
    int32_t platform = 0, check = 0;
    std::string target;
    try {
      platform = IntLine(params, 1);
      check = IntLine(params, 2);
      target = GetLineN(params, 3, true);
      IntLine(params, 6);  // the web pages' time-out
    } catch (const EBadLine&) {
      reply = kWrongParameter;
      return;
    }
    if ((platform != 0 && platform != 1) || check < 55 || check > 62 || target.empty()) {
      reply = kWrongParameter;
      return;
    }
    const std::string user = GetLineN(params, 4, true), password = GetLineN(params, 5, true);
    const int32_t timeout = IntLine(params, 6);
    const std::string listLine = GetLineN(params, 7, true);
    const std::string list = check == 58 ? listLine : VmSystemList(listLine);
    const bool flag8 = FlagToBool(GetLineN(params, 8, true));
    const bool flag9 = FlagToBool(GetLineN(params, 9, true));
    const bool flag10 = FlagToBool(GetLineN(params, 10, true));
    const bool flag11 = FlagToBool(GetLineN(params, 11, true));
    host.role = platform == 0 ? kRoleEsxi : kRoleHyperV;

    uint8_t status = 3;
    std::string statusText, secondText, thirdText, error;
    double v1 = 0, v2 = 0, v3 = 0;
    bool ok = false;
    TWmiTestEngines& e = WmiTestEngines();
    // The ESXi checks; the usage checks report the unused share.
    auto esxiCheck = [&]() {
      bool done = false;
      switch (check) {
        case 55:
          return e.EsxiHealth(target, user, password, timeout, flag11, status, statusText);
        case 56:
        case 57:
          done = e.EsxiUsage(target, user, password, timeout, v1, v2, error);
          break;
        case 58:
          return e.EsxiDatastore(target, user, password, list, timeout, v3, secondText, thirdText,
                                 error);
        case 59:
          return e.EsxiState(target, user, password, timeout, list, flag8, flag9, secondText,
                             status, error);
        case 60:
        case 61:
          done = e.EsxiVmLoad(target, user, password, timeout, list, check == 60, secondText, v1,
                              v2, error);
          break;
        default:  // 62
          return e.EsxiDisks(target, user, password, timeout, list, secondText, v3, thirdText,
                             error);
      }
      if (done) v2 = std::max(0.0, 100 - v2);
      return done;
    };
    if (platform == 0) ok = esxiCheck();
    else switch (check) {
      case 55:
      case 59:
        ok = e.HyperVState(target, user, password, check == 55, list, flag8, flag9, status,
                           statusText);
        if (check == 59) secondText = statusText;
        break;
      case 56:
        ok = flag10 ? e.CpuLoad(target, user, password, v1, error)
                    : e.HyperVHostCpu(target, user, password, v1, error);
        break;
      case 57: {
        int64_t total = 0, available = 0;
        ok = e.PhysicalMemory(target, user, password, total, available, error);
        if (ok) {
          v2 = total >= 1 ? static_cast<double>(available) / static_cast<double>(total) * 100 : -1;
          if (v2 > 100 && v2 < 103) v2 = 100;
          if (total < 1 || v2 < 0 || v2 > 100) {
            ok = false;
            error = "invalid results";
          }
        }
        break;
      }
      case 60:
        ok = e.HyperVVmCpu(target, user, password, list, secondText, v1, error);
        break;
      case 61:
        ok = e.HyperVMemory(target, user, password, list, secondText, v2, error);
        if (ok && secondText.empty()) {
          ok = false;
          error = "no systems with dynamic memory";
        }
        break;
      default:  // 58 and 62: free space is not read on Hyper-V
        error = "not implemented";
        break;
    }
    if (ok && (check == 55 || check == 59)) {
      reply = "200\n0\n" + std::to_string(status) + "\n" + EscapeCRLF(statusText) + "\n" +
              EscapeCRLF(secondText);
    } else if (ok) {
      reply = "200\n1\n" + FloatToDotStr(v1) + "\n" + FloatToDotStr(v2) + "\n" +
              FloatToDotStr(v3) + "\n" + EscapeCRLF(secondText) + "\n" + EscapeCRLF(thirdText);
    } else {
      if (status == 3 && error == StatusNames[2]) {
        status = 2;
        statusText.clear();
      } else if (status == 3 && statusText.empty() && !error.empty()) {
        statusText = error;
      }
      reply = "200\n0\n" + std::to_string(status) + "\n" + EscapeCRLF(statusText) + "\n" +
              EscapeCRLF(secondText);
    }
    FillHost(host, target, user, password, ok);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

void HandleSMART(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("HddSmart")) {
    reply = kNotAllowed;
    return;
  }
  std::string target, user, password, skip;
  try {
    target = GetLineN(params, 1, true);
    user = GetLineN(params, 2, true);
    password = GetLineN(params, 3, true);
    // The engine looks names up between LF bytes.
    skip = UnescapeCRLF(GetLineN(params, 4, true));
    skip.erase(std::remove(skip.begin(), skip.end(), '\r'), skip.end());
    if (!skip.empty()) skip = "\n" + skip + "\n";
  } catch (const std::exception&) {
    reply = kWrongParameter;
    return;
  }
  DropLocalCredentials(target, user, password);
  TSmartArrEx disks;
  std::string error;
  bool ok = false;
  try {
    ok = WmiTestEngines().Smart(target, user, password, skip, disks, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (ok) {
    if (disks.size() > 512) disks.resize(512);
    std::string out = "200\n" + std::to_string(disks.size()) + "\n13\n";
    for (const TDiskSmartInfo& d : disks) {
      out += EscapeCRLF(d.diskname) + "\n";
      out += d.StatusBad ? "1\n" : "0\n";
      for (int32_t v : {d.reasonID, d.reasonVal, d.readerr, d.spinup, d.temp, d.hours, d.spinCnt,
                        d.timeoutCnt, d.bsectors, d.pendingCnt, d.uncorrCnt}) {
        out += std::to_string(v) + "\n";
      }
    }
    reply = std::move(out);
  } else {
    reply = "301\n" + EscapeCRLF(error);
  }
  FillHost(host, target, user, password, ok);
}

void HandleIIS(std::string& reply, const std::string& params, TTestHostRec& /*host*/) {
  if (!TestFlagOn("IIS")) {
    reply = "600\ntest is not allowed";
    return;
  }
  try {
    int32_t metric = 0;
    try {
      metric = IntLine(params, 6);
    } catch (const EBadLine&) {
      reply = kWrongParameter;
      return;
    }
    if (metric < 0 || metric > 38) {
      reply = "501\nWrong parameter (metric)";
      return;
    }
    const std::string target = GetLineN(params, 1, true);
    const std::string user = GetLineN(params, 2, true), password = GetLineN(params, 3, true);
    const bool rate = FlagToBool(GetLineN(params, 4, true));
    const std::string site = GetLineN(params, 5, true);
    const bool cache = metric >= 34;
    TWmiTestEngines& e = WmiTestEngines();
    // One sample as reply lines; false with the read's error.
    auto sample = [&](std::string& lines, std::string& error) {
      if (cache) {
        TIISCacheRec rec;
        if (!e.IisCache(target, user, password, rec, error)) return false;
        lines = FormatIisCacheCounters(rec);
      } else {
        TIISMainRec rec;
        if (!e.IisSite(target, user, password, site, rec, error)) return false;
        lines = FormatIisCounters(rec);
      }
      return true;
    };
    std::string first, second, error;
    bool ok = sample(first, error);
    int samples = 1;
    if (ok && rate) {
      e.Sleep(kIisSamplePauseMs);
      ok = sample(second, error);
      samples = 2;
    }
    reply = ok ? std::string("200\n") + (cache ? "1" : "0") + "\n" + std::to_string(samples) +
                     "\n" + std::to_string(kIisSamplePauseMs) + "\n" + first + second
               : "301\n" + error;
  } catch (const std::exception& ex) {
    reply = "301\n" + EscapeCRLF(ex.what());
  }
}

void HandleGetSysInfo1(std::string& reply, const std::string& params) {
  reply = TestFlagOn("SNMP") && TestFlagOn("WMI") ? HostInfoReply(params) : kNotAllowed;
}

void HandleGetSysInfo2(std::string& reply, const std::string& params) {
  reply = TestFlagOn("SNMP") && TestFlagOn("WMI") ? HostInfoReply2(params) : kNotAllowed;
}

void RegisterWmiTestHandlers() {
  RegisterListHandler("getsysinfo1", HandleGetSysInfo1);
  RegisterListHandler("getsysinfo2", HandleGetSysInfo2);
  SetServiceInventory(
      {[] {
         ApplyServiceSettings();
         return LoadServiceApi();
       },
       [](const std::string& target, const std::string& user, const std::string& password) {
         return ConnectShare(AnsiToWide(target), AnsiToWide(user), AnsiToWide(password), false);
       },
       [](const std::string& target, std::vector<std::string>& lines) {
         return EnumServices(target, &lines, 15);
       }});
  SetDatastoreLister([](const std::string& target, const std::string& user,
                        const std::string& password, int timeoutMs, bool details,
                        std::vector<std::string>& list, std::string& errorText) {
    return EsxiDatastoreList(target, user, password, details, timeoutMs, list, errorText);
  });
  RegisterTestHandler(TestCodeByName("TEST-WMI"), HandleWMI);
  RegisterTestHandler(TestCodeByName("TEST-TopProc"), HandleTopProc);
  RegisterTestHandler(TestCodeByName("TEST-AvStatus"), HandleAvStatus);
  RegisterTestHandler(TestCodeByName("TEST-WUpdates"), HandleWUpdates);
  RegisterTestHandler(TestCodeByName("TEST-Memory"), HandleMemory);
  RegisterTestHandler(TestCodeByName("TEST-VM"), HandleVM);
  RegisterTestHandler(TestCodeByName("TEST-SMART"), HandleSMART);
  RegisterTestHandler(TestCodeByName("TEST-IIS"), HandleIIS);
}

}  // namespace orvik
