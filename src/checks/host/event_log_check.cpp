#include "checks/host/event_log_check.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "checks/host/classic_event_reader.h"
#include "checks/host/shares.h"
#include "checks/host/event_query_reader.h"
#include "checks/net/target_host.h"
#include "checks/wmi/wmi_engines.h"
#include "common/named_mutex.h"
#include "common/server_vocabulary.h"
#include "common/url_text.h"
#include "common/dates.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/event_store.h"

namespace orvik {

namespace {

constexpr const char* kMessageNotFound = "Message not found.  Insertion strings:";
constexpr size_t kMaxMessage = 32768;
constexpr int64_t kLockWaitMs = 120000;

// The message of a classic event record through WMI; a code page it finds is handed back.
bool CallWmiEventMessage(uint32_t record, const std::string& machine, const std::string& log,
                         const std::string& user, const std::string& password, uint32_t& codePage,
                         std::string& message) {
  int32_t cp = static_cast<int32_t>(codePage);
  std::string error;
  const bool ok = WmiEventMessage(record, machine, log, user, password, cp, message, error);
  codePage = static_cast<uint32_t>(cp);
  return ok;
}

std::string Lower8(const std::u16string& text) { return LocaleLower(WideToAnsi(text)); }

// The current event of whichever reader a check uses.
struct TEventAccess {
  TNTEventLog* Classic;
  TVistaEventLog* Newer;

