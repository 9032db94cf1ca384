// The SSH test ("TEST-SSH"): logs in to an SSH server, runs one command and reports its exit
// code and output.
#pragma once

#include <string>

#include "core/handlers.h"

namespace orvik {

// Request lines: host, port, time-out in ms, command, user, password.
void HandleSSH(std::string& reply, const std::string& params, TTestHostRec& host);

// Registers the SSH test's handler.
void RegisterSshHandlers();

}  // namespace orvik
