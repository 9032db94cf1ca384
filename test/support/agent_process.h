// Runs the active agent as a child process in a temporary program folder of its own, with an
// orvik.ini written by the test.
#pragma once

#include <chrono>
#include <string>

#include "proc.h"

namespace orvik::test {

#ifdef ORVIK_BIN_DIR
// build/bin/orvik_active (the macro comes with the test's own compile definitions).
inline std::string ActiveAgentBinary() { return std::string(ORVIK_BIN_DIR) + "/orvik_active"; }
#endif

class AgentProcess {
 public:
  AgentProcess();
  ~AgentProcess();

  // The program folder (with orvik.ini and the logs).
  const TempDir& Folder() const { return dir_; }
  // The agent's TMPDIR, a folder inside the program folder.
  std::string TempFolder() const { return dir_.File("tmp"); }
  void WriteIni(const std::string& text);
  std::string ReadIni() const;
  // The agent's log file (success and failure entries share "log.txt" by default).
  std::string ReadLog(const std::string& name = "log.txt") const;
  bool WaitForLog(const std::string& text, milliseconds timeout,
                  const std::string& name = "log.txt") const;

  // Starts the program (ActiveAgentBinary() for the active agent) in the folder.
  bool Start(const std::string& binary);
  bool Running() { return child_.Running(); }
  // SIGTERM, then the wait status (or -1).
  int Stop(milliseconds grace = milliseconds(10000));
  ChildProcess& Child() { return child_; }

 private:
  TempDir dir_;
  ChildProcess child_;
};

// Stops an agent started as a plain child process: SIGTERM, then time to end, which in sanitizer
// builds takes in the leak check and its report. An agent that still runs then is killed, and
// as its check never ran, that fails the test. Returns the wait status.
int StopAgent(ChildProcess& agent);

}  // namespace orvik::test
