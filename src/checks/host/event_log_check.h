// The event log test ("TEST-NTLog2"), its filters and query, and the event log list queries
// ("GetEventLogFiles", "GetEventLogSources").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/server_vocabulary.h"
#include "core/handlers.h"

namespace orvik {

class TNTEventLog;
class TVistaEventLog;

// One filter of the test. Modes hold the request's number (TEventCheckMode values; others act as
// ecmAny). Lists are CR LF separated; the type byte holds event types (classic:
// bits 0-4 for error, warning, information, audit success, audit failure) or levels (newer
// interface: bit i for level i).
struct TNTLogFilter {
  int32_t CheckEventComp = ecmAny;
  std::string EvCompList;
  int32_t CheckEventType = ecmAny;
  uint8_t EvTypeList = 0;
  int32_t CheckEventID = ecmAny;
  std::string EvIDList;
  int32_t CheckEventDescr = ecmAny;
  std::string EvDescrList;
  int32_t CheckEventUser = ecmAny;  // not filled from requests
  std::string EvUserList;
  int32_t CheckEvCategory = ecmAny;  // not filled from requests
  std::string EvCategoryList;
};

// Whether the current event of the given reader (classic or newer; the other is null) matches.
bool EventMatchesFilter(const TNTLogFilter& filter, const std::string& machine,
                        const std::string& source, const std::string& log, const std::string& user,
                        const std::string& password, TNTEventLog* classic, TVistaEventLog* newer,
                        uint32_t codePage, bool wmiFallback, bool& wmiFailed);

void AppendAndTerm(std::string& condition, const std::string& term);
void ListToOrTerm(std::string& condition, const std::string& name, const std::string& list);
// The query the newer interface runs: "*" or a QueryList document.
std::string BuildEventQueryXml(const std::string& source, const std::string& channel,
                               uint64_t firstRecord, const TNTLogFilter& filter1, bool second,
                               const TNTLogFilter& filter2);

// The name of the lock that serialises checks through the newer interface.
std::string EventLogLockName(const std::string& machine);

void HandleNTLog2(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleGetEventLogFiles(std::string& reply, const std::string& params);
void HandleGetEventLogSources(std::string& reply, const std::string& params);

// Points the event store at the settings' folder ("EventStoreFolder", else "eventlogs" in the
// data folder).
void ApplyEventStoreSettings();

// Joins the event log test and list queries to the handler tables.
void RegisterEventLogHandlers();

}  // namespace orvik
