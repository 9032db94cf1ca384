// The newer event log reader: runs a query on a channel of a machine's event store, steps
// through the result (newest first when asked), renders each event's system values, formats
// its message from the publisher's message catalog and names its user through a SID cache.
// Also lists a machine's channels and the publishers of one channel.
//
// The interface is bound once per process (LoadEventApi) before first use, so that a machine
// without it still runs every other check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checks/host/classic_event_reader.h"
#include "common/dates.h"
#include "common/exceptions.h"
#include "platform/event_query.h"

namespace orvik {

// A failure of the newer interface: the system's code (0 when none lies behind it) and text.
class EVistaEvtError : public EOrvikError {
 public:
  EVistaEvtError(uint32_t code, const std::string& text)
      : EOrvikError(text), WinErrorCode(code), WinErrorText(text) {}
  uint32_t WinErrorCode;
  std::string WinErrorText;
};

// Binds the interface (once per process). False with the system's text when it cannot be
// loaded, false with an empty text when an entry point is missing (the next call binds again).
bool LoadEventApi(std::string& error);
// Forgets the binding, so that the next LoadEventApi binds again (tests).
void UnloadEventApi();

// A session to another machine; nullopt with the error text when it cannot be opened.
std::optional<platform::TEvtSession> OpenEventSession(const std::string& server,
                                                      const std::string& domain,
                                                      const std::string& user,
                                                      const std::string& password,
                                                      std::string& error);
// The text without a leading "\\" (only when longer than one character).
std::string StripUncPrefix(const std::string& server);

// The channels of a machine; with `filtered`, only those that can be opened and are not full.
bool ListEventChannels(const std::string& machine, const std::string& domain,
                       const std::string& user, const std::string& password,
                       std::vector<std::string>& list, bool filtered, std::string& error);
// The publishers that write to a channel (at most 302), then its owning publisher.
bool ListChannelPublishers(const std::string& machine, const std::string& domain,
                           const std::string& user, const std::string& password,
                           const std::string& channel, std::vector<std::string>& list,
                           bool ownerOnly, std::string& error);

class TVistaEventLog {
 public:
  TVistaEventLog();
  ~TVistaEventLog();
  TVistaEventLog(const TVistaEventLog&) = delete;
  TVistaEventLog& operator=(const TVistaEventLog&) = delete;

  const std::string& Server() const { return fServer; }
  // Empty, "localhost" and "127.0.0.1" are this machine; a leading "\\" is dropped.
  void SetServer(const std::string& value);
  void SetDomain(const std::string& value);
  void SetUser(const std::string& value);
  void SetPswd(const std::string& value);
  const std::string& Channel() const { return fLog; }
  void SetChannel(const std::string& value) { fLog = value; }
  int Timeout() const { return fTimeout; }
  void SetTimeout(int ms) { fTimeout = ms; }
  bool LastEventsOnTop() const { return fLastEventsOnTop; }
  void SetLastEventsOnTop(bool value) { fLastEventsOnTop = value; }
  int Retries = 0;  // attempts at opening a query or channel
  // The pause between attempts; tests replace it so that they do not wait.
  std::function<void(int ms)> Pause;

  void Close();
  // Runs a query on the channel; flags 0: channel path and tolerated query errors, newest first
  // with LastEventsOnTop. Throws EVistaEvtError.
  void QueryLog(const std::string& query, uint32_t flags);
  // The next event of the query, rendered; false at the end.
  bool NextEvent();
  // The record number the channel's next new event will get; 0 for an empty channel. The
  // newest event stays current.
  uint64_t NextRecordNo();
  // The number of records of the channel.
  uint64_t RecordCount();

  // The current event.
  bool HasEvent() const { return fEvent.has_value(); }
  uint64_t RecordNumber() const { return fRecordNumber; }
  uint32_t EventID() const { return fEventID; }
  TDateTime EventTime() const { return fEventTime; }
  int EventType() const { return fEventType; }  // the level; 4 when the event has none
  const std::u16string& EventSource() const { return fEventSource; }
  const std::u16string& EventComputer() const { return fEventComputer; }
  const std::string& RecChannel() const { return fRecChannel; }
  std::u16string MessageText();
  std::u16string UserName();
  // The current event, to come back to after the walk went on.
  const std::optional<platform::TEvtEvent>& Bookmark() const { return fEvent; }
  void GoToBookmark(const platform::TEvtEvent& event);

  uint32_t LastErrorCode() const { return fLastErrorCode; }
  const std::string& LastErrorMsg() const { return fLastErrorMsg; }

 private:
  bool EnsureSession();
  void Bind();
  void CheckChannel();
  void RenderSystemValues();
  void Sleep(int ms);
  void CloseQuery();

  std::optional<platform::TEvtSession> hRemote;
  std::unique_ptr<platform::TEvtQuery> hLog;
  std::optional<platform::TEvtEvent> fEvent;
  TSIDCache fSIDCache;
  int fTimeout = 0;
  std::string fLog, fServer, fDomain, fUser, fPswd;
  bool fLastEventsOnTop = false;
  bool fShouldReconnect = false;
  bool fEventMsgRetrieved = false;
  std::u16string fEventMessageText;
  uint64_t fRecordNumber = 0;
  uint32_t fEventID = 0;
  TDateTime fEventTime = 0;
  int fEventType = 4;
  std::u16string fEventSource, fEventComputer;
  std::string fEventSID;
  std::u16string fEventUser;
  bool fUserRetrieved = false;
  std::string fRecChannel;
  uint32_t fLastErrorCode = 0;
  std::string fLastErrorMsg;
  TMessageCatalog fCatalog, fParamCatalog;
};

}  // namespace orvik
