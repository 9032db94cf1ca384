// Active scripts ("TEST-Script"): the server's script text runs in the separate runner program
// orvik_script (a JavaScript interpreter without file, process or network access) and the test
// returns what its function "performtest" returns. One script runs at a time in the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/variant.h"
#include "core/handlers.h"

namespace orvik {

// What the runner reported: the function's value, or a script error.
struct TScriptReport {
  bool FOk = false;
  TVariant FValue;
  int32_t FNumber = 0;
  std::u16string FSource;
  std::u16string FDescription;
  std::u16string FText;
  int32_t FLine = 0;
  int32_t FColumn = 0;
};

// Decodes the runner's standard output. False when it is not one complete report.
bool ParseScriptRunnerOutput(std::string_view output, TScriptReport& report);

// The seven-line error report of a script error, lines joined by CR LF.
std::u16string ScriptErrorReport(const TScriptReport& report);

// The runner's path: the one set for tests, else "orvik_script" in the running program's folder.
std::string ScriptRunnerPath();
void SetScriptRunnerPath(const std::string& path);

// Runs the script in the given language ("JScript" or "JavaScript", letter case ignored) with a
// time-out in milliseconds (0 or less, or more than the "ActiveScriptTimeoutCap" setting: the
// cap). On success result holds the function's value as text and errorText is empty.
void RunActiveScript(const std::u16string& script, const std::u16string& language,
                     int32_t timeoutMs, std::u16string& result, std::u16string& errorText);

void HandleScript(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
