// "TEST-TCP" and "TEST-UDP": connect to a port or send a datagram, optionally send a text and
// read one answer, and report the time taken and the answer's bytes.
#pragma once

#include <string>

#include "core/handlers.h"

namespace orvik {

void HandleTCP(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleUDP(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