  std::u16string Source() const { return Classic ? Classic->SourceName() : Newer->EventSource(); }
  std::u16string Computer() const {
    return Classic ? Classic->ComputerName() : Newer->EventComputer();
  }
  // The identifier as the event text shows it: classic events with their qualifier bits.
  uint32_t Id() const { return Classic ? Classic->EventNumber() : Newer->EventID(); }
  // The event type (classic) or level (newer).
  int Kind() const { return Classic ? Classic->EventKind() : Newer->EventType(); }
  uint32_t RecordNo() const {
    return Classic ? Classic->RecordNo() : static_cast<uint32_t>(Newer->RecordNumber());
  }
  TDateTime Time() const { return Classic ? Classic->TimeGenerated() : Newer->EventTime(); }
  std::u16string Message() const { return Classic ? Classic->MessageText() : Newer->MessageText(); }
  std::u16string User() const { return Classic ? Classic->UserName() : Newer->UserName(); }
  // The bit of the type set that the event's type or level stands for; -1 for none.
  int TypeBit() const {
    if (Newer != nullptr)
      return Newer->EventType() >= 0 && Newer->EventType() <= 7 ? Newer->EventType() : -1;
    switch (Classic->EventKind()) {
      case 1:
        return 0;
      case 2:
        return 1;
      case 4:
        return 2;
      case 8:
        return 3;
      case 16:
        return 4;
      default:
        return -1;
    }
  }
};

// The message text of an event in 8 bits, through WMI when the message libraries have none and
// the check asks for it; a WMI failure stops further WMI calls for the check.
std::string EventMessage(const TEventAccess& event, const std::string& machine,
                         const std::string& log, const std::string& user,
                         const std::string& password, uint32_t& codePage, bool wmiFallback,
                         bool& wmiFailed, size_t limit) {
  std::string text = WideToAnsi(event.Message());
  if (text.size() > limit) text.resize(limit);
  if (wmiFallback && !wmiFailed && text.rfind(kMessageNotFound, 0) == 0) {
    if (!CallWmiEventMessage(event.RecordNo(), machine, log, user, password, codePage, text)) {
      wmiFailed = true;
    }
  }
  return text;
}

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

bool Matches(TCheck& c, const TNTLogFilter& f, const TEventAccess& event) {
  return EventMatchesFilter(f, c.Machine, c.Source, c.Log, c.User, c.Password, event.Classic,
                            event.Newer, c.CodePage, c.Wmi, c.WmiFailed);
}

std::string FormatEventDetails(TCheck& c, const TEventAccess& event, bool firstFilter) {
  // A code page the WMI text brings goes back to the server in the reply.
  const std::string message = EventMessage(event, c.Machine, c.Log, c.User, c.Password, c.CodePage,
                                           c.Wmi, c.WmiFailed, kMaxMessage);
  return DateTimeToStamp(event.Time()) + "\n" + WideToAnsi(event.Source()) + "\n" +
         WideToAnsi(event.Computer()) + "\n" + WideToAnsi(event.User()) + "\n" +
         std::to_string(event.Kind()) + "\n" + std::to_string(event.Id()) + "\n" +
         EscapeCRLF(message) + "\n" + (firstFilter ? "1" : "0");
}

// The lines after the event of a reply: the time the reading took and the code page. Built
// when the reply is, so that a code page a WMI message text found during the formatting is in.
std::string ReplyTail(int64_t ms, uint32_t codePage) {
  return "\n" + std::to_string(ms) + "\n" + std::to_string(codePage);
}

std::string NoMatchReply(int64_t next, TDateTime time, const std::string& tail) {
  return "200\n0\n" + std::to_string(next) + "\n" + DateTimeToStamp(time) + tail;
}

std::string MatchReply(int64_t total, int64_t next, TDateTime time, const std::string& details,
                       const std::string& tail, int64_t count1, int64_t count2) {
  return "200\n" + std::to_string(total) + "\n" + std::to_string(next) + "\n" +
         DateTimeToStamp(time) + "\n" + details + tail + "\n" + std::to_string(count1) + "\n" +
         std::to_string(count2);
}

std::string ClassicCheck(TCheck& c, const std::string& params, TTestHostRec& host) {
  // The account of line 4, or else that of the second block, connects the machine's share and
  // serves the WMI message fallback.
  if (!c.User.empty()) {
    ConnectShare(AnsiToWide(c.Machine), AnsiToWide(c.User), AnsiToWide(c.Password), false);
    host.FUser = c.User;
    host.FPswd = c.Password;
  } else {
    ParseConnectAs(params, 17, c.User, c.Password, AnsiToWide(c.Machine));
    host.FUser = c.User;
    host.FPswd = c.Password;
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
  if (count < 1) return "200\n0\n0\n30121899000000" + ReplyTail(ms, c.CodePage);

  const TEventAccess event{&log, nullptr};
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
      const int64_t t = log.TimeGeneratedSeconds();
      if (c.Mode == 0) {
        if (t <= last) break;
      } else if (t < last || (t == last && pos <= c.LastPos)) {
        break;
      }
      bool first = Matches(c, c.Filter1, event);
      bool matched = first || (c.Second && Matches(c, c.Filter2, event));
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
  if (total == 0) return NoMatchReply(next, replyTime, ReplyTail(ms, c.CodePage));
  log.ReadEvent(reported);
  const std::string details = FormatEventDetails(c, event, reportedFirst);
  return MatchReply(total, next, replyTime, details, ReplyTail(ms, c.CodePage), count1, count2);
}

// Splits "user@domain" and "domain\user" into user and domain.
void SplitAccount(std::string& user, std::string& domain) {
  size_t at = user.find('@');
  if (at != std::string::npos) {
    domain = user.substr(at + 1);
    user.resize(at);
  }
  at = user.find('\\');
  if (at != std::string::npos) {
    domain = user.substr(0, at);
    user = user.substr(at + 1);
  }
}

std::string NewerCheck(TCheck& c, const std::string& params, TTestHostRec& host) {
  std::string user = c.User, password = c.Password, domain;
  if (user.empty()) {
    user = GetLineN(params, 17, true);
    password = GetLineN(params, 18, true);
    domain = GetLineN(params, 19, true);
    host.FUser = user;
    host.FPswd = password;
  }
  SplitAccount(user, domain);
  c.User = user;  // the account the WMI message fallback uses
  c.Password = password;
  TVistaEventLog log;
  log.Retries = AgentSettings()->VistaEvLogRetries;
  log.SetServer(c.Machine);
  log.SetDomain(domain);
  log.SetUser(user);
  log.SetPswd(password);
  log.SetChannel(c.Log);
  log.SetTimeout(15000);
  log.SetLastEventsOnTop(true);
  // Checks of one machine (or of all, by the setting) take turns; a wait that runs out lets the
  // check go on without the lock.
  TMutexHandle lock;
  if (AgentSettings()->VistaEvLogMode != 0) {
    uint32_t wait = 0;
    lock = LockNamedMutex(EventLogLockName(c.Machine), kLockWaitMs, wait);
  }
  struct TUnlock {
    TMutexHandle& Lock;
    ~TUnlock() { UnlockNamedMutex(Lock); }
  } unlock{lock};

  const TDateTime start = NowLocal();
  int64_t next = static_cast<int64_t>(log.NextRecordNo());
  TDateTime replyTime = log.HasEvent() ? log.EventTime() : 2.0;
  host.hostOk = true;
  if (c.LastTime < 1.0) {
    return NoMatchReply(
        next, replyTime,
        "\n" + std::to_string(ElapsedMs(start)) + "\n" + std::to_string(c.CodePage));
  }
  if (!log.HasEvent() || Seconds(replyTime) < Seconds(c.LastTime)) replyTime = c.LastTime;
  if (next < c.LastPos || next > c.LastPos + 2500) next = static_cast<int64_t>(log.NextRecordNo());

  const std::string query =
      BuildEventQueryXml(c.Source, c.Log, c.LastPos > 0 ? static_cast<uint64_t>(c.LastPos) : 0,
                         c.Filter1, c.Second, c.Filter2);
  log.QueryLog(query, 0);
  const int64_t ms = ElapsedMs(start);
  const TEventAccess event{nullptr, &log};
  const std::string lowerChannel = LocaleLower(c.Log);
  const int64_t last = Seconds(c.LastTime);
  int64_t total = 0, count1 = 0, count2 = 0;
  int64_t remembered = -1;
  std::string details;
  std::optional<platform::TEvtEvent> reported;
  bool reportedFirst = true;
  while (log.NextEvent()) {
    if (LocaleLower(log.RecChannel()) != lowerChannel) {
      throw EOrvikError(std::string(c.Mode == 0 ? "System provides" : "System provedes") +
                        " data from wrong log (" + log.RecChannel() + " instead of " + c.Log);
    }
    if (Seconds(log.EventTime()) < last) {
      throw EOrvikError("System query returns old events (" + ShortDateText(log.EventTime()) +
                        " - " + ShortDateText(c.LastTime) + ")");
    }
    const int64_t number = static_cast<int64_t>(log.RecordNumber());
    if (next < 0 || number >= next) {
      next = number + 1;
      if (log.EventTime() > replyTime) replyTime = log.EventTime();
    }
    const bool first = Matches(c, c.Filter1, event);
    const bool matched = first || (c.Second && Matches(c, c.Filter2, event));
    if (!matched) continue;
    if (c.Mode == 0) {
      total = 1;
      details = FormatEventDetails(c, event, first);
      break;
    }
    ++(first ? count1 : count2);
    ++total;
    remembered = number;
    replyTime = log.EventTime();
    if (c.Mode == 1 || total == 1) {
      reported = log.Bookmark();
      reportedFirst = first;
    }
  }
  if (c.Mode == 1 && total > 1) next = remembered + 1;
  if (c.Mode != 1 && total > 1) total = 1;
  if (total == 0) return NoMatchReply(next, replyTime, ReplyTail(ms, c.CodePage));
  if (reported) {
    // The message is formatted only for the event reported.
    log.GoToBookmark(*reported);
    details = FormatEventDetails(c, event, reportedFirst);
  }
  return MatchReply(total, next, replyTime, details, ReplyTail(ms, c.CodePage), count1, count2);
}

std::string JoinList(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += Utf8ToCodePage(name, kCpAcp) + "\r\n";
  return EscapeCRLF(text);
}

}  // namespace

bool EventMatchesFilter(const TNTLogFilter& filter, const std::string& machine,
                        const std::string& source, const std::string& log, const std::string& user,
                        const std::string& password, TNTEventLog* classic, TVistaEventLog* newer,
                        uint32_t codePage, bool wmiFallback, bool& wmiFailed) {
  if ((classic == nullptr) == (newer == nullptr)) return false;  // exactly one reader
  const TEventAccess event{classic, newer};
  if (!source.empty()) {
    const std::string eventSource = Lower8(event.Source());
    const std::string wanted = LocaleLower(source);
    if (wanted.back() == '*') {
      if (eventSource.rfind(wanted.substr(0, wanted.size() - 1), 0) != 0) return false;
    } else if (wanted != eventSource) {
      return false;
    }
  }
  if (filter.CheckEventComp == ecmAnyFromList || filter.CheckEventComp == ecmExceptList) {
    const std::string compItem = "\r\n" + Lower8(event.Computer()) + "\r\n";
    const bool compFound = LocaleLower(filter.EvCompList).find(compItem) != std::string::npos;
    if (compFound != (filter.CheckEventComp == ecmAnyFromList)) return false;
  }
  if (filter.CheckEventID == ecmAnyFromList || filter.CheckEventID == ecmExceptList) {
    // "\r\n<id>\r\n" without building a string per event.
    char item[16] = "\r\n";
    char* end = item + 2;
    const uint32_t id = event.Id() & 0xFFFF;
    end = std::to_chars(end, item + sizeof item - 2, id).ptr;
    *end++ = '\r';
    *end++ = '\n';
    const bool idFound = filter.EvIDList.find(std::string_view(
                             item, static_cast<size_t>(end - item))) != std::string::npos;
    if (idFound != (filter.CheckEventID == ecmAnyFromList)) return false;
  }
  if (filter.CheckEventType == ecmAnyFromList) {
    const int bit = event.TypeBit();
    if (bit < 0 || (filter.EvTypeList & (1u << bit)) == 0) return false;
  }
  if (filter.CheckEventDescr != ecmAny && !filter.EvDescrList.empty()) {
    uint32_t cp = codePage;  // a code page found here is not handed back
    const std::string text = EventMessage(event, machine, log, user, password, cp, wmiFallback,
                                          wmiFailed, std::string::npos);
    // The items are the CR LF-separated parts as they stand: blanks belong to the phrase.
    bool found = false;
    const std::string_view list = filter.EvDescrList;
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = list.find("\r\n", at);
      const std::string_view item =
          list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end == std::string_view::npos ? list.size() + 1 : end + 2;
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
    reply = c.Newer ? NewerCheck(c, params, host) : ClassicCheck(c, params, host);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

namespace {

// One list query of the event logs: the interface chosen by line newerLine ("1" the newer one),
// for the machine of line 1 with the connect-as block from line connectAs.
using TEventLister = std::function<bool(const std::string& machine, const std::string& user,
                                        const std::string& password, bool newer,
                                        std::vector<std::string>& list, std::string& error)>;

void RunEventListQuery(std::string& reply, const std::string& params, int connectAs, int newerLine,
                       const TEventLister& lister) {
  if (!AgentSettings()->Tests.EventLog) {
    reply = "600\noperation is not allowed";
    return;
  }
  ApplyEventStoreSettings();
  reply = "301\nCannot retrieve information";
  try {
    const std::string machine = GetLineN(params, 1, true);
    std::string user, password;
    ParseConnectAs(params, connectAs, user, password, AnsiToWide(machine));
    std::vector<std::string> list;
    std::string error;
    const bool ok =
        lister(machine, user, password, GetLineN(params, newerLine, true) == "1", list, error);
    reply = ok ? "200\n" + JoinList(list) : "301\n" + error;
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

}  // namespace

void HandleGetEventLogFiles(std::string& reply, const std::string& params) {
  RunEventListQuery(
      reply, params, 2, 7,
      [](const std::string& machine, const std::string& user, const std::string& password,
         bool newer, std::vector<std::string>& list, std::string& error) {
        return newer ? ListEventChannels(machine, "", user, password, list, true, error)
                     : ListEventLogs(machine, &list, error);
      });
}

void HandleGetEventLogSources(std::string& reply, const std::string& params) {
  const std::string log = GetLineN(params, 2, true);
  RunEventListQuery(
      reply, params, 3, 8,
      [&log](const std::string& machine, const std::string& user, const std::string& password,
             bool newer, std::vector<std::string>& list, std::string& error) {
        return newer ? ListChannelPublishers(machine, "", user, password, log, list, false, error)
                     : ListEventSources(machine, log, list, error);
      });
}

void RegisterEventLogHandlers() {
  RegisterTestHandler(TestCodeByName("TEST-NTLog2"), HandleNTLog2);
  RegisterListHandler("GetEventLogFiles", HandleGetEventLogFiles);
  RegisterListHandler("GetEventLogSources", HandleGetEventLogSources);
}

}  // namespace orvik
