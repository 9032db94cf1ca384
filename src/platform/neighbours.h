// Hardware addresses of hosts on the local links, from the kernel's neighbour (ARP) table.
#pragma once

#include <array>
#include <cstdint>

namespace orvik::platform {

using TMacAddress = std::array<std::uint8_t, 6>;

// The hardware address of an IPv4 address (host byte order) on a directly attached link. When
// the kernel does not know it yet, one empty UDP datagram to the discard port makes it ask, and
// the table is read again until it answers or waitMs passed. False when it stays unknown.
bool NeighbourMac(std::uint32_t ip, TMacAddress& mac, int waitMs);

}  // namespace orvik::platform
