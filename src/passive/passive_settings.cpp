#include "passive/passive_settings.h"

#include "common/zt_ip.h"
#include "common/zt_str.h"
#include "core/cmd_processor.h"
#include "core/orvik_wqa.h"
#include "core/status_record.h"
#include "platform/ini_file.h"

namespace orvik {

namespace {

constexpr const char* kIncomeFilter = "IncomeFilter";
constexpr const char* kRemoteManagment = "RemoteManagment";

std::string TrimControl(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string ReplaceText(std::string text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

void LoadPassiveKeys(TSettingsReader& r, TAgentSettings& s) {
  s.FilterActive = r.Boolean(kIncomeFilter, "FilterActive", false);
  s.FilterMarks = r.Text(kIncomeFilter, "FilterMarks", "1");
  s.FilterList = ReplaceText(r.Text(kIncomeFilter, "FilterList", "127.0.0.1"), "%0D%0A", "\r\n");
  s.AllowedAddrText = BuildAllowedAddrText(s.FilterMarks, s.FilterList);
  s.AllowUpdates = r.Boolean(kRemoteManagment, "AllowUpdates", false);
  s.AllowManage = r.Boolean(kRemoteManagment, "AllowManage", false);
  s.UpdateAddr = r.Text(kRemoteManagment, "UpdateAddr", "127.0.0.1");
  s.ManageAddr = r.Text(kRemoteManagment, "ManageAddr", "127.0.0.1");
}

void SavePassiveKeys(platform::TIniDocument& doc, const TAgentSettings& s,
                     const std::string& fileName) {
  doc.WriteBool(kIncomeFilter, "FilterActive", s.FilterActive, fileName);
  doc.WriteString(kIncomeFilter, "FilterList", ReplaceText(s.FilterList, "\r\n", "%0D%0A"),
                  fileName);
  doc.WriteString(kIncomeFilter, "FilterMarks", s.FilterMarks, fileName);
  doc.WriteBool(kRemoteManagment, "AllowUpdates", s.AllowUpdates, fileName);
  doc.WriteBool(kRemoteManagment, "AllowManage", s.AllowManage, fileName);
  doc.WriteString(kRemoteManagment, "UpdateAddr", s.UpdateAddr, fileName);
  doc.WriteString(kRemoteManagment, "ManageAddr", s.ManageAddr, fileName);
}

std::string JoinEscaped(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += "\r\n";
    joined += names[i];
  }
  return EscapeCRLF(joined);
}

}  // namespace

const TSettingsLayout& PassiveSettingsLayout() {
  static const TSettingsLayout layout{
      TAgentKind::Passive,
      "Basic",
      "Logging",
      "EnabledTests",
      "EnabledActions",
      kPassiveServiceName,
      kPassiveServiceDisplayName,
      &LoadPassiveKeys,
      &SavePassiveKeys,
  };
  return layout;
}

std::string BuildAllowedAddrText(const std::string& marks, const std::string& list) {
  std::string text;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i] != '1') continue;
    text += TrimControl(ExtractField(list, static_cast<int>(i) + 1, '\n'));
    text += "\r\n";
  }
  return text;
}

bool AddressAllowed(const std::string& allowedAddrText, const std::string& peerAddress) {
  std::size_t pos = 0;
  while (pos < allowedAddrText.size()) {
    std::size_t end = allowedAddrText.find("\r\n", pos);
    if (end == std::string::npos) end = allowedAddrText.size();
    if (allowedAddrText.compare(pos, end - pos, peerAddress) == 0) return true;
    pos = end + 2;
  }
  return false;
}

const std::vector<std::string>& PassiveInfoTestNames() {
  static const std::vector<std::string>* names = [] {
    auto* list = new std::vector<std::string>();
    for (const std::string& name : InfoTestNames()) {
      if (name != "SNMP Trap test") list->push_back(name);
    }
    return list;
  }();
  return *names;
}

