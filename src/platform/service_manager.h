// The service layer: a service control manager of this machine (and of machines mapped to a
// folder of their own), with handles to the manager and to single services, numbered and
// answering as the system's manager does, so that callers can keep its error codes.
//
// Two back ends, chosen when the configuration is set:
// - systemd over D-Bus, when systemd runs this machine (/run/systemd/system exists): a service
//   "name" is the unit "name.service";
// - otherwise a small supervisor of services described by files "<name>.service" in a folder
//   ("services.d"). It keeps no daemon: a start spawns the program detached, in a session of its
//   own, and writes a pid file with the process's start time; a stop sends the service's stop
//   signal and, once its grace time has run out, SIGKILL. A pid counts only while the process's
//   start time matches the pid file, so a reused pid is no service. Services outlive the agent.
//
// A service file holds "Key=Value" lines (blank lines and lines starting with "#" or ";" are
// skipped):
//   DisplayName=Nightly backup          (default: the service name)
//   Command=/usr/sbin/backupd -f        (required; split into arguments, never run by a shell)
//   StopSignal=TERM                     (a signal name, with or without "SIG", or its number)
//   StopGrace=10                        (seconds between the stop signal and SIGKILL)
//   AutoStart=1                         (start mode automatic; 0 manual)
// A file with another key, a line without "=", or a bad value is skipped with one log line.
//
// This machine's manager also knows its drivers: the loaded kernel modules (/proc/modules),
// kernel drivers, or file system drivers when the module's name is a file system type of
// /proc/filesystems. Their state follows the module's (Live running, Loading start pending,
// Unloading stop pending); a module that is gone is stopped. They are listed apart from the
// services (EnumerateDrivers), can be opened, queried and interrogated like a service, and
// refuse a stop and a start: the agents neither load nor unload kernel modules. A service
// hides a driver of the same name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32_errors.h"

namespace orvik::platform {

// Service states, types and controls in the system's numbering.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

// Error codes of the service calls.
inline constexpr uint32_t kSvcOk = 0;
inline constexpr uint32_t kSvcAccessDenied = 13;  // EACCES, so that its text is the system's
inline constexpr uint32_t kSvcAlreadyRunning = ERROR_SERVICE_ALREADY_RUNNING;
inline constexpr uint32_t kSvcDoesNotExist = ERROR_SERVICE_DOES_NOT_EXIST;
inline constexpr uint32_t kSvcInvalidControl = ERROR_INVALID_SERVICE_CONTROL;
inline constexpr uint32_t kSvcNotActive = ERROR_SERVICE_NOT_ACTIVE;
inline constexpr uint32_t kSvcRpcUnavailable = RPC_S_SERVER_UNAVAILABLE;

struct TServiceStatus {
  uint32_t FType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t FState = SERVICE_STOPPED;
  uint32_t FControlsAccepted = 0;
  uint32_t FExitCode = 0;
  uint32_t FProcessId = 0;
};

struct TServiceInfo {
  std::string FName;  // UTF-8
  std::string FDisplayName;
  TServiceStatus FStatus;
  bool FAutoStart = false;
};

// An opened service. Every call returns kSvcOk or an error code.
class TServiceHandle {
 public:
  virtual ~TServiceHandle() = default;
  virtual uint32_t QueryStatus(TServiceStatus& status) = 0;
  // SERVICE_CONTROL_STOP or SERVICE_CONTROL_INTERROGATE; a service that does not run answers
  // kSvcNotActive. status holds the state after the control.
  virtual uint32_t Control(uint32_t control, TServiceStatus& status) = 0;
  // kSvcAlreadyRunning when it runs, else the start's error (an errno value for a program that
  // cannot be started).
  virtual uint32_t Start() = 0;
};

// An opened manager of one machine.
class TServiceManager {
 public:
  virtual ~TServiceManager() = default;
  // kSvcDoesNotExist for a name that names no service (names holding "/" or ".." never do).
  virtual uint32_t OpenService(const std::string& name, std::unique_ptr<TServiceHandle>& service) = 0;
  virtual uint32_t Enumerate(std::vector<TServiceInfo>& services) = 0;
  // The machine's drivers in name order; none for a machine whose drivers are unknown.
  virtual uint32_t EnumerateDrivers(std::vector<TServiceInfo>& drivers) {
    drivers.clear();
    return kSvcOk;
  }
};

struct TServiceConfig {
  std::string FFolder;     // this machine's service files; empty: none
  std::string FRunFolder;  // its pid files; empty: "run/" in FFolder
  // Other machines (lower-case names without leading "\\") and the folders of their service
  // files; their pid files live in "run/" of that folder. Any other machine answers 1722.
  std::map<std::string, std::string> FMachines;
  std::function<bool(const std::string& machine)> FIsLocalName;  // nullptr: "" and "localhost"
  std::function<void(const std::string& line)> FReport;          // skipped files
  bool FUseSystemd = false;  // this machine's services through systemd
  // This machine's loaded kernel modules and file system types; an empty or missing
  // modules file: no drivers.
  std::string FModulesFile = "/proc/modules";
  std::string FFileSystemsFile = "/proc/filesystems";
};

// Installs the configuration (process-wide; a later call replaces it).
void SetServiceConfig(TServiceConfig config);
// Whether systemd runs this machine.
bool SystemdRunning();

// Opens the manager of a machine ("" is this one). kSvcOk, or kSvcRpcUnavailable for a machine
// that cannot be reached, or the back end's error.
uint32_t OpenServiceManager(const std::string& machine, std::unique_ptr<TServiceManager>& manager);

// The time a process started (clock ticks after boot) and whether it still runs (a zombie does
// not); false when there is no such process.
bool ProcessStartTime(pid_t pid, uint64_t& startTime);

// The supervisor's manager of one folder (exposed for tests and for mapped machines).
std::unique_ptr<TServiceManager> CreateSupervisorManager(const std::string& folder,
                                                        const std::string& runFolder,
                                                        std::function<void(const std::string&)> report);
// The drivers of a modules file in the format of /proc/modules (name, size, use count, users,
// state, address), in name order; file system drivers by the types of a file in the format of
// /proc/filesystems. A file that cannot be read gives none.
std::vector<TServiceInfo> ReadKernelDrivers(const std::string& modulesFile,
                                            const std::string& fileSystemsFile);
// This machine's manager of services with its drivers added (exposed for tests).
std::unique_ptr<TServiceManager> WithKernelDrivers(std::unique_ptr<TServiceManager> services,
                                                   const std::string& modulesFile,
                                                   const std::string& fileSystemsFile);
// The systemd manager over the system bus; nullptr with the error when the bus cannot be opened.
std::unique_ptr<TServiceManager> CreateSystemdManager(uint32_t& error);

}  // namespace orvik::platform
