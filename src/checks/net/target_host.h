// The host-record rule shared by the test handlers: the target text of a test, cleaned, and
// its IPv4 address for the reply's "201" prefix and network discovery.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {

// Cleans a test's target text in place and returns its IPv4 address in host byte order
// (10.0.0.5 is 167772165), or 0 when none was found. Leading "\\" is dropped; an empty text or
// "localhost" (also "localhost.") becomes the local host name with the local address; "::ipv" and
// what follows is cut; an IPv6 literal stays as it is with 0; a ":port" is cut; a dotted IPv4
// literal gives its address and leaves the text empty; any other name is looked up over IPv4. Never
// throws.
uint32_t ResolveTargetHost(std::string& host);

}  // namespace orvik
