#include "passive/passive_settings.h"

#include "common/text.h"
#include "core/cmd_processor.h"
#include "core/request_text.h"
#include "platform/ini_file.h"

namespace orvik {

namespace {

constexpr const char* kIncomeFilter = "IncomeFilter";
constexpr const char* kRemoteManagment = "RemoteManagment";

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
  for (const std::string& entry : UnmatchableFilterEntries(s.FilterList)) {
    r.Problem(std::string("[") + kIncomeFilter + "] FilterList entry \"" + entry +
              "\" can never match: an entry is one address, compared as it stands (no lists, "
              "ranges, masks or wildcards); separate entries with %0D%0A and give each its "
              "mark in FilterMarks");
  }
  s.AllowUpdates = r.Boolean(kRemoteManagment, "AllowUpdates", false);
  s.AllowManage = r.Boolean(kRemoteManagment, "AllowManage", false);
  s.UpdateAddr = r.Text(kRemoteManagment, "UpdateAddr", "127.0.0.1");
  s.ManageAddr = r.Text(kRemoteManagment, "ManageAddr", "127.0.0.1");
  // Not a key of the configuration program; 0 or less takes the default.
  s.MaxConnections = r.Integer("Basic", "MaxConnections", s.MaxConnections);
  if (s.MaxConnections <= 0) s.MaxConnections = TAgentSettings().MaxConnections;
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
  doc.WriteInteger("Basic", "MaxConnections", s.MaxConnections, fileName);
}

// The "SetSettings" keys only the passive agent has; other keys are ignored.
void ApplyPassiveSetting(TAgentSettings& s, const std::string& key, const std::string& value) {
  if (key == "IPFiltering") {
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
  }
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
    text += TrimText(ExtractField(list, static_cast<int>(i) + 1, '\n'));
    text += "\r\n";
  }
  return text;
}

std::vector<std::string> UnmatchableFilterEntries(const std::string& list) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string entry = TrimText(list.substr(pos, end - pos));
    if (entry.find_first_of(", /*\t") != std::string::npos) entries.push_back(entry);
    pos = end + 1;
  }
  return entries;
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

// The passive agent never sets the status record's time: "LastUpdateTime" shows the stamp of
// date-time zero.
std::string PassiveGetInfoReply(const std::string&) {
  return InfoReplyText(PassiveInfoTestNames(), false);
}

std::string PassiveGetSettingsReply(const std::string& params) {
  std::string r = PassiveGetInfoReply(params);
  TAgentSettingsPtr s = AgentSettings();
  r += SettingsLogLines(*s);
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
    ForEachSettingLine(params, [&](const std::string& key, const std::string& value) {
      // The passive agent has no trap listener: its flag is not changed remotely.
      if (key != "SNMP Trap test" && !ApplySharedSetting(s, key, value, errors)) {
        ApplyPassiveSetting(s, key, value);
      }
      s.AllowedAddrText = BuildAllowedAddrText(s.FilterMarks, s.FilterList);
    });
  });
  NotifySettingsChanged(260);
  return errors.empty() ? "200\n" : "501\n" + errors;
}

}  // namespace orvik
