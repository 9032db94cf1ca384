// Starting programs without a shell: the argument vector is built here, never handed to
// /bin/sh -c, so no text of a request can change what runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// The account a program is started under (in place of a logon token).
struct TUserToken {
  uid_t FUid = 0;
  gid_t FGid = 0;
  std::vector<gid_t> FGroups;
};

// Splits a command line by the usual rules of the Windows C runtime: blanks and tabs separate
// arguments; a double quote starts or ends a quoted part; inside quotes "" is one quote;
// 2n backslashes before a quote give n backslashes, 2n+1 give n and a literal quote;
// other backslashes are literal. The program name (first argument) ends at the next blank or,
// when it starts with a quote, at the next quote, with no backslash rules.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// How a program is started.
struct TSpawnOptions {
  std::string FFolder;                 // working folder; empty: the caller's
  bool FNewSession = true;             // its own session, detached from our terminal
  const TUserToken* FToken = nullptr;  // run under this account (needs the right to switch)
  // Descriptors for the child's standard input, output and error; -1 keeps ours.
  int FStdIn = -1;
  int FStdOut = -1;
  int FStdErr = -1;
};

// Starts argv[0] (searched in PATH when it has no "/") with the caller's environment. No other
// descriptor of ours is passed on. A script named *.bat or *.cmd is run by /bin/sh; a name
// ending in ".exe" that does not exist is tried without the extension. Returns 0 and the
// process id, or an errno value.
int SpawnProcess(const std::vector<std::string>& argv, const TSpawnOptions& options, pid_t& pid);

// Waits up to `timeoutMs` (negative: without limit) for the process to end. Returns 0 with
// its exit code (128 + signal number when a signal ended it), ETIMEDOUT, or an errno value.
int WaitProcess(pid_t pid, int timeoutMs, int& exitCode);

// Collects the process's exit status in the background, so that it leaves no zombie behind.
void ReapInBackground(pid_t pid);

}  // namespace orvik::platform
