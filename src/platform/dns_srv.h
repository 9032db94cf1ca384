// Service records (SRV) of the system's DNS resolver, and the DNS domain this machine is in.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::platform {

// The domain the resolver appends to short names (resolv.conf "domain" or the first "search"
// entry), else the part of this machine's full name after its first "."; empty when neither.
std::string LocalDnsDomain();

// The target and port of the SRV record of `name` with the lowest priority (the highest weight
// among equals); false when there is none or the lookup fails.
bool LookupSrv(const std::string& name, std::string& target, std::uint16_t& port);

}  // namespace orvik::platform
