#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/dates.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/link_crypto.h"
#include "core/request_text.h"
#include "core/status_record.h"

namespace orvik {

using platform::TIniDocument;

// ---------------------------------------------------------------------------------------------
// Enable flags

#define ORVIK_TEST_FLAG(key, name, pos, def) \
  TTestFlagDef { #key, name, pos, def, &TTestFlags::key }
#define ORVIK_ACTION_FLAG(key, name, pos) \
  TActionFlagDef { #key, name, pos, &TActionFlags::key }

const std::array<TTestFlagDef, kTestFlagCount> TestFlagDefs = {{
    ORVIK_TEST_FLAG(UNC, "UNC", 13, true),
    ORVIK_TEST_FLAG(FreeSpace, "Drive Space", 14, true),
    ORVIK_TEST_FLAG(FolderSize, "Folder Size", 15, true),
    ORVIK_TEST_FLAG(CountFiles, "Count Files", 16, true),
    ORVIK_TEST_FLAG(FileExists, "File Availability", 17, true),
    ORVIK_TEST_FLAG(FileCRC, "File Integrity", 18, true),
    ORVIK_TEST_FLAG(CompareFiles, "File Compare", 20, true),
    ORVIK_TEST_FLAG(Process, "Process", 21, true),
    ORVIK_TEST_FLAG(Service, "Service", 22, true),
    ORVIK_TEST_FLAG(EventLog, "NT Event Log", 23, true),
    ORVIK_TEST_FLAG(CPUUsage, "CPU Usage", 24, true),
    ORVIK_TEST_FLAG(PerfCounter, "Perf Counter", 25, true),
    ORVIK_TEST_FLAG(SNMP, "SNMP", 35, true),
    ORVIK_TEST_FLAG(Script, "Script", 0, false),
    ORVIK_TEST_FLAG(External, "External", 27, false),
    ORVIK_TEST_FLAG(Ping, "Ping", 1, false),
    ORVIK_TEST_FLAG(TCP, "TCP", 4, false),
    ORVIK_TEST_FLAG(UDP, "UDP", 5, false),
    ORVIK_TEST_FLAG(ODBC, "ODBC", 28, false),
    ORVIK_TEST_FLAG(TextLog, "Text Log", 19, false),
    ORVIK_TEST_FLAG(ShellScript, "Shell Script", 26, false),
    ORVIK_TEST_FLAG(Traffic, "Traffic Monitor", 36, true),
    ORVIK_TEST_FLAG(NTP, "NTP/SNTP", 6, true),
    ORVIK_TEST_FLAG(SMTP, "SMTP", 7, true),
    ORVIK_TEST_FLAG(POP3, "POP3", 8, true),
    ORVIK_TEST_FLAG(IMAP, "IMAP", 9, true),
    ORVIK_TEST_FLAG(DNS, "DNS", 10, true),
    ORVIK_TEST_FLAG(LDAP, "LDAP", 11, true),
    ORVIK_TEST_FLAG(RADIUS, "RADIUS", 12, true),
    ORVIK_TEST_FLAG(URL, "URL", 2, true),
    ORVIK_TEST_FLAG(Sybase, "Sybase", 34, true),
    ORVIK_TEST_FLAG(Interbase, "Interbase", 29, true),
    ORVIK_TEST_FLAG(Oracle, "Oracle", 32, true),
    ORVIK_TEST_FLAG(MSSQL, "MS SQL", 30, true),
    ORVIK_TEST_FLAG(MySQL, "MySQL", 31, true),
    ORVIK_TEST_FLAG(Postgre, "Postgre", 33, true),
    ORVIK_TEST_FLAG(Trace, "Trace", 3, true),
    ORVIK_TEST_FLAG(TempMon, "Temperature Monitor", 37, true),
    ORVIK_TEST_FLAG(WMI, "WMI", 38, true),
    ORVIK_TEST_FLAG(DICOM, "DICOM", 39, true),
    ORVIK_TEST_FLAG(TopProcess, "Dominant Process", 40, true),
    ORVIK_TEST_FLAG(DHCP, "DHCP", 41, true),
    ORVIK_TEST_FLAG(SNMPTrap, "SNMP Trap test", 94, true),
    ORVIK_TEST_FLAG(SSH, "SSH", 42, true),
    ORVIK_TEST_FLAG(SOAP, "SOAP/XML", 43, true),
    ORVIK_TEST_FLAG(OPC, "OPC", 50, true),
    ORVIK_TEST_FLAG(EmailTest, "E-Mail", 44, true),
    ORVIK_TEST_FLAG(Certificate, "SSL certificate", 45, true),
    ORVIK_TEST_FLAG(Registry, "Registry", 46, true),
    ORVIK_TEST_FLAG(SNMPTable, "SNMP Table", 47, true),
    ORVIK_TEST_FLAG(Memory, "Memory", 48, true),
    ORVIK_TEST_FLAG(VMhosts, "VM", 49, true),
    ORVIK_TEST_FLAG(HddSmart, "SMART", 51, true),
    ORVIK_TEST_FLAG(NIS, "NIS", 52, true),
    ORVIK_TEST_FLAG(iLOHealth, "iLO Health", 53, true),
    ORVIK_TEST_FLAG(iLOTemp, "iLO Temp", 54, true),
    ORVIK_TEST_FLAG(iLOFans, "iLO Fans", 55, true),
    ORVIK_TEST_FLAG(iLOPower, "iLO Power", 56, true),
    ORVIK_TEST_FLAG(iLODisks, "iLO Disks", 57, true),
    ORVIK_TEST_FLAG(NetappHealth, "NetApp Health", 58, true),
    ORVIK_TEST_FLAG(NetappTemp, "NetApp Temp", 59, true),
    ORVIK_TEST_FLAG(NetappDisks, "NetApp RAID", 60, true),
    ORVIK_TEST_FLAG(CiscoHealth, "Cisco Health", 61, true),
    ORVIK_TEST_FLAG(CiscoTemp, "Cisco Temp", 62, true),
    ORVIK_TEST_FLAG(CiscoFans, "Cisco Fans", 63, true),
    ORVIK_TEST_FLAG(CiscoPower, "Cisco Power", 64, true),
    ORVIK_TEST_FLAG(JuniperHealth, "Juniper Health", 65, true),
    ORVIK_TEST_FLAG(JuniperTemp, "Juniper Temp", 66, true),
    ORVIK_TEST_FLAG(JuniperFans, "Juniper Fans", 67, true),
    ORVIK_TEST_FLAG(UPSHealth, "UPS Health", 68, true),
    ORVIK_TEST_FLAG(UPSLoad, "UPS Load", 69, true),
    ORVIK_TEST_FLAG(UPSCharged, "UPS Charged", 70, true),
    ORVIK_TEST_FLAG(UPSVoltsIN, "UPS Volts(IN)", 71, true),
    ORVIK_TEST_FLAG(UPSVoltsOut, "UPS Volts(Out)", 72, true),
    ORVIK_TEST_FLAG(UPSTemp, "UPS Temperature", 73, true),
    ORVIK_TEST_FLAG(UPSTime, "UPS Time Remaining", 74, true),
    ORVIK_TEST_FLAG(SynHealth, "Synology Health", 78, true),
    ORVIK_TEST_FLAG(SynTemp, "Synology Temp", 79, true),
    ORVIK_TEST_FLAG(SynLoad, "Synology Disk Load", 80, true),
    ORVIK_TEST_FLAG(QnapHealth, "Qnap Health", 75, true),
    ORVIK_TEST_FLAG(QnapTemp, "Qnap Temp", 76, true),
    ORVIK_TEST_FLAG(QnapFans, "Qnap Fans", 77, true),
    ORVIK_TEST_FLAG(IIS, "IIS", 81, true),
    ORVIK_TEST_FLAG(BigIPHealth, "BigIP Health", 82, true),
    ORVIK_TEST_FLAG(BigIPTemp, "BigIP Temp", 83, true),
    ORVIK_TEST_FLAG(BigIPStats, "BigIP Stats", 84, true),
    ORVIK_TEST_FLAG(NScalTemp, "Netscaler Temp", 85, true),
    ORVIK_TEST_FLAG(NScalStats, "Netscaler Stats", 86, true),
    ORVIK_TEST_FLAG(WebDav, "WebDav Space", 87, true),
    ORVIK_TEST_FLAG(CompFolders, "Comppare Folders", 0, true),
    ORVIK_TEST_FLAG(SIP, "SIP", 88, true),
    ORVIK_TEST_FLAG(AvStatus, "Antivirus status", 89, true),
    ORVIK_TEST_FLAG(Updates, "OS Updates", 90, true),
    ORVIK_TEST_FLAG(RmcpPing, "RMCP Ping", 91, true),
    ORVIK_TEST_FLAG(IPMIHealth, "IPMI", 92, true),
    ORVIK_TEST_FLAG(DhcpPool, "DHCP Pool", 93, true),
}};

const std::array<TActionFlagDef, kActionFlagCount> ActionFlagDefs = {{
    ORVIK_ACTION_FLAG(ExternalCmd, "Execute external command", 1),
    ORVIK_ACTION_FLAG(StopService, "Stop Service", 4),
    ORVIK_ACTION_FLAG(StartService, "Start Service", 5),
    ORVIK_ACTION_FLAG(RestartService, "Restart Service", 6),
    ORVIK_ACTION_FLAG(Reboot, "Reboot", 7),
    ORVIK_ACTION_FLAG(RemoteReboot, "Reboot remote system", 8),
    ORVIK_ACTION_FLAG(LogEvent, "Log Event", 9),
    ORVIK_ACTION_FLAG(SQLQuery, "SQL Query", 10),
    ORVIK_ACTION_FLAG(TCPSend, "TCP/UDP send", 11),
    ORVIK_ACTION_FLAG(Syslog, "Syslog", 12),
    ORVIK_ACTION_FLAG(SNMPSet, "SNMP Set", 13),
    ORVIK_ACTION_FLAG(SNMPTrap, "SNMP Trap", 14),
    ORVIK_ACTION_FLAG(HTTPSend, "HTTP request", 15),
    ORVIK_ACTION_FLAG(RExec, "Start program remotely", 2),
    ORVIK_ACTION_FLAG(RKill, "Kill process", 3),
}};

#undef ORVIK_TEST_FLAG
#undef ORVIK_ACTION_FLAG

TTestFlags::TTestFlags() {
  for (const TTestFlagDef& d : TestFlagDefs) this->*d.Field = d.Default;
}

const TTestFlagDef* FindTestFlagByDisplayName(std::string_view name) {
  for (const TTestFlagDef& d : TestFlagDefs) {
    if (name == d.DisplayName) return &d;
  }
  return nullptr;
}

const TActionFlagDef* FindActionFlagByDisplayName(std::string_view name) {
  for (const TActionFlagDef& d : ActionFlagDefs) {
    if (name == d.DisplayName) return &d;
  }
  return nullptr;
}

bool AgentFlagByKey(bool actionSection, const std::string& key) {
  TAgentSettingsPtr s = AgentSettings();
  if (actionSection) {
    for (const auto& def : ActionFlagDefs) {
      if (key == def.Key) return s->Actions.*(def.Field);
    }
    return false;
  }
  for (const auto& def : TestFlagDefs) {
    if (key == def.Key) return s->Tests.*(def.Field);
  }
  return false;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Process-wide state

std::mutex& SnapshotMutex() {
  static std::mutex m;
  return m;
}
TAgentSettingsPtr& SnapshotStorage() {
  static TAgentSettingsPtr current = std::make_shared<const TAgentSettings>();
  return current;
}
// Loads, saves and changes run one at a time; a change may save from inside, hence recursive.
std::recursive_mutex& UpdateMutex() {
  static std::recursive_mutex m;
  return m;
}
std::atomic<const TSettingsLayout*>& LayoutStorage() {
  static std::atomic<const TSettingsLayout*> layout{&ActiveSettingsLayout()};
  return layout;
}
std::mutex& MiscMutex() {
  static std::mutex m;
  return m;
}
TStoredPasswordKeys& KeysStorage() {
  static TStoredPasswordKeys keys;
  return keys;
}
std::string& AgentNameOverrideStorage() {
  static std::string name;
  return name;
}
std::atomic<double> gSettingsFileTime{0.0};
std::atomic<int> gSettingsFileError{0};
std::atomic<bool> gSettingsBasicSection{false};
std::atomic<bool> gSettingsPortOutOfRange{false};

// ---------------------------------------------------------------------------------------------
// Times

// Local date-time of a file time or clock reading, to the second; 0 when it cannot be encoded.
TDateTime LocalDateTime(time_t t) {
  std::tm tm{};
  TDateTime result = 0;
  if (localtime_r(&t, &tm) == nullptr ||
      !TryEncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, 0, result)) {
    return 0;
  }
  return result;
}

std::string LocalStamp(time_t t) { return DateTimeToStamp(LocalDateTime(t)); }

// The modification time of a regular file; 0 when there is none.
TDateTime CurrentFileTime(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return LocalDateTime(st.st_mtim.tv_sec);
}

// Reads the file and its modification time from one open handle, so that both belong to the same
// version of the file. Returns 0, or the errno of what failed (EISDIR or EINVAL for something
// that is not a regular file, EFBIG above kMaxSettingsFileSize); content is then empty and the
// time is the one the file shows, 0 when it has none.
int ReadFileWithTime(const std::string& name, std::string& content, TDateTime& fileTime) {
  content.clear();
  fileTime = CurrentFileTime(name);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  fileTime = LocalDateTime(st.st_mtim.tv_sec);
  if (st.st_size > static_cast<off_t>(kMaxSettingsFileSize)) {
    ::close(fd);
    return EFBIG;
  }
  char buf[16384];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxSettingsFileSize) {
      error = EFBIG;
      break;
    }
  }
  ::close(fd);
  if (error != 0) content.clear();
  return error;
}

// ---------------------------------------------------------------------------------------------
// Proxy bypass list

bool LoadTextList(const std::string& name, std::vector<std::string>& lines) {
  std::string content;
  if (!platform::ReadWholeFile(name, content)) return false;
  lines.clear();
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(content.substr(pos));
      break;
    }
    lines.push_back(content.substr(pos, end - pos));
    pos = end + 1;
    if (content[end] == '\r' && pos < content.size() && content[pos] == '\n') ++pos;
  }
  return true;
}

