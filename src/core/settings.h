// The settings file "orvik.ini" in the program folder and the process-wide settings block.
//
// The block is an immutable snapshot: `AgentSettings()` hands out the current one, and a load or a
// change builds a new block and publishes it as a whole, so a reader never sees a half-loaded
// block and a text it holds stays valid for as long as it keeps the snapshot. Loads, saves and
// changes are serialised among themselves.
//
// The file is written by the configuration program; the agent reads it at start-up and on
// request, and writes it back after a change of its settings. Both agents use this code: the
// section names and the keys only one agent has come from a `TSettingsLayout` (the active agent's
// is built in; the passive agent installs its own at start-up).
//
// Texts in the block are 8-bit in the ANSI code page, as in the file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/server_vocabulary.h"
#include "platform/ini_file.h"

namespace orvik {

// One enable flag per test family; each field bears the name of its key in the file.
struct TTestFlags {
  TTestFlags();  // the built-in defaults of TestFlagDefs
  bool UNC, FreeSpace, FolderSize, CountFiles, FileExists, FileCRC, CompareFiles, Process, Service,
      EventLog, CPUUsage, PerfCounter, SNMP, Script, External, Ping, TCP, UDP, ODBC, TextLog,
      ShellScript, Traffic, NTP, SMTP, POP3, IMAP, DNS, LDAP, RADIUS, URL, Sybase, Interbase,
      Oracle, MSSQL, MySQL, Postgre, Trace, TempMon, WMI, DICOM, TopProcess, DHCP, SNMPTrap, SSH,
      SOAP, OPC, EmailTest, Certificate, Registry, SNMPTable, Memory, VMhosts, HddSmart, NIS,
      iLOHealth, iLOTemp, iLOFans, iLOPower, iLODisks, NetappHealth, NetappTemp, NetappDisks,
      CiscoHealth, CiscoTemp, CiscoFans, CiscoPower, JuniperHealth, JuniperTemp, JuniperFans,
      UPSHealth, UPSLoad, UPSCharged, UPSVoltsIN, UPSVoltsOut, UPSTemp, UPSTime, SynHealth, SynTemp,
      SynLoad, QnapHealth, QnapTemp, QnapFans, IIS, BigIPHealth, BigIPTemp, BigIPStats, NScalTemp,
      NScalStats, WebDav, CompFolders, SIP, AvStatus, Updates, RmcpPing, IPMIHealth, DhcpPool;
};

// One enable flag per action (all off by default).
struct TActionFlags {
  bool ExternalCmd = false, StopService = false, StartService = false, RestartService = false,
       Reboot = false, RemoteReboot = false, LogEvent = false, SQLQuery = false, TCPSend = false,
       Syslog = false, SNMPSet = false, SNMPTrap = false, HTTPSend = false, RExec = false,
       RKill = false;
};

// A test flag: its key, the display name under which "GetInfo" lists it and "SetSettings"
// changes it, its position in the "GetInfo" list (0: not listed), its default and its field.
struct TTestFlagDef {
  const char* Key;
  const char* DisplayName;
  int InfoPosition;
  bool Default;
  bool TTestFlags::*Field;
};

struct TActionFlagDef {
  const char* Key;
  const char* DisplayName;
  int InfoPosition;
  bool TActionFlags::*Field;
};

// In the order in which the file is read and written.
inline constexpr int kTestFlagCount = 96;
inline constexpr int kActionFlagCount = 15;
extern const std::array<TTestFlagDef, kTestFlagCount> TestFlagDefs;
extern const std::array<TActionFlagDef, kActionFlagCount> ActionFlagDefs;

// Exact, case-sensitive lookups by display name; nullptr when none matches.
const TTestFlagDef* FindTestFlagByDisplayName(std::string_view name);
const TActionFlagDef* FindActionFlagByDisplayName(std::string_view name);

// The current value of the test flag (or, with actionSection, the action flag) whose settings
// key is key; false for an unknown key. The handlers' flag reader of both agents.
bool AgentFlagByKey(bool actionSection, const std::string& key);

// The built-in names of the services of the two agents.
inline constexpr const char* kActiveServiceName = "ActiveOrvikService";
inline constexpr const char* kActiveServiceDisplayName = "Zt Active Orvik";
inline constexpr const char* kPassiveServiceName = "OrvikService";
inline constexpr const char* kPassiveServiceDisplayName = "Zt Orvik";

inline constexpr const char* kDefaultHttpUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; AS; rv:11.0)";

struct TAgentSettings {
  // Server, manager and trap listener (active agent).
  std::string vrHost;
  std::string agentName;
  bool FullAccess = false;
  std::string ManagerHost;
  int32_t ManagerPort = 5057;
  int32_t TrapListener_Port = 162;
  std::string TrapListener_Interface = "0.0.0.0";
  // Link timing, in seconds.
  int32_t VRErrorReconnect = 30;
  int32_t IOErrorReconnect = 5;
  int32_t ClearResults = 300;
  int32_t IdleCmdInterval = 10;

