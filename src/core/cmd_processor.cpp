#include "core/cmd_processor.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/name_resolution.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "core/status_record.h"

namespace orvik {

namespace {

const std::vector<std::string> kTestNames = {"Ping",
                                             "URL",
                                             "Trace",
                                             "TCP",
                                             "UDP",
                                             "NTP/SNTP",
                                             "SMTP",
                                             "POP3",
                                             "IMAP",
                                             "DNS",
                                             "LDAP",
                                             "RADIUS",
                                             "UNC",
                                             "Drive Space",
                                             "Folder Size",
                                             "Count Files",
                                             "File Availability",
                                             "File Integrity",
                                             "Text Log",
                                             "File Compare",
                                             "Process",
                                             "Service",
                                             "NT Event Log",
                                             "CPU Usage",
                                             "Perf Counter",
                                             "Shell Script",
                                             "External",
                                             "ODBC",
                                             "Interbase",
                                             "MS SQL",
                                             "MySQL",
                                             "Oracle",
                                             "Postgre",
                                             "Sybase",
                                             "SNMP",
                                             "Traffic Monitor",
                                             "Temperature Monitor",
                                             "WMI",
                                             "DICOM",
                                             "Dominant Process",
                                             "DHCP",
                                             "SSH",
                                             "SOAP/XML",
                                             "E-Mail",
                                             "SSL certificate",
                                             "Registry",
                                             "SNMP Table",
                                             "Memory",
                                             "VM",
                                             "OPC",
                                             "SMART",
                                             "NIS",
                                             "iLO Health",
                                             "iLO Temp",
                                             "iLO Fans",
                                             "iLO Power",
                                             "iLO Disks",
                                             "NetApp Health",
                                             "NetApp Temp",
                                             "NetApp RAID",
                                             "Cisco Health",
                                             "Cisco Temp",
                                             "Cisco Fans",
                                             "Cisco Power",
                                             "Juniper Health",
                                             "Juniper Temp",
                                             "Juniper Fans",
                                             "UPS Health",
                                             "UPS Load",
                                             "UPS Charged",
                                             "UPS Volts(IN)",
                                             "UPS Volts(Out)",
                                             "UPS Temperature",
                                             "UPS Time Remaining",
                                             "Qnap Health",
                                             "Qnap Temp",
                                             "Qnap Fans",
                                             "Synology Health",
                                             "Synology Temp",
                                             "Synology Disk Load",
                                             "IIS",
                                             "BigIP Health",
                                             "BigIP Temp",
                                             "BigIP Stats",
                                             "Netscaler Temp",
                                             "Netscaler Stats",
                                             "WebDav Space",
                                             "SIP",
                                             "Antivirus status",
                                             "OS Updates",
                                             "RMCP Ping",
                                             "IPMI",
                                             "DHCP Pool",
                                             "SNMP Trap test"};

const std::vector<std::string> kActionNames = {"Execute external command",
                                               "Start program remotely",
                                               "Kill process",
                                               "Stop Service",
                                               "Start Service",
                                               "Restart Service",
                                               "Reboot",
                                               "Reboot remote system",
                                               "Log Event",
                                               "SQL Query",
                                               "TCP/UDP send",
                                               "Syslog",
                                               "SNMP Set",
                                               "SNMP Trap",
                                               "HTTP request"};

std::mutex& NotifierLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::function<void(int)>& Notifier() {
  static auto* fn = new std::function<void(int)>();
  return *fn;
}

std::string JoinEscaped(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += "\r\n";
    joined += names[i];
  }
  return EscapeCRLF(joined);
}

// The strict integer conversion of a "SetSettings" value; a failure (or a value outside [low,
// high]) leaves the field and is reported in errors.
void SetIntegerSetting(std::int32_t& field, const std::string& key, const std::string& value,
                       std::string& errors, std::int32_t low = INT32_MIN,
                       std::int32_t high = INT32_MAX) {
  std::int32_t v;
  if (StrToIntStrict(value, v) && v >= low && v <= high) {
    field = v;
  } else {
    errors += "Wrong parameter value: " + key + "=" + value + "\n";
  }
}

}  // namespace

const std::vector<std::string>& InfoTestNames() { return kTestNames; }

const std::vector<std::string>& InfoActionNames() { return kActionNames; }

std::string RunningOSName() { return WideToAnsi(GetOSName()); }

std::string InfoReplyText(const std::vector<std::string>& testNames, bool useRecordTime) {
  TAgentSettingsPtr s = AgentSettings();
  TAgentStatusRec rec = AgentStatusSnapshot();
  std::string enabledTests, enabledActions;
  for (const auto& name : testNames) {
    const TTestFlagDef* def = FindTestFlagByDisplayName(name);
    enabledTests.push_back(BoolToFlag(def && s->Tests.*(def->Field)));
  }
  for (const auto& name : kActionNames) {
    const TActionFlagDef* def = FindActionFlagByDisplayName(name);
    enabledActions.push_back(BoolToFlag(def && s->Actions.*(def->Field)));
  }
  std::string r;
  r += "200\n";
  r += "AgentName = " + ORVIK_SHORTSTR_GET(rec, AgentName) + "\n";
  r += "AgentPlatform = " + ORVIK_SHORTSTR_GET(rec, Platform) + "\n";
  r += "AgentVersion = " + ORVIK_SHORTSTR_GET(rec, Version) + "\n";
  r += "AgentDeveloper = " + ORVIK_SHORTSTR_GET(rec, Developer) + "\n";
  r += std::string("Service = ") + BoolToFlag(rec.ServiceFlag != 0) + "\n";
  r += std::string("Active = ") + BoolToFlag(rec.Active != 0) + "\n";
  r += "ActiveConnections = " + std::to_string(rec.Running) + "\n";
  r += "OpenedConnections = " + std::to_string(rec.Connected) + "\n";
  r += "FailedConnections = " + std::to_string(rec.Failed) + "\n";
  r += "Available tests = " + JoinEscaped(testNames) + "\n";
  r += "Enabled tests = " + enabledTests + "\n";
  r += "Port = " + std::to_string(s->Port) + "\n";
  r += "Timeout = " + std::to_string(s->Timeout) + "\n";
  r += "Comment = " + s->Comment + "\n";
  r += "Available actions = " + JoinEscaped(kActionNames) + "\n";
  r += "Enabled actions = " + enabledActions + "\n";
  r += "HostName = " + GetLocalHostName() + "\n";
  r += "RunningOS = " + RunningOSName() + "\n";
  r += "OSUpdates = not implemented\n";
  r += "LastUpdateTime = " + DateTimeToStamp(useRecordTime ? rec.ConnectTime : 0.0) + "\n";
  return r;
}