bool SaveTextList(const std::string& name, const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& l : lines) {
    content += l;
    content += "\r\n";
  }
  return platform::WriteFileAtomic(name, content, 0644) == 0;
}

// ---------------------------------------------------------------------------------------------
// The active agent's own keys

constexpr const char* kSpecTimeouts = "SpecTimeouts";

void LoadActiveKeys(TSettingsReader& r, TAgentSettings& s) {
  const char* b = ActiveSettingsLayout().Basic;
  s.vrHost = r.Text(b, "vrHost", "");
  s.agentName = r.Text(b, "agentName", "");
  std::string override = AgentNameOverride();
  if (!override.empty()) s.agentName = override;
  s.FullAccess = r.Boolean(b, "FullAccess", false);
  s.ManagerHost = r.Text(b, "ManagerHost", "");
  s.ManagerPort = r.Integer(b, "ManagerPort", 5057);
  s.TrapListener_Port = r.Integer(b, "TrapListener_Port", s.TrapListener_Port);
  s.TrapListener_Interface = r.Text(b, "TrapListener_Interface", s.TrapListener_Interface);
  s.VRErrorReconnect = r.Integer(kSpecTimeouts, "VRErrorReconnect", s.VRErrorReconnect);
  s.IOErrorReconnect = r.Integer(kSpecTimeouts, "IOErrorReconnect", s.IOErrorReconnect);
  s.ClearResults = r.Integer(kSpecTimeouts, "ClearResults", s.ClearResults);
  s.IdleCmdInterval = r.Integer(kSpecTimeouts, "IdleCmdInterval", s.IdleCmdInterval);
}

