// External programs and shell scripts: starting a program and waiting for it, the shell script
// test's temporary script and output collection, the "scriptres:" result line, and the handlers
// of "TEST-ExternalPrg" and "TEST-ShellScript".
//
// Command lines are split into argument vectors and started without a shell; request text never
// reaches one. Each program gets a process group of its own, and a time-out ends the group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/handlers.h"

namespace orvik {

// Outcome codes of RunProcessWait when the process did not run to its end.
inline constexpr int64_t kRunStartFailed = -1;
inline constexpr int64_t kRunTimedOut = -2;
inline constexpr int64_t kRunNoExitCode = -3;

// Output limits of the shell script test.
inline constexpr size_t kScriptPieceSize = 5120;       // pipe output is judged in such pieces
inline constexpr size_t kScriptOutputLimit = 1048576;  // kept pipe output; largest output file
inline constexpr const char* kScriptResultPrefix = "scriptres:";

// The time-out a run gets: a positive one as given, 0 (no limit) or less the cap of the
// "ProgramTimeoutCap" setting.
int64_t EffectiveProgramTimeout(int64_t timeoutMs);

// The argument vector a command line runs as: split by the usual rules, a leading "cmd /c"
// (or "cmd.exe /c") dropped, and "powershell" or "powershell.exe" as the program replaced by
// "pwsh". Text is UTF-8.
std::vector<std::string> CommandArgv(const std::string& commandLine);

// CommandArgv with "%script%" and "%params%" (letter case ignored) replaced inside the split
// arguments: an argument that is exactly "%params%" becomes the parameters' own split arguments,
// one that is exactly "%script%" disappears when there is no script.
std::vector<std::string> ScriptArgv(const std::string& commandLine, const std::string& script,
                                    const std::string& params);

// Runs a command line (8-bit, ANSI) in `folder` and waits up to timeoutMs (0: the cap). The
// descriptors (-1: the agent's own) become the child's standard input, output and error. True
// with the exit code (0 to 4294967295) when it ran to its end; otherwise false with exitCode
// kRunStartFailed (errorText and sysError set), kRunTimedOut or kRunNoExitCode. The window
// mode is accepted for callers and has no meaning here.
bool RunProcessWait(const std::string& commandLine, const std::string& folder, uint16_t windowMode,
                    int64_t timeoutMs, int64_t& exitCode, std::string& errorText, int stdIn = -1,
                    int stdOut = -1, int stdErr = -1, uint32_t* sysError = nullptr);

// RunProcessWait without descriptors and without the error text.
bool RunProgram(const std::string& commandLine, const std::string& folder, uint16_t windowMode,
                int64_t timeoutMs, int64_t& exitCode);

// Writes the script text to a temporary ".bat" (run by /bin/sh) or ".ps1" file, runs the command
// line with "%script%" and "%params%" in place, and collects the output through a pipe (forcePipe
// or the "SScript_UseWindowsPipe" setting) or an output file. True when the command ran to its
// end: reply holds the "scriptres:" line (or what stands in for it) and firstLines the first
// `lineCount` lines. False: reply holds a text beginning "Error: ".
bool RunShellScript(const std::string& commandLine, const std::string& folder,
                    const std::string& scriptText, const std::string& params, int64_t timeoutMs,
                    std::string& reply, std::string& firstLines, int lineCount, bool forcePipe);

// The result line and first lines from a script's piped output, read in 5120-byte pieces.
void CollectPipeOutput(std::string_view output, int lineCount, std::string& reply,
                       std::string& firstLines);
// The same from the contents of an output file (UTF-16 after an FF FE mark, else 8-bit).
void CollectFileOutput(std::string_view contents, int lineCount, std::string& reply,
                       std::string& firstLines);

// Splits "scriptres:<status>:<text>": status is the number of the host-status text (letter case
// of ASCII letters ignored). False without the prefix, without ":" or for an unknown status.
bool ParseScriptResult(std::string_view line, int& status, std::string& text);

void HandleExternalPrg(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleShellScript(std::string& reply, const std::string& params, TTestHostRec& host);

// Joins "TEST-ExternalPrg", "TEST-ShellScript" (also as a service request) and "TEST-Script"
// to the handler tables.
void RegisterHostProgramHandlers();

}  // namespace orvik