std::string PassiveGetInfoReply(const std::string&) {
  TAgentSettingsPtr s = AgentSettings();
  TAgentStatusRec rec = AgentStatusSnapshot();
  std::string enabledTests, enabledActions;
  for (const auto& name : PassiveInfoTestNames()) {
    const TTestFlagDef* def = FindTestFlagByDisplayName(name);
    enabledTests.push_back(BoolToFlag(def && s->Tests.*(def->Field)));
  }
  for (const auto& name : InfoActionNames()) {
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
  r += "Available tests = " + JoinEscaped(PassiveInfoTestNames()) + "\n";
  r += "Enabled tests = " + enabledTests + "\n";
  r += "Port = " + std::to_string(s->Port) + "\n";
  r += "Timeout = " + std::to_string(s->Timeout) + "\n";
  r += "Comment = " + s->Comment + "\n";
  r += "Available actions = " + JoinEscaped(InfoActionNames()) + "\n";
  r += "Enabled actions = " + enabledActions + "\n";
  r += "HostName = " + GetLocalHostName() + "\n";
  r += "RunningOS = " + RunningOSName() + "\n";
  r += "OSUpdates = not implemented\n";
  // The passive agent never sets the record's time: the stamp of date-time zero.
  r += "LastUpdateTime = " + DateTimeToStamp(0.0) + "\n";
  return r;
}

std::string PassiveGetSettingsReply(const std::string& params) {
  std::string r = PassiveGetInfoReply(params);
  TAgentSettingsPtr s = AgentSettings();
  r += std::string("LogOkConn=") + BoolToFlag(s->LogSuccess) + "\n";
  r += std::string("LogBadConn=") + BoolToFlag(s->LogFails) + "\n";
  r += "OkLogFile=" + s->OkLogFile + "\n";
  r += "BadLogFile=" + s->BadLogFile + "\n";
  r += "Password=" + s->Password + "\n";
  r += std::string("IPFiltering=") + BoolToFlag(s->FilterActive) + "\n";
  r += "IPFilterAddr=" + EscapeCRLF(s->FilterList) + "\n";
  r += "IPFilterMarks=" + s->FilterMarks + "\n";
  r += std::string("AllowUpdates=") + BoolToFlag(s->AllowUpdates) + "\n";
  r += std::string("AllowRManage=") + BoolToFlag(s->AllowManage) + "\n";
  r += "UpdateAddr=" + s->UpdateAddr + "\n";
  r += "ManageAddr=" + s->ManageAddr + "\n";
  return r;
}

std::string PassiveSetSettingsRequest(const std::string& params) {
  std::string errors;
  ChangeAgentSettings([&](TAgentSettings& s) {
    const int lines = CountLines(params);
    for (int n = 1; n <= lines; ++n) {
      std::string line = GetLineN(params, n, true);
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = TrimControl(line.substr(0, eq));
      std::string value = TrimControl(line.substr(eq + 1));
      auto integer = [&](std::int32_t& field) {
        std::int32_t v;
        if (!value.empty() && platform::TryParseProfileInteger(value, v)) {
          field = v;
        } else {
          errors += "Wrong parameter value: " + key + "=" + value + "\n";
        }
      };
      if (key == "Comment") {
        s.Comment = value;
      } else if (key == "Port") {
        integer(s.Port);
      } else if (key == "Timeout") {
        integer(s.Timeout);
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
      } else if (key == "IPFiltering") {
        s.FilterActive = FlagToBool(value);
      } else if (key == "IPFilterAddr") {
        s.FilterList = UnescapeCRLF(value);
      } else if (key == "IPFilterMarks") {
        s.FilterMarks = value;
      } else if (key == "AllowUpdates") {
        s.AllowUpdates = FlagToBool(value);
      } else if (key == "AllowRManage") {
        s.AllowManage = FlagToBool(value);
      } else if (key == "UpdateAddr") {
        s.UpdateAddr = value;
      } else if (key == "ManageAddr") {
        s.ManageAddr = value;
      } else if (key == "SNMP Trap test") {
        // The passive agent has no trap listener: its flag is not changed remotely.
      } else if (const TTestFlagDef* t = FindTestFlagByDisplayName(key)) {
        s.Tests.*(t->Field) = FlagToBool(value);
      } else if (const TActionFlagDef* a = FindActionFlagByDisplayName(key)) {
        s.Actions.*(a->Field) = FlagToBool(value);
      }
      s.AllowedAddrText = BuildAllowedAddrText(s.FilterMarks, s.FilterList);
    }
  });
  return errors.empty() ? "200\n" : "501\n" + errors;
}

}  // namespace orvik
