// orvik: the passive agent.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks/net/tools_cert.h"
#include "passive/passive_app.h"
#include "snmp/snmp_accounts.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  orvik::TAgentAppOptions options = orvik::ParseAgentAppOptions(args);
  orvik::AddHandlerRegistration(orvik::RegisterSnmpAccountHooks);
  orvik::AddHandlerRegistration(orvik::RegisterTlsCheckHandlers);
  int code = orvik::RunPassiveAgent(args, options);
  // Connection threads that are still running own what they use, but static objects of the
  // libraries do not outlive exit(): end without running their destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
