// The server's two requests for the trap listener: "orvikTrapListenerParams" (flood guard) and
// "TEST-SNMPTraps" (add, replace and delete trap filters). Both run on the main thread inside
// the dispatch of the request.
#pragma once

#include <memory>
#include <string>

#include "common/server_vocabulary.h"
#include "snmp/trap_listener.h"

namespace orvik {

// "orvikTrapListenerParams": the five flood-guard lines. Empty reply, or
// "501\nInvalid trap listener parameter" at the first malformed value (earlier ones stay).
std::string ApplyTrapListenerParams(const std::string& parameters);

// "TEST-SNMPTraps" on the given listener: empty reply or an "orvikGenericTestError" reply. The
// listener is started when filters remain and stopped when none do.
std::string ApplyTrapFilterRequest(TTrapListener& listener, const std::string& parameters);
std::string ApplyTrapFilterRequest(const std::string& parameters);  // GlobalTrapListener

// One add/replace/delete command; consumes its lines. Empty on success, else the error text.
std::string ApplyTrapFilterCommand(TTrapListener& listener, std::string& parameters);

// One sub-filter: its in-use line and, when in use, its 16 lines (consumed). Raises
// EConvertError for a malformed number and EOrvikError "Invalid parameter" for a short type line.
bool ParseTrapFilter(std::string& parameters, TTrapFilter& filter);

// Installs the two requests and the "SNMP Trap test" flag hook in the core, and sends the
// listener's messages to the server link. Active agent only; call once at start-up.
void RegisterTrapHandlers();

class TActiveForm;
// Shows the listener in the status window: its status changes reach TrapStatusChanged (once at
// once), and the window reads the filter count and the received and forwarded totals. The
// window may go away first; the listener then stops telling it.
void ConnectTrapListenerToForm(const std::shared_ptr<TActiveForm>& form);

// Closes the listener's port (a plain stop) before the program ends. Main thread.
void StopTrapListener();

}  // namespace orvik