void SaveActiveKeys(TIniDocument& doc, const TAgentSettings& s, const std::string& fileName) {
  const char* b = ActiveSettingsLayout().Basic;
  doc.WriteString(b, "vrHost", s.vrHost, fileName);
  doc.WriteString(b, "agentName", s.agentName, fileName);
  doc.WriteBool(b, "FullAccess", s.FullAccess, fileName);
  doc.WriteString(b, "ManagerHost", s.ManagerHost, fileName);
  doc.WriteInteger(b, "ManagerPort", s.ManagerPort, fileName);
}

std::string Quote(std::string_view section, std::string_view key) {
  return "[" + std::string(section) + "] " + std::string(key);
}

// A TCP port: 1-65535, or 0 for none set. A number outside that range (also one too long for 32
// bits) gives 0 and a problem entry, so that no agent listens on or connects to another port than
// the one written; a text that is no number gives the default. outOfRange tells the two 0s apart.
int32_t ReadPort(TSettingsReader& r, std::string_view section, std::string_view key, int32_t def,
                 bool& outOfRange) {
  outOfRange = false;
  std::optional<std::string> v = r.Doc().ReadValue(section, key);
  if (!v) return def;
  int32_t value = 0;
  bool number = platform::TryParseProfileInteger(*v, value);
  if (!number) {
    // Decimal digits that do not fit 32 bits are a number out of range too.
    const std::string trimmed = TrimText(*v);
    std::string_view digits = trimmed;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return r.Integer(section, key, def);
    }
    value = -1;
  }
  if (value >= 0 && value <= 65535) return value;
  r.Problem(Quote(section, key) + "=" + *v + " is out of range (1-65535); no port is used");
  outOfRange = true;
  return 0;
}

