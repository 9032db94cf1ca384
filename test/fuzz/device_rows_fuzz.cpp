// Row and value texts of SNMP devices as the device checks take them apart: walk lines, index
// lists, QNAP values with units, NetApp enclosure temperature items and NetScaler counter names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/devices/device_common.h"
#include "checks/devices/netapp.h"
#include "checks/devices/netscaler.h"
#include "checks/devices/qnap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (orvik::WalkRowValue(input).size() > input.size()) __builtin_trap();
  if (orvik::WalkRowIndex(input).size() > input.size()) __builtin_trap();
  const std::string list = orvik::RowIndexList(input);
  if (!list.empty() && (list.rfind("(#", 0) != 0 || list.back() != ')')) __builtin_trap();
  if (orvik::QnapLoadWord(input).size() > input.size()) __builtin_trap();
  const int64_t speed = orvik::QnapUnitNumber(input, -255);
  (void)speed;
  if (orvik::NetscalerTempKinds(input) & ~7) __builtin_trap();
  // Every comma-separated item either reads as a temperature or is refused with its word.
  std::string rest = input;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    try {
      bool ambient = false;
      orvik::NetAppTempItem(item, ambient);
    } catch (const orvik::EDeviceError& e) {
      if (std::string(e.what()).rfind("invalid temp (", 0) != 0) __builtin_trap();
    }
  }
  return 0;
}
