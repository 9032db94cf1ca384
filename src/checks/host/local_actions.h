// The actions carried out on this machine or, through the management layer, on another one:
// external commands, remote start and end of processes, service stop, start and restart,
// local and remote reboot, and event log entries.
//
// orvik.ini:
//   [LogEvent]  Sources=Backup,Nightly*   (sources "ACT-LogEvent" may write; "*" ends a prefix)
// Without a list only sources that no program registered with message files of its own may be
// written, so that the entries of an installed program cannot be forged.
#pragma once

#include <string>

namespace orvik {

// Stops, starts or restarts each service of a list (comma- or line-separated, names may be
// quoted). True when every one was handled; otherwise failureText names the failed ones and,
// in parentheses, the error of the last one that failed.
bool ControlServices(const std::string& machine, const std::string& user,
                     const std::string& password, const std::string& serviceList, int operation,
                     std::string& failureText);

void HandleActExternalCmd(std::string& reply, const std::string& params);
void HandleActRExec(std::string& reply, const std::string& params);
void HandleActRKill(std::string& reply, const std::string& params);
void HandleActStopService(std::string& reply, const std::string& params);
void HandleActStartService(std::string& reply, const std::string& params);
void HandleActRestartService(std::string& reply, const std::string& params);
void HandleActReboot(std::string& reply, const std::string& params);
void HandleActRemoteReboot(std::string& reply, const std::string& params);
void HandleActLogEvent(std::string& reply, const std::string& params);

// Joins the nine actions to the handler tables.
void RegisterLocalActionHandlers();

}  // namespace orvik
