// Queries over the event store, as the newer event interface runs them: a channel is one of the
// store's logs, an event one of its records, with the source as provider, the record number as
// record id, the low 16 bits of the identifier as event id and a level by a fixed table of the
// event type.
//
// A query is "*" (every event) or the one document form the event log test writes:
//   <QueryList><Query Id="<n>" Path="<channel>"><Select Path="<channel>">*[System[<condition>]]
//   </Select></Query></QueryList>
// (on one line), where the condition joins with " and " any of the terms
//   Provider[@Name="<name>"]      (EventRecordID >= <n>)
//   (EventID=<n> or EventID=<n> ...)      (Level=<n> or Level=<n> ...)
// Names use the five XML entities. Anything else is error kEvtInvalidQuery (15001).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_store.h"

namespace orvik::platform {

// Query flags of the system interface that mean something here.
inline constexpr uint32_t EvtQueryChannelPath = 0x1;
inline constexpr uint32_t EvtQueryReverseDirection = 0x200;
inline constexpr uint32_t EvtQueryTolerateQueryErrors = 0x1000;

// The level of an event type: error 2, warning 3, information 4, audit success and failure 0.
// Other types (success among them) have none.
std::optional<uint8_t> EventTypeLevel(uint16_t type);

struct TEventQuery {
  bool All = true;   // "*": every event of the channel
  std::string Path;  // the channel the document names
  std::optional<std::u16string> Provider;
  uint64_t MinRecord = 0;
  std::vector<std::vector<uint64_t>> EventIds;  // every group must hold one of its numbers
  std::vector<std::vector<uint64_t>> Levels;    // an event without a level reads as level 4

  bool Matches(const TEventRecordView& record) const;
};

// kEvtOk with the parsed query, or kEvtInvalidQuery.
uint32_t ParseEventQuery(std::string_view text, TEventQuery& query);

// What a session to another machine stands for: the folder of its logs.
struct TEvtSession {
  std::string Folder;
};
// kEvtOk, or kEvtRpcUnavailable for a machine whose logs are not known here.
uint32_t EvtOpenSession(const std::string& server, TEvtSession& session);

// One event of a query result; the file stays mapped while the event is held.
struct TEvtEvent {
  std::shared_ptr<const TEventLogFile> File;
  TEventRecordView Record;
  std::string Channel;
};

// A running query over one channel.
class TEvtQuery {
 public:
  // Runs `query` on the channel (the document's path when it names one) of the session's
  // machine (no session: this machine). kEvtOk, kEvtInvalidQuery, kEvtChannelNotFound,
  // kEvtFileCorrupt or another store error.
  static uint32_t Run(const TEvtSession* session, const std::string& channel,
                      std::string_view query, uint32_t flags, std::unique_ptr<TEvtQuery>& result);

  // The next matching event: kEvtOk, kEvtNoMoreItems at the end, kEvtFileCorrupt for a damaged
  // record (the next call goes on after it).
  uint32_t Next(TEvtEvent& event);
  const std::string& Channel() const { return FChannel; }

 private:
  TEvtQuery() = default;
  std::shared_ptr<const TEventLogFile> FFile;
  std::string FChannel;
  TEventQuery FQuery;
  bool FReverse = false;
  uint64_t FNext = 0;  // record number looked at next
  uint64_t FLow = 0;   // lowest and highest record numbers the query may return
  uint64_t FHigh = 0;
  bool FDone = false;
};

// The folder of a session, or of this machine without one; empty when none is set.
std::string EvtSessionFolder(const TEvtSession* session);

// A seam for tests: asked before each call of the newer event interface with the call's name
// ("LoadLibrary", "bind:" and an entry point's name, "EvtOpenSession", "EvtQuery",
// "EvtNext", ...); a
// non-zero answer makes that call fail with that code. None installed: every call goes ahead.
using TEvtFaultHook = std::function<uint32_t(std::string_view call)>;
void SetEvtFaultHook(TEvtFaultHook hook);
uint32_t EvtFault(std::string_view call);

}  // namespace orvik::platform