  int32_t ServiceNameSuffix = -1;
  int32_t Port = 1055;
  int32_t Timeout = 5000;  // milliseconds
  std::string Comment;
  std::string Password;  // in plain; stored enciphered as "Data2"

  bool LogSuccess = false;
  bool LogFails = true;
  std::string OkLogFile = "log.txt";
  std::string BadLogFile = "log.txt";

  TTestFlags Tests;
  TActionFlags Actions;

  // Values owned by test families.
  int32_t VistaEvLogMode = 0;
  int32_t VistaEvLogRetries = 2;
  uint8_t PerfWorkMode = 1;  // saved as "PerfWorkMode2"
  int32_t PerfCountersInterval = 1350;
  bool ODBC_UseSharedEnvHandle = false;
  bool ODBC_ConnectionPooling = false;
  bool CheckInternetConnection = true;
  std::string DefAgentName = kDefaultHttpUserAgent;
  bool UseLocalCertStore = false;
  bool FilterClientCertificates = true;
  bool AppIdleCalls = true;
  bool SScript_UseWindowsPipe = true;
  int32_t SScript_PipeBufferSize = 40960;
  int32_t ProgramTimeoutCap = 3600;     // seconds a program or script runs when asked for no limit
  int32_t ActiveScriptTimeoutCap = 60;  // seconds an active script may run at most
  std::string EventStoreFolder;  // the event logs' folder; empty: "eventlogs" in the data folder
  int32_t SSHMode = 1;

  // Proxy of the web requests.
  int32_t AccessMethod = 0;
  std::string ProxyServer;
  int32_t ProxyPort = 1080;
  bool ProxyAut = false;
  std::string ProxyUser;
  std::string ProxyPassword;                 // in plain; stored enciphered as "ProxyParam2"
  std::vector<std::string> ProxyBypassList;  // "prbypass.lst", one entry a line

  // TLS protocol sets (bits of kSslProto...).
  int32_t sslProto_POP3 = kSslProtoDefault;
  int32_t sslProto_LDAP = kSslProtoDefault;
  int32_t sslProto_IMAP = kSslProtoDefault;
  int32_t sslProto_FTPS = kSslProtoDefault;
  int32_t sslProto_HPiLO = kSslProtoDefault;
  int32_t sslProto_MWare = kSslProtoDefault;

  // Passive agent: address filter and remote-management permissions.
  bool FilterActive = false;
  std::string FilterMarks = "1";
  std::string FilterList = "127.0.0.1";  // real CR LF line breaks
  bool AllowUpdates = false;
  bool AllowManage = false;
  std::string UpdateAddr = "127.0.0.1";
  std::string ManageAddr = "127.0.0.1";
  std::string AllowedAddrText = "127.0.0.1\r\n";
  // Connections the passive listener serves at once; callers beyond are closed at once.
  int32_t MaxConnections = 1024;

  // Not in the file: the service's names (the built-in ones, extended by ServiceNameSuffix).
  std::string ServiceName = kActiveServiceName;
  std::string ServiceDisplayName = kActiveServiceDisplayName;
};

using TAgentSettingsPtr = std::shared_ptr<const TAgentSettings>;

// The current settings block. Never null; holds the built-in defaults before the first load.
TAgentSettingsPtr AgentSettings();

// Collects what a load found wrong with the file, so that a damaged value loads its default and
// is reported instead of stopping the load.
class TSettingsReader {
 public:
  TSettingsReader(const platform::TIniDocument& doc, std::vector<std::string>& problems)
      : FDoc(doc), FProblems(problems) {}
  const platform::TIniDocument& Doc() const { return FDoc; }
  std::string Text(std::string_view section, std::string_view key, std::string_view def);
  // A present value that is not a number gives the default and a problem entry.
  int32_t Integer(std::string_view section, std::string_view key, int32_t def);
  bool Boolean(std::string_view section, std::string_view key, bool def);
  // An enciphered password; empty when missing or empty. A value that does not decipher gives an
  // empty password and a problem entry.
  std::string Password(std::string_view section, std::string_view key, std::string_view keyText);
  void Problem(std::string text) { FProblems.push_back(std::move(text)); }

 private:
  const platform::TIniDocument& FDoc;
  std::vector<std::string>& FProblems;
};

enum class TAgentKind { Active, Passive };

