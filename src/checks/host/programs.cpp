#include "checks/host/programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "checks/host/active_scripts.h"
#include "checks/net/target_host.h"
#include "common/server_vocabulary.h"
#include "common/file_info.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/child_run.h"
#include "platform/os_files.h"
#include "platform/os_process.h"

namespace orvik {

namespace {

char LowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAsciiChar(c);
  return out;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every occurrence of token (ASCII, letter case ignored) replaced by value.
std::string ReplaceToken(const std::string& text, std::string_view token,
                         const std::string& value) {
  std::string lower = LowerAscii(text);
  std::string out;
  size_t from = 0;
  while (true) {
    size_t at = lower.find(token, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += value;
    from = at + token.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Parameters split by the rules of program arguments.
std::vector<std::string> SplitArguments(const std::string& text) {
  std::vector<std::string> args = platform::SplitCommandLine("x " + text);
  args.erase(args.begin());
  return args;
}

bool LineNumber(const std::string& params, int n, int32_t& value) {
  return StrToIntStrict(GetLineN(params, n, true), value);
}

struct TRunOutcome {
  int64_t ExitCode = kRunStartFailed;
  std::string ErrorText;
  uint32_t SysError = 0;
};

// The common part of every run: the outcome codes of the process's end.
bool RunArgv(const std::vector<std::string>& argv, platform::TChildRunOptions options,
             int64_t timeoutMs, TRunOutcome& outcome) {
  options.FTimeoutMs = EffectiveProgramTimeout(timeoutMs);
  platform::TChildRunResult run = platform::RunChild(argv, options);
  switch (run.FEnd) {
    case platform::TChildEnd::Exited:
      outcome.ExitCode = static_cast<uint32_t>(run.FExitCode);
      return true;
    case platform::TChildEnd::StartFailed:
      outcome.ExitCode = kRunStartFailed;
      outcome.SysError = static_cast<uint32_t>(run.FError);
      outcome.ErrorText = GetSysErrorTextA(outcome.SysError);
      return false;
    case platform::TChildEnd::TimedOut:
      outcome.ExitCode = kRunTimedOut;
      return false;
    case platform::TChildEnd::WaitFailed:
      outcome.ExitCode = kRunNoExitCode;
      outcome.SysError = static_cast<uint32_t>(run.FError);
      outcome.ErrorText = GetSysErrorTextA(outcome.SysError);
      return false;
  }
  return false;
}

// Removes the named temporary files and closes the output file when a run is over.
struct TScriptFiles {
  std::string Script;
  std::string Output;
  int OutputFd = -1;
  ~TScriptFiles() {
    if (OutputFd >= 0) close(OutputFd);
    if (!Script.empty()) unlink(Script.c_str());
    if (!Output.empty()) unlink(Output.c_str());
  }
};

class EScriptError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// A new temporary file's name (UTF-8) and descriptor; throws with the system's reason.
int CreateTempFile(const std::string& extension, std::string& path) {
  std::string base = WideToUtf8(MakeTempFileName(std::u16string()));
  int fd = -1;
  if (!base.empty()) {
    path = base + extension;
    fd = platform::CreateNewFile(path);
  }
  if (fd < 0) {
    int err = base.empty() ? EACCES : errno;
    path.clear();
    throw EScriptError("Cannot create temp file. " + GetSysErrorTextA(static_cast<uint32_t>(err)));
  }
  return fd;
}

void WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      throw EScriptError("Cannot create temp file. " +
                         GetSysErrorTextA(static_cast<uint32_t>(err)));
    }
    done += static_cast<size_t>(n);
  }
}

// The shell reads LF line ends; a script written with CR LF would hand every command a CR.
std::string ShellScriptText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

void CollectOutputFile(int fd, int lineCount, std::string& reply, std::string& firstLines) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    throw EScriptError("Cannot read output file. " +
                       GetSysErrorTextA(static_cast<uint32_t>(errno)));
  }
  if (st.st_size <= 2) return;
  if (static_cast<uint64_t>(st.st_size) >= kScriptOutputLimit) {
    reply = "scriptres:Unknown:script output too big";
    return;
  }
  std::string contents(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = pread(fd, contents.data() + done, contents.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  contents.resize(done);
  CollectFileOutput(contents, lineCount, reply, firstLines);
}

}  // namespace

int64_t EffectiveProgramTimeout(int64_t timeoutMs) {
  if (timeoutMs > 0) return timeoutMs;
  int64_t cap = AgentSettings()->ProgramTimeoutCap;
  if (cap <= 0) cap = 3600;
  return cap * 1000;
}

std::vector<std::string> CommandArgv(const std::string& commandLine) {
  std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  if (argv.size() >= 2) {
    std::string program = LowerAscii(BaseName(argv[0]));
    if ((program == "cmd" || program == "cmd.exe") && LowerAscii(argv[1]) == "/c") {
      argv.erase(argv.begin(), argv.begin() + 2);
    }
  }
  if (!argv.empty()) {
    std::string program = LowerAscii(BaseName(argv[0]));
    if (program == "powershell" || program == "powershell.exe") argv[0] = "pwsh";
  }
  return argv;
}

std::vector<std::string> ScriptArgv(const std::string& commandLine, const std::string& script,
                                    const std::string& params) {
  std::vector<std::string> out;
  for (const std::string& arg : CommandArgv(commandLine)) {
    std::string lower = LowerAscii(arg);
    if (lower == "%params%") {
      for (std::string& p : SplitArguments(params)) out.push_back(std::move(p));
    } else if (lower == "%script%" && script.empty()) {
      continue;
    } else {
      out.push_back(ReplaceToken(ReplaceToken(arg, "%script%", script), "%params%", params));
    }
  }
  return out;
}

bool RunProcessWait(const std::string& commandLine, const std::string& folder, uint16_t,
                    int64_t timeoutMs, int64_t& exitCode, std::string& errorText, int stdIn,
                    int stdOut, int stdErr, uint32_t* sysError) {
  errorText.clear();
  platform::TChildRunOptions options;
  options.FFolder = folder;
  options.FStdIn = stdIn;
  options.FStdOut = stdOut;
  options.FStdErr = stdErr;
  TRunOutcome outcome;
  bool ok = RunArgv(CommandArgv(AnsiToUtf8(commandLine)), options, timeoutMs, outcome);
  exitCode = outcome.ExitCode;
  errorText = outcome.ErrorText;
  if (sysError != nullptr) *sysError = outcome.SysError;
  return ok;
}

bool RunProgram(const std::string& commandLine, const std::string& folder, uint16_t windowMode,
                int64_t timeoutMs, int64_t& exitCode) {
  std::string errorText;
  return RunProcessWait(commandLine, folder, windowMode, timeoutMs, exitCode, errorText);
}

bool RunShellScript(const std::string& commandLine, const std::string& folder,
                    const std::string& scriptText, const std::string& params, int64_t timeoutMs,
                    std::string& reply, std::string& firstLines, int lineCount, bool forcePipe) {
  reply.clear();
  firstLines.clear();
  TScriptFiles files;
  try {
    if (!TrimText(scriptText).empty()) {
      std::string lower = LowerAscii(commandLine);
      bool powerShell = lower.find("powershell.exe") != std::string::npos ||
                        lower.find("powershell ") != std::string::npos;
      int fd = CreateTempFile(powerShell ? ".ps1" : ".bat", files.Script);
      try {
        WriteAll(fd, powerShell ? std::string(scriptText) : ShellScriptText(scriptText));
        fchmod(fd, 0700);
      } catch (...) {
        close(fd);
        throw;
      }
      close(fd);
    }
    std::vector<std::string> argv =
        ScriptArgv(AnsiToUtf8(commandLine), files.Script, AnsiToUtf8(params));

    const TAgentSettingsPtr settings = AgentSettings();
    const bool pipeMode = forcePipe || settings->SScript_UseWindowsPipe;
    platform::TChildRunOptions options;
    options.FFolder = folder;
    std::string kept;
    if (pipeMode) {
      options.FCaptureOutput = true;
      options.FPipeBufferSize = settings->SScript_PipeBufferSize;
      // The first part is kept for the collection; the rest is read so the script never blocks.
      options.FOnOutput = [&kept](const char* data, size_t size) {
        size_t room = kScriptOutputLimit - kept.size();
        kept.append(data, std::min(size, room));
      };
    } else {
      files.OutputFd = CreateTempFile("", files.Output);
      options.FStdOut = files.OutputFd;
      options.FStdErr = files.OutputFd;
    }

    TRunOutcome outcome;
    if (!RunArgv(argv, options, timeoutMs, outcome)) {
      if (outcome.ExitCode == kRunStartFailed) {
        reply = "Error: unable to start script. " + outcome.ErrorText;
      } else {
        reply = outcome.ExitCode == kRunTimedOut ? "Error: script timed out"
                                                 : "Error: unable to execute script";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    }
    if (pipeMode) {
      CollectPipeOutput(kept, lineCount, reply, firstLines);
    } else {
      CollectOutputFile(files.OutputFd, lineCount, reply, firstLines);
    }
    return true;
  } catch (const std::exception& e) {
    reply = std::string("Error: ") + e.what();
    firstLines.clear();
    return false;
  }
}

void CollectPipeOutput(std::string_view output, int lineCount, std::string& reply,
                       std::string& firstLines) {
  reply.clear();
  firstLines.clear();
  int wanted = lineCount;
  const std::string_view prefix = kScriptResultPrefix;
  for (size_t at = 0; at < output.size(); at += kScriptPieceSize) {
    std::string_view piece = output.substr(at, kScriptPieceSize);
    piece = piece.substr(0, piece.find('\0'));
    std::string trimmed = TrimText(piece);
    if (trimmed.empty()) continue;
    if (wanted > 0) {
      // The piece's lines up to and including its wanted-th LF, or all of it.
      size_t end = 0;
      int taken = 0;
      while (taken < wanted) {
        size_t lf = piece.find('\n', end);
        if (lf == std::string_view::npos) {
          end = piece.size();
          break;
        }
        end = lf + 1;
        ++taken;
      }
      firstLines.append(piece.substr(0, end));
      wanted -= taken;
    }
    if (reply.rfind(prefix, 0) != 0) {
      size_t found = std::string::npos;
      for (size_t k = trimmed.find(prefix); k != std::string::npos;
           k = trimmed.find(prefix, k + 1)) {
        if (k == 0 || trimmed[k - 1] == '\r' || trimmed[k - 1] == '\n') {
          found = k;
          break;
        }
      }
      if (found != std::string::npos) {
        size_t lf = trimmed.find('\n', found);
        reply = TrimText(std::string_view(trimmed).substr(
            found, lf == std::string::npos ? std::string::npos : lf - found));
      } else {
        size_t lf = trimmed.rfind('\n');
        reply = lf == std::string::npos ? trimmed : TrimText(trimmed.substr(lf + 1));
      }
    }
    if (reply.rfind(prefix, 0) == 0 && wanted <= 0) break;
  }
  firstLines = TrimText(firstLines);
}

void CollectFileOutput(std::string_view contents, int lineCount, std::string& reply,
                       std::string& firstLines) {
  reply.clear();
  firstLines.clear();
  std::string text;
  if (contents.size() >= 2 && static_cast<unsigned char>(contents[0]) == 0xFF &&
      static_cast<unsigned char>(contents[1]) == 0xFE) {
    std::u16string wide;
    wide.reserve((contents.size() - 2) / 2);
    for (size_t i = 2; i + 1 < contents.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(contents[i]) |
                                           (static_cast<unsigned char>(contents[i + 1]) << 8)));
    }
    text = WideToAnsi(wide);
  } else {
    text = std::string(contents);
  }
  if (lineCount > 0) {
    // Fewer lines than asked for give all of them.
    int pos = FieldPos(text, lineCount + 1, '\n');
    firstLines = TrimText(pos > 0 ? std::string_view(text).substr(0, static_cast<size_t>(pos - 1))
                                  : std::string_view(text));
  }
  size_t at = text.find(kScriptResultPrefix);
  if (at != std::string::npos) {
    size_t lf = text.find('\n', at);
    reply = TrimText(
        std::string_view(text).substr(at, lf == std::string::npos ? std::string::npos : lf - at));
  }
}

