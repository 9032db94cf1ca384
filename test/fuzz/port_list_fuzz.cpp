// Fuzzes the LAN port-list reader: any text ends in a bounded number of ports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/port_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (orvik::ReadPortList(text).size() > orvik::kMaxListedPorts) std::abort();
  return 0;
}
