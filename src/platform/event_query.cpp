#include "platform/event_query.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/codepage.h"

namespace orvik::platform {

namespace {

// A cursor over the query text; every step either consumes what it expects or fails.
class TCursor {
 public:
  explicit TCursor(std::string_view text) : FText(text) {}
  bool Eat(std::string_view word) {
    if (FText.substr(FAt, word.size()) != word) return false;
    FAt += word.size();
    return true;
  }
  bool AtEnd() const { return FAt == FText.size(); }
  bool Number(uint64_t& value) {
    size_t digits = 0;
    value = 0;
    while (FAt < FText.size() && FText[FAt] >= '0' && FText[FAt] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(FText[FAt] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++FAt;
      ++digits;
    }
    return digits > 0;
  }
  // Text up to the next double quote, with the XML entities replaced; the quote is consumed.
  bool Quoted(std::string& value) {
    value.clear();
    while (FAt < FText.size() && FText[FAt] != '"') {
      if (FText[FAt] == '<' || FText[FAt] == '>') return false;
      if (FText[FAt] != '&') {
        value.push_back(FText[FAt++]);
        continue;
      }
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (const auto& [entity, c] : kEntities) {
        if (Eat(entity)) {
          value.push_back(c);
          known = true;
          break;
        }
      }
      if (!known) return false;
    }
    return Eat("\"");
  }

 private:
  std::string_view FText;
  size_t FAt = 0;
};

// One term of the condition.
bool ParseTerm(TCursor& c, TEventQuery& q) {
  if (c.Eat("Provider[@Name=\"")) {
    std::string name;
    if (q.Provider || !c.Quoted(name) || !c.Eat("]")) return false;
    q.Provider = Utf8Decode(name);
    return true;
  }
  if (c.Eat("(EventRecordID >= ")) {
    uint64_t n = 0;
    if (!c.Number(n) || !c.Eat(")")) return false;
    q.MinRecord = std::max(q.MinRecord, n);
    return true;
  }
  if (!c.Eat("(")) return false;
  std::string_view name;
  if (c.Eat("EventID=")) {
    name = "EventID=";
  } else if (c.Eat("Level=")) {
    name = "Level=";
  } else {
    return false;
  }
  std::vector<uint64_t> values;
  do {
    uint64_t n = 0;
    if (!values.empty() && !c.Eat(name)) return false;
    if (!c.Number(n)) return false;
    values.push_back(n);
  } while (c.Eat(" or "));
  if (!c.Eat(")")) return false;
  (name == "Level=" ? q.Levels : q.EventIds).push_back(std::move(values));
  return true;
}

std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
TEvtFaultHook& Hook() {
  static TEvtFaultHook hook;
  return hook;
}
std::atomic<bool> gHookSet{false};

bool Holds(const std::vector<uint64_t>& values, uint64_t value) {
  for (uint64_t v : values) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace

std::optional<uint8_t> EventTypeLevel(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return 2;
    case EVENTLOG_WARNING_TYPE:
      return 3;
    case EVENTLOG_INFORMATION_TYPE:
      return 4;
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      return 0;
    default:
      return std::nullopt;
  }
}

bool TEventQuery::Matches(const TEventRecordView& record) const {
  if (All) return true;
  if (record.RecordNumber() < MinRecord) return false;
  if (Provider && !record.SourceIs(*Provider)) return false;
  const uint64_t id = record.EventID() & 0xFFFF;
  for (const auto& group : EventIds) {
    if (!Holds(group, id)) return false;
  }
  const uint64_t level = EventTypeLevel(record.EventType()).value_or(4);
  for (const auto& group : Levels) {
    if (!Holds(group, level)) return false;
  }
  return true;
}

uint32_t ParseEventQuery(std::string_view text, TEventQuery& query) {
  query = TEventQuery();
  if (text == "*") return kEvtOk;
  query.All = false;
  TCursor c(text);
  uint64_t id = 0;
  std::string path, selectPath;
  if (!c.Eat("<QueryList><Query Id=\"") || !c.Number(id) || !c.Eat("\" Path=\"") ||
      !c.Quoted(path) || !c.Eat("><Select Path=\"") || !c.Quoted(selectPath) ||
      selectPath != path || path.empty() || !c.Eat(">*[System[")) {
    return kEvtInvalidQuery;
  }
  do {
    if (!ParseTerm(c, query)) return kEvtInvalidQuery;
  } while (c.Eat(" and "));
  if (!c.Eat("]]</Select></Query></QueryList>") || !c.AtEnd()) return kEvtInvalidQuery;
  query.Path = path;
  return kEvtOk;
}

uint32_t EvtOpenSession(const std::string& server, TEvtSession& session) {
  if (uint32_t fault = EvtFault("EvtOpenSession")) return fault;
  return EventStoreMachineFolder(server, session.Folder);
}

std::string EvtSessionFolder(const TEvtSession* session) {
  if (session != nullptr) return session->Folder;
  std::string folder;
  EventStoreMachineFolder("", folder);
  return folder;
}

uint32_t TEvtQuery::Run(const TEvtSession* session, const std::string& channel,
                        std::string_view query, uint32_t flags,
                        std::unique_ptr<TEvtQuery>& result) {
  result.reset();
  if (uint32_t fault = EvtFault("EvtQuery")) return fault;
  std::unique_ptr<TEvtQuery> q(new TEvtQuery());
  if (ParseEventQuery(query, q->FQuery) != kEvtOk) return kEvtInvalidQuery;
  const std::string& name = q->FQuery.Path.empty() ? channel : q->FQuery.Path;
  const std::string folder = EvtSessionFolder(session);
  const std::string path = folder.empty() ? std::string() : EventLogPath(folder, name);
  if (path.empty()) return kEvtChannelNotFound;
  std::unique_ptr<TEventLogFile> file;
  uint32_t rc = TEventLogFile::Open(path, file);
  if (rc == kEvtFileNotFound) return kEvtChannelNotFound;
  if (rc != kEvtOk) return rc;
  q->FChannel = EventLogNameOf(path);
  q->FReverse = (flags & EvtQueryReverseDirection) != 0;
  q->FLow = std::max<uint64_t>(file->Oldest(), q->FQuery.MinRecord);
  q->FHigh = static_cast<uint64_t>(file->Oldest()) + file->Count();  // one past the newest
  q->FDone = q->FLow >= q->FHigh;
  q->FNext = q->FReverse ? q->FHigh - 1 : q->FLow;
  q->FFile = std::move(file);
  result = std::move(q);
  return kEvtOk;
}

uint32_t TEvtQuery::Next(TEvtEvent& event) {
  if (uint32_t fault = EvtFault("EvtNext")) return fault;
  while (!FDone) {
    const uint64_t number = FNext;
    if (FReverse) {
      FDone = number == FLow;
      --FNext;
    } else {
      FDone = number + 1 >= FHigh;
      ++FNext;
    }
    std::string_view raw;
    const uint32_t rc = FFile->ReadRaw(static_cast<uint32_t>(number), raw);
    if (rc != kEvtOk) return rc;
    if (!ValidateEventRecord(raw)) return kEvtFileCorrupt;
    const TEventRecordView view(raw);
    if (!FQuery.Matches(view)) continue;
    event.File = FFile;
    event.Record = view;
    event.Channel = FChannel;
    return kEvtOk;
  }
  return kEvtNoMoreItems;
}

void SetEvtFaultHook(TEvtFaultHook hook) {
  std::lock_guard<std::mutex> g(HookLock());
  gHookSet = static_cast<bool>(hook);
  Hook() = std::move(hook);
}

uint32_t EvtFault(std::string_view call) {
  if (!gHookSet.load(std::memory_order_relaxed)) return 0;
  TEvtFaultHook hook;
  {
    std::lock_guard<std::mutex> g(HookLock());
    hook = Hook();
  }
  return hook ? hook(call) : 0;
}

}  // namespace orvik::platform
