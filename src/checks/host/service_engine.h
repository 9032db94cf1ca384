// The service engine over the service layer (platform/service_manager.h): interrogation, state
// query, the service list, and stop, start and restart with waiting; the service test
// "TEST-Service" and the list query "GetServicesList".
//
// orvik.ini:
//   [Services]      Backend=auto|systemd|files  (auto: systemd when it runs this machine)
//                   Folder=<service files>      (default "services.d" in the data folder)
//                   RunFolder=<pid files>       (default "services.run" in the data folder)
//   [ServiceHosts]  <machine>=<folder of that machine's service files>
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/handlers.h"
#include "platform/service_manager.h"

namespace orvik {

// Control modes of ServiceControl.
inline constexpr int kServiceStop = 0;
inline constexpr int kServiceStart = 1;
inline constexpr int kServiceRestart = 2;
inline constexpr int kServiceRestartIfRunning = 3;

// Binds the service layer; true unless a test made binding fail.
bool LoadServiceApi();
// Tests: makes LoadServiceApi fail (or bind again).
void SetServiceApiLoadFails(bool fails);

// Installs the service layer's configuration from orvik.ini (done by every handler, so that a
// changed file applies to the next request).
void ApplyServiceSettings();

// Machine and service names are 8-bit (ANSI) texts as the requests carry them.
// 0 when the service answered; otherwise the failing step's code. reached: the machine's
// manager was opened.
uint32_t InterrogateService(const std::string& machine, const std::string& service, bool& reached);
uint32_t QueryServiceState(const std::string& machine, const std::string& service,
                           platform::TServiceStatus& status);
// One line per service: its name, then with bit 2 its type name, 4 its state name and 8 its
// display name, TAB-separated. The list is replaced only on success.
uint32_t EnumServices(const std::string& machine, std::vector<std::string>* list, int32_t flags);

std::string ServiceStateName(uint32_t state);
std::string ServiceTypeName(uint32_t type);

// Carries out a control mode; false with the reason in errorText. With wait (always for the
// stop of a restart) the state is polled up to 61 times.
bool ServiceControl(const std::string& machine, const std::string& service, int mode, bool wait,
                    std::string& errorText);
// Tests: the pause before each poll (nullptr: one second).
void SetServicePollWait(std::function<void()> wait);

void HandleService(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleGetServicesList(std::string& reply, const std::string& params);

// Joins "TEST-Service", "GetServicesList" and the local actions to the handler tables.
void RegisterServiceHandlers();

}  // namespace orvik
