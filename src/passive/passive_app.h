// Start-up and run of the passive agent: "/info" writes the agent's identity into orvik.ini;
// "/service" runs in the foreground until SIGTERM or SIGINT (the stop request) or "QUIT", with
// problems written only to the failure log; otherwise the agent runs windowed (its window shown
// on standard output) and needs the port and the password ("/silent" as the first parameter
// hides the message about a port in use).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvik {

struct TPassiveAppOptions {
  // Replaces the program folder (tests); empty: the folder of the executable, or the
  // ORVIK_PROGRAM_FOLDER environment variable when it is set.
  std::string ProgramFolder;
};

// Reads the options this unit knows ("--program-folder DIR") and leaves the rest in args.
TPassiveAppOptions ParsePassiveAppOptions(std::vector<std::string>& args);

// Registrations of the subsystems' handlers, made before the listener opens.
void AddPassiveHandlerRegistration(std::function<void()> registration);

// The program block. args are the parameters after the program name; returns the exit code.
int RunPassiveAgent(const std::vector<std::string>& args, const TPassiveAppOptions& options);

}  // namespace orvik
