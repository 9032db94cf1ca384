// Start-up and run of the active agent: "/info" writes the agent's identity into orvik.ini;
// "/service" runs it as a service (in the foreground until SIGTERM or SIGINT, the service's stop
// request; "INSTALL" or "UNINSTALL" after it writes or removes its systemd unit); otherwise it
// runs windowed, its status window shown on the terminal when there is one, and needs the port
// and the password.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvik {

struct TActiveAppOptions {
  // Replaces the program folder (tests); empty: the folder of the executable, or the
  // ORVIK_PROGRAM_FOLDER environment variable when it is set.
  std::string ProgramFolder;
};

// Reads the options this unit knows ("--program-folder DIR") and leaves the rest in args.
TActiveAppOptions ParseActiveAppOptions(std::vector<std::string>& args);

// Registrations of the subsystems' handlers; the program adds its own before the start.
void AddHandlerRegistration(std::function<void()> registration);

// Creates the two links (the server link's thread starts at the window's first timer tick, the
// manager link's at once). Always succeeds here: the socket interface is part of the system.
bool InitWinsockAndClients();

// The program block. args are the parameters after the program name (switches compared
// exactly); returns the exit code. A restarted service replaces this process and does not
// return.
int RunActiveAgent(const std::vector<std::string>& args, const TActiveAppOptions& options);

// Stops the links and gives running workers a moment to end. Returns true when none is left;
// the caller then ends the process without running static destructors.
bool StopActiveAgent();

}  // namespace orvik
