#include "core/handlers.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "core/agent_log.h"
#include "core/settings.h"
#include "core/status_record.h"

namespace orvik {

namespace {

const std::vector<TRequestName> kTestNames = {
    {"TEST-Ping", 0},         {"TEST-TCP", 1},          {"TEST-URL2", 2},
    {"TEST-DiskSpace2", 3},   {"TEST-FolderSize", 4},   {"TEST-FileExists", 5},
    {"TEST-ExternalPrg", 6},  {"TEST-SSH", 7},          {"TEST-FileHash", 8},
    {"TEST-Oracle", 9},       {"TEST-UNC", 10},         {"TEST-IBSQL", 11},
    {"TEST-MsSQL", 12},       {"TEST-MySQL", 13},       {"TEST-PGSQL", 14},
    {"TEST-Sybase", 15},      {"TEST-Process", 16},     {"TEST-Service", 17},
    {"TEST-SNMP3", 18},       {"TEST-NTLog2", 19},      {"TEST-CPU", 20},
    {"TEST-FileCompare", 21}, {"TEST-ODBC", 22},        {"TEST-SMTP", 23},
    {"TEST-POP3", 24},        {"TEST-IMAP", 25},        {"TEST-DNS", 26},
    {"TEST-LDAP", 27},        {"TEST-Trace", 28},       {"TEST-CountFiles", 29},
    {"TEST-PerfCounter", 31}, {"TEST-Script", 32},      {"TEST-UDP", 33},
    {"TEST-NTP", 34},         {"TEST-RADIUS", 35},      {"TEST-TextLog2", 37},
    {"TEST-TextLog3", 37},    {"TEST-ShellScript", 38}, {"TEST-TempMon", 39},
    {"TEST-Traffic", 40},     {"TEST-WMI", 42},         {"TEST-DICOM", 44},
    {"TEST-TopProc", 45},     {"TEST-DHCP", 46},        {"TEST-SOAP", 48},
    {"TEST-EMail", 49},       {"TEST-Cert", 50},        {"TEST-Reg", 52},
    {"TEST-SNMPTable", 53},   {"TEST-Memory", 54},      {"TEST-VM", 55},
    {"TEST-OPC", 63},         {"TEST-SMART", 64},       {"TEST-NIS", 65},
    {"TEST-ILO", 66},         {"TEST-NETAPP", 71},      {"TEST_CISCO", 74},
    {"TEST_JUNIPER", 78},     {"TEST_UPS", 81},         {"TEST-IIS", 91},
    {"TEST-SYN", 92},         {"TEST-QNAP", 95},        {"TEST-BigIP", 98},
    {"TEST-NScaler", 101},    {"TEST-WDavSpace", 103},  {"TEST-SIP", 104},
    {"TEST-AvStatus", 105},   {"TEST-WUpdates", 106},   {"TEST-ipmiPing", 107},
    {"TEST-ipmi", 108},       {"TEST-DhcpPool", 114},   {"TEST-ProcSNMP", 164},
    {"TEST-CPUs", 165},       {"TEST-DiskSpaceS", 166}, {"TEST-CompFolders", 198},
};

const std::vector<TRequestName> kActionNames = {
    {"ACT-ExternalCmd", 3},     {"ACT-StopService", 8},    {"ACT-StartService", 9},
    {"ACT-RestartService", 10}, {"ACT-Remote Reboot", 11}, {"ACT-Reboot", 12},
    {"ACT-Syslog", 15},         {"ACT-SQLQuery", 16},      {"ACT-TCPUDPsend", 17},
    {"ACT-SNMPSet", 20},        {"ACT-SNMPTrap", 23},      {"ACT-LogEvent", 24},
    {"ACT-HTTPSend", 26},       {"ACT-RExec", 37},         {"ACT-RKill", 38},
};

const std::vector<std::string> kServiceNames = {
    "GetInfo",
    "TEST-URL2",
    "TEST-SNMP3",
    "TEST-FileHash",
    "TEST-DNS",
    "TEST-PerfCounter",
    "TEST-ShellScript",
    "TEST-ODBC",
    "TEST-EMail",
    "TEST-SOAP",
    "TEST-OPC",
    "TEST-SMART",
    "GetProcListSNMP",
    "GetProcessesList",
    "GetServicesList",
    "GetEventLogFiles",
    "GetEventLogSources",
    "GetDriveList",
    "GetNetworkInterfaces",
    "GetInterfacesTraffic",
    "GetFilesList",
    "GetTempProbes",
    "GetODBCSources",
    "GetIECertList",
    "GetDataStores",
    "getsysinfo1",
    "getsysinfo2",
    "nmsubnets",
    "GetIISInstances",
};

// What the stand-ins check before they answer "not implemented": the enable flags behind a
// handler (any of them on lets it run) and the text of its "600" reply.
struct TStandIn {
  std::vector<std::string> Flags;
  bool TestWording;  // "test is not allowed" rather than "operation is not allowed"
};

const std::map<int, TStandIn>& TestStandIns() {
  static const auto* table = new std::map<int, TStandIn>{
      {0, {{"Ping"}, false}},
      {1, {{"TCP"}, false}},
      {2, {{"URL"}, false}},
      {3, {{"FreeSpace"}, true}},
      {4, {{"FolderSize"}, true}},
      {5, {{"FileExists"}, true}},
      {6, {{"External"}, true}},
      {7, {{"SSH"}, false}},
      {8, {{"FileCRC"}, true}},
      {9, {{"Oracle"}, false}},
      {10, {{"UNC"}, true}},
      {11, {{"Interbase"}, false}},
      {12, {{"MSSQL"}, false}},
      {13, {{"MySQL"}, false}},
      {14, {{"Postgre"}, false}},
      {15, {{"Sybase"}, false}},
      {16, {{"Process"}, true}},
      {17, {{"Service"}, true}},
      {18, {{"SNMP"}, false}},
      {19, {{"EventLog"}, true}},
      {20, {{"CPUUsage"}, true}},
      {21, {{"CompareFiles"}, true}},
      {22, {{"ODBC"}, false}},
      {23, {{"SMTP"}, false}},
      {24, {{"POP3"}, false}},
      {25, {{"IMAP"}, false}},
      {26, {{"DNS"}, false}},
      {27, {{"LDAP"}, false}},
      {28, {{"Trace"}, false}},
      {29, {{"CountFiles"}, true}},
      {31, {{"PerfCounter"}, true}},
      {32, {{"Script"}, true}},
      {33, {{"UDP"}, false}},
      {34, {{"NTP"}, false}},
      {35, {{"RADIUS"}, false}},
      {37, {{"TextLog"}, false}},
      {38, {{"ShellScript"}, false}},
      {39, {{"TempMon"}, false}},
      {40, {{"Traffic"}, false}},
      {42, {{"WMI"}, false}},
      {44, {{"DICOM"}, false}},
      {45, {{"TopProcess"}, false}},
      {46, {{"DHCP"}, false}},
      {48, {{"SOAP"}, false}},
      {49, {{"EmailTest"}, false}},
      {50, {{"Certificate"}, false}},
      {52, {{"Registry"}, false}},
      {53, {{"SNMPTable"}, false}},
      {54, {{"Memory"}, false}},
      {55, {{"VMhosts"}, false}},
      {63, {{"OPC"}, false}},
      {64, {{"HddSmart"}, false}},
      {65, {{"NIS"}, false}},
      {66, {{"iLOHealth", "iLOTemp", "iLOFans", "iLOPower", "iLODisks"}, true}},
      {71, {{"NetappHealth", "NetappTemp", "NetappDisks"}, true}},
      {74, {{"CiscoHealth", "CiscoTemp", "CiscoFans", "CiscoPower"}, true}},
      {78, {{"JuniperHealth", "JuniperTemp", "JuniperFans"}, true}},
      {81,
       {{"UPSHealth", "UPSLoad", "UPSCharged", "UPSVoltsIN", "UPSVoltsOut", "UPSTemp", "UPSTime"},
        true}},
      {91, {{"IIS"}, true}},
      {92, {{"SynHealth", "SynTemp", "SynLoad"}, true}},
      {95, {{"QnapHealth", "QnapTemp", "QnapFans"}, true}},
      {98, {{"BigIPHealth", "BigIPTemp", "BigIPStats"}, true}},
      {101, {{"NScalTemp", "NScalStats"}, true}},
      {103, {{"WebDav"}, true}},
      {104, {{"SIP"}, true}},
      {105, {{"AvStatus"}, false}},
      {106, {{"Updates"}, false}},
      {107, {{"RmcpPing"}, false}},
      {108, {{"IPMIHealth"}, true}},
      {114, {{"DhcpPool"}, false}},
      {164, {{"Process"}, true}},
      {165, {{"CPUUsage"}, true}},
      {166, {{"FreeSpace"}, true}},
      {198, {{"CompFolders"}, true}},
  };
  return *table;
}

const std::map<int, std::string>& ActionFlags() {
  static const auto* table = new std::map<int, std::string>{
      {3, "ExternalCmd"},   {8, "StopService"}, {9, "StartService"}, {10, "RestartService"},
      {11, "RemoteReboot"}, {12, "Reboot"},     {15, "Syslog"},      {16, "SQLQuery"},
      {17, "TCPSend"},      {20, "SNMPSet"},    {23, "SNMPTrap"},    {24, "LogEvent"},
      {26, "HTTPSend"},     {37, "RExec"},      {38, "RKill"},
  };
  return *table;
}

// The enable flags behind a list query: any of them on lets it run, or with NeedsAll every one.
struct TListStandIn {
  TListStandIn(std::initializer_list<std::string> flags, bool needsAll = false)
      : Flags(flags), NeedsAll(needsAll) {}
  std::vector<std::string> Flags;
  bool NeedsAll;
};

const std::map<std::string, TListStandIn>& ListFlags() {
  static const auto* table = new std::map<std::string, TListStandIn>{
      {"GetProcListSNMP", {"Process"}},
      {"GetProcessesList", {"Process"}},
      {"GetServicesList", {"Service"}},
      {"GetEventLogFiles", {"EventLog"}},
      {"GetEventLogSources", {"EventLog"}},
      {"GetDriveList", {"FreeSpace"}},
      {"GetNetworkInterfaces", {"Traffic"}},
      {"GetInterfacesTraffic", {"Traffic"}},
      {"GetFilesList",
       {"FolderSize", "CountFiles", "FileExists", "FileCRC", "CompareFiles", "TextLog"}},
      {"GetTempProbes", {"TempMon"}},
      {"GetODBCSources", {"ODBC"}},
      {"GetIECertList", {"URL"}},
      {"GetDataStores", {"VMhosts"}},
      // The system information is read over SNMP and WMI both.
      {"getsysinfo1", {{"SNMP", "WMI"}, true}},
      {"getsysinfo2", {{"SNMP", "WMI"}, true}},
      {"GetIISInstances", {"IIS"}},
  };
  return *table;
}

struct TRegistry {
  std::shared_mutex Lock;
  std::map<int, TTestHandler> Tests;
  std::map<int, TActionHandler> Actions;
  std::map<std::string, TListHandler> Lists;
  TTextLogHandler TextLog;
  TFlagReader Flags;
  std::shared_ptr<TDiscoveryRequests> Discovery = std::make_shared<TDiscoveryRequests>();
  TTrapRequest TrapParams, TrapFilters;
  TTrapFlagChanged TrapFlagHook;
  std::function<double()> AccountsStamp;
};

TRegistry& Registry() {
  static TRegistry* r = new TRegistry();  // never freed: workers may outlive main()
  return *r;
}

bool AnyFlagOn(bool actionSection, const std::vector<std::string>& keys) {
  TFlagReader reader;
  {
    std::shared_lock<std::shared_mutex> g(Registry().Lock);
    reader = Registry().Flags;
  }
  if (!reader) return true;
  for (const auto& key : keys) {
    if (reader(actionSection, key)) return true;
  }
  return false;
}

bool ListAllowed(const TListStandIn& standIn) {
  if (!standIn.NeedsAll) return AnyFlagOn(false, standIn.Flags);
  for (const auto& key : standIn.Flags) {
    if (!AnyFlagOn(false, {key})) return false;
  }
  return true;
}

const char* const kNotImplemented = "301\nnot implemented";

}  // namespace

const std::vector<TRequestName>& TestRequestNames() { return kTestNames; }

const std::vector<TRequestName>& ActionRequestNames() { return kActionNames; }

int TestCodeByName(const std::string& name) {
  for (const auto& n : kTestNames) {
    if (name == n.Name) return n.Code;
  }
  return -1;
}

int ActionCodeByName(const std::string& name) {
  for (const auto& n : kActionNames) {
    if (name == n.Name) return n.Code;
  }
  return -1;
}

const std::vector<std::string>& ServiceRequestNames() { return kServiceNames; }

void RegisterTestHandler(int code, TTestHandler handler) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().Tests[code] = std::move(handler);
}

