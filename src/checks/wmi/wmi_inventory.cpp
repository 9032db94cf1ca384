#include "checks/wmi/wmi_inventory.h"

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "checks/wmi/wmi_backend.h"
#include "checks/wmi/wmi_grid.h"
#include "checks/wmi/wql.h"
#include "common/text.h"
#include "platform/registry.h"

namespace orvik {

namespace {

constexpr const char* kInvalidResults = "invalid WMI results";
constexpr const char* kNoResults = "no results";

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Credentials go only to other machines.
TWMI ClientFor(const std::string& host, const std::string& user, const std::string& password,
               const std::string& nameSpace = "root\\cimv2") {
  std::string target = WmiHostName(host);
  bool local = IsLocalWmiHost(target);
  return MakeWmiClient(target, local ? "" : user, local ? "" : password, nameSpace);
}

// --- Hyper-V ---

bool Excluded(const std::string& list, const std::string& name) {
  return !list.empty() && Contains(LowerAscii(list), "\n" + LowerAscii(name) + "\n");
}

// Runs a query in the virtualization namespace, and in its second version when the first
// lacks the class.
bool RunVirtualization(const std::string& host, const std::string& user,
                       const std::string& password, const std::string& query, TWmiGrid& g,
                       std::string& errorText) {
  TWMI wmi = MakeWmiClient(host, user, password, "Root\\virtualization[:x64]");
  if (RunWmiGrid(wmi, query, g)) return true;
  if (Contains(LowerAscii(wmi.LastErrMsg), "invalid class")) {
    wmi.SetNameSpace("Root\\virtualization\\v2[:x64]");
    if (RunWmiGrid(wmi, query, g)) return true;
  }
  errorText = wmi.LastErrMsg;
  return false;
}

// Loads ElementName by system name; false with the reason.
bool LoadSystemNames(const std::string& host, const std::string& user, const std::string& password,
                     TWmiGrid& g, std::string& errorText) {
  std::string err;
  if (!RunVirtualization(host, user, password, "Select name, elementname From MSVM_ComputerSystem",
                         g, err)) {
    errorText = "CSystem request failed. " + err;
    return false;
  }
  if (g.FCols < 2 || g.FRows < 1 || g.Col("name") < 0 || g.Col("elementname") < 0) {
    errorText = "No system names";
    return false;
  }
  return true;
}

std::string DisplayName(const TWmiGrid& names, const std::string& systemName) {
  for (size_t i = 0; i < names.FValues.size(); ++i) {
    if (LowerAscii(names.FValues[i]) == LowerAscii(systemName)) {
      return names.Cell(static_cast<int32_t>(i / static_cast<size_t>(names.FCols)),
                        names.Col("elementname"));
    }
  }
  return "";
}

}  // namespace

bool HyperVStateTest(const std::string& host, const std::string& user, const std::string& password,
                     bool hostMode, const std::string& excludeList, bool allowState0,
                     bool requireRunning, uint8_t& status, std::string& resultText) {
  status = 3;
  resultText.clear();
  std::string errorText;
  bool ok = false;
  try {
    std::string query =
        std::string("SELECT Caption, ElementName, EnabledState, HealthState FROM "
                    "MSVM_ComputerSystem WHERE caption=\"") +
        (hostMode ? "Hosting Computer System" : "Virtual Machine") + "\"";
    TWmiGrid g;
    if (!RunVirtualization(host, user, password, query, g, errorText)) {
      // errorText holds the client's text
    } else if (g.FCols < 5 || g.FRows < 1) {
      errorText = kNoResults;
    } else if (g.Col("caption") < 0 || g.Col("elementname") < 0 || g.Col("enabledstate") < 0 ||
               g.Col("healthstate") < 0) {
      errorText = kInvalidResults;
    } else {
      int32_t cName = g.Col("elementname"), cState = g.Col("enabledstate"),
              cHealth = g.Col("healthstate");
      status = 7;
      ok = true;
      for (int32_t r = 0; r < g.FRows; ++r) {
        const std::string& name = g.Cell(r, cName);
        if (Excluded(excludeList, name)) continue;
        const std::string& e = g.Cell(r, cState);
        const std::string& h = g.Cell(r, cHealth);
        if ((e == "0" && !allowState0) || (requireRunning && e != "0" && e != "2") || h != "5") {
          status = 8;
          resultText = name;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    status = 3;
    errorText = e.what();
    ok = false;
  }
  if (resultText.empty()) resultText = errorText;
  return ok;
}

bool HyperVHostCpuLoad(const std::string& host, const std::string& user,
                       const std::string& password, double& load, std::string& errorText) {
  try {
    TWMI wmi = MakeWmiClient(host, user, password, "root\\cimv2[:x64]");
    TWmiGrid g;
    if (!RunWmiGrid(wmi,
                    "SELECT PercentTotalRunTime FROM "
                    "Win32_PerfFormattedData_HvStats_HyperVHypervisorLogicalProcessor WHERE "
                    "Name=\"_Total\"",
                    g)) {
      errorText = wmi.LastErrMsg;
      return false;
    }
    if (g.FCols < 1 || g.FRows < 1) {
      errorText = kNoResults;
      return false;
    }
    int32_t c = g.Col("percenttotalruntime");
    if (c < 0) {
      errorText = kInvalidResults;
      return false;
    }
    int64_t v = 0;
    if (!TryWmiInt64(g.Cell(0, c), v)) {
      errorText = "Invalid WMI counter";
      return false;
    }
    load = (v > 100 && v < 103) ? 100 : static_cast<double>(v);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool HyperVVmCpuLoad(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& excludeList, std::string& name, double& load,
                     std::string& errorText) {
  try {
    TWmiGrid names;
    bool namesLoaded = false;
    bool filter = !TrimText(excludeList).empty();
    if (filter) {
      if (!LoadSystemNames(host, user, password, names, errorText)) return false;
      namesLoaded = true;
    }
    TWmiGrid g;
    std::string err;
    if (!RunVirtualization(host, user, password,
                           "Select * from MSVM_Processor where ElementName=\"Processor\"", g, err)) {
      errorText = "Processors request failed. " + err;
      return false;
    }
    int32_t cSys = g.Col("systemname"), cLoad = g.Col("loadpercentage");
    if (g.FCols < 2 || g.FRows < 1 || cSys < 0 || cLoad < 0) {
      errorText = "No processors info";
      return false;
    }
    int64_t sum = 0, count = 0, maximum = 0;
    std::string current, busiest;
    auto close = [&] {
      if (count > 0 && static_cast<double>(sum) / static_cast<double>(count) >
                           static_cast<double>(maximum)) {
        maximum = RoundHalfEven(static_cast<double>(sum) / static_cast<double>(count));
        busiest = current;
      }
    };
    for (int32_t r = 0; r < g.FRows; ++r) {
      const std::string& sys = g.Cell(r, cSys);
      if (filter && Excluded(excludeList, DisplayName(names, sys))) continue;
      if (sys != current) {
        close();
        current = sys;
        sum = 0;
        count = 0;
      }
      sum += WmiStrToInt64(g.Cell(r, cLoad));
      ++count;
    }
    if (count == 0) {
      name.clear();
      load = 0;
      return true;
    }
    close();
    load = (maximum > 100 && maximum < 103) ? 100 : static_cast<double>(maximum);
    if (!busiest.empty()) {
      if (!namesLoaded && !LoadSystemNames(host, user, password, names, errorText)) return false;
      name = DisplayName(names, busiest);
    } else {
      name.clear();
    }
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool HyperVMemoryPressure(const std::string& host, const std::string& user,
                          const std::string& password, const std::string& excludeList,
                          std::string& name, double& freeShare, std::string& errorText) {
  try {
    TWMI wmi = MakeWmiClient(host, user, password, "root\\cimv2[:x64]");
    TWmiGrid g;
    if (!RunWmiGrid(wmi,
                    "select Name, CurrentPressure, AveragePressure from "
                    "Win32_PerfFormattedData_BalancerStats_HyperVDynamicMemoryVM",
                    g)) {
      errorText = "Memory request failed. " + wmi.LastErrMsg;
      return false;
    }
    int32_t cName = g.Col("name"), cPressure = g.Col("currentpressure");
    if (g.FCols < 3 || g.FRows < 1 || cName < 0 || cPressure < 0) {
      errorText = "No memory info";
      return false;
    }
    int64_t maximum = 0;
    name.clear();
    std::string lastName;
    for (int32_t r = 0; r < g.FRows; ++r) {
      lastName = g.Cell(r, cName);
      const std::string& p = g.Cell(r, cPressure);
      if (p == "0" || Excluded(excludeList, lastName)) continue;
      int64_t v = WmiStrToInt64(p);
      if (v > maximum) {
        maximum = v;
        name = lastName;
      }
    }
    freeShare = (maximum > 100 || lastName.empty()) ? 0 : static_cast<double>(100 - maximum);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

// --- Software, system description, services ---

bool WmiInstalledSoftware(const std::string& host, const std::string& user,
                          const std::string& password, int32_t codePage,
                          std::vector<std::string>& lines, std::string& errorText) {
  lines.clear();
  try {
    if (codePage == 0) {
      std::string text;
      if (WmiGetProperty(host, "root\\cimv2", user, password, "Win32_OperatingSystem", "CodeSet",
                         "", false, 1250, text)) {
        int64_t cp = 0;
        codePage = TryWmiInt64(text, cp) ? static_cast<int32_t>(cp) : 1250;
      }
    }
    TWMI wmi = MakeWmiClient(host, user, password);
    if (codePage != 0) wmi.FCodePage = codePage;
    TWmiGrid g;
    if (!RunWmiGrid(wmi, "select Description, InstallDate, InstallState from Win32_Product", g)) {
      errorText = wmi.LastErrMsg;
      return false;
    }
    if (g.FCols < 3 || g.FRows < 1) {
      errorText = kNoResults;
      return false;
    }
    int32_t cDesc = g.Col("description"), cDate = g.Col("installdate"),
            cState = g.Col("installstate");
    if (cDesc < 0 || cDate < 0 || cState < 0) {
      errorText = kInvalidResults;
      return false;
    }
    for (int32_t r = 0; r < g.FRows; ++r) {
      const std::string& d = g.Cell(r, cDate);
      auto piece = [&](size_t pos, size_t len) { return pos < d.size() ? d.substr(pos, len) : ""; };
      std::string date = piece(0, 4) + "/" + piece(4, 2) + "/" + piece(6, 2);
      lines.push_back(g.Cell(r, cDesc) + "\t" + date + "\t" + g.Cell(r, cState));
    }
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

namespace {

// One read of the system description; false with the reason.
bool ReadOsDescription(TWMI& wmi, int32_t& codePage, std::string& description,
                       std::string& errorText) {
  TWmiGrid g;
  description.clear();
  if (!RunWmiGrid(wmi, "select Caption,CodeSet,CSDVersion,BuildNumber,CSName from "
                       "Win32_OperatingSystem", g)) {
    errorText = wmi.LastErrMsg;
    return false;
  }
  if (g.FCols < 3 || g.FRows < 1) {
    errorText = kNoResults;
    return false;
  }
  for (int32_t c = 1; c < g.FCols; ++c) {
    std::string col = LowerAscii(g.FNames[static_cast<size_t>(c)]);
    const std::string& v = g.Cell(0, c);
    if (col == "codeset") {
      int64_t cp = 0;
      codePage = TryWmiInt64(v, cp) ? static_cast<int32_t>(cp) : 0;
      description += v + " ";
    } else if (col == "name") {
    } else if (col == "csname") {
      description += "(" + v + ") ";
    } else {
      description += v + " ";
    }
  }
  description += "Build " + g.Cell(0, 0);
  return true;
}

}  // namespace

bool WmiOsInfo(const std::string& host, const std::string& user, const std::string& password,
               int32_t& codePage, int64_t& uptime, std::string& description,
               std::string& errorText) {
  codePage = 0;
  uptime = 0;
  description.clear();
  try {
    TWMI wmi = MakeWmiClient(host, user, password);
    if (!ReadOsDescription(wmi, codePage, description, errorText)) return false;
    if (codePage != 0 && !Contains(description, "Microsoft")) {
      wmi.FCodePage = codePage;
      if (!ReadOsDescription(wmi, codePage, description, errorText)) return false;
    }
    TWmiGrid g;
    if (RunWmiGrid(wmi, "select SystemUpTime from Win32_PerfFormattedData_PerfOS_System", g) &&
        g.FCols > 0 && g.FRows > 0) {
      int32_t c = g.Col("systemuptime");
      if (!TryWmiInt64(g.Cell(0, c < 0 ? 0 : c), uptime)) uptime = 0;
    }
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool WmiAutoServicesStopped(const std::string& host, const std::string& user,
                            const std::string& password, const std::string& exclude,
                            std::string& names, std::string& errorText) {
  names.clear();
  std::string text;
  if (!WmiGetProperty(host, "root\\cimv2", user, password, "Win32_Service", "Name",
                      "WHERE (StartMode=\"Auto\") and (State<>\"Running\")", true, 0, text)) {
    if (text == "not found") return true;
    errorText = text;
    return false;
  }
  if (!exclude.empty()) {
    std::string work = "\n" + text + "\r";
    for (int i = 1; work.size() > 2; ++i) {
      std::string field = ExtractField(exclude, i, ',');
      if (field.empty()) break;
      bool prefix = field.back() == '*';
      if (prefix) field.pop_back();
      if (field.empty()) continue;
      std::string needle = "\n" + field + (prefix ? "" : "\r");
      for (size_t at; work.size() > 2 && (at = work.find(needle)) != std::string::npos;) {
        // The whole line: from its LF to the LF of the next line (or the final CR).
        size_t end = work.find('\n', at + 1);
        if (end == std::string::npos) {
          work.erase(at);  // the last line; the one before it ends in CR
          break;
        }
        work.erase(at, end - at);
      }
    }
    text = work;
  }
  names = TrimText(text);
  return true;
}

bool WmiAutoServiceList(const std::string& host, const std::string& user,
                        const std::string& password, int32_t& codePage,
                        std::vector<std::string>& lines, std::string& errorText) {
  try {
    TWMI wmi = MakeWmiClient(WmiHostName(host), user, password);
    TWmiGrid g;
    if (codePage == 0) {
      int64_t cp = 0;
      if (RunWmiGrid(wmi, "select CodeSet from Win32_OperatingSystem", g) && g.FRows > 0 &&
          g.Col("codeset") >= 0 && TryWmiInt64(g.Cell(0, g.Col("codeset")), cp)) {
        codePage = static_cast<int32_t>(cp);
      } else {
        codePage = 0;
      }
    }
    if (codePage != 0) wmi.FCodePage = codePage;
    if (!RunWmiGrid(wmi,
                    "select Name, DisplayName, State, ServiceType from Win32_Service where "
                    "(StartMode=\"Auto\")",
                    g)) {
      errorText = wmi.LastErrMsg;
      return false;
    }
    lines.clear();
    if (g.FCols < 3 || g.FRows < 1) {
      errorText = "no data";
      return false;
    }
    int32_t cName = g.Col("name"), cState = g.Col("state"), cDisplay = g.Col("displayname"),
            cType = g.Col("servicetype");
    if (cName < 0 || cState < 0 || cDisplay < 0 || cType < 0) {
      errorText = "invalid Win32_Service results";
      return false;
    }
    for (int32_t r = 0; r < g.FRows; ++r) {
      lines.push_back(g.Cell(r, cName) + "\t" + g.Cell(r, cDisplay) + "\t" + g.Cell(r, cState) +
                      "\t" + g.Cell(r, cType));
    }
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

// --- Processes ---

std::string WmiMethodResultText(int64_t value) {
  switch (value) {
    case 2: return "Access denied";
    case 3: return "Insufficient privilege";
    case 8: return "Unknown failure";
    case 9: return "Path not found";
    case 21: return "Invalid parameter";
    default: return "Error #" + std::to_string(value);
  }
}

namespace {

std::unique_ptr<TWmiConnection> ProcessConnection(const std::string& host, const std::string& user,
                                                  const std::string& password) {
  std::string target = WmiHostName(host);
  bool local = IsLocalWmiHost(target);
  TWmiConnectParams params;
  params.FHost = target == "<local computer>" ? "." : target;
  params.FUser = local ? "" : user;
  params.FPassword = local ? "" : password;
  params.FFlags = WmiConnectFlags();
  return WmiConnect(params);
}

int64_t ReturnValue(const TWmiObject& out) {
  const TVariant* v = out.Find("ReturnValue");
  int64_t code = -1;
  if (v == nullptr || !TryWmiInt64(WideToAnsi(VariantToText(*v, 0)), code)) {
    throw EWmiError("Method result without a return value");
  }
  return code;
}

bool WmiTerminateProcess(TWmiConnection& conn, const TWmiObject& process, std::string& errorText) {
  TWmiObject in;
  in.Set("Reason", TVariant(int64_t{0}));
  int64_t code = ReturnValue(conn.ExecMethod(process, "Terminate", in));
  if (code == 0) return true;
  errorText = WmiMethodResultText(code);
  return false;
}

}  // namespace

bool WmiStartProcess(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& commandLine, const std::string& folder, int32_t& pid,
                     std::string& errorText) {
  try {
    auto conn = ProcessConnection(host, user, password);
    TWmiObject cls;
    cls.FClass = "Win32_Process";
    TWmiObject in;
    in.Set("CommandLine", TVariant(AnsiToWide(commandLine)));
    if (!folder.empty()) in.Set("CurrentDirectory", TVariant(AnsiToWide(folder)));
    TWmiObject out = conn->ExecMethod(cls, "Create", in);
    int64_t code = ReturnValue(out);
    if (code != 0) {
      errorText = WmiMethodResultText(code);
      return false;
    }
    const TVariant* v = out.Find("ProcessId");
    int64_t id = 0;
    if (v) TryWmiInt64(WideToAnsi(VariantToText(*v, 0)), id);
    pid = static_cast<int32_t>(id);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

int32_t WmiKillProcesses(const std::string& host, const std::string& user,
                         const std::string& password, const std::string& condition,
                         std::string& errorText) {
  int32_t count = 0;
  try {
    auto conn = ProcessConnection(host, user, password);
    // The condition only ever reaches the machine as the condition of a parsed query, also in
    // its "handle=" form, which addresses one process.
    TWmiObjects processes = conn->ExecQuery("SELECT * FROM Win32_Process WHERE " + condition);
    if (condition.rfind("handle=", 0) == 0 && processes.size() > 1) processes.resize(1);
    for (const TWmiObject& p : processes) {
      if (WmiTerminateProcess(*conn, p, errorText)) ++count;
    }
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  return count;
}

// --- Security products and updates ---

namespace {

int32_t Today() { return static_cast<int32_t>(std::floor(NowLocal())); }

int32_t DayNumber(TDateTime t) { return static_cast<int32_t>(std::floor(t)); }

// Decodes a Security Center product list into the flags and name; false with the reason.
bool DecodeProducts(const TWmiGrid& g, bool& noEnabled, bool& outOfDate, std::string& name,
                    std::string& errorText) {
  if (g.FCols < 1 || g.FRows < 1) {
    errorText = "Antivirus data not available";
    return false;
  }
  int32_t cName = g.Col("displayname"), cState = g.Col("productstate");
  if (cName < 0 || cState < 0) {
    errorText = kInvalidResults;
    return false;
  }
  noEnabled = true;
  outOfDate = false;
  name.clear();
  int32_t chosen = -1;
  for (int32_t r = 0; r < g.FRows; ++r) {
    int64_t state = 0;
    if (!TryWmiInt64(g.Cell(r, cState), state)) {
      errorText = "Invalid state " + g.Cell(r, cState);
      return false;
    }
    if ((state & 0xF000) != 0x1000) continue;
    noEnabled = false;
    if (chosen < 0) chosen = r;
    if ((state & 0xFF) != 0) {
      outOfDate = true;
      chosen = r;
      break;
    }
  }
  name = g.Cell(chosen < 0 ? 0 : chosen, cName);
  return true;
}

TRegistryKeyProbe& ProbeSlot() {
  static TRegistryKeyProbe probe;
  return probe;
}
std::mutex gProbeLock;

bool DefaultRegistryProbe(const std::string& host, uint32_t rootKey, const std::string& path,
                          bool view64, std::string& errorText) {
  errorText.clear();
  if (!host.empty() && !SameTextAscii(host, "localhost")) {
    errorText = "Cannot connect to " + host;
    return false;
  }
  std::unique_ptr<platform::TRegKey> key;
  uint32_t access = platform::KEY_READ | (view64 ? platform::KEY_WOW64_64KEY
                                                 : platform::KEY_WOW64_32KEY);
  return platform::TRegKey::Open(static_cast<platform::THKey>(rootKey), path, access, key) ==
         platform::kRegOk;
}

}  // namespace

bool RegistryKeyExists(const std::string& host, uint32_t rootKey, const std::string& path,
                       bool view64, std::string& errorText) {
  TRegistryKeyProbe probe;
  {
    std::lock_guard lock(gProbeLock);
    probe = ProbeSlot();
  }
  try {
    if (probe) return probe(host, rootKey, path, view64, errorText);
    return DefaultRegistryProbe(host, rootKey, path, view64, errorText);
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

void SetRegistryKeyProbe(TRegistryKeyProbe probe) {
  std::lock_guard lock(gProbeLock);
  ProbeSlot() = std::move(probe);
}

bool SecurityCenterProductStatus(const std::string& host, const std::string& user,
                                 const std::string& password, bool& noEnabledProduct,
                                 bool& outOfDate, std::string& productName,
                                 std::string& errorText) {
  bool result = false;
  noEnabledProduct = false;
  outOfDate = false;
  productName.clear();
  errorText.clear();
  try {
    TWMI wmi = MakeWmiClient(host, user, password, "root\\SecurityCenter2");
    TWmiGrid g;
    if (!RunWmiGrid(wmi, "SELECT displayname,productstate FROM AntivirusProduct", g)) {
      errorText = Contains(wmi.LastErrMsg, "Invalid class") ? "Data not available" : wmi.LastErrMsg;
      return false;
    }
    result = DecodeProducts(g, noEnabledProduct, outOfDate, productName, errorText);
    if (result && !noEnabledProduct && !outOfDate) {
      if (RunWmiGrid(wmi, "SELECT displayname,productstate FROM AntiSpywareProduct", g)) {
        DecodeProducts(g, noEnabledProduct, outOfDate, productName, errorText);
        noEnabledProduct = false;
      } else {
        errorText.clear();
      }
    }
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  return result;
}

bool DefenderStatus(const std::string& host, const std::string& user, const std::string& password,
                    std::string& stateText, int32_t& signatureAge, std::string& errorText) {
  try {
    TWMI wmi = MakeWmiClient(host, user, password, "Root\\Microsoft\\Windows\\Defender");
    TWmiGrid g;
    if (!RunWmiGrid(wmi, "select * from MSFT_MpComputerStatus", g)) {
      errorText =
          Contains(wmi.LastErrMsg, "Invalid namespace") ? "Data not available" : wmi.LastErrMsg;
      return false;
    }
    if (g.FCols < 1 || g.FRows < 1) {
      errorText = "Antivirus data not available";
      return false;
    }
    int32_t ages[3] = {g.Col("antispywaresignatureage"), g.Col("antivirussignatureage"),
                       g.Col("nissignatureage")};
    int32_t cState = g.Col("computerstate");
    if (ages[0] < 0 || ages[1] < 0 || ages[2] < 0 || cState < 0) {
      errorText = kInvalidResults;
      return false;
    }
    int64_t maxAge = INT64_MIN;
    for (int32_t c : ages) {
      int64_t v = 0;
      if (!TryWmiInt64(g.Cell(0, c), v)) {
        errorText = "Invalid SignatureAge value";
        return false;
      }
      maxAge = std::max(maxAge, v);
    }
    int64_t state = 0;
    if (!TryWmiInt64(g.Cell(0, cState), state)) {
      errorText = "Invalid state value " + g.Cell(0, cState);
      return false;
    }
    signatureAge = static_cast<int32_t>(maxAge);
    stateText = (state & 0x10) ? "Critical failure"
                : (state & 4)  ? "Pending manual steps"
                : (state & 2)  ? "Pending reboot"
                               : "";
    int32_t opt[3] = {g.Col("ioavprotectionenabled"), g.Col("onaccessprotectionenabled"),
                      g.Col("realtimeprotectionenabled")};
    if (opt[0] >= 0 && opt[1] >= 0 && opt[2] >= 0 && g.Cell(0, opt[0]) == "False" &&
        g.Cell(0, opt[1]) == "False" && g.Cell(0, opt[2]) == "False") {
      if (!stateText.empty()) stateText += ", ";
      stateText += "Real time protection disabled";
    }
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool KasperskyBaseDate(const std::string& text, int32_t& dayNumber) {
  std::string word = ExtractWord(text, 1, ' ');
  int64_t month = 0, day = 0, year = 0;
  if (!TryWmiInt64(ExtractField(word, 1, '/'), month) ||
      !TryWmiInt64(ExtractField(word, 2, '/'), day) ||
      !TryWmiInt64(ExtractField(word, 3, '/'), year) || year < 0 || year > 9999 || month > 12 ||
      day > 31 || month < 1 || day < 1) {
    return false;
  }
  if (year < 2000) year += 2000;
  TDateTime t = 0;
  if (!TryEncodeDateTime(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), 0,
                         0, 0, 0, t)) {
    return false;
  }
  dayNumber = DayNumber(t);
  return true;
}

bool KasperskyStatus(const std::string& host, const std::string& user,
                     const std::string& password, std::string& version, int32_t& baseAge,
                     int32_t& licenceDays, std::string& errorText) {
  try {
    TWMI wmi = MakeWmiClient(host, user, password, "Root\\Kaspersky\\Security");
    TWmiGrid g;
    if (!RunWmiGrid(wmi, "select * from KasperskySecurity_ProductInfo", g)) {
      errorText =
          Contains(wmi.LastErrMsg, "Invalid namespace") ? "KAV data not available" : wmi.LastErrMsg;
      return false;
    }
    if (g.FCols < 1 || g.FRows < 1) {
      errorText = "KAV data not available";
      return false;
    }
    int32_t cBases = g.Col("avbasesdatetime"), cConn = g.Col("connectionstate"),
            cLic = g.Col("islicenseinstalled"), cDays = g.Col("licensedaysleft"),
            cVer = g.Col("productversion");
    if (cBases < 0 || cConn < 0 || cLic < 0 || cDays < 0) {
      errorText = kInvalidResults;
      return false;
    }
    if (LowerAscii(g.Cell(0, cConn)) != "success") {
      errorText = "KAV connection " + g.Cell(0, cConn);
      return false;
    }
    version = cVer >= 0 ? g.Cell(0, cVer) : "";
    int64_t days = -1;
    if (LowerAscii(g.Cell(0, cLic)) == "true" && !TryWmiInt64(g.Cell(0, cDays), days)) {
      errorText = "Invalid KAV data";
      return false;
    }
    licenceDays = static_cast<int32_t>(days);
    const std::string& bases = g.Cell(0, cBases);
    if (bases == "Not installed") {
      baseAge = -1;
      return true;
    }
    int32_t day = 0;
    if (!KasperskyBaseDate(bases, day) || Today() - day < -1) {
      errorText = "Invalid KAV data";
      return false;
    }
    baseAge = std::max(Today() - day, 0);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool EsetStatus(const std::string& host, const std::string& user, const std::string& password,
                std::string& version, std::string& statusText, int32_t& baseAge,
                int32_t& licenceDays, std::string& errorText) {
  try {
    TWMI wmi = MakeWmiClient(host, user, password, "Root\\ESET");
    TWmiGrid g;
    if (!RunWmiGrid(wmi,
                    "select Version, VirusDBVersion, VirusDBLastUpdate, LicenseExpiration, "
                    "KernelRunning, StatusCode, StatusText from ESET_Product",
                    g)) {
      errorText =
          Contains(wmi.LastErrMsg, "Invalid namespace") ? "ESET data not available" : wmi.LastErrMsg;
      return false;
    }
    if (g.FCols < 1 || g.FRows < 1) {
      errorText = "ESET data not available";
      return false;
    }
    int32_t cDbVer = g.Col("virusdbversion"), cDbUpd = g.Col("virusdblastupdate"),
            cLic = g.Col("licenseexpiration"), cKernel = g.Col("kernelrunning"),
            cCode = g.Col("statuscode"), cText = g.Col("statustext"), cVer = g.Col("version");
    if (cDbVer < 0 || cDbUpd < 0 || cLic < 0 || cKernel < 0 || cCode < 0 || cText < 0) {
      errorText = kInvalidResults;
      return false;
    }
    version = cVer >= 0 ? g.Cell(0, cVer) : "";
    statusText.clear();
    std::string code = LowerAscii(g.Cell(0, cCode));
    if (code == "1" || code == "2") statusText += "; " + g.Cell(0, cText);
    std::string updated = g.Cell(0, cDbUpd);
    if (updated.empty()) {
      std::string word = ExtractWord(g.Cell(0, cDbVer), 2, ' ');
      if (!word.empty()) updated = word.substr(1, 8);
    }
    if (!updated.empty()) {
      int32_t age = -1;
      try {
        age = Today() - DayNumber(CimDateToDateTime(updated));
      } catch (const std::exception&) {
        age = -2;
      }
      if (age == -1) age = 0;
      if (age < 0) {
        errorText = "Invalid AV base date: " + updated;
        return false;
      }
      baseAge = age;
    } else {
      statusText += "; database update time missed";
      baseAge = -1;
    }
    const std::string& expires = g.Cell(0, cLic);
    if (!expires.empty()) {
      try {
        licenceDays = std::max(DayNumber(CimDateToDateTime(expires)) - Today(), 0);
      } catch (const std::exception&) {
        errorText = "Invalid license expiration date: " + expires;
        return false;
      }
    } else {
      licenceDays = -1;
    }
    if (!statusText.empty()) statusText.erase(0, 2);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool UpdateInstallDate(const std::string& text, TDateTime& date) {
  int64_t month = 0, day = 0, year = 0;
  if (!TryWmiInt64(ExtractField(text, 1, '/'), month) ||
      !TryWmiInt64(ExtractField(text, 2, '/'), day) ||
      !TryWmiInt64(ExtractField(text, 3, '/'), year) || year < 1 || year > 9999 || month < 1 ||
      month > 12 || day < 1 || day > 31) {
    return false;
  }
  return TryEncodeDateTime(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                           0, 0, 0, 0, date);
}

bool WindowsUpdatesStatus(const std::string& host, const std::string& user,
                          const std::string& password, uint8_t filter, std::string& hotfixId,
                          TDateTime& installedOn, std::string& errorText) {
  try {
    constexpr uint32_t kLocalMachine = 0x80000002u;
    std::string regError;
    bool pending = RegistryKeyExists(
        host, kLocalMachine,
        "Software\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending",
        true, regError);
    if (!pending && regError.empty()) {
      pending = RegistryKeyExists(
          host, kLocalMachine,
          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired",
          true, regError);
    }
    if (pending) {
      errorText = "Reboot pending";
      return false;
    }
    TWMI wmi = MakeWmiClient(host, user, password);
    TWmiGrid g;
    if (!RunWmiGrid(wmi, "select description,hotfixid,installedon from Win32_QuickFixEngineering",
                    g)) {
      errorText = wmi.LastErrMsg;
      return false;
    }
    if (g.FCols < 1 || g.FRows < 1) {
      errorText = "Updates data not available";
      return false;
    }
    int32_t cDesc = g.Col("description"), cId = g.Col("hotfixid"), cDate = g.Col("installedon");
    if (cDesc < 0 || cId < 0 || cDate < 0) {
      errorText = kInvalidResults;
      return false;
    }
    TDateTime newest = -1;
    int32_t row = -1;
    for (int32_t r = 0; r < g.FRows && filter <= 2; ++r) {
      std::string d = LowerAscii(g.Cell(r, cDesc));
      if ((filter == 1 && d != "security update") || (filter == 2 && d != "hotfix")) continue;
      TDateTime date = 0;
      if (!UpdateInstallDate(g.Cell(r, cDate), date)) {
        errorText = "Invalid date " + g.Cell(r, cDate);
        return false;
      }
      if (date > newest) {
        newest = date;
        row = r;
      }
    }
    if (row >= 0) {
      hotfixId = g.Cell(row, cId);
      installedOn = newest;
      return true;
    }
    static const char* const kNone[3] = {"No updates detected", "No Security updates detected",
                                         "No HotFix updates detected"};
    errorText = filter <= 2 ? kNone[filter] : "unknown filter mode";
    return false;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

}  // namespace orvik

// --- IIS ---

namespace orvik {

namespace {

constexpr double kFreshDays = 5.0 / 86400.0;
constexpr int kBusyChecks = 35;

struct TIISResultsRec {
  TDateTime time = 0;
  std::string host, inst;
  TIISMainRec data;
};

// Slots are read and written whole under this lock.
std::mutex gIisCacheLock;
std::array<TIISResultsRec, 6> gSiteSlots;
std::string gCacheHost = "-";
TDateTime gCacheTime = 0;
TIISCacheRec gCacheData;

std::mutex gBusyLock;
std::condition_variable gBusyChanged;
std::u16string gBusy;

std::u16string BusyKey(const std::string& host) {
  return u"\r" + LocaleLower(AnsiToWide(host)) + u"\n";
}

bool Fresh(TDateTime stamp, TDateTime now) { return std::fabs(now - stamp) <= kFreshDays; }

// Waits until no other reader holds the host (at most 16 s: 5 checks 200 ms apart, then 30
// checks 500 ms apart), then holds it. Waiting and taking happen under one lock, so two
// readers of a host never query it at once.
void BusyClaim(const std::string& host) {
  std::u16string key = BusyKey(host);
  std::unique_lock lock(gBusyLock);
  for (int check = 1; check <= kBusyChecks; ++check) {
    if (gBusy.find(key) == std::u16string::npos) break;
    gBusyChanged.wait_for(lock, std::chrono::milliseconds(check <= 5 ? 200 : 500));
  }
  gBusy += key;
}

class TBusyHold {
 public:
  explicit TBusyHold(std::string host) : FHost(std::move(host)) { BusyClaim(FHost); }
  ~TBusyHold() { IisBusyRemove(FHost); }
  TBusyHold(const TBusyHold&) = delete;
  TBusyHold& operator=(const TBusyHold&) = delete;

 private:
  std::string FHost;
};

int64_t CounterValue(const std::string& text) { return WmiInt64OrMinusOne(text); }

}  // namespace

void IisBusyAdd(const std::string& host) {
  std::lock_guard lock(gBusyLock);
  gBusy += BusyKey(host);
}

void IisBusyRemove(const std::string& host) {
  std::u16string key = BusyKey(host);
  {
    std::lock_guard lock(gBusyLock);
    for (size_t at; (at = gBusy.find(key)) != std::u16string::npos;) gBusy.erase(at, key.size());
  }
  gBusyChanged.notify_all();
}

void IisBusyWait(const std::string& host) {
  std::u16string key = BusyKey(host);
  std::unique_lock lock(gBusyLock);
  for (int check = 1; check <= kBusyChecks; ++check) {
    if (gBusy.find(key) == std::u16string::npos) return;
    gBusyChanged.wait_for(lock, std::chrono::milliseconds(check <= 5 ? 200 : 500));
  }
}

void IisClearCaches() {
  std::lock_guard lock(gIisCacheLock);
  gSiteSlots = {};
  gCacheHost = "-";
  gCacheTime = 0;
  gCacheData = {};
}

bool IisSiteCounters(const std::string& host, const std::string& user,
                     const std::string& password, const std::string& site, TIISMainRec& rec,
                     std::string& errorText) {
  errorText.clear();
  const std::string inst = SameTextAscii(site, "total") ? "_Total" : site;
  try {
    TBusyHold hold(host);
    TDateTime now = NowLocal();
    {
      std::lock_guard lock(gIisCacheLock);
      for (const TIISResultsRec& slot : gSiteSlots) {
        if (slot.host == host && slot.inst == inst && Fresh(slot.time, now)) {
          rec = slot.data;
          return true;
        }
      }
    }
    if (!IsSafeWqlText(inst)) {
      // The site name is pasted between quotes into the query.
      errorText = "Invalid site name";
      return false;
    }
    TWMI wmi = ClientFor(host, user, password);
    TWmiGrid g;
    if (!RunWmiGrid(wmi,
                    "select * from Win32_PerfRawData_W3SVC_WebService where name=\"" + inst + "\"",
                    g)) {
      errorText = wmi.LastErrMsg;
      return false;
    }
    if (g.FCols < 3 || g.FRows < 1) {
      errorText = "no data";
      return false;
    }
    using F32 = int32_t TIISMainRec::*;
    using F64 = int64_t TIISMainRec::*;
    static const std::pair<const char*, F32> k32[] = {
        {"serviceuptime", &TIISMainRec::UpTime},
        {"currentconnections", &TIISMainRec::CurConnections},
        {"currentcgirequests", &TIISMainRec::CurCGI},
        {"currentisapiextensionrequests", &TIISMainRec::CurISAPI},
        {"currentanonymoususers", &TIISMainRec::CurAnonymous},
        {"currentnonanonymoususers", &TIISMainRec::CurNonAnonymous},
        {"currentblockedasynciorequests", &TIISMainRec::CurBlockedAsyncIO},
        {"totalfilestransferred", &TIISMainRec::Files},
        {"totalfilesreceived", &TIISMainRec::FilesRec},
        {"totalfilessent", &TIISMainRec::FilesSent},
        {"totalmethodrequests", &TIISMainRec::Requests},
        {"totalcgirequests", &TIISMainRec::CGI},
        {"totalisapiextensionrequests", &TIISMainRec::ISAPI},
        {"totalanonymoususers", &TIISMainRec::Anonymous},
        {"totalnonanonymoususers", &TIISMainRec::NonAnonymous},
        {"totalgetrequests", &TIISMainRec::GET},
        {"totalheadrequests", &TIISMainRec::HEAD},
        {"totalpostrequests", &TIISMainRec::POST},
        {"totalputrequests", &TIISMainRec::PUT},
        {"totaloptionsrequests", &TIISMainRec::OPTIONS},
        {"totaldeleterequests", &TIISMainRec::DELETE},
        {"totalcopyrequests", &TIISMainRec::COPY},
        {"totallockrequests", &TIISMainRec::LOCK},
        {"totalmkcolrequests", &TIISMainRec::MKOL},
        {"totalmoverequests", &TIISMainRec::MOVE},
        {"totaltracerequests", &TIISMainRec::TRACE},
        {"totalsearchrequests", &TIISMainRec::SEARCH},
        {"totalnotfounderrors", &TIISMainRec::e404cnt},
        {"totallockederrors", &TIISMainRec::e423cnt},
    };
    static const std::pair<const char*, F64> k64[] = {
        {"totalbytestransferred", &TIISMainRec::Bytes},
        {"totalbytesreceived", &TIISMainRec::BytesRec},
        {"totalbytessent", &TIISMainRec::BytesSent},
    };
    for (const auto& [name, field] : k32) {
      int32_t c = g.Col(name);
      if (c < 0) continue;
      int64_t v = CounterValue(g.Cell(0, c));
      rec.*field = (v < INT32_MIN || v > INT32_MAX) ? -1 : static_cast<int32_t>(v);
    }
    for (const auto& [name, field] : k64) {
      int32_t c = g.Col(name);
      if (c >= 0) rec.*field = CounterValue(g.Cell(0, c));
    }
    rec.CurRequests = (rec.CurAnonymous == -1 || rec.CurNonAnonymous == -1)
                          ? -1
                          : rec.CurAnonymous + rec.CurNonAnonymous;
    {
      // The reading is as old as its answer: reaching the host may have taken a while.
      now = NowLocal();
      std::lock_guard lock(gIisCacheLock);
      for (TIISResultsRec& slot : gSiteSlots) {
        if ((slot.host == host && slot.inst == inst) || !Fresh(slot.time, now)) {
          slot = TIISResultsRec{now, host, inst, rec};
          break;
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool IisCacheCounters(const std::string& host, const std::string& user,
                      const std::string& password, TIISCacheRec& rec, std::string& errorText) {
  errorText.clear();
  try {
    TBusyHold hold(host);
    TDateTime now = NowLocal();
    {
      std::lock_guard lock(gIisCacheLock);
      if (gCacheHost == host && Fresh(gCacheTime, now)) {
        rec = gCacheData;
        return true;
      }
    }
    TWMI wmi = ClientFor(host, user, password);
    TWmiGrid g;
    if (!RunWmiGrid(wmi, "select * from Win32_PerfRawData_W3SVC_WebServiceCache", g)) {
      errorText = wmi.LastErrMsg;
      return false;
    }
    if (g.FCols <= 2 || g.FRows < 1) {
      errorText = "no data";
      return false;
    }
    static const std::pair<const char*, int32_t TIISCacheRec::*> kFields[] = {
        {"filecachehits", &TIISCacheRec::FileHits},
        {"filecachemisses", &TIISCacheRec::FileMisses},
        {"metadatacachehits", &TIISCacheRec::MetadataHits},
        {"metadatacachemisses", &TIISCacheRec::MetadataMisses},
        {"kerneluricachehits", &TIISCacheRec::KernelUriHits},
        {"kerneluricachemisses", &TIISCacheRec::KernelUriMisses},
        {"uricachehits", &TIISCacheRec::UriHits},
        {"uricachemisses", &TIISCacheRec::UriMisses},
        {"outputcachetotalhits", &TIISCacheRec::OutputHits},
        {"outputcachetotalmisses", &TIISCacheRec::OutputMisses},
    };
    for (const auto& [name, field] : kFields) {
      int32_t c = g.Col(name);
      if (c < 0) continue;
      int64_t v = CounterValue(g.Cell(0, c));
      rec.*field = (v < INT32_MIN || v > INT32_MAX) ? -1 : static_cast<int32_t>(v);
    }
    std::lock_guard lock(gIisCacheLock);
    gCacheHost = host;
    gCacheTime = NowLocal();
    gCacheData = rec;
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool IisSiteList(const std::string& host, const std::string& user, const std::string& password,
                 std::string& names, std::string& errorText) {
  std::string target = WmiHostName(host);
  bool local = IsLocalWmiHost(target);
  std::string text;
  bool ok = WmiGetProperty(target, "root\\cimv2", local ? "" : user, local ? "" : password,
                           "Win32_PerfRawData_W3SVC_WebService", "Name", "", true, 0, text);
  (ok ? names : errorText) = text;
  return ok;
}

}  // namespace orvik
