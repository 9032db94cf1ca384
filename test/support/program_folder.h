// The program folder of the agent code that runs in a test process (its settings file and log)
// given for a scope. Without one that code uses the test program's own folder in the build tree,
// which test programs running at the same time would share.
#pragma once

#include <string>

#include "core/agent_log.h"

namespace orvik::test {

// Sets the folder for the object's lifetime, then gives back the one before.
class ScopedProgramFolder {
 public:
  explicit ScopedProgramFolder(const std::string& folder) : before_(ProgramFolder()) {
    SetProgramFolder(folder);
  }
  ~ScopedProgramFolder() { SetProgramFolder(before_); }
  ScopedProgramFolder(const ScopedProgramFolder&) = delete;
  ScopedProgramFolder& operator=(const ScopedProgramFolder&) = delete;

 private:
  std::string before_;
};

}  // namespace orvik::test
