#include "checks/host/tools_ntlog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "checks/host/cmp_event_log.h"
#include "checks/net/tools8.h"
#include "common/vr_basic.h"
#include "common/zt_date.h"
#include "common/zt_str.h"
#include "core/agent_log.h"
#include "core/orvik_wqa.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/event_store.h"

namespace orvik {

namespace {

constexpr const char* kMessageNotFound = "Message not found.  Insertion strings:";
constexpr size_t kMaxMessage = 32768;
// The library of the newer event log interface; this platform has none.
constexpr const char* kNewerInterfaceMissing =
    "Cannot load wevtapi.dll. The specified module could not be found.";

std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
TWmiEventMessage& WmiHook() {
  static TWmiEventMessage hook;
  return hook;
}

bool CallWmiEventMessage(uint32_t record, const std::string& machine, const std::string& log,
                         const std::string& user, const std::string& password, uint32_t& codePage,
                         std::string& message) {
  TWmiEventMessage hook;
  {
    std::lock_guard<std::mutex> g(HookLock());
    hook = WmiHook();
  }
  std::string error;
  return hook && hook(record, machine, log, user, password, codePage, message, error);
}

std::string Lower8(const std::u16string& text) { return LocaleLower(WideToAnsi(text)); }

// Whole seconds of a date-time, so that equal stamps compare equal.
int64_t Seconds(TDateTime t) { return std::llround(t * 86400.0); }

// Elapsed whole milliseconds, halves to the even neighbour.
int64_t ElapsedMs(TDateTime start) {
  return static_cast<int64_t>(std::nearbyint((NowLocal() - start) * 86400000.0));
}

class EWrongParameter : public EOrvikError {
 public:
  EWrongParameter() : EOrvikError("Wrong parameter") {}
};

int32_t IntLine(const std::string& params, int n) {
  int32_t value = 0;
  if (!StrToIntStrict(GetLineN(params, n, true), value)) throw EWrongParameter();
  return value;
}

TNTLogFilter ParseEventFilter(const std::string& params, int n, bool newer) {
  TNTLogFilter f;
  f.CheckEventComp = IntLine(params, n);
  f.EvCompList = UnescapeCRLF(GetLineN(params, n + 1, true));
  f.CheckEventID = IntLine(params, n + 2);
  f.EvIDList = UnescapeCRLF(GetLineN(params, n + 3, true));
  f.CheckEventDescr = IntLine(params, n + 4);
  f.EvDescrList = UnescapeCRLF(GetLineN(params, n + 5, true));
  f.CheckEventType = IntLine(params, n + 6);
  const std::string flags = GetLineN(params, n + 7, true);
  const size_t bits = newer ? 6 : 5;
  if (flags.size() < bits) throw EWrongParameter();
  for (size_t i = 0; i < bits; ++i) {
    if (flags[i] == '1') f.EvTypeList |= static_cast<uint8_t>(1u << i);
  }
  return f;
}

// The state of one check.
struct TCheck {
  std::string Machine, Log, Source, User, Password;
  int32_t Mode = 0;
  TDateTime LastTime = 0;
  int64_t LastPos = 0;
  TNTLogFilter Filter1, Filter2;
  bool Second = false;
  bool Wmi = false;
  bool WmiFailed = false;
  uint32_t CodePage = 0;
  bool Newer = false;
};

bool Matches(TCheck& c, const TNTLogFilter& f, TNTEventLog& log) {
  return EventMatchesFilter(f, c.Machine, c.Source, c.Log, c.User, c.Password, &log, nullptr,
                            c.CodePage, c.Wmi, c.WmiFailed);
}

std::string FormatEventDetails(TCheck& c, TNTEventLog& log, bool firstFilter) {
  std::string message = WideToAnsi(log.MessageText());
  if (message.size() > kMaxMessage) message.resize(kMaxMessage);
  if (c.Wmi && !c.WmiFailed && message.rfind(kMessageNotFound, 0) == 0) {
    if (!CallWmiEventMessage(log.RecordNo(), c.Machine, c.Log, c.User, c.Password, c.CodePage,
                             message)) {
      c.WmiFailed = true;
    }
  }
  return DateTimeToStamp(log.TimeGenerated()) + "\n" + WideToAnsi(log.SourceName()) + "\n" +
         WideToAnsi(log.ComputerName()) + "\n" + WideToAnsi(log.UserName()) + "\n" +
         std::to_string(log.EventKind()) + "\n" + std::to_string(log.EventNumber()) + "\n" +
         EscapeCRLF(message) + "\n" + (firstFilter ? "1" : "0");
}

std::string ClassicCheck(TCheck& c, const std::string& params, TTestHostRec& host) {
  if (!c.User.empty()) {
    host.FUser = c.User;
    host.FPswd = c.Password;
  } else {
    ParseConnectAs(params, 17, host.FUser, host.FPswd, AnsiToWide(c.Machine));
  }
  TNTEventLog log;
  log.SetServer(c.Machine);
  log.SetLog(c.Log);
  const TDateTime start = NowLocal();
  log.SetSource(c.Source);
  log.Open();
  host.hostOk = true;
  const int64_t count = log.RecordCount();
  const int64_t ms = ElapsedMs(start);
  const std::string tail = "\n" + std::to_string(ms) + "\n" + std::to_string(c.CodePage);
  if (count < 1) return "200\n0\n0\n30121899000000" + tail;

  log.ReadEvent(count - 1);
  int64_t next = count - 1;
  TDateTime replyTime = log.TimeGenerated();
  int64_t total = 0, count1 = 0, count2 = 0;
  int64_t reported = -1, remembered = -1;
  bool reportedFirst = true;
  if (c.LastTime > 1.0) {
    const int64_t last = Seconds(c.LastTime);
    for (int64_t pos = count - 1; pos >= 0; --pos) {
      log.ReadEvent(pos);
      const int64_t t = Seconds(log.TimeGenerated());
      if (c.Mode == 0) {
        if (t <= last) break;
      } else if (t < last || (t == last && pos <= c.LastPos)) {
        break;
      }
      bool first = Matches(c, c.Filter1, log);
      bool matched = first || (c.Second && Matches(c, c.Filter2, log));
      if (!matched) continue;
      if (c.Mode == 0) {
        total = 1;
        reported = pos;
        reportedFirst = first;
        break;
      }
      ++(first ? count1 : count2);
      ++total;
      remembered = pos;
      if (c.Mode == 1 || reported < 0) {
        reported = pos;
        reportedFirst = first;
      }
    }
    if (c.Mode == 1 && total > 1) {
      log.ReadEvent(remembered);
      replyTime = log.TimeGenerated();
      next = remembered;
    }
  }
  if (c.Mode != 1 && total > 1) total = 1;
  if (total == 0) {
    return "200\n0\n" + std::to_string(next) + "\n" + DateTimeToStamp(replyTime) + tail;
  }
  log.ReadEvent(reported);
  const std::string details = FormatEventDetails(c, log, reportedFirst);
  return "200\n" + std::to_string(total) + "\n" + std::to_string(next) + "\n" +
         DateTimeToStamp(replyTime) + "\n" + details + "\n" + std::to_string(ms) + "\n" +
         std::to_string(c.CodePage) + "\n" + std::to_string(count1) + "\n" + std::to_string(count2);
}

std::string JoinList(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += Utf8ToCodePage(name, kCpAcp) + "\r\n";
  return EscapeCRLF(text);
}

}  // namespace

void SetWmiEventMessageHook(TWmiEventMessage hook) {
  std::lock_guard<std::mutex> g(HookLock());
  WmiHook() = std::move(hook);
}

bool EventMatchesFilter(const TNTLogFilter& filter, const std::string& machine,
                        const std::string& source, const std::string& log, const std::string& user,
                        const std::string& password, TNTEventLog* classic, TVistaEventLog* newer,
                        uint32_t codePage, bool wmiFallback, bool& wmiFailed) {
  if (classic == nullptr || newer != nullptr) return false;  // one reader, the classic one
  const std::string eventSource = Lower8(classic->SourceName());
  const std::string computer = Lower8(classic->ComputerName());
  const std::string id = std::to_string(classic->EventNumber() & 0xFFFF);
  const std::string wanted = LocaleLower(source);
  if (!wanted.empty() && wanted.back() == '*') {
    if (eventSource.rfind(wanted.substr(0, wanted.size() - 1), 0) != 0) return false;
  } else if (!wanted.empty() && wanted != eventSource) {
    return false;
  }
  const std::string compItem = "\r\n" + computer + "\r\n";
  const bool compFound = LocaleLower(filter.EvCompList).find(compItem) != std::string::npos;
  if (filter.CheckEventComp == ecmAnyFromList && !compFound) return false;
  if (filter.CheckEventComp == ecmExceptList && compFound) return false;
  const bool idFound = filter.EvIDList.find("\r\n" + id + "\r\n") != std::string::npos;
  if (filter.CheckEventID == ecmAnyFromList && !idFound) return false;
  if (filter.CheckEventID == ecmExceptList && idFound) return false;
  if (filter.CheckEventType == ecmAnyFromList) {
    int bit = -1;
    switch (classic->EventKind()) {
      case 1:
        bit = 0;
        break;
      case 2:
        bit = 1;
        break;
      case 4:
        bit = 2;
        break;
      case 8:
        bit = 3;
        break;
      case 16:
        bit = 4;
        break;
      default:
        break;
    }
    if (bit < 0 || (filter.EvTypeList & (1u << bit)) == 0) return false;
  }
  if (filter.CheckEventDescr != ecmAny && !filter.EvDescrList.empty()) {
    std::string text = WideToAnsi(classic->MessageText());
    if (wmiFallback && !wmiFailed && text.rfind(kMessageNotFound, 0) == 0) {
      uint32_t cp = codePage;  // a code page found here is not handed back
      if (!CallWmiEventMessage(classic->RecordNo(), machine, log, user, password, cp, text)) {
        wmiFailed = true;
      }
    }
    bool found = false;
    size_t at = 0;
    while (at <= filter.EvDescrList.size()) {
      size_t cr = filter.EvDescrList.find('\r', at);
      std::string item = TrimText(
          filter.EvDescrList.substr(at, cr == std::string::npos ? std::string::npos : cr - at));
      at = cr == std::string::npos ? filter.EvDescrList.size() + 1 : cr + 1;
      if (item.empty()) continue;
      const bool present = text.find(item) != std::string::npos;
      if (filter.CheckEventDescr == ecmExceptList && present) return false;
      if (filter.CheckEventDescr == ecmAllFromList && !present) return false;
      if (filter.CheckEventDescr == ecmAnyFromList && present) {
        found = true;
        break;
      }
    }
    if (filter.CheckEventDescr == ecmAnyFromList && !found) return false;
  }
  return true;
}

void AppendAndTerm(std::string& condition, const std::string& term) {
  condition = condition.empty() ? term : condition + " and " + term;
}

void ListToOrTerm(std::string& condition, const std::string& name, const std::string& list) {
  std::string terms;
  size_t at = 0;
  while (at <= list.size()) {
    size_t cr = list.find('\r', at);
    std::string item =
        TrimText(list.substr(at, cr == std::string::npos ? std::string::npos : cr - at));
    at = cr == std::string::npos ? list.size() + 1 : cr + 1;
    if (item.empty()) continue;
    // Only decimal identifiers make a term; the agent applies the full list afterwards.
    if (item.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!terms.empty()) terms += " or ";
    terms += name + "=" + item;
  }
  if (terms.empty()) return;
  condition = condition.empty() ? "(" + terms + ")" : condition + " and (" + terms + ")";
}

namespace {

// Text inside an XML attribute or element.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string BuildEventQueryXml(const std::string& source, const std::string& channel,
                               uint64_t firstRecord, const TNTLogFilter& filter1, bool second,
                               const TNTLogFilter& filter2) {
  std::string conditions;
  if (!source.empty() && source.find('*') == std::string::npos) {
    AppendAndTerm(conditions, "Provider[@Name=\"" + XmlEscape(source) + "\"]");
  }
  if (firstRecord > 0) {
    AppendAndTerm(conditions, "(EventRecordID >= " + std::to_string(firstRecord) + ")");
  }
  if (filter1.CheckEventID == ecmAnyFromList &&
      (!second || filter2.CheckEventID == ecmAnyFromList)) {
    ListToOrTerm(conditions, "EventID",
                 second ? filter1.EvIDList + "\r\n" + filter2.EvIDList : filter1.EvIDList);
  }
  if (filter1.CheckEventType == ecmAnyFromList &&
      (!second || filter2.CheckEventType == ecmAnyFromList)) {
    const uint8_t levels = filter1.EvTypeList | (second ? filter2.EvTypeList : 0);
    std::string terms;
    for (int i = 0; i <= 5; ++i) {
      if ((levels & (1u << i)) != 0) terms += " or Level=" + std::to_string(i);
    }
    if (!terms.empty()) AppendAndTerm(conditions, "(" + terms.substr(4) + ")");
  }
  if (conditions.empty()) return "*";
  const std::string path = XmlEscape(channel);
  const long tid = syscall(SYS_gettid) & 0xFFFFFF;
  return "<QueryList><Query Id=\"" + std::to_string(tid) + "\" Path=\"" + path +
         "\"><Select Path=\"" + path + "\">*[System[" + conditions +
         "]]</Select></Query></QueryList>";
}

std::string EventLogLockName(const std::string& machine) {
  if (AgentSettings()->VistaEvLogMode == 2) return "const";
  std::string name = machine;
  while (!name.empty() && name.front() == '\\') name.erase(0, 1);
  return name.substr(0, name.find('\\'));
}

void ApplyEventStoreSettings() {
  std::string folder = AgentSettings()->EventStoreFolder;
  if (folder.empty()) {
    folder = DataFolder().empty() ? ProgramFolder() : DataFolder();
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    folder += "eventlogs/";
  }
  platform::SetEventStoreFolder(folder);
}

void HandleNTLog2(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentSettings()->Tests.EventLog) {
    reply = "600\ntest is not allowed";
    return;
  }
  ApplyEventStoreSettings();
  TCheck c;
  c.Machine = GetLineN(params, 1, true);
  host.Fhost = c.Machine;
  host.NewIP = ResolveTargetHost(host.Fhost);
  c.Log = GetLineN(params, 2, true);
  c.Source = GetLineN(params, 3, true);
  c.User = GetLineN(params, 4, true);
  c.Password = GetLineN(params, 5, true);
  try {
    try {
      c.Mode = IntLine(params, 6);
      if (c.Mode < 0 || c.Mode > 2) throw EWrongParameter();
      const std::string stamp = GetLineN(params, 7, true);
      if (stamp.size() < 8) throw EOrvikError("invalid date");
      try {
        c.LastTime = StampToDateTime(stamp);
      } catch (const EOrvikError&) {
        throw EWrongParameter();
      }
      if (!StrToIntStrict(GetLineN(params, 8, true), c.LastPos)) throw EWrongParameter();
      c.Second = GetLineN(params, 22, true) == "1";
      const int k = c.Second ? 31 : 23;
      c.Newer = GetLineN(params, k + 2, true) == "1";
      c.Filter1 = ParseEventFilter(params, 9, c.Newer);
      if (c.Second) c.Filter2 = ParseEventFilter(params, 23, c.Newer);
      c.Wmi = GetLineN(params, k, true) == "1";
      int32_t cp = 0;
      c.CodePage =
          StrToIntStrict(GetLineN(params, k + 1, true), cp) ? static_cast<uint32_t>(cp) : 0;
    } catch (const EWrongParameter&) {
      reply = "501\nWrong parameter";
      return;
    }
    if (c.Newer) throw EOrvikError(kNewerInterfaceMissing);
    reply = ClassicCheck(c, params, host);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

void HandleGetEventLogFiles(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Tests.EventLog) {
    reply = "600\noperation is not allowed";
    return;
  }
  ApplyEventStoreSettings();
  reply = "301\nCannot retrieve information";
  try {
    const std::string machine = GetLineN(params, 1, true);
    std::string user, password;
    ParseConnectAs(params, 2, user, password, AnsiToWide(machine));
    std::vector<std::string> list;
    std::string error;
    bool ok = false;
    if (GetLineN(params, 7, true) == "1") {
      error = kNewerInterfaceMissing;
    } else {
      ok = ListEventLogs(machine, &list, error);
    }
    reply = ok ? "200\n" + JoinList(list) : "301\n" + error;
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

void HandleGetEventLogSources(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Tests.EventLog) {
    reply = "600\noperation is not allowed";
    return;
  }
  ApplyEventStoreSettings();
  reply = "301\nCannot retrieve information";
  try {
    const std::string machine = GetLineN(params, 1, true);
    const std::string log = GetLineN(params, 2, true);
    std::string user, password;
    ParseConnectAs(params, 3, user, password, AnsiToWide(machine));
    std::vector<std::string> list;
    std::string error;
    bool ok = false;
    if (GetLineN(params, 8, true) == "1") {
      error = kNewerInterfaceMissing;
    } else {
      ok = ListEventSources(machine, log, list, error);
    }
    reply = ok ? "200\n" + JoinList(list) : "301\n" + error;
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

void RegisterEventLogHandlers() {
  RegisterTestHandler(TestCodeByName("TEST-NTLog2"), HandleNTLog2);
  RegisterListHandler("GetEventLogFiles", HandleGetEventLogFiles);
  RegisterListHandler("GetEventLogSources", HandleGetEventLogSources);
}

}  // namespace orvik