std::string SettingsLogLines(const TAgentSettings& s) {
  std::string r;
  r += std::string("LogOkConn=") + BoolToFlag(s.LogSuccess) + "\n";
  r += std::string("LogBadConn=") + BoolToFlag(s.LogFails) + "\n";
  r += "OkLogFile=" + s.OkLogFile + "\n";
  r += "BadLogFile=" + s.BadLogFile + "\n";
  r += "Password=" + s.Password + "\n";
  return r;
}

void ForEachSettingLine(
    const std::string& params,
    const std::function<void(const std::string& key, const std::string& value)>& apply) {
  const int lines = CountLines(params);
  for (int n = 1; n <= lines; ++n) {
    std::string line = GetLineN(params, n, true);
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    apply(TrimText(line.substr(0, eq)), TrimText(line.substr(eq + 1)));
  }
}

bool ApplySharedSetting(TAgentSettings& s, const std::string& key, const std::string& value,
                        std::string& errors) {
  if (key == "Comment") {
    s.Comment = value;
  } else if (key == "Port") {
    // The values the settings file would refuse to load are refused here already.
    SetIntegerSetting(s.Port, key, value, errors, 1, 65535);
  } else if (key == "Timeout") {
    SetIntegerSetting(s.Timeout, key, value, errors, 0);
  } else if (key == "Password") {
    s.Password = value;
  } else if (key == "LogOkConn") {
    s.LogSuccess = FlagToBool(value);
  } else if (key == "LogBadConn") {
    s.LogFails = FlagToBool(value);
  } else if (key == "OkLogFile") {
    s.OkLogFile = value;
  } else if (key == "BadLogFile") {
    s.BadLogFile = value;
  } else if (const TTestFlagDef* t = FindTestFlagByDisplayName(key)) {
    s.Tests.*(t->Field) = FlagToBool(value);
  } else if (const TActionFlagDef* a = FindActionFlagByDisplayName(key)) {
    s.Actions.*(a->Field) = FlagToBool(value);
  } else {
    return false;
  }
  return true;
}

std::string GetInfoReply(const std::string&) { return InfoReplyText(kTestNames, true); }

std::string GetSettingsReply(const std::string& params) {
  TAgentSettingsPtr s = AgentSettings();
  std::string r = GetInfoReply(params);
  r += SettingsLogLines(*s);
  r += "vrhost=" + s->vrHost + "\n";
  r += std::string("fullaccess=") + BoolToFlag(s->FullAccess) + "\n";
  r += "orvikmanhost=" + s->ManagerHost + "\n";
  r += "orvikmanport=" + std::to_string(s->ManagerPort) + "\n";
  return r;
}

std::string SetSettingsRequest(const std::string& params) {
  std::string errors;
  std::vector<bool> trapChanges;  // the trap flag after each line that changed it
  ChangeAgentSettings([&](TAgentSettings& s) {
    ForEachSettingLine(params, [&](const std::string& key, const std::string& value) {
      const bool trapBefore = s.Tests.SNMPTrap;
      if (ApplySharedSetting(s, key, value, errors)) {
        if (s.Tests.SNMPTrap != trapBefore) trapChanges.push_back(s.Tests.SNMPTrap);
        return;
      }
      if (key == "vrhost") {
        s.vrHost = value;
      } else if (key == "fullaccess") {
        s.FullAccess = FlagToBool(value);
      } else if (key == "orvikmanhost") {
        s.ManagerHost = value;
      } else if (key == "orvikmanport") {
        SetIntegerSetting(s.ManagerPort, key, value, errors);
      }
    });
  });
  // The file holds the new values (a failed save has thrown, with nothing changed). The trap
  // listener now follows each change of its flag in line order; it reads the flag from the
  // published block, so each step publishes its value, the last one the saved value.
  for (const bool on : trapChanges) {
    TAgentSettings current = *AgentSettings();
    if (current.Tests.SNMPTrap != on) {
      current.Tests.SNMPTrap = on;
      PublishAgentSettings(std::move(current));
    }
    TrapFlagChanged(on);
  }
  NotifySettingsChanged(260);
  return errors.empty() ? "200\n" : "501\n" + errors;
}

void SetSettingsChangedNotifier(std::function<void(int code)> notify) {
  std::lock_guard<std::mutex> g(NotifierLock());
  Notifier() = std::move(notify);
}

void NotifySettingsChanged(int code) {
  std::function<void(int)> notify;
  {
    std::lock_guard<std::mutex> g(NotifierLock());
    notify = Notifier();
  }
  if (notify) notify(code);
}

}  // namespace orvik
