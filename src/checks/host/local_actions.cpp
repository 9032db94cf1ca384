#include "checks/host/local_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "checks/host/host_config.h"
#include "checks/host/host_files.h"
#include "checks/host/event_log_check.h"
#include "checks/host/programs.h"
#include "checks/host/service_engine.h"
#include "checks/host/shares.h"
#include "checks/wmi/wmi_inventory.h"
#include "common/server_vocabulary.h"
#include "common/file_info.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/agent_log.h"
#include "core/handlers.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/event_store.h"
#include "platform/os_process.h"
#include "platform/registry.h"

namespace orvik {

namespace {

constexpr const char* kNotAllowed = "600\noperation is not allowed";
constexpr const char* kWrongParameter = "501\nWrong parameter";
constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr uint32_t kAccessDenied = 13;  // EACCES: the system's access-denied text

bool LineNumber(const std::string& params, int n, int32_t& value) {
  return StrToIntStrict(GetLineN(params, n, true), value);
}

void Connect(const std::string& machine, const std::string& user, const std::string& password) {
  if (!user.empty()) ConnectShare(AnsiToWide(machine), AnsiToWide(user), AnsiToWide(password), false);
}

// Starts a program without waiting for it; 0 or an errno value.
int StartDetached(const std::string& commandLine, const std::string& folder) {
  platform::TSpawnOptions options;
  options.FFolder = folder;
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  options.FStdIn = options.FStdOut = options.FStdErr = devNull;
  pid_t pid = 0;
  int rc = platform::SpawnProcess(CommandArgv(AnsiToUtf8(commandLine)), options, pid);
  if (devNull >= 0) ::close(devNull);
  if (rc == 0) platform::ReapInBackground(pid);
  return rc;
}

void ServiceAction(std::string& reply, const std::string& params, int operation) {
  const std::string machine = GetLineN(params, 1, true);
  const std::string user = GetLineN(params, 4, true);
  const std::string password = GetLineN(params, 5, true);
  if (operation == kServiceRestart && GetLineN(params, 6, true) == "1") {
    operation = kServiceRestartIfRunning;
  }
  Connect(machine, user, password);
  ApplyServiceSettings();
  std::string text;
  reply = ControlServices(machine, user, password, UnescapeCRLF(GetLineN(params, 2, true)),
                          operation, text)
              ? "200\n"
              : "301\n" + text;
}

// Whether a source name matches one entry of the allowed list ("*" ends a prefix); letter case
// is ignored, as the system ignores it for source names.
bool SourceAllowed(const std::string& source, const std::string& list) {
  const std::string name = LocaleLower(source);
  std::string rest = list;
  while (!rest.empty()) {
    std::string entry = LocaleLower(TrimText(FetchToken(rest, ',')));
    if (entry.empty()) continue;
    if (entry.back() == '*') {
      entry.pop_back();
      if (name.compare(0, entry.size(), entry) == 0) return true;
    } else if (entry == name) {
      return true;
    }
  }
  return false;
}

// The log a source is registered under ("" when none) and whether that registration names
// message files of its own.
void FindSourceKey(const std::string& machine, const std::string& source, std::string& log,
                   bool& ownMessages) {
  log.clear();
  ownMessages = false;
  std::shared_ptr<const platform::TRegistryStore> store;
  const bool local = IsLocalMachineName(machine);
  if (!local) {
    store = platform::ConnectRegistry(machine);
    if (!store) return;
  }
  auto open = [&](const std::string& path, std::unique_ptr<platform::TRegKey>& key) {
    return local ? platform::TRegKey::Open(platform::THKey::LocalMachine, path, platform::KEY_READ,
                                           key)
                 : platform::TRegKey::Open(store, platform::THKey::LocalMachine, path,
                                           platform::KEY_READ, key);
  };
  std::unique_ptr<platform::TRegKey> logs;
  if (source.empty() || open(kEventLogKey, logs) != platform::kRegOk) return;
  const std::string name = WideToUtf8(AnsiToWide(source));
  for (const std::string& logName : logs->SubKeys()) {
    std::unique_ptr<platform::TRegKey> key;
    if (open(std::string(kEventLogKey) + "\\" + logName + "\\" + name, key) != platform::kRegOk) {
      continue;
    }
    log = logName;
    ownMessages = key->ValueExists("EventMessageFile");
    return;
  }
}

uint16_t EventTypeOf(int32_t value) {
  switch (value) {
    case 0: return platform::EVENTLOG_ERROR_TYPE;
    case 1: return platform::EVENTLOG_WARNING_TYPE;
    case 2: return platform::EVENTLOG_INFORMATION_TYPE;
    case 3: return platform::EVENTLOG_AUDIT_SUCCESS;
    case 4: return platform::EVENTLOG_AUDIT_FAILURE;
    default: return platform::EVENTLOG_SUCCESS;
  }
}

}  // namespace

bool ControlServices(const std::string& machine, const std::string& user,
                     const std::string& password, const std::string& serviceList, int operation,
                     std::string& failureText) {
  failureText.clear();
  Connect(machine, user, password);
  std::string rest = ReplaceAllEx(",", "\n", serviceList, true, false);
  std::vector<std::string> failed;
  std::string lastError;
  while (!rest.empty()) {
    std::string item = TrimText(FetchToken(rest, '\n'));
    if (item.size() >= 2 && (item[0] == '"' || item[0] == '\'') && item.back() == item[0]) {
      item = item.substr(1, item.size() - 2);
    }
    if (item.empty()) continue;
    // The reason shown is that of the last service handled: a later success leaves none.
    if (!ServiceControl(machine, item, operation, true, lastError)) failed.push_back(item);
  }
  if (failed.empty()) return true;
  failureText = failed.size() == 1 ? "1 service was not "
                                   : std::to_string(failed.size()) + " services were not ";
  failureText += ServiceControlWord(operation) + ": ";
  for (size_t i = 0; i < failed.size(); ++i) failureText += (i ? ", " : "") + failed[i];
  if (!lastError.empty()) failureText += " (" + lastError + ")";
  return false;
}

void HandleActExternalCmd(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.ExternalCmd) {
    reply = kNotAllowed;
    return;
  }
  const std::string commandLine = GetLineN(params, 1, true);
  std::string folder = AnsiToUtf8(GetLineN(params, 2, true));
  int32_t showState = 0, timeoutMs = 0;
  if (!LineNumber(params, 3, showState) || !LineNumber(params, 4, timeoutMs)) {
    reply = kWrongParameter;
    return;
  }
  if (folder.empty() || !DirExists(folder)) folder = ProgramFolder();
  if (commandLine.empty()) {
    reply = "501\nCommand line to execute is not specified";
    return;
  }
  const std::string cannot = "301\nCannot execute command \"" + commandLine + "\". ";
  if (timeoutMs == -1) {
    int rc = StartDetached(commandLine, folder);
    reply = rc == 0 ? "200\n0" : cannot + SysErrorReply(static_cast<uint32_t>(rc));
    return;
  }
  int64_t exitCode = 0;
  std::string errorText;
  uint32_t sysError = 0;
  if (RunProcessWait(commandLine, folder, static_cast<uint16_t>(showState), timeoutMs, exitCode,
                     errorText, -1, -1, -1, &sysError)) {
    reply = "200\n" + std::to_string(exitCode);
  } else if (exitCode == kRunStartFailed && sysError != 0) {
    reply = cannot + SysErrorReply(sysError);
  } else {
    reply = "301\nApplication did not terminate within specified time";
  }
}

