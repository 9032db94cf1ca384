// Whether this machine is online for outgoing requests.
#pragma once

#include <string>

namespace orvik::platform {

// True when a network interface other than loopback is up and has an address, or when host
// names a loopback address ("localhost", 127.x.x.x, ::1), which needs no network.
bool IsOnlineFor(const std::string& host);

}  // namespace orvik::platform