bool ParseScriptResult(std::string_view line, int& status, std::string& text) {
  const std::string_view prefix = kScriptResultPrefix;
  if (line.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = line.substr(prefix.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string word = LowerAscii(rest.substr(0, colon));
  for (size_t i = 0; i < StatusNamesLower.size(); ++i) {
    if (word == StatusNamesLower[i]) {
      status = static_cast<int>(i);
      text = std::string(rest.substr(colon + 1));
      return true;
    }
  }
  return false;
}

void HandleExternalPrg(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentSettings()->Tests.External) {
    reply = "600\ntest is not allowed";
    return;
  }
  const std::string commandLine = GetLineN(params, 1, true);
  std::string folder = AnsiToUtf8(GetLineN(params, 2, true));
  int32_t unused = 0, timeoutMs = 0;
  if (!LineNumber(params, 3, unused) || !LineNumber(params, 4, timeoutMs)) {
    reply = "501\nWrong parameter";
    return;
  }
  if (folder.empty() || !DirExists(folder)) folder = ProgramFolder();
  host.Fhost.clear();
  host.NewIP = ResolveTargetHost(host.Fhost);
  if (commandLine.empty()) {
    reply = "501\nCommand line to execute is not specified";
    return;
  }
  int64_t exitCode = 0;
  std::string errorText;
  uint32_t sysError = 0;
  host.hostOk = RunProcessWait(commandLine, folder, SW_HIDE, timeoutMs, exitCode, errorText, -1, -1,
                               -1, &sysError);
  if (host.hostOk) {
    reply = "200\n" + std::to_string(exitCode);
  } else if (exitCode == kRunTimedOut) {
    reply = "301\nApplication did not terminate within specified time";
  } else {
    reply = "301\n" + SysErrorReply(sysError);
  }
}

void HandleShellScript(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentSettings()->Tests.ShellScript) {
    reply = "600\noperation is not allowed";
    return;
  }
  int32_t timeoutSec = 0, lineCount = 0;
  if (!LineNumber(params, 4, timeoutSec) || !LineNumber(params, 5, lineCount)) {
    reply = "501\nWrong parameter";
    return;
  }
  host.Fhost.clear();
  host.NewIP = ResolveTargetHost(host.Fhost);
  std::string result, firstLines;
  host.hostOk = RunShellScript(
      GetLineN(params, 1, true), ProgramFolder(), UnescapeCRLF(GetLineN(params, 2, true)),
      UnescapeCRLF(GetLineN(params, 3, true)), static_cast<int64_t>(timeoutSec) * 1000, result,
      firstLines, lineCount, false);
  reply =
      host.hostOk ? "200\n" + EscapeCRLF(result) + "\n" + EscapeCRLF(firstLines) : "301\n" + result;
}

void RegisterHostProgramHandlers() {
  RegisterTestHandler(TestCodeByName("TEST-ExternalPrg"), HandleExternalPrg);
  RegisterTestHandler(TestCodeByName("TEST-ShellScript"), HandleShellScript);
  RegisterTestHandler(TestCodeByName("TEST-Script"), HandleScript);
  // The editors' trial run of a script: the same test with a host record of its own.
  RegisterListHandler("TEST-ShellScript", [](std::string& reply, const std::string& params) {
    TTestHostRec host;
    HandleShellScript(reply, params, host);
  });
}

}  // namespace orvik