void RegisterTextLogHandler(TTextLogHandler handler) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().TextLog = std::move(handler);
}

void RegisterActionHandler(int code, TActionHandler handler) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().Actions[code] = std::move(handler);
}

void RegisterListHandler(const std::string& serviceName, TListHandler handler) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().Lists[serviceName] = std::move(handler);
}

void ClearRegisteredHandlers() {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  auto& r = Registry();
  r.Tests.clear();
  r.Actions.clear();
  r.Lists.clear();
  r.TextLog = nullptr;
  r.TrapParams = r.TrapFilters = nullptr;
  r.TrapFlagHook = nullptr;
  r.Discovery = std::make_shared<TDiscoveryRequests>();
}

namespace {

std::vector<TEnableKey> BuildEnableKeys() {
  std::vector<TEnableKey> keys;
  for (const TTestFlagDef& d : TestFlagDefs) {
    TEnableKey k{d.Key, false, d.Default, {}};
    for (const TRequestName& n : kTestNames) {
      auto st = TestStandIns().find(n.Code);
      if (st == TestStandIns().end()) continue;
      for (const std::string& flag : st->second.Flags) {
        if (flag == d.Key) k.Requests.push_back(n.Name);
      }
    }
    for (const std::string& name : kServiceNames) {
      auto fl = ListFlags().find(name);
      if (fl == ListFlags().end()) continue;
      const std::vector<std::string>& flags = fl->second.Flags;
      if (std::find(flags.begin(), flags.end(), d.Key) == flags.end()) continue;
      if (!fl->second.NeedsAll) {
        k.Requests.push_back(name);
        continue;
      }
      // A list query that needs several keys names the others.
      std::string others;
      for (const std::string& flag : flags) {
        if (flag != d.Key) others += (others.empty() ? "" : ", ") + flag;
      }
      k.Requests.push_back(name + " (with " + others + ")");
    }
    // The active agent's trap listener runs while this key is on; it has no request of its own.
    if (k.Key == "SNMPTrap") k.Requests.push_back("the SNMP trap listener (active agent)");
    keys.push_back(std::move(k));
  }
  for (const TActionFlagDef& d : ActionFlagDefs) {
    TEnableKey k{d.Key, true, false, {}};
    for (const TRequestName& n : kActionNames) {
      auto fl = ActionFlags().find(n.Code);
      if (fl != ActionFlags().end() && fl->second == d.Key) k.Requests.push_back(n.Name);
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace

const std::vector<TEnableKey>& EnableKeys() {
  // Made from constant tables only: built once, not at every refused request.
  static const auto* keys = new std::vector<TEnableKey>(BuildEnableKeys());
  return *keys;
}

const std::vector<std::string>& ManageRequestNames() {
  static const auto* names =
      new std::vector<std::string>{"ReloadCfg", "ReloadApp", "QUIT", "GetSettings", "SetSettings"};
  return *names;
}

const std::vector<std::string>& UploadRequestNames() {
  static const auto* names = new std::vector<std::string>{"UpgradeCode", "UpgradeOrvikCfg"};
  return *names;
}

std::string EnableKeysMarkdown() {
  std::string out;
  auto table = [&out](bool actions) {
    out += "| key | default | requests |\n|---|---|---|\n";
    for (const TEnableKey& k : EnableKeys()) {
      if (k.Action != actions) continue;
      std::string requests;
      for (const std::string& r : k.Requests) requests += (requests.empty() ? "" : ", ") + r;
      out += "| `" + k.Key + "` | " + (k.Default ? "1" : "0") + " | " + requests + " |\n";
    }
  };
  out += "Tests: `[EnabledTests]` (passive agent), `[Active_EnabledTests]` (active agent).\n\n";
  table(false);
  out +=
      "\nActions: `[EnabledActions]` (passive agent), `[Active_EnabledActions]` (active "
      "agent).\n\n";
  table(true);
  auto join = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
  };
  out += "\nOther switches:\n\n| key | default | what it switches on |\n|---|---|---|\n";
  out += "| `[RemoteManagment] AllowManage` (passive) | 0 | " + join(ManageRequestNames()) +
         ", from the addresses in `ManageAddr` (default 127.0.0.1) |\n";
  out += "| `[RemoteManagment] AllowUpdates` (passive) | 0 | " + join(UploadRequestNames()) +
         ", from the addresses in `UpdateAddr` (default 127.0.0.1) |\n";
  out +=
      "| `[Active_Basic] FullAccess` (active) | 0 | the Orvik Manager link to `ManagerHost` and "
      "`ManagerPort` |\n";
  return out;
}

std::string SwitchedOffNote(const std::string& request) {
  const TSettingsLayout& layout = SettingsLayout();
  std::string off;
  for (const TEnableKey& k : EnableKeys()) {
    for (const std::string& r : k.Requests) {
      if (r != request && r.rfind(request + " (", 0) != 0) continue;
      if (AnyFlagOn(k.Action, {k.Key})) continue;
      off += (off.empty() ? "" : ", ") + k.Key + "=1 in [" +
             (k.Action ? layout.EnabledActions : layout.EnabledTests) + "]";
    }
  }
  if (off.empty()) return std::string();
  return "\"" + request + "\" is switched off (600): " + off + " of orvik.ini turns it on";
}

namespace {

// A "600" reply names, in the failure log, the key that switches its request on. The caller
// can repeat the request at will: the log counts the repeats.
void NoteSwitchedOff(const std::string& request, const std::string& reply) {
  if (reply.rfind("600\n", 0) != 0) return;
  const std::string note = SwitchedOffNote(request);
  if (!note.empty()) WriteAgentLogCollapsed(AgentSettings()->ServiceName, note, 2);
}

}  // namespace

bool HandlerFlagOn(bool actionSection, const std::string& key) {
  return AnyFlagOn(actionSection, {key});
}

void SetFlagReader(TFlagReader reader) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().Flags = std::move(reader);
}

bool TestFlagOn(const std::string& key) { return HandlerFlagOn(false, key); }

namespace {

void CallTestHandlerOnly(int code, const std::string& name, std::string& reply,
                         const std::string& params, TTestHostRec& host) {
  TTestHandler handler;
  TTextLogHandler textLog;
  {
    std::shared_lock<std::shared_mutex> g(Registry().Lock);
    auto it = Registry().Tests.find(code);
    if (it != Registry().Tests.end()) handler = it->second;
    textLog = Registry().TextLog;
  }
  if (code == 37 && textLog) {
    std::u16string out = textLog(linkutil::AnsiToUtf16(params), host, name == "TEST-TextLog3");
    reply = linkutil::Utf16ToAnsi(out);
    return;
  }
  if (handler) {
    handler(reply, params, host);
    return;
  }
  auto st = TestStandIns().find(code);
  if (st != TestStandIns().end() && !AnyFlagOn(false, st->second.Flags)) {
    reply = st->second.TestWording ? "600\ntest is not allowed" : "600\noperation is not allowed";
    return;
  }
  reply = kNotImplemented;
}

void CallActionHandlerOnly(int code, std::string& reply, const std::string& params) {
  TActionHandler handler;
  {
    std::shared_lock<std::shared_mutex> g(Registry().Lock);
    auto it = Registry().Actions.find(code);
    if (it != Registry().Actions.end()) handler = it->second;
  }
  if (handler) {
    handler(reply, params);
    return;
  }
  auto fl = ActionFlags().find(code);
  if (fl != ActionFlags().end() && !AnyFlagOn(true, {fl->second})) {
    reply = "600\noperation is not allowed";
    return;
  }
  reply = kNotImplemented;
}

}  // namespace

void CallTestHandler(int code, const std::string& name, std::string& reply,
                     const std::string& params, TTestHostRec& host) {
  CallTestHandlerOnly(code, name, reply, params, host);
  NoteSwitchedOff(name, reply);
}

void CallActionHandler(int code, std::string& reply, const std::string& params) {
  CallActionHandlerOnly(code, reply, params);
  for (const TRequestName& n : kActionNames) {
    if (n.Code == code) NoteSwitchedOff(n.Name, reply);
  }
}

bool CallServiceHandler(const std::string& name, std::string& reply, const std::string& params) {
  bool known = false;
  for (const auto& n : kServiceNames) {
    if (n == name) known = true;
  }
  if (!known || name == "GetInfo" || name == "nmsubnets") return false;
  int code = TestCodeByName(name);
  if (code >= 0) {
    TTestHostRec fresh;
    CallTestHandler(code, name, reply, params, fresh);
    return true;
  }
  TListHandler handler;
  {
    std::shared_lock<std::shared_mutex> g(Registry().Lock);
    auto it = Registry().Lists.find(name);
    if (it != Registry().Lists.end()) handler = it->second;
  }
  if (handler) {
    handler(reply, params);
    NoteSwitchedOff(name, reply);
    return true;
  }
  auto fl = ListFlags().find(name);
  if (fl != ListFlags().end() && !ListAllowed(fl->second)) {
    reply = "600\noperation is not allowed";
    NoteSwitchedOff(name, reply);
    return true;
  }
  reply = kNotImplemented;
  return true;
}

// Stand-in discovery: it holds no LANs, so scans never start and LAN edits find nothing.
int TDiscoveryRequests::LanCount() { return 0; }

void TDiscoveryRequests::StartDiscovery() {}

void TDiscoveryRequests::SubnetsRequest(std::string& reply, bool enabled) {
  reply = enabled ? "300\nnot implemented" : "600\noperation is not allowed";
}

void TDiscoveryRequests::LansUpdateRequest(std::string& reply, const std::string& params,
                                           std::string& memo, std::string&, bool& startFlag) {
  reply.clear();
  std::string first = params.substr(0, params.find('\n'));
  while (!first.empty() && static_cast<unsigned char>(first.back()) <= ' ') first.pop_back();
  startFlag = first == "1";
  memo = startFlag ? " 0 LANs for discovery" : "Discovery stopped";
}

void TDiscoveryRequests::AddLanRequest(std::string& reply, const std::string&, std::string&,
                                       std::string& log, double&) {
  reply = "300\nLAN not created";
  log += "LAN not created\r\n";
}

void TDiscoveryRequests::EditLanRequest(std::string& reply, const std::string&, std::string&,
                                        std::string& log, double&) {
  reply.clear();
  log += "LAN params NOT changed\r\n";
}

void TDiscoveryRequests::DelLanRequest(std::string& reply, const std::string& params,
                                       std::string& memo, std::string& log, double&) {
  std::string first = params.substr(0, params.find('\n'));
  while (!first.empty() && static_cast<unsigned char>(first.back()) <= ' ') first.pop_back();
  bool number = !first.empty();
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (!(std::isdigit(static_cast<unsigned char>(first[i])) || (i == 0 && first[i] == '-')))
      number = false;
  }
  if (!number) {
    reply = "501\nInvalid DelLAN params";
    log += "Invalid DelLAN params\r\n";
    return;
  }
  reply.clear();
  memo = "LAN removed";
}

void TDiscoveryRequests::ScanLanRequest(std::string& reply, const std::string& params,
                                        std::string& memo, std::string& log) {
  std::string first = params.substr(0, params.find('\n'));
  while (!first.empty() && static_cast<unsigned char>(first.back()) <= ' ') first.pop_back();
  try {
    std::size_t used = 0;
    long id = std::stol(first, &used);
    if (used != first.size()) throw std::invalid_argument("id");
    reply.clear();
    if (id >= 0) {
      memo = "LAN missed #" + std::to_string(id);
      reply = "501\nLAN missed #" + std::to_string(id);
    }
  } catch (const std::exception&) {
    reply = "501\nInvalid ScanLAN params";
    log += "Invalid ScanLAN params\r\n";
  }
}

void TDiscoveryRequests::ScanOnRequest(std::string& reply, const std::string&, std::string& memo,
                                       std::string&) {
  reply.clear();
  memo = "0 LANs for discovery";
}

void TDiscoveryRequests::ScanOffRequest(std::string& reply, const std::string&, std::string& memo,
                                        std::string&) {
  reply.clear();
  memo = " Discovery stopped";
}

void TDiscoveryRequests::SetHostIP4(const TTestHostRec&, bool& moved, bool& changed,
                                    std::string& hostResult) {
  moved = changed = false;
  hostResult.clear();
}

void SetDiscovery(std::shared_ptr<TDiscoveryRequests> discovery) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().Discovery = discovery ? std::move(discovery) : std::make_shared<TDiscoveryRequests>();
}

