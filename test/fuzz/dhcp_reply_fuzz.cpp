// The DHCP answer check over arbitrary datagrams: op, xid and cookie, and the walk of the
// options for the message type.
#include <cstddef>
#include <cstdint>

#include "checks/net/dhcp_class.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  uint8_t type = 0;
  const uint32_t xid = size >= 8 ? static_cast<uint32_t>(data[4]) << 24 | data[5] << 16 |
                                       data[6] << 8 | data[7]
                                 : 0;
  (void)orvik::CheckDhcpReply(data, size, xid, type);
  return 0;
}
