#include "checks/net/ssh_handler.h"

#include "checks/net/target_host.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "ssh/ssh_command.h"

namespace orvik {

void HandleSSH(std::string& reply, const std::string& params, TTestHostRec& host) {
  const auto settings = AgentSettings();
  if (!settings->Tests.SSH) {
    reply = "600\noperation is not allowed";
    return;
  }
  auto line = [&params](int n) { return GetLineN(params, n, true); };
  const std::string hostName = line(1);
  int32_t port = 0, timeout = 0;
  if (!StrToIntStrict(line(2), port) || !StrToIntStrict(line(3), timeout) || port < 1 ||
      port > 65535) {
    reply = "501\nWrong parameter";
    return;
  }
  const std::string command = line(4), user = line(5), password = line(6);
  int exitCode = 0;
  std::string output, error;
  try {
    if (RunSshCommand(hostName, user, password, command, port, timeout, settings->SSHMode, exitCode,
                      output, error)) {
      reply = "200\n" + std::to_string(exitCode) + "\n" + EscapeCRLF(output);
    } else {
      reply = "301\n" + error;
    }
  } catch (const std::exception& e) {
    reply = "301\n" + std::string(e.what());
  }
  host.Fhost = hostName;
  host.FUser = user;
  host.FPswd = password;
  host.NewIP = ResolveTargetHost(host.Fhost);
}

void RegisterSshHandlers() { RegisterTestHandler(TestCodeByName("TEST-SSH"), HandleSSH); }

}  // namespace orvik