void HandleActRExec(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.RExec) {
    reply = kNotAllowed;
    return;
  }
  const std::string commandLine = GetLineN(params, 2, true);
  if (commandLine.empty()) {
    reply = "501\nCommand line to execute is not specified";
    return;
  }
  int32_t pid = 0;
  std::string error;
  if (WmiStartProcess(GetLineN(params, 1, true), GetLineN(params, 4, true),
                      GetLineN(params, 5, true), commandLine, GetLineN(params, 3, true), pid,
                      error)) {
    reply = "200\n" + std::to_string(pid);
  } else {
    reply = "301\n" + EscapeCRLF("Cannot start process \"" + commandLine + "\". " + error);
  }
}

void HandleActRKill(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.RKill) {
    reply = kNotAllowed;
    return;
  }
  const std::string condition = GetLineN(params, 2, true);
  if (condition.empty()) {
    reply = "501\nParameter missed";
    return;
  }
  std::string error;
  int32_t count = WmiKillProcesses(GetLineN(params, 1, true), GetLineN(params, 3, true),
                                   GetLineN(params, 4, true), condition, error);
  if (count > 0) {
    reply = "200\n" + std::to_string(count) +
            (count == 1 ? " process terminated" : " processeses terminated");
  } else {
    reply = "301\n" + EscapeCRLF("Cannot terminate process (" + condition + "). " + error);
  }
}

void HandleActStopService(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.StopService) {
    reply = kNotAllowed;
    return;
  }
  ServiceAction(reply, params, kServiceStop);
}

void HandleActStartService(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.StartService) {
    reply = kNotAllowed;
    return;
  }
  ServiceAction(reply, params, kServiceStart);
}

