// orvik_active: the active agent.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks/net/tools_cert.h"
#include "core/active_app.h"
#include "snmp/snmp_accounts.h"
#include "snmp/trap_requests.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  orvik::TAgentAppOptions options = orvik::ParseAgentAppOptions(args);
  orvik::AddHandlerRegistration(orvik::RegisterSnmpAccountHooks);
  orvik::AddHandlerRegistration(orvik::RegisterTlsCheckHandlers);
  orvik::AddHandlerRegistration(orvik::RegisterTrapHandlers);
  orvik::AddFormCreatedHook(orvik::ConnectTrapListenerToForm);
  orvik::AddStopHook(orvik::StopTrapListener);
  int rc = orvik::RunActiveAgent(args, options);
  orvik::StopActiveAgent();
  // Workers that are still running own what they use, but static objects of the libraries do
  // not outlive exit(): end without running their destructors.
  std::fflush(nullptr);
  std::_Exit(rc);
}
