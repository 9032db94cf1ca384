// RIBCL replies of management controllers: the tag scanner and every reply scan. The input's
// first byte picks the options (link-down flag, sensor filter, power metric); the rest is the
// reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks/devices/ilo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string filter = (options & 2) ? "cpu" : "";
  const std::string metric = (options & 4) ? "AVERAGE_POWER_READING" : "";
  std::string a, b, error;
  int32_t n = 0;
  bool flag = false;
  int64_t logical = 0, physical = 0;
  orvik::IloHealthScan(body, options & 1, a, b, error);
  orvik::IloTemperaturesScan(body, filter, n, a, b, error);
  orvik::IloFansScan(body, filter, n, a, b, error);
  orvik::IloPowerScan(body, metric, flag, n, a, b, error);
  orvik::IloStorageScan(body, logical, physical, b, error);
  orvik::IloResponseError(body, error);
  size_t pos = 0;
  while (pos < body.size()) orvik::IloParseElement(orvik::IloNextTag(body, pos));
  orvik::ParseCapacityText(body.substr(0, 64));
  return 0;
}