void HandleActRestartService(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.RestartService) {
    reply = kNotAllowed;
    return;
  }
  ServiceAction(reply, params, kServiceRestart);
}

void HandleActReboot(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.Reboot) {
    reply = kNotAllowed;
    return;
  }
  int32_t kind = 0;
  if (!LineNumber(params, 1, kind)) {
    reply = kWrongParameter;
    return;
  }
  std::string error;
  reply = ShutdownLocal(kind, GetLineN(params, 2, true) == "1", error)
              ? "200\nRebooting local computer initiated"
              : "301\nCannot reboot local computer. " + error;
}

void HandleActRemoteReboot(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.RemoteReboot) {
    reply = kNotAllowed;
    return;
  }
  const std::string machine = GetLineN(params, 1, true);
  int32_t timeout = 30;
  if (!LineNumber(params, 3, timeout)) timeout = 30;
  std::string error;
  reply = ShutdownRemote(machine, GetLineN(params, 2, true), timeout,
                         GetLineN(params, 4, true) == "0", GetLineN(params, 5, true) == "1", error)
              ? "200\nRebooting computer " + machine + " initiated"
              : "301\nError: Cannot reboot computer " + machine + ". " + error;
}

void HandleActLogEvent(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Actions.LogEvent) {
    reply = kNotAllowed;
    return;
  }
  const std::string computer = GetLineN(params, 1, true);
  const std::string source = GetLineN(params, 3, true);
  int32_t type = 0, category = 0, eventId = 0;
  if (!LineNumber(params, 4, type) || !LineNumber(params, 5, category) ||
      !LineNumber(params, 6, eventId)) {
    reply = kWrongParameter;
    return;
  }
  Connect(computer, GetLineN(params, 8, true), GetLineN(params, 9, true));
  const std::string place = computer.empty() ? " on local computer." : " on " + computer + ".";
  const std::string cannotOpen = "301\nCannot open NT Event Log" + place + "\r\n";

  ApplyEventStoreSettings();
  std::string folder;
  if (uint32_t rc = platform::EventStoreMachineFolder(AnsiToUtf8(computer), folder)) {
    reply = cannotOpen + GetSysErrorTextA(rc);
    return;
  }
  std::string log;
  bool ownMessages = false;
  FindSourceKey(computer, source, log, ownMessages);
  const std::string allowed = HostIni()->ReadString("LogEvent", "Sources", "");
  if (allowed.empty() ? ownMessages : !SourceAllowed(source, allowed)) {
    reply = cannotOpen + GetSysErrorTextA(kAccessDenied);
    return;
  }
  platform::TEventRecord record;
  record.FTimeGenerated = record.FTimeWritten = static_cast<uint32_t>(std::time(nullptr));
  record.FEventID = static_cast<uint32_t>(eventId);
  record.FEventType = EventTypeOf(type);
  record.FCategory = static_cast<uint16_t>(category);
  record.FSource = AnsiToWide(source);
  record.FComputer = Utf8ToWide(IsLocalMachineName(computer) ? GetLocalHostName() : computer);
  record.FStrings = {AnsiToWide(UnescapeCRLF(GetLineN(params, 7, true)))};
  std::vector<platform::TEventRecord> records{record};
  ::mkdir(folder.c_str(), 0755);
  const std::string path = platform::EventLogPath(folder, log.empty() ? "Application" : log);
  uint32_t rc = path.empty() ? platform::kEvtInvalidParameter : platform::AppendEvents(path, records);
  reply = rc == platform::kEvtOk ? "200\n Event has been logged" + place
                                 : "301\nCannot log event" + place + "\r\n" + GetSysErrorTextA(rc);
}

void RegisterLocalActionHandlers() {
  RegisterActionHandler(ActionCodeByName("ACT-ExternalCmd"), HandleActExternalCmd);
  RegisterActionHandler(ActionCodeByName("ACT-RExec"), HandleActRExec);
  RegisterActionHandler(ActionCodeByName("ACT-RKill"), HandleActRKill);
  RegisterActionHandler(ActionCodeByName("ACT-StopService"), HandleActStopService);
  RegisterActionHandler(ActionCodeByName("ACT-StartService"), HandleActStartService);
  RegisterActionHandler(ActionCodeByName("ACT-RestartService"), HandleActRestartService);
  RegisterActionHandler(ActionCodeByName("ACT-Reboot"), HandleActReboot);
  RegisterActionHandler(ActionCodeByName("ACT-Remote Reboot"), HandleActRemoteReboot);
  RegisterActionHandler(ActionCodeByName("ACT-LogEvent"), HandleActLogEvent);
}

}  // namespace orvik
