// Running a child program to its end or to a time limit: the child gets a process group of its
// own, its output can be read while it runs (so a child that writes much never blocks on a full
// pipe), and a time-out ends the whole group, not only the first process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik::platform {

struct TChildRunOptions {
  std::string FFolder;  // working folder; empty: ours
  // Descriptors for the child's standard input, output and error; -1 keeps ours. With
  // FCaptureOutput, standard output (and error) go to the capture pipe instead.
  int FStdIn = -1;
  int FStdOut = -1;
  int FStdErr = -1;
  // With FUseInputText the child reads this text as its standard input (an in-memory file, so
  // writing it can never block on a child that does not read).
  bool FUseInputText = false;
  std::string FInputText;
  bool FCaptureOutput = false;
  bool FCaptureStdErr = true;  // with FCaptureOutput: standard error into the pipe too
  int FPipeBufferSize = 0;     // asked-for size of the capture pipe; 0: the system's default
  // Receives the captured output in the order it arrives.
  std::function<void(const char* data, size_t size)> FOnOutput;
  int64_t FTimeoutMs = -1;  // negative: no limit
  int FKillGraceMs = 2000;  // after SIGTERM to the group, SIGKILL follows this much later
};

enum class TChildEnd {
  Exited,       // ran to its end; FExitCode holds its code
  StartFailed,  // FError holds the errno value
  TimedOut,     // the time limit ran out and the group was ended
  WaitFailed,   // the exit status could not be read; FError holds the errno value
};

struct TChildRunResult {
  TChildEnd FEnd = TChildEnd::StartFailed;
  int FError = 0;
  int FExitCode = 0;  // exit status, or 128 + the signal number that ended it
};

// Starts argv through SpawnProcess (never a shell) in a new session and waits as described
// above. Output still in the pipe when the child ends is read; a descendant that keeps the
// pipe open is not waited for beyond a short drain. While it runs, the child's group is one of
// the running groups below.
TChildRunResult RunChild(const std::vector<std::string>& argv, const TChildRunOptions& options);

// The programs the agent waits for (RunChild) end with the agent. Each runs as the leader of a
// process group (and session) of its own, and the group is known while its leader is unreaped,
// so its id can never belong to anyone else when it is signalled.
//
// Starts a record of the running groups in `folder` (made when missing, mode 0700): a file per
// group, named after its id and holding the leader's start time and the boot's id, so that a run
// that ends without its stop (SIGKILL, a crash) leaves them to the next. Only one process keeps
// the record of a folder (a lock); it first ends the groups the previous run left there whose
// leader still runs with the recorded start time (SIGKILL), and forgets every other entry. A
// process that finds the record kept by another tries again at its next start of a program.
// Returns the number of groups ended, or -1 when the record is not kept (yet).
int StartChildRecord(const std::string& folder);
// Ends every running group: SIGTERM, then SIGKILL to the groups still there after graceMs. A
// program started after this call is ended at once.
void EndChildGroups(int graceMs = 2000);

}  // namespace orvik::platform
