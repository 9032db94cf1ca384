#include "checks/host/service_engine.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "checks/host/host_config.h"
#include "checks/host/host_files.h"
#include "checks/host/local_actions.h"
#include "checks/net/net_util.h"
#include "checks/net/target_host.h"
#include "checks/wmi/wmi_inventory.h"
#include "common/server_vocabulary.h"
#include "common/exceptions.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"

namespace orvik {

namespace {

std::atomic<bool> gLoadFails{false};

std::mutex gPollLock;
std::function<void()>& PollWait() {
  static auto* wait = new std::function<void()>();
  return *wait;
}

void WaitBeforePoll() {
  std::function<void()> wait;
  {
    std::lock_guard<std::mutex> g(gPollLock);
    wait = PollWait();
  }
  if (wait) {
    wait();
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// The guard of the engine's calls: the layer must be bound first.
void RequireServiceApi() {
  if (!LoadServiceApi()) throw EOrvikError("advapi32.dll wasn`t loaded");
}

uint32_t OpenNamedService(const std::string& machine, const std::string& service,
                          std::unique_ptr<platform::TServiceHandle>& handle, bool& reached) {
  reached = false;
  std::unique_ptr<platform::TServiceManager> manager;
  if (uint32_t rc = platform::OpenServiceManager(AnsiToUtf8(machine), manager)) return rc;
  reached = true;
  return manager->OpenService(AnsiToUtf8(service), handle);
}

// Polls up to 61 times, one wait before each poll, until the service is in the wanted state.
bool WaitForState(platform::TServiceHandle& handle, uint32_t wanted) {
  for (int poll = 0; poll <= 60; ++poll) {
    WaitBeforePoll();
    platform::TServiceStatus status;
    if (handle.QueryStatus(status) == platform::kSvcOk && status.FState == wanted) return true;
  }
  return false;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace

bool LoadServiceApi() { return !gLoadFails.load(); }

void SetServiceApiLoadFails(bool fails) { gLoadFails = fails; }

void SetServicePollWait(std::function<void()> wait) {
  std::lock_guard<std::mutex> g(gPollLock);
  PollWait() = std::move(wait);
}

void ApplyServiceSettings() {
  auto doc = HostIni();
  platform::TServiceConfig config;
  std::string data = DataFolder().empty() ? ProgramFolder() : DataFolder();
  if (!data.empty() && data.back() != '/') data.push_back('/');
  // The service layer adds the final "/" to folders that lack one.
  config.FFolder = doc->ReadString("Services", "Folder", data + "services.d");
  config.FRunFolder = doc->ReadString("Services", "RunFolder", data + "services.run");
  for (const std::string& key : doc->ReadSection("ServiceHosts")) {
    std::string folder = doc->ReadString("ServiceHosts", key, "");
    if (!folder.empty()) config.FMachines[LocaleLower(TrimText(key))] = folder;
  }
  config.FModulesFile = doc->ReadString("Services", "KernelModules", "/proc/modules");
  config.FIsLocalName = IsLocalMachineName;
  config.FReport = [](const std::string& line) { WriteAgentLog("Services", line, 5); };
  const std::string backend = LocaleLower(doc->ReadString("Services", "Backend", "auto"));
  // The back end of "auto" is chosen once, when the agent starts.
  static const bool systemd = platform::SystemdRunning();
  config.FUseSystemd = backend == "systemd" || (backend != "files" && systemd);
  platform::SetServiceConfig(std::move(config));
}

uint32_t InterrogateService(const std::string& machine, const std::string& service,
                            bool& reached) {
  RequireServiceApi();
  std::unique_ptr<platform::TServiceHandle> handle;
  if (uint32_t rc = OpenNamedService(machine, service, handle, reached)) return rc;
  platform::TServiceStatus status;
  return handle->Control(platform::SERVICE_CONTROL_INTERROGATE, status);
}

uint32_t QueryServiceState(const std::string& machine, const std::string& service,
                           platform::TServiceStatus& status) {
  RequireServiceApi();
  std::unique_ptr<platform::TServiceHandle> handle;
  bool reached = false;
  if (uint32_t rc = OpenNamedService(machine, service, handle, reached)) return rc;
  return handle->QueryStatus(status);
}

uint32_t EnumServices(const std::string& machine, std::vector<std::string>* list, int32_t flags) {
  RequireServiceApi();
  std::unique_ptr<platform::TServiceManager> manager;
  if (uint32_t rc = platform::OpenServiceManager(AnsiToUtf8(machine), manager)) return rc;
  std::vector<platform::TServiceInfo> services, drivers;
  if (uint32_t rc = manager->Enumerate(services)) return rc;
  if (uint32_t rc = manager->EnumerateDrivers(drivers)) return rc;
  // The drivers follow the services; a service hides a driver of the same name.
  std::set<std::string> names;
  for (const platform::TServiceInfo& s : services) names.insert(LocaleLower(s.FName));
  for (platform::TServiceInfo& d : drivers) {
    if (names.insert(LocaleLower(d.FName)).second) services.push_back(std::move(d));
  }
  if (list == nullptr) return 0;
  list->clear();
  for (const platform::TServiceInfo& s : services) {
    std::string line = Utf8ToAnsi(s.FName);
    if (flags & 2) line += "\t" + ServiceTypeName(s.FStatus.FType);
    if (flags & 4) line += "\t" + ServiceStateName(s.FStatus.FState);
    if (flags & 8) line += "\t" + Utf8ToAnsi(s.FDisplayName);
    list->push_back(std::move(line));
  }
  return 0;
}

std::string ServiceStateName(uint32_t state) {
  switch (state) {
    case 1: return "STOPPED";
    case 2: return "START PENDING";
    case 3: return "STOP PENDING";
    case 4: return "RUNNING";
    case 5: return "CONTINUE PENDING";
    case 6: return "PAUSE PENDING";
    case 7: return "PAUSED";
    default: return "unknown";
  }
}

std::string ServiceTypeName(uint32_t type) {
  switch (type) {
    case 1: return "KERNEL DRIVER";
    case 2: return "FILE SYSTEM DRIVER";
    case 4: return "ADAPTER";
    case 8: return "RECOGNIZER DRIVER";
    case 16: return "WIN32 OWN_PROCESS";
    case 32: return "WIN32 SHARE_PROCESS";
    case 256: return "INTERACTIVE PROCESS";
    default: return "unknown";
  }
}

bool ServiceControl(const std::string& machine, const std::string& service, int mode, bool wait,
                    std::string& errorText) {
  errorText.clear();
  if (!LoadServiceApi()) {
    errorText = "Cannot restart service. advapi32.dll wasn`t loaded";
    return false;
  }
  std::unique_ptr<platform::TServiceManager> manager;
  if (uint32_t rc = platform::OpenServiceManager(AnsiToUtf8(machine), manager)) {
    errorText = "Cannot connect to the Service Control Manager. " + GetSysErrorTextA(rc);
    return false;
  }
  const std::string quoted = "\"" + service + "\"";
  std::unique_ptr<platform::TServiceHandle> handle;
  if (uint32_t rc = manager->OpenService(AnsiToUtf8(service), handle)) {
    errorText = "Cannot open service " + quoted + ". " + GetSysErrorTextA(rc);
    return false;
  }
  if (mode == kServiceRestartIfRunning) {
    platform::TServiceStatus status;
    handle->QueryStatus(status);
    if (status.FState == platform::SERVICE_STOPPED) {
      errorText = "Service " + quoted + " was stopped prior to action execution.";
      return false;
    }
    mode = kServiceRestart;
  }
  bool result = false;
  if (mode == kServiceStop || mode == kServiceRestart) {
    platform::TServiceStatus status;
    if (uint32_t rc = handle->Control(platform::SERVICE_CONTROL_STOP, status)) {
      errorText = "Cannot stop service " + quoted + ". " + GetSysErrorTextA(rc);
    } else if (wait || mode == kServiceRestart) {
      if (!WaitForState(*handle, platform::SERVICE_STOPPED)) {
        errorText = "Cannot stop service " + quoted + ". Timeout (60 sec) expired";
      } else if (mode == kServiceStop) {
        result = true;
      }
    } else if (mode == kServiceStop) {
      result = true;
    }
  }
  if (mode == kServiceStart || mode == kServiceRestart) {
    // A failed or timed-out stop of a restart is forgotten: the start decides.
    errorText.clear();
    if (uint32_t rc = handle->Start()) {
      errorText = "Cannot start service " + quoted + ". " + GetSysErrorTextA(rc);
    } else if (!wait || WaitForState(*handle, platform::SERVICE_RUNNING)) {
      result = true;
    } else {
      errorText = "Cannot start service " + quoted + ". Timeout (60 sec) expired";
    }
  }
  return result;
}

void HandleService(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentSettings()->Tests.Service) {
    reply = "600\ntest is not allowed";
    return;
  }
  try {
    ApplyServiceSettings();
    const std::string machine = GetLineN(params, 1, true);
    const std::string service = GetLineN(params, 2, false);
    TElapsed elapsed;
    int32_t number = 0;
    // A mode that is not a number reads as 0; the mode is kept in one byte.
    const uint8_t mode =
        StrToIntStrict(GetLineN(params, 8, true), number) ? static_cast<uint8_t>(number) : 0;
    if (mode > 2) {
      reply = "501\nWrong parameter";
      return;
    }
    if (mode != 2) {
      host.FUser.clear();
      host.FPswd.clear();
      ParseConnectAs(params, 3, host.FUser, host.FPswd, AnsiToWide(machine));
      if (service.empty()) {
        reply = "501\nService name not specified";
        return;
      }
    }
    if (!LoadServiceApi()) {
      reply = "301\nCannot load advapi32.dll";
      return;
    }
    bool ok = false;
    if (mode == 0) {
      bool reached = false;
      uint32_t rc = InterrogateService(machine, service, reached);
      ok = rc == 0 || reached;
      reply = ok ? "200\n" + std::string(rc == 0 ? "1" : "0") + "\n" + std::to_string(elapsed.Ms())
                 : "301\n" + SysErrorReply(rc);
    } else if (mode == 1) {
      platform::TServiceStatus status;
      uint32_t rc = QueryServiceState(machine, service, status);
      ok = rc == 0;
      reply = ok ? "200\n" +
                       std::string(status.FState == platform::SERVICE_RUNNING ? "1" : "0") +
                       "\n" + std::to_string(elapsed.Ms())
                 : "301\n" + SysErrorReply(rc);
    } else {
      std::string target = machine;
      if (target.rfind("\\\\", 0) == 0) target.erase(0, 2);
      const bool local = IsLocalMachineName(target);
      std::string names, error;
      ok = WmiAutoServicesStopped(target, local ? "" : GetLineN(params, 3, true),
                                  local ? "" : GetLineN(params, 4, true), service, names, error);
      reply = ok ? "200\n" + std::string(names.empty() ? "1" : "0") + "\n" +
                       std::to_string(elapsed.Ms()) + "\n" + EscapeCRLF(names)
                 : "301\n" + error;
    }
    host.Fhost = machine;
    host.NewIP = ResolveTargetHost(host.Fhost);
    host.hostOk = ok;
  } catch (const std::exception& e) {
    reply = "301\n" + std::string(e.what());
  }
}

void HandleGetServicesList(std::string& reply, const std::string& params) {
  if (!AgentSettings()->Tests.Service) {
    reply = "600\noperation is not allowed";
    return;
  }
  try {
    ApplyServiceSettings();
    const std::string machine = GetLineN(params, 1, true);
    int32_t flags = 1;
    if (CountLines(params) >= 7 && !StrToIntStrict(GetLineN(params, 7, true), flags)) flags = 1;
    if (flags > 15 && flags != 128) flags = 1;
    if (flags == 128) {
      const bool local = IsLocalMachineName(machine);
      int32_t codePage = 0;
      std::vector<std::string> lines;
      std::string error;
      if (WmiAutoServiceList(machine, local ? "" : GetLineN(params, 2, true),
                             local ? "" : GetLineN(params, 3, true), codePage, lines, error)) {
        reply = "200\n" + EscapeCRLF(JoinLines(lines));
      } else {
        reply = "301\n" + error;
      }
      return;
    }
    std::string user, password;
    ParseConnectAs(params, 2, user, password, AnsiToWide(machine));
    if (!LoadServiceApi()) {
      reply = "301\nCannot load advapi32.dll";
      return;
    }
    std::vector<std::string> lines;
    reply = EnumServices(machine, &lines, flags) == 0 ? "200\n" + EscapeCRLF(JoinLines(lines))
                                                      : "301\nCannot retrieve information";
  } catch (const std::exception& e) {
    reply = "301\n" + std::string(e.what());
  }
}

void RegisterServiceHandlers() {
  ApplyServiceSettings();
  RegisterTestHandler(TestCodeByName("TEST-Service"), HandleService);
  RegisterListHandler("GetServicesList", HandleGetServicesList);
  RegisterLocalActionHandlers();
}

}  // namespace orvik
