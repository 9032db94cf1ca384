// Row and value texts of SNMP devices as the device checks take them apart: walk lines, index
// lists, QNAP values with units, NetApp enclosure temperature items, NetScaler counter names,
// Cisco sensor tables paired by row index, UPS alarm identifiers and Synology states.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks/devices/cisco.h"
#include "checks/devices/device_common.h"
#include "checks/devices/netapp.h"
#include "checks/devices/netscaler.h"
#include "checks/devices/qnap.h"
#include "checks/devices/synology.h"
#include "checks/devices/ups.h"
#include "snmp/snmp_walk.h"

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
  if (orvik::UpsAlarmText(input).empty()) __builtin_trap();
  (void)orvik::SynologyTransitional(orvik::NumberOr(input, -255));

  // The input as walk lines of a Cisco sensor table: every paired row has one cell per column.
  std::string text = input;
  for (size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 2)) {
    text.replace(p, 1, "\r\n");
  }
  const std::vector<std::string> lines = orvik::SnmpSplitLines(text);
  std::vector<std::string> names;
  std::vector<std::vector<int64_t>> values;
  const std::string e = "1.3.6.1.4.1.9.9.13.1.3.1.";
  if (orvik::CiscoPairColumns(lines, e + "2", {e + "3.", e + "4.", e + "6."}, names, values)) {
    if (names.size() != values.size() || names.size() > lines.size()) __builtin_trap();
    for (const auto& row : values) {
      if (row.size() != 3) __builtin_trap();
    }
  }
  return 0;
}
