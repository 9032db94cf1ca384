#include "checks/host/event_query_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "common/text.h"
#include "platform/event_store.h"
#include "platform/os_sid.h"
#include "platform/registry.h"

namespace orvik {

namespace {

constexpr const char* kMessageNotFound = "Message not found.  Insertion strings:";
constexpr size_t kMaxPublishers = 302;

// The interface's entry points; all must be present for the binding to hold.
constexpr const char* kEntryPoints[] = {"EvtOpenSession",
                                        "EvtClose",
                                        "EvtCancel",
                                        "EvtGetExtendedStatus",
                                        "EvtQuery",
                                        "EvtNext",
                                        "EvtSeek",
                                        "EvtSubscribe",
                                        "EvtCreateRenderContext",
                                        "EvtRender",
                                        "EvtFormatMessage",
                                        "EvtOpenLog",
                                        "EvtGetLogInfo",
                                        "EvtClearLog",
                                        "EvtExportLog",
                                        "EvtArchiveExportedLog",
                                        "EvtOpenChannelEnum",
                                        "EvtNextChannelPath",
                                        "EvtOpenChannelConfig",
                                        "EvtSaveChannelConfig",
                                        "EvtSetChannelConfigProperty",
                                        "EvtGetChannelConfigProperty",
                                        "EvtOpenPublisherEnum",
                                        "EvtNextPublisherId",
                                        "EvtOpenPublisherMetadata",
                                        "EvtGetPublisherMetadataProperty",
                                        "EvtOpenEventMetadataEnum",
                                        "EvtNextEventMetadata",
                                        "EvtGetEventMetadataProperty",
                                        "EvtGetObjectArraySize",
                                        "EvtGetObjectArrayProperty",
                                        "EvtGetQueryInfo",
                                        "EvtCreateBookmark",
                                        "EvtUpdateBookmark",
                                        "EvtGetEventInfo"};
static_assert(std::size(kEntryPoints) == 35);

std::mutex& BindLock() {
  static std::mutex lock;
  return lock;
}
std::atomic<bool> gBound{false};
bool gLoaded = false;  // the library is held (under BindLock)

std::string ErrorText(uint32_t code) { return EventLogErrorText(code); }

bool IsLocalMachine(const std::string& machine) {
  return machine.empty() || machine == "localhost" || machine == "127.0.0.1";
}

// The session a listing needs: none for this machine.
bool ListingSession(const std::string& machine, const std::string& domain, const std::string& user,
                    const std::string& password, std::optional<platform::TEvtSession>& session,
                    std::string& error) {
  if (IsLocalMachine(machine)) return true;
  std::string text;
  session = OpenEventSession(StripUncPrefix(machine), domain, user, password, text);
  if (!session) error = "Cannot open session. " + text;
  return session.has_value();
}

}  // namespace

bool LoadEventApi(std::string& error) {
  if (gBound.load()) return true;
  std::lock_guard<std::mutex> g(BindLock());
  if (gBound.load()) return true;
  if (!gLoaded) {
    if (uint32_t code = platform::EvtFault("LoadLibrary")) {
      error = ErrorText(code);
      return false;
    }
    gLoaded = true;
  }
  for (const char* name : kEntryPoints) {
    if (platform::EvtFault(std::string("bind:") + name) != 0) return false;
  }
  gBound = true;
  return true;
}

void UnloadEventApi() {
  std::lock_guard<std::mutex> g(BindLock());
  gBound = false;
  gLoaded = false;
}

std::string StripUncPrefix(const std::string& server) {
  if (server.size() > 1 && server.compare(0, 2, "\\\\") == 0) return server.substr(2);
  return server;
}

std::optional<platform::TEvtSession> OpenEventSession(const std::string& server, const std::string&,
                                                      const std::string&, const std::string&,
                                                      std::string& error) {
  // The store of another machine is reached through its mapped folder, with this process's
  // rights; the account names no login here.
  platform::TEvtSession session;
  const uint32_t code = platform::EvtOpenSession(server, session);
  if (code != platform::kEvtOk) {
    error = ErrorText(code);
    return std::nullopt;
  }
  return session;
}

bool ListEventChannels(const std::string& machine, const std::string& domain,
                       const std::string& user, const std::string& password,
                       std::vector<std::string>& list, bool filtered, std::string& error) {
  list.clear();
  error.clear();
  std::string text;
  if (!LoadEventApi(text)) {
    error = "Cannot load wevtapi.dll. " + text;
    return false;
  }
  std::optional<platform::TEvtSession> session;
  if (!ListingSession(machine, domain, user, password, session, error)) return false;
  if (uint32_t code = platform::EvtFault("EvtOpenChannelEnum")) {
    error = "Cannot open channel list. " + ErrorText(code);
    return false;
  }
  const std::string folder = platform::EvtSessionFolder(session ? &*session : nullptr);
  for (const std::string& name : platform::EventLogNames(folder)) {
    if (uint32_t code = platform::EvtFault("EvtNextChannelPath")) {
      error = "Channels enumeration failed. " + ErrorText(code);
      return false;
    }
    if (filtered) {
      // Left out: channels that cannot be opened. Store logs never fill up (the oldest records
      // make room), so none is left out as full.
      std::unique_ptr<platform::TEventLogFile> file;
      if (platform::TEventLogFile::Open(platform::EventLogPath(folder, name), file) !=
          platform::kEvtOk) {
        continue;
      }
    }
    list.push_back(name);
  }
  return true;
}

bool ListChannelPublishers(const std::string& machine, const std::string& domain,
                           const std::string& user, const std::string& password,
                           const std::string& channel, std::vector<std::string>& list,
                           bool ownerOnly, std::string& error) {
  list.clear();
  error.clear();
  std::string text;
  if (!LoadEventApi(text)) {
    error = "Cannot load wevtapi.dll. " + text;
    return false;
  }
  std::optional<platform::TEvtSession> session;
  if (!ListingSession(machine, domain, user, password, session, error)) return false;
  // The channel's configuration: its log must exist.
  const std::string folder = platform::EvtSessionFolder(session ? &*session : nullptr);
  const std::string path = folder.empty() ? std::string() : platform::EventLogPath(folder, channel);
  std::unique_ptr<platform::TEventLogFile> file;
  if (path.empty() || platform::EvtFault("EvtOpenChannelConfig") != 0 ||
      platform::TEventLogFile::Open(path, file) != platform::kEvtOk) {
    return false;
  }
  if (!ownerOnly && channel != "Internet Explorer") {
    if (uint32_t code = platform::EvtFault("EvtGetChannelConfigProperty")) {
      error = "Cannot get channel config. " + ErrorText(code);
      return false;
    }
    // The publishers are the sources that wrote to the log, in name order.
    std::set<std::u16string> names;
    for (uint32_t n = file->Oldest(); n - file->Oldest() < file->Count(); ++n) {
      std::string_view raw;
      if (file->ReadRaw(n, raw) != platform::kEvtOk) break;
      if (platform::ValidateEventRecord(raw))
        names.insert(platform::TEventRecordView(raw).Source());
    }
    for (const std::u16string& name : names) {
      if (name.empty() || list.size() >= kMaxPublishers) break;
      list.push_back(WideToUtf8(name));
    }
  }
  if (uint32_t code = platform::EvtFault("EvtChannelConfigOwningPublisher")) {
    error = "Cannot get channel config. " + ErrorText(code);
    return false;
  }
  // The owning publisher: the "OwningPublisher" value of the log's key, else the store itself.
  const std::string owner =
      platform::RegReadString(platform::THKey::LocalMachine,
                              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + channel,
                              "OwningPublisher")
          .value_or("EventLog");
  if (std::find(list.begin(), list.end(), owner) == list.end()) list.push_back(owner);
  return true;
}

TVistaEventLog::TVistaEventLog() = default;

TVistaEventLog::~TVistaEventLog() { Close(); }

void TVistaEventLog::SetServer(const std::string& value) {
  if (value == fServer || value == "\\\\" + fServer) return;
  fServer = StripUncPrefix(value);
  if (hRemote) fShouldReconnect = true;
}

void TVistaEventLog::SetDomain(const std::string& value) {
  if (value == fDomain) return;
  fDomain = value;
  if (hRemote) fShouldReconnect = true;
}

void TVistaEventLog::SetUser(const std::string& value) {
  if (value == fUser) return;
  fUser = value;
  if (hRemote) fShouldReconnect = true;
}

void TVistaEventLog::SetPswd(const std::string& value) {
  if (value == fPswd) return;
  fPswd = value;
  if (hRemote) fShouldReconnect = true;
}

void TVistaEventLog::CloseQuery() {
  fEvent.reset();
  hLog.reset();
}

void TVistaEventLog::Close() {
  CloseQuery();
  hRemote.reset();
}

void TVistaEventLog::Sleep(int ms) {
  if (Pause) {
    Pause(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void TVistaEventLog::Bind() {
  std::string error;
  if (!LoadEventApi(error)) throw EVistaEvtError(0, "Cannot load wevtapi.dll. " + error);
}

void TVistaEventLog::CheckChannel() {
  if (fLog.empty()) throw EVistaEvtError(0, "Channel path (log name) is not specified");
}

bool TVistaEventLog::EnsureSession() {
  if (!fShouldReconnect && hRemote) return true;
  if (fShouldReconnect) Close();
  fShouldReconnect = false;
  if (fServer.empty() || fServer == "localhost" || fServer == "127.0.0.1") return true;
  platform::TEvtSession session;
  const uint32_t code = platform::EvtOpenSession(fServer, session);
  if (code != platform::kEvtOk) {
    fLastErrorCode = code;
    fLastErrorMsg = "Cannot open session. " + ErrorText(code);
    return false;
  }
  hRemote = std::move(session);
  return true;
}

void TVistaEventLog::QueryLog(const std::string& query, uint32_t flags) {
  Bind();
  fEvent.reset();
  hLog.reset();
  CheckChannel();
  fEventMsgRetrieved = false;
  fUserRetrieved = false;
  if (!EnsureSession()) throw EVistaEvtError(fLastErrorCode, fLastErrorMsg);
  if (flags == 0) {
    flags = platform::EvtQueryChannelPath | platform::EvtQueryTolerateQueryErrors;
    if (fLastEventsOnTop) flags |= platform::EvtQueryReverseDirection;
  }
  auto run = [&] {
    fLastErrorCode =
        platform::TEvtQuery::Run(hRemote ? &*hRemote : nullptr, fLog, query, flags, hLog);
  };
  run();
  // A session that went stale is opened again, up to Retries attempts in all.
  for (int attempt = 1; !hLog && fLastErrorCode == platform::kEvtInvalidHandle && attempt < Retries;
       ++attempt) {
    Close();
    Sleep(20);
    if (!EnsureSession()) throw EVistaEvtError(fLastErrorCode, fLastErrorMsg);
    Sleep(20);
    run();
  }
  if (fLastErrorCode != 0) {
    fLastErrorMsg = "Cannot query log. " + ErrorText(fLastErrorCode);
    throw EVistaEvtError(fLastErrorCode, fLastErrorMsg);
  }
  fLastErrorMsg.clear();
}

bool TVistaEventLog::NextEvent() {
  if (!hLog) throw EVistaEvtError(0, "Query should be executed before EvtNext");
  fEvent.reset();
  platform::TEvtEvent event;
  uint32_t code = hLog->Next(event);
  if (code == platform::kEvtTimeout) code = hLog->Next(event);
  if (code == platform::kEvtOk) {
    fEvent = std::move(event);
    RenderSystemValues();
    return true;
  }
  if (code == platform::kEvtNoMoreItems) {
    fLastErrorCode = 0;
    fLastErrorMsg.clear();
    return false;
  }
  fLastErrorCode = code;
  fLastErrorMsg = "EvtNext failed. " + ErrorText(code) + " [" +
                  std::to_string(reinterpret_cast<uintptr_t>(hLog.get())) + "] " + fLog;
  throw EVistaEvtError(code, fLastErrorMsg);
}

void TVistaEventLog::RenderSystemValues() {
  fLastErrorMsg.clear();
  if (!fEvent) {
    throw EVistaEvtError(0, "EvtQuery and EvtNext should be executed before rendering");
  }
  if (uint32_t code = platform::EvtFault("EvtRender")) {
    throw EVistaEvtError(code, "Cannot render event. " + ErrorText(code));
  }
  fEventMsgRetrieved = false;
  fUserRetrieved = false;
  const platform::TEventRecordView& r = fEvent->Record;
  fRecordNumber = r.RecordNumber();
  fEventType = platform::EventTypeLevel(r.EventType()).value_or(4);
  fEventTime = EventTimeToLocal(r.TimeGenerated());
  fRecChannel = fEvent->Channel;
  fEventSource = r.Source();
  fEventComputer = r.Computer();
  fEventID = r.EventID() & 0xFFFF;
  fEventSID = std::string(r.Sid());
  try {
    UserName();
  } catch (const std::exception& e) {
    throw EVistaEvtError(0, std::string("Error: ") + e.what());
  }
}

void TVistaEventLog::GoToBookmark(const platform::TEvtEvent& event) {
  fEvent = event;
  RenderSystemValues();
}

std::u16string TVistaEventLog::MessageText() {
  if (!fEvent) {
    throw EVistaEvtError(0, "EvtQuery and EvtNext should be executed before rendering");
  }
  if (fEventMsgRetrieved) return fEventMessageText;
  fEventMessageText = AnsiToWide(kMessageNotFound);
  // The publisher's metadata: the message catalog its registration names.
  const std::string eventFile =
      EventSourceValue(fRecChannel, fEventSource, "EventMessageFile").value_or("");
  const std::string path = ExpandEnvironmentText(eventFile.substr(0, eventFile.find(';')));
  uint32_t code = platform::EvtFault("EvtOpenPublisherMetadata");
  if (code == 0 && (path.empty() || !fCatalog.Load(path))) code = platform::kEvtPublisherNotFound;
  if (code != 0) {
    fLastErrorCode = code;
    fLastErrorMsg = "Cannot get publisher metadata for publisher \"" + WideToUtf8(fEventSource) +
                    "\". " + ErrorText(code);
  } else {
    const platform::TEventRecordView& r = fEvent->Record;
    auto it = fCatalog.Messages.find(r.EventID());
    code = it == fCatalog.Messages.end() ? platform::kEvtMessageNotFound : 0;
    std::vector<std::u16string> inserts;
    if (code == 0) {
      inserts = r.Strings();
      if (static_cast<int>(inserts.size()) < HighestInsert(it->second)) {
        code = platform::kEvtUnresolvedInsert;
      }
    }
    if (code == 0) {
      std::u16string text = FormatCatalogMessage(it->second, inserts);
      const std::string paramFile =
          EventSourceValue(fRecChannel, fEventSource, "ParameterMessageFile").value_or("");
      if (!paramFile.empty()) {
        text = ExpandParameterTokens(
            text, [&](uint32_t n) { return CatalogParameterText(fParamCatalog, paramFile, n); });
      }
      // The message travels through the ANSI code page: characters it lacks become "?".
      fEventMessageText = AnsiToWide(WideToAnsi(text));
      fLastErrorCode = 0;
      fLastErrorMsg.clear();
    } else {
      fLastErrorCode = code;
      fLastErrorMsg = "Cannot get event description. " + ErrorText(code);
    }
  }
  fEventMsgRetrieved = true;
  return fEventMessageText;
}

std::u16string TVistaEventLog::UserName() {
  if (!fEvent) {
    throw EVistaEvtError(0, "EvtQuery and EvtNext should be executed before rendering");
  }
  if (fUserRetrieved) return fEventUser;
  std::string domain, account;
  uint32_t use = 0;
  if (fEventSID.empty()) {
    fEventUser = u"-";
  } else if (!fSIDCache.Lookup(fEventSID, fServer, domain, account, use)) {
    fEventUser = u"n/a";
  } else if ((use == platform::SidTypeUser || use == platform::SidTypeGroup) && domain != fServer) {
    fEventUser = Utf8ToWide(domain + "\\" + account);
  } else {
    fEventUser = Utf8ToWide(account);
  }
  fUserRetrieved = true;
  return fEventUser;
}

uint64_t TVistaEventLog::NextRecordNo() {
  Bind();
  CheckChannel();
  if (!EnsureSession()) throw EVistaEvtError(fLastErrorCode, fLastErrorMsg);
  QueryLog("*", platform::EvtQueryChannelPath | platform::EvtQueryReverseDirection);
  if (!NextEvent()) return 0;
  if (LocaleLower(fRecChannel) != LocaleLower(fLog)) {
    throw EVistaEvtError(
        0, "System provedes data from wrong log (" + fRecChannel + " instead of " + fLog);
  }
  return fRecordNumber + 1;
}

uint64_t TVistaEventLog::RecordCount() {
  Bind();
  CheckChannel();
  if (!EnsureSession()) throw EVistaEvtError(fLastErrorCode, fLastErrorMsg);
  const std::string folder = platform::EvtSessionFolder(hRemote ? &*hRemote : nullptr);
  const std::string path = folder.empty() ? std::string() : platform::EventLogPath(folder, fLog);
  std::unique_ptr<platform::TEventLogFile> file;
  uint32_t code =
      path.empty() ? platform::kEvtChannelNotFound : platform::TEventLogFile::Open(path, file);
  if (code == platform::kEvtFileNotFound) code = platform::kEvtChannelNotFound;
  if (code != platform::kEvtOk) {
    fLastErrorCode = code;
    fLastErrorMsg = "Cannot open event log. " + ErrorText(code);
    throw EVistaEvtError(code, fLastErrorMsg);
  }
  return file->Count();
}

}  // namespace orvik
