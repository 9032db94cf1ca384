// Start-up and run of the passive agent: "/info" writes the agent's identity into orvik.ini;
// "/service" runs it as a service (in the foreground until SIGTERM, SIGINT or SIGHUP, the
// service's stop request, or "QUIT"; "INSTALL" or "UNINSTALL" after it writes or removes its
// systemd unit), with problems written only to the failure log; otherwise the agent runs
// windowed (its window shown on standard output) and needs the port and the password ("/silent"
// as the first parameter hides the message about a port in use). A start that ends without
// running exits with code 1 and says why on standard error, as the active agent's does.
#pragma once

#include <string>
#include <vector>

#include "core/service_mode.h"

namespace orvik {

// The program block. args are the parameters after the program name (switches compared
// exactly); returns the exit code. A restarted service replaces this process and does not
// return.
int RunPassiveAgent(const std::vector<std::string>& args, const TAgentAppOptions& options);

}  // namespace orvik
