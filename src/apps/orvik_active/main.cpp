// orvik_active: the active agent.
#include <string>
#include <vector>

#include "checks/devices/device_handlers.h"
#include "checks/devices/ipmi_check.h"
#include "checks/devices/snmp_host_tests.h"
#include "checks/host/host_register.h"
#include "checks/host/net_actions.h"
#include "checks/host/event_log_check.h"
#include "checks/host/performance.h"
#include "checks/host/programs.h"
#include "checks/host/service_engine.h"
#include "checks/host/wmi_host_checks.h"
#include "checks/net/db_handlers.h"
#include "checks/net/mail_handlers.h"
#include "checks/net/net_handlers.h"
#include "checks/net/ssh_handler.h"
#include "checks/net/cert_check.h"
#include "active/active_app.h"
#include "active/workers.h"
#include "discovery/discovery_handlers.h"
#include "discovery/discovery_scans.h"
#include "platform/main_loop.h"
#include "platform/process_end.h"
#include "snmp/snmp_accounts.h"
#include "active/trap_requests.h"

int main(int argc, char** argv) {
  // Before any thread starts: a stop request during start-up waits for the main loop.
  orvik::platform::HoldStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  orvik::TAgentAppOptions options = orvik::ParseAgentAppOptions(args);
  orvik::AddHandlerRegistration(orvik::RegisterSnmpAccountHooks);
  orvik::AddHandlerRegistration(orvik::RegisterHostPlatformHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterSshHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterHostFileHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterTlsCheckHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterTrapHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterNetHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterMailHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterDeviceSnmpHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterHttpDeviceHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterIpmiHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterSnmpTestHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterNetActionHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterHostProgramHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterServiceHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterEventLogHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterHostPerfHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterWmiTestHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterDatabaseHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterDiscoveryHandlers);
  orvik::SetDiscoveryRelays({[](const std::string& m, double changed, double now) {
                               orvik::RelayHostResult(m, changed, now);
                             },
                             orvik::RelayLanScanned, orvik::RelayNextLan});
  orvik::AddStopHook(orvik::StopDiscoveryScans);
  orvik::AddFormCreatedHook(orvik::ConnectTrapListenerToForm);
  orvik::AddStopHook(orvik::StopTrapListener);
  int rc = orvik::RunActiveAgent(args, options);
  orvik::StopActiveAgent();
  orvik::platform::EndProcess(rc);
}
