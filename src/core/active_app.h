// Start-up and run of the active agent: program folder, settings, handler registrations, the two
// links and the main loop until a stop signal or a "QUIT" request.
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

// Prepares the process: program folder, status record, instance id, settings, handlers,
// links (started, and connected when a server is configured).
void StartActiveAgent(const TActiveAppOptions& options);
// Runs the main loop until SIGTERM, SIGINT or a pending "QUIT" older than two seconds.
void RunActiveAgent();
// Stops the links and gives running workers a moment to end. Returns true when none is left;
// the caller then ends the process without running static destructors.
bool StopActiveAgent();

// The 500 ms tick of the agent's timer: connects the server link when the settings name a
// server and its link values differ from those of the last Connect, and ends the loop after
// "QUIT".
void ActiveAgentTick();

}  // namespace orvik