std::shared_ptr<TDiscoveryRequests> Discovery() {
  std::shared_lock<std::shared_mutex> g(Registry().Lock);
  return Registry().Discovery;
}

void RegisterTrapRequests(TTrapRequest listenerParams, TTrapRequest filters) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().TrapParams = std::move(listenerParams);
  Registry().TrapFilters = std::move(filters);
}

void CallTrapListenerParams(std::string& reply, const std::string& params, std::string& linkErr) {
  TTrapRequest fn;
  {
    std::shared_lock<std::shared_mutex> g(Registry().Lock);
    fn = Registry().TrapParams;
  }
  if (fn) fn(reply, params, linkErr);
}

void CallTrapFilters(std::string& reply, const std::string& params, std::string& linkErr) {
  TTrapRequest fn;
  {
    std::shared_lock<std::shared_mutex> g(Registry().Lock);
    fn = Registry().TrapFilters;
  }
  if (fn) fn(reply, params, linkErr);
}

void SetTrapFlagChangedHook(TTrapFlagChanged hook) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().TrapFlagHook = std::move(hook);
}

void TrapFlagChanged(bool on) {
  TTrapFlagChanged fn;
  {
    std::shared_lock<std::shared_mutex> g(Registry().Lock);
    fn = Registry().TrapFlagHook;
  }
  if (fn) fn(on);
}

void SetSnmpAccountsStampSource(std::function<double()> source) {
  std::unique_lock<std::shared_mutex> g(Registry().Lock);
  Registry().AccountsStamp = std::move(source);
}

double SnmpAccountsStamp() {
  std::function<double()> fn;
  {
    std::shared_lock<std::shared_mutex> g(Registry().Lock);
    fn = Registry().AccountsStamp;
  }
  return fn ? fn() : 0.0;
}

}  // namespace orvik
