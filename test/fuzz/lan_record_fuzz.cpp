// One LAN record of "nmaddlan" and "nmeditlan", and the LAN command built on it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/discovery_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  orvik::TScanLan lan;
  try {
    orvik::StringToLan(bytes, lan);
  } catch (const std::exception&) {
  }
  auto discovery = std::make_shared<orvik::TNetworkDiscovery>();
  orvik::TDiscoveryCommands commands(discovery);
  std::string reply, memo, log;
  double lansTime = 0;
  commands.AddLanRequest(reply, "0000000000000000\n" + bytes, memo, log, lansTime);
  if (!reply.empty() && reply != "501\nInvalid AddLAN params" && reply != "300\nLAN not created")
    __builtin_trap();
  if (reply.empty() != (discovery->LanCount() == 1)) __builtin_trap();
  return 0;
}