void Publish(TAgentSettingsPtr p) {
  std::lock_guard<std::mutex> lock(SnapshotMutex());
  SnapshotStorage() = std::move(p);
}

void WriteAll(TIniDocument& doc, const TSettingsLayout& layout, const TAgentSettings& s,
              const std::string& fn) {
  const TStoredPasswordKeys keys = StoredPasswordKeys();
  if (layout.SaveSpecific) layout.SaveSpecific(doc, s, fn);
  const char* b = layout.Basic;
  doc.WriteInteger(b, "Port", s.Port, fn);
  doc.WriteInteger(b, "Timeout", s.Timeout, fn);
  // "Data1" is decoy digits, as long as the stored form of the password would suggest.
  doc.WriteString(b, "Data1", RandomDigits(2 * static_cast<int>(s.Password.size())), fn);
  doc.WriteString(b, "Data2", EncipherStoredPassword(s.Password, keys.Password), fn);
  doc.WriteString(b, "Comment", s.Comment, fn);

  doc.WriteBool(layout.Logging, "LogSuccess", s.LogSuccess, fn);
  doc.WriteBool(layout.Logging, "LogFails", s.LogFails, fn);
  doc.WriteString(layout.Logging, "OkLogFile", s.OkLogFile, fn);
  doc.WriteString(layout.Logging, "BadLogFile", s.BadLogFile, fn);

  for (const TTestFlagDef& d : TestFlagDefs) {
    doc.WriteBool(layout.EnabledTests, d.Key, s.Tests.*d.Field, fn);
  }
  for (const TActionFlagDef& d : ActionFlagDefs) {
    doc.WriteBool(layout.EnabledActions, d.Key, s.Actions.*d.Field, fn);
  }

  doc.WriteInteger("Misc", "PerfWorkMode2", s.PerfWorkMode, fn);
  doc.WriteBool("Misc", "CheckInternetConnection", s.CheckInternetConnection, fn);

  doc.WriteInteger("Proxy", "AccessMethod", s.AccessMethod, fn);
  doc.WriteString("Proxy", "ProxyServer", s.ProxyServer, fn);
  doc.WriteInteger("Proxy", "ProxyPort", s.ProxyPort, fn);
  doc.WriteBool("Proxy", "ProxyAut", s.ProxyAut, fn);
  doc.WriteString("Proxy", "ProxyUser", s.ProxyUser, fn);
  doc.WriteString("Proxy", "ProxyPswd", RandomDigits(2 * static_cast<int>(s.ProxyPassword.size())),
                  fn);
  doc.WriteString("Proxy", "ProxyParam2",
                  EncipherStoredPassword(s.ProxyPassword, keys.ProxyPassword), fn);

  // The save stamp is written last: it matches the file's modification time exactly when a
  // complete save produced the file.
  doc.WriteString(b, "Data3", LocalStamp(::time(nullptr)), fn);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

std::string TSettingsReader::Text(std::string_view section, std::string_view key,
                                  std::string_view def) {
  return FDoc.ReadString(section, key, def);
}

int32_t TSettingsReader::Integer(std::string_view section, std::string_view key, int32_t def) {
  std::optional<std::string> v = FDoc.ReadValue(section, key);
  if (!v) return def;
  int32_t value;
  if (platform::TryParseProfileInteger(*v, value)) return value;
  Problem(Quote(section, key) + "=" + *v + " is not a number; " + std::to_string(def) + " is used");
  return def;
}

bool TSettingsReader::Boolean(std::string_view section, std::string_view key, bool def) {
  return Integer(section, key, def ? 1 : 0) != 0;
}

std::string TSettingsReader::Password(std::string_view section, std::string_view key,
                                      std::string_view keyText) {
  std::optional<std::string> v = FDoc.ReadValue(section, key);
  if (!v || v->empty()) return std::string();
  try {
    return DecipherStoredPassword(*v, keyText);
  } catch (const EOrvikError& e) {
    // The stored value itself stays out of the message: it is a password's stored form.
    Problem(Quote(section, key) + " cannot be deciphered (" + e.what() +
            "); the password is left empty");
    return std::string();
  }
}

// ---------------------------------------------------------------------------------------------
// Layouts

const TSettingsLayout& ActiveSettingsLayout() {
  static const TSettingsLayout layout{
      TAgentKind::Active,        "Active_Basic",          "Active_Logging",
      "Active_EnabledTests",     "Active_EnabledActions", kActiveServiceName,
      kActiveServiceDisplayName, &LoadActiveKeys,         &SaveActiveKeys,
  };
  return layout;
}

const TSettingsLayout& SettingsLayout() { return *LayoutStorage().load(); }

void SetSettingsLayout(const TSettingsLayout& layout) {
  std::lock_guard<std::recursive_mutex> lock(UpdateMutex());
  LayoutStorage().store(&layout);
  TAgentSettings defaults;
  defaults.ServiceName = layout.ServiceName;
  defaults.ServiceDisplayName = layout.ServiceDisplayName;
  Publish(std::make_shared<const TAgentSettings>(std::move(defaults)));
}

// ---------------------------------------------------------------------------------------------
// Passwords, override, file names

TStoredPasswordKeys StoredPasswordKeys() {
  std::lock_guard<std::mutex> lock(MiscMutex());
  return KeysStorage();
}

void SetStoredPasswordKeys(const TStoredPasswordKeys& keys) {
  std::lock_guard<std::mutex> lock(MiscMutex());
  KeysStorage() = keys;
}

std::string EncipherStoredPassword(std::string_view password, std::string_view keyText) {
  if (password.empty()) return std::string();
  return ScrambleText(TwofishCfbEncrypt(password, keyText, 0));
}

std::string DecipherStoredPassword(std::string_view stored, std::string_view keyText) {
  if (stored.empty()) return std::string();
  return TwofishCfbDecrypt(UnscrambleText(stored), keyText);
}

void SetAgentNameOverride(const std::string& name) {
  std::lock_guard<std::mutex> lock(MiscMutex());
  AgentNameOverrideStorage() = name;
}

std::string AgentNameOverride() {
  std::lock_guard<std::mutex> lock(MiscMutex());
  return AgentNameOverrideStorage();
}

std::string SettingsFileName() { return ProgramFolder() + "orvik.ini"; }
std::string ProxyBypassFileName() { return ProgramFolder() + "prbypass.lst"; }

TDateTime SettingsFileTime() { return gSettingsFileTime.load(); }

TDateTime CurrentSettingsFileTime() { return CurrentFileTime(SettingsFileName()); }

int SettingsFileError() { return gSettingsFileError.load(); }

bool SettingsFileHasBasicSection() { return gSettingsBasicSection.load(); }

bool SettingsPortOutOfRange() { return gSettingsPortOutOfRange.load(); }

// ---------------------------------------------------------------------------------------------
// The block

TAgentSettingsPtr AgentSettings() {
  std::lock_guard<std::mutex> lock(SnapshotMutex());
  return SnapshotStorage();
}

void PublishAgentSettings(TAgentSettings settings) {
  Publish(std::make_shared<const TAgentSettings>(std::move(settings)));
}

std::vector<std::string> LoadAgentSettings(bool check) {
  std::lock_guard<std::recursive_mutex> lock(UpdateMutex());
  const TSettingsLayout& layout = SettingsLayout();
  std::string content;
  TDateTime fileTime = 0;
  const std::string fileName = SettingsFileName();
  const int readError = ReadFileWithTime(fileName, content, fileTime);
  gSettingsFileTime = fileTime;
  gSettingsFileError = readError;
  gSettingsBasicSection = false;
  if (readError != 0 && readError != ENOENT) {
    // A file that is there but cannot be read says nothing about the settings: the block stays
    // as it is rather than falling back to the defaults.
    std::vector<std::string> problems{"cannot read " + fileName + ": " + std::strerror(readError)};
    WriteAgentLog(AgentSettings()->ServiceName, "orvik.ini: " + problems.front(), 5);
    return problems;
  }
  const TIniDocument doc = TIniDocument::Parse(content);
  gSettingsBasicSection = doc.SectionExists(layout.Basic);

  if (check) {
    TDateTime stamp = 1.0;
    if (std::optional<std::string> v = doc.ReadValue(layout.Basic, "Data3")) {
      try {
        stamp = StampToDateTime(*v);
      } catch (const EOrvikError&) {
        stamp = 1.0;
      }
    }
    if (std::llabs(std::llround((stamp - fileTime) * 86400.0)) > 1) return {};
  }

  TAgentSettings s = *AgentSettings();
  std::vector<std::string> problems;
  TSettingsReader r(doc, problems);
  const TStoredPasswordKeys keys = StoredPasswordKeys();
  const char* b = layout.Basic;

  if (layout.LoadSpecific) layout.LoadSpecific(r, s);

  s.ServiceNameSuffix = r.Integer(b, "ServiceNameSuffix", -1);
  if (s.ServiceNameSuffix >= 0) {
    const std::string suffix = std::to_string(s.ServiceNameSuffix);
    s.ServiceName = std::string(layout.ServiceName) + suffix;
    s.ServiceDisplayName = std::string(layout.ServiceDisplayName) + " - " + suffix;
  }

  bool portOutOfRange = false;
  s.Port = ReadPort(r, b, "Port", 1055, portOutOfRange);
  gSettingsPortOutOfRange = portOutOfRange;
  s.Timeout = r.Integer(b, "Timeout", 5000);
  if (s.Timeout < 0) {
    r.Problem(Quote(b, "Timeout") + "=" + std::to_string(s.Timeout) + " is negative; 5000 is used");
    s.Timeout = 5000;
  }
  s.Comment = r.Text(b, "Comment", "");
  s.Password = r.Password(b, "Data2", keys.Password);

  s.LogSuccess = r.Boolean(layout.Logging, "LogSuccess", false);
  s.LogFails = r.Boolean(layout.Logging, "LogFails", true);
  s.OkLogFile = r.Text(layout.Logging, "OkLogFile", "log.txt");
  s.BadLogFile = r.Text(layout.Logging, "BadLogFile", "log.txt");

  for (const TTestFlagDef& d : TestFlagDefs) {
    s.Tests.*d.Field = r.Boolean(layout.EnabledTests, d.Key, d.Default);
  }
  for (const TActionFlagDef& d : ActionFlagDefs) {
    s.Actions.*d.Field = r.Boolean(layout.EnabledActions, d.Key, false);
  }

  s.VistaEvLogMode = r.Integer("Misc", "VistaEvLogMode", s.VistaEvLogMode);
  s.VistaEvLogRetries = r.Integer("Misc", "VistaEvLogRetries", s.VistaEvLogRetries);
  // The old key's 1 meant what 0 means now; "PerfWorkMode2" is the key that is saved.
  int32_t perfMode = r.Integer("Misc", "PerfWorkMode", 1);
  if (perfMode == 1) perfMode = 0;
  s.PerfWorkMode = static_cast<uint8_t>(perfMode);
  s.PerfWorkMode = static_cast<uint8_t>(r.Integer("Misc", "PerfWorkMode2", s.PerfWorkMode));
  s.PerfCountersInterval = r.Integer("Misc", "PerfCountersInterval", 1350);
  s.ODBC_UseSharedEnvHandle =
      r.Boolean("Misc", "ODBC_UseSharedEnvHandle", s.ODBC_UseSharedEnvHandle);
  s.ODBC_ConnectionPooling = r.Boolean("Misc", "ODBC_ConnectionPooling", s.ODBC_ConnectionPooling);
  s.CheckInternetConnection = r.Boolean("Misc", "CheckInternetConnection", true);
  s.DefAgentName = r.Text("Misc", "DefAgentName", s.DefAgentName);
  s.UseLocalCertStore = r.Boolean("Misc", "UseLocalCertStore", s.UseLocalCertStore);
  s.FilterClientCertificates =
      r.Boolean("Misc", "FilterClientCertificates", s.FilterClientCertificates);
  s.AppIdleCalls = r.Boolean("Misc", "AppIdleCalls", s.AppIdleCalls);
  s.SScript_UseWindowsPipe = r.Boolean("Misc", "SScript_UseWindowsPipe", s.SScript_UseWindowsPipe);
  s.SScript_PipeBufferSize = r.Integer("Misc", "SScript_PipeBufferSize", s.SScript_PipeBufferSize);
  s.ProgramTimeoutCap = r.Integer("Misc", "ProgramTimeoutCap", s.ProgramTimeoutCap);
  s.ActiveScriptTimeoutCap = r.Integer("Misc", "ActiveScriptTimeoutCap", s.ActiveScriptTimeoutCap);
  s.EventStoreFolder = r.Text("Misc", "EventStoreFolder", s.EventStoreFolder);
  s.SSHMode = r.Integer("Misc", "SSHMode", s.SSHMode);

  s.AccessMethod = r.Integer("Proxy", "AccessMethod", 0);
  s.ProxyServer = r.Text("Proxy", "ProxyServer", "");
  s.ProxyPort = r.Integer("Proxy", "ProxyPort", 1080);
  s.ProxyAut = r.Boolean("Proxy", "ProxyAut", false);
  s.ProxyUser = r.Text("Proxy", "ProxyUser", "");
  s.ProxyPassword = r.Password("Proxy", "ProxyParam2", keys.ProxyPassword);

  // A missing or unreadable list leaves the list as it was.
  std::vector<std::string> bypass;
  if (LoadTextList(ProxyBypassFileName(), bypass)) s.ProxyBypassList = std::move(bypass);

  const int32_t protocols = r.Integer("Misc", "sslProtocols", kSslProtoDefault);
  s.sslProto_POP3 = r.Integer("Misc", "sslProto_POP3", protocols);
  s.sslProto_LDAP = r.Integer("Misc", "sslProto_LDAP", protocols);
  s.sslProto_IMAP = r.Integer("Misc", "sslProto_IMAP", protocols);
  s.sslProto_FTPS = r.Integer("Misc", "sslProto_FTPS", protocols);
  s.sslProto_HPiLO = r.Integer("Misc", "sslProto_HPiLO", protocols);
  s.sslProto_MWare = r.Integer("Misc", "sslProto_MWare", protocols);

  const std::string source = s.ServiceName;
  Publish(std::make_shared<const TAgentSettings>(std::move(s)));
  for (const std::string& p : problems) WriteAgentLog(source, "orvik.ini: " + p, 5);
  return problems;
}

void SaveAgentSettings() { SaveAgentSettings(*AgentSettings()); }

void SaveAgentSettings(const TAgentSettings& settings) {
  std::lock_guard<std::recursive_mutex> lock(UpdateMutex());
  const TSettingsLayout& layout = SettingsLayout();
  const std::string fileName = SettingsFileName();
  try {
    platform::TIniFile(fileName).Update(
        [&](TIniDocument& doc) { WriteAll(doc, layout, settings, fileName); });
  } catch (const platform::EIniFileException& e) {
    // The caller logs it; a service says it on standard error too (its journal), since the log
    // often lies in the folder that cannot be written. A caller may repeat the change at will:
    // the repeats are counted as the log counts them.
    if (ServiceMode.load()) ReportOnStandardErrorCollapsed(e.what());
    throw;
  }
  // The bypass list is written only once the settings file has taken the old one's place: a save
  // whose settings file cannot be written or cannot replace the old one (a file mounted on its
  // own, "Device or resource busy") leaves the list as it was, or absent.
  if (!SaveTextList(ProxyBypassFileName(), settings.ProxyBypassList)) {
    // A settings change from a caller can be repeated at will: the repeats are counted.
    WriteAgentLogCollapsed(settings.ServiceName, "Error: cannot save file \"prbypass.lst\"", 5);
  }
}

void ChangeAgentSettings(const std::function<void(TAgentSettings&)>& change) {
  std::lock_guard<std::recursive_mutex> lock(UpdateMutex());
  TAgentSettings s = *AgentSettings();
  change(s);
  // A value the file cannot hold (a text with a line break) rejects the whole change before it
  // takes effect; otherwise the block would keep a value that no later save could write.
  TIniDocument probe;
  WriteAll(probe, SettingsLayout(), s, SettingsFileName());
  // The file first: a save that fails (a full disk, a read-only folder) throws before anything
  // is published, so the block in memory never holds values the file does not.
  auto published = std::make_shared<const TAgentSettings>(std::move(s));
  SaveAgentSettings(*published);
  Publish(published);
}

}  // namespace orvik