// Section names, built-in service names and the keys only one agent has. `LoadSpecific` runs
// after the save-stamp check and before "ServiceNameSuffix"; `SaveSpecific` before the keys of
// the basic section. `Defaults` gives the block before the first load.
struct TSettingsLayout {
  TAgentKind Kind;
  const char* Basic;
  const char* Logging;
  const char* EnabledTests;
  const char* EnabledActions;
  const char* ServiceName;
  const char* ServiceDisplayName;
  void (*LoadSpecific)(TSettingsReader& reader, TAgentSettings& settings);
  void (*SaveSpecific)(platform::TIniDocument& doc, const TAgentSettings& settings,
                       const std::string& fileName);
};

// "Active_Basic", "Active_Logging", ... with the server, manager, trap-listener and
// "SpecTimeouts" keys.
const TSettingsLayout& ActiveSettingsLayout();
// The layout in use (the active agent's until SetSettingsLayout); replacing it also resets the
// block to the built-in defaults with that layout's service names.
const TSettingsLayout& SettingsLayout();
void SetSettingsLayout(const TSettingsLayout& layout);

// The key texts of the stored passwords ("Data2" and "ProxyParam2"). The configuration program
// enciphers with the same texts, so these defaults must stay as they are unless both change.
inline constexpr const char* kDefaultPasswordKeyText = "v7k2m9q4x8r1t6w3z5n0p";
inline constexpr const char* kDefaultProxyPasswordKeyText = "h3j8d1f6s9g2l5c0b4y7e";
struct TStoredPasswordKeys {
  std::string Password = kDefaultPasswordKeyText;
  std::string ProxyPassword = kDefaultProxyPasswordKeyText;
};
TStoredPasswordKeys StoredPasswordKeys();
void SetStoredPasswordKeys(const TStoredPasswordKeys& keys);

// The stored form of a password: ScrambleText(Twofish-CFB-8(text, key)); empty for empty.
std::string EncipherStoredPassword(std::string_view password, std::string_view keyText);
// The inverse; throws EConvertError for a value that is not hex pairs.
std::string DecipherStoredPassword(std::string_view stored, std::string_view keyText);

// The "/agentname" start-up value; when not empty it replaces "agentName" on every load.
void SetAgentNameOverride(const std::string& name);
std::string AgentNameOverride();

// ProgramFolder() + "orvik.ini" and ProgramFolder() + "prbypass.lst".
std::string SettingsFileName();
std::string ProxyBypassFileName();

// The settings file's modification time (local date-time, whole seconds; 0 when the file is
// missing) as recorded by the last load, and the file's time now.
TDateTime SettingsFileTime();
TDateTime CurrentSettingsFileTime();

// The largest settings file the agent reads; a bigger one is refused as unreadable.
inline constexpr std::size_t kMaxSettingsFileSize = 4 << 20;

// What the last load found when it read the file: 0 when it was read, ENOENT when it does not
// exist (the defaults were loaded), otherwise the errno of the failure (EISDIR, EACCES, EFBIG
// above kMaxSettingsFileSize, ...), for which that load left the block as it was.
int SettingsFileError();

// Whether the file the last load read holds the layout's basic section ("Active_Basic" or
// "Basic"); false when it was missing or could not be read. A file without it is no settings
// file the agent can read: damaged, or saved in an encoding it does not know.
bool SettingsFileHasBasicSection();

// Whether the last load found the basic section's "Port" outside 0-65535: it loaded 0 and named
// the value among its problems, which is all the start-up says of that port.
bool SettingsPortOutOfRange();

// Reads the file into a new block and publishes it. With `check` set it loads only when the
// file's save stamp "Data3" lies within one second of its modification time. The file time is
// recorded first, also when the load is skipped. Never throws for a damaged file: each bad value
// loads its default ("Port" outside 0-65535 loads 0, a negative "Timeout" 5000), and the problems
// are written to the failure log (kind 5) and returned. A file that exists but cannot be read
// (see SettingsFileError) leaves the block unchanged and gives one problem naming the file.
std::vector<std::string> LoadAgentSettings(bool check);

// Writes the block's keys to the file, then a new save stamp, in one atomic replacement of the
// file (keys this agent does not write keep their values), and once the file is replaced the
// proxy bypass list to "prbypass.lst". Throws platform::EIniFileException when the file cannot
// be written or replaced ("Unable to write to", the file name and the reason), which a service
// also writes on standard error (collapsed as the log collapses repeats); the bypass list is
// then left as it was, and none is made where there was none.
void SaveAgentSettings();
void SaveAgentSettings(const TAgentSettings& settings);

// Copies the current block, lets `change` edit the copy, saves it and then publishes it. A value
// the file cannot hold (a text with a line break) and a failure to write the file both throw
// platform::EIniFileException with nothing published: the block keeps what the file holds.
void ChangeAgentSettings(const std::function<void(TAgentSettings&)>& change);

// Publishes a block without saving it (start-up and tests).
void PublishAgentSettings(TAgentSettings settings);

}  // namespace orvik
