// The first chunk of a server's answer to the plain HTTP send action.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/host/net_actions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply =
      orvik::PlainHttpSendReply(std::string(reinterpret_cast<const char*>(data), size));
  if (reply.rfind("200\n", 0) != 0 && reply.rfind("301\n", 0) != 0) __builtin_trap();
  return 0;
}
