// Start-up and run of the active agent: "/info" writes the agent's identity into orvik.ini;
// "/service" runs it as a service (in the foreground until SIGTERM, SIGINT or SIGHUP, the
// service's stop request; "INSTALL" or "UNINSTALL" after it writes or removes its systemd unit);
// otherwise it runs windowed, its status window shown on the terminal when there is one, and
// needs the port and the password. A start that ends without running (no port or password, a
// settings file that cannot be read or written, no message channel) exits with code 1 and says
// why on standard error. The program's main() holds the stop signals back (HoldStopSignals)
// before anything else, so one that arrives during start-up is acted on once the loop runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/service_mode.h"

namespace orvik {

// Creates the two links (the server link's thread starts at the window's first timer tick, the
// manager link's at once). Always succeeds here: the socket interface is part of the system.
bool InitWinsockAndClients();

class TActiveForm;
// Parts of the program that live in libraries above the core (the trap listener) join the
// status window and the shutdown through these hooks, added before RunActiveAgent: the first
// run right after the window is created, the second after the main loop has ended (both on
// the main thread).
void AddFormCreatedHook(std::function<void(const std::shared_ptr<TActiveForm>&)> hook);
void AddStopHook(std::function<void()> hook);

// The program block. args are the parameters after the program name (switches compared
// exactly); returns the exit code. A restarted service replaces this process and does not
// return.
int RunActiveAgent(const std::vector<std::string>& args, const TAgentAppOptions& options);

// Stops the links and gives running workers a moment to end. Returns true when none is left;
// the caller then ends the process without running static destructors.
bool StopActiveAgent();

}  // namespace orvik
